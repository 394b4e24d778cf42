// What both Windows layers ask of the system (base_win.h).

#include "base/base_win.h"

#include "base/base_temp.h"
#include "base/base_visible.h"

#include <aclapi.h>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>
#include <sddl.h>

namespace {

// The token's user SID into buf; null when it cannot be read.
PSID token_user(unsigned char *buf, DWORD size)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD len = 0;
    PSID sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buf, size, &len))
        sid = reinterpret_cast<TOKEN_USER *>(buf)->User.Sid;
    CloseHandle(token);
    return sid;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return sid != nullptr && IsValidSid(sid) && IsWellKnownSid(sid, type);
}

// The Administrators group is enabled in the token: an elevated
// administrator.
bool elevated_admin()
{
    unsigned char buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buf, &size))
        return false;
    BOOL member = FALSE;
    return CheckTokenMembership(nullptr, buf, &member) && member;
}

unsigned long long filetime_value(const FILETIME &t)
{
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The path the system gives for what h is open on, links resolved; empty
// when it does not say.
std::wstring final_path(HANDLE h)
{
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= out.size())
        return {};
    out.resize(n);
    return out;
}

bool same_path(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Removes name in folder (whose final path is folder_path) when it is a
// plain file of the caller, judged and removed through one handle that does
// not follow a link, so that nothing put in its place meanwhile is touched.
// The handle must be on that very name: Wine opens what a link of the host
// leads to even when told not to follow it, and then names the target.
bool remove_own_file(const std::wstring &folder, const std::wstring &folder_path, const std::wstring &name)
{
    base_win_handle h(CreateFileW((folder + name).c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid())
        return false;
    std::wstring expected = folder_path;
    if (expected.empty() || (expected.back() != L'\\' && expected.back() != L'/'))
        expected += L'\\';
    if (!same_path(final_path(h.get()), expected + name))
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &sd) != ERROR_SUCCESS)
        return false;
    bool mine = base_win_owner_is_caller(owner);
    LocalFree(sd);
    if (!mine)
        return false;
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    return SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone) != 0;
}

// The zone last read, and the TZ value it was read for.
struct process_zone {
    bool loaded = false;
    bool tz_set = false;
    std::string tz;
    base_tz zone;
    unsigned generation = 0;
};
process_zone g_zone;

// The zones whose files the platform layer read and checked, by the TZ
// value they were checked for: read from those bytes, never from the path.
std::vector<std::pair<std::string, base_tz>> g_checked_zones;

// The system's zone as a rule, for a process without TZ.
std::string system_zone_rule()
{
    TIME_ZONE_INFORMATION tzi{};
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID)
        return "UTC0";
    const int std_date[4] = {tzi.StandardDate.wMonth, tzi.StandardDate.wDay, tzi.StandardDate.wDayOfWeek,
                             tzi.StandardDate.wHour * 100 + tzi.StandardDate.wMinute};
    const int dst_date[4] = {tzi.DaylightDate.wMonth, tzi.DaylightDate.wDay, tzi.DaylightDate.wDayOfWeek,
                             tzi.DaylightDate.wHour * 100 + tzi.DaylightDate.wMinute};
    return base_tz_rule_from_windows(tzi.Bias, tzi.StandardBias, tzi.DaylightBias, std_date, dst_date);
}

} // namespace

int base_win_errno(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
    case ERROR_PIPE_BUSY: return EBUSY;
    default: return EIO;
    }
}

bool base_win_process_alive(DWORD pid, unsigned long long start)
{
    if (pid == 0)
        return false;
    base_win_handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!h.valid())
        return GetLastError() != ERROR_INVALID_PARAMETER;  // the system knows no such process
    if (WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0)
        return false;
    if (start == 0)
        return true;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user))
        return true;
    return filetime_value(created) <= start;
}

unsigned long long base_win_process_start(DWORD pid)
{
    base_win_handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid())
        return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user))
        return 0;
    return filetime_value(created);
}

std::string base_win_zone_folder(const char *install)
{
    const char *tzdir = getenv("TZDIR");
    if (tzdir != nullptr && *tzdir != '\0')
        return tzdir;
    if (install == nullptr || *install == '\0')
        return "";
    return std::string(install) + "\\share\\zoneinfo";
}

const base_tz &base_win_zone(std::string (*folder)(), bool reread, unsigned *generation)
{
    const char *tz = getenv("TZ");
    bool tz_set = tz != nullptr;
    if (reread || !g_zone.loaded || g_zone.tz_set != tz_set || (tz_set && g_zone.tz != tz)) {
        std::string value = tz_set ? tz : system_zone_rule();
        const base_tz *checked = nullptr;
        for (const auto &[name, zone] : g_checked_zones)
            if (tz_set && name == value)
                checked = &zone;
        if (checked != nullptr) {
            g_zone.zone = *checked;
            g_zone.zone.name = value;
        } else {
            std::string dir = folder != nullptr ? folder() : std::string();
            base_tz_load(value.c_str(), dir.c_str(), &g_zone.zone);
        }
        g_zone.loaded = true;
        g_zone.tz_set = tz_set;
        g_zone.tz = tz_set ? tz : "";
        ++g_zone.generation;
    }
    if (generation != nullptr)
        *generation = g_zone.generation;
    return g_zone.zone;
}

