// The registry's system calls on Windows (vekutil_reg_os.h): files by
// their full path (beyond MAX_PATH where need be), a value replaced with MoveFileEx (replace, write-through) after
// FlushFileBuffers, and a link (a reparse point) in place of a value never
// followed.

#include <cerrno>
#include <string>

#include <windows.h>

#include "base/base_win.h"
#include "cluster/vekutil_reg_os.h"

namespace {

constexpr const char *REGISTRY_DIR = "registry";

HANDLE handle_of(vekreg_os_file f) { return reinterpret_cast<HANDLE>(f); }

// A path for the wide calls, in the form that is not held to MAX_PATH when
// it is a full path with a drive: a value's name may take most of the 255
// characters a name has.
std::wstring long_path(const std::string &path)
{
    std::wstring wide = base_win_wide(path.c_str());
    if (wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/')) {
        for (auto &c : wide)
            if (c == L'/')
                c = L'\\';
        return L"\\\\?\\" + wide;
    }
    return wide;
}

std::wstring in(const vekreg_os_dir &dir, const char *name) { return long_path(dir.path + "\\" + name); }

int made_dir(const std::string &dir)
{
    if (!CreateDirectoryW(long_path(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return base_win_errno(GetLastError());
    return 0;
}

} // namespace

int vekreg_os_open_section(const char *install, const char *section, bool create, vekreg_os_dir *out)
{
    std::string dir = std::string(install) + "\\" + REGISTRY_DIR;
    if (int err = create ? made_dir(dir) : 0; err != 0)
        return err;
    dir += "\\";
    dir += section;
    if (int err = create ? made_dir(dir) : 0; err != 0)
        return err;
    out->path = dir;
    return 0;
}

base_temp_folder vekreg_os_sweep_folder(const vekreg_os_dir &dir) { return long_path(dir.path) + L"\\"; }

int vekreg_os_create(const vekreg_os_dir &dir, const char *name, vekreg_os_file *out)
{
    HANDLE h =
        CreateFileW(in(dir, name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return base_win_errno(GetLastError());
    *out = reinterpret_cast<vekreg_os_file>(h);
    return 0;
}

int vekreg_os_write_synced(vekreg_os_file f, const char *text, size_t len)
{
    size_t done = 0;
    while (done < len) {
        DWORD wrote = 0;
        DWORD chunk = static_cast<DWORD>(len - done > 1u << 30 ? 1u << 30 : len - done);
        if (!WriteFile(handle_of(f), text + done, chunk, &wrote, nullptr) || wrote == 0)
            return base_win_errno(GetLastError());
        done += wrote;
    }
    return FlushFileBuffers(handle_of(f)) ? 0 : base_win_errno(GetLastError());
}

int vekreg_os_close(vekreg_os_file f) { return CloseHandle(handle_of(f)) ? 0 : base_win_errno(GetLastError()); }

int vekreg_os_replace(const vekreg_os_dir &dir, const char *from, const char *to)
{
    if (!MoveFileExW(in(dir, from).c_str(), in(dir, to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return base_win_errno(GetLastError());
    return 0;
}

void vekreg_os_remove(const vekreg_os_dir &dir, const char *name) { DeleteFileW(in(dir, name).c_str()); }

int vekreg_os_open_value(const vekreg_os_dir &dir, const char *name, vekreg_os_file *out, bool *plain,
                         unsigned long long *size)
{
    // A folder opens too (backup semantics), so that it is told from a
    // value as it is on other systems, rather than refused as a file that
    // cannot be read.
    base_win_handle fh(CreateFileW(in(dir, name).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!fh.valid())
        return base_win_errno(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(fh.get(), &info))
        return base_win_errno(GetLastError());
    *plain = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    *size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    *out = reinterpret_cast<vekreg_os_file>(fh.release());
    return 0;
}

int vekreg_os_read(vekreg_os_file f, char *buf, size_t want, size_t *got)
{
    DWORD n = 0;
    if (!ReadFile(handle_of(f), buf, static_cast<DWORD>(want), &n, nullptr))
        return base_win_errno(GetLastError());
    *got = n;
    return 0;
}
