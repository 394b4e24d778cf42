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
