// What both Windows layers ask of the system (base_win.h).

#include "base/base_win.h"

#include <aclapi.h>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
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

// The decimal number in text[from, to), at most max; false for anything else.
bool wide_number(const std::wstring &text, size_t from, size_t to, unsigned long long max, unsigned long long *out)
{
    if (from >= to || to - from > 20)
        return false;
    unsigned long long v = 0;
    for (size_t i = from; i < to; ++i) {
        wchar_t c = text[i];
        if (c < L'0' || c > L'9')
            return false;
        unsigned d = static_cast<unsigned>(c - L'0');
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Reads "P.S.N" between form's prefix and suffix in name; false for any
// other name.
bool parse_temp_name(const std::wstring &name, base_win_temp_form form, unsigned long *pid,
                     unsigned long long *start)
{
    size_t pre = wcslen(form.prefix);
    size_t suf = wcslen(form.suffix);
    if (name.size() <= pre + suf || name.compare(0, pre, form.prefix) != 0 ||
        name.compare(name.size() - suf, suf, form.suffix) != 0)
        return false;
    size_t end = name.size() - suf;
    size_t dot1 = name.find(L'.', pre);
    if (dot1 == std::wstring::npos || dot1 >= end)
        return false;
    size_t dot2 = name.find(L'.', dot1 + 1);
    if (dot2 == std::wstring::npos || dot2 >= end || name.find(L'.', dot2 + 1) < end)
        return false;
    unsigned long long p = 0, s = 0, n = 0;
    if (!wide_number(name, pre, dot1, 0xFFFFFFFFull, &p) || p == 0 ||
        !wide_number(name, dot1 + 1, dot2, 0x7FFFFFFFFFFFFFFFull, &s) ||
        !wide_number(name, dot2 + 1, end, 0xFFFFFFFFull, &n))
        return false;
    *pid = static_cast<unsigned long>(p);
    *start = s;
    return true;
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
        std::string dir = folder != nullptr ? folder() : std::string();
        base_tz_load(value.c_str(), dir.c_str(), &g_zone.zone);
        g_zone.loaded = true;
        g_zone.tz_set = tz_set;
        g_zone.tz = tz_set ? tz : "";
        ++g_zone.generation;
    }
    if (generation != nullptr)
        *generation = g_zone.generation;
    return g_zone.zone;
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

std::wstring base_win_temp_name(base_win_temp_form form, unsigned n)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    unsigned long long start =
        GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) ? filetime_value(created) : 0;
    wchar_t middle[80];
    swprintf(middle, sizeof middle / sizeof middle[0], L"%lu.%llu.%u", GetCurrentProcessId(), start, n);
    return std::wstring(form.prefix) + middle + form.suffix;
}

void base_win_sweep_temporaries(const std::wstring &folder, base_win_temp_form form,
                                const base_win_sweep_report &removed)
{
    std::wstring opened = folder.empty() ? L"." : folder;
    if (opened.size() > 3 && (opened.back() == L'\\' || opened.back() == L'/'))
        opened.pop_back();
    base_win_handle dir(CreateFileW(opened.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    std::wstring folder_path = dir.valid() ? final_path(dir.get()) : std::wstring();
    if (folder_path.empty())
        return;
    std::wstring pattern = folder + form.prefix + L"*" + form.suffix;
    WIN32_FIND_DATAW found{};
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        unsigned long pid = 0;
        unsigned long long start = 0;
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            !parse_temp_name(name, form, &pid, &start) || base_win_process_alive(pid, start))
            continue;
        if (remove_own_file(folder, folder_path, name) && removed)
            removed(name, pid);
    } while (FindNextFileW(h, &found));
    FindClose(h);
}
