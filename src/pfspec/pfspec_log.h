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

// Whether the command's limit admits a line of kind (pfspec_log_attach_limit).
bool pfspec_log_admit(const char *kind, int level, const char *func);
// A line of a kind that outside input can multiply, within the command's
// limit; the level is checked first.
#define PF_LOG_LIMITED(kind, level, ...)                                                         \
    do {                                                                                       \
        VEKLOG_HANDLE pf_h_ = pfspec_log_current();                                            \
        if (veklog_enabled(pf_h_, (level)) && pfspec_log_admit((kind), (level), __func__))     \
            veklog_write(pf_h_, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__);        \
    } while (0)
#define PF_TRACE() veklog_trace_scope pf_trace_(VEKLOG_STYLE_START_END, pfspec_log_current, __func__, __FILE__, __LINE__)
#define PF_RETURN(value) return pf_trace_.done(value)
