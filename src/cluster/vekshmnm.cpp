// The node manager's shared memory and notice semaphore over one file,
// <install>/run/shmnm, mapped MAP_SHARED.
//
// The file only ever appears complete: it is built under a temporary name
// and linked into place, so two processes attaching at once never see or
// initialise a half-made file, and the loser of the race simply maps the
// winner's. An existing file is never rebuilt: a wrong size, magic, version
// or owner makes the attach fail, so a live file is never wiped by mistake.
//
// The state is guarded by a robust process-shared mutex. A process killed
// while it holds the mutex hands the next locker EOWNERDEAD instead of a
// dead lock; if it died in the middle of a write, the half-written state is
// replaced by an explicit unknown state rather than passed on as valid.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "base/base_posix.h"
#include "cluster/veklock_wait.h"
#include "cluster/vekshmnm_area.h"
#include "vekshmnm.h"
#include "vekutil.h"

namespace {

// State shown for a write that its writer did not live to finish.
constexpr int32_t SHMNM_STATE_TORN = -1;
constexpr int SHMNM_ATTACH_TRIES = 8;
// Private outcomes of the attach steps, apart from every public code.
constexpr int SHMNM_NOT_FOUND = -1;
constexpr int SHMNM_LOST_RACE = -2;

struct shmnm_mapping {
    shmnm_area *area = nullptr;
    int shm_refs = 0;
    int sem_refs = 0;
};

shmnm_mapping g_map;

// Why the most recent call failed, for shmnm_get_last_failure.
struct shmnm_last_failure {
    bool failed = false;
    shmnm_failure detail{};
};
shmnm_last_failure g_failure;
// The file's path once it is known, for the failures of later calls.
char g_path[PATH_MAX] = {};

// Starts the record of a public call: nothing to tell until a step fails.
void shmnm_failure_reset() { g_failure = shmnm_last_failure{}; }

// Records why the call in progress fails, with sys_errno 0 when no system
// call failed, and gives code back so that a failing step reads
// "return shmnm_fail(...)". The first failure recorded in a call stands: the
// steps below a public call fill in the cause, and the call itself only adds
// a record when none was made.
int shmnm_fail(int code, int sys_errno, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int shmnm_fail(int code, int sys_errno, const char *fmt, ...)
{
    if (g_failure.failed)
        return code;
    g_failure.failed = true;
    g_failure.detail = shmnm_failure{};
    snprintf(g_failure.detail.path, sizeof g_failure.detail.path, "%s", g_path);
    g_failure.detail.sys_errno = sys_errno;
    g_failure.detail.code = code;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_failure.detail.what, sizeof g_failure.detail.what, fmt, ap);
    va_end(ap);
    return code;
}

// The same for a failed system call: errno is taken now.
int shmnm_fail_sys(int code, const char *call)
{
    int err = errno;
    return shmnm_fail(code, err, "%s failed", call);
}

// The kernel's id of the running boot into out (NUL-terminated); empty when
// it cannot be read, which turns the boot check off.
void shmnm_current_boot_id(char *out, size_t size)
{
    out[0] = '\0';
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) {
        out[0] = '\0';
        return;
    }
    out[n] = '\0';
    out[strcspn(out, "\n")] = '\0';
}

// Directory run/ of the installation into out; created when missing.
int shmnm_run_dir(char *out, size_t size)
{
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "finding the installation directory");
    int n = snprintf(out, size, "%s/run", install);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return shmnm_fail(SHMNM_ERR_SYSTEM, ENAMETOOLONG, "the path of the run directory is too long");
    }
    snprintf(g_path, sizeof g_path, "%s/%s", out, SHMNM_FILE_NAME);
    if (mkdir(out, 0755) != 0 && errno != EEXIST)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating the run directory");
    return SHMNM_OK;
}

// Sets up the mutex and the semaphore of a file that no process of this
// boot uses yet, and forgets the registration they belonged to.
int shmnm_init_sync(shmnm_area *area, const char *boot_id)
{
    pthread_mutexattr_t attr;
    if (int rc = pthread_mutexattr_init(&attr); rc != 0)
        return shmnm_fail(SHMNM_ERR_SYSTEM, rc, "setting up its mutex failed");
    int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = pthread_mutex_init(&area->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return shmnm_fail(SHMNM_ERR_SYSTEM, rc, "setting up its mutex failed");
    }
    if (sem_init(&area->notice, 1, 0) != 0)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "setting up its semaphore");
    area->nm_pid = 0;
    area->nm_start = 0;
    snprintf(area->boot_id, sizeof area->boot_id, "%s", boot_id);
    return SHMNM_OK;
}

