// The local host name of vekalttrace, short form, asked once per process.

#include <cstring>

#include "alttrace/alttrace_log.h"
#include "pfspec/pfspec.h"
#include "vekutil.h"

namespace {

constexpr size_t HOSTNAME_SIZE = 256;

// Empty until the first successful query; then the short host name.
char hostname_cache[HOSTNAME_SIZE] = {};

} // namespace

// Copies the local host name, cut at its first ".", into out. 1 for a null
// buffer, 2 for a size below 256, 3 when the name cannot be obtained; a name
// that is empty once cut (such as ".example") counts as not obtained, since
// an empty name would match the empty name of a server record that was never
// filled. Only a successful query is cached, so a failed one is asked again.
int pfspec_get_myhostname(char *out, size_t size)
{
    if (out == nullptr)
        return 1;
    if (size < HOSTNAME_SIZE)
        return 2;
    if (hostname_cache[0] == '\0') {
        char name[HOSTNAME_SIZE] = {};
        if (VekutilGetHostName(name, sizeof name, 1, alttrace_log_handle) != 0)
            return 3;
        name[sizeof name - 1] = '\0';
        char *dot = strchr(name, '.');
        if (dot != nullptr)
            *dot = '\0';
        if (name[0] == '\0')
            return 3;
        memcpy(hostname_cache, name, sizeof hostname_cache);
    }
    memcpy(out, hostname_cache, strlen(hostname_cache) + 1);
    return 0;
}
