// Correction values: per-server offsets in milliseconds and zone names.
#pragma once

#include <cstdint>

struct server_names;

// One correction per server, in the order of the server list. The record
// owns both arrays and every zone name (null: the zone in force), all from
// malloc, released by time_correction_values_free.
struct time_correction_values {
    int32_t count;
    int32_t *values;   // milliseconds to add to a server's times
    char **tz_names;
};

// A record of count entries, every value 0 and every zone name null; null when
// count is below 1 or memory is exhausted (nothing is left allocated then).
time_correction_values *time_correction_values_create(int32_t count);
// Releases the record, its arrays and every zone name, announcing each step
// at level 8; null is accepted.
void time_correction_values_free(time_correction_values *values);

// The record of a -c list: one value per token (separated by runs of ":",
// "|", "," or blanks), in server order, each plain milliseconds or a
// day/hour/minute/second value. count is the number of tokens read, which the
// caller compares with the server count. Null for a null text, a server count
// below 1, more tokens than servers or a token that neither reading accepts;
// nothing is left allocated then.
time_correction_values *get_time_correction_values(const char *text, int32_t server_count);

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

// What the reason lines tell a user who typed a correction or a zone the
// command cannot read.
#define ALTTRACE_CORRECTION_FORMS                                                              \
    "give one value per server, separated by commas: milliseconds such as -1500, or days, "  \
    "hours, minutes, seconds and milliseconds such as +1h30m, -2s500ms or 1d (d, h, m, s, ms), " \
    "or now"
#define ALTTRACE_ZONE_FORMS                                                                     \
    "give a name of the zone database such as Europe/Berlin, a POSIX rule such as JST-9 or "   \
    "EST5EDT,M3.2.0,M11.1.0, or local"

// The first name of a zone list (separated as set_tznames_of_time_correction_values
// separates them) that the system does not know as a zone, in a buffer that the
// next call overwrites; null when every name is known.
const char *alttrace_first_unknown_zone(const char *text);

// Results of set_tznames_of_time_correction_values.
enum : int { TZNAMES_OK = 0, TZNAMES_NULL = 6, TZNAMES_BAD_LIST = 16, TZNAMES_NOMEM = 255 };
// Attaches the zone names of a "#", "|" or blank separated list: one name per
// server, or one name that serves all of them. TZNAMES_BAD_LIST for no name,
// too many or too few. Names stored before a failure stay in the record,
// which its owner frees.
int set_tznames_of_time_correction_values(time_correction_values *values, const char *text);

// Results of time_correction_values_is_system_wide.
enum : int { TCV_ZONES_MIXED = 0, TCV_ZONES_NONE = 1, TCV_ZONES_ONE = 2, TCV_ZONES_INVALID = -1 };
// Whether one zone, or none, serves the first count servers: TCV_ZONES_NONE
// without names, TCV_ZONES_ONE for the same name everywhere, TCV_ZONES_MIXED
// otherwise, TCV_ZONES_INVALID for a null record or a count below 1. Entries
// beyond the record's own count are never read.
int time_correction_values_is_system_wide(const time_correction_values *values, int32_t count);

// Prints the "[Time correction]" summary on standard error: every server's
// name and value in columns sized to the longest name and widest value, with
// the day/hour/minute/second form when the value reaches a second.
void show_time_correction_values(const server_names *names, const time_correction_values *values);
// "+1 d 2 h 0 ms" in a process-wide buffer that the next call overwrites;
// null below one second.
const char *get_dhms_str_of_ms(int32_t ms);
