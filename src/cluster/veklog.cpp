// Trace log: <install>/log/<module>.log, one line per write at the end of a
// file opened for appending only, so that concurrent processes never
// interleave within a line. Rotation renames the file to <module>.log.1
// under the lock of a companion lock file, and every writer notices a
// rotation done by another process by comparing its file with the one at
// the path, so the file is rotated once, not once per writer. What the
// system does for each of those steps is in veklog_os.h.

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "base/base_visible.h"
#include "cluster/veklock_bound.h"
#include "cluster/veklog_os.h"
#include "veklog.h"
#include "vekutil.h"

namespace {

constexpr int DEFAULT_LEVEL = 4;
constexpr long DEFAULT_SIZE = 1000000;
constexpr size_t MAX_LINE = 16384;
// Room for the installation path, as the longest a system gives.
constexpr size_t INSTALL_PATH_MAX = 4096;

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
    const char *name = path;
    for (const char *p = path; *p != '\0'; ++p)
        if (strchr(VEKLOG_OS_SOURCE_SEPARATORS, *p) != nullptr)
            name = p + 1;
    return name;
}

} // namespace

struct veklog {
    std::string path;
    std::string lock_path;
    veklog_os_file file = VEKLOG_OS_NONE;
    veklog_os_file lock = VEKLOG_OS_NONE;
    int level = DEFAULT_LEVEL;
    long size = DEFAULT_SIZE;
    long lock_owner = -1;  // process whose own open of the lock file lock is
};

int veklog_open(const char *module, VEKLOG_HANDLE *handle, int level, int size, void *, const char *)
{
    if (handle == nullptr)
        return EINVAL;
    *handle = nullptr;
    if (module == nullptr || *module == '\0' || strpbrk(module, VEKLOG_OS_NAME_STOPS) != nullptr)
        return EINVAL;

    char install[INSTALL_PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    std::string dir = std::string(install) + VEKLOG_OS_SEPARATOR + "log";
    if (int err = veklog_os_make_dir(dir); err != 0)
        return err;

    auto *log = new (std::nothrow) veklog;
    if (log == nullptr)
        return ENOMEM;
    log->path = dir + VEKLOG_OS_SEPARATOR + module + ".log";
    log->lock_path = log->path + ".lock";
    log->level = level == 0 ? DEFAULT_LEVEL : level;
    // A negative size would rotate the log at every line; it counts as unset.
    log->size = size <= 0 ? DEFAULT_SIZE : size;
    int err = veklog_os_open_log(log->path, &log->file);
    if (err == 0)
        err = veklog_os_open_lock(log->lock_path, &log->lock);
    log->lock_owner = veklog_os_pid();
    if (err != 0) {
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
    if (handle->file != VEKLOG_OS_NONE)
        ret = veklog_os_close(handle->file);
    if (handle->lock != VEKLOG_OS_NONE)
        veklog_os_close(handle->lock);
    delete handle;
    return ret;
}

bool veklog_enabled(VEKLOG_HANDLE handle, int level)
{
    return handle != nullptr && level <= handle->level;
}

namespace {

// Puts a fresh open of the log's path in place of the handle's file.
void reopen(VEKLOG_HANDLE log)
{
    veklog_os_file fresh = VEKLOG_OS_NONE;
    if (veklog_os_open_log(log->path, &fresh) == 0) {
        veklog_os_close(log->file);
        log->file = fresh;
    }
}

// Called with the lock held: follows a rotation made by another process and
// rotates when this line would take the file past its size.
void veklog_prepare(VEKLOG_HANDLE log, size_t len)
{
    long long size = 0;
    if (!veklog_os_is_current(log->file, log->path, &size)) {
        veklog_os_file before = log->file;
        reopen(log);
        if (log->file != before)
            size = veklog_os_size(log->file);
    }
    if (size > 0 && size + static_cast<long long>(len) > log->size) {
        if (veklog_os_rename(log->path, log->path + ".1"))
            reopen(log);
    }
}

// The rotation lock that was not had within its bound, for the whole
// process (a command opens its log more than once): later lines only try
// it, until it is had again.
std::string stuck_lock_path;

// Takes the rotation lock within its bound, or at once when the bound ran
// out before: 0 locked, 1 not had in time (the line goes out unlocked), -1
// failed. The lock has no wait with a time-out of its own on every system,
// so it is tried in steps that grow from 1 ms to 50 ms.
int veklog_lock(VEKLOG_HANDLE handle)
{
    bool stuck = handle->lock_path == stuck_lock_path;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stuck ? 0 : VEKLOCK_LOG_WAIT_MS);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        int got = veklog_os_try_lock(handle->lock);
        if (got == 0) {
            if (stuck)
                stuck_lock_path.clear();
            return 0;
        }
        if (got < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(step);
        if (step < std::chrono::milliseconds(50))
            step *= 2;
    }
    if (!stuck)
        stuck_lock_path = handle->lock_path;
    return 1;
}

} // namespace

int veklog_write(VEKLOG_HANDLE handle, int level, int, const char *file, int line, const char *func,
                 const char *fmt, ...)
{
    if (!veklog_enabled(handle, level) || fmt == nullptr)
        return 0;
    // Keep errno as the caller had it: lines are often written right before
    // the caller reports errno itself.
    const veklog_os_errors kept = veklog_os_errors_keep();

    char buf[MAX_LINE];
    struct tm tm {};
    int ms = 0;
    veklog_os_now(&tm, &ms);
    int n = snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d [%ld] %s %s (%s:%d) ",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                     veklog_os_pid(), level_name(level), func ? func : "?", base_name(file), line);
    if (n < 0) {
        veklog_os_errors_put_back(kept);
        return 0;
    }
    size_t used = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    // The values a line shows come from outside (messages, names,
    // arguments): each control character, C0, DEL and C1, goes out as \xNN
    // (base_visible.h), so that none may start a line of its own or drive
    // the terminal of whoever reads the log. The line formats themselves
    // hold none. Backslashes stay as they are, so a path reads as it was
    // typed. A cut line never splits an escape.
    char text[MAX_LINE];
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // A cut line still ends with its line end.
    constexpr size_t eol = sizeof VEKLOG_OS_EOL - 1;
    constexpr size_t limit = sizeof buf - 1 - eol;
    if (m > 0)
        used = base_visible_put(buf, used, limit, text,
                                static_cast<size_t>(m) < sizeof text ? static_cast<size_t>(m) : sizeof text - 1, 0);
    if (used > limit)
        used = limit;
    memcpy(buf + used, VEKLOG_OS_EOL, eol);
    used += eol;

    // A lock belongs to the open file, which a forked child shares with its
    // parent: both would hold the lock at once and could rotate twice. A
    // child therefore opens the lock file anew.
    if (handle->lock_owner != veklog_os_pid()) {
        veklog_os_file fresh = VEKLOG_OS_NONE;
        if (veklog_os_open_lock(handle->lock_path, &fresh) == 0) {
            veklog_os_close(handle->lock);
            handle->lock = fresh;
            handle->lock_owner = veklog_os_pid();
        }
    }
    // A holder that is stopped must not stall the run: after the bound the
    // line goes out without the lock, and so without a rotation (a line is
    // one write at the end of a file opened for appending, whole either
    // way), and later lines of the process no longer wait until the lock is
    // had again.
    int locked = veklog_lock(handle);
    if (locked == 0) {
        veklog_prepare(handle, used);
        veklog_os_append(handle->file, buf, used);
        veklog_os_unlock(handle->lock);
    } else if (locked == 1) {
        veklog_os_append(handle->file, buf, used);
    }
    veklog_os_errors_put_back(kept);
    return 0;
}