// Builds a complete file under a temporary name in dir and links it to
// path. SHMNM_OK when linked, SHMNM_LOST_RACE when another process linked
// its file first.
int shmnm_create(const char *dir, const char *path, const char *boot_id)
{
    char tmp[PATH_MAX];
    int n = snprintf(tmp, sizeof tmp, "%s/.%s.XXXXXX", dir, SHMNM_FILE_NAME);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
        errno = ENAMETOOLONG;
        return shmnm_fail(SHMNM_ERR_SYSTEM, ENAMETOOLONG, "the path of a new file is too long");
    }
    base_fd fd(mkostemp(tmp, O_CLOEXEC));
    if (fd.get() < 0)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating a new file in the run directory");

    int ret = SHMNM_OK;
    void *mem = MAP_FAILED;
    if (fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), sizeof(shmnm_area)) != 0)
        ret = shmnm_fail_sys(SHMNM_ERR_SYSTEM, "sizing a new file");
    if (ret == SHMNM_OK) {
        mem = mmap(nullptr, sizeof(shmnm_area), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (mem == MAP_FAILED)
            ret = shmnm_fail_sys(SHMNM_ERR_SYSTEM, "mapping a new file");
    }
    if (ret == SHMNM_OK) {
        // The file is all zeros after ftruncate: state 0 (off), count 0.
        auto *area = static_cast<shmnm_area *>(mem);
        ret = shmnm_init_sync(area, boot_id);
        if (ret == SHMNM_OK) {
            area->version = SHMNM_VERSION;
            area->size = sizeof(shmnm_area);
            memcpy(area->magic, SHMNM_MAGIC, sizeof area->magic);
        }
        munmap(mem, sizeof(shmnm_area));
    }
    if (ret == SHMNM_OK && link(tmp, path) != 0)
        ret = errno == EEXIST ? SHMNM_LOST_RACE : shmnm_fail_sys(SHMNM_ERR_SYSTEM, "linking the new file into place");
    int saved = errno;
    unlink(tmp);
    errno = saved;
    return ret;
}

// Maps the existing file at path after checking that it is ours and whole.
// SHMNM_NOT_FOUND when there is no file yet.
int shmnm_open(const char *path, const char *boot_id, shmnm_area **out)
{
    base_fd fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return SHMNM_NOT_FOUND;
        if (errno == ELOOP)
            return shmnm_fail(SHMNM_ERR_SYSTEM, ELOOP, "it is a symbolic link, which is never followed");
        if (errno == EISDIR)
            return shmnm_fail(SHMNM_ERR_SYSTEM, EISDIR, "it is a directory, not a regular file");
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "opening it");
    }
    // Serialises the boot check below between attachers; held briefly and
    // released by the kernel if this process dies, so it cannot wedge; a
    // holder that is stopped is waited for a bounded time only. The mapping
    // keeps the open file alive after close(2), and the lock with it, so it
    // is dropped explicitly on every way out.
    if (veklock_flock_within(fd.get(), LOCK_EX, VEKLOCK_SHMNM_WAIT_MS) != 0) {
        if (errno == EWOULDBLOCK)
            return shmnm_fail(SHMNM_ERR_LOCK, EWOULDBLOCK, "another process has held its file lock for more than %d s",
                              VEKLOCK_SHMNM_WAIT_MS / 1000);
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "locking it");
    }
    struct flock_guard {
        int fd;
        ~flock_guard() { flock(fd, LOCK_UN); }
    } unlock_on_return{fd.get()};

    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "reading its status");
    if (!S_ISREG(st.st_mode))
        return shmnm_fail(SHMNM_ERR_FORMAT, 0, "it is not a regular file");
    if (st.st_uid != geteuid())
        return shmnm_fail(SHMNM_ERR_FORMAT, 0, "it belongs to uid %u, not to uid %u", static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(geteuid()));
    if (st.st_size != static_cast<off_t>(sizeof(shmnm_area)))
        return shmnm_fail(SHMNM_ERR_FORMAT, 0, "it is %lld bytes long, not %zu", static_cast<long long>(st.st_size),
                          sizeof(shmnm_area));

    void *mem = mmap(nullptr, sizeof(shmnm_area), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mem == MAP_FAILED)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "mapping it");
    auto *area = static_cast<shmnm_area *>(mem);
    int bad = SHMNM_OK;
    if (memcmp(area->magic, SHMNM_MAGIC, sizeof area->magic) != 0)
        bad = shmnm_fail(SHMNM_ERR_FORMAT, 0, "it does not begin with the node manager's mark (it is some other file)");
    else if (area->version != SHMNM_VERSION)
        bad = shmnm_fail(SHMNM_ERR_FORMAT, 0, "it is of version %u, not %u", static_cast<unsigned>(area->version),
                         static_cast<unsigned>(SHMNM_VERSION));
    else if (area->size != sizeof(shmnm_area))
        bad = shmnm_fail(SHMNM_ERR_FORMAT, 0, "its header gives a layout of %u bytes, not %zu",
                         static_cast<unsigned>(area->size), sizeof(shmnm_area));
    if (bad != SHMNM_OK) {
        munmap(mem, sizeof(shmnm_area));
        return bad;
    }

    // A file from an earlier boot: whatever its mutex and semaphore say
    // refers to processes that no longer exist, and a pid registered then may
    // now belong to someone else. The simulation state itself is kept.
    if (boot_id[0] != '\0' && strncmp(area->boot_id, boot_id, sizeof area->boot_id) != 0) {
        if (area->dirty) {
            area->state = SHMNM_STATE_TORN;
            area->count = 0;
            memset(area->flags, 0, sizeof area->flags);
            area->dirty = 0;
        }
        int ret = shmnm_init_sync(area, boot_id);
        if (ret != SHMNM_OK) {
            munmap(mem, sizeof(shmnm_area));
            return ret;
        }
    }
    *out = area;
    return SHMNM_OK;
}

