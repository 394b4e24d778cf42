// Platform services: the one seam between the commands (and the time
// routines) and the operating system. Users, the single-instance guard,
// directories, memory, host name, code pages, time zones, sleeping and
// signals go through here, so that an implementation for another system can
// sit beside this POSIX one without touching the callers. The cluster
// libraries are a seam of their own (src/cluster).
//
// The services write their trace lines to a log the command hands them once
// at start (pfspec_log_attach); without one they write nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "veklog.h"

// Results of the administrator check and the single-instance guard. Their
// values are those of the alert trace command's own codes for the same
// outcomes.
enum : int {
    PFSPEC_OK = 0,
    PFSPEC_ERR_NOT_ADMIN = 2,
    PFSPEC_ERR_RUNNING = 251,
    PFSPEC_ERR_INTERNAL = 255,
};

// Where the services write their lines: the address of the command's own
// handle, read at every line, so that a log the command reopens needs no
// second call. Null stops the lines.
void pfspec_log_attach(VEKLOG_HANDLE *log);

// ---- users and the single-instance guard -------------------------------------

// PFSPEC_OK for an administrator (effective user id 0; membership of sudo or
// wheel does not count), PFSPEC_ERR_NOT_ADMIN for anyone else.
int pfspec_is_admin();
// The effective user id, for messages.
unsigned pfspec_user_id();
// Takes the machine-wide guard of vekalttrace: PFSPEC_OK when this run is the
// only one, PFSPEC_ERR_RUNNING when another run holds it, PFSPEC_ERR_INTERNAL
// when it cannot be created. Called again while held, it takes the new handle
// before closing the old one, so it reports PFSPEC_ERR_RUNNING and leaks
// nothing.
int pfspec_is_no_starting();
// Closes the guard if one is held; safe at any time, also twice.
void pfspec_close_mutex();

// ---- directories and memory ---------------------------------------------------

// Results of pfspec_get_veklogdir.
enum : int {
    PFSPEC_LOGDIR_OK = 0,
    PFSPEC_LOGDIR_NO_BUFFER = 1,
    PFSPEC_LOGDIR_SMALL_BUFFER = 2,  // out_size below 1024
    PFSPEC_LOGDIR_NO_INSTALL = 3,    // no installation directory, or the log directory would not fit whole
};
// Writes the installation directory, "/" and "log" into out, zero-filled
// first; out is left untouched on failure.
int pfspec_get_veklogdir(char *out, size_t out_size);
// Heap copy for free(); null with errno ENOMEM when memory is exhausted, or
// EINVAL for a null text.
char *pfspec_strdup(const char *text);
// calloc for arrays of many megabytes (released with free()), backed by huge
// pages where the system allows; null with errno set when memory is exhausted.
void *pfspec_calloc_large(size_t count, size_t size);
// Readies the heap for about bytes of small blocks about to be allocated and
// kept, so that they do not fault in page by page. A hint: never fails.
void pfspec_prepare_heap(size_t bytes);

// ---- host name and code pages ---------------------------------------------------

// Results of pfspec_get_myhostname.
enum : int {
    PFSPEC_HOST_OK = 0,
    PFSPEC_HOST_NO_BUFFER = 1,
    PFSPEC_HOST_SMALL_BUFFER = 2,  // size below 256
    PFSPEC_HOST_UNKNOWN = 3,       // no name, or one that is empty once cut
};
// The local host name cut at its first "." into out; cached for the life of
// the process after the first success, so a failed query is asked again.
int pfspec_get_myhostname(char *out, size_t size);

// Makes the code page of the user's locale (LC_CTYPE from the environment)
// the one messages are read in.
void pfspec_use_system_codepage();

