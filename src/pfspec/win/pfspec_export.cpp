// The export's system calls on Windows (pfspec_export_os.h), for the
// policy of pfspec_export.cpp in the system's terms:
//
// - Folders are held by their full path. A link is any name-surrogate
//   reparse point (a symbolic link, a junction); its stored target is read
//   where the system gives it, else the system resolves it (Wine opens a
//   link's target even when told not to follow it).
// - An owner is a SID: the caller is the user of the process token (and,
//   for an elevated administrator, BUILTIN\Administrators, which owns the
//   files such a process makes); the system is LocalSystem or the
//   Administrators. No folder lets anyone plant links for anyone.
// - The temporary file is always named; it is put in place with
//   ReplaceFileW over an existing file (which keeps that file's access list
//   and attributes), MoveFileExW with write-through for a new one.
// - A file that another program holds open without sharing it for deletion
//   cannot be replaced; it is refused before anything is written.
// - The reserved device names (NUL, CON, COM1, ... in any folder, with any
//   extension) and other "\\.\" devices are written directly. A named pipe
//   ("\\.\pipe\...") is written directly only when it belongs to the caller.
//
// Files are written in binary mode: the writers put CR LF where a record
// ends, and nothing else may change a byte.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <io.h>
#include <string>

#include <aclapi.h>
#include <windows.h>
#include <winioctl.h>

#include "base/base_win.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_export_os.h"
#include "pfspec/pfspec_log.h"

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int fail(pfspec_export_status *st, DWORD err) { return pfspec_export_failed(st, "fopen", base_win_errno(err)); }

bool starts_with_ci(const std::wstring &text, const wchar_t *prefix)
{
    size_t n = wcslen(prefix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        wchar_t a = text[i] == L'/' ? L'\\' : static_cast<wchar_t>(towlower(text[i]));
        if (a != prefix[i])
            return false;
    }
    return true;
}

// A reserved device name as the last part of the path: CON, PRN, AUX, NUL,
// COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$; an extension and trailing
// blanks or dots do not change it.
bool reserved_device(const std::wstring &path)
{
    size_t cut = path.find_last_of(L"\\/:");
    std::wstring base = cut == std::wstring::npos ? path : path.substr(cut + 1);
    size_t dot = base.find(L'.');
    if (dot != std::wstring::npos)
        base.resize(dot);
    while (!base.empty() && (base.back() == L' ' || base.back() == L'.'))
        base.pop_back();
    for (auto &c : base)
        c = static_cast<wchar_t>(towupper(c));
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" || base == L"CONIN$" ||
        base == L"CONOUT$")
        return true;
    return base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
           base[3] >= L'1' && base[3] <= L'9';
}

// The owner of an open handle; false when it cannot be read.
bool owner_of(HANDLE h, std::string *text, bool *mine, bool *system)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return false;
    *text = base_win_sid_text(owner);
    *mine = base_win_owner_is_caller(owner);
    *system = base_win_owner_is_system(owner);
    LocalFree(sd);
    return true;
}

// The length of the root of a full path, its separator included: "C:\",
// "\\server\share\", or those behind "\\?\"; 0 when there is none.
size_t root_length(const std::wstring &path)
{
    size_t at = 0;
    if (starts_with_ci(path, L"\\\\?\\unc\\"))
        at = 8;
    else if (starts_with_ci(path, L"\\\\?\\"))
        at = 4;
    else if (starts_with_ci(path, L"\\\\"))
        at = 2;
    else if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/'))
        return 3;
    else
        return 0;
    if (at == 4)
        return path.size() >= 7 && path[5] == L':' && (path[6] == L'\\' || path[6] == L'/') ? 7 : 0;
    // A share: the server's name and the share's.
    size_t server = path.find_first_of(L"\\/", at);
    if (server == std::wstring::npos)
        return 0;
    size_t share = path.find_first_of(L"\\/", server + 1);
    return share == std::wstring::npos ? 0 : share + 1;
}

// The full path of what the system makes of text ("." the current folder,
// "\" the current drive's root, "C:" that drive's current folder), with
// its separator at the end.
std::wstring full_folder(const wchar_t *text)
{
    wchar_t full[32768];
    DWORD n = GetFullPathNameW(text, 32768, full, nullptr);
    if (n == 0 || n >= 32768)
        return {};
    std::wstring out(full, n);
    if (out.back() != L'\\')
        out += L'\\';
    return out;
}

