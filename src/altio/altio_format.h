// The format registry: one row per output format, and the lookups by name
// and id that options, the default output path and the pipeline use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "altio/altio_out.h"
#include "base/base_table.h"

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
    ALTIO_FORMAT_LOG = 10,
    ALTIO_FORMAT_SUMMARY = 11,
};

// The extension of the trace logs (log/alttrace.log): no format may have
// it, so that a default output path (log/alttrace.EXT) never names one.
constexpr const char ALTIO_TRACE_LOG_EXT[] = ".log";

// What every row of the registry must be: a name, an id of 0 or more, an
// extension other than the trace logs' and an encoding; no two rows with the
// same id or the same name (letter case ignored, as --format compares). The
// registry holds itself to it at compile time. The writer cannot be checked there (the compiler may
// not assume another file's function is there), but a row left empty has no
// name either.
template <class Rows> constexpr bool altio_format_rows_sound(const Rows &rows)
{
    return base_table_filled(rows,
                             [](const altio_output_format &r) {
                                 return r.name != nullptr && *r.name != '\0' && r.id >= 0 && r.ext != nullptr &&
                                        !base_table_same_name(r.ext, ALTIO_TRACE_LOG_EXT) && r.encoding != nullptr;
                             }) &&
           base_table_unique(rows, [](const altio_output_format &r) { return r.id; }) &&
           base_table_unique_names(rows, [](const altio_output_format &r) { return r.name; });
}

// Every row of the registry, in its order: what --list-format prints and
// the completion offers, and what tests compare with.
std::span<const altio_output_format> altio_output_format_table();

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