// Results of pfspec_get_utf8msg_from_ansimsg.
enum : int {
    PFSPEC_UTF8_OK = 0,
    PFSPEC_UTF8_MISSING = 1,  // a missing argument
    PFSPEC_UTF8_FIRST = 2,    // invalid in the codeset, or more than 2048 UTF-16 units with the terminator
    PFSPEC_UTF8_SECOND = 3,   // the result and its NUL need more than size bytes
};
// Converts src from the locale's codeset (the C locale counts as UTF-8) into
// dst. On failure dst holds the empty text.
int pfspec_get_utf8msg_from_ansimsg(char *dst, size_t size, const char *src);
// The same conversion for a reader who must see every message whole: an
// ill-formed sequence of the codeset becomes U+FFFD and the rest of the text
// is converted (in UTF-8, one U+FFFD per maximal subpart, as browsers
// decode). No length limit but size; nothing is logged. 0 converted; 1 dst
// or src missing or size 0 (dst untouched); 2 no converter for the locale's
// codeset, src read as UTF-8 instead; 3 the result did not fit and was cut
// after the last whole character. dst always holds a terminated text
// otherwise.
int pfspec_get_utf8msg_lossy_from_ansimsg(char *dst, size_t size, const char *src);

// ---- time zones -------------------------------------------------------------------

// Makes zone_name (at most 252 characters) the process time zone through TZ
// and re-reads it. 0, or the errno of a failed environment update.
int pfspec_tz_set(const char *zone_name);
// True when the C library understands zone_name as a zone: a name of the
// zone database (TZDIR, else the system's zoneinfo; an absolute path to such
// a file), or a POSIX rule such as "JST-9" or "EST5EDT,M3.2.0,M11.1.0". A
// name it does not know the library silently reads as UTC.
bool pfspec_tz_known(const char *zone_name);
// Re-reads the zone from the environment, as the C library's conversions do.
void pfspec_tz_reread();

// What identifies the environment's TZ entry, so that a TZ changed behind the
// time routines' back can be noticed without scanning the environment.
struct pfspec_env_snapshot {
    char **env;
    size_t count;
    char *last;
    ptrdiff_t tz_index;
    char *tz_entry;
};
pfspec_env_snapshot pfspec_tz_env_take();
// True when the environment still holds the TZ entry of the snapshot. Moving
// any entry counts as a change.
bool pfspec_tz_env_unchanged(const pfspec_env_snapshot &snap);

// The C library's zone variables, which its calendar-to-local conversion
// updates as a side effect.
struct pfspec_tz_vars {
    char *name[2];
    long offset;
    int daylight;
};
pfspec_tz_vars pfspec_tz_vars_save();
void pfspec_tz_vars_restore(const pfspec_tz_vars &vars);

// What the trace log says about the zone in force: TZ (null when unset), the
// names of standard and daylight time, the offset west of UTC in seconds and
// whether the zone has daylight time. reread re-reads TZ first.
struct pfspec_tz_info {
    const char *tz;
    const char *std_name;
    const char *dst_name;
    long offset;
    int daylight;
};
pfspec_tz_info pfspec_tz_describe(bool reread);

// Calendar seconds to broken-down local time; false when the system cannot
// represent it.
bool pfspec_localtime(int64_t t, struct tm *out);
// Broken-down local time to calendar seconds, normalising the fields; -1 on
// failure (as for the second before 1970 in UTC).
int64_t pfspec_mktime(struct tm *tm);
// The system's clock: milliseconds since 1970-01-01 00:00 UTC.
int64_t pfspec_clock_ms();

// ---- regular expressions -----------------------------------------------------------

// A compiled pattern; released with pfspec_regex_free.
struct pfspec_regex;
// Compiles pattern as a POSIX extended regular expression that matches
// without regard to case, in the code page of the locale (messages are
// bytes of that code page). 0 and *out on success; otherwise the library's
// code (never 0), *out null, and its own message in err (size bytes, always
// terminated when size > 0).
int pfspec_regex_compile(const char *pattern, pfspec_regex **out, char *err, size_t err_size);
// True when pattern matches somewhere in text; false for a null text.
bool pfspec_regex_match(const pfspec_regex *re, const char *text);
// Null is accepted.
void pfspec_regex_free(pfspec_regex *re);

// ---- processes ----------------------------------------------------------------------

// Sleeps ms milliseconds (nothing for 0 or less); a signal never shortens it.
void pfspec_sleep_ms(int32_t ms);
// Makes a write to a reader that went away (a pager quit early) a write
// error that the command reports, rather than a signal that ends it.
void pfspec_ignore_broken_pipe();