// Maps the file for this process (creating it when missing), or reuses the
// mapping made by the other attach call.
int shmnm_map()
{
    if (g_map.area != nullptr)
        return SHMNM_OK;
    char dir[PATH_MAX];
    int ret = shmnm_run_dir(dir, sizeof dir);
    if (ret != SHMNM_OK)
        return ret;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", dir, SHMNM_FILE_NAME);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        return shmnm_fail(SHMNM_ERR_SYSTEM, ENAMETOOLONG, "its path is too long");
    }
    char boot_id[SHMNM_BOOT_ID_SIZE];
    shmnm_current_boot_id(boot_id, sizeof boot_id);

    // Each turn either maps the file or creates it; losing a creation race
    // (or finding the file removed between the two) takes another turn.
    for (int i = 0; i < SHMNM_ATTACH_TRIES; ++i) {
        ret = shmnm_open(path, boot_id, &g_map.area);
        if (ret != SHMNM_NOT_FOUND)
            return ret;
        ret = shmnm_create(dir, path, boot_id);
        if (ret != SHMNM_OK && ret != SHMNM_LOST_RACE)
            return ret;
    }
    errno = EAGAIN;
    return shmnm_fail(SHMNM_ERR_SYSTEM, EAGAIN, "it kept disappearing while being attached");
}

void shmnm_unmap_if_unused()
{
    if (g_map.area != nullptr && g_map.shm_refs == 0 && g_map.sem_refs == 0) {
        munmap(g_map.area, sizeof(shmnm_area));
        g_map.area = nullptr;
    }
}

// Takes the shared mutex. When its holder died, the lock is made
// consistent again and a write it left unfinished becomes the torn state. A
// holder that is alive but stopped is waited for a bounded time only.
int shmnm_lock(shmnm_area *area)
{
    const timespec until = veklock_deadline(VEKLOCK_SHMNM_WAIT_MS);
    int rc = pthread_mutex_clocklock(&area->lock, CLOCK_MONOTONIC, &until);
    if (rc == ETIMEDOUT)
        return shmnm_fail(SHMNM_ERR_LOCK, rc, "another process has held its state lock for more than %d s",
                          VEKLOCK_SHMNM_WAIT_MS / 1000);
    if (rc == EOWNERDEAD) {
        if (area->dirty) {
            area->state = SHMNM_STATE_TORN;
            area->count = 0;
            memset(area->flags, 0, sizeof area->flags);
            area->dirty = 0;
        }
        rc = pthread_mutex_consistent(&area->lock);
    }
    return rc == 0 ? SHMNM_OK : shmnm_fail(SHMNM_ERR_LOCK, rc, "its state lock cannot be taken");
}

