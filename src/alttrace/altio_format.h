// The format registry, field encoding and the nine writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct server_names;
struct sorted_alert;

// Returns 0 when every entry was written, 1 on a write error.
using output_func = int (*)(FILE *stream, sorted_alert *list, int32_t count,
                            const server_names *names, int32_t message_width);

struct altio_output_format {
    const char *name;
    int32_t id;
    const char *ext;
    const char *encoding;
    output_func func;
};

int32_t altio_get_output_format(const char *name);
const char *altio_get_output_format_name(int32_t id);
const char *altio_get_output_format_ext(int32_t id);
output_func altio_get_output_format_func(int32_t id);
void altio_print_output_formats(FILE *stream);

char *altio_cr_to_space(char *text);
const char *altio_get_type_name(const char *type);
void altio_escape_csv(char *dst, size_t size, const char *src);
void altio_escape_json(char *dst, size_t size, const char *src);
const char *altio_format_width(const char *tmpl, int width);
const char *altio_format_widths(const char *tmpl, ...);
int altio_get_max_field_lengths(const sorted_alert *list, int32_t count, size_t *server,
                                size_t *module, size_t *event_id, size_t *message);
void altio_put_chars(int c, unsigned n, FILE *stream);
void altio_put_rule(unsigned columns, unsigned first, unsigned width, FILE *stream);
void altio_put_line(const char *text, FILE *stream);

int output_csv(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
int output_csv2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
int output_tsv(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
int output_tsv2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
int output_txt(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
int output_txt2(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
int output_txt3(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
int output_md(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
int output_json(FILE *, sorted_alert *, int32_t, const server_names *, int32_t);
