// Export files on Windows. The rules of pfspec.h, in the system's terms:
//
// - A path that names a plain file of the caller, or nothing yet, is
//   written to a new temporary file in the same folder
//   (".vekalttrace.PID.START.N.tmp", START the process's creation time),
//   flushed to the disk, and put in place only once complete: ReplaceFileW
//   over an existing file (which keeps that file's access list and
//   attributes), MoveFileExW with write-through for a new one. On any
//   failure the temporary file goes and the earlier file stays as it was.
//   The temporary files of exports that were killed on the way are removed
//   by the next export into that folder (base_win_sweep_temporaries).
// - A file owned by another user is refused. An elevated administrator's
//   files belong to BUILTIN\Administrators; that group counts as the caller.
// - A file that another program holds open without sharing it for deletion
//   cannot be replaced; it is refused before anything is written, with a
//   reason naming it.
// - A link (a symbolic link, a junction or any other name-surrogate
//   reparse point) anywhere on the path, at a folder on the way as at the
//   file itself, is followed only when it belongs to the caller, the system
//   or the Administrators; otherwise the export is refused and the link
//   stays as it was. A trusted link's target is walked the same way, so a
//   chain is refused at its first link that may not be followed.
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
#include <deque>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <string>

#include <aclapi.h>
#include <windows.h>
#include <winioctl.h>

#include "base/base_temp.h"
#include "base/base_win.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_log.h"

struct pfspec_export {
    FILE *stream = nullptr;
    bool replaces = false;
    bool target_exists = false;
    bool through_link = false;  // target is what a link at the path leads to
    std::wstring target;
    std::wstring temp;
};

namespace {

int fail(pfspec_export_status *status, const char *call, DWORD err)
{
    if (status != nullptr) {
        status->call = call;
        status->error = base_win_errno(err);
        status->reason[0] = '\0';
    }
    return PFSPEC_EXPORT_FAILED;
}

int refuse(pfspec_export_status *status, const char *fmt, ...) BASE_PRINTF(2, 3);
int refuse(pfspec_export_status *status, const char *fmt, ...)
{
    if (status != nullptr) {
        status->call = "";
        status->error = 0;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(status->reason, sizeof status->reason, fmt, ap);
        va_end(ap);
    }
    return PFSPEC_EXPORT_REFUSED;
}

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

int open_direct(const char *path, const std::wstring &wide, bool pipe, pfspec_export *exp,
                pfspec_export_status *status)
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
            return refuse(status, "nobody reads the named pipe %s: start its reader first", path);
        return fail(status, "fopen", err);
    }
    if (pipe) {
        std::string owner;
        bool mine = false;
        bool system = false;
        if (!owner_of(h, &owner, &mine, &system) || !mine) {
            CloseHandle(h);
            return refuse(status, "refused to write to the named pipe %s: it belongs to %s, not to the user "
                                  "exporting", path, owner.empty() ? "an owner that cannot be read" : owner.c_str());
        }
    }
    exp->stream = stream_of(h);
    if (exp->stream == nullptr)
        return fail(status, "fopen", ERROR_NOT_ENOUGH_MEMORY);
    exp->replaces = false;
    return PFSPEC_EXPORT_OK;
}

// The folder part of a path, with its separator; empty for a bare name.
std::wstring folder_of(const std::wstring &path)
{
    size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos)
        return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) : std::wstring();
    return path.substr(0, cut + 1);
}

// text in the ANSI code page, for messages; "?" for what does not convert.
std::string narrow(const std::wstring &text)
{
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return "?";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// As many links as a walk follows before it gives up (ELOOP).
constexpr int MAX_LINKS = 40;

// The names of a path after its root, in order; "." and empty names left out.
void push_names(std::deque<std::wstring> &todo, const std::wstring &path, size_t from)
{
    std::deque<std::wstring> names;
    size_t at = from;
    while (at <= path.size()) {
        size_t cut = path.find_first_of(L"\\/", at);
        if (cut == std::wstring::npos)
            cut = path.size();
        std::wstring name = path.substr(at, cut - at);
        if (!name.empty() && name != L".")
            names.push_back(name);
        at = cut + 1;
    }
    todo.insert(todo.begin(), names.begin(), names.end());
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
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n == 0 || n >= out.size())
        return {};
    out.resize(n);
    if (starts_with_ci(out, L"\\\\?\\unc\\"))
        return L"\\\\" + out.substr(8);
    if (starts_with_ci(out, L"\\\\?\\"))
        return out.substr(4);
    return out;
}

