// Time zones on POSIX systems: TZ in the environment, the C library's zone
// variables and its conversions between calendar and local time.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pfspec/pfspec.h"

// The process environment, read only to notice a TZ that changed.
extern "C" char **environ;

namespace {

// putenv() keeps the pointer it is given, so the assignment must live as long
// as the process does: 3 bytes of "TZ=", 252 of name and the terminator.
constexpr size_t PFSPEC_TZBUF_SIZE = 256;
char pfspec_tzbuf[PFSPEC_TZBUF_SIZE];

} // namespace

int pfspec_tz_set(const char *zone_name)
{
    memset(pfspec_tzbuf, 0, sizeof pfspec_tzbuf);
    snprintf(pfspec_tzbuf, sizeof pfspec_tzbuf, "TZ=%s", zone_name);
    if (putenv(pfspec_tzbuf) != 0)
        return errno != 0 ? errno : ENOMEM;
    tzset();
    return 0;
}

void pfspec_tz_reread() { tzset(); }

pfspec_env_snapshot pfspec_tz_env_take()
{
    pfspec_env_snapshot snap{environ, 0, nullptr, -1, nullptr};
    if (environ == nullptr)
        return snap;
    for (char **p = environ; *p != nullptr; p++) {
        if (strncmp(*p, "TZ=", 3) == 0 && snap.tz_index < 0) {
            snap.tz_index = p - environ;
            snap.tz_entry = *p;
        }
        snap.count++;
    }
    if (snap.count > 0)
        snap.last = environ[snap.count - 1];
    return snap;
}

// setenv, putenv and unsetenv replace, add or move entry pointers, which this
// sees.
bool pfspec_tz_env_unchanged(const pfspec_env_snapshot &snap)
{
    if (environ != snap.env)
        return false;
    if (environ == nullptr)
        return true;
    if (environ[snap.count] != nullptr)
        return false;
    if (snap.count > 0 && environ[snap.count - 1] != snap.last)
        return false;
    return snap.tz_index < 0 || environ[snap.tz_index] == snap.tz_entry;
}

pfspec_tz_vars pfspec_tz_vars_save() { return {{tzname[0], tzname[1]}, timezone, daylight}; }

void pfspec_tz_vars_restore(const pfspec_tz_vars &vars)
{
    tzname[0] = vars.name[0];
    tzname[1] = vars.name[1];
    timezone = vars.offset;
    daylight = vars.daylight;
}

pfspec_tz_info pfspec_tz_describe(bool reread)
{
    if (reread)
        tzset();
    return {getenv("TZ"), tzname[0], tzname[1], static_cast<long>(timezone), daylight};
}

bool pfspec_localtime(int64_t t, struct tm *out)
{
    time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, out) != nullptr;
}

int64_t pfspec_mktime(struct tm *tm) { return static_cast<int64_t>(mktime(tm)); }
