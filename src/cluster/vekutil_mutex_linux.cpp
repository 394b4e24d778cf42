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
// The first creator of a name writes its pid into the lock file while it holds
// the exclusive lock, so that a refused caller can be told who runs
// (vekutil_mutex_holder). The kernel's own list of file locks decides whether
// that pid still holds the mutex: a pid left in the file by a holder that
// died is never reported.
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
#include <csignal>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "cluster/veklock_wait.h"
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

// Opens the directory name below dirfd, creating it with mode when missing
// (mode 0: never create). A symbolic link in its place is refused. Returns
// the descriptor or -1.
int open_subdir(int dirfd, const char *name, mode_t mode)
{
    if (mode != 0 && mkdirat(dirfd, name, mode) != 0 && errno != EEXIST)
        return -1;
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// How a lock file is opened: a creator's lock file is writable for its pid,
// the creation lock is only ever locked, and a reader creates nothing.
enum class lock_open { holder, creation, reader };

// Opens (creating when missing, mode 0600, unless only reading) a regular lock
// file below dirfd, never through a symbolic link. Returns the descriptor or -1
// with errno.
int open_lock_file(int dirfd, const char *name, lock_open how = lock_open::creation)
{
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (how == lock_open::holder)
        flags |= O_RDWR | O_CREAT;
    else if (how == lock_open::creation)
        flags |= O_RDONLY | O_CREAT;
    else
        flags |= O_RDONLY;
    int fd = openat(dirfd, name, flags, 0600);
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


// Opens the directory that holds the lock files of the name: run/lock for
// global names, run/lock/u<euid> for the others. A per-user directory must
// belong to the user and be closed to everybody else, or another user could
// hold or plant its locks. With create false nothing is created. Returns the
// descriptor or -1 with errno.
int open_lock_dir(bool global, bool create = true)
{
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return -1;
    base_fd root(open(install, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return -1;
    base_fd run(open_subdir(root.get(), "run", create ? 0755 : 0));
    if (run.get() < 0)
        return -1;
    base_fd lock(open_subdir(run.get(), "lock", create ? 0755 : 0));
    if (lock.get() < 0 || global)
        return lock.release();

    uid_t uid = geteuid();
    char user_dir[32];
    snprintf(user_dir, sizeof user_dir, "u%u", static_cast<unsigned>(uid));
    base_fd mine(open_subdir(lock.get(), user_dir, create ? 0700 : 0));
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

// The names of the lock and creation files of a mutex name, and whether the
// name is one per installation.
struct lock_names {
    bool global = false;
    char lock[NAME_MAX + 1] = {};
    char create[NAME_MAX + 1] = {};
};

// Fills out for a mutex name: 0, or an errno value for a name that cannot be
// used.
int make_lock_names(const char *name, lock_names *out)
{
    if (name == nullptr)
        return EINVAL;
    out->global = strncmp(name, GLOBAL_PREFIX, GLOBAL_PREFIX_LEN) == 0;
    const char *base = out->global ? name + GLOBAL_PREFIX_LEN : name;
    if (*base == '\0')
        return EINVAL;
    char encoded[MAX_ENCODED + 1];
    if (!encode_name(base, encoded, sizeof encoded))
        return ENAMETOOLONG;
    snprintf(out->lock, sizeof out->lock, "%s.lock", encoded);
    snprintf(out->create, sizeof out->create, "%s.create", encoded);
    return 0;
}

// Records this process as the holder, in a lock file it holds exclusively.
// Best effort: the pid only serves messages.
void record_holder(int fd)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) == 0 && n > 0) {
        ssize_t w = pwrite(fd, text, static_cast<size_t>(n), 0);
        (void)w;
    }
}

// The pid written in a lock file, 0 when there is none.
pid_t recorded_holder(int fd)
{
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    text[strcspn(text, "\n")] = '\0';
    base_num_error err = BASE_NUM_OK;
    long long pid = base_strtonum(text, 1, INT32_MAX, &err);
    return err == BASE_NUM_OK ? static_cast<pid_t>(pid) : 0;
}

bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The holders of flock(2) locks on one file that the kernel lists, apart
// from the caller.
struct flock_holders {
    bool any = false;           // some lock on the file is listed, the caller's own included
    bool has_recorded = false;  // the recorded pid is among the holders
    pid_t other = 0;            // the first listed holder that is not the caller
};

// Reads /proc/locks for flock(2) locks held on the file that st describes
// (waiters, shown with "->", hold nothing). Lines read "N: FLOCK ADVISORY
// READ PID MAJ:MIN:INODE START END", the device numbers in hexadecimal. Some
// file systems (btrfs subvolumes, overlays) list another device than stat(2)
// shows; the inode alone decides then, when no line names the device. False
// when the list cannot be read.
bool list_flock_holders(const struct stat &st, pid_t recorded, flock_holders *out)
{
    base_file_ptr f(fopen("/proc/locks", "re"));
    if (f == nullptr)
        return false;
    const pid_t self = getpid();
    flock_holders exact, by_inode;
    char line[256];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        char kind[16] = {};
        long pid = 0;
        unsigned major_no = 0, minor_no = 0;
        unsigned long long inode = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major_no, &minor_no, &inode) != 5)
            continue;  // a waiter ("->") or a line of another shape
        if (strcmp(kind, "FLOCK") != 0 || inode != static_cast<unsigned long long>(st.st_ino))
            continue;
        bool same_device = major_no == major(st.st_dev) && minor_no == minor(st.st_dev);
        for (flock_holders *h : {&by_inode, same_device ? &exact : nullptr}) {
            if (h == nullptr)
                continue;
            h->any = true;
            if (pid <= 0 || pid == self)
                continue;
            if (pid == recorded)
                h->has_recorded = true;
            else if (h->other == 0)
                h->other = static_cast<pid_t>(pid);
        }
    }
    *out = exact.any ? exact : by_inode;
    return true;
}

} // namespace

