// Time zones without the C library: a reader of the zone database's binary
// files (TZif, versions 1 to 4) and of POSIX zone rules ("JST-9",
// "EST5EDT,M3.2.0,M11.1.0"), and the conversions between calendar seconds
// and local time over them.
//
// For systems whose C library knows no zone names (the Windows runtime reads
// TZ=Asia/Tokyo as a two-letter zone with US rules). The results are those of
// the GNU C library for the same TZ value and zone files, field for field,
// so that a run gives the same times on both systems; the differential test
// (tests/unit/test_base_tzif.cpp) holds the reader to that hour by hour:
//
// - A TZ value names a file below the zone folder (or an absolute path; a
//   leading ":" is dropped). When there is no such file it is read as a
//   POSIX rule; a rule with daylight time but no dates takes the US rules,
//   as glibc does without a "posixrules" file (glibc moves that file's
//   transitions to the rule's offsets, which the reader does not do: such
//   rules differ before 2007). A value that is neither is UTC under the name
//   it starts with.
// - Before a file's first transition its first standard-time type applies;
//   from its last transition on, the rule at the end of the file.
// - base_tz_mktime searches as glibc's mktime does, from the offset of the
//   previous call, so that a time that occurs twice resolves the same way,
//   and a requested tm_isdst that the time does not have is met with the
//   offset of the nearest time that has it.
//
// Portable C++ (no system header but the C library's): it sits below the
// platform layer, which feeds it the TZ value and the zone folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One local time type: the offset east of UTC, daylight or not, and the
// abbreviation.
struct base_tz_type {
    int32_t utoff = 0;
    bool isdst = false;
    std::string abbr;
};

// The rule of a POSIX TZ value: standard time, and optionally daylight time
// with the dates that start and end it in each year.
struct base_tz_rule {
    // A date of the rule: Jn (day 1 to 365, no February 29), n (day 0 to
    // 365) or Mm.w.d (day d of week w of month m; week 5 is the last), and
    // the local time of day of the change in seconds (-167 h to 167 h).
    struct date {
        enum kind_t { JULIAN1, JULIAN0, MONTH } kind = MONTH;
        int day = 0;
        int month = 0;
        int week = 0;
        int32_t secs = 7200;
    };
    base_tz_type std_type;
    base_tz_type dst_type;
    bool has_dst = false;
    date start;  // in standard time
    date end;    // in daylight time
};

struct base_tz {
    std::string name;                  // the TZ value it was made from
    std::vector<int64_t> transitions;  // ascending, UTC seconds
    std::vector<uint8_t> type_of;      // the type that starts at each transition
    std::vector<base_tz_type> types;
    bool has_rule = false;  // a rule applies from the last transition on (or always)
    base_tz_rule rule;
    // What the C library's tzname, timezone and daylight hold once the zone
    // is set (before any conversion updates them).
    std::string std_name;
    std::string dst_name;
    long timezone = 0;  // seconds west of UTC
    int daylight = 0;
};

// A local time with what struct tm cannot carry everywhere.
struct base_tz_local {
    struct tm tm;
    int32_t utoff;     // seconds east of UTC
    const char *abbr;  // owned by the zone
};

// Checks that data is one whole, consistent TZif file, as the format's
// description (RFC 8536) asks: a header whose counts the file holds, of
// version 2 and later a second one with its 64-bit data, transitions and
// leap seconds in ascending order, every type index, offset, flag and
// abbreviation within its bounds, and of version 2 and later the footer, a
// zone rule that ends the file. Leap seconds are taken. False with the
// reason in *why (when given) for people: "it ends after 100 bytes, where
// its counts need 2310".
bool base_tz_check_tzif(const unsigned char *data, size_t size, std::string *why = nullptr);
// Checks data as base_tz_check_tzif does and reads it into out (the 64-bit
// data of version 2 and later, else the 32-bit data). Files with leap
// seconds are refused too: the conversions here do not count them.
bool base_tz_parse_tzif(const unsigned char *data, size_t size, base_tz *out, std::string *why = nullptr);
// Reads a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3" into out. False
// when it is not one as a whole.
bool base_tz_parse_rule(const char *text, base_tz_rule *out);

// How base_tz_load understood a TZ value.
enum class base_tz_source { file, rule, unknown };
// Makes a zone of a TZ value the way glibc's tzset does: a file of the
// folder (zoneinfo_dir, "/" and the value; an absolute path as it is), else
// a rule, else UTC named after the value. "" and ":" are UTC. Reads at most
// 1 MiB of a file.
base_tz_source base_tz_load(const char *tz_value, const char *zoneinfo_dir, base_tz *out);
// The zone UTC as glibc has it with TZ unset and no local zone file.
void base_tz_utc(base_tz *out);

// Calendar seconds to local time in zone; false outside the years glibc
// can represent in an int tm_year.
bool base_tz_localtime(const base_tz &zone, int64_t t, base_tz_local *out);
// Local time to calendar seconds, normalising tm's fields (tm_wday and
// tm_yday are outputs only) as glibc's mktime does: -1 when it cannot be
// represented. *guess is the offset of the previous call (seconds, 0 at
// first), which the search starts from; it is updated on success.
int64_t base_tz_mktime(const base_tz &zone, struct tm *tm, int64_t *guess);

// The zone of a Windows system as a POSIX rule, from the fields of its
// TIME_ZONE_INFORMATION: the bias (minutes west of UTC) of standard and
// daylight time, and each change as month (1 to 12, 0 for none), week of
// the month (1 to 5, 5 the last), weekday (0 Sunday) and the local time of
// day as hour * 100 + minute. Windows keeps only the rules of the current year, which the rule
// then applies to every year. Names are "<+HHMM>" forms of the offsets.
std::string base_tz_rule_from_windows(long bias, long std_bias, long dst_bias, const int std_date[4],
                                      const int dst_date[4]);
