// The lines a command prints after its result message to say why, or what
// it did: a short list recorded while the command runs and printed once, each
// line after the command's name. Shared by both commands.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Room for what a successful run tells (zones, filter, what was left out,
// what was written) besides the lines of a failure.
constexpr int BASE_REASON_LINES = 12;
constexpr size_t BASE_REASON_SIZE = 2048;

struct base_reason_list {
    char lines[BASE_REASON_LINES][BASE_REASON_SIZE];
    int count;
};

// Records one line; the first ones recorded come first. Lines beyond the
// first few are dropped: they would only repeat the cause in other words.
void base_reason_vadd(base_reason_list *list, const char *fmt, va_list ap);
// Writes the lines, each after prefix (such as "vekalttrace: "), and forgets
// them. The values in a line come from outside (an argument, a name in a
// file, a clock answer), so each line is shown by the rule of
// base_visible.h: control characters (C0, DEL, C1) as \xNN and the
// bidirectional controls as \u202e, so that no value can drive the
// terminal, split a line or turn it around.
void base_reason_print(base_reason_list *list, FILE *stream, const char *prefix);