struct vekutil_mutex {
    int fd;
};

int vekutil_last_error() { return last_error; }

vekutil_mutex *VekutilCreateMutex(int, const char *name)
{
    last_error = 0;
    lock_names names;
    if (int err = make_lock_names(name, &names); err != 0)
        return fail(err);

    base_fd dir(open_lock_dir(names.global));
    if (dir.get() < 0)
        return fail(errno);
    base_fd held(open_lock_file(dir.get(), names.lock, lock_open::holder));
    if (held.get() < 0)
        return fail(errno);
    base_fd creating(open_lock_file(dir.get(), names.create));
    if (creating.get() < 0)
        return fail(errno);

    // Only creators ever take the exclusive lock, and only while they hold
    // the creation lock, so the downgrade below cannot be overtaken. The
    // creation lock is held for a few calls; a creator that stopped inside
    // it is waited for a bounded time, and is then taken for the holder of
    // the name, which it is about to become: the name exists.
    if (veklock_flock_within(creating.get(), LOCK_EX, VEKLOCK_MUTEX_WAIT_MS) != 0) {
        if (errno != EWOULDBLOCK)
            return fail(errno);
        auto *mutex = new (std::nothrow) vekutil_mutex{held.get()};
        if (mutex == nullptr)
            return fail(ENOMEM);
        held.release();
        last_error = VEKUTIL_ERROR_ALREADY_EXISTS;
        return mutex;
    }
    bool existed;
    if (flock(held.get(), LOCK_EX | LOCK_NB) == 0)
        existed = false;
    else if (errno == EWOULDBLOCK)
        existed = true;
    else
        return fail(errno);
    if (!existed)
        record_holder(held.get());
    // Never waits: nobody else holds the exclusive lock while we hold the
    // creation lock.
    if (flock(held.get(), LOCK_SH | LOCK_NB) != 0)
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

pid_t vekutil_mutex_holder(const char *name)
{
    lock_names names;
    if (make_lock_names(name, &names) != 0)
        return 0;
    base_fd dir(open_lock_dir(names.global, false));
    if (dir.get() < 0)
        return 0;
    base_fd fd(open_lock_file(dir.get(), names.lock, lock_open::reader));
    if (fd.get() < 0)
        return 0;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return 0;
    const pid_t recorded = recorded_holder(fd.get());
    flock_holders h;
    if (list_flock_holders(st, recorded, &h)) {
        if (h.has_recorded || h.other != 0)
            return h.has_recorded ? recorded : h.other;
        // No holder yet: a creator may be stuck inside the creation lock,
        // which made the caller's creation give up waiting.
        base_fd creating(open_lock_file(dir.get(), names.create, lock_open::reader));
        struct stat cst {};
        flock_holders c;
        if (creating.get() >= 0 && fstat(creating.get(), &cst) == 0 && list_flock_holders(cst, 0, &c))
            return c.other;
        return 0;
    }
    // No lock list on this system: a living recorded holder is all there is
    // to go by.
    return recorded != getpid() && process_alive(recorded) ? recorded : 0;
}
