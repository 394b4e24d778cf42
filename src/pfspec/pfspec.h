// Platform services: the one seam between the commands (and the time
// routines) and the operating system. Users, the single-instance guard,
// directories, export files, memory, host name, code pages, time zones,
// sleeping and signals go through here, so that an implementation for another system can
// sit beside this POSIX one without touching the callers. The cluster
// libraries are a seam of their own (src/cluster).
//
// The services write their trace lines to a log the command hands them once
// at start (pfspec_log_attach); without one they write nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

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
// The command's limit of the services' lines that outside input can
// multiply (one for each message converted): admit(kind, level, func) says
// whether the next such line may go out, and counts it otherwise. Null, as
// at start, admits every line.
void pfspec_log_attach_limit(bool (*admit)(const char *kind, int level, const char *func));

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
// For the message of a refusal: the pid of the run that holds the guard (0
// when it cannot be told), and the utility library's error of the last
// pfspec_is_no_starting (an errno value after PFSPEC_ERR_INTERNAL).
long pfspec_guard_holder();
int pfspec_guard_error();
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

// ---- export files -----------------------------------------------------------------
//
// An export replaces its file whole or not at all, never writes where a
// planted link points, and never hands the output to another user:
//
// - A path that names a regular file of the user exporting, or nothing yet,
//   is written to a new temporary file in the same folder (an unnamed one
//   where the file system allows it, else one named
//   ".vekalttrace.PID.START.N.tmp": the writer's pid, its start time in
//   clock ticks since boot, a counter), given the replaced file's owner,
//   group and permission bits (a new file gets 0600), flushed and synced,
//   and renamed over the path only once everything, the close included, has
//   succeeded; the folder is synced after. The path then names a new file:
//   other hard links of the old one keep the old content. On any failure the
//   temporary file goes and the earlier file stays as it was. Temporary
//   files of writers that are gone (kill -9) are removed by the next export
//   into the folder.
// - A regular file owned by another user is refused, in any folder:
//   replacing it would give that user the export, and writing into it would
//   let every other name of it read the export.
// - Every symbolic link on the way, in the folders of the path as at its
//   end, is followed only when it is owned by root or by the user exporting
//   and does not sit in a world-writable folder with the sticky bit (the
//   kernel's protected-symlinks rule, applied whatever the kernel's
//   setting). Otherwise the export is refused, and the link stays as it was.
// - A FIFO, socket or device at the path is written directly only when it
//   belongs to the user exporting or is that user's controlling terminal;
//   otherwise it is refused. A FIFO is opened without waiting: one that
//   nobody reads is refused at once; once open, writes wait for its reader
//   as long as it takes. A socket cannot be opened (ENXIO, as for fopen).
// - The caller's own descriptors reached through /proc (/dev/stdout,
//   /dev/stderr, /dev/fd/N, /proc/self/fd/N) are written through a
//   duplicate of the inherited descriptor: never reopened, so never
//   truncated, and a ">>" redirection keeps appending. A descriptor link of
//   another process names an open file, which is judged by the rules above
//   and then opened directly (a regular file truncated, as fopen would).

// Results of the export calls.
enum : int {
    PFSPEC_EXPORT_OK = 0,
    PFSPEC_EXPORT_FAILED = 1,   // a call of the system failed: the status names it and its errno
    PFSPEC_EXPORT_REFUSED = 2,  // a link, file or FIFO the rules above do not let the export use
};

// Flags of pfspec_export_open.
enum : unsigned {
    // A named temporary file even where an unnamed one is possible (for file
    // systems whose unnamed files misbehave, and to test the named ones).
    PFSPEC_EXPORT_NAMED_TEMP = 1u,
};

// What went wrong, for the caller's trace-log line and reason line.
struct pfspec_export_status {
    // The failed step under the name the trace log gives it: "fopen" for
    // anything while opening, then "fflush", "fchown", "fchmod", "fsync",
    // "link", "fclose", "rename", "fsync" (of the folder). Empty for a
    // refusal.
    const char *call = "";
    int error = 0;  // its errno
    // A refusal for people: "refused to follow PATH: a symbolic link owned by
    // uid 65534 in a world-writable sticky folder", "nobody reads the FIFO
    // PATH: start its reader first".
    char reason[4096 + 256] = {};
};

