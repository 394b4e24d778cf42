// Time zones on Windows. The C runtime knows no zone names (it reads
// TZ=Asia/Tokyo as a two-letter zone with US rules), so every local time
// goes through the zone reader (base_tzif.h) over the zone files installed
// with the programs (<install>\share\zoneinfo, or TZDIR), and TZ keeps the
// meaning it has on other systems. A zone file named from outside is read
// and checked once (pfspec_tzfile.cpp) and its zone handed to base_win from
// those bytes. Without TZ the system's zone applies,
// as a rule made from its current Windows settings.
//
// The reader gives glibc's results; what glibc does as a side effect is
// kept here as glibc keeps it: the zone variables (names, offset, daylight)
// are those of the zone last set, and the calendar-to-local search starts
// from the offset of the previous conversion, process-wide. Like glibc's
// mktime, pfspec_mktime reads TZ again when it changed; pfspec_localtime
// uses the zone last read.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "base/base_tzif.h"
#include "base/base_win.h"
#include "pfspec/pfspec.h"
#include "vekutil.h"

#include "pfspec/pfspec_services_os.h"

extern "C" char **_environ;

namespace {

// What glibc keeps beside the zone, for the zone read last: the zone
// variables and the offset the next calendar-to-local search starts from.
struct zone_side {
    unsigned generation = 0;  // the reading of base_win_zone they belong to
    const base_tz *zone = nullptr;
    int64_t guess = 0;
    pfspec_tz_vars vars{};
    std::string names[2];
};
zone_side g_zone;

std::string zone_dir()
{
    char install[MAX_PATH * 4] = {};
    return base_win_zone_folder(VekutilGetInstallPath(install, sizeof install) ? install : nullptr);
}

// Reads the zone of TZ (always, or only when it changed), and sets the
// zone variables anew when it was read.
void zone_read(bool always)
{
    unsigned generation = 0;
    const base_tz &zone = base_win_zone(zone_dir, always, &generation);
    g_zone.zone = &zone;
    if (generation == g_zone.generation)
        return;
    g_zone.generation = generation;
    g_zone.names[0] = zone.std_name;
    g_zone.names[1] = zone.dst_name;
    g_zone.vars = {{g_zone.names[0].data(), g_zone.names[1].data()}, zone.timezone, zone.daylight};
}

// The zone the command started in (pfspec_tz_command_name).
struct command_zone {
    bool taken = false;
    bool tz_set = false;
    std::string tz;
    std::string name;
};
command_zone g_command;

// Takes the command's zone once, before the first change of TZ. Without
// TZ its name is the system's own name of its zone ("Tokyo Standard
// Time"), which has no entry in the zone files.
void command_zone_take()
{
    if (g_command.taken)
        return;
    g_command.taken = true;
    const char *tz = getenv("TZ");
    if (tz != nullptr) {
        g_command.tz_set = true;
        g_command.tz = tz;
        g_command.name = *tz != '\0' ? tz : "UTC";
        return;
    }
    DYNAMIC_TIME_ZONE_INFORMATION dtzi{};
    char key[sizeof dtzi.TimeZoneKeyName * 2] = {};
    if (GetDynamicTimeZoneInformation(&dtzi) != TIME_ZONE_ID_INVALID)
        WideCharToMultiByte(CP_UTF8, 0, dtzi.TimeZoneKeyName, -1, key, sizeof key, nullptr, nullptr);
    g_command.name = *key != '\0' ? key : "the system's zone";
}

} // namespace

const char *pfspec_tz_command_name()
{
    command_zone_take();
    return g_command.name.c_str();
}

int pfspec_tz_set_command()
{
    command_zone_take();
    // "TZ=" alone removes the variable from the C runtime's environment.
    if (_putenv_s("TZ", g_command.tz_set ? g_command.tz.c_str() : "") != 0)
        return errno != 0 ? errno : ENOMEM;
    zone_read(true);
    return 0;
}

