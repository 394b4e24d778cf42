// The trace log of vekalttrace: one process-wide handle and the macros that
// every module of the command writes through.
#pragma once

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

// Opens the trace log (module "alttrace"), closing an open one first; 0, or
// the log library's code with the handle left null.
int alttrace_log_open(int level, int size);
// Closes the trace log; nothing is written after it.
int alttrace_log_close();
