// The node manager's shared memory and notice semaphore: what does not
// depend on the system. One mapping serves both attach calls and stays until
// both are detached; every read and write of the state happens under the
// shared lock; a write left unfinished by a writer that died is shown as the
// torn state, never as valid. How the file is made and mapped, and what the
// lock and the notice are, is the system's part (vekshmnm_os.h).

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cluster/vekshmnm_os.h"
#include "vekshmnm.h"

namespace {

// State shown for a write that its writer did not live to finish.
constexpr int32_t SHMNM_STATE_TORN = -1;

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
char g_path[SHMNM_FAILURE_PATH] = {};

// Starts the record of a public call: nothing to tell until a step fails.
void shmnm_failure_reset() { g_failure = shmnm_last_failure{}; }

// Maps the file for this process, or reuses the mapping made by the other
// attach call.
int shmnm_map()
{
    if (g_map.area != nullptr)
        return SHMNM_OK;
    return shmnm_os_map(&g_map.area);
}

void shmnm_unmap_if_unused()
{
    if (g_map.area != nullptr && g_map.shm_refs == 0 && g_map.sem_refs == 0) {
        shmnm_os_unmap(g_map.area);
        g_map.area = nullptr;
    }
}

// The attach and detach calls of the state and of the notice differ only in
// the count they keep; the mapping goes when both counts are back to 0.
int shmnm_attach_counted(int &refs)
{
    shmnm_failure_reset();
    int ret = shmnm_map();
    if (ret == SHMNM_OK)
        ++refs;
    return ret;
}

int shmnm_detach_counted(int &refs)
{
    shmnm_failure_reset();
    if (refs <= 0)
        return shmnm_fail(SHMNM_ERR_NOT_ATTACHED, 0, "it is not attached");
    --refs;
    shmnm_unmap_if_unused();
    return SHMNM_OK;
}

// Takes the shared lock. When its holder died, a write it left unfinished
// becomes the torn state before the lock counts as sound again, so that
// dying in between leaves the repair to the next locker.
int shmnm_lock(shmnm_area *area)
{
    int ret = shmnm_os_lock(area);
    if (ret == SHMNM_LOCK_OWNER_DIED) {
        shmnm_tear_if_dirty(area);
        ret = shmnm_os_lock_repaired(area);
    }
    return ret;
}

int shmnm_require(int refs)
{
    return g_map.area != nullptr && refs > 0 ? SHMNM_OK
                                             : shmnm_fail(SHMNM_ERR_NOT_ATTACHED, 0, "it is not attached");
}

// Takes the lock of the mapping that the attach counted in refs made.
int shmnm_lock_attached(int refs, shmnm_area **area)
{
    int ret = shmnm_require(refs);
    if (ret != SHMNM_OK)
        return ret;
    *area = g_map.area;
    return shmnm_lock(*area);
}

// Records a refused argument for the public call in progress.
int shmnm_bad_param() { return shmnm_fail(SHMNM_ERR_PARAM, 0, "an argument is out of range"); }

} // namespace

// The steps below a public call fill in the cause, and the call itself only
// adds a record when none was made; hence the first record stands.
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

void shmnm_note_path(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_path, sizeof g_path, fmt, ap);
    va_end(ap);
}

int shmnm_check_header(const shmnm_area *area)
{
    if (memcmp(area->magic, SHMNM_MAGIC, sizeof area->magic) != 0)
        return shmnm_fail(SHMNM_ERR_FORMAT, 0,
                          "it does not begin with the node manager's mark (it is some other file)");
    if (area->version != SHMNM_VERSION)
        return shmnm_fail(SHMNM_ERR_FORMAT, 0, "it is of version %u, not %u", static_cast<unsigned>(area->version),
                          static_cast<unsigned>(SHMNM_VERSION));
    if (area->size != sizeof(shmnm_area))
        return shmnm_fail(SHMNM_ERR_FORMAT, 0, "its header gives a layout of %u bytes, not %zu",
                          static_cast<unsigned>(area->size), sizeof(shmnm_area));
    return SHMNM_OK;
}

void shmnm_tear_if_dirty(shmnm_area *area)
{
    if (area->dirty) {
        area->state = SHMNM_STATE_TORN;
        area->count = 0;
        memset(area->flags, 0, sizeof area->flags);
        area->dirty = 0;
    }
}

int shmnm_attach() { return shmnm_attach_counted(g_map.shm_refs); }

int shmnm_detach() { return shmnm_detach_counted(g_map.shm_refs); }

