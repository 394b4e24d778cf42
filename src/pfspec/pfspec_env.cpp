// The look at the process environment through which the time routines
// notice a TZ changed behind their back: the same on every system, over the
// environment's array as the C runtime keeps it (pfspec_os_environment).

#include <cstring>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_services_os.h"

pfspec_env_snapshot pfspec_tz_env_take()
{
    char **env = pfspec_os_environment();
    pfspec_env_snapshot snap{env, 0, nullptr, -1, nullptr};
    if (env == nullptr)
        return snap;
    for (char **p = env; *p != nullptr; p++) {
        if (strncmp(*p, "TZ=", 3) == 0 && snap.tz_index < 0) {
            snap.tz_index = p - env;
            snap.tz_entry = *p;
        }
        snap.count++;
    }
    if (snap.count > 0)
        snap.last = env[snap.count - 1];
    return snap;
}

// setenv, putenv and unsetenv replace, add or move entry pointers, which this
// sees.
bool pfspec_tz_env_unchanged(const pfspec_env_snapshot &snap)
{
    char **env = pfspec_os_environment();
    if (env != snap.env)
        return false;
    if (env == nullptr)
        return true;
    if (env[snap.count] != nullptr)
        return false;
    if (snap.count > 0 && env[snap.count - 1] != snap.last)
        return false;
    return snap.tz_index < 0 || env[snap.tz_index] == snap.tz_entry;
}
