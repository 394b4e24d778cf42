// Correction values: per-server offsets in milliseconds and zone names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "altshared/alttrace_values.h"

struct server_names;

// The record of a -c list: one value per token (separated by runs of ":",
// "|", "," or blanks), in server order, each plain milliseconds or a
// day/hour/minute/second value. count is the number of tokens read, which the
// caller compares with the server count. Null for a null text, a server count
// below 1, more tokens than servers or a token that neither reading accepts;
// nothing is left allocated then.
//
// With measured (server_count flags, all 0 on entry), an item "now" (any
// letter case) stands for a server whose correction is measured: its flag is
// set and its value is 0. Without it, "now" is refused as any other word.
time_correction_values *get_time_correction_values(const char *text, int32_t server_count,
                                                   uint8_t *measured = nullptr);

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
// separates them) that the system does not know as a zone, or whose zone file
// it refuses, in a buffer that the next call overwrites; null when every name
// is known ("local" is). *refused (when given) is then the reason of a
// refused zone file ("... is no whole zone file: ..."), or null for a name
// that is no zone at all.
const char *alttrace_first_unknown_zone(const char *text, const char **refused = nullptr);

// Results of set_tznames_of_time_correction_values.
enum : int { TZNAMES_OK = 0, TZNAMES_NULL = 6, TZNAMES_BAD_LIST = 16, TZNAMES_NOMEM = 255 };
// Attaches the zone names of a "#", "|" or blank separated list: one name per
// server, or one name that serves all of them; "local" leaves a server's name
// null, in the zone the command started in. TZNAMES_BAD_LIST for no name,
// too many or too few. Names stored before a failure stay in the record,
// which its owner frees.
int set_tznames_of_time_correction_values(time_correction_values *values, const char *text);

// Prints the "[Time correction]" summary on standard error: every server's
// name and value in columns sized to the longest name and widest value, with
// the day/hour/minute/second form when the value reaches a second.
void show_time_correction_values(const server_names *names, const time_correction_values *values);

// Results of check_time_correction_chars.
enum : int { TCCHARS_OK = 0, TCCHARS_NULL = 1, TCCHARS_REFUSED = 2 };
// Whether every byte of text may appear in a -c value: digits, space, "+",
// ",", "-", ":", "|" and the letters d, h, m, s in either case, and the
// letters of an item that is the word "now" as a whole (in any case), which
// stands for a measured server in a list such as "0,now,now".
int check_time_correction_chars(const char *text);

// The zone of each of count servers that a zone list gives, as
// set_tznames_of_time_correction_values stores them but without a line in
// the trace log: one name for all, or one per server; "" for a server in
// the zone the command started in (no list, or "local"). False, zones
// unspecified, for a list of another length or when memory is exhausted.
bool alttrace_zone_list(const char *text, int32_t count, std::vector<std::string> *zones);
