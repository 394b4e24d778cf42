// Command line of vekalttrace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

struct alttrace_params;

// A word an option takes as its value, and what it stands for: "min" of -m
// is 1 alert.
struct alttrace_value_word {
    const char *word;
    int32_t value;
};

// One option of the command line.
struct alttrace_option {
    const char *name;
    const char *value;  // the name of its value in the help ("N|min|max"); null: it takes none
    std::span<const alttrace_value_word> words;  // the words its parser knows as values
    const char *missing;  // the trace-log line when its value is missing; null with value
    int (*apply)(const char *arg, alttrace_params *params);  // CMD_SUCCESS, or a result code after the reason
    const char *help;  // its line of help
};

// Every option, in the order of the help. The parser takes no other: each
// argument is looked up in this table, which the help, the completion's
// option list and the checks of the manual page are made from.
std::span<const alttrace_option> alttrace_options();

// Fills params from the arguments after the program name: CMD_SUCCESS,
// CMD_ERR_OPTION for an invalid command line (logged), CMD_ERR_INTERNAL when a
// copy cannot be made, or CMD_HELP, CMD_HELP_SORT, CMD_HELP_FORMAT at the
// first help option. Values that need the configuration are checked later.
int alttrace_getopt(int argc, char **argv, alttrace_params *params);

// Whether the command line asks for the help: -h or --help comes before any
// other help option and every option before it is valid. It reads the
// options as alttrace_getopt does, into a record of its own that it
// releases, and leaves no reason and no line in the log behind, so that it
// can run before the log is opened and the user is checked.
bool alttrace_help_first(int argc, char **argv);

// Writes one line per option: its name, its value and what it does.
void alttrace_print_options(FILE *stream);

// Writes the arguments to the trace log: one "argv:" line joined with "|"
// when it fits 2048 bytes, else one line per argument.
void log_args(int argc, char **argv);
