// Trace log of the cluster: one file per module under <install>/log.
#pragma once

#include <cstddef>

#include "base/base_printf.h"

struct veklog;
using VEKLOG_HANDLE = veklog *;

enum : int {
    VEKLOG_ERROR = 1,
    VEKLOG_WARN = 2,
    VEKLOG_INFO = 4,
    VEKLOG_DETAIL = 8,
    VEKLOG_TRACE = 16,
};

// Opens <install>/log/<module>.log for appending. level 0 means 4, size 0
// means 1000000 bytes. Returns 0 and stores the handle, or non-zero and
// stores null.
int veklog_open(const char *module, VEKLOG_HANDLE *handle, int level, int size,
                void *reserved, const char *logname);
// Closes and frees the handle; null is accepted.
int veklog_close(VEKLOG_HANDLE handle);
// Writes one line when level is at most the handle's level; null does nothing.
int veklog_write(VEKLOG_HANDLE handle, int level, int reserved, const char *file,
                 int line, const char *func, const char *fmt, ...)
    BASE_PRINTF(7, 8);
// True when a line of this level would be written: lets the trace macros skip
// evaluating their arguments.
bool veklog_enabled(VEKLOG_HANDLE handle, int level);

#define VEKLOG_WRITE(handle, level, ...) VEKLOG_WRITE_AS((handle), (level), __func__, __VA_ARGS__)

// The same under a function name of the caller's choosing, so that a routine
// shared by several operations reports as the operation it serves.
#define VEKLOG_WRITE_AS(handle, level, func, ...)                                  \
    do {                                                                           \
        VEKLOG_HANDLE vek_h_ = (handle);                                           \
        if (veklog_enabled(vek_h_, (level)))                                       \
            veklog_write(vek_h_, (level), 0, __FILE__, __LINE__, (func),           \
                         __VA_ARGS__);                                             \
    } while (0)