void shmnm_unlock(shmnm_area *area) { pthread_mutex_unlock(&area->lock); }

// True when pid runs and is the same process that registered (its start
// time matches, so a reused pid does not count). A zombie is not alive.
bool shmnm_nm_alive(pid_t pid, uint64_t start)
{
    if (pid <= 0)
        return false;
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    base_process_info now;
    if (!base_process_lookup(pid, &now))
        return true;  // no /proc: kill(2) is all there is to go by
    if (now.ended)
        return false;
    return start == 0 || start == now.start;
}

int shmnm_require(int refs)
{
    return g_map.area != nullptr && refs > 0 ? SHMNM_OK
                                             : shmnm_fail(SHMNM_ERR_NOT_ATTACHED, 0, "it is not attached");
}

// Records a refused argument for the public call in progress.
int shmnm_bad_param() { return shmnm_fail(SHMNM_ERR_PARAM, 0, "an argument is out of range"); }

} // namespace

int shmnm_attach()
{
    shmnm_failure_reset();
    int ret = shmnm_map();
    if (ret == SHMNM_OK)
        ++g_map.shm_refs;
    return ret;
}

int shmnm_detach()
{
    shmnm_failure_reset();
    if (g_map.shm_refs <= 0)
        return shmnm_fail(SHMNM_ERR_NOT_ATTACHED, 0, "it is not attached");
    --g_map.shm_refs;
    shmnm_unmap_if_unused();
    return SHMNM_OK;
}

int shmnm_readnpsimu(int *state, int *count, int *flags, int capacity)
{
    shmnm_failure_reset();
    if (state == nullptr || capacity < 0 || (capacity > 0 && flags == nullptr))
        return shmnm_bad_param();
    int ret = shmnm_require(g_map.shm_refs);
    if (ret != SHMNM_OK)
        return ret;
    shmnm_area *area = g_map.area;
    if ((ret = shmnm_lock(area)) != SHMNM_OK)
        return ret;
    // A stored count outside its range can only come from a damaged file;
    // never read past the flags for it.
    int stored = area->count < 0 ? 0 : (area->count > SHMNM_MAX_FLAGS ? SHMNM_MAX_FLAGS : area->count);
    *state = area->state;
    if (count != nullptr)
        *count = stored;
    for (int i = 0; i < capacity; ++i)
        flags[i] = i < stored ? area->flags[i] : 0;
    shmnm_unlock(area);
    return SHMNM_OK;
}

int shmnm_getnpsimu(int *state, int *flags, int count)
{
    return shmnm_readnpsimu(state, nullptr, flags, count);
}

int shmnm_setnpsimu(int state, const int *flags, int count)
{
    shmnm_failure_reset();
    if (count > SHMNM_MAX_FLAGS)
        return shmnm_fail(SHMNM_ERR_PARAM, 0, "%d flags do not fit; it holds at most %d", count, SHMNM_MAX_FLAGS);
    if (count < 0 || (count > 0 && flags == nullptr))
        return shmnm_bad_param();
    int ret = shmnm_require(g_map.shm_refs);
    if (ret != SHMNM_OK)
        return ret;
    shmnm_area *area = g_map.area;
    if ((ret = shmnm_lock(area)) != SHMNM_OK)
        return ret;
    area->dirty = 1;
    area->state = state;
    area->count = count;
    for (int i = 0; i < SHMNM_MAX_FLAGS; ++i)
        area->flags[i] = i < count ? flags[i] : 0;
    area->dirty = 0;
    shmnm_unlock(area);
    return SHMNM_OK;
}

int sem_attach()
{
    shmnm_failure_reset();
    int ret = shmnm_map();
    if (ret == SHMNM_OK)
        ++g_map.sem_refs;
    return ret;
}

int sem_detach()
{
    shmnm_failure_reset();
    if (g_map.sem_refs <= 0)
        return shmnm_fail(SHMNM_ERR_NOT_ATTACHED, 0, "it is not attached");
    --g_map.sem_refs;
    shmnm_unmap_if_unused();
    return SHMNM_OK;
}

