// Time zones on Linux: TZ in the environment, the C library's zone
// variables and its conversions between calendar and local time. A zone
// file named from outside is read and checked first (pfspec_tzfile.cpp)
// and handed to the C library as a sealed memory file (memfd_create and
// /proc), never by its path.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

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
// The name the assignment was made for.
std::string pfspec_tzbuf_name;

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
    // TZ names the memory file of a zone set here: the name it was set by
    // is the one people know.
    const char *tz = getenv("TZ");
    if (tz != nullptr && tz == pfspec_tzbuf + 3)
        tz = pfspec_tzbuf_name.c_str();
    return {tz, tzname[0], tzname[1], static_cast<long>(timezone), daylight};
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

// What a zone name was judged to be, kept for the life of the process: a
// zone file's checked bytes live in a sealed memory file, which the C
// library reads through its descriptor link (TZ=/proc/self/fd/N), so that
// what it converts is what was checked, whatever happens at the path since.
struct judged_zone {
    std::string name;
    std::string path;       // the file it was looked for at (TZDIR may change)
    int kind = PFSPEC_TZ_UNKNOWN;
    std::string why;
    int fd = -1;            // the memory file of a zone file
    bool outside = false;   // unknown, and a path the C library would open outside the zone folder
};
std::vector<judged_zone> judged;
// Names are few (a zone per server); past this many the rest are judged
// again at every use, and a zone file past it is refused.
constexpr size_t JUDGED_MAX = 256;

// The checked bytes in a memory file that nothing can change any more.
int sealed_copy(const std::vector<unsigned char> &data)
{
    base_fd fd(memfd_create("vek-zone", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0 || !base_write_all(fd.get(), data.data(), data.size()) ||
        fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return -1;
    return fd.release();
}

// A name of the zone database that climbs out of it.
bool climbs_out(const char *name)
{
    for (const char *p = name; (p = strstr(p, "..")) != nullptr; p += 2)
        if ((p == name || p[-1] == '/') && (p[2] == '/' || p[2] == '\0'))
            return true;
    return false;
}

// The file the C library would read for a TZ value (its leading ":"
// dropped): a path as it stands, else a name below TZDIR or the system's
// zone folder. Empty for a name that climbs out of the folder.
std::string zone_path(const char *name)
{
    if (name[0] == '/')
        return name;
    if (climbs_out(name))
        return {};
    const char *dir = getenv("TZDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
}

judged_zone judge(const char *given, const std::string &path)
{
    judged_zone z;
    z.name = given;
    z.path = path;
    const char *name = *given == ':' ? given + 1 : given;
    if (*name == '\0')
        return z;
    if (!path.empty()) {
        std::vector<unsigned char> data;
        switch (pfspec_tz_file_read(path.c_str(), true, &data, &z.why)) {
        case pfspec_tz_file::zone:
            z.fd = sealed_copy(data);
            if (z.fd < 0) {
                z.kind = PFSPEC_TZ_REFUSED;
                z.why = std::string("no memory file for the zone ") + path + ": " + strerror(errno);
                return z;
            }
            z.kind = PFSPEC_TZ_FILE;
            return z;
        case pfspec_tz_file::refused: z.kind = PFSPEC_TZ_REFUSED; return z;
        case pfspec_tz_file::none: break;
        }
    }
    if (tz_is_rule(name)) {
        z.kind = PFSPEC_TZ_RULE;
        return z;
    }
    z.outside = name[0] == '/' || climbs_out(name);
    return z;
}

// The judgment of a name, made once.
const judged_zone &judged_of(const char *name)
{
    std::string path = zone_path(*name == ':' ? name + 1 : name);
    for (const judged_zone &z : judged)
        if (z.name == name && z.path == path)
            return z;
    judged_zone z = judge(name, path);
    if (judged.size() < JUDGED_MAX) {
        judged.push_back(std::move(z));
        return judged.back();
    }
    static judged_zone beyond;
    if (z.fd >= 0)
        close(z.fd);
    beyond = std::move(z);
    if (beyond.kind == PFSPEC_TZ_FILE) {
        beyond.kind = PFSPEC_TZ_REFUSED;
        beyond.why = "more zones than one run can keep";
    }
    return beyond;
}

} // namespace

int pfspec_tz_check(const char *name, char *why, size_t size)
{
    if (why != nullptr && size > 0)
        *why = '\0';
    if (name == nullptr)
        return PFSPEC_TZ_UNKNOWN;
    const judged_zone &z = judged_of(name);
    if (why != nullptr && size > 0)
        snprintf(why, size, "%s", z.why.c_str());
    return z.kind;
}

bool pfspec_tz_known(const char *name)
{
    int kind = pfspec_tz_check(name, nullptr, 0);
    return kind == PFSPEC_TZ_FILE || kind == PFSPEC_TZ_RULE;
}

int pfspec_tz_set(const char *zone_name)
{
    pfspec_command_zone_take();
    if (zone_name == nullptr)
        return EINVAL;
    const judged_zone &z = judged_of(zone_name);
    if (z.kind == PFSPEC_TZ_REFUSED)
        return EINVAL;
    if (z.outside)
        return ENOENT;
    memset(pfspec_tzbuf, 0, sizeof pfspec_tzbuf);
    if (z.kind == PFSPEC_TZ_FILE)
        snprintf(pfspec_tzbuf, sizeof pfspec_tzbuf, "TZ=/proc/self/fd/%d", z.fd);
    else
        snprintf(pfspec_tzbuf, sizeof pfspec_tzbuf, "TZ=%s", zone_name);
    pfspec_tzbuf_name = zone_name;
    if (putenv(pfspec_tzbuf) != 0)
        return errno != 0 ? errno : ENOMEM;
    tzset();
    return 0;
}

int64_t pfspec_clock_ms()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
