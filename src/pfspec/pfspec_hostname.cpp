// The local host name, short form, asked once per process.

#include <cstring>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_log.h"
#include "vekutil.h"

namespace {

constexpr size_t HOSTNAME_SIZE = 256;

// Empty until the first successful query; then the short host name.
char hostname_cache[HOSTNAME_SIZE] = {};

} // namespace

// A name that is empty once cut (such as ".example") counts as not obtained,
// since an empty name would match the empty name of a server record that was
// never filled.
int pfspec_get_myhostname(char *out, size_t size)
{
    if (out == nullptr)
        return PFSPEC_HOST_NO_BUFFER;
    if (size < HOSTNAME_SIZE)
        return PFSPEC_HOST_SMALL_BUFFER;
    if (hostname_cache[0] == '\0') {
        char name[HOSTNAME_SIZE] = {};
        if (VekutilGetHostName(name, sizeof name, 1, pfspec_log_current()) != 0)
            return PFSPEC_HOST_UNKNOWN;
        name[sizeof name - 1] = '\0';
        char *dot = strchr(name, '.');
        if (dot != nullptr)
            *dot = '\0';
        if (name[0] == '\0')
            return PFSPEC_HOST_UNKNOWN;
        memcpy(hostname_cache, name, sizeof hostname_cache);
    }
    memcpy(out, hostname_cache, strlen(hostname_cache) + 1);
    return PFSPEC_HOST_OK;
}
