// The node manager's shared memory and notice semaphore on Windows.
//
// The state lives in the file <install>\run\shmnm, mapped by every process
// through one named file mapping, so that it outlives the processes as it
// does on other systems. Its layout embeds no synchronisation object:
// Windows has no process-shared mutex inside memory. The lock is a named
// mutex; a process killed while it holds it leaves it abandoned, the next
// locker gets WAIT_ABANDONED, and a write the dead holder left unfinished
// becomes the explicit unknown state, as EOWNERDEAD does on other systems.
// The notice is a named semaphore. Every name carries the installation's
// suffix (vekwin_object_name).
//
// The file only ever appears complete: it is written under a temporary name
// and moved into place without replacing, so two processes attaching at once
// never see a half-made file. An existing file is never rebuilt: a wrong
// size, mark or version makes the attach fail.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "base/base_printf.h"
#include "cluster/win/vekwin.h"
#include "vekshmnm.h"
#include "vekutil.h"

namespace {

constexpr char SHMNM_MAGIC[8] = {'V', 'E', 'K', 'S', 'H', 'M', 'N', 'W'};
constexpr uint32_t SHMNM_VERSION = 1;
constexpr const char *SHMNM_FILE_NAME = "shmnm";
constexpr int32_t SHMNM_STATE_TORN = -1;
constexpr DWORD SHMNM_LOCK_WAIT_MS = 10000;

// The Windows layout: plain data only.
struct shmnm_area {
    char magic[8];
    uint32_t version;
    uint32_t size;
    uint32_t nm_pid;    // registered node manager, 0 when none
    int32_t dirty;      // set while the simulation state is being written
    uint64_t nm_start;  // its creation time (GetProcessTimes), 0 when unknown
    int32_t state;
    int32_t count;
    int32_t flags[SHMNM_MAX_FLAGS];
};

struct shmnm_mapping {
    shmnm_area *area = nullptr;
    HANDLE mapping = nullptr;
    HANDLE lock = nullptr;
    HANDLE notice = nullptr;
    int shm_refs = 0;
    int sem_refs = 0;
};
shmnm_mapping g_map;

struct shmnm_last_failure {
    bool failed = false;
    shmnm_failure detail{};
};
shmnm_last_failure g_failure;
char g_path[MAX_PATH * 4] = {};

void shmnm_failure_reset() { g_failure = shmnm_last_failure{}; }

int shmnm_fail(int code, int sys_errno, const char *fmt, ...) BASE_PRINTF(3, 4);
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

int shmnm_fail_sys(int code, const char *call)
{
    int err = vekwin_errno(GetLastError());
    errno = err;
    return shmnm_fail(code, err, "%s failed", call);
}

// Builds a complete file at path through a temporary file; losing the race
// to another creator is no failure.
int shmnm_create(const std::string &dir, const std::string &path)
{
    char tmp[MAX_PATH * 4];
    snprintf(tmp, sizeof tmp, "%s\\.%s.%lu.tmp", dir.c_str(), SHMNM_FILE_NAME, GetCurrentProcessId());
    vekwin_handle fh(CreateFileA(tmp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!fh.valid())
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating a new file in the run directory");
    shmnm_area area{};
    memcpy(area.magic, SHMNM_MAGIC, sizeof area.magic);
    area.version = SHMNM_VERSION;
    area.size = sizeof(shmnm_area);
    DWORD wrote = 0;
    bool ok = WriteFile(fh.get(), &area, sizeof area, &wrote, nullptr) && wrote == sizeof area &&
              FlushFileBuffers(fh.get());
    fh.reset();
    if (ok && !MoveFileExA(tmp, path.c_str(), MOVEFILE_WRITE_THROUGH) && GetLastError() != ERROR_ALREADY_EXISTS)
        ok = false;
    int ret = ok ? SHMNM_OK : shmnm_fail_sys(SHMNM_ERR_SYSTEM, "writing a new file");
    DeleteFileA(tmp);
    return ret;
}

// Maps the file for this process (creating it when missing), or reuses the
// mapping made by the other attach call.
int shmnm_map()
{
    if (g_map.area != nullptr)
        return SHMNM_OK;
    char install[MAX_PATH * 4] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return shmnm_fail(SHMNM_ERR_SYSTEM, errno, "finding the installation directory failed");
    std::string dir = std::string(install) + "\\run";
    std::string path = dir + "\\" + SHMNM_FILE_NAME;
    snprintf(g_path, sizeof g_path, "%s", path.c_str());
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating the run directory");

    char lock_name[MAX_PATH], notice_name[MAX_PATH], map_name[MAX_PATH];
    if (!vekwin_object_name("shmnm.lock", lock_name, sizeof lock_name) ||
        !vekwin_object_name("shmnm.notice", notice_name, sizeof notice_name) ||
        !vekwin_object_name("shmnm.map", map_name, sizeof map_name))
        return shmnm_fail(SHMNM_ERR_SYSTEM, errno, "its object names cannot be made");
    vekwin_handle lock(CreateMutexA(nullptr, FALSE, lock_name));
    if (!lock.valid())
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating its mutex");

    vekwin_handle fh;
    for (int i = 0; i < 8 && !fh.valid(); ++i) {
        fh.reset(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (fh.valid())
            break;
        DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED) {
            // A folder cannot be opened as a file; it says what it is.
            DWORD attrs = GetFileAttributesA(path.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                return shmnm_fail(SHMNM_ERR_SYSTEM, EISDIR, "it is a directory, not a regular file");
            SetLastError(err);
        }
        if (err != ERROR_FILE_NOT_FOUND)
            return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "opening it");
        int ret = shmnm_create(dir, path);
        if (ret != SHMNM_OK)
            return ret;
    }
    if (!fh.valid())
        return shmnm_fail(SHMNM_ERR_SYSTEM, EAGAIN, "it kept disappearing while being attached");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(fh.get(), &info))
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "reading its status");
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return shmnm_fail(SHMNM_ERR_FORMAT, 0, "it is not a regular file");
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow != sizeof(shmnm_area))
        return shmnm_fail(SHMNM_ERR_FORMAT, 0, "it is %llu bytes long, not %zu",
                          (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                          sizeof(shmnm_area));

    vekwin_handle mapping(CreateFileMappingA(fh.get(), nullptr, PAGE_READWRITE, 0, sizeof(shmnm_area), map_name));
    if (!mapping.valid())
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "mapping it");
    auto *area = static_cast<shmnm_area *>(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(shmnm_area)));
    if (area == nullptr)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "mapping it");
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
        UnmapViewOfFile(area);
        return bad;
    }
    vekwin_handle notice(CreateSemaphoreA(nullptr, 0, LONG_MAX, notice_name));
    if (!notice.valid()) {
        UnmapViewOfFile(area);
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating its semaphore");
    }
    g_map.area = area;
    g_map.mapping = mapping.release();
    g_map.lock = lock.release();
    g_map.notice = notice.release();
    return SHMNM_OK;
}

