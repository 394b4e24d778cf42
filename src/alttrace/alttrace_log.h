// The trace log of vekalttrace: one process-wide handle and the macros that
// every module of the command writes through.
#pragma once

#include <cinttypes>
#include <cstdint>

#include "veklog.h"

extern VEKLOG_HANDLE alttrace_log_handle;

#define ALT_LOG(level, ...) VEKLOG_WRITE(alttrace_log_handle, (level), __VA_ARGS__)
#define ALT_ERROR(...) ALT_LOG(VEKLOG_ERROR, __VA_ARGS__)
#define ALT_WARN(...) ALT_LOG(VEKLOG_WARN, __VA_ARGS__)
#define ALT_INFO(...) ALT_LOG(VEKLOG_INFO, __VA_ARGS__)
#define ALT_DETAIL(...) ALT_LOG(VEKLOG_DETAIL, __VA_ARGS__)
#define ALT_START() ALT_LOG(VEKLOG_TRACE, "start-()")
#define ALT_END() ALT_LOG(VEKLOG_TRACE, "end-()")
#define ALT_END_INT(ret) ALT_LOG(VEKLOG_TRACE, "end-(ret=0x%08x)", static_cast<unsigned>(ret))
// Pointers are shown as 16 hex digits after "0x", whatever the C library's %p does.
#define ALT_END_PTR(ptr) \
    ALT_LOG(VEKLOG_TRACE, "end-(ret=0x%016" PRIXPTR ")", reinterpret_cast<uintptr_t>(ptr))

// Opens the trace log (module "alttrace"), closing an open one first.
int alttrace_log_open(int level, int size);
int alttrace_log_close();
