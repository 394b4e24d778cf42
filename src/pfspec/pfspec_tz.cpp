// Time zones on POSIX systems: TZ in the environment, the C library's zone
// variables and its conversions between calendar and local time.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "base/base.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_services_os.h"

// The process environment, which pfspec_env.cpp reads to notice a TZ that
// changed.
extern "C" char **environ;

namespace {

// putenv() keeps the pointer it is given, so the assignment must live as long
// as the process does: "TZ=", the name and the terminator.
constexpr size_t PFSPEC_TZBUF_SIZE = sizeof "TZ=" - 1 + PFSPEC_TZNAME_MAX + 1;
char pfspec_tzbuf[PFSPEC_TZBUF_SIZE];

// The zone the command started in (pfspec_tz_command_name).
struct pfspec_command_zone {
    bool taken;
    char *tz;  // TZ's value at the start, null when it was unset
    char name[PFSPEC_TZBUF_SIZE + 4096];
};
pfspec_command_zone pfspec_cmdzone;

// Where the C library finds the system's zone when TZ is unset.
constexpr char PFSPEC_SYSTEM_ZONE_FILE[] = "/etc/localtime";

// The system zone's name in the zone database: what the link
// /etc/localtime points to, from the last "zoneinfo/" on. The file itself
// when it is no link or points elsewhere.
void pfspec_system_zone_name(char *out, size_t size)
{
    char target[4096] = {};
    ssize_t n = readlink(PFSPEC_SYSTEM_ZONE_FILE, target, sizeof target - 1);
    const char *name = nullptr;
    if (n > 0) {
        target[n] = '\0';
        for (const char *p = target; (p = strstr(p, "zoneinfo/")) != nullptr; p += sizeof "zoneinfo/" - 1)
            name = p + sizeof "zoneinfo/" - 1;
    }
    snprintf(out, size, "%s", name != nullptr && *name != '\0' ? name : PFSPEC_SYSTEM_ZONE_FILE);
}

// Takes the command's zone once, before the first change of TZ.
void pfspec_command_zone_take()
{
    pfspec_command_zone &z = pfspec_cmdzone;
    if (z.taken)
        return;
    z.taken = true;
    const char *tz = getenv("TZ");
    if (tz == nullptr) {
        pfspec_system_zone_name(z.name, sizeof z.name);
        return;
    }
    // Kept whole, however long, so that it can be put back as it was; a copy
    // that fails leaves a name at least.
    z.tz = strdup(tz);
    snprintf(z.name, sizeof z.name, "%s", *tz != '\0' ? tz : "UTC");
    if (z.tz == nullptr)
        z.tz = z.name;
}

} // namespace

const char *pfspec_tz_command_name()
{
    pfspec_command_zone_take();
    return pfspec_cmdzone.name;
}

int pfspec_tz_set_command()
{
    pfspec_command_zone_take();
    int ret = pfspec_cmdzone.tz != nullptr ? setenv("TZ", pfspec_cmdzone.tz, 1) : unsetenv("TZ");
    if (ret != 0)
        return errno != 0 ? errno : ENOMEM;
    tzset();
    return 0;
}

int pfspec_tz_set(const char *zone_name)
{
    pfspec_command_zone_take();
    memset(pfspec_tzbuf, 0, sizeof pfspec_tzbuf);
    snprintf(pfspec_tzbuf, sizeof pfspec_tzbuf, "TZ=%s", zone_name);
    if (putenv(pfspec_tzbuf) != 0)
        return errno != 0 ? errno : ENOMEM;
    tzset();
    return 0;
}

void pfspec_tz_reread() { tzset(); }

char **pfspec_os_environment() { return environ; }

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

// ---- zone names the C library understands ------------------------------------

namespace {

// A zone abbreviation of a POSIX rule: three or more letters, or anything of
// letters, digits, "+" and "-" in angle brackets. Moves p past it.
bool tz_rule_name(const char *&p)
{
    const char *start = p;
    if (*p == '<') {
        ++p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '+' ||
               *p == '-')
            ++p;
        if (*p != '>' || p - start - 1 < 3)
            return false;
        ++p;
        return true;
    }
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
        ++p;
    return p - start >= 3;
}

// Digits of at most max_digits, their value at most max. Moves p past them.
bool tz_rule_number(const char *&p, int max_digits, int max)
{
    int v = 0;
    int n = 0;
    while (*p >= '0' && *p <= '9' && n < max_digits) {
        v = v * 10 + (*p++ - '0');
        ++n;
    }
    return n > 0 && v <= max;
}

// [+-]hh[:mm[:ss]], hours up to max_hours.
bool tz_rule_offset(const char *&p, int max_hours)
{
    if (*p == '+' || *p == '-')
        ++p;
    if (!tz_rule_number(p, 3, max_hours))
        return false;
    for (int i = 0; i < 2 && *p == ':'; ++i) {
        ++p;
        if (!tz_rule_number(p, 2, 59))
            return false;
    }
    return true;
}

// Jn, n or Mm.w.d, then an optional /time.
bool tz_rule_date(const char *&p)
{
    if (*p == 'J') {
        ++p;
        if (!tz_rule_number(p, 3, 365))
            return false;
    } else if (*p == 'M') {
        ++p;
        if (!tz_rule_number(p, 2, 12) || *p++ != '.' || !tz_rule_number(p, 1, 5) || *p++ != '.' ||
            !tz_rule_number(p, 1, 6))
            return false;
    } else if (!tz_rule_number(p, 3, 365)) {
        return false;
    }
    if (*p == '/') {
        ++p;
        return tz_rule_offset(p, 167);
    }
    return true;
}

// std offset [dst [offset] [,date[/time],date[/time]]], as POSIX writes a
// zone without the zone database.
bool tz_is_rule(const char *p)
{
    if (!tz_rule_name(p) || !tz_rule_offset(p, 24))
        return false;
    if (*p == '\0')
        return true;
    if (!tz_rule_name(p))
        return false;
    if (*p != ',' && *p != '\0' && !tz_rule_offset(p, 24))
        return false;
    if (*p == '\0')
        return true;
    return *p++ == ',' && tz_rule_date(p) && *p++ == ',' && tz_rule_date(p) && *p == '\0';
}

// A file of the zone database: it starts with the magic "TZif". Only those
// four bytes are read; a folder fails the read, and a FIFO named as a zone
// is not waited on.
bool tz_is_zone_file(const char *path)
{
    base_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return false;
    char magic[4] = {};
    size_t got = 0;
    while (got < sizeof magic) {
        ssize_t n = read(fd.get(), magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return memcmp(magic, "TZif", 4) == 0;
}

} // namespace

bool pfspec_tz_known(const char *name)
{
    if (name == nullptr)
        return false;
    if (*name == ':')
        ++name;
    if (*name == '\0')
        return false;
    if (tz_is_rule(name))
        return true;
    if (name[0] == '/')
        return tz_is_zone_file(name);
    // A name of the zone database never climbs out of it.
    for (const char *p = name; (p = strstr(p, "..")) != nullptr; p += 2)
        if ((p == name || p[-1] == '/') && (p[2] == '/' || p[2] == '\0'))
            return false;
    const char *dir = getenv("TZDIR");
    if (dir == nullptr || *dir == '\0')
        dir = "/usr/share/zoneinfo";
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < sizeof path && tz_is_zone_file(path);
}

int64_t pfspec_clock_ms()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
