// The filter of the sorted alert list: the time window of the corrected
// times and the server, type, module and message an alert must have to be
// written. It runs after the correction and the sort and before the writer,
// and hands the writer a compact list of the entries it keeps, so that what
// the writers measure (the widths of txt and md, the totals of html) is
// what they show.
//
// Times are the strings of the Time column, "YYYY/MM/DD hh:mm:ss.mmm",
// compared byte by byte: for that fixed width the byte order is the time
// order, so a bound is written in the same form and never converted back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "altio/altio_sorted_alert.h"
#include "base/base.h"
#include "base/base_reasons.h"
#include "base/base_time.h"
#include "pfspec/pfspec.h"

struct server_names;

// The type codes an alert may carry, as bits of altio_filter::types.
enum : uint32_t {
    ALTIO_FILTER_ERROR = 1u << 0,        // type "1"
    ALTIO_FILTER_WARNING = 1u << 1,      // type "2"
    ALTIO_FILTER_INFORMATION = 1u << 2,  // type "3"
};

struct altio_filter_regex_deleter {
    void operator()(pfspec_regex *re) const { pfspec_regex_free(re); }
};

// One pattern of --grep: as typed (borrowed from the argument vector) and
// compiled.
struct altio_filter_grep {
    const char *pattern = nullptr;
    std::unique_ptr<pfspec_regex, altio_filter_regex_deleter> regex;
};

// How long the --grep patterns may take over all the alerts of a run, unless
// --grep-timeout says otherwise: a bound on the run, and with it on the
// guard it holds, far above what patterns take over ordinary messages (a
// million of them in about a second).
constexpr int32_t ALTIO_GREP_TIMEOUT_MS = 10000;

// What the filter options asked for. Lists and the pattern are borrowed from
// the argument vector, which outlives the run; the rest is owned. A criterion
// that is absent keeps every alert; the criteria combine with AND, the values
// of one list with OR, the patterns of several --grep with AND, and a message
// that matches any pattern of --exclude is left out.
struct altio_filter {
    // Bounds of the corrected time, both inclusive; "" leaves that end open.
    // Compared as texts with the corrected times, unless by_instant: then
    // they are words for people (in the run's time form), and since_ms and
    // until_ms are compared with the alerts' instants (--convert-zones).
    char since[BASE_TIME_ISO_SIZE] = {};
    char until[BASE_TIME_ISO_SIZE] = {};
    bool by_instant = false;
    int64_t since_ms = INT64_MIN;
    int64_t until_ms = INT64_MAX;
    // --around and --span, until the options are all read and the window is
    // known; around is "" without --around.
    char around[BASE_TIME_STR_SIZE] = {};
    int32_t span_ms = 60000;
    const char *span_text = nullptr;  // null: the default span
    // The times as typed, for the trace log.
    const char *since_text = nullptr;
    const char *until_text = nullptr;
    const char *around_text = nullptr;

    const char *servers = nullptr;  // comma-separated names, as typed
    // After altio_filter_resolve_servers: one flag per server of the list.
    base_heap_ptr<uint8_t[]> server_wanted;
    int32_t server_count = 0;
    const char *types_text = nullptr;
    uint32_t types = 0;               // ALTIO_FILTER_* bits; 0: every type
    const char *modules = nullptr;    // comma-separated module names, as typed
    std::vector<altio_filter_grep> greps;  // in the order given; a message must match each
    std::vector<altio_filter_grep> excludes;  // in the order given; a message may match none
    // The time the patterns may take over the whole list (--grep-timeout).
    int32_t grep_timeout_ms = ALTIO_GREP_TIMEOUT_MS;
};

// A filter that keeps every alert, for the options to fill; null when memory
// is exhausted. Released with altio_filter_free, which accepts null.
altio_filter *altio_filter_create();
void altio_filter_free(altio_filter *filter);

// ---- reading the options ---------------------------------------------------

// Results of altio_filter_parse_time and altio_filter_parse_span.
enum : int {
    ALTIO_TIME_OK = 0,
    ALTIO_TIME_SYNTAX = 1,     // none of the forms
    ALTIO_TIME_INVALID = 2,    // the form of a date and time, but no such date or time of day
    ALTIO_TIME_RELATIVE = 3,   // a relative time or span that get_total_ms_of_dhms refuses
    ALTIO_TIME_TOO_FAR = 4,    // beyond the 32 bits of milliseconds of -c values (about 24 days)
    ALTIO_TIME_CLOCK = 5,      // the clock cannot be shown as a local time of the years 1 to 9999
    ALTIO_TIME_SIGNED = 6,     // a span with a sign (a negative one was the first refused)
    ALTIO_TIME_NO_UNIT = 7,    // a relative time without a unit, such as "-90"
};