// The path a name-surrogate reparse point (a symbolic link or a junction)
// leads to, as it is stored: absolute ("C:\..."; the "\??\" form is made
// plain) or, for a symbolic link, relative to the link's folder. False when
// the system does not give it (another kind of reparse point, or Wine,
// which does not open a link itself).
bool link_target(HANDLE h, std::wstring *out)
{
    alignas(8) unsigned char buf[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD got = 0;
    if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr) || got < 16)
        return false;
    DWORD tag = 0;
    memcpy(&tag, buf, sizeof tag);
    // Both layouts: tag, length, reserved, then the offsets and lengths of
    // the substitute and the print names; a symbolic link has its flags
    // before the names, a junction has not.
    WORD sub_offset = 0, sub_length = 0;
    memcpy(&sub_offset, buf + 8, sizeof sub_offset);
    memcpy(&sub_length, buf + 10, sizeof sub_length);
    size_t names = tag == IO_REPARSE_TAG_SYMLINK ? 20 : tag == IO_REPARSE_TAG_MOUNT_POINT ? 16 : 0;
    if (names == 0 || names + sub_offset + sub_length > got || sub_length % 2 != 0)
        return false;
    std::wstring target(sub_length / 2, L'\0');
    memcpy(target.data(), buf + names + sub_offset, sub_length);
    if (target.compare(0, 4, L"\\??\\") == 0)
        target = starts_with_ci(target, L"\\??\\unc\\") ? L"\\\\" + target.substr(8) : target.substr(4);
    *out = target;
    return !target.empty();
}

// The final path of what path leads to, links resolved by the system, in
// the plain form ("C:\...", "\\server\share\..."); empty when unknown.
std::wstring resolved(const std::wstring &path)
{
    base_win_handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid())
        return {};
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= out.size())
        return {};
    out.resize(n);
    if (starts_with_ci(out, L"\\\\?\\unc\\"))
        return L"\\\\" + out.substr(8);
    if (starts_with_ci(out, L"\\\\?\\"))
        return out.substr(4);
    return out;
}

// A stream over a handle, in binary mode; the handle is the stream's after
// success and closed on failure.
FILE *stream_of(HANDLE h)
{
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE *f = _fdopen(fd, "wb");
    if (f == nullptr)
        _close(fd);
    return f;
}

HANDLE handle_of(FILE *stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

int open_direct(const char *path, const std::wstring &wide, bool pipe, pfspec_os_direct *out,
                pfspec_export_status *st)
{
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           pipe ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && !pipe)
        h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        PF_ERROR("CreateFileW(%s) failed(%lu)", path, err);
        if (pipe && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PIPE_BUSY))
            return pfspec_export_refused(st, "nobody reads the named pipe %s: start its reader first", path);
        return fail(st, err);
    }
    if (pipe) {
        std::string owner;
        bool mine = false;
        bool system = false;
        if (!owner_of(h, &owner, &mine, &system) || !mine) {
            CloseHandle(h);
            return pfspec_export_refused(st,
                                         "refused to write to the named pipe %s: it belongs to %s, not to the user "
                                         "exporting",
                                         path, owner.empty() ? "an owner that cannot be read" : owner.c_str());
        }
    }
    out->file = reinterpret_cast<pfspec_os_file>(h);
    return PFSPEC_EXPORT_OK;
}

} // namespace

int pfspec_os_walk_root(const std::string &path, size_t *skip, std::string *where, pfspec_os_folder *cur)
{
    std::wstring wide = base_win_wide(path.c_str());
    if (wide.empty())
        return base_win_errno(ERROR_INVALID_NAME);
    size_t root = root_length(wide);
    std::wstring folder;
    if (root != 0) {
        folder = wide.substr(0, root);
        for (auto &c : folder)
            if (c == L'/')
                c = L'\\';
    } else if (wide[0] == L'\\' || wide[0] == L'/') {
        root = 1;
        folder = full_folder(L"\\");
    } else if (wide.size() >= 2 && wide[1] == L':') {
        root = 2;
        folder = full_folder(wide.substr(0, 2).c_str());
    } else {
        folder = full_folder(L".");
    }
    if (folder.empty())
        return base_win_errno(GetLastError());
    // The root's text is the path's own up to there (a root is ASCII, or a
    // share's names, which convert back as they came).
    std::string shown = base_win_narrow(wide.substr(0, root));
    *skip = shown.size();
    *where = shown;
    cur->path = folder;
    return 0;
}