void shmnm_unmap_if_unused()
{
    if (g_map.area != nullptr && g_map.shm_refs == 0 && g_map.sem_refs == 0) {
        UnmapViewOfFile(g_map.area);
        CloseHandle(g_map.mapping);
        CloseHandle(g_map.lock);
        CloseHandle(g_map.notice);
        g_map = shmnm_mapping{};
    }
}

// Takes the mutex. When its holder died, a write it left unfinished becomes
// the torn state.
int shmnm_lock(shmnm_area *area)
{
    DWORD rc = WaitForSingleObject(g_map.lock, SHMNM_LOCK_WAIT_MS);
    if (rc == WAIT_ABANDONED) {
        if (area->dirty) {
            area->state = SHMNM_STATE_TORN;
            area->count = 0;
            memset(area->flags, 0, sizeof area->flags);
            area->dirty = 0;
        }
        return SHMNM_OK;
    }
    if (rc == WAIT_OBJECT_0)
        return SHMNM_OK;
    return shmnm_fail(SHMNM_ERR_LOCK, rc == WAIT_TIMEOUT ? ETIMEDOUT : vekwin_errno(GetLastError()),
                      "its state lock cannot be taken");
}

void shmnm_unlock() { ReleaseMutex(g_map.lock); }

int shmnm_require(int refs)
{
    return g_map.area != nullptr && refs > 0 ? SHMNM_OK
                                             : shmnm_fail(SHMNM_ERR_NOT_ATTACHED, 0, "it is not attached");
}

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
    int stored = area->count < 0 ? 0 : (area->count > SHMNM_MAX_FLAGS ? SHMNM_MAX_FLAGS : area->count);
    *state = area->state;
    if (count != nullptr)
        *count = stored;
    for (int i = 0; i < capacity; ++i)
        flags[i] = i < stored ? area->flags[i] : 0;
    shmnm_unlock();
    return SHMNM_OK;
}

