// Platform services on Windows: the attached log, the administrator check,
// the single-instance guard, the log directory and the string copy of the
// portable modules.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_log.h"
#include "vekutil.h"

namespace {

constexpr const char *SINGLE_INSTANCE_MUTEX = "Global\\VEKALTTRACE_MUTEX";
constexpr size_t LOGDIR_MIN = 1024;
constexpr char PATH_SEPARATOR = '\\';

vekutil_mutex *single_instance = nullptr;
int guard_error = 0;
VEKLOG_HANDLE *attached_log = nullptr;

} // namespace

void pfspec_log_attach(VEKLOG_HANDLE *log) { attached_log = log; }

VEKLOG_HANDLE pfspec_log_current() { return attached_log != nullptr ? *attached_log : nullptr; }

// An administrator runs with the Administrators group enabled in the
// process token: an administrator's process without elevation has the
// group for denying only, and does not count, as sudo's members do not on
// other systems.
int pfspec_is_admin()
{
    PF_TRACE();
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    BOOL member = FALSE;
    if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                 &admins)) {
        if (!CheckTokenMembership(nullptr, admins, &member))
            member = FALSE;
        FreeSid(admins);
    }
    int ret = member ? PFSPEC_OK : PFSPEC_ERR_NOT_ADMIN;
    PF_RETURN(ret);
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

int pfspec_is_no_starting()
{
    PF_TRACE();
    vekutil_mutex *previous = single_instance;
    single_instance = VekutilCreateMutex(1, SINGLE_INSTANCE_MUTEX);
    unsigned long err = static_cast<unsigned long>(vekutil_last_error());
    VekutilCloseMutex(previous);

    int ret = PFSPEC_OK;
    guard_error = static_cast<int>(err);
    if (single_instance == nullptr) {
        PF_ERROR("CreateMutex() failed(ret:0x%lx)", err);
        ret = PFSPEC_ERR_INTERNAL;
    } else if (err == VEKUTIL_ERROR_ALREADY_EXISTS) {
        PF_ERROR("This command is already run(ret:0x%lx)", err);
        ret = PFSPEC_ERR_RUNNING;
    }
    PF_RETURN(ret);
}

long pfspec_guard_holder() { return static_cast<long>(vekutil_mutex_holder(SINGLE_INSTANCE_MUTEX)); }

int pfspec_guard_error() { return guard_error; }

void pfspec_close_mutex()
{
    if (single_instance == nullptr)
        return;
    VekutilCloseMutex(single_instance);
    single_instance = nullptr;
}

int pfspec_get_veklogdir(char *out, size_t out_size)
{
    if (out == nullptr) {
        PF_ERROR("invalid parameter");
        return PFSPEC_LOGDIR_NO_BUFFER;
    }
    if (out_size < LOGDIR_MIN) {
        PF_ERROR("out_size(%zu) is insufficient", out_size);
        return PFSPEC_LOGDIR_SMALL_BUFFER;
    }
    char install[LOGDIR_MIN] = {};
    if (!VekutilGetInstallPath(install, sizeof install)) {
        PF_ERROR("VekutilGetInstallPath() failed(%d)", errno);
        return PFSPEC_LOGDIR_NO_INSTALL;
    }
    size_t need = strlen(install) + 1 + strlen("log") + 1;
    if (need > out_size) {
        PF_ERROR("log directory of %s does not fit in %zu bytes", install, out_size);
        return PFSPEC_LOGDIR_NO_INSTALL;
    }
    memset(out, 0, out_size);
    snprintf(out, out_size, "%s%c%s", install, PATH_SEPARATOR, "log");
    return PFSPEC_LOGDIR_OK;
}

char *pfspec_strdup(const char *text)
{
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    size_t len = strlen(text) + 1;
    auto *copy = static_cast<char *>(malloc(len));
    if (copy == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(copy, text, len);
    return copy;
}