// Walks the folders of the full path wide from its root, judging every link
// on the way as the one at the path is judged (judge_target), and leaves in
// *wide the path through the trusted links' targets: the folder as it is
// reached, then the path's last name. Refuses at the first link that may
// not be followed; fails as the open would for a folder that is missing or
// is a file.
int walk_folders(std::wstring *wide, pfspec_export *exp, pfspec_export_status *status)
{
    const std::wstring &path = *wide;
    size_t root = root_length(path);
    if (root == 0)
        return PFSPEC_EXPORT_OK;  // a form the walk does not know: the system judges it
    size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut < root - 1)
        return PFSPEC_EXPORT_OK;
    std::wstring last = path.substr(cut + 1);
    std::wstring cur = path.substr(0, root);
    if (cur.back() == L'/')
        cur.back() = L'\\';
    std::deque<std::wstring> todo;
    push_names(todo, path.substr(0, cut), root);
    int links = 0;
    while (!todo.empty()) {
        std::wstring c = todo.front();
        todo.pop_front();
        if (c == L"..") {
            size_t up = cur.find_last_of(L'\\', cur.size() - 2);
            if (cur.size() > root_length(cur) && up != std::wstring::npos)
                cur.resize(up + 1);
            continue;
        }
        std::wstring next = cur + c;
        // Wine shows a link of the host as a reparse point only here: a
        // handle opened on it is on its target.
        DWORD attrs = GetFileAttributesW(next.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES)
            return fail(status, "fopen", GetLastError());
        HANDLE h = CreateFileW(next.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return fail(status, "fopen", GetLastError());
        FILE_ATTRIBUTE_TAG_INFO tag{};
        bool tagged = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) != 0;
        bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (tagged && (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            link = IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
        if (!link) {
            CloseHandle(h);
            if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0)
                return fail(status, "fopen", ERROR_DIRECTORY);
            cur = next + L"\\";
            continue;
        }
        std::string owner;
        bool mine = false;
        bool system = false;
        bool known = owner_of(h, &owner, &mine, &system);
        std::wstring target;
        bool stored = known && (mine || system) && link_target(h, &target);
        CloseHandle(h);
        if (!known)
            return fail(status, "fopen", GetLastError());
        if (!mine && !system)
            return refuse(status, "refused to follow %s: a link owned by %s", narrow(next).c_str(), owner.c_str());
        if (++links > MAX_LINKS)
            return fail(status, "fopen", ERROR_CANT_RESOLVE_FILENAME);
        exp->through_link = true;
        if (!stored) {
            // The system resolves it; nothing on the way there can be seen.
            std::wstring there = resolved(next);
            if (there.empty())
                return fail(status, "fopen", GetLastError());
            cur = there.back() == L'\\' ? there : there + L"\\";
            continue;
        }
        size_t target_root = root_length(target);
        if (target_root != 0)
            cur = target.substr(0, target_root);
        if (cur.back() == L'/')
            cur.back() = L'\\';
        push_names(todo, target, target_root);
    }
    *wide = cur + last;
    return PFSPEC_EXPORT_OK;
}

