// What the Windows tests need a Windows process for, since the test itself
// runs on Linux and drives the programs under Wine: holding what a running
// program or another reader holds until the process is killed (which leaves
// a mutex abandoned, as a crash does).
//
//   vektest_win hold-file PATH     opens PATH for reading, sharing reads and
//                                  writes but not deletion, as an editor or a
//                                  viewer does
//   vektest_win hold-lock PATH     takes the exclusive lock of PATH's first
//                                  byte, as a writer of the trace log does
//                                  while it rotates the log
//   vektest_win hold-guard         takes vekalttrace's single-instance guard
//   vektest_win hold-shmnm-lock    takes the node manager's state mutex
//   vektest_win hold-temp FOLDER   leaves in FOLDER an empty temporary file
//                                  named as an export of this process names
//                                  its own, and prints "held NAME": what an
//                                  export running there, or once killed
//                                  there, leaves
//   vektest_win zone-dump ZONE FROM TO
//                                  prints the local time of every hour from
//                                  FROM to TO (seconds since 1970) in ZONE,
//                                  as the platform layer converts it: "T
//                                  YYYYMMDDhhmmss DST" a line
//
// Each prints "held" once it holds, then waits to be killed. Exit status 1
// when it could not take what it was asked to.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "base/base_temp.h"
#include "base/base_win.h"
#include "cluster/win/vekwin.h"
#include "pfspec/pfspec.h"

namespace {

int held(const char *what = nullptr)
{
    if (what != nullptr)
        printf("held %s\n", what);
    else
        printf("held\n");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "hold-file") == 0) {
        HANDLE h = CreateFileA(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "vektest_win: cannot open %s (error %lu)\n", argv[2], GetLastError());
            return 1;
        }
        int ret = held();
        CloseHandle(h);
        return ret;
    }
    if (argc == 3 && strcmp(argv[1], "hold-temp") == 0) {
        char name[128];
        if (!base_temp_name(name, sizeof name, {".vekalttrace.", ".tmp"}, 0))
            return 1;
        std::wstring path = base_win_wide(argv[2]) + L"\\" + base_win_wide(name);
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "vektest_win: cannot create a temporary file in %s (error %lu)\n", argv[2],
                    GetLastError());
            return 1;
        }
        CloseHandle(h);
        return held(name);
    }
    if (argc == 3 && strcmp(argv[1], "hold-lock") == 0) {
        HANDLE h = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole{};
        if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
            fprintf(stderr, "vektest_win: cannot lock %s (error %lu)\n", argv[2], GetLastError());
            return 1;
        }
        int ret = held();
        CloseHandle(h);
        return ret;
    }
    if (argc == 2 && strcmp(argv[1], "hold-guard") == 0) {
        if (pfspec_is_no_starting() != PFSPEC_OK) {
            fprintf(stderr, "vektest_win: the guard is taken\n");
            return 1;
        }
        int ret = held();
        pfspec_close_mutex();
        return ret;
    }
    if (argc == 2 && strcmp(argv[1], "hold-shmnm-lock") == 0) {
        char name[512];
        if (!vekwin_object_name("shmnm.lock", name, sizeof name)) {
            fprintf(stderr, "vektest_win: no installation\n");
            return 1;
        }
        HANDLE lock = CreateMutexA(nullptr, FALSE, name);
        DWORD rc = lock != nullptr ? WaitForSingleObject(lock, 10000) : WAIT_FAILED;
        if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) {
            fprintf(stderr, "vektest_win: cannot take %s (error %lu)\n", name, GetLastError());
            return 1;
        }
        int ret = held();
        ReleaseMutex(lock);
        return ret;
    }
    if (argc == 5 && strcmp(argv[1], "zone-dump") == 0) {
        if (pfspec_tz_set(argv[2]) != 0)
            return 1;
        long long from = strtoll(argv[3], nullptr, 10);
        long long to = strtoll(argv[4], nullptr, 10);
        for (long long t = from; t <= to; t += 3600) {
            struct tm tm {};
            if (!pfspec_localtime(t, &tm)) {
                printf("%lld -\n", t);
                continue;
            }
            printf("%lld %04d%02d%02d%02d%02d%02d %d\n", t, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec, tm.tm_isdst > 0 ? 1 : 0);
        }
        return fflush(stdout) == 0 ? 0 : 1;
    }
    fprintf(stderr, "usage: vektest_win hold-file PATH | hold-lock PATH | hold-guard | hold-shmnm-lock | hold-temp FOLDER | zone-dump ZONE "
                    "FROM TO\n");
    return 2;
}
