/*
 * Collects formatted lines in one static list, to which both recording functions append and which
 * the printing function hands to base_reason_print. The list counts as empty when its count is
 * zero, so clearing resets the count alone.
 */
#include "altshared/alttrace_reason.h"

#include <cstdarg>

#include "base/base_reasons.h"

namespace {

// Process-wide: the command has one thread and one run.
base_reason_list reasons;

} // namespace

void alttrace_reason(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    base_reason_vadd(&reasons, fmt, ap);
    va_end(ap);
}

int alttrace_refuse(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    base_reason_vadd(&reasons, fmt, ap);
    va_end(ap);
    return code;
}

bool alttrace_has_reason() { return reasons.count > 0; }

void alttrace_print_reasons(FILE *stream) { base_reason_print(&reasons, stream, "vekalttrace: "); }

void alttrace_reasons_clear() { reasons.count = 0; }
