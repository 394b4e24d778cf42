// Platform services of vekalttrace on Linux: the administrator check, the
// single-instance guard, the log directory and the string copy of the
// portable modules.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

#include "alttrace/alttrace_log.h"
#include "pfspec/pfspec.h"
#include "vekutil.h"

namespace {

constexpr int PFSPEC_OK = 0;
constexpr int PFSPEC_NOT_ADMIN = 2;
constexpr int PFSPEC_RESTART = 251;
constexpr int PFSPEC_INTERNAL = 255;

constexpr const char *SINGLE_INSTANCE_MUTEX = "Global\\VEKALTTRACE_MUTEX";
constexpr size_t LOGDIR_MIN = 1024;
constexpr char PATH_SEPARATOR = '/';

// Held from a successful creation to pfspec_close_mutex, also when another
// run held the mutex already, so that termination closes it like any other.
vekutil_mutex *single_instance = nullptr;

} // namespace

// Administrator means effective user id 0. Membership of sudo or wheel does
// not count: that is the Linux form of an administrator without elevation.
int pfspec_is_admin()
{
    ALT_START();
    int ret = geteuid() == 0 ? PFSPEC_OK : PFSPEC_NOT_ADMIN;
    ALT_END_INT(ret);
    return ret;
}

// Takes the machine-wide guard of vekalttrace. 0 when this run is the only
// one, 251 when another run holds the guard, 255 when it cannot be created.
// Called again while a handle is held, it takes the new handle first and
// closes the old one afterwards, so it reports 251 and leaks nothing.
int pfspec_is_no_starting()
{
    ALT_START();
    vekutil_mutex *previous = single_instance;
    single_instance = VekutilCreateMutex(1, SINGLE_INSTANCE_MUTEX);
    unsigned long err = static_cast<unsigned long>(vekutil_last_error());
    VekutilCloseMutex(previous);

    int ret = PFSPEC_OK;
    if (single_instance == nullptr) {
        ALT_ERROR("CreateMutex() failed(ret:0x%lx)", err);
        ret = PFSPEC_INTERNAL;
    } else if (err == VEKUTIL_ERROR_ALREADY_EXISTS) {
        ALT_ERROR("This command is already run(ret:0x%lx)", err);
        ret = PFSPEC_RESTART;
    }
    ALT_END_INT(ret);
    return ret;
}

// Closes the guard if one is held; safe to call at any time, also twice.
void pfspec_close_mutex()
{
    if (single_instance == nullptr)
        return;
    VekutilCloseMutex(single_instance);
    single_instance = nullptr;
}

// Writes the installation directory, "/" and "log" into out, zero-filled
// first. 1 when out is missing, 2 when out_size is below 1024, 3 when the
// installation directory cannot be obtained or the log directory would not
// fit whole in out; out is then left untouched.
int pfspec_get_veklogdir(char *out, size_t out_size)
{
    if (out == nullptr) {
        ALT_ERROR("invalid parameter");
        return 1;
    }
    if (out_size < LOGDIR_MIN) {
        ALT_ERROR("out_size(%zd) is insufficient", static_cast<ssize_t>(out_size));
        return 2;
    }
    char install[LOGDIR_MIN] = {};
    if (!VekutilGetInstallPath(install, sizeof install)) {
        ALT_ERROR("VekutilGetInstallPath() failed(%d)", errno);
        return 3;
    }
    // A cut directory would name some other place; refuse it rather than
    // write the trace and the exports there.
    size_t need = strlen(install) + 1 + strlen("log") + 1;
    if (need > out_size) {
        ALT_ERROR("log directory of %s does not fit in %zu bytes", install, out_size);
        return 3;
    }
    memset(out, 0, out_size);
    snprintf(out, out_size, "%s%c%s", install, PATH_SEPARATOR, "log");
    return 0;
}

// Heap copy of text for free(). Null with errno ENOMEM when memory is
// exhausted, or EINVAL when text is null.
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
