// What a writer is: its signature, the message widths the writers can lay
// out, and the writers of the format registry's rows. The registry
// (altio_format.h) lists them; the writers' own sources define them and share
// what else they need through altio_writer.h. Neither of those two includes
// the other.
#pragma once

#include <cstdint>
#include <cstdio>

struct altio_filter_record;
struct altio_terminal;
struct server_names;
struct sorted_alert;
struct time_correction_values;

// A writer: writes the count entries of the sorted list that are not skipped
// to stream, in the format's layout, with message columns message_width wide
// where the format has such columns (-1: automatic). values are the
// corrections and zones that were applied (null when none were asked for);
// only a writer that shows them looks at them. filtered is the record of the
// filter that chose the list (altio_filter.h; null when no filter option was
// given), for a writer that says what was left out: html and summary.
// terminal is how the output is shown (altio_terminal below; null: in a
// file or a pipe, without colour). 0 when every entry was written, 1 on a
// write error (logged).
using output_func = int (*)(FILE *stream, sorted_alert *list, int32_t count,
                            const server_names *names, int32_t message_width,
                            const time_correction_values *values, const altio_filter_record *filtered,
                            const altio_terminal *terminal);

// How the output is shown, as the frame decided it for the run. The writers
// read this record and never ask the system, so that output that reaches a
// terminal through a pager the run started is laid out as on the terminal
// itself, and that a test can lay out any terminal.
struct altio_terminal {
    // The output is shown on a terminal: standard output (or the file of -o)
    // is one, or a pager started on one reads the output.
    bool shown = false;
    // The terminal's width in columns; 0 when it is unknown.
    int32_t columns = 0;
    // The command's own colour codes go into the output (--color).
    bool color = false;
};

// Whether output described by terminal is shown on a terminal; null is not.
inline bool altio_on_terminal(const altio_terminal *terminal) { return terminal != nullptr && terminal->shown; }

// The message column widths the text writers can lay out: their printf
// formats carry at most four digits of width, and md's heading puts
// "Message:" in front of the server name within the column, which takes seven
// columns beyond the column's own space.
constexpr int32_t ALTIO_MESSAGE_WIDTH_MAX = 9999;
constexpr int32_t ALTIO_MD_MESSAGE_WIDTH_MIN = 7;

// The writers of the registry's rows (see output_func).
int output_csv(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
               const altio_filter_record *, const altio_terminal *);
int output_csv2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
                const altio_filter_record *, const altio_terminal *);
int output_tsv(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
               const altio_filter_record *, const altio_terminal *);
int output_tsv2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
                const altio_filter_record *, const altio_terminal *);
int output_txt(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
               const altio_filter_record *, const altio_terminal *);
int output_txt2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
                const altio_filter_record *, const altio_terminal *);
int output_txt3(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
                const altio_filter_record *, const altio_terminal *);
// Writes the md table. The widths: M and E from the longest module name and
// event id (at least 10 and 7, the headings' own lengths), W from the user or,
// when automatic, from the longest message (50 when all are empty) raised to
// the longest server name of the list plus 7, so that "Message:" and the name
// fit the column. Only the message cells are converted to UTF-8. Returns 0,
// or 1 on a write error after a row or for a width the builders refuse (below
// 7 or above 9999; nothing is written then).
int output_md(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
              const altio_filter_record *, const altio_terminal *);
int output_json(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
                const altio_filter_record *, const altio_terminal *);
// The log format (altio_out_log.cpp): a line per alert, TIME SERVER TYPE
// MODULE[EVENTID]: MESSAGE.
int output_log(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
               const altio_filter_record *, const altio_terminal *);
// The summary (altio_out_summary.cpp): the span, the counts per server and
// type, each server's first and last error, the modules with the most
// errors and warnings and a histogram, in the terminal's width or 80
// columns; it names the filter's words and the count read.
int output_summary(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
                   const altio_filter_record *, const altio_terminal *);
// The html page (altio_out_html.cpp): the only writer that shows the values
// and the filter's record.
int output_html(FILE *, sorted_alert *, int32_t, const server_names *, int32_t, const time_correction_values *,
                const altio_filter_record *, const altio_terminal *);