// What the path names, for a replacing export: nothing, or a plain file
// the caller may replace (reached through a link only when the link's owner
// may be trusted). Fills exp->target and exp->target_exists.
int judge_target(const char *path, const std::wstring &wide, pfspec_export *exp, pfspec_export_status *status)
{
    exp->target = wide;
    HANDLE h = CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) {
            exp->target_exists = false;
            return PFSPEC_EXPORT_OK;
        }
        PF_ERROR("CreateFileW(%s) failed(%lu)", path, err);
        return fail(status, "fopen", err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    std::string owner;
    bool mine = false;
    bool system = false;
    bool known = GetFileInformationByHandle(h, &info) && owner_of(h, &owner, &mine, &system);
    CloseHandle(h);
    if (!known)
        return fail(status, "fopen", GetLastError());

    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (!mine && !system)
            return refuse(status, "refused to follow %s: a link owned by %s", path, owner.c_str());
        // A link that may be followed: what it names is judged as the path.
        HANDLE to = CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (to == INVALID_HANDLE_VALUE)
            return fail(status, "fopen", GetLastError());
        wchar_t final_path[32768];
        DWORD n = GetFinalPathNameByHandleW(to, final_path, 32768, FILE_NAME_NORMALIZED);
        bool ok = n > 0 && n < 32768 && GetFileInformationByHandle(to, &info) && owner_of(to, &owner, &mine, &system);
        CloseHandle(to);
        if (!ok)
            return fail(status, "fopen", GetLastError());
        exp->target.assign(final_path, n);
        exp->through_link = true;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (status != nullptr) {
            status->call = "fopen";
            status->error = EISDIR;
        }
        return PFSPEC_EXPORT_FAILED;
    }
    if (!mine)
        return refuse(status, "refused to replace %s: a file of %s, not of the user exporting", path, owner.c_str());
    // The replacement needs the right to delete the old name; a program that
    // holds the file open without sharing that would make the last step fail.
    HANDLE probe = CreateFileW(exp->target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        PF_ERROR("CreateFileW(%s, DELETE) failed(%lu)", path, err);
        if (err == ERROR_SHARING_VIOLATION)
            return refuse(status, "%s is held open by another program that does not let it be replaced; close "
                                  "that program's hold on it first", path);
        return fail(status, "fopen", err);
    }
    CloseHandle(probe);
    exp->target_exists = true;
    return PFSPEC_EXPORT_OK;
}

// The names of the temporary files: ".vekalttrace.PID.START.N.tmp".
constexpr base_temp_form TEMP_FORM = {".vekalttrace.", ".tmp"};

// Removes the temporary files that exports killed in the target's folder
// left behind, and logs each under the folder as path names it (the folder
// in full when a link led elsewhere). Best effort: what cannot be listed or
// removed waits for the next export.
void sweep_stale_temporaries(const char *path, const pfspec_export *exp, const std::wstring &folder)
{
    const char *cut = strrchr(path, '\\');
    const char *slash = strrchr(path, '/');
    if (cut == nullptr || (slash != nullptr && slash > cut))
        cut = slash;
    std::string where = exp->through_link ? narrow(folder)
                                          : std::string(path, cut != nullptr ? static_cast<size_t>(cut - path + 1) : 0);
    base_sweep_temporaries(folder, TEMP_FORM, nullptr, [&where](const char *name, long pid) {
        PF_LOG_AS("sweep_stale_temporaries", VEKLOG_INFO,
                  "removed %s%s, left by an export that did not finish (pid %ld)", where.c_str(), name, pid);
    });
}

// A new temporary file beside the target.
int open_temp(const char *path, pfspec_export *exp, pfspec_export_status *status)
{
    std::wstring folder = folder_of(exp->target);
    sweep_stale_temporaries(path, exp, folder);
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char leaf[96];
        base_temp_name(leaf, sizeof leaf, TEMP_FORM, counter++);
        std::wstring temp = folder + base_win_wide(leaf);
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
                continue;
            PF_ERROR("CreateFileW(temporary file of %s) failed(%lu)", path, err);
            return fail(status, "fopen", err);
        }
        exp->temp = temp;
        exp->stream = stream_of(h);
        if (exp->stream == nullptr) {
            DeleteFileW(temp.c_str());
            exp->temp.clear();
            return fail(status, "fopen", ERROR_NOT_ENOUGH_MEMORY);
        }
        exp->replaces = true;
        return PFSPEC_EXPORT_OK;
    }
    return fail(status, "fopen", ERROR_FILE_EXISTS);
}

} // namespace