void pfspec_tz_reread() { zone_read(true); }

namespace {

// What a zone name was judged to be, kept for the life of the process; a
// zone file's zone is read from the bytes checked and handed to base_win,
// which takes it for this name instead of the path.
struct judged_zone {
    std::string name;
    std::string path;  // the file it was looked for at (TZDIR may change)
    int kind = PFSPEC_TZ_UNKNOWN;
    std::string why;
    bool outside = false;  // unknown, and a path outside the zone folder
};
std::vector<judged_zone> judged;
constexpr size_t JUDGED_MAX = 256;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_absolute(const char *name)
{
    return is_separator(name[0]) || (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
                                     name[1] == ':');
}

// A name of the zone database that climbs out of it.
bool climbs_out(const char *name)
{
    for (const char *p = name; (p = strstr(p, "..")) != nullptr; p += 2)
        if ((p == name || is_separator(p[-1])) && (is_separator(p[2]) || p[2] == '\0'))
            return true;
    return false;
}

std::string zone_path(const char *name)
{
    if (is_absolute(name))
        return name;
    if (climbs_out(name))
        return {};
    return zone_dir() + "/" + name;
}

// As the reader takes a TZ value: a file first, then a rule. The reader
// does not count leap seconds, so a file with them is refused.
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
        switch (pfspec_tz_file_read(path.c_str(), false, &data, &z.why)) {
        case pfspec_tz_file::zone: {
            base_tz zone;
            zone.name = given;
            if (!base_tz_parse_tzif(data.data(), data.size(), &zone)) {
                z.kind = PFSPEC_TZ_REFUSED;
                return z;
            }
            base_win_zone_checked(given, zone);
            z.kind = PFSPEC_TZ_FILE;
            return z;
        }
        case pfspec_tz_file::refused: z.kind = PFSPEC_TZ_REFUSED; return z;
        case pfspec_tz_file::none: break;
        }
    }
    base_tz_rule rule;
    if (base_tz_parse_rule(name, &rule)) {
        z.kind = PFSPEC_TZ_RULE;
        return z;
    }
    z.outside = is_absolute(name) || climbs_out(name);
    return z;
}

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
    beyond = std::move(z);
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
    command_zone_take();
    if (zone_name == nullptr || strlen(zone_name) > PFSPEC_TZNAME_MAX)
        return EINVAL;
    // A zone file is set from the bytes checked (base_win_zone_checked);
    // one refused, or a path to no zone file, never.
    const judged_zone &z = judged_of(zone_name);
    if (z.kind == PFSPEC_TZ_REFUSED)
        return EINVAL;
    if (z.outside)
        return ENOENT;
    if (_putenv_s("TZ", zone_name) != 0)
        return errno != 0 ? errno : ENOMEM;
    zone_read(true);
    return 0;
}

char **pfspec_os_environment() { return _environ; }

pfspec_tz_vars pfspec_tz_vars_save()
{
    zone_read(false);
    return g_zone.vars;
}

void pfspec_tz_vars_restore(const pfspec_tz_vars &vars) { g_zone.vars = vars; }

pfspec_tz_info pfspec_tz_describe(bool reread)
{
    zone_read(reread);
    return {getenv("TZ"), g_zone.vars.name[0], g_zone.vars.name[1], g_zone.vars.offset, g_zone.vars.daylight};
}

bool pfspec_localtime(int64_t t, struct tm *out)
{
    if (g_zone.zone == nullptr)
        zone_read(true);
    base_tz_local local{};
    if (out == nullptr || !base_tz_localtime(*g_zone.zone, t, &local))
        return false;
    *out = local.tm;
    return true;
}

int64_t pfspec_mktime(struct tm *tm)
{
    zone_read(false);
    return base_tz_mktime(*g_zone.zone, tm, &g_zone.guess);
}

int64_t pfspec_clock_ms()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns units since 1601.
    return static_cast<int64_t>(ticks / 10000ull) - 11644473600000ll;
}
