// vekalttrace: result codes, the parameter record and the command frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "altio/altio_out.h"
#include "base/base.h"
#include "base/base_frame.h"

struct server_names;
struct time_correction_values;
struct altio_filter;
struct altio_import_stream;

// Owners of what the run record holds, each freed by its own library's
// call (server_names_free, time_correction_values_free, altio_filter_free).
struct alttrace_server_names_release {
    void operator()(server_names *names) const;
};
struct alttrace_values_release {
    void operator()(time_correction_values *values) const;
};
struct alttrace_filter_release {
    void operator()(altio_filter *filter) const;
};
struct alttrace_stream_release {
    void operator()(altio_import_stream *stream) const;
};

enum : int32_t {
    CMD_SUCCESS = 0,
    CMD_ERR_ROOT = 2,
    CMD_ERR_OPTION = 16,
    CMD_ERR_INIT = 80,
    CMD_ERR_GETALERT = 82,
    CMD_ERR_GETTMCORR = 83,
    CMD_ERR_INPUTFILE = 84,
    CMD_ERR_OUTPUTFILE = 85,
    CMD_ERR_RESTART = 251,
    CMD_HELP = 0x0FC,
    CMD_ERR_INTERNAL = 255,
    CMD_HELP_SORT = 0x1FC,
    CMD_HELP_FORMAT = 0x2FC,
};

// --color: colour on a terminal unless the environment says no (auto), in
// any output (always), or never.
enum : int32_t { ALTTRACE_COLOR_AUTO = 0, ALTTRACE_COLOR_ALWAYS = 1, ALTTRACE_COLOR_NEVER = 2 };

// The run's parameters: one static instance, filled by the options and by
// initialisation, read by the pipeline and released by termination
// (alttrace_params_release). It owns the server list, the correction values,
// the filter, the input stream, the input and output paths and the zone
// text, each through an owner, so that a record that goes out of scope (the
// help's scratch record) frees them too; the sort method's full name and the
// typed corrections are borrowed from the argument vector.
struct alttrace_params {
    std::unique_ptr<struct server_names, alttrace_server_names_release> server_names;
    base_heap_ptr<char> input_path;
    // The input of -i when it can be read only once (standard input, a pipe,
    // a FIFO): opened for the server list, read for the records; null for a
    // file, which is opened for each.
    std::unique_ptr<altio_import_stream, alttrace_stream_release> input_stream;
    int32_t alert_retry_count = 0;
    int32_t alert_retry_interval = 0;  // milliseconds
    base_heap_ptr<char> output_path;
    int32_t output_stdout_required = 0;
    int32_t max_alert_count = 1000;    // -1: the configured maximum, until initialisation reads it
    int32_t max_record_count = 0;      // the configured maximum (maxrecordcount), once initialisation read it
    int32_t output_format = 0;
    int32_t sort_method = 1;
    const char *sort_method_full_name = nullptr;
    int32_t time_correct_required = 0;
    const char *time_correct_raw_value = nullptr;  // null for "-c now"
    std::unique_ptr<time_correction_values, alttrace_values_release> time_correct_values;
    int32_t max_uncertainty_ms = 250;  // --max-uncertainty: the most a measured correction may be off
    base_heap_ptr<char> timezone_raw_value;
    int32_t message_width = -1;        // -1: automatic
    int32_t timezone_from_conf = 0;    // timezone_raw_value came from the configuration, not --timezone
    int32_t convert_zones = 0;         // --convert-zones: read each server's zone, write the command's
    int32_t time_form = 0;             // --time-format: TCV_TIME_CLASSIC or TCV_TIME_ISO
    int32_t write_utc = 0;             // --utc: converted times written, and wall-clock bounds read, in UTC
    int32_t no_pager = 0;              // --no-pager: a terminal's output is written directly, however long
    int32_t color_mode = ALTTRACE_COLOR_AUTO;  // --color
    // How the output is shown, which the writers read (altio_out.h): filled
    // by alttrace_terminal_fill just before the writer runs.
    altio_terminal terminal;
    // The servers whose corrections were measured from their clocks (-c now,
    // or "now" in a -c list), one flag per server, and the local server's
    // clock as it answered then (a wall-clock time of its zone; empty when it
    // was not asked): empty when every correction was typed.
    std::vector<uint8_t> measured;
    std::string measured_clock;
    // What --since, --until, --around, --span, --server, --type, --module,
    // --grep and --exclude ask for; null when none of them is given, and then
    // nothing is filtered.
    std::unique_ptr<altio_filter, alttrace_filter_release> filter;
    // --grep-timeout: the time the --grep patterns may take over the alerts,
    // as typed (borrowed) and in milliseconds; -1 leaves the filter's
    // default (ALTIO_GREP_TIMEOUT_MS).
    const char *grep_timeout_text = nullptr;
    int32_t grep_timeout_ms = -1;
};

// Frees what params owns, each with the trace-log line that announces it,
// in the order the log has always shown: the correction values, the server
// list, the filter, the input stream (only an input read once has one), the
// input path, the output path, the zone text.
void alttrace_params_release(alttrace_params *params);

// The usage line, printed before the help and after the message of an
// invalid command line.
constexpr const char ALTTRACE_USAGE[] = "Usage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]";

// Every result code with its name, message, exit code and the help's words
// for it; the message, the exit code and the help's list come from here.
std::span<const base_result_row> alttrace_results();

// Library steps done by initialisation (0 to 7); termination counts it back.
extern int alttrace_init_step;

// The whole command; returns the exit code.
int alttrace_main(int argc, char **argv);
// Opens the log, checks the user, reads the options, brings the libraries up,
// takes the single-instance guard and reads the configuration and the
// corrections. Returns a result code; the help codes ask for a listing.
int alttrace_init(int argc, char **argv, alttrace_params *params);
// Fetches, corrects, sorts and writes the alerts; runs only after a full
// initialisation. Returns a result code.
int alttrace_output_alert(alttrace_params *params);
// Decides how the output is shown (params->terminal) when it is seen on
// the stream seen: a terminal when seen is one, with the width it tells
// (else COLUMNS), and colour as --color asks: always, never, or when auto
// on a terminal where NO_COLOR is unset or empty and TERM is not "dumb"; a
// Windows console shows colour only once its virtual-terminal mode is set,
// and is written to without it otherwise. The writing step calls it once,
// before the writer, with the stream written or, with --print, standard
// output, which stays the terminal while a pager started on it reads the
// output through a pipe.
void alttrace_terminal_fill(alttrace_params *params, FILE *seen);
// Prints the message of a result code on standard error; returns the exit code.
int alttrace_show_result(int32_t code);
// Releases everything initialisation obtained, in reverse order, and closes
// the trace log last. Always 0.
int alttrace_term(alttrace_params *params);
void alttrace_print_usage();
