// The node manager's shared memory on Linux: one file,
// <install>/run/shmnm, mapped MAP_SHARED, holding the lock and the notice
// semaphore itself.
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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "base/base_linux.h"
#include "cluster/veklock_wait.h"
#include "cluster/vekshmnm_os.h"
#include "vekutil.h"

namespace {

// Private outcomes of the attach steps, apart from every public code.
constexpr int SHMNM_NOT_FOUND = -1;
constexpr int SHMNM_LOST_RACE = -2;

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
    shmnm_note_path("%s/%s", out, SHMNM_FILE_NAME);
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
    if (int bad = shmnm_check_header(area); bad != SHMNM_OK) {
        munmap(mem, sizeof(shmnm_area));
        return bad;
    }

    // A file from an earlier boot: whatever its mutex and semaphore say
    // refers to processes that no longer exist, and a pid registered then may
    // now belong to someone else. The simulation state itself is kept.
    if (boot_id[0] != '\0' && strncmp(area->boot_id, boot_id, sizeof area->boot_id) != 0) {
        shmnm_tear_if_dirty(area);
        int ret = shmnm_init_sync(area, boot_id);
        if (ret != SHMNM_OK) {
            munmap(mem, sizeof(shmnm_area));
            return ret;
        }
    }
    *out = area;
    return SHMNM_OK;
}

} // namespace

int shmnm_os_map(shmnm_area **out)
{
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
        ret = shmnm_open(path, boot_id, out);
        if (ret != SHMNM_NOT_FOUND)
            return ret;
        ret = shmnm_create(dir, path, boot_id);
        if (ret != SHMNM_OK && ret != SHMNM_LOST_RACE)
            return ret;
    }
    errno = EAGAIN;
    return shmnm_fail(SHMNM_ERR_SYSTEM, EAGAIN, "it kept disappearing while being attached");
}

void shmnm_os_unmap(shmnm_area *area) { munmap(area, sizeof(shmnm_area)); }

// A holder that is alive but stopped is waited for a bounded time only.
int shmnm_os_lock(shmnm_area *area)
{
    const timespec until = veklock_deadline(VEKLOCK_SHMNM_WAIT_MS);
    int rc = pthread_mutex_clocklock(&area->lock, CLOCK_MONOTONIC, &until);
    if (rc == ETIMEDOUT)
        return shmnm_fail(SHMNM_ERR_LOCK, rc, "another process has held its state lock for more than %d s",
                          VEKLOCK_SHMNM_WAIT_MS / 1000);
    if (rc == EOWNERDEAD)
        return SHMNM_LOCK_OWNER_DIED;
    return rc == 0 ? SHMNM_OK : shmnm_fail(SHMNM_ERR_LOCK, rc, "its state lock cannot be taken");
}

int shmnm_os_lock_repaired(shmnm_area *area)
{
    int rc = pthread_mutex_consistent(&area->lock);
    return rc == 0 ? SHMNM_OK : shmnm_fail(SHMNM_ERR_LOCK, rc, "its state lock cannot be taken");
}

void shmnm_os_unlock(shmnm_area *area) { pthread_mutex_unlock(&area->lock); }

// A zombie is not alive, and a reused pid does not count: the start time
// must match.
bool shmnm_os_nm_alive(shmnm_stored_pid pid, uint64_t start)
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

uint64_t shmnm_os_process_start(pid_t pid)
{
    base_process_info info;
    return base_process_lookup(pid, &info) ? info.start : 0;
}

int shmnm_os_post_notice(shmnm_area *area)
{
    return sem_post(&area->notice) == 0 ? SHMNM_OK : shmnm_fail_sys(SHMNM_ERR_SYSTEM, "posting the notice");
}

void shmnm_os_drain_notices(shmnm_area *area)
{
    while (sem_trywait(&area->notice) == 0) {
    }
}

int shmnm_os_wait_notice(shmnm_area *area, int timeout_ms)
{
    sem_t *sem = &area->notice;
    int rc;
    if (timeout_ms < 0) {
        rc = sem_wait(sem);
    } else {
        struct timespec until = veklock_deadline(timeout_ms);
        rc = sem_clockwait(sem, CLOCK_MONOTONIC, &until);
    }
    if (rc == 0)
        return SHMNM_OK;
    return errno == ETIMEDOUT || errno == EINTR ? 1 : shmnm_fail_sys(SHMNM_ERR_SYSTEM, "waiting for a notice");
}
