// The trace log's system calls on Linux (veklog_os.h): descriptors opened
// with O_APPEND and O_NOFOLLOW, an flock on the companion lock file, and
// the C library's local time.

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "cluster/veklog_os.h"

namespace {

int fd_of(veklog_os_file f) { return static_cast<int>(f); }

// Passes on the errno that open left, so no other call may come between the two. EIO stands in for
// an errno of 0, as 0 would read as success. On failure *out keeps its value, VEKLOG_OS_NONE in
// veklog_open, so veklog_close skips it.
int opened(int fd, veklog_os_file *out)
{
    if (fd < 0)
        return errno ? errno : EIO;
    *out = fd;
    return 0;
}

} // namespace

int veklog_os_make_dir(const std::string &dir)
{
    // A folder that already exists counts as success; a missing parent is not created and gives
    // ENOENT.
    return mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST ? errno : 0;
}

int veklog_os_open_log(const std::string &path, veklog_os_file *out)
{
    return opened(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640), out);
}

int veklog_os_open_lock(const std::string &path, veklog_os_file *out)
{
    return opened(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640), out);
}

int veklog_os_close(veklog_os_file f) { return close(fd_of(f)) != 0 ? errno : 0; }

bool veklog_os_is_current(veklog_os_file f, const std::string &path, long long *size)
{
    struct stat by_path {};
    struct stat by_fd {};
    bool looked = stat(path.c_str(), &by_path) == 0;
    *size = looked ? static_cast<long long>(by_path.st_size) : 0;
    // Inode numbers are unique only within one device, so both must match. After another process's
    // rename the path is missing or names a new inode, and veklog_prepare reopens it.
    return looked && fstat(fd_of(f), &by_fd) == 0 && by_path.st_ino == by_fd.st_ino && by_path.st_dev == by_fd.st_dev;
}

long long veklog_os_size(veklog_os_file f)
{
    struct stat st {};
    // With 0, veklog_prepare does not rotate.
    return fstat(fd_of(f), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

bool veklog_os_rename(const std::string &from, const std::string &to)
{
    return rename(from.c_str(), to.c_str()) == 0;
}

void veklog_os_append(veklog_os_file f, const char *line, size_t len)
{
    ssize_t w = write(fd_of(f), line, len);
    (void)w;
}

int veklog_os_try_lock(veklog_os_file lock)
{
    for (;;) {
        if (flock(fd_of(lock), LOCK_EX | LOCK_NB) == 0)
            return 0;
        // A signal only repeats the try; 1 lets veklog_lock sleep and try again, while -1 ends its
        // wait at once.
        if (errno != EINTR)
            return errno == EWOULDBLOCK ? 1 : -1;
    }
}

void veklog_os_unlock(veklog_os_file lock) { flock(fd_of(lock), LOCK_UN); }

long veklog_os_pid() { return static_cast<long>(getpid()); }

void veklog_os_now(struct tm *local, int *ms)
{
    struct timeval tv {};
    // Microseconds are cut, not rounded: 999999 gives 999, so the field keeps three digits.
    gettimeofday(&tv, nullptr);
    localtime_r(&tv.tv_sec, local);
    *ms = static_cast<int>(tv.tv_usec / 1000);
}

veklog_os_errors veklog_os_errors_keep() { return {errno, 0}; }

void veklog_os_errors_put_back(const veklog_os_errors &kept) { errno = kept.err; }