int shmnm_readnpsimu(int *state, int *count, int *flags, int capacity)
{
    shmnm_failure_reset();
    if (state == nullptr || capacity < 0 || (capacity > 0 && flags == nullptr))
        return shmnm_bad_param();
    shmnm_area *area = nullptr;
    int ret = shmnm_lock_attached(g_map.shm_refs, &area);
    if (ret != SHMNM_OK)
        return ret;
    // A stored count outside its range can only come from a damaged file;
    // never read past the flags for it.
    int stored = area->count < 0 ? 0 : (area->count > SHMNM_MAX_FLAGS ? SHMNM_MAX_FLAGS : area->count);
    *state = area->state;
    if (count != nullptr)
        *count = stored;
    for (int i = 0; i < capacity; ++i)
        flags[i] = i < stored ? area->flags[i] : 0;
    shmnm_os_unlock(area);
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
    shmnm_area *area = nullptr;
    int ret = shmnm_lock_attached(g_map.shm_refs, &area);
    if (ret != SHMNM_OK)
        return ret;
    area->dirty = 1;
    area->state = state;
    area->count = count;
    for (int i = 0; i < SHMNM_MAX_FLAGS; ++i)
        area->flags[i] = i < count ? flags[i] : 0;
    area->dirty = 0;
    shmnm_os_unlock(area);
    return SHMNM_OK;
}

int sem_attach() { return shmnm_attach_counted(g_map.sem_refs); }

int sem_detach() { return shmnm_detach_counted(g_map.sem_refs); }

// Pids are shown through long long: the stored pid is signed on some
// systems and unsigned on others, and either prints the same through it.
int sem_set_nmnotice()
{
    shmnm_failure_reset();
    shmnm_area *area = nullptr;
    int ret = shmnm_lock_attached(g_map.sem_refs, &area);
    if (ret != SHMNM_OK)
        return ret;
    shmnm_stored_pid pid = area->nm_pid;
    uint64_t start = area->nm_start;
    shmnm_os_unlock(area);
    if (pid == 0)
        return shmnm_fail(SHMNM_ERR_NO_NM, 0, "no node manager is registered");
    if (!shmnm_os_nm_alive(pid, start))
        return shmnm_fail(SHMNM_ERR_NO_NM, 0, "the node manager registered as pid %lld is no longer running",
                          static_cast<long long>(pid));
    return shmnm_os_post_notice(area);
}

int shmnm_register_nm(pid_t pid)
{
    shmnm_failure_reset();
    if (pid <= 0)
        return shmnm_bad_param();
    int ret = shmnm_require(g_map.shm_refs);
    if (ret != SHMNM_OK)
        return ret;
    uint64_t start = shmnm_os_process_start(pid);
    shmnm_area *area = g_map.area;
    if ((ret = shmnm_lock(area)) != SHMNM_OK)
        return ret;
    const auto stored = static_cast<shmnm_stored_pid>(pid);
    if (area->nm_pid != 0 && area->nm_pid != stored && shmnm_os_nm_alive(area->nm_pid, area->nm_start)) {
        shmnm_stored_pid other = area->nm_pid;
        shmnm_os_unlock(area);
        return shmnm_fail(SHMNM_ERR_BUSY, 0, "another node manager is registered (pid %lld)",
                          static_cast<long long>(other));
    }
    area->nm_pid = stored;
    area->nm_start = start;
    // Notices posted for an earlier node manager would wake this one for a
    // state it reads at start anyway.
    shmnm_os_drain_notices(area);
    shmnm_os_unlock(area);
    return SHMNM_OK;
}

int shmnm_unregister_nm(pid_t pid)
{
    shmnm_failure_reset();
    shmnm_area *area = nullptr;
    int ret = shmnm_lock_attached(g_map.shm_refs, &area);
    if (ret != SHMNM_OK)
        return ret;
    if (pid > 0 && area->nm_pid == static_cast<shmnm_stored_pid>(pid)) {
        area->nm_pid = 0;
        area->nm_start = 0;
    } else {
        ret = shmnm_fail(SHMNM_ERR_NOT_OWNER, 0, "pid %ld is not the registered node manager", static_cast<long>(pid));
    }
    shmnm_os_unlock(area);
    return ret;
}

int shmnm_get_nm(pid_t *pid)
{
    shmnm_failure_reset();
    if (pid == nullptr)
        return shmnm_bad_param();
    shmnm_area *area = nullptr;
    int ret = shmnm_lock_attached(g_map.shm_refs, &area);
    if (ret != SHMNM_OK)
        return ret;
    shmnm_stored_pid registered = area->nm_pid;
    uint64_t start = area->nm_start;
    shmnm_os_unlock(area);
    *pid = shmnm_os_nm_alive(registered, start) ? static_cast<pid_t>(registered) : 0;
    return SHMNM_OK;
}

int sem_wait_nmnotice(int timeout_ms)
{
    shmnm_failure_reset();
    int ret = shmnm_require(g_map.sem_refs);
    if (ret != SHMNM_OK)
        return ret;
    return shmnm_os_wait_notice(g_map.area, timeout_ms);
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