// An export on its way from open to commit or abort.
struct pfspec_export;

// Opens path for an export as described above; flags are PFSPEC_EXPORT_*
// bits or 0. PFSPEC_EXPORT_OK with *out set, or a failure with the status
// filled and *out null. Nothing is created or changed at the path before
// commit, except for what is written directly.
int pfspec_export_open(const char *path, unsigned flags, pfspec_export **out, pfspec_export_status *status);
// The stream the writer fills; owned by the export.
FILE *pfspec_export_stream(pfspec_export *exp);
// True when the export goes through a temporary file, false when it is
// written directly.
bool pfspec_export_replaces(const pfspec_export *exp);
// Finishes the export: flush, owner and mode, sync, close, rename, folder
// sync; or, for a direct write, flush and close. Always releases exp.
// PFSPEC_EXPORT_OK, or PFSPEC_EXPORT_FAILED with the status filled and the
// earlier file untouched (only a failed sync of the folder comes after the
// rename, and then the new file is in place but its durability unknown).
int pfspec_export_commit(pfspec_export *exp, pfspec_export_status *status);
// Drops the export: the temporary file goes, the earlier file stays. Null is
// ignored.
void pfspec_export_abort(pfspec_export *exp);

struct pfspec_export_aborter {
    void operator()(pfspec_export *exp) const { pfspec_export_abort(exp); }
};
// Owner of an export that aborts it unless it was released to commit.
using pfspec_export_ptr = std::unique_ptr<pfspec_export, pfspec_export_aborter>;

// ---- files read by a name from outside --------------------------------------------

// Opens path to read as the export walks its path: every link on the way
// judged by the export's rule (followed only when root or the caller owns it
// and it is not in a world-writable sticky folder), and only a regular file
// at the end, opened as the very file looked at. A FIFO, socket or device is
// refused before it is opened, so that nothing waits for a writer or reads
// without end. PFSPEC_EXPORT_OK with *out (a stream in binary mode, the
// caller's to close), PFSPEC_EXPORT_FAILED with the status's call "fopen"
// and its errno (ENOENT for nothing at the path), or PFSPEC_EXPORT_REFUSED
// with its reason ("refused to read PATH: a FIFO, not a regular file").
int pfspec_read_open(const char *path, FILE **out, pfspec_export_status *status);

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

// True when texts of the locale's codeset are UTF-8 as they stand: a UTF-8
// locale, or the plain C one.
bool pfspec_codeset_is_utf8();

// ---- time zones -------------------------------------------------------------------

// Longest zone name pfspec_tz_set takes whole: "TZ=" and the name fit 256
// bytes.
constexpr size_t PFSPEC_TZNAME_MAX = 252;
// Makes zone_name (at most PFSPEC_TZNAME_MAX characters) the process time
// zone through TZ and re-reads it. A zone file is read from the bytes
// pfspec_tz_check read and checked, never from its path again. 0, the errno
// of a failed environment update, or EINVAL for a zone file
// pfspec_tz_check refuses and ENOENT for a path to no zone file, neither of
// which the conversions ever read.
int pfspec_tz_set(const char *zone_name);

// How pfspec_tz_check understands a zone name.
enum : int {
    PFSPEC_TZ_FILE = 0,      // a whole zone file, read and checked
    PFSPEC_TZ_RULE = 1,      // a POSIX rule (no zone file has its name)
    PFSPEC_TZ_UNKNOWN = 2,   // neither: the C library would read it as UTC
    PFSPEC_TZ_REFUSED = 3,   // a zone file the conversions must not read
};
// Judges zone_name (a leading ":" dropped) as the C library reads a TZ
// value, a file first: a name of the zone database (below TZDIR, else the
// system's zone folder, never climbing out of it) or an absolute path, else
// a POSIX rule such as "JST-9" or "EST5EDT,M3.2.0,M11.1.0". A zone file is
// taken only as a regular file at the end of its links, the links judged as
// an export's are (pfspec_read_open: the system's own, such as UTC to
// Etc/UTC, followed), read whole and checked whole (base_tz_check_tzif);
// anything else that begins as one, a FIFO, socket or device, a planted
// link, a file past 1 MiB, is PFSPEC_TZ_REFUSED with the reason in why
// (size bytes, when given). The file's bytes are kept for pfspec_tz_set for
// the life of the process.
int pfspec_tz_check(const char *zone_name, char *why, size_t size);
// True when pfspec_tz_check gives PFSPEC_TZ_FILE or PFSPEC_TZ_RULE.
bool pfspec_tz_known(const char *zone_name);
// Re-reads the zone from the environment, as the C library's conversions do.
void pfspec_tz_reread();