// Reads a time of --since, --until or --around into out as a corrected time
// is written. The forms:
//   YYYY/MM/DD hh:mm[:ss[.mmm]] and YYYY-MM-DD[ T]hh:mm[:ss[.mmm]] (a date
//     alone means its midnight; 1 to 3 digits of fraction are a fraction of
//     a second: ".5" is 500 ms);
//   hh:mm[:ss[.mmm]]  that time of day today;
//   now, today        the clock, and today's midnight (any letter case);
//   yesterday         the midnight of the day before today;
//   +DHMS, -DHMS      the clock moved by a value in the units of -c
//                     ("-15m", "-2h30m", "-1d"); the sign is required;
//   a date and time followed by Z or an offset from UTC (+09:00, -0500,
//     +01), as ISO 8601 writes an instant ("2026-12-16T07:01:00Z");
//   @SECONDS          an instant in seconds since 1970-01-01 UTC, with up
//                     to 3 digits of fraction ("@1765868460.5").
// Fields left out are 0. "Now" is now_ms (milliseconds since 1970 UTC) shown
// in the process's zone, and so is an instant (an offset, Z or @), so the
// caller reads the clock and calls this before anything switches the zone.
// A relative time moves the instant, not the wall clock: "-2h" across a
// daylight-saving change is two real hours ago.
// ALTIO_TIME_OK, or the reason it is no time (out untouched).
int altio_filter_parse_time(const char *text, int64_t now_ms, char out[BASE_TIME_STR_SIZE]);

// What a time of --since, --until or --around names, before the run decides
// whether its window compares texts or instants.
enum : int {
    ALTIO_TIME_WALL = 0,     // a date and time of day on a wall clock
    ALTIO_TIME_INSTANT = 1,  // an instant: Z, an offset from UTC or @SECONDS
    ALTIO_TIME_NOW = 2,      // an instant from the clock: now, or a time relative to now
};
struct altio_filter_time {
    int kind = ALTIO_TIME_WALL;
    int64_t ms = 0;  // the instant, or the wall clock's fields counted as if they were UTC
};
// Reads a time in the forms of altio_filter_parse_time without turning it
// into a text. The date of today, yesterday and a bare time of day is that
// of now_ms shown in UTC when utc, else in the process's zone. ALTIO_TIME_OK,
// or the reason it is no time (out untouched).
int altio_filter_read_time(const char *text, int64_t now_ms, bool utc, altio_filter_time *out);
// The instant a time bounds a window by instant with: an instant as it is; a
// wall-clock time of UTC (utc) as its fields say; a wall-clock time of the
// process's zone as the earliest instant that zone shows it or a later time
// for the lower bound (upper false), and as the latest instant it shows it or
// an earlier time for the upper bound. So a time the zone shows twice bounds
// from its first occurrence and up to its second, and a window written in
// wall-clock times covers the whole of a repeated hour; a time the zone
// skips bounds at the change. *twice (when given) tells that the zone shows
// the wall-clock time twice. False when the zone cannot convert it.
bool altio_filter_bound_instant(const altio_filter_time &t, bool utc, bool upper, int64_t *ms, bool *twice);

// Reads a span of --span as -c reads a value, without its sign: a bare
// number is milliseconds ("500", "0"), else units that may be mixed ("30s",
// "1m", "1h30m"), at most 2147483647 ms (about 24 days). ALTIO_TIME_OK,
// ALTIO_TIME_RELATIVE, ALTIO_TIME_TOO_FAR or ALTIO_TIME_SIGNED (*ms
// untouched).
int altio_filter_parse_span(const char *text, int32_t *ms);

// Writes centre - span into since and centre + span into until (wall-clock
// arithmetic on the time strings). false, both untouched, when an end leaves
// the years 1 to 9999.
bool altio_filter_window(const char *centre, int32_t span_ms, char since[BASE_TIME_STR_SIZE],
                         char until[BASE_TIME_STR_SIZE]);

// Reads a --type list: error, warning and information, separated by commas,
// in any letter case, each also as any prefix of its name ("e", "warn"). 0
// and *types on success; otherwise -1 with the offending item copied into bad
// (size bytes, always terminated when size > 0; "" for an empty item).
int altio_filter_parse_types(const char *list, uint32_t *types, char *bad, size_t bad_size);
// "error, warning" for a set of bits, into out (size bytes, terminated).
void altio_filter_type_names(uint32_t types, char *out, size_t size);

// Whether a comma-separated list has an empty item ("a,,b", "a,", "" itself).
bool altio_filter_list_has_empty(const char *list);

// Marks the servers of the --server list among the names (without regard to
// letter case, as the writers find an alert's column). 0 on success; -1 with
// the first name the list does not have copied into unknown (size bytes,
// terminated); -2 when memory is exhausted.
int altio_filter_resolve_servers(altio_filter *filter, const server_names *names, char *unknown,
                                 size_t unknown_size);

// Compiles a --grep pattern (a POSIX extended regular expression, matched
// without regard to case, in time linear in the message) and adds it to the
// patterns of the filter, all of which a message must match. 0, or a
// PFSPEC_REGEX_* result with the engine's message in err (the filter
// unchanged).
int altio_filter_set_grep(altio_filter *filter, const char *pattern, char *err, size_t err_size);
// Compiles a --exclude pattern as altio_filter_set_grep does and adds it to
// the patterns of which a message may match none. The same results.
int altio_filter_set_exclude(altio_filter *filter, const char *pattern, char *err, size_t err_size);

