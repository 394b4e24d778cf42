// What the frames of both commands are built from, beside the reason lines
// (base_reasons.h) and the entry and exit lines of the trace log
// (veklog_trace.h): the row of a result table with its lookup, and the rows
// of a help, folded to the width of a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

// One result code of a command: the message printed for it, the exit code
// and what that exit code means. Help, messages and the exit code all come
// from the one row, so that a code cannot be documented in one place and
// forgotten in another.
struct base_result_row {
    int32_t code;
    const char *name;     // the code's name, for the trace log
    const char *message;  // printed on standard error; null for none
    int exit_code;        // -1: the code itself
    const char *help;     // what the exit code means, for the help; null: listed with another row
};

// The row of code, or fallback when no row has it.
const base_result_row &base_find_result(std::span<const base_result_row> rows, int32_t code,
                                        const base_result_row &fallback);

// Writes one row of a help: "  " and key, then text from column on, folded
// at its blanks so that no line passes width columns unless one word alone
// does; continuation lines are indented to column. A key that reaches
// column - 1 puts the text on a line of its own. Runs of blanks in text
// count as one.
void base_help_row(FILE *stream, const char *key, const char *text, int column, int width);
