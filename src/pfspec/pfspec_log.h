// The trace lines of the platform services, written to the log the command
// attached (pfspec_log_attach). Only the services' own sources include it.
#pragma once

#include "pfspec/pfspec.h"
#include "veklog_trace.h"

VEKLOG_HANDLE pfspec_log_current();

#define PF_LOG(level, ...) VEKLOG_WRITE(pfspec_log_current(), (level), __VA_ARGS__)
// The same under another operation's name, for a line written on its behalf.
#define PF_LOG_AS(func, level, ...) VEKLOG_WRITE_AS(pfspec_log_current(), (level), (func), __VA_ARGS__)
#define PF_ERROR(...) PF_LOG(VEKLOG_ERROR, __VA_ARGS__)
#define PF_TRACE() veklog_trace_scope pf_trace_(VEKLOG_STYLE_START_END, pfspec_log_current, __func__, __FILE__, __LINE__)
#define PF_RETURN(value) return pf_trace_.done(value)
