// Trace log on Windows: <install>\log\<module>.log, opened for appending
// only, so that each line goes out in one WriteFile at the end of the file
// and concurrent processes never interleave within a line. The file is
// opened with every share mode, delete included, so that another process
// can rename it away while this one holds it. Rotation renames it to
// <module>.log.1 under an exclusive LockFileEx on a companion lock file, and
// every writer notices a rotation made by another process by comparing the
// file's identity through its path with its own handle's. Time stamps are
// local time through the zone reader (vekwin_localtime), as the C library's
// are on other systems.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <windows.h>

#include "base/base_win.h"
#include "cluster/win/vekwin.h"
#include "veklog.h"
#include "vekutil.h"

namespace {

constexpr int DEFAULT_LEVEL = 4;
constexpr long DEFAULT_SIZE = 1000000;
constexpr size_t MAX_LINE = 16384;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const char *level_name(int level)
{
    switch (level) {
    case VEKLOG_ERROR: return "ERROR";
    case VEKLOG_WARN: return "WARN";
    case VEKLOG_INFO: return "INFO";
    case VEKLOG_DETAIL: return "DETAIL";
    case VEKLOG_TRACE: return "TRACE";
    default: return "LOG";
    }
}

const char *base_name(const char *path)
{
    if (path == nullptr)
        return "?";
    const char *slash = strrchr(path, '/');
    const char *back = strrchr(path, '\\');
    if (back != nullptr && (slash == nullptr || back > slash))
        slash = back;
    return slash ? slash + 1 : path;
}

HANDLE open_log_file(const std::string &path)
{
    return CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The file's identity and size through a handle.
bool identity(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) { return GetFileInformationByHandle(h, info) != 0; }

bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

} // namespace

struct veklog {
    std::string path;
    std::string lock_path;
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE lock = INVALID_HANDLE_VALUE;
    int level = DEFAULT_LEVEL;
    long size = DEFAULT_SIZE;
};

int veklog_open(const char *module, VEKLOG_HANDLE *handle, int level, int size, void *, const char *)
{
    if (handle == nullptr)
        return EINVAL;
    *handle = nullptr;
    if (module == nullptr || *module == '\0' || strpbrk(module, "/\\:") != nullptr)
        return EINVAL;
    char install[MAX_PATH * 4] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    std::string dir = std::string(install) + "\\log";
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return base_win_errno(GetLastError());

    auto *log = new (std::nothrow) veklog;
    if (log == nullptr)
        return ENOMEM;
    log->path = dir + "\\" + module + ".log";
    log->lock_path = log->path + ".lock";
    log->level = level == 0 ? DEFAULT_LEVEL : level;
    log->size = size <= 0 ? DEFAULT_SIZE : size;
    log->file = open_log_file(log->path);
    if (log->file != INVALID_HANDLE_VALUE)
        log->lock = CreateFileA(log->lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (log->file == INVALID_HANDLE_VALUE || log->lock == INVALID_HANDLE_VALUE) {
        int err = base_win_errno(GetLastError());
        veklog_close(log);
        return err;
    }
    *handle = log;
    return 0;
}

int veklog_close(VEKLOG_HANDLE handle)
{
    if (handle == nullptr)
        return 0;
    int ret = 0;
    if (handle->file != INVALID_HANDLE_VALUE && !CloseHandle(handle->file))
        ret = base_win_errno(GetLastError());
    if (handle->lock != INVALID_HANDLE_VALUE)
        CloseHandle(handle->lock);
    delete handle;
    return ret;
}

bool veklog_enabled(VEKLOG_HANDLE handle, int level) { return handle != nullptr && level <= handle->level; }

// Called with the lock held: follows a rotation made by another process and
// rotates when this line would take the file past its size.
static void veklog_prepare(VEKLOG_HANDLE log, size_t len)
{
    BY_HANDLE_FILE_INFORMATION mine{};
    BY_HANDLE_FILE_INFORMATION current{};
    base_win_handle by_path(CreateFileA(log->path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!by_path.valid() || !identity(by_path.get(), &current) || !identity(log->file, &mine) ||
        !same_file(mine, current)) {
        HANDLE fresh = open_log_file(log->path);
        if (fresh != INVALID_HANDLE_VALUE) {
            CloseHandle(log->file);
            log->file = fresh;
            identity(fresh, &current);
        }
    }
    unsigned long long size = (static_cast<unsigned long long>(current.nFileSizeHigh) << 32) | current.nFileSizeLow;
    if (size > 0 && size + len > static_cast<unsigned long long>(log->size)) {
        std::string old = log->path + ".1";
        if (MoveFileExA(log->path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            HANDLE fresh = open_log_file(log->path);
            if (fresh != INVALID_HANDLE_VALUE) {
                CloseHandle(log->file);
                log->file = fresh;
            }
        }
    }
}

int veklog_write(VEKLOG_HANDLE handle, int level, int, const char *file, int line, const char *func,
                 const char *fmt, ...)
{
    if (!veklog_enabled(handle, level) || fmt == nullptr)
        return 0;
    int saved_errno = errno;
    DWORD saved_error = GetLastError();

    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    // 100 ns units since 1601 to milliseconds since 1970.
    long long ms = static_cast<long long>(((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                           ft.dwLowDateTime) / 10000ull) -
                   11644473600000ll;
    struct tm tm {};
    if (!vekwin_localtime(ms / 1000, &tm))
        tm = {};
    char buf[MAX_LINE];
    int n = snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d [%lu] %s %s (%s:%d) ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000),
                     GetCurrentProcessId(), level_name(level), func ? func : "?", base_name(file), line);
    if (n < 0)
        return 0;
    size_t used = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(buf + used, sizeof buf - used, fmt, ap);
    va_end(ap);
    if (m > 0)
        used += static_cast<size_t>(m) < sizeof buf - used ? static_cast<size_t>(m) : sizeof buf - used - 1;
    if (used >= sizeof buf - 2)
        used = sizeof buf - 3;
    // Lines end as text files do on this system.
    buf[used++] = '\r';
    buf[used++] = '\n';

    OVERLAPPED whole{};
    if (LockFileEx(handle->lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        veklog_prepare(handle, used);
        DWORD wrote = 0;
        WriteFile(handle->file, buf, static_cast<DWORD>(used), &wrote, nullptr);
        UnlockFileEx(handle->lock, 0, 1, 0, &whole);
    }
    SetLastError(saved_error);
    errno = saved_errno;
    return 0;
}
