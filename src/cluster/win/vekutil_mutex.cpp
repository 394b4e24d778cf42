// Named mutexes of the cluster on Windows: kernel mutexes, used only for
// their existence. The kernel keeps one while any process holds a handle to
// it and reports ERROR_ALREADY_EXISTS (183) to a second creator; a process
// that dies closes its handles, so no stale mutex survives a crash.
//
// Every name carries the installation's suffix (vekwin_object_name), so
// that installations side by side never share a mutex. "Global\" names are
// one per installation on the machine; other names live in the session's
// namespace and also carry the user's SID, one per user as on other
// systems.
//
// The first creator records its pid in a small named mapping beside the
// mutex, which lives as long as the mutex does (every holder keeps a handle
// to it), so that a refused caller can be told who runs. Windows cannot
// list who holds a handle; the recorded pid is reported while that process
// lives.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <windows.h>

#include <sddl.h>

#include "cluster/win/vekwin.h"
#include "vekutil.h"

namespace {

thread_local int last_error = 0;

vekutil_mutex *fail(int err)
{
    last_error = err != 0 ? err : EIO;
    return nullptr;
}

// The user's SID as text into out; false when it cannot be read.
bool user_sid(char *out, size_t size)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    base_win_handle owner(token);
    unsigned char buf[256];
    DWORD len = 0;
    if (!GetTokenInformation(token, TokenUser, buf, sizeof buf, &len))
        return false;
    char *text = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, &text))
        return false;
    int n = snprintf(out, size, "%s", text);
    LocalFree(text);
    return n > 0 && static_cast<size_t>(n) < size;
}

// The kernel names of the mutex and of its holder record.
bool object_names(const char *name, char *mutex_name, char *record_name, size_t size)
{
    if (name == nullptr || *name == '\0' || strcmp(name, "Global\\") == 0) {
        errno = EINVAL;
        return false;
    }
    char scoped[MAX_PATH * 2];
    if (strncmp(name, "Global\\", 7) == 0) {
        snprintf(scoped, sizeof scoped, "%s", name);
    } else {
        char sid[184];
        if (!user_sid(sid, sizeof sid)) {
            errno = EPERM;
            return false;
        }
        if (snprintf(scoped, sizeof scoped, "%s.%s", sid, name) >= static_cast<int>(sizeof scoped)) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    char base[MAX_PATH];
    if (!vekwin_object_name(scoped, base, sizeof base))
        return false;
    int a = snprintf(mutex_name, size, "%s", base);
    int b = snprintf(record_name, size, "%s.holder", base);
    if (a < 0 || b < 0 || static_cast<size_t>(b) >= size || b >= MAX_PATH) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

} // namespace

struct vekutil_mutex {
    HANDLE mutex;
    HANDLE record;
};

int vekutil_last_error() { return last_error; }

vekutil_mutex *VekutilCreateMutex(int, const char *name)
{
    last_error = 0;
    char mutex_name[MAX_PATH + 16];
    char record_name[MAX_PATH + 16];
    if (!object_names(name, mutex_name, record_name, sizeof mutex_name))
        return fail(errno);

    base_win_handle mutex(CreateMutexA(nullptr, FALSE, mutex_name));
    if (!mutex.valid())
        return fail(base_win_errno(GetLastError()));
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    base_win_handle record(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD),
                                            record_name));
    if (record.valid() && !existed) {
        if (auto *pid = static_cast<volatile LONG *>(MapViewOfFile(record.get(), FILE_MAP_WRITE, 0, 0, 0))) {
            InterlockedExchange(pid, static_cast<LONG>(GetCurrentProcessId()));
            UnmapViewOfFile(const_cast<LONG *>(pid));
        }
    }
    auto *m = new (std::nothrow) vekutil_mutex{mutex.get(), record.get()};
    if (m == nullptr)
        return fail(ENOMEM);
    mutex.release();
    record.release();
    last_error = existed ? VEKUTIL_ERROR_ALREADY_EXISTS : 0;
    return m;
}

void VekutilCloseMutex(vekutil_mutex *mutex)
{
    if (mutex == nullptr)
        return;
    CloseHandle(mutex->mutex);
    if (mutex->record != nullptr)
        CloseHandle(mutex->record);
    delete mutex;
}

pid_t vekutil_mutex_holder(const char *name)
{
    char mutex_name[MAX_PATH + 16];
    char record_name[MAX_PATH + 16];
    if (!object_names(name, mutex_name, record_name, sizeof mutex_name))
        return 0;
    base_win_handle record(OpenFileMappingA(FILE_MAP_READ, FALSE, record_name));
    if (!record.valid())
        return 0;
    DWORD pid = 0;
    if (auto *p = static_cast<const volatile LONG *>(MapViewOfFile(record.get(), FILE_MAP_READ, 0, 0, 0))) {
        pid = static_cast<DWORD>(*p);
        UnmapViewOfFile(const_cast<LONG *>(p));
    }
    return pid != GetCurrentProcessId() && base_win_process_alive(pid, 0) ? static_cast<pid_t>(pid) : 0;
}
