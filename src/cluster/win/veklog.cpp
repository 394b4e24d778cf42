// The trace log's system calls on Windows (veklog_os.h). The log file is
// opened for appending only, so that each line goes out in one WriteFile at
// the end of the file, and with every share mode, delete included, so that
// another process can rename it away while this one holds it; a file's
// identity is its volume and index. The rotation lock is LockFileEx on the
// companion lock file. Time stamps are local time through the zone reader
// (vekwin_localtime), as the C library's are on other systems.

#include <cerrno>

#include <windows.h>

#include "base/base_win.h"
#include "cluster/veklog_os.h"
#include "cluster/win/vekwin.h"

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(veklog_os_file f) { return reinterpret_cast<HANDLE>(f); }

int opened(HANDLE h, veklog_os_file *out)
{
    if (h == INVALID_HANDLE_VALUE)
        return base_win_errno(GetLastError());
    *out = reinterpret_cast<veklog_os_file>(h);
    return 0;
}

bool identity(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) { return GetFileInformationByHandle(h, info) != 0; }

long long size_of(const BY_HANDLE_FILE_INFORMATION &info)
{
    return static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

} // namespace

int veklog_os_make_dir(const std::string &dir)
{
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return base_win_errno(GetLastError());
    return 0;
}

int veklog_os_open_log(const std::string &path, veklog_os_file *out)
{
    return opened(CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                  out);
}

int veklog_os_open_lock(const std::string &path, veklog_os_file *out)
{
    return opened(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                  out);
}

int veklog_os_close(veklog_os_file f) { return CloseHandle(handle_of(f)) ? 0 : base_win_errno(GetLastError()); }

bool veklog_os_is_current(veklog_os_file f, const std::string &path, long long *size)
{
    BY_HANDLE_FILE_INFORMATION mine{};
    BY_HANDLE_FILE_INFORMATION current{};
    base_win_handle by_path(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    bool looked = by_path.valid() && identity(by_path.get(), &current);
    *size = looked ? size_of(current) : 0;
    return looked && identity(handle_of(f), &mine) && mine.dwVolumeSerialNumber == current.dwVolumeSerialNumber &&
           mine.nFileIndexHigh == current.nFileIndexHigh && mine.nFileIndexLow == current.nFileIndexLow;
}

long long veklog_os_size(veklog_os_file f)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return identity(handle_of(f), &info) ? size_of(info) : 0;
}

bool veklog_os_rename(const std::string &from, const std::string &to)
{
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void veklog_os_append(veklog_os_file f, const char *line, size_t len)
{
    DWORD wrote = 0;
    WriteFile(handle_of(f), line, static_cast<DWORD>(len), &wrote, nullptr);
}

int veklog_os_try_lock(veklog_os_file lock)
{
    OVERLAPPED whole{};
    if (LockFileEx(handle_of(lock), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        return 0;
    return GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING ? 1 : -1;
}

void veklog_os_unlock(veklog_os_file lock)
{
    OVERLAPPED whole{};
    UnlockFileEx(handle_of(lock), 0, 1, 0, &whole);
}

long veklog_os_pid() { return static_cast<long>(GetCurrentProcessId()); }

void veklog_os_now(struct tm *local, int *ms)
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // 100 ns units since 1601 to milliseconds since 1970.
    long long since = static_cast<long long>(((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                              ft.dwLowDateTime) / 10000ull) -
                      11644473600000ll;
    if (!vekwin_localtime(since / 1000, local))
        *local = {};
    *ms = static_cast<int>(since % 1000);
}

veklog_os_errors veklog_os_errors_keep() { return {errno, GetLastError()}; }

void veklog_os_errors_put_back(const veklog_os_errors &kept)
{
    SetLastError(kept.system);
    errno = kept.err;
}
