// The administrator check and the user id on Windows.

#include <windows.h>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_services_os.h"

// An administrator runs with the Administrators group enabled in the
// process token: an administrator's process without elevation has the
// group for denying only, and does not count, as sudo's members do not on
// other systems.
bool pfspec_os_is_admin()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    BOOL member = FALSE;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins)) {
        if (!CheckTokenMembership(nullptr, admins, &member))
            member = FALSE;
        FreeSid(admins);
    }
    return member != FALSE;
}

// The relative id of the user's SID (500 for the built-in administrator),
// what messages show where other systems show the user id.
unsigned pfspec_user_id()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 0;
    unsigned char buf[256];
    DWORD len = 0;
    unsigned rid = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
        PSID sid = reinterpret_cast<TOKEN_USER *>(buf)->User.Sid;
        UCHAR count = *GetSidSubAuthorityCount(sid);
        if (count > 0)
            rid = static_cast<unsigned>(*GetSidSubAuthority(sid, count - 1u));
    }
    CloseHandle(token);
    return rid;
}
