// The format registry: one row per output format, and the lookups by name
// and id that options, the default output path and the pipeline use.
#pragma once

#include <cstdint>
#include <cstdio>

struct server_names;
struct sorted_alert;
struct time_correction_values;

// A writer: writes the count entries of the sorted list that are not skipped
// to stream, in the format's layout, with message columns message_width wide
// where the format has such columns (-1: automatic). values are the
// corrections and zones that were applied (null when none were asked for);
// only a writer that shows them looks at them. 0 when every entry was
// written, 1 on a write error (logged).
using output_func = int (*)(FILE *stream, sorted_alert *list, int32_t count,
                            const server_names *names, int32_t message_width,
                            const time_correction_values *values);

struct altio_output_format {
    const char *name;
    int32_t id;
    const char *ext;
    // The character set the format's messages are written in: "ansi" is the
    // code page of the locale, "utf8" is converted. Nothing reads it: each
    // writer knows its own; the column stays as the registry's record of it.
    const char *encoding;
    output_func func;
};

// Format ids, as the registry numbers them and --format and the trace log
// show them.
enum : int32_t {
    ALTIO_FORMAT_CSV = 0,
    ALTIO_FORMAT_CSV2 = 1,
    ALTIO_FORMAT_TSV = 2,
    ALTIO_FORMAT_TSV2 = 3,
    ALTIO_FORMAT_TXT = 4,
    ALTIO_FORMAT_TXT2 = 5,
    ALTIO_FORMAT_TXT3 = 6,
    ALTIO_FORMAT_MD = 7,
    ALTIO_FORMAT_JSON = 8,
    ALTIO_FORMAT_HTML = 9,
};

// The message column widths the text writers can lay out: their printf
// formats carry at most four digits of width, and md's heading puts
// "Message:" in front of the server name within the column, which takes seven
// columns beyond the column's own space.
constexpr int32_t ALTIO_MESSAGE_WIDTH_MAX = 9999;
constexpr int32_t ALTIO_MD_MESSAGE_WIDTH_MIN = 7;

// Id of the first format whose name equals name without regard to ASCII case;
// -1 for none (an empty name, a name with blanks, an unknown one, null).
int32_t altio_get_output_format(const char *name);
// Name, extension (with its dot) and writer of the format whose id column is
// id; null when no row has that id.
const char *altio_get_output_format_name(int32_t id);
const char *altio_get_output_format_ext(int32_t id);
output_func altio_get_output_format_func(int32_t id);
// The format names, one a line, in table order; nothing for a null stream.
void altio_print_output_formats(FILE *stream);