bool pfspec_os_absolute(const std::string &text)
{
    std::wstring wide = base_win_wide(text.c_str());
    return root_length(wide) != 0 || (!wide.empty() && (wide[0] == L'\\' || wide[0] == L'/')) ||
           (wide.size() >= 2 && wide[1] == L':');
}

int pfspec_os_look(const pfspec_os_folder &cur, const std::string &name, pfspec_os_kind *kind, pfspec_os_found *found)
{
    std::wstring next = cur.path + base_win_wide(name.c_str());
    // Wine shows a link of the host as a reparse point only here: a
    // handle opened on it is on its target.
    DWORD attrs = GetFileAttributesW(next.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
            return base_win_errno(err);
        *kind = pfspec_os_kind::missing;
        return 0;
    }
    base_win_handle h(CreateFileW(next.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid())
        return base_win_errno(GetLastError());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    bool tagged = GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) != 0;
    bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (tagged && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        link = IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
    *kind = link                                      ? pfspec_os_kind::link
            : (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? pfspec_os_kind::folder
            : (attrs & FILE_ATTRIBUTE_DEVICE) != 0    ? pfspec_os_kind::other
                                                      : pfspec_os_kind::file;
    found->path = next;
    found->attributes = attrs;
    if ((*kind == pfspec_os_kind::link || *kind == pfspec_os_kind::file) &&
        !owner_of(h.get(), &found->owner, &found->owner_is_caller, &found->owner_is_system))
        return base_win_errno(GetLastError());
    return 0;
}

int pfspec_os_enter(const pfspec_os_folder &, const std::string &, pfspec_os_found &&found, pfspec_os_folder *next)
{
    next->path = found.path + L"\\";
    return 0;
}

int pfspec_os_parent(pfspec_os_folder *cur)
{
    std::wstring &path = cur->path;
    size_t up = path.size() >= 2 ? path.find_last_of(L'\\', path.size() - 2) : std::wstring::npos;
    if (path.size() > root_length(path) && up != std::wstring::npos)
        path.resize(up + 1);
    return 0;
}

int pfspec_os_read_link(const pfspec_os_folder &, const std::string &, const pfspec_os_found &found,
                        std::string *target)
{
    std::wstring stored;
    {
        base_win_handle h(CreateFileW(found.path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
        if (!h.valid() || !link_target(h.get(), &stored))
            stored.clear();
    }
    // The system resolves it; nothing on the way there can be seen.
    if (stored.empty())
        stored = resolved(found.path);
    if (stored.empty())
        return base_win_errno(GetLastError());
    *target = base_win_narrow(stored);
    return target->empty() ? base_win_errno(ERROR_INVALID_NAME) : 0;
}

bool pfspec_os_owner_is_caller(const pfspec_os_found &found) { return found.owner_is_caller; }

bool pfspec_os_owner_is_system(const pfspec_os_found &found) { return found.owner_is_system; }

std::string pfspec_os_owner_text(const pfspec_os_found &found, bool) { return found.owner; }

std::string pfspec_os_trusted_owners()
{
    return "neither by the user exporting nor by the system or the Administrators";
}

const char *pfspec_os_link_noun() { return "a link"; }

bool pfspec_os_shared_folder(const pfspec_os_folder &) { return false; }

int pfspec_os_open_device(const char *path, pfspec_os_direct *out, pfspec_export_status *st)
{
    std::wstring wide = base_win_wide(path);
    if (starts_with_ci(wide, L"\\\\.\\pipe\\"))
        return open_direct(path, wide, true, out, st);
    if (starts_with_ci(wide, L"\\\\.\\") || reserved_device(wide))
        return open_direct(path, wide, false, out, st);
    return -1;
}

bool pfspec_os_names_device(const char *path)
{
    std::wstring wide = base_win_wide(path);
    return starts_with_ci(wide, L"\\\\.\\") || reserved_device(wide);
}

std::string pfspec_os_kind_text(const pfspec_os_found &) { return "a device"; }

// Opened without following a reparse point, so that a link swapped in at
// the name since the walk looked at it is not followed: the walk looks
// again.
int pfspec_os_open_read(const pfspec_os_folder &, const std::string &, const pfspec_os_found &found,
                        pfspec_os_file *out)
{
    base_win_handle h(CreateFileW(found.path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid())
        return base_win_errno(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info))
        return base_win_errno(GetLastError());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) !=
        0)
        return -1;
    *out = reinterpret_cast<pfspec_os_file>(h.release());
    return 0;
}

FILE *pfspec_os_read_stream(pfspec_os_file f)
{
    int fd = _open_osfhandle(f, _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(reinterpret_cast<HANDLE>(f));
        errno = ENOMEM;
        return nullptr;
    }
    FILE *stream = _fdopen(fd, "rb");
    if (stream == nullptr) {
        _close(fd);
        errno = ENOMEM;
    }
    return stream;
}

int pfspec_os_open_link_end(const pfspec_os_folder &, const std::string &, const std::string &, pfspec_os_direct *,
                            pfspec_export_status *)
{
    return -1;
}

int pfspec_os_open_other(const pfspec_os_folder &, const std::string &, const pfspec_os_found &found,
                         const std::string &shown, pfspec_os_direct *out, pfspec_export_status *st)
{
    return open_direct(shown.c_str(), found.path, false, out, st);
}

// The replacement needs the right to delete the old name; a program that
// holds the file open without sharing that would make the last step fail.
int pfspec_os_check_replaceable(const pfspec_os_found &found, const std::string &shown, pfspec_export_status *st)
{
    base_win_handle probe(CreateFileW(found.path.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (probe.valid())
        return PFSPEC_EXPORT_OK;
    DWORD err = GetLastError();
    PF_ERROR("CreateFileW(%s, DELETE) failed(%lu)", shown.c_str(), err);
    if (err == ERROR_SHARING_VIOLATION)
        return pfspec_export_refused(st,
                                     "%s is held open by another program that does not let it be replaced; close "
                                     "that program's hold on it first",
                                     shown.c_str());
    return fail(st, err);
}

FILE *pfspec_os_stream(pfspec_os_file f)
{
    FILE *stream = stream_of(reinterpret_cast<HANDLE>(f));
    if (stream == nullptr)
        errno = ENOMEM;
    return stream;
}

void pfspec_os_keep(const pfspec_os_found &, pfspec_os_kept *kept) { kept->had_target = true; }

int pfspec_os_target_folder(pfspec_os_folder &&walked, pfspec_os_folder *out)
{
    *out = std::move(walked);
    return 0;
}

base_temp_folder pfspec_os_sweep_folder(const pfspec_os_folder &dir) { return dir.path; }

int pfspec_os_create_unnamed(const pfspec_os_folder &, pfspec_os_file *) { return ENOTSUP; }

int pfspec_os_create_named(const pfspec_os_folder &dir, const char *name, pfspec_os_file *out)
{
    HANDLE h = CreateFileW((dir.path + base_win_wide(name)).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
            PF_ERROR("CreateFileW(temporary file %s) failed(%lu)", name, err);
        return base_win_errno(err);
    }
    *out = reinterpret_cast<pfspec_os_file>(h);
    return 0;
}

int pfspec_os_pass_on(FILE *, const pfspec_os_kept &, const char **) { return 0; }

int pfspec_os_sync(FILE *stream) { return FlushFileBuffers(handle_of(stream)) ? 0 : base_win_errno(GetLastError()); }

int pfspec_os_name_unnamed(const pfspec_os_folder &, FILE *, const char *) { return ENOTSUP; }

int pfspec_os_replace(const pfspec_os_folder &dir, const char *temp, const std::string &name, bool had_target)
{
    std::wstring from = dir.path + base_win_wide(temp);
    std::wstring to = dir.path + base_win_wide(name.c_str());
    BOOL moved;
    if (had_target) {
        moved = ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        // A file system without the replacement (some network shares)
        // still renames.
        if (!moved && GetLastError() == ERROR_INVALID_FUNCTION)
            moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    } else {
        moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
    }
    if (moved)
        return 0;
    DWORD err = GetLastError();
    PF_ERROR("ReplaceFileW/MoveFileExW failed(%lu)", err);
    return base_win_errno(err);
}

// MoveFileExW with write-through has made the rename last already.
int pfspec_os_sync_folder(const pfspec_os_folder &) { return 0; }

void pfspec_os_remove(const pfspec_os_folder &dir, const char *name)
{
    DeleteFileW((dir.path + base_win_wide(name)).c_str());
}
