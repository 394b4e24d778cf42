// The trace log of vekalttrace: one process-wide handle and the macros that
// every module of the command writes through.
#pragma once

#include <cstdint>

#include "veklog.h"
#include "veklog_trace.h"

extern VEKLOG_HANDLE alttrace_log_handle;

// The handle as it is now; what the entry and exit lines of an operation
// write to, since the log is reopened while initialisation runs.
VEKLOG_HANDLE alttrace_log_current();

#define ALT_LOG(level, ...) VEKLOG_WRITE(alttrace_log_handle, (level), __VA_ARGS__)
#define ALT_ERROR(...) ALT_LOG(VEKLOG_ERROR, __VA_ARGS__)
#define ALT_WARN(...) ALT_LOG(VEKLOG_WARN, __VA_ARGS__)
#define ALT_INFO(...) ALT_LOG(VEKLOG_INFO, __VA_ARGS__)
#define ALT_DETAIL(...) ALT_LOG(VEKLOG_DETAIL, __VA_ARGS__)

// Writes a line under a function name of the caller's choosing, so that a
// routine shared by several operations reports as the operation it serves.
#define ALT_LOG_AS(func, level, ...) VEKLOG_WRITE_AS(alttrace_log_handle, (level), (func), __VA_ARGS__)

// "start-()" now and the exit line when the operation returns: "end-()", or
// with the result given to ALT_RETURN.
#define ALT_TRACE() veklog_trace_scope alt_trace_(VEKLOG_STYLE_START_END, alttrace_log_current, __func__, __FILE__, __LINE__)
#define ALT_RETURN(value) return alt_trace_.done(value)

// ---- lines that outside input can multiply ----------------------------------
//
// A line about one record, alert, server, zone or clock answer comes as often
// as the input has them: an import of 20,000 unreadable records would write
// 20,000 lines and push every earlier run's lines out of the log and its one
// rotation. Each such kind of line has a limit: the first
// ALTTRACE_LOG_LIMIT_LINES lines of a run are written, the others counted,
// and one line per kind then says how many were left out: when the step
// that wrote them ends (alttrace_log_limits_flush), and over a long run once
// an hour at most, so that a run that follows the log for days keeps the
// same bound per hour.
constexpr int ALTTRACE_LOG_LIMIT_LINES = 100;
constexpr int64_t ALTTRACE_LOG_LIMIT_PERIOD_MS = 3600 * 1000;

class alttrace_log_limit {
public:
    // kind: the words the lines begin with ("record not read"), which the
    // count line repeats. Lives as long as the process (a static object).
    explicit alttrace_log_limit(const char *kind);
    alttrace_log_limit(const alttrace_log_limit &) = delete;
    alttrace_log_limit &operator=(const alttrace_log_limit &) = delete;

    // True when the next line of this kind, of level and written by func,
    // may go out; false when it is counted instead (the count line of the
    // hour past goes out then, when one is due).
    bool admit(int level, const char *func);
    // Lines of this kind that may still go out before the limit counts them.
    int room() const { return ALTTRACE_LOG_LIMIT_LINES - written_; }
    // Counts n lines as left out, as admit would have (lines held back by a
    // step that writes its lines later, and that were over the limit).
    void left_out(long long n, int level, const char *func);
    // Writes the count line when lines were left out (and, with due_only, an
    // hour has passed since the first of them), and starts counting anew.
    void flush(bool due_only);

    const char *kind() const { return kind_; }

private:
    const char *kind_;
    int written_ = 0;
    long long held_ = 0;     // left out since the last count line
    int64_t held_since_ = 0; // when the first of them was left out
    int level_ = 0;          // of the lines left out
    const char *func_ = nullptr;
    alttrace_log_limit *next_ = nullptr;
    friend void alttrace_log_limits_flush(bool due_only);
    friend bool alttrace_log_admit(const char *kind, int level, const char *func);
    friend void alttrace_log_limits_reset();
};

// Writes the count line of every limit that left lines out (with due_only
// those whose hour has passed, for a long run to call now and then).
void alttrace_log_limits_flush(bool due_only = false);
// The limit of the lines of kind, made at their first: for the lines of
// the layers below, which know no limit of their own
// (pfspec_log_attach_limit). admit as alttrace_log_limit::admit.
bool alttrace_log_admit(const char *kind, int level, const char *func);
// Starts every limit anew, as a new run does: for the tests, which make
// many runs of the code in one process.
void alttrace_log_limits_reset();
// The clock of the hourly count lines (milliseconds of a steady clock), for
// the tests; null puts the real one back.
void alttrace_log_limits_clock(int64_t (*now_ms)());

// A line of a kind that outside input can multiply: written as ALT_LOG_AS
// writes it while its limit admits it. The level is checked first, so that
// lines the log would not write are neither formatted nor counted.
#define ALT_LOG_LIMITED(limit, func, level, ...)                                                 \
    do {                                                                                       \
        if (veklog_enabled(alttrace_log_handle, (level)) && (limit).admit((level), (func)))    \
            veklog_write(alttrace_log_handle, (level), 0, __FILE__, __LINE__, (func), __VA_ARGS__); \
    } while (0)

// Opens the trace log (module "alttrace"), closing an open one first; 0, or
// the log library's code with the handle left null.
int alttrace_log_open(int level, int size);
// Writes the count lines still due (alttrace_log_limits_flush) and closes
// the trace log; nothing is written after it.
int alttrace_log_close();
