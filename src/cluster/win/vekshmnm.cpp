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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "cluster/vekshmnm_os.h"
#include "cluster/win/vekwin.h"
#include "vekutil.h"

namespace {

constexpr DWORD SHMNM_LOCK_WAIT_MS = 10000;

// The named objects that come with the mapping.
struct shmnm_objects {
    HANDLE mapping = nullptr;
    HANDLE lock = nullptr;
    HANDLE notice = nullptr;
};
shmnm_objects g_objects;

int shmnm_fail_sys(int code, const char *call)
{
    int err = base_win_errno(GetLastError());
    errno = err;
    return shmnm_fail(code, err, "%s failed", call);
}

// Builds a complete file at path through a temporary file; losing the race
// to another creator is no failure.
int shmnm_create(const std::string &dir, const std::string &path)
{
    char tmp[MAX_PATH * 4];
    snprintf(tmp, sizeof tmp, "%s\\.%s.%lu.tmp", dir.c_str(), SHMNM_FILE_NAME, GetCurrentProcessId());
    base_win_handle fh(CreateFileA(tmp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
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

} // namespace

int shmnm_os_map(shmnm_area **out)
{
    char install[MAX_PATH * 4] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return shmnm_fail(SHMNM_ERR_SYSTEM, errno, "finding the installation directory failed");
    std::string dir = std::string(install) + "\\run";
    std::string path = dir + "\\" + SHMNM_FILE_NAME;
    // Failures show the path as far as the installation path's own limit.
    shmnm_note_path("%.*s", static_cast<int>(sizeof install - 1), path.c_str());
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating the run directory");

    char lock_name[MAX_PATH], notice_name[MAX_PATH], map_name[MAX_PATH];
    if (!vekwin_object_name("shmnm.lock", lock_name, sizeof lock_name) ||
        !vekwin_object_name("shmnm.notice", notice_name, sizeof notice_name) ||
        !vekwin_object_name("shmnm.map", map_name, sizeof map_name))
        return shmnm_fail(SHMNM_ERR_SYSTEM, errno, "its object names cannot be made");
    base_win_handle lock(CreateMutexA(nullptr, FALSE, lock_name));
    if (!lock.valid())
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating its mutex");

    base_win_handle fh;
    for (int i = 0; i < SHMNM_ATTACH_TRIES && !fh.valid(); ++i) {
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

    base_win_handle mapping(CreateFileMappingA(fh.get(), nullptr, PAGE_READWRITE, 0, sizeof(shmnm_area), map_name));
    if (!mapping.valid())
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "mapping it");
    auto *area = static_cast<shmnm_area *>(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(shmnm_area)));
    if (area == nullptr)
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "mapping it");
    if (int bad = shmnm_check_header(area); bad != SHMNM_OK) {
        UnmapViewOfFile(area);
        return bad;
    }
    base_win_handle notice(CreateSemaphoreA(nullptr, 0, LONG_MAX, notice_name));
    if (!notice.valid()) {
        UnmapViewOfFile(area);
        return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "creating its semaphore");
    }
    *out = area;
    g_objects.mapping = mapping.release();
    g_objects.lock = lock.release();
    g_objects.notice = notice.release();
    return SHMNM_OK;
}

void shmnm_os_unmap(shmnm_area *area)
{
    UnmapViewOfFile(area);
    CloseHandle(g_objects.mapping);
    CloseHandle(g_objects.lock);
    CloseHandle(g_objects.notice);
    g_objects = shmnm_objects{};
}

int shmnm_os_lock(shmnm_area *)
{
    DWORD rc = WaitForSingleObject(g_objects.lock, SHMNM_LOCK_WAIT_MS);
    if (rc == WAIT_ABANDONED)
        return SHMNM_LOCK_OWNER_DIED;
    if (rc == WAIT_OBJECT_0)
        return SHMNM_OK;
    return shmnm_fail(SHMNM_ERR_LOCK, rc == WAIT_TIMEOUT ? ETIMEDOUT : base_win_errno(GetLastError()),
                      "its state lock cannot be taken");
}

// An abandoned mutex is owned and sound again as soon as it is acquired.
int shmnm_os_lock_repaired(shmnm_area *) { return SHMNM_OK; }

void shmnm_os_unlock(shmnm_area *) { ReleaseMutex(g_objects.lock); }

bool shmnm_os_nm_alive(shmnm_stored_pid pid, uint64_t start) { return base_win_process_alive(pid, start); }

uint64_t shmnm_os_process_start(pid_t pid) { return base_win_process_start(static_cast<DWORD>(pid)); }

int shmnm_os_post_notice(shmnm_area *)
{
    return ReleaseSemaphore(g_objects.notice, 1, nullptr) ? SHMNM_OK
                                                          : shmnm_fail_sys(SHMNM_ERR_SYSTEM, "posting the notice");
}

void shmnm_os_drain_notices(shmnm_area *)
{
    while (g_objects.notice != nullptr && WaitForSingleObject(g_objects.notice, 0) == WAIT_OBJECT_0) {
    }
}

int shmnm_os_wait_notice(shmnm_area *, int timeout_ms)
{
    DWORD rc = WaitForSingleObject(g_objects.notice, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    if (rc == WAIT_OBJECT_0)
        return SHMNM_OK;
    if (rc == WAIT_TIMEOUT)
        return 1;
    return shmnm_fail_sys(SHMNM_ERR_SYSTEM, "waiting for a notice");
}
