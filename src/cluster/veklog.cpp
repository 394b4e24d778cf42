// Trace log: <install>/log/<module>.log, one line per write(2) on an O_APPEND
// descriptor so that concurrent processes never interleave within a line.
// Rotation renames the file to <module>.log.1 under an flock on a companion
// lock file, and every writer notices a rotation done by another process by
// comparing inode numbers, so the file is rotated once, not once per writer.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "cluster/veklock_wait.h"
#include "veklog.h"
#include "vekutil.h"

namespace {

constexpr int DEFAULT_LEVEL = 4;
constexpr long DEFAULT_SIZE = 1000000;
constexpr size_t MAX_LINE = 16384;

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
    const char *slash = path ? strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "?");
}

// Appends text (len bytes) to buf at used, writing each control character
// (below 0x20, and DEL) as \xNN: the values a line shows come from outside
// (messages, names, arguments), and none may start a line of its own or
// drive the terminal of whoever reads the log. The line formats themselves
// hold no control character. Backslashes stay as they are, so a path reads
// as it was typed. Stops before limit, never splitting an escape; returns
// the new used.
size_t put_visible(char *buf, size_t used, size_t limit, const char *text, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f) {
            if (used >= limit)
                break;
            buf[used++] = static_cast<char>(c);
            continue;
        }
        if (used >= limit || limit - used < 4)
            break;
        buf[used++] = '\\';
        buf[used++] = 'x';
        buf[used++] = hex[c >> 4];
        buf[used++] = hex[c & 0xf];
    }
    return used;
}

int open_log_file(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
}

} // namespace

struct veklog {
    std::string path;
    std::string lock_path;
    int fd = -1;
    int lock_fd = -1;
    int level = DEFAULT_LEVEL;
    long size = DEFAULT_SIZE;
    pid_t lock_owner = -1;  // process whose own open of the lock file lock_fd is
};

int veklog_open(const char *module, VEKLOG_HANDLE *handle, int level, int size, void *, const char *)
{
    if (handle == nullptr)
        return EINVAL;
    *handle = nullptr;
    if (module == nullptr || *module == '\0' || strchr(module, '/') != nullptr)
        return EINVAL;

    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    std::string dir = std::string(install) + "/log";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return errno;

    auto *log = new (std::nothrow) veklog;
    if (log == nullptr)
        return ENOMEM;
    log->path = dir + "/" + module + ".log";
    log->lock_path = log->path + ".lock";
    log->level = level == 0 ? DEFAULT_LEVEL : level;
    // A negative size would rotate the log at every line; it counts as unset.
    log->size = size <= 0 ? DEFAULT_SIZE : size;
    log->fd = open_log_file(log->path);
    if (log->fd >= 0)
        log->lock_fd = open(log->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    log->lock_owner = getpid();
    if (log->fd < 0 || log->lock_fd < 0) {
        int err = errno;
        veklog_close(log);
        return err ? err : EIO;
    }
    *handle = log;
    return 0;
}

int veklog_close(VEKLOG_HANDLE handle)
{
    if (handle == nullptr)
        return 0;
    int ret = 0;
    if (handle->fd >= 0 && close(handle->fd) != 0)
        ret = errno;
    if (handle->lock_fd >= 0)
        close(handle->lock_fd);
    delete handle;
    return ret;
}

bool veklog_enabled(VEKLOG_HANDLE handle, int level)
{
    return handle != nullptr && level <= handle->level;
}

// Called with the lock held: follows a rotation made by another process and
// rotates when this line would take the file past its size.
static void veklog_prepare(VEKLOG_HANDLE log, size_t len)
{
    struct stat by_path {};
    struct stat by_fd {};
    if (stat(log->path.c_str(), &by_path) != 0 || fstat(log->fd, &by_fd) != 0 ||
        by_path.st_ino != by_fd.st_ino || by_path.st_dev != by_fd.st_dev) {
        int fd = open_log_file(log->path);
        if (fd >= 0) {
            close(log->fd);
            log->fd = fd;
            fstat(fd, &by_path);
        }
    }
    if (by_path.st_size > 0 && by_path.st_size + static_cast<off_t>(len) > log->size) {
        std::string old = log->path + ".1";
        if (rename(log->path.c_str(), old.c_str()) == 0) {
            int fd = open_log_file(log->path);
            if (fd >= 0) {
                close(log->fd);
                log->fd = fd;
            }
        }
    }
}

// The rotation lock that was not had within its bound, for the whole
// process (a command opens its log more than once): later lines only try
// it, until it is had again.
static std::string stuck_lock_path;

// Takes the rotation lock within its bound, or at once when the bound ran
// out before: 0 locked, 1 not had in time (the line goes out unlocked), -1
// failed.
static int veklog_lock(VEKLOG_HANDLE handle)
{
    bool stuck = handle->lock_path == stuck_lock_path;
    if (veklock_flock_within(handle->lock_fd, LOCK_EX, stuck ? 0 : VEKLOCK_LOG_WAIT_MS) == 0) {
        if (stuck)
            stuck_lock_path.clear();
        return 0;
    }
    if (errno != EWOULDBLOCK)
        return -1;
    if (!stuck)
        stuck_lock_path = handle->lock_path;
    return 1;
}

int veklog_write(VEKLOG_HANDLE handle, int level, int, const char *file, int line, const char *func,
                 const char *fmt, ...)
{
    if (!veklog_enabled(handle, level) || fmt == nullptr)
        return 0;

    char buf[MAX_LINE];
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    localtime_r(&tv.tv_sec, &tm);
    int n = snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d [%d] %s %s (%s:%d) ",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, static_cast<int>(tv.tv_usec / 1000), static_cast<int>(getpid()),
                     level_name(level), func ? func : "?", base_name(file), line);
    if (n < 0)
        return 0;
    size_t used = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    char text[MAX_LINE];
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (m > 0)
        used = put_visible(buf, used, sizeof buf - 2, text,
                           static_cast<size_t>(m) < sizeof text ? static_cast<size_t>(m) : sizeof text - 1);
    if (used >= sizeof buf - 1)
        used = sizeof buf - 2;  // a cut line still ends with its newline
    buf[used++] = '\n';

    // Keep errno as the caller had it: lines are often written right before
    // the caller reports errno itself.
    int saved_errno = errno;
    // flock(2) belongs to the open file description, which a forked child
    // shares with its parent: both would hold the lock at once and could
    // rotate twice. A child therefore opens the lock file anew.
    if (handle->lock_owner != getpid()) {
        int fd = open(handle->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd >= 0) {
            close(handle->lock_fd);
            handle->lock_fd = fd;
            handle->lock_owner = getpid();
        }
    }
    // A holder that is stopped must not stall the run: after the bound the
    // line goes out without the lock, and so without a rotation (a line is
    // one write to an O_APPEND file, whole either way), and later lines of
    // the process no longer wait until the lock is had again.
    int locked = veklog_lock(handle);
    if (locked == 0) {
        veklog_prepare(handle, used);
        ssize_t w = write(handle->fd, buf, used);
        (void)w;
        flock(handle->lock_fd, LOCK_UN);
    } else if (locked == 1) {
        ssize_t w = write(handle->fd, buf, used);
        (void)w;
    }
    errno = saved_errno;
    return 0;
}
