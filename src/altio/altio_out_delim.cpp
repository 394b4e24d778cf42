// The line-oriented exports: csv and tsv with one message column per server,
// csv2, tsv2 and json with a ServerName field and one message.
//
// Records are gathered field by field into one line (altio_line) instead of
// going through fprintf, without parsing a format a million times per export.
// Every field, a heading's server name too, goes through its format's
// encoding (altio_escape.h): a field of ordinary text keeps its bytes, those
// of "%s" for whole fields and "%.23s" for the times.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "altio/altio_escape.h"
#include "altio/altio_writer.h"

namespace {

// The encoding of each layout's fields (altio_escape.h), set up per call:
// shown on a terminal they also show control characters visibly.
altio_field_encoder make_encoder(altio_field_rule rule, const altio_terminal *terminal)
{
    altio_field_encoder enc;
    altio_encoder_init(enc, rule, altio_on_terminal(terminal));
    return enc;
}

// The per-server layouts: the texts around the five fixed fields (Type, Time,
// RawTime, ModuleName, EventID), the message column separator and the quote
// around a filled message column.
struct per_server_style {
    std::string_view header;
    std::string_view column_lead; // "Message:" and what comes before it; the
    std::string_view column_tail; // server name, written as a field, then this
    std::string_view lead[5];      // written before each fixed field
    std::string_view tail;         // written after the EventID field
    char separator;
    std::string_view quote;
    altio_field_rule rule;
};

constexpr per_server_style CSV_STYLE = {
    "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"",
    ",\"Message:",
    "\"",
    {"\"", "\",\"", "\",\"", "\",\"", "\",\""},
    "\"",
    ',',
    "\"",
    altio_field_rule::csv,
};

constexpr per_server_style TSV_STYLE = {
    "Type\tTime\tRawTime\tModuleName\tEventID",
    "\tMessage:",
    "",
    {"", "\t", "\t", "\t", "\t"},
    "",
    '\t',
    "",
    altio_field_rule::tsv,
};

// The flat layouts: the texts before each of the seven fields (Type, Time,
// RawTime, ServerName, ModuleName, EventID, Message) and after the last.
struct flat_style {
    std::string_view header; // empty: no header line
    std::string_view lead[7];
    std::string_view tail;
    altio_field_rule rule;
};

constexpr flat_style CSV2_STYLE = {
    "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"" ALTIO_EOL,
    {"\"", "\",\"", "\",\"", "\",\"", "\",\"", "\",\"", "\",\""},
    "\"" ALTIO_EOL,
    altio_field_rule::csv,
};

constexpr flat_style TSV2_STYLE = {
    "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage" ALTIO_EOL,
    {"", "\t", "\t", "\t", "\t", "\t", "\t"},
    ALTIO_EOL,
    altio_field_rule::tsv,
};

constexpr flat_style JSON_STYLE = {
    {},
    {"{\"Type\":\"", "\",\"Time\":\"", "\",\"RawTime\":\"", "\",\"ServerName\":\"",
     "\",\"ModuleName\":\"", "\",\"EventID\":\"", "\",\"Message\":\""},
    "\"}" ALTIO_EOL,
    altio_field_rule::json,
};

// Writes the header and one line per entry that is not skipped, in the
// layout of style; func names the writer in the trace log. Returns 0, or 1
// at the first record after which the stream shows an error.
int write_per_server(const char *func, const per_server_style &style, const time_correction_values *values,
                     FILE *stream, sorted_alert *list, int32_t count, const server_names *names,
                     const altio_terminal *terminal)
{
    char time_buf[ALTIO_TIME_TEXT_SIZE];
    int32_t columns = altio_server_count(names);
    const altio_field_encoder enc = make_encoder(style.rule, terminal);
    altio_line line(stream);
    line.put(style.header);
    for (int32_t j = 0; j < columns; ++j) {
        line.put(style.column_lead);
        altio_put_field(line, enc, names->names[j], SIZE_MAX);
        line.put(style.column_tail);
    }
    line.put(ALTIO_EOL);
    line.flush();
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        sorted_alert &entry = list[i];
        if (entry.skip != 0)
            continue;
        int column = altio_server_column(names, entry);
        if (column < 0)
            continue;
        altio_alert *a = entry.alert;
        line.put(style.lead[0]);
        altio_put_field(line, enc, altio_get_type_name(a->type()), SIZE_MAX);
        line.put(style.lead[1]);
        std::string_view time = altio_time_text(entry, values, time_buf);
        altio_put_field(line, enc, time.data(), time.size());
        line.put(style.lead[2]);
        altio_put_text(line, enc, a->raw_time(), a->raw_time_size());
        line.put(style.lead[3]);
        altio_put_text(line, enc, a->module_name(), a->module_name_size());
        line.put(style.lead[4]);
        altio_put_text(line, enc, a->event_id(), a->event_id_size());
        line.put(style.tail);
        for (int32_t j = 0; j < columns; ++j) {
            line.put(style.separator);
            if (j != column)
                continue;
            line.put(style.quote);
            altio_put_text(line, enc, altio_cr_to_space(a->message(), a->message_size), a->message_size);
            line.put(style.quote);
        }
        line.put(ALTIO_EOL);
        line.flush();
        if (ferror(stream))
            return altio_io_error(func, i, entry);
    }
    return 0;
}