// The zone the command started in: TZ as it was, or the system's zone when
// TZ was unset. It is taken once, by the first call of these two functions
// or of pfspec_tz_set, so a command that converts between zones calls
// pfspec_tz_command_name at its start, before any zone of its own is set.
//
// Its name for people, never empty and kept for the life of the process:
// TZ's value; "UTC" for a TZ that is set but empty, which is how the C
// library reads it; without TZ, the system zone's name of the zone database
// (the target of /etc/localtime below a "zoneinfo/" folder, such as
// "Europe/Berlin"), else "/etc/localtime" itself.
const char *pfspec_tz_command_name();
// Makes the command's zone the process zone again: TZ as it was at the
// start, or no TZ at all when it was unset (never an empty TZ, which would
// mean UTC), and re-reads it. 0, or the errno of a failed environment update.
int pfspec_tz_set_command();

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

// Results of pfspec_regex_compile.
enum : int {
    PFSPEC_REGEX_OK = 0,
    PFSPEC_REGEX_SYNTAX = 1,     // refused by the engine or a form it has not (back-references, \< \>, ...)
    PFSPEC_REGEX_TOO_LARGE = 2,  // the compiled form needs more than PFSPEC_REGEX_MAX_MEM bytes
    PFSPEC_REGEX_NO_MEMORY = 3,
};
// The memory bound of a compiled pattern: one whose program would need more
// is refused.
constexpr size_t PFSPEC_REGEX_MAX_MEM = 8u << 20;
// The memory a compiled pattern may use while it matches, its program and
// the automaton the matcher builds from it together. RE2 matches fast while
// the states it meets fit in that memory and falls back to a simulation of
// the pattern, many times slower, when they do not: with the 8 MiB of the
// program's bound, an alternation of 1,500 names of eight letters took 1.7 ms
// a message where 64 MiB keeps the automaton and takes 0.24 ms.
constexpr size_t PFSPEC_REGEX_MATCH_MEM = 64u << 20;
// A compiled pattern; released with pfspec_regex_free.
struct pfspec_regex;
// Compiles pattern as a POSIX extended regular expression that matches
// without regard to case, where "." also matches a line feed and "^" and "$"
// only the ends of the text; \w \W \s \S \d \D \b \B are allowed.
// Matching takes time linear in the length of the text, whatever the
// pattern, with at most PFSPEC_REGEX_MATCH_MEM bytes. Back-references, \<
// and \>, equivalence classes, collating symbols, repeat counts above 1000
// and a program larger than PFSPEC_REGEX_MAX_MEM allows are refused. The pattern and the
// texts are in the code page of the locale, converted to UTF-8 where it is
// another one. PFSPEC_REGEX_OK and *out on success; otherwise another
// result, *out null, and the engine's own message in err (size bytes,
// always terminated when size > 0).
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
// errno after a failed write to a stream, for the caller to judge: a write
// to a pipe whose reader went away is EPIPE on every system. The Windows
// runtime words it as EPIPE or EINVAL, with the system's error (the pipe
// broken or being closed) beside it.
int pfspec_write_errno();
// The size of the stdio buffer to give a stream that the writers fill,
// wanted or less: a pipe on Windows takes blocks no larger than a pipe
// writes whole, so that a reader that goes is told as such.
size_t pfspec_stream_buffer(FILE *stream, size_t wanted);
// Makes standard output pass the writers' bytes as they are. The writers
// end their lines themselves (CR LF on Windows), and the Windows runtime's
// text mode would add a CR before each line feed, data included. Nothing
// to do on POSIX.
void pfspec_stdout_binary();
// ---- the terminal and the pager ----------------------------------------------------