int pfspec_export_open(const char *path, unsigned, pfspec_export **out, pfspec_export_status *status)
{
    if (out != nullptr)
        *out = nullptr;
    if (status != nullptr)
        *status = pfspec_export_status{};
    if (path == nullptr || *path == '\0' || out == nullptr) {
        if (status != nullptr) {
            status->call = "fopen";
            status->error = EINVAL;
        }
        return PFSPEC_EXPORT_FAILED;
    }
    std::wstring wide = base_win_wide(path);
    if (wide.empty())
        return fail(status, "fopen", ERROR_INVALID_NAME);
    auto *exp = new (std::nothrow) pfspec_export;
    if (exp == nullptr)
        return fail(status, "fopen", ERROR_NOT_ENOUGH_MEMORY);

    int ret;
    if (starts_with_ci(wide, L"\\\\.\\pipe\\"))
        ret = open_direct(path, wide, true, exp, status);
    else if (starts_with_ci(wide, L"\\\\.\\") || reserved_device(wide))
        ret = open_direct(path, wide, false, exp, status);
    else {
        // The full path: the temporary file goes to the same folder, and the
        // replacement calls want no path relative to a drive's root.
        wchar_t full[32768];
        DWORD n = GetFullPathNameW(wide.c_str(), 32768, full, nullptr);
        if (n > 0 && n < 32768)
            wide.assign(full, n);
        ret = walk_folders(&wide, exp, status);
        if (ret == PFSPEC_EXPORT_OK)
            ret = judge_target(path, wide, exp, status);
        if (ret == PFSPEC_EXPORT_OK)
            ret = open_temp(path, exp, status);
    }
    if (ret != PFSPEC_EXPORT_OK) {
        delete exp;
        return ret;
    }
    *out = exp;
    return PFSPEC_EXPORT_OK;
}

FILE *pfspec_export_stream(pfspec_export *exp) { return exp != nullptr ? exp->stream : nullptr; }

bool pfspec_export_replaces(const pfspec_export *exp) { return exp != nullptr && exp->replaces; }

int pfspec_export_commit(pfspec_export *exp, pfspec_export_status *status)
{
    if (status != nullptr)
        *status = pfspec_export_status{};
    if (exp == nullptr)
        return fail(status, "fflush", ERROR_INVALID_HANDLE);
    FILE *stream = exp->stream;
    exp->stream = nullptr;
    int ret = PFSPEC_EXPORT_OK;
    if (fflush(stream) != 0) {
        ret = fail(status, "fflush", ERROR_WRITE_FAULT);
        if (status != nullptr && errno != 0)
            status->error = errno;
    } else if (exp->replaces && !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))))) {
        ret = fail(status, "fsync", GetLastError());
    }
    if (fclose(stream) != 0 && ret == PFSPEC_EXPORT_OK) {
        ret = fail(status, "fclose", ERROR_WRITE_FAULT);
        if (status != nullptr && errno != 0)
            status->error = errno;
    }
    if (ret == PFSPEC_EXPORT_OK && exp->replaces) {
        BOOL moved;
        if (exp->target_exists) {
            moved = ReplaceFileW(exp->target.c_str(), exp->temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                 nullptr, nullptr);
            // A file system without the replacement (some network shares)
            // still renames.
            if (!moved && GetLastError() == ERROR_INVALID_FUNCTION)
                moved = MoveFileExW(exp->temp.c_str(), exp->target.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        } else {
            moved = MoveFileExW(exp->temp.c_str(), exp->target.c_str(), MOVEFILE_WRITE_THROUGH);
        }
        if (!moved) {
            DWORD err = GetLastError();
            PF_ERROR("ReplaceFileW/MoveFileExW failed(%lu)", err);
            ret = fail(status, "rename", err);
        } else {
            exp->temp.clear();
        }
    }
    if (!exp->temp.empty())
        DeleteFileW(exp->temp.c_str());
    delete exp;
    return ret;
}

void pfspec_export_abort(pfspec_export *exp)
{
    if (exp == nullptr)
        return;
    if (exp->stream != nullptr)
        fclose(exp->stream);
    if (!exp->temp.empty())
        DeleteFileW(exp->temp.c_str());
    delete exp;
}
