// Time strings "YYYY/MM/DD hh:mm:ss.mmm", their conversion in the process time
// zone, shifting by milliseconds and differences. No logging: every routine
// returns a code and leaves its outputs untouched on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/base_time.h"

constexpr int VEKTIME_STR_LEN = static_cast<int>(BASE_TIME_STR_LEN);
constexpr int VEKTIME_STR_SIZE = static_cast<int>(BASE_TIME_STR_SIZE);
// Marks an alert whose time cannot be used; it passes vektime_check_str.
#define VEKTIME_INVALID_STR "0000/00/00 00:00:00.000"

struct vektime_value {
    int64_t sec;  // calendar seconds
    int32_t msec;
};

enum : int {
    VEKTIME_OK = 0,
    VEKTIME_ERR_PARAM = 1,       // a null argument, or an output size of 0
    VEKTIME_ERR_SHORT = 2,       // a string shorter than 23 characters
    VEKTIME_ERR_TZLEN = 3,       // a zone name longer than 252 characters
    VEKTIME_ERR_RANGE = 4,       // a difference beyond 32 bits of milliseconds
    VEKTIME_ERR_MKTIME = 5,      // local time to calendar time failed
    VEKTIME_ERR_LOCALTIME = 6,   // calendar time to local time failed
    VEKTIME_ERR_PUTENV = 8,      // the zone could not be put into the environment
    VEKTIME_CHK_NULL = 21,       // vektime_check_str: a null string
    VEKTIME_CHK_SHORT = 22,      // shorter than 23 characters
    VEKTIME_CHK_SEPARATOR = 23,  // a separator out of place
    VEKTIME_CHK_DIGIT = 24,      // a non-digit where a digit belongs
    VEKTIME_CHK_RANGE = 25,      // vektime_check_fields: a field out of its calendar range
};

// Structural check of the first 23 characters: separators and digit
// positions, VEKTIME_OK or a VEKTIME_CHK_* code. Field ranges are not
// checked, so the marker of unusable times and month 13 both pass.
int vektime_check_str(const char *str);
// vektime_check_str, then the calendar: year 1 to 9999, month 1 to 12, a day
// that month has (2026/02/30 has none), hour 0 to 23, minute and second 0 to
// 59. Only the first 23 characters count. No zone is asked, so a time that
// the process zone skips passes. VEKTIME_OK, a code of vektime_check_str or
// VEKTIME_CHK_RANGE.
int vektime_check_fields(const char *str);

// vektime_check_fields that also stores, on success, the time's fields
// counted as if they were UTC (milliseconds since 1970-01-01 of a clock that
// knows no zone) in *wall_ms.
int vektime_check_fields_ms(const char *str, int64_t *wall_ms);

// Converts a time string into calendar seconds and its millisecond field,
// after making zone_name the process zone when it is given (the zone stays
// set). The fields are read as the C library reads them and normalised by
// the conversion; the shape is not checked. VEKTIME_OK, VEKTIME_ERR_PARAM,
// VEKTIME_ERR_SHORT, a code of vektime_set_tzname or VEKTIME_ERR_MKTIME.
int vektime_get_from_str(vektime_value *out, const char *str, const char *zone_name);
// vektime_get_from_str behind vektime_check_str, whose code comes first.
int vektime_get_from_str_s(vektime_value *out, const char *str, const char *zone_name);

// Writes str shifted by offset_ms into out (size bytes, always terminated).
// An offset of 0 copies str verbatim without parsing or touching the zone.
// Otherwise the shift is one of absolute time: str is read as wall-clock time
// of the process zone (or of zone_name, which stays set), moved, and written
// back in the same zone. VEKTIME_OK, VEKTIME_ERR_PARAM, VEKTIME_ERR_SHORT
// (checked only when the string has to be parsed, and never read past its
// terminator), a code of vektime_set_tzname, VEKTIME_ERR_MKTIME or
// VEKTIME_ERR_LOCALTIME.
int vektime_correct(char *out, size_t size, const char *str, int32_t offset_ms, const char *zone_name);

