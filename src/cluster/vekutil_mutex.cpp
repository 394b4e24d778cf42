// Named mutexes of the cluster, used only for their existence: a command takes
// one to learn whether another run of it is alive, and never waits on it.
//
// Each name has a lock file under <install>/run/lock. Every holder keeps a
// shared flock(2) on it, so the kernel drops a holder's share when the holder
// closes it or dies: no stale lock survives a crash. A creator learns whether
// anybody else holds the name by trying an exclusive lock without waiting, and
// then settles for a shared one. Going from the exclusive to the shared lock
// is not atomic, so the test and the downgrade run under a second, short
// "creation" lock; otherwise two creators could both pass the test in the gap
// and both believe they were first.
//
// Names with the "Global\" prefix live directly in run/lock and are one per
// installation; other names live in run/lock/u<euid> (mode 0700, owned by that
// user) and are one per user. Names are encoded so that no name can leave its
// directory, and different names never share a file.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "vekutil.h"

namespace {

constexpr const char GLOBAL_PREFIX[] = "Global\\";
constexpr size_t GLOBAL_PREFIX_LEN = sizeof GLOBAL_PREFIX - 1;
// Room left in NAME_MAX for the longest suffix, ".create".
constexpr size_t MAX_ENCODED = 240;

thread_local int last_error = 0;

// Sets the error of this call and gives the failure result in one step.
vekutil_mutex *fail(int err)
{
    last_error = err != 0 ? err : EIO;
    return nullptr;
}

// Writes name into out as a file name: letters, digits, "_" and "-" stay,
// every other byte becomes "%XX". The encoding is one to one and never yields
// "/", "." or "..". Returns false when the result would exceed MAX_ENCODED.
bool encode_name(const char *name, char *out, size_t out_size)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    size_t used = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                     (*p >= '0' && *p <= '9') || *p == '_' || *p == '-';
        size_t need = plain ? 1 : 3;
        if (used + need > MAX_ENCODED || used + need >= out_size)
            return false;
        if (plain) {
            out[used++] = static_cast<char>(*p);
        } else {
            out[used++] = '%';
            out[used++] = HEX[*p >> 4];
            out[used++] = HEX[*p & 0x0f];
        }
    }
    out[used] = '\0';
    return true;
}

// Opens the directory name below dirfd, creating it with mode when missing.
// A symbolic link in its place is refused. Returns the descriptor or -1.
int open_subdir(int dirfd, const char *name, mode_t mode)
{
    if (mkdirat(dirfd, name, mode) != 0 && errno != EEXIST)
        return -1;
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens (creating when missing, mode 0600) a regular lock file below dirfd,
// never through a symbolic link. Returns the descriptor or -1 with errno.
int open_lock_file(int dirfd, const char *name)
{
    int fd = openat(dirfd, name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int flock_retry(int fd, int op)
{
    int r;
    do
        r = flock(fd, op);
    while (r != 0 && errno == EINTR);
    return r;
}

// Opens the directory that holds the lock files of the name: run/lock for
// global names, run/lock/u<euid> for the others. A per-user directory must
// belong to the user and be closed to everybody else, or another user could
// hold or plant its locks. Returns the descriptor or -1 with errno.
int open_lock_dir(bool global)
{
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return -1;
    base_fd root(open(install, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return -1;
    base_fd run(open_subdir(root.get(), "run", 0755));
    if (run.get() < 0)
        return -1;
    base_fd lock(open_subdir(run.get(), "lock", 0755));
    if (lock.get() < 0 || global)
        return lock.release();

    uid_t uid = geteuid();
    char user_dir[32];
    snprintf(user_dir, sizeof user_dir, "u%u", static_cast<unsigned>(uid));
    base_fd mine(open_subdir(lock.get(), user_dir, 0700));
    if (mine.get() < 0)
        return -1;
    struct stat st {};
    if (fstat(mine.get(), &st) != 0)
        return -1;
    if (st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return -1;
    }
    return mine.release();
}

} // namespace

struct vekutil_mutex {
    int fd;
};

int vekutil_last_error() { return last_error; }

vekutil_mutex *VekutilCreateMutex(int, const char *name)
{
    last_error = 0;
    if (name == nullptr)
        return fail(EINVAL);
    bool global = strncmp(name, GLOBAL_PREFIX, GLOBAL_PREFIX_LEN) == 0;
    const char *base = global ? name + GLOBAL_PREFIX_LEN : name;
    if (*base == '\0')
        return fail(EINVAL);

    char encoded[MAX_ENCODED + 1];
    if (!encode_name(base, encoded, sizeof encoded))
        return fail(ENAMETOOLONG);
    char lock_name[NAME_MAX + 1];
    char create_name[NAME_MAX + 1];
    snprintf(lock_name, sizeof lock_name, "%s.lock", encoded);
    snprintf(create_name, sizeof create_name, "%s.create", encoded);

    base_fd dir(open_lock_dir(global));
    if (dir.get() < 0)
        return fail(errno);
    base_fd held(open_lock_file(dir.get(), lock_name));
    if (held.get() < 0)
        return fail(errno);
    base_fd creating(open_lock_file(dir.get(), create_name));
    if (creating.get() < 0)
        return fail(errno);

    // Only creators ever take the exclusive lock, and only while they hold
    // the creation lock, so the downgrade below cannot be overtaken.
    if (flock_retry(creating.get(), LOCK_EX) != 0)
        return fail(errno);
    bool existed;
    if (flock(held.get(), LOCK_EX | LOCK_NB) == 0)
        existed = false;
    else if (errno == EWOULDBLOCK)
        existed = true;
    else
        return fail(errno);
    if (flock_retry(held.get(), LOCK_SH) != 0)
        return fail(errno);
    creating.reset();

    auto *mutex = new (std::nothrow) vekutil_mutex{held.get()};
    if (mutex == nullptr)
        return fail(ENOMEM);
    held.release();
    last_error = existed ? VEKUTIL_ERROR_ALREADY_EXISTS : 0;
    return mutex;
}

void VekutilCloseMutex(vekutil_mutex *mutex)
{
    if (mutex == nullptr)
        return;
    close(mutex->fd);
    delete mutex;
}