// Writes the header, when the style has one, and one line per entry that is
// not skipped. Results as write_per_server.
int write_flat(const char *func, const flat_style &style, const time_correction_values *values, FILE *stream,
               sorted_alert *list, int32_t count, const altio_terminal *terminal)
{
    char time_buf[ALTIO_TIME_TEXT_SIZE];
    if (!style.header.empty())
        fwrite(style.header.data(), 1, style.header.size(), stream);

    const altio_field_encoder enc = make_encoder(style.rule, terminal);
    altio_line line(stream);
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        sorted_alert &entry = list[i];
        if (entry.skip != 0)
            continue;
        altio_alert *a = entry.alert;
        const char *msg = altio_cr_to_space(a->message(), a->message_size);
        line.put(style.lead[0]);
        altio_put_field(line, enc, altio_get_type_name(a->type()), SIZE_MAX);
        line.put(style.lead[1]);
        std::string_view time = altio_time_text(entry, values, time_buf);
        altio_put_field(line, enc, time.data(), time.size());
        line.put(style.lead[2]);
        altio_put_text(line, enc, a->raw_time(), a->raw_time_size());
        line.put(style.lead[3]);
        altio_put_text(line, enc, a->server_name(), a->server_name_size());
        line.put(style.lead[4]);
        altio_put_text(line, enc, a->module_name(), a->module_name_size());
        line.put(style.lead[5]);
        altio_put_text(line, enc, a->event_id(), a->event_id_size());
        line.put(style.lead[6]);
        altio_put_text(line, enc, msg, a->message_size);
        line.put(style.tail);
        line.flush();
        if (ferror(stream))
            return altio_io_error(func, i, entry);
    }
    return 0;
}

} // namespace

int output_csv(FILE *stream, sorted_alert *list, int32_t count, const server_names *names, int32_t,
               const time_correction_values *values, const altio_filter_record *,
               const altio_terminal *terminal)
{
    return write_per_server(__func__, CSV_STYLE, values, stream, list, count, names, terminal);
}

int output_csv2(FILE *stream, sorted_alert *list, int32_t count, const server_names *, int32_t,
                const time_correction_values *values, const altio_filter_record *,
                const altio_terminal *terminal)
{
    return write_flat(__func__, CSV2_STYLE, values, stream, list, count, terminal);
}

int output_tsv(FILE *stream, sorted_alert *list, int32_t count, const server_names *names, int32_t,
               const time_correction_values *values, const altio_filter_record *,
               const altio_terminal *terminal)
{
    return write_per_server(__func__, TSV_STYLE, values, stream, list, count, names, terminal);
}

int output_tsv2(FILE *stream, sorted_alert *list, int32_t count, const server_names *, int32_t,
                const time_correction_values *values, const altio_filter_record *,
                const altio_terminal *terminal)
{
    return write_flat(__func__, TSV2_STYLE, values, stream, list, count, terminal);
}

int output_json(FILE *stream, sorted_alert *list, int32_t count, const server_names *, int32_t,
                const time_correction_values *values, const altio_filter_record *,
                const altio_terminal *terminal)
{
    return write_flat(__func__, JSON_STYLE, values, stream, list, count, terminal);
}
