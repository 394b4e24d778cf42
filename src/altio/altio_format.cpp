// The format registry: one row per output format. Lookups by id match the id
// column, never the row position, so a row may be moved without renumbering
// the formats.

#include "altio/altio_format.h"

#include <array>

#include "base/base.h"

namespace {

// Ties each output format's name, id, extension and writer together in one constant table and
// answers every query by scanning it from the top. A name is first turned into an id; the id then
// leads, through find_format, to the name, extension or writer. Nothing changes the table at run
// time, so the calls need no set order and the row pointers and the span stay valid until the
// program ends.
constexpr auto altio_output_formats = std::to_array<altio_output_format>({
    {"csv", ALTIO_FORMAT_CSV, ".csv", "ansi", output_csv},
    {"csv2", ALTIO_FORMAT_CSV2, ".csv", "ansi", output_csv2},
    {"tsv", ALTIO_FORMAT_TSV, ".tsv", "ansi", output_tsv},
    {"tsv2", ALTIO_FORMAT_TSV2, ".tsv", "ansi", output_tsv2},
    {"txt", ALTIO_FORMAT_TXT, ".txt", "ansi", output_txt},
    {"txt2", ALTIO_FORMAT_TXT2, ".txt", "ansi", output_txt2},
    {"txt3", ALTIO_FORMAT_TXT3, ".txt", "ansi", output_txt3},
    {"md", ALTIO_FORMAT_MD, ".md", "utf8", output_md},
    {"json", ALTIO_FORMAT_JSON, ".json", "utf8", output_json},
    {"html", ALTIO_FORMAT_HTML, ".html", "utf8", output_html},
    {"log", ALTIO_FORMAT_LOG, ".txt", "ansi", output_log},
    {"summary", ALTIO_FORMAT_SUMMARY, ".txt", "ansi", output_summary},
});
// A row with the extension ".log" stops the build here, so the log format has to carry another
// one, ".txt".
static_assert(altio_format_rows_sound(altio_output_formats),
              "every format has a name, an id, an extension that is not the trace logs' and an encoding, no id or "
              "name twice");

const altio_output_format *find_format(int32_t id)
{
    // Bound by reference because the row's address is returned; a copy would be gone by then.
    for (const auto &row : altio_output_formats) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

} // namespace

std::span<const altio_output_format> altio_output_format_table() { return altio_output_formats; }

int32_t altio_get_output_format(const char *name)
{
    if (name == nullptr)
        return -1;
    for (const auto &row : altio_output_formats) {
        if (base_equal_nocase(name, row.name))
            return row.id;
    }
    // No row can have the id -1, so passing this result on to the id lookups gives null.
    return -1;
}

const char *altio_get_output_format_name(int32_t id)
{
    const altio_output_format *row = find_format(id);
    return row != nullptr ? row->name : nullptr;
}

const char *altio_get_output_format_ext(int32_t id)
{
    const altio_output_format *row = find_format(id);
    return row != nullptr ? row->ext : nullptr;
}

output_func altio_get_output_format_func(int32_t id)
{
    const altio_output_format *row = find_format(id);
    // Null for an unknown id, so check the result before calling through it.
    return row != nullptr ? row->func : nullptr;
}

void altio_print_output_formats(FILE *stream)
{
    if (stream == nullptr)
        return;
    for (const auto &row : altio_output_formats) {
        fputs(row.name, stream);
        putc('\n', stream);
    }
}