// ---- filtering -------------------------------------------------------------

// Whether the filter has a bound on the time.
bool altio_filter_has_window(const altio_filter *filter);

// What a pass over the list found.
struct altio_filter_result {
    int32_t kept;            // entries copied to the kept list
    const char *oldest;      // the smallest corrected time of an entry that is
                             // not skipped, kept or not; null without a time
                             // bound, or when there is none
    int64_t oldest_ms = 0;   // its number (altio_alert::ms), with oldest
    // When the patterns took longer than grep_timeout_ms: the pattern whose
    // match was going on then (one of the filter's greps, or of its
    // excludes when exclude_timed_out), as near as the readings of the clock
    // between matches tell, and how many entries the pass had gone through;
    // kept then counts only those, and the list must not be written. Null
    // when the patterns kept within it.
    const char *grep_timed_out = nullptr;
    bool exclude_timed_out = false;
    int32_t gone_through = 0;
};

// The words of altio_filter_describe take at most this many bytes with their
// NUL, and those of altio_filter_older_hint as many as a reason line.
constexpr size_t ALTIO_FILTER_WORDS_SIZE = 768;
constexpr size_t ALTIO_FILTER_HINT_SIZE = BASE_REASON_SIZE;

// What the writers are told of the filter: one record of its result, handed
// to the writer with the list of the entries kept, and null when no filter
// option was given. It tells what the kept list cannot: what was asked for
// and what was read. html and summary read it, so that a filtered page or
// overview says it is filtered. The pass over the list fills it (altio_filter_apply), the frame
// adds the hint on -m (altio_filter_older_hint); the writers only read it.
struct altio_filter_record {
    // The filter in the words of the line that tells how many were kept.
    char words[ALTIO_FILTER_WORDS_SIZE] = {};
    int32_t read = 0;  // alerts read, before the filter
    // Alerts read of each server of the list (server_count entries; an alert
    // of a server outside the list counts in read only). Null only when
    // memory was exhausted: a writer then shows no count read per server.
    base_heap_ptr<int32_t[]> read_per_server;
    int32_t server_count = 0;
    // One flag per server of the list (server_count entries): 1 when
    // --server named it. Null without --server. Borrowed from the filter.
    const uint8_t *selected = nullptr;
    // The words of altio_filter_older_hint when it applies, else "".
    char older[ALTIO_FILTER_HINT_SIZE] = {};
};

// Copies the entries that the filter keeps, in list order, into kept (room
// for count entries): shallow copies, whose corrected times still belong to
// the list. Returns the count kept and the oldest corrected time read. With
// a record, the same pass fills it: the words, the count read and the counts
// read per server, and the servers --server selected. The pass stops once
// the patterns have taken longer than the filter's grep_timeout_ms, within
// a few messages' matches of it (altio_filter_result::grep_timed_out).
altio_filter_result altio_filter_apply(const altio_filter *filter, const sorted_alert *list, int32_t count,
                                       const server_names *names, sorted_alert *kept,
                                       altio_filter_record *record = nullptr);

// The filter in words for the line that tells how many alerts were kept:
// "time 2026/12/16 08:01:00.000 to 2026/12/16 08:01:05.000; server node1,
// node2; type error; module vekdisk; message matching "db"", into out (size
// bytes, terminated; cut when it does not fit).
void altio_filter_describe(const altio_filter *filter, char *out, size_t size);

// When a value of --module matches the module of no alert of the list (the
// alerts read, before the filter), true with the words of the line that says
// so in out (size bytes, terminated; cut as a reason line is): the values
// that matched nothing and up to ten modules that were read, the most
// frequent first with their counts, such as "--module vekdsk matches none of
// the 312 alerts read, whose modules are vekdisk (104), veknm (52)". False,
// and out "", when every value matched or there is no --module.
bool altio_filter_modules_unmatched(const altio_filter *filter, const sorted_alert *list, int32_t count, char *out,
                                    size_t size);

// The alert log gives its newest alerts and a file its last records: when a
// run read as many as it may (read == max_read), older ones may exist, and a
// window that starts before the oldest alert read (found.oldest) may miss
// some. Then true, with the words that say so and what to do in out (size
// bytes, terminated; cut as a reason line is): "the window starts before the
// oldest of the 1000 alerts read (...), and SOURCE may hold older ones; give
// a larger -m, or -m max", where SOURCE is the file read or, when source is
// null, the alert log; the advice on -m is left out when read is already
// the configured maximum (at_limit), since no -m reads more then. Otherwise
// false and out "".
bool altio_filter_older_hint(const altio_filter *filter, const altio_filter_result &found, int32_t read,
                             int32_t max_read, bool at_limit, const char *source, char *out, size_t size);
