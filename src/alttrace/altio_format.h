// The format registry, field encoding and the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct server_names;
struct sorted_alert;
struct time_correction_values;

// Returns 0 when every entry was written, 1 on a write error. values are the
// corrections and zones that were applied (null when none were asked for);
// only a writer that shows them looks at them.
using output_func = int (*)(FILE *stream, sorted_alert *list, int32_t count,
                            const server_names *names, int32_t message_width,
                            const time_correction_values *values);

struct altio_output_format {
    const char *name;
    int32_t id;
    const char *ext;
    const char *encoding;
    output_func func;
};

// Size of the work buffers of escaping and conversion: room for a message of
// 511 characters escaped or converted, with its NUL.
constexpr size_t ALTIO_MSG_BUF_SIZE = 2048;
// Size of each of the two static areas of the width builders.
constexpr size_t ALTIO_FORMAT_AREA_SIZE = 128;
// Largest width the width builders accept.
constexpr int ALTIO_FORMAT_WIDTH_MAX = 9999;

// Id of the first format whose name equals name without regard to ASCII case;
// -1 for none (an empty name, a name with blanks, an unknown one, null).
int32_t altio_get_output_format(const char *name);
// Name, extension and writer of the format whose id column is id; null when
// no row has that id.
const char *altio_get_output_format_name(int32_t id);
const char *altio_get_output_format_ext(int32_t id);
output_func altio_get_output_format_func(int32_t id);
// The format names, one a line, in table order; nothing for a null stream.
void altio_print_output_formats(FILE *stream);

// Replaces every carriage return of text by a space, in place; returns text.
char *altio_cr_to_space(char *text);
// "Error", "Warning" or "Information" by the first character of the type code,
// any other code as it is, "Unknown" for null.
const char *altio_get_type_name(const char *type);
// Copies src into dst (size bytes, always NUL-terminated when size > 0),
// doubling double quotes (csv) or writing TAB, quote and backslash as
// two-byte escapes (json). An escape is written only when both bytes fit; the
// copy ends before it otherwise.
void altio_escape_csv(char *dst, size_t size, const char *src);
void altio_escape_json(char *dst, size_t size, const char *src);
// Printf formats with data-dependent widths, built into a static 128-byte
// area per builder that the next call of the same builder overwrites. Null for
// a width above 9999 or negative (altio_format_width), or when the result
// could reach 128 bytes. altio_format_widths takes int widths ended by -1.
const char *altio_format_width(const char *tmpl, int width);
const char *altio_format_widths(const char *tmpl, ...);
// Greatest length of server name, module name, event id and message over all
// count entries, skipped ones included; each out may be null. Returns 0, or 1
// for a null list (the outs are then 0).
int altio_get_max_field_lengths(const sorted_alert *list, int32_t count, size_t *server,
                                size_t *module, size_t *event_id, size_t *message);
void altio_put_chars(int c, unsigned n, FILE *stream);
void altio_put_rule(unsigned columns, unsigned first, unsigned width, FILE *stream);
void altio_put_line(const char *text, FILE *stream);

int output_csv(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
               const time_correction_values *);
int output_csv2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
                const time_correction_values *);
int output_tsv(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
               const time_correction_values *);
int output_tsv2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
                const time_correction_values *);
int output_txt(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
               const time_correction_values *);
int output_txt2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
                const time_correction_values *);
int output_txt3(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
                const time_correction_values *);
int output_md(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
              const time_correction_values *);
int output_json(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
                const time_correction_values *);
// The html page (altio_out_html.cpp): the only writer that shows the values.
int output_html(FILE *, sorted_alert *, int32_t, const server_names *, int32_t,
                const time_correction_values *);
