// Reasons for the person at the keyboard. The result message of a run is one
// fixed line that scripts read; what went wrong and what to do about it goes
// on lines of their own after it (and after the usage line where one is
// printed), each beginning with "vekalttrace: ", on standard error. The trace
// log, which only the administrator can read, keeps its own lines.
#pragma once

#include <cstdio>

#include "base/base_printf.h"

// Records one line to print after the result message; the first ones
// recorded come first. Lines beyond the first few are dropped: they would
// only repeat the cause in other words.
void alttrace_reason(const char *fmt, ...) BASE_PRINTF(1, 2);
// Records one line as alttrace_reason does and returns code, so that a
// refusal reads `return alttrace_refuse(CMD_ERR_OPTION, "...", ...);` after
// the trace-log line that its own function writes.
int alttrace_refuse(int code, const char *fmt, ...) BASE_PRINTF(2, 3);
// True when a line was recorded since the last print or clear.
bool alttrace_has_reason();
// Writes the recorded lines, each after "vekalttrace: ", and forgets them.
void alttrace_print_reasons(FILE *stream);
void alttrace_reasons_clear();
