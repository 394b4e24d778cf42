// The administrator check, the user id and the console on Windows.

#include <io.h>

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

namespace {

// The console behind stream, or null when stream is none: the runtime's
// isatty also holds for the NUL device, which is no console.
HANDLE console_of(FILE *stream)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode))
        return nullptr;
    return h;
}

} // namespace

bool pfspec_os_is_terminal(FILE *stream) { return console_of(stream) != nullptr; }

// The width of the console's buffer, which is what a line fills before the
// console breaks it.
int32_t pfspec_os_terminal_columns(FILE *stream)
{
    HANDLE h = console_of(stream);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (h == nullptr || !GetConsoleScreenBufferInfo(h, &info))
        return 0;
    return info.dwSize.X;
}

// A console shows colour codes only in its virtual-terminal mode (Windows 10
// and later); an older one refuses the mode, and is written to without them.
bool pfspec_os_terminal_color(FILE *stream)
{
    HANDLE h = console_of(stream);
    DWORD mode = 0;
    if (h == nullptr || !GetConsoleMode(h, &mode))
        return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0)
        return true;
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
