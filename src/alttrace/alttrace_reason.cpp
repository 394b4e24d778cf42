/*
 * Keeps formatted messages in order in fixed buffers until they are printed or cleared.
 */
#include "alttrace/alttrace_reason.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int REASON_LINES = 8;
constexpr size_t REASON_SIZE = 1024;

// Process-wide: the command has one thread and one run.
char reasons[REASON_LINES][REASON_SIZE];
int reason_count = 0;

} // namespace

void alttrace_reason(const char *fmt, ...)
{
    // A ninth reason is dropped; the first eight stay.
    if (reason_count >= REASON_LINES)
        return;
    va_list ap;
    va_start(ap, fmt);
    // Cuts longer text to 1023 characters.
    vsnprintf(reasons[reason_count], REASON_SIZE, fmt, ap);
    va_end(ap);
    ++reason_count;
}

bool alttrace_has_reason() { return reason_count > 0; }

void alttrace_print_reasons(FILE *stream)
{
    for (int i = 0; i < reason_count; ++i)
        fprintf(stream, "vekalttrace: %s\n", reasons[i]);
    // A second call prints nothing until a reason is added.
    reason_count = 0;
}

void alttrace_reasons_clear() { reason_count = 0; }