// What a stream is shown on: a terminal (a console on Windows) and its size
// in rows and columns, 0 where the system does not tell (a pseudo-terminal
// nobody sized).
struct pfspec_terminal {
    bool is_terminal = false;
    int rows = 0;
    int columns = 0;
};
pfspec_terminal pfspec_terminal_of(FILE *stream);

// The pager a run starts when no variable names one: "less" on Linux; null
// on Windows, which has none of its own.
const char *pfspec_pager_default();

// What a pager is opened with. The command is run directly, never through a
// shell: on Linux it is split at blanks (spaces and TABs) into the program,
// looked up in PATH, and its arguments, quotes and the shell's other
// characters meaning nothing; on Windows it is the command line of
// CreateProcess, whose program is looked up as the system does.
struct pfspec_pager_spec {
    const char *command = nullptr;
    int rows = 0;       // of the terminal the pager shows on
    int columns = 0;
    bool utf8 = false;  // the output's texts are UTF-8: a character of several bytes takes one cell, or two
    // Called once, from inside a write, as soon as the pager has been
    // started and takes the output.
    void (*started)(void *ctx, long pid) = nullptr;
    void *ctx = nullptr;
};

// How a pager's run went.
struct pfspec_pager_result {
    bool started = false;  // the output went to the pager
    int start_error = 0;   // the errno of a pager that could not be started: the output went to standard output
    long pid = 0;
    int exit_status = 0;   // the pager's, once it ended (128 + a signal's number)
};

// The output of a run for a terminal: the stream the writers fill holds
// its bytes until they take more rows of the terminal than it has less one
// (the prompt's), counting lines too long for a row as the rows they wrap
// into, TABs to the next multiple of 8, escape sequences as nothing and,
// in UTF-8, East Asian wide characters as two cells and combining marks as
// none. Then the pager is started with LESS=FRX added to its environment
// when LESS is unset (as git does: less then quits by itself at once on a
// screen's worth, shows colours and leaves the screen as it was), takes the
// held bytes and all that follow, and the interrupt keys are left to it
// until it ends. An output that never gets so long goes to standard output
// as it is, at the end. A pager that cannot be started leaves the output to
// standard output as well, and the result says why.
//
// On Linux the writes go on to the pager as they come; on Windows they are
// held in a temporary file, which goes to the pager at the end.
struct pfspec_pager;
// Null when memory or the stream cannot be had (errno set).
pfspec_pager *pfspec_pager_open(const pfspec_pager_spec &spec);
// The stream to write the output to; owned by the pager.
FILE *pfspec_pager_stream(pfspec_pager *pager);
// After the output was written and flushed: writes what is held to
// standard output, or closes the pager's input and waits for it to end, so
// that nothing is written after it into its screen. 0, or the errno of a
// write that failed (EPIPE: the pager, or the reader of standard output,
// went away before the end). Fills result.
int pfspec_pager_finish(pfspec_pager *pager, pfspec_pager_result *result);
// Frees the pager, finishing it first when that was not done. Null is
// accepted.
void pfspec_pager_free(pfspec_pager *pager);

// Standard input, made to pass its bytes as they are (the Windows runtime's
// text mode would drop the CR of each CR LF and end the input at the first
// Ctrl-Z), for a reader that reads it to its end. Not to be closed.
FILE *pfspec_stdin_binary();

// ---- the terminal -------------------------------------------------------------------

// What the system tells of the terminal a stream is written to.
struct pfspec_terminal_info {
    bool terminal;    // the stream is a terminal (on Windows a console)
    int32_t columns;  // its width in columns; 0 when nothing tells it
};
// Whether stream is a terminal, and its width: what the terminal itself
// says (on Windows the width of the console's buffer), else the COLUMNS
// variable when it holds a number from 1 to 9999; a size in the
// environment is inherited and goes stale when the window is resized, so
// the terminal's own answer comes first. Not a terminal: {false, 0}.
pfspec_terminal_info pfspec_terminal_describe(FILE *stream);
// Whether the environment lets a program colour what it writes on its
// own: NO_COLOR unset or empty (no-color.org), and TERM not "dumb".
bool pfspec_color_allowed();
// Makes the terminal of stream show colour codes; false when it cannot. A
// terminal of Linux reads them as they are; a Windows console only in its
// virtual-terminal mode, which this switches on for it.
bool pfspec_terminal_color(FILE *stream);