int shmnm_getnpsimu(int *state, int *flags, int count) { return shmnm_readnpsimu(state, nullptr, flags, count); }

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
    shmnm_unlock();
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
    DWORD pid = area->nm_pid;
    uint64_t start = area->nm_start;
    shmnm_unlock();
    if (pid == 0)
        return shmnm_fail(SHMNM_ERR_NO_NM, 0, "no node manager is registered");
    if (!vekwin_process_alive(pid, start))
        return shmnm_fail(SHMNM_ERR_NO_NM, 0, "the node manager registered as pid %lu is no longer running", pid);
    return ReleaseSemaphore(g_map.notice, 1, nullptr) ? SHMNM_OK
                                                      : shmnm_fail_sys(SHMNM_ERR_SYSTEM, "posting the notice");
}

int shmnm_register_nm(pid_t pid)
{
    shmnm_failure_reset();
    if (pid <= 0)
        return shmnm_bad_param();
    int ret = shmnm_require(g_map.shm_refs);
    if (ret != SHMNM_OK)
        return ret;
    uint64_t start = vekwin_process_start(static_cast<DWORD>(pid));
    shmnm_area *area = g_map.area;
    if ((ret = shmnm_lock(area)) != SHMNM_OK)
        return ret;
    if (area->nm_pid != 0 && area->nm_pid != static_cast<uint32_t>(pid) &&
        vekwin_process_alive(area->nm_pid, area->nm_start)) {
        DWORD other = area->nm_pid;
        shmnm_unlock();
        return shmnm_fail(SHMNM_ERR_BUSY, 0, "another node manager is registered (pid %lu)", other);
    }
    area->nm_pid = static_cast<uint32_t>(pid);
    area->nm_start = start;
    // Notices posted for an earlier node manager would wake this one for a
    // state it reads at start anyway.
    while (g_map.notice != nullptr && WaitForSingleObject(g_map.notice, 0) == WAIT_OBJECT_0) {
    }
    shmnm_unlock();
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
    if (pid > 0 && area->nm_pid == static_cast<uint32_t>(pid)) {
        area->nm_pid = 0;
        area->nm_start = 0;
    } else {
        ret = shmnm_fail(SHMNM_ERR_NOT_OWNER, 0, "pid %ld is not the registered node manager", static_cast<long>(pid));
    }
    shmnm_unlock();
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
    DWORD registered = area->nm_pid;
    uint64_t start = area->nm_start;
    shmnm_unlock();
    *pid = vekwin_process_alive(registered, start) ? static_cast<pid_t>(registered) : 0;
    return SHMNM_OK;
}

int sem_wait_nmnotice(int timeout_ms)
{
    shmnm_failure_reset();
    int ret = shmnm_require(g_map.sem_refs);
    if (ret != SHMNM_OK)
        return ret;
    DWORD rc = WaitForSingleObject(g_map.notice, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (rc == WAIT_OBJECT_0)
        return SHMNM_OK;
    if (rc == WAIT_TIMEOUT)
        return 1;
    return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "waiting for a notice");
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
