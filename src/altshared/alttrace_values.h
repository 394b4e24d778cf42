// What the frame and the pipeline of vekalttrace share about time
// corrections: the record of one correction per server, the reading of a
// duration in the units of -c ("-1h30m"), its text form, and the command's
// integer conversion that both readings use.
#pragma once

#include <cstdint>

// One correction per server, in the order of the server list. The record
// owns both arrays and every zone name (null: the zone in force), all from
// malloc, released by time_correction_values_free.
//
// With convert_to set (--convert-zones) the zones are converted instead of
// shifted: a server's times are read in its zone (null: the command's), its
// value is its clock error only, and the corrected times are written in the
// command's zone, whose name convert_to borrows from the platform layer for
// the life of the process.
//
// How the corrected times are written (only with convert_to: those times
// name instants): time_form TCV_TIME_ISO writes ISO 8601 with the UTC offset
// in force, write_utc writes them in UTC instead of the command's zone, and
// utc_zone tells that the zone they are written in is UTC itself (UTC, or a
// zone that never leaves offset 0 and has no daylight time), whose offset
// ISO 8601 writes as "Z".
//
// With corrections measured from the servers' clocks, uncertainty holds how
// far each may be off, in whole milliseconds (-1 for a typed one); null when
// none was measured. The record owns it too.
enum : int32_t { TCV_TIME_CLASSIC = 0, TCV_TIME_ISO = 1 };
struct time_correction_values {
    int32_t count;
    int32_t *values;   // milliseconds to add to a server's times
    char **tz_names;
    int32_t *uncertainty = nullptr;
    const char *convert_to = nullptr;
    int32_t time_form = TCV_TIME_CLASSIC;
    int32_t write_utc = 0;
    int32_t utc_zone = 0;
};

// A record of count entries, every value 0 and every zone name null; null when
// count is below 1 or memory is exhausted (nothing is left allocated then).
time_correction_values *time_correction_values_create(int32_t count);
// Releases the record, its arrays and every zone name, announcing each step
// at level 8; null is accepted.
void time_correction_values_free(time_correction_values *values);

// Results of time_correction_values_is_system_wide.
enum : int { TCV_ZONES_MIXED = 0, TCV_ZONES_NONE = 1, TCV_ZONES_ONE = 2, TCV_ZONES_INVALID = -1 };
// Whether one zone, or none, serves the first count servers: TCV_ZONES_NONE
// without names, TCV_ZONES_ONE for the same name everywhere, TCV_ZONES_MIXED
// otherwise, TCV_ZONES_INVALID for a null record or a count below 1. Entries
// beyond the record's own count are never read.
int time_correction_values_is_system_wide(const time_correction_values *values, int32_t count);

// Results of get_total_ms_of_dhms.
enum : int {
    DHMS_OK = 0,
    DHMS_NULL = 1,
    DHMS_EMPTY = 2,
    DHMS_NOMEM = 3,      // the working copy could not be made
    DHMS_SYNTAX = 4,     // a misplaced character, a unit given twice or a second sign
    DHMS_NO_SIGN = 5,    // neither a sign nor a digit
    DHMS_NO_UNIT = 6,    // no number with a unit
    DHMS_UNIT_OVERFLOW = 7,
    DHMS_TOTAL_OVERFLOW = 8,  // the total is outside 32 bits
    DHMS_TRAILING_DIGITS = 9, // digits after the last unit
};
// Reads a value such as "-1h30m" or "1d2h3m4s5ms" into milliseconds. A sign
// may lead, each unit may be given once in any order and units are
// case-insensitive. Digits after the last unit ("-4m30") are refused rather
// than dropped. *ms is written only on success.
int get_total_ms_of_dhms(const char *text, int32_t *ms);

// "+1 d 2 h 0 ms" in a process-wide buffer that the next call overwrites;
// null below one second.
const char *get_dhms_str_of_ms(int32_t ms);

// Results of str2int, in the order they are tested.
enum : int {
    STR2INT_OK = 0,
    STR2INT_NO_DIGITS = 2,
    STR2INT_TRAILING = 3,
    STR2INT_RANGE = 4,      // beyond 64 bits
    STR2INT_OVERFLOW = 5,   // above INT32_MAX
    STR2INT_UNDERFLOW = 6,  // below INT32_MIN
};
// Base-10 text to a 32-bit integer as strtoll reads it (leading white space
// and a sign accepted); the value is stored only with STR2INT_OK, when value
// is given. Each failure is logged with strtoll's errno. This is the
// command's own conversion rather than base_strtonum: its codes and lines are
// part of what the command documents, and it accepts leading blanks.
int str2int(const char *text, int32_t *value);
