// Entry and exit lines of an operation in the trace log, written under the
// operation's name: one line when the operation starts and one on every way
// out. Both commands and the platform services beneath them use the one
// scope; what differs between them is its style: the texts of the two
// lines, their level and whether the exit line shows the result the
// operation returned.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <type_traits>

#include "veklog.h"

// Returns the log to write to at the moment of writing; the log may be
// opened, reopened or closed while an operation runs.
using veklog_current_func = VEKLOG_HANDLE (*)();

struct veklog_trace_style {
    int level;
    const char *enter;  // the entry line
    const char *exit;   // the exit line when no result was given
    // The exit line with a result given to done(): result_open, the value in
    // hex (8 digits for an integer, 16 for a pointer) and result_close. Null:
    // the exit line never shows a result.
    const char *result_open;
    const char *result_close;
};

// vekalttrace and the platform services: "start-()" and "end-()", or
// "end-(ret=0x%08x)" for an integer result and "end-(ret=0x" with 16 hex
// digits ")" for a pointer, at level 16.
constexpr veklog_trace_style VEKLOG_STYLE_START_END = {VEKLOG_TRACE, "start-()", "end-()", "end-(ret=0x", ")"};

class veklog_trace_scope {
public:
    veklog_trace_scope(const veklog_trace_style &style, veklog_current_func log, const char *func, const char *file,
                       int line)
        : style_(style), log_(log), func_(func), file_(file), line_(line)
    {
        VEKLOG_HANDLE h = log_();
        if (veklog_enabled(h, style_.level))
            veklog_write(h, style_.level, 0, file_, line_, func_, "%s", style_.enter);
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
        if (!veklog_enabled(h, style_.level))
            return;
        kind shown = style_.result_open != nullptr ? kind_ : kind::none;
        switch (shown) {
        case kind::none:
            veklog_write(h, style_.level, 0, file_, line_, func_, "%s", style_.exit);
            break;
        case kind::integer:
            veklog_write(h, style_.level, 0, file_, line_, func_, "%s%08x%s", style_.result_open,
                         static_cast<unsigned>(value_), style_.result_close);
            break;
        case kind::pointer:
            veklog_write(h, style_.level, 0, file_, line_, func_, "%s%016" PRIXPTR "%s", style_.result_open,
                         static_cast<uintptr_t>(value_), style_.result_close);
            break;
        }
    }

private:
    enum class kind { none, integer, pointer };
    const veklog_trace_style &style_;
    veklog_current_func log_;
    const char *func_;
    const char *file_;
    int line_;
    kind kind_ = kind::none;
    uintptr_t value_ = 0;
    bool ended_ = false;
};