// Stores b minus a in milliseconds. VEKTIME_OK, VEKTIME_ERR_PARAM,
// VEKTIME_ERR_RANGE beyond the signed 32-bit range (about 24 days), or the
// errno value that difftime left with a zero result.
int vektime_diff(int32_t *out, const vektime_value *a, const vektime_value *b);

// How a wall-clock time lies in its zone (vektime_to_instant).
enum : int {
    VEKTIME_LOCAL_ONCE = 0,   // the zone shows it once
    VEKTIME_LOCAL_TWICE = 1,  // twice: in the hour the clocks are put back (autumn)
    VEKTIME_LOCAL_NEVER = 2,  // never: in the hour the clocks skip (spring)
};

// Reads str as a wall-clock time of the process zone and stores the instant
// it names in *ms, milliseconds since 1970-01-01 00:00:00 UTC. The fields are
// read and normalised as vektime_get_from_str reads them, but the zone's
// rules alone decide daylight time: the override of vektime_set_isdst does
// not apply. A time the zone shows twice or never is read with the UTC offset
// in force before the change: of two, the first (still daylight time); a
// skipped time lands as far after the change as it lies after the start of
// the gap (02:30 in a gap from 02:00 to 03:00 becomes 03:30). *kind tells
// which case it was (VEKTIME_LOCAL_*), and *other_ms, when given, holds the
// other reading: the second of two times, the reading of a skipped time with
// the offset after the change, or the same instant. The shape is not
// checked. VEKTIME_OK, VEKTIME_ERR_PARAM, VEKTIME_ERR_SHORT or
// VEKTIME_ERR_MKTIME for a time the platform cannot convert.
int vektime_to_instant(const char *str, int64_t *ms, int *kind, int64_t *other_ms);
// Writes the instant ms as a wall-clock time of the process zone into out
// (size bytes, always terminated). VEKTIME_OK, VEKTIME_ERR_PARAM or
// VEKTIME_ERR_LOCALTIME. With wall_ms given, the written time's fields
// counted as if they were UTC are stored there too when its year lies in 1
// to 9999 (and *wall_ms is left alone otherwise).
int vektime_from_instant(char *out, size_t size, int64_t ms, int64_t *wall_ms = nullptr);
// How the process zone shows the wall-clock time whose fields, counted as if
// they were UTC, are wall_ms (VEKTIME_LOCAL_*), as vektime_to_instant would
// tell of its text, without reading a text. VEKTIME_OK or
// VEKTIME_ERR_MKTIME.
int vektime_wall_kind(int64_t wall_ms, int *kind);
// The instant the process zone's wall-clock time wall_ms (its fields counted
// as if they were UTC) names, read as vektime_to_instant reads a text, and
// how the zone shows it (VEKTIME_LOCAL_*). VEKTIME_OK, VEKTIME_ERR_PARAM or
// VEKTIME_ERR_MKTIME.
int vektime_wall_to_instant(int64_t wall_ms, int64_t *ms, int *kind);
// Makes the zone the command started in the process time zone again (TZ as
// it was, or none when it was unset), for every later conversion.
// VEKTIME_OK or VEKTIME_ERR_PUTENV.
int vektime_set_command_zone();
// The daylight flag that vektime_set_isdst stored last (-1 at start).
int32_t vektime_get_isdst();

// Makes zone_name the process time zone, for every later conversion. Only the
// length is checked: what the C library makes of the name is the zone.
// VEKTIME_OK, VEKTIME_ERR_PARAM, VEKTIME_ERR_TZLEN (the zone is left as it
// was) or VEKTIME_ERR_PUTENV. The measured offsets are kept when the name is
// the one already in force.
int vektime_set_tzname(const char *zone_name);
// The daylight flag of every later local-to-calendar conversion: -1 lets the
// zone decide, 0 forces standard time, a positive value daylight time.
void vektime_set_isdst(int32_t isdst);

// How often the conversions were answered from the cache of zone offsets
// (hits), had to ask the C library (misses), and how often an offset span was
// measured (fills). For tests and diagnostics only.
struct vektime_cache_stats {
    uint64_t hits;
    uint64_t misses;
    uint64_t fills;
};
vektime_cache_stats vektime_get_cache_stats();
