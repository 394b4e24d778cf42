// Platform services: the attached log, the administrator check, the
// single-instance guard, the log directory and the string copy of the
// portable modules. What differs between systems is behind
// pfspec_services_os.h, and pfspec_user_id is defined beside it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_log.h"
#include "pfspec/pfspec_services_os.h"
#include "vekutil.h"

namespace {

constexpr const char *SINGLE_INSTANCE_MUTEX = "Global\\VEKALTTRACE_MUTEX";
constexpr size_t LOGDIR_MIN = 1024;

// Held from a successful creation to pfspec_close_mutex, also when another
// run held the mutex already, so that termination closes it like any other.
vekutil_mutex *single_instance = nullptr;
// The utility library's error of the last attempt to take the guard: 0, the
// error of an existing guard, or an errno value when it could not be made.
int guard_error = 0;

// The command's log handle, null until one is attached.
VEKLOG_HANDLE *attached_log = nullptr;
// The command's limit of the lines outside input can multiply; none admits
// every line.
bool (*attached_limit)(const char *kind, int level, const char *func) = nullptr;

} // namespace

void pfspec_log_attach(VEKLOG_HANDLE *log) { attached_log = log; }

VEKLOG_HANDLE pfspec_log_current() { return attached_log != nullptr ? *attached_log : nullptr; }

void pfspec_log_attach_limit(bool (*admit)(const char *kind, int level, const char *func))
{
    attached_limit = admit;
}

bool pfspec_log_admit(const char *kind, int level, const char *func)
{
    return attached_limit == nullptr || attached_limit(kind, level, func);
}

int pfspec_is_admin()
{
    PF_TRACE();
    int ret = pfspec_os_is_admin() ? PFSPEC_OK : PFSPEC_ERR_NOT_ADMIN;
    PF_RETURN(ret);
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
    // A cut directory would name some other place; refuse it rather than
    // write the trace and the exports there.
    size_t need = strlen(install) + 1 + strlen("log") + 1;
    if (need > out_size) {
        PF_ERROR("log directory of %s does not fit in %zu bytes", install, out_size);
        return PFSPEC_LOGDIR_NO_INSTALL;
    }
    memset(out, 0, out_size);
    snprintf(out, out_size, "%s%c%s", install, PFSPEC_PATH_SEPARATOR, "log");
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
