// Owners and access lists on Windows (base_win.h).

#include "base/base_win.h"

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

} // namespace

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
