// Command line of vekalttrace.
#pragma once

#include <cstdint>
#include <cstdio>

struct alttrace_params;

// Fills params from the arguments after the program name: CMD_SUCCESS,
// CMD_ERR_OPTION for an invalid command line (logged), CMD_ERR_INTERNAL when a
// copy cannot be made, or CMD_HELP, CMD_HELP_SORT, CMD_HELP_FORMAT at the
// first help option. Values that need the configuration are checked later.
int alttrace_getopt(int argc, char **argv, alttrace_params *params);

// Writes one line per option: its name, its value and what it does.
void alttrace_print_options(FILE *stream);

// Writes the arguments to the trace log: one "argv:" line joined with "|"
// when it fits 2048 bytes, else one line per argument.
void log_args(int argc, char **argv);

// Results of str2int, in the order they are tested.
enum : int {
    STR2INT_OK = 0,
    STR2INT_NO_DIGITS = 2,
    STR2INT_TRAILING = 3,
    STR2INT_RANGE = 4,      // beyond 64 bits
    STR2INT_OVERFLOW = 5,   // above INT32_MAX
    STR2INT_UNDERFLOW = 6,  // below INT32_MIN
};
// Base-10 text to a 32-bit integer as strtoll reads it (leading white space
// and a sign accepted); the value is stored only with STR2INT_OK, when value
// is given. Each failure is logged with strtoll's errno. This is the
// command's own conversion rather than base_strtonum: its codes and lines are
// part of what the command documents, and it accepts leading blanks.
int str2int(const char *text, int32_t *value);

// Results of check_time_correction_chars.
enum : int { TCCHARS_OK = 0, TCCHARS_NULL = 1, TCCHARS_REFUSED = 2 };
// Whether every byte of text may appear in a -c value: digits, space, "+",
// ",", "-", ":", "|" and the letters d, h, m, s in either case.
int check_time_correction_chars(const char *text);
