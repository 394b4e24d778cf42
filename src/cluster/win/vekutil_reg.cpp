// Cluster registry on Windows, in the same file layout as on other systems
// rather than the Windows registry: the value of section S and name N is the
// file <install>\registry\S\N holding exactly the text stored, so that an
// installation, its tests and its documentation read the same everywhere
// and a value is a file an administrator can look at. A value is replaced
// by a temporary file beside it, flushed to disk and moved over the old one
// with MoveFileEx (replace, write-through), so a reader sees the old or the
// new text; the temporary file of a writer that died is removed by the next
// writer of the value.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "base/base.h"
#include "cluster/win/vekwin.h"
#include "vekutil.h"

namespace {

constexpr const char *REGISTRY_DIR = "registry";
constexpr size_t MAX_VALUE = 1 << 20;
constexpr size_t NAME_LIMIT = 255 - 32;

// One plain file name: not empty, not hidden, no separator, no character
// Windows refuses in a name.
bool plain_name(const char *name)
{
    if (name == nullptr || *name == '\0' || *name == '.')
        return false;
    size_t len = strnlen(name, NAME_LIMIT + 1);
    return len <= NAME_LIMIT && strpbrk(name, "/\\:*?\"<>|") == nullptr;
}

// <install>\registry, or with a section its folder; created when asked.
bool section_dir(const char *section, bool create, std::string *out)
{
    char install[MAX_PATH * 4] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return false;
    std::string dir = std::string(install) + "\\" + REGISTRY_DIR;
    if (create && !CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        errno = base_win_errno(GetLastError());
        return false;
    }
    dir += "\\";
    dir += section;
    if (create && !CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        errno = base_win_errno(GetLastError());
        return false;
    }
    *out = dir;
    return true;
}

// Removes ".NAME.PID.N.tmp" files of writers that are gone.
void sweep_stale_temporaries(const std::string &dir, const char *name)
{
    std::string pattern = dir + "\\." + name + ".*.tmp";
    WIN32_FIND_DATAA found{};
    HANDLE h = FindFirstFileA(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return;
    size_t name_len = strlen(name);
    do {
        const char *pid_text = found.cFileName + 2 + name_len;
        const char *dot = strchr(pid_text, '.');
        if (dot == nullptr || dot - pid_text >= 16)
            continue;
        char digits[16] = {};
        memcpy(digits, pid_text, static_cast<size_t>(dot - pid_text));
        base_num_error err = BASE_NUM_OK;
        long long pid = base_strtonum(digits, 1, 0xFFFFFFFFll, &err);
        if (err != BASE_NUM_OK || static_cast<DWORD>(pid) == GetCurrentProcessId() ||
            base_win_process_alive(static_cast<DWORD>(pid), 0))
            continue;
        DeleteFileA((dir + "\\" + found.cFileName).c_str());
    } while (FindNextFileA(h, &found));
    FindClose(h);
}

} // namespace

int reg_init(const char *module)
{
    if (module == nullptr || *module == '\0')
        return EINVAL;
    char install[MAX_PATH * 4] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    return 0;
}

int reg_set(const char *section, const char *name, int, int size, const char *value, int)
{
    if (!plain_name(section) || !plain_name(name) || value == nullptr || size < 0)
        return EINVAL;
    size_t len = strnlen(value, static_cast<size_t>(size));
    std::string dir;
    if (!section_dir(section, true, &dir))
        return errno;
    sweep_stale_temporaries(dir, name);

    static LONG counter = 0;
    std::string tmp;
    base_win_handle fh;
    for (int attempt = 0; attempt < 100 && !fh.valid(); ++attempt) {
        char leaf[300];
        snprintf(leaf, sizeof leaf, ".%s.%lu.%ld.tmp", name, GetCurrentProcessId(), InterlockedIncrement(&counter));
        tmp = dir + "\\" + leaf;
        fh.reset(CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!fh.valid() && GetLastError() != ERROR_FILE_EXISTS)
            return base_win_errno(GetLastError());
    }
    if (!fh.valid())
        return EEXIST;

    int err = 0;
    size_t done = 0;
    while (err == 0 && done < len) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(len - done > 1u << 30 ? 1u << 30 : len - done);
        if (!WriteFile(fh.get(), value + done, chunk, &wrote, nullptr) || wrote == 0)
            err = base_win_errno(GetLastError());
        done += wrote;
    }
    if (err == 0 && !FlushFileBuffers(fh.get()))
        err = base_win_errno(GetLastError());
    fh.reset();
    std::string path = dir + "\\" + name;
    if (err == 0 && !MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        err = base_win_errno(GetLastError());
    if (err != 0)
        DeleteFileA(tmp.c_str());
    return err;
}

int reg_get(const char *section, const char *name, char *buf, size_t size)
{
    if (!plain_name(section) || !plain_name(name) || buf == nullptr || size == 0)
        return EINVAL;
    buf[0] = '\0';
    std::string dir;
    if (!section_dir(section, false, &dir))
        return errno;
    std::string path = dir + "\\" + name;
    // A reparse point (a link) in place of the value is not followed.
    base_win_handle fh(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!fh.valid())
        return base_win_errno(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(fh.get(), &info))
        return base_win_errno(GetLastError());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return EINVAL;
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > MAX_VALUE)
        return EFBIG;
    size_t used = 0;
    for (;;) {
        if (used == size) {
            buf[0] = '\0';
            return ERANGE;
        }
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(size - used > MAX_VALUE + 1 ? MAX_VALUE + 1 : size - used);
        if (!ReadFile(fh.get(), buf + used, want, &got, nullptr)) {
            buf[0] = '\0';
            return base_win_errno(GetLastError());
        }
        if (got == 0)
            break;
        used += got;
    }
    buf[used] = '\0';
    return 0;
}

int reg_term(const char *module) { return module == nullptr || *module == '\0' ? EINVAL : 0; }

int reg_value_path(const char *section, const char *name, char *buf, size_t size)
{
    if (!plain_name(section) || !plain_name(name) || buf == nullptr || size == 0)
        return EINVAL;
    char install[MAX_PATH * 4] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    int n = snprintf(buf, size, "%s\\%s\\%s\\%s", install, REGISTRY_DIR, section, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return ERANGE;
    }
    return 0;
}