int sem_set_nmnotice()
{
    shmnm_failure_reset();
    int ret = shmnm_require(g_map.sem_refs);
    if (ret != SHMNM_OK)
        return ret;
    shmnm_area *area = g_map.area;
    if ((ret = shmnm_lock(area)) != SHMNM_OK)
        return ret;
    pid_t pid = area->nm_pid;
    uint64_t start = area->nm_start;
    shmnm_unlock(area);
    if (pid == 0)
        return shmnm_fail(SHMNM_ERR_NO_NM, 0, "no node manager is registered");
    if (!shmnm_nm_alive(pid, start))
        return shmnm_fail(SHMNM_ERR_NO_NM, 0, "the node manager registered as pid %ld is no longer running",
                          static_cast<long>(pid));
    return sem_post(&area->notice) == 0 ? SHMNM_OK : shmnm_fail_sys(SHMNM_ERR_SYSTEM, "posting the notice");
}

int shmnm_register_nm(pid_t pid)
{
    shmnm_failure_reset();
    if (pid <= 0)
        return shmnm_bad_param();
    int ret = shmnm_require(g_map.shm_refs);
    if (ret != SHMNM_OK)
        return ret;
    base_process_info info;
    uint64_t start = base_process_lookup(pid, &info) ? info.start : 0;
    shmnm_area *area = g_map.area;
    if ((ret = shmnm_lock(area)) != SHMNM_OK)
        return ret;
    if (area->nm_pid != 0 && area->nm_pid != pid && shmnm_nm_alive(area->nm_pid, area->nm_start)) {
        pid_t other = area->nm_pid;
        shmnm_unlock(area);
        return shmnm_fail(SHMNM_ERR_BUSY, 0, "another node manager is registered (pid %ld)", static_cast<long>(other));
    }
    area->nm_pid = pid;
    area->nm_start = start;
    // Notices posted for an earlier node manager would wake this one for a
    // state it reads at start anyway.
    while (sem_trywait(&area->notice) == 0) {
    }
    shmnm_unlock(area);
    return SHMNM_OK;
}

int shmnm_unregister_nm(pid_t pid)
{
    shmnm_failure_reset();
    int ret = shmnm_require(g_map.shm_refs);
    if (ret != SHMNM_OK)
        return ret;
    shmnm_area *area = g_map.area;
    if ((ret = shmnm_lock(area)) != SHMNM_OK)
        return ret;
    if (pid > 0 && area->nm_pid == pid) {
        area->nm_pid = 0;
        area->nm_start = 0;
    } else {
        ret = shmnm_fail(SHMNM_ERR_NOT_OWNER, 0, "pid %ld is not the registered node manager", static_cast<long>(pid));
    }
    shmnm_unlock(area);
    return ret;
}

int shmnm_get_nm(pid_t *pid)
{
    shmnm_failure_reset();
    if (pid == nullptr)
        return shmnm_bad_param();
    int ret = shmnm_require(g_map.shm_refs);
    if (ret != SHMNM_OK)
        return ret;
    shmnm_area *area = g_map.area;
    if ((ret = shmnm_lock(area)) != SHMNM_OK)
        return ret;
    pid_t registered = area->nm_pid;
    uint64_t start = area->nm_start;
    shmnm_unlock(area);
    *pid = shmnm_nm_alive(registered, start) ? registered : 0;
    return SHMNM_OK;
}

int sem_wait_nmnotice(int timeout_ms)
{
    shmnm_failure_reset();
    int ret = shmnm_require(g_map.sem_refs);
    if (ret != SHMNM_OK)
        return ret;
    sem_t *sem = &g_map.area->notice;
    int rc;
    if (timeout_ms < 0) {
        rc = sem_wait(sem);
    } else {
        struct timespec until {};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += timeout_ms / 1000;
        until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        rc = sem_clockwait(sem, CLOCK_MONOTONIC, &until);
    }
    if (rc == 0)
        return SHMNM_OK;
    return errno == ETIMEDOUT || errno == EINTR ? 1 : shmnm_fail_sys(SHMNM_ERR_SYSTEM, "waiting for a notice");
}

int shmnm_get_last_failure(shmnm_failure *out)
{
    if (out == nullptr)
        return SHMNM_ERR_PARAM;
    if (!g_failure.failed) {
        *out = shmnm_failure{};
        return SHMNM_NO_DETAIL;
    }
    *out = g_failure.detail;
    return SHMNM_OK;
}