void base_win_zone_checked(const std::string &tz_value, const base_tz &zone)
{
    for (auto &[name, kept] : g_checked_zones) {
        if (name == tz_value) {
            kept = zone;
            return;
        }
    }
    g_checked_zones.emplace_back(tz_value, zone);
}

bool base_win_localtime(int64_t t, std::string (*folder)(), struct tm *out)
{
    base_tz_local local{};
    if (out == nullptr || !base_tz_localtime(base_win_zone(folder, false, nullptr), t, &local))
        return false;
    *out = local.tm;
    return true;
}

bool base_win_owner_is_caller(PSID owner)
{
    if (owner == nullptr || !IsValidSid(owner))
        return false;
    unsigned char buf[256];
    PSID user = token_user(buf, sizeof buf);
    if (user != nullptr && EqualSid(owner, user))
        return true;
    return is_well_known(owner, WinBuiltinAdministratorsSid) && elevated_admin();
}

bool base_win_owner_is_system(PSID owner)
{
    return is_well_known(owner, WinLocalSystemSid) || is_well_known(owner, WinBuiltinAdministratorsSid);
}

std::string base_win_sid_text(PSID sid)
{
    char *text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidA(sid, &text))
        return "?";
    std::string out(text);
    LocalFree(text);
    return out;
}

bool base_win_acl_open(PACL dacl, PSID owner)
{
    if (dacl == nullptr)
        return true;
    unsigned char buf[256];
    PSID user = token_user(buf, sizeof buf);
    constexpr ACCESS_MASK RW = GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_READ_DATA | FILE_WRITE_DATA |
                               FILE_APPEND_DATA;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return true;
        auto *header = static_cast<ACE_HEADER *>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        if ((allowed->Mask & RW) == 0)
            continue;
        PSID who = &allowed->SidStart;
        if ((owner != nullptr && EqualSid(who, owner)) || (user != nullptr && EqualSid(who, user)) ||
            is_well_known(who, WinLocalSystemSid) || is_well_known(who, WinBuiltinAdministratorsSid) ||
            is_well_known(who, WinCreatorOwnerSid))
            continue;
        return true;
    }
    return false;
}

std::string base_win_narrow(const std::wstring &text)
{
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    // A name that the code page cannot carry would not lead back to the file.
    return base_win_wide(out.c_str()) == text ? out : std::string();
}

std::wstring base_win_wide(const char *text)
{
    if (text == nullptr)
        return {};
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

long long base_os_own_pid() { return static_cast<long long>(GetCurrentProcessId()); }

unsigned long long base_os_own_start()
{
    FILETIME created{}, exited{}, kernel{}, user{};
    return GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) ? filetime_value(created) : 0;
}

bool base_os_writer_alive(long long pid, const unsigned long long *start)
{
    return base_win_process_alive(static_cast<DWORD>(pid), start != nullptr ? *start : 0);
}

bool base_os_each_entry(const base_temp_folder &folder, const std::function<void(const char *name)> &each)
{
    std::wstring pattern = folder + L"*";
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        // A link or any other reparse point of that name is never followed
        // nor removed, and neither is a folder.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
            continue;
        std::string name = base_win_narrow(found.cFileName);
        if (!name.empty())
            each(name.c_str());
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return true;
}

bool base_os_remove_own(const base_temp_folder &folder, const char *name)
{
    std::wstring opened = folder.empty() ? L"." : folder;
    if (opened.size() > 3 && (opened.back() == L'\\' || opened.back() == L'/'))
        opened.pop_back();
    base_win_handle dir(CreateFileW(opened.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    std::wstring folder_path = dir.valid() ? final_path(dir.get()) : std::wstring();
    std::wstring wide = base_win_wide(name);
    return !folder_path.empty() && !wide.empty() && remove_own_file(folder, folder_path, wide);
}

// The ANSI code page, in which the programs read their texts whatever the C
// runtime's locale.
bool base_os_codeset_is_utf8() { return GetACP() == CP_UTF8; }

// A character of the ANSI code page: one byte, or two after a lead byte of
// a double-byte code page (932, 936, 949, 950).
size_t base_os_char(const unsigned char *p, size_t n, char32_t *c)
{
    const UINT cp = GetACP();
    size_t len = IsDBCSLeadByteEx(cp, *p) ? 2 : 1;
    if (len > n)
        return 0;
    wchar_t wide[2] = {};
    int got = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, reinterpret_cast<const char *>(p), static_cast<int>(len),
                                  wide, 2);
    if (got != 1)
        return 0;
    *c = wide[0];
    return len;
}
