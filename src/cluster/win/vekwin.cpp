// The Windows cluster layer's shared helpers: object names of the
// installation, processes by pid, local time.

#include "cluster/win/vekwin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/base_tzif.h"
#include "vekutil.h"

namespace {

// Turns installation paths, pids, timestamps and Windows error codes into values the cluster code
// can compare or report. Object names come from hashing the resolved installation path and
// escaping the caller's name behind it. A creation time obtained for a pid can be handed back
// later with that pid, so that liveness is judged for the same process and not for a successor.
// Local time goes through one cached zone, shared by the whole process and reloaded when TZ
// differs from the value it was loaded for.
constexpr const char GLOBAL_PREFIX[] = "Global\\";
constexpr size_t GLOBAL_PREFIX_LEN = sizeof GLOBAL_PREFIX - 1;

// FNV-1a over the full path, letters folded: Windows paths are case-blind.
uint64_t path_hash(const char *path)
{
    uint64_t h = 1469598103934665603ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p != 0; ++p) {
        // Only ASCII letters fold; other bytes enter the hash as they are. With the slash step
        // below, "C:\Vek" and "c:/vek" give the same hash.
        unsigned char c = *p >= 'A' && *p <= 'Z' ? static_cast<unsigned char>(*p - 'A' + 'a') : *p;
        if (c == '\\')
            c = '/';
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

// The zone last read, and the TZ value it was read for.
struct process_zone {
    bool loaded = false;
    // Tells an unset TZ from an empty one, since tz is "" for both.
    bool tz_set = false;
    std::string tz;
    base_tz zone;
};
process_zone g_zone;

// The system's zone as a rule, for a process without TZ.
std::string system_zone_rule()
{
    TIME_ZONE_INFORMATION tzi{};
    if (GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID)
        return "UTC0";
    // Month, week of the month, weekday, then the time as hhmm: 2:30 becomes 230.
    const int std_date[4] = {tzi.StandardDate.wMonth, tzi.StandardDate.wDay, tzi.StandardDate.wDayOfWeek,
                             tzi.StandardDate.wHour * 100 + tzi.StandardDate.wMinute};
    const int dst_date[4] = {tzi.DaylightDate.wMonth, tzi.DaylightDate.wDay, tzi.DaylightDate.wDayOfWeek,
                             tzi.DaylightDate.wHour * 100 + tzi.DaylightDate.wMinute};
    return base_tz_rule_from_windows(tzi.Bias, tzi.StandardBias, tzi.DaylightBias, std_date, dst_date);
}

} // namespace

bool vekwin_object_name(const char *name, char *out, size_t size)
{
    if (name == nullptr || out == nullptr || size == 0) {
        errno = EINVAL;
        return false;
    }
    char install[MAX_PATH * 4] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return false;
    char full[MAX_PATH * 4] = {};
    // Resolves relative parts, so that different spellings of one directory hash alike. A result
    // of 0 is a failure and one of at least the buffer size means it did not fit; the path then
    // serves as given.
    DWORD n = GetFullPathNameA(install, sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full)
        snprintf(full, sizeof full, "%s", install);

    // The prefix is split off first, because its backslash must stay while a later one becomes
    // %5C. "Global\a b" ends up as "Global\vek.<16 digits>.a%20b".
    bool global = strncmp(name, GLOBAL_PREFIX, GLOBAL_PREFIX_LEN) == 0;
    const char *base = global ? name + GLOBAL_PREFIX_LEN : name;
    std::string text = global ? GLOBAL_PREFIX : "";
    char head[32];
    snprintf(head, sizeof head, "vek.%016llx.", static_cast<unsigned long long>(path_hash(full)));
    text += head;
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(base); *p != 0; ++p) {
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_' ||
                     *p == '-' || *p == '.';
        if (plain) {
            text += static_cast<char>(*p);
        } else {
            // "%" is itself escaped, as %25, so two different names cannot become the same text.
            text += '%';
            text += HEX[*p >> 4];
            text += HEX[*p & 0x0f];
        }
    }
    // MAX_PATH is the limit of a kernel object's name.
    if (text.size() >= size || text.size() >= MAX_PATH) {
        errno = ENAMETOOLONG;
        return false;
    }
    // The size test above left room for the NUL copied here; out is untouched on failure.
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

uint64_t vekwin_process_start(DWORD pid)
{
    vekwin_handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid())
        return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user))
        return 0;
    // Widened before the shift, which a 32-bit value could not take. High 1 and low 5 give
    // 4294967301.
    return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

bool vekwin_process_alive(DWORD pid, uint64_t start)
{
    if (pid == 0)
        return false;
    vekwin_handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!h.valid())
        return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's live process
    // An ended process can still be opened while someone holds a handle to it, so opening proves
    // nothing; its handle is signalled once it ends. The zero timeout only polls, and the wait
    // needs SYNCHRONIZE.
    if (WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0)
        return false;
    // Without a start time, any running process with this pid counts.
    if (start == 0)
        return true;
    FILETIME created{}, exited{}, kernel{}, user{};
    // An unreadable creation time counts as alive, not as a mismatch.
    if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user))
        return true;
    return ((uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime) == start;
}

bool vekwin_localtime(int64_t t, struct tm *out)
{
    const char *tz = getenv("TZ");
    bool tz_set = tz != nullptr;
    // TZDIR and the system's zone are consulted only inside this branch, so a change of either
    // alone does not reload the zone.
    if (!g_zone.loaded || g_zone.tz_set != tz_set || (tz_set && g_zone.tz != tz)) {
        std::string dir;
        const char *tzdir = getenv("TZDIR");
        if (tzdir != nullptr && *tzdir != '\0') {
            dir = tzdir;
        } else {
            char install[MAX_PATH * 4] = {};
            if (VekutilGetInstallPath(install, sizeof install))
                dir = std::string(install) + "/share/zoneinfo";
        }
        std::string value = tz_set ? tz : system_zone_rule();
        base_tz_load(value.c_str(), dir.c_str(), &g_zone.zone);
        g_zone.loaded = true;
        g_zone.tz_set = tz_set;
        // Keeps the TZ value itself, not the rule derived from the system, since the next call
        // compares against TZ.
        g_zone.tz = tz_set ? tz : "";
    }
    base_tz_local local{};
    if (!base_tz_localtime(g_zone.zone, t, &local))
        return false;
    *out = local.tm;
    return true;
}

int vekwin_errno(DWORD err)
{
    // Sharing and lock conflicts report as EACCES, like a denied access. Codes not listed, 0
    // included, become EIO, so call this only after a failure.
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIRECTORY: return ENOTDIR;
    default: return EIO;
    }
}
