// Entry and exit lines of an operation in the trace log, the way the alert
// trace command and the platform services beneath it write them: "start-()"
// on entry and, on every way out, "end-()", "end-(ret=0x%08x)" for an
// integer result or "end-(ret=0x" and 16 hex digits ")" for a pointer, all at
// level 16 (VEKLOG_TRACE) under the operation's name.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <type_traits>

#include "veklog.h"

// Returns the log to write to at the moment of writing; the log may be
// opened, reopened or closed while an operation runs.
using veklog_current_func = VEKLOG_HANDLE (*)();

class veklog_trace_scope {
public:
    veklog_trace_scope(veklog_current_func log, const char *func, const char *file, int line)
        : log_(log), func_(func), file_(file), line_(line)
    {
        VEKLOG_HANDLE h = log_();
        if (veklog_enabled(h, VEKLOG_TRACE))
            veklog_write(h, VEKLOG_TRACE, 0, file_, line_, func_, "start-()");
    }
    ~veklog_trace_scope() { end(); }
    veklog_trace_scope(const veklog_trace_scope &) = delete;
    veklog_trace_scope &operator=(const veklog_trace_scope &) = delete;

    // Records the result the exit line shows and hands it back, so that a
    // return statement reads `return scope.done(value);`.
    template <class T> T done(T result)
    {
        if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
            kind_ = kind::pointer;
            value_ = reinterpret_cast<uintptr_t>(result);
        } else {
            kind_ = kind::integer;
            value_ = static_cast<uint32_t>(result);
        }
        return result;
    }

    // Writes the exit line now rather than at the end of the scope; for an
    // operation that closes the log on its way out.
    void end()
    {
        if (ended_)
            return;
        ended_ = true;
        VEKLOG_HANDLE h = log_();
        if (!veklog_enabled(h, VEKLOG_TRACE))
            return;
        switch (kind_) {
        case kind::none:
            veklog_write(h, VEKLOG_TRACE, 0, file_, line_, func_, "end-()");
            break;
        case kind::integer:
            veklog_write(h, VEKLOG_TRACE, 0, file_, line_, func_, "end-(ret=0x%08x)",
                         static_cast<unsigned>(value_));
            break;
        case kind::pointer:
            veklog_write(h, VEKLOG_TRACE, 0, file_, line_, func_, "end-(ret=0x%016" PRIXPTR ")",
                         static_cast<uintptr_t>(value_));
            break;
        }
    }

private:
    enum class kind { none, integer, pointer };
    veklog_current_func log_;
    const char *func_;
    const char *file_;
    int line_;
    kind kind_ = kind::none;
    uintptr_t value_ = 0;
    bool ended_ = false;
};
