// The line-oriented exports: csv and tsv with one message column per server,
// csv2, tsv2 and json with a ServerName field and one message.
//
// Records are gathered field by field into one line (altio_line) instead of
// going through fprintf: the bytes are those of the record formats ("%s" for
// whole fields, "%.23s" for the times), without parsing a format a million
// times per export.

#include <cstdint>
#include <cstring>

#include "altio/altio_writer.h"
#include "pfspec/pfspec.h"

namespace {

// How a field is written. A message has its carriage returns replaced by
// spaces first, in every mode.
enum class message_mode {
    plain, // as it is (tsv, tsv2)
    csv,   // inside quotes, every quote doubled (csv, csv2), any field
    json,  // message converted to UTF-8, then TAB, quote and backslash escaped when present
};

// Work buffers of one message, on the writer's stack for the whole call so
// that no record allocates.
struct message_buffers {
    char converted[ALTIO_MSG_BUF_SIZE];
    char escaped[ALTIO_MSG_BUF_SIZE];
};

// Returns the text to write for the alert's message under mode (csv: as it
// is, its quotes are doubled as it is written, see put_field). The message
// field itself has its carriage returns replaced, in place; escaping and
// conversion go to buf, and a message that needs no escaping is written
// straight from the record. A failed conversion leaves what the conversion
// buffer holds, which is always a terminated text since it starts cleared.
const char *prepare_message(alert_record *alert, message_mode mode, message_buffers &buf)
{
    char *msg = altio_cr_to_space(alert->message);
    switch (mode) {
    case message_mode::plain:
    case message_mode::csv:
        return msg;
    case message_mode::json:
        memset(buf.converted, 0, sizeof buf.converted);
        pfspec_get_utf8msg_from_ansimsg(buf.converted, sizeof buf.converted, msg);
        if (strpbrk(buf.converted, "\"\\\t") == nullptr)
            return buf.converted;
        memset(buf.escaped, 0, sizeof buf.escaped);
        altio_escape_json(buf.escaped, sizeof buf.escaped, buf.converted);
        return buf.escaped;
    }
    return msg;
}

// Writes a field of at most max bytes: a csv field with its quotes doubled,
// since any field (a module name, an event id, a type code, a server name)
// may hold one, and the others as they are.
void put_field(altio_line &line, const char *text, size_t max, message_mode mode)
{
    if (mode == message_mode::csv)
        line.put_csv(text, max);
    else
        line.put_max(text, max);
}

// The per-server layouts: the texts around the five fixed fields (Type, Time,
// RawTime, ModuleName, EventID), the message column separator and the quote
// around a filled message column.
struct per_server_style {
    const char *header;
    const char *column_lead; // "Message:" and what comes before it; the
    const char *column_tail; // server name, written as a field, then this
    const char *lead[5];        // written before each fixed field
    const char *tail;           // written after the EventID field
    char separator;
    const char *quote;
    message_mode mode;
};

constexpr per_server_style CSV_STYLE = {
    "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"",
    ",\"Message:",
    "\"",
    {"\"", "\",\"", "\",\"", "\",\"", "\",\""},
    "\"",
    ',',
    "\"",
    message_mode::csv,
};

constexpr per_server_style TSV_STYLE = {
    "Type\tTime\tRawTime\tModuleName\tEventID",
    "\tMessage:",
    "",
    {"", "\t", "\t", "\t", "\t"},
    "",
    '\t',
    "",
    message_mode::plain,
};

// The flat layouts: the texts before each of the seven fields (Type, Time,
// RawTime, ServerName, ModuleName, EventID, Message) and after the last.
struct flat_style {
    const char *header; // null: no header line
    const char *lead[7];
    const char *tail;
    message_mode mode;
};

constexpr flat_style CSV2_STYLE = {
    "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n",
    {"\"", "\",\"", "\",\"", "\",\"", "\",\"", "\",\"", "\",\""},
    "\"\n",
    message_mode::csv,
};

constexpr flat_style TSV2_STYLE = {
    "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n",
    {"", "\t", "\t", "\t", "\t", "\t", "\t"},
    "\n",
    message_mode::plain,
};

constexpr flat_style JSON_STYLE = {
    nullptr,
    {"{\"Type\":\"", "\",\"Time\":\"", "\",\"RawTime\":\"", "\",\"ServerName\":\"",
     "\",\"ModuleName\":\"", "\",\"EventID\":\"", "\",\"Message\":\""},
    "\"}\n",
    message_mode::json,
};

// Writes the header and one line per entry that is not skipped, in the
// layout of style; func names the writer in the trace log. Returns 0, or 1
// at the first record after which the stream shows an error.
int write_per_server(const char *func, const per_server_style &style, FILE *stream,
                     sorted_alert *list, int32_t count, const server_names *names)
{
    int32_t columns = altio_server_count(names);
    message_buffers buf;
    altio_line line(stream);
    line.put(style.header);
    for (int32_t j = 0; j < columns; ++j) {
        line.put(style.column_lead);
        put_field(line, names->names[j], SIZE_MAX, style.mode);
        line.put(style.column_tail);
    }
    line.put('\n');
    line.flush();
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        sorted_alert &entry = list[i];
        if (entry.skip != 0)
            continue;
        int column = altio_server_column(names, entry);
        if (column < 0)
            continue;
        alert_record *a = entry.alert;
        line.put(style.lead[0]);
        put_field(line, altio_get_type_name(a->type), SIZE_MAX, style.mode);
        line.put(style.lead[1]);
        put_field(line, entry.corrected_time, ALTIO_TIME_CHARS, style.mode);
        line.put(style.lead[2]);
        put_field(line, a->raw_time, ALTIO_TIME_CHARS, style.mode);
        line.put(style.lead[3]);
        put_field(line, a->module_name, sizeof a->module_name, style.mode);
        line.put(style.lead[4]);
        put_field(line, a->event_id, sizeof a->event_id, style.mode);
        line.put(style.tail);
        for (int32_t j = 0; j < columns; ++j) {
            line.put(style.separator);
            if (j != column)
                continue;
            line.put(style.quote);
            put_field(line, prepare_message(a, style.mode, buf), sizeof buf.escaped, style.mode);
            line.put(style.quote);
        }
        line.put('\n');
        line.flush();
        if (ferror(stream))
            return altio_io_error(func, i, entry);
    }
    return 0;
}

// Writes the header, when the style has one, and one line per entry that is
// not skipped. Results as write_per_server.
int write_flat(const char *func, const flat_style &style, FILE *stream, sorted_alert *list,
               int32_t count)
{
    if (style.header != nullptr)
        fputs(style.header, stream);

    message_buffers buf;
    altio_line line(stream);
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        sorted_alert &entry = list[i];
        if (entry.skip != 0)
            continue;
        alert_record *a = entry.alert;
        const char *msg = prepare_message(a, style.mode, buf);
        line.put(style.lead[0]);
        put_field(line, altio_get_type_name(a->type), SIZE_MAX, style.mode);
        line.put(style.lead[1]);
        put_field(line, entry.corrected_time, ALTIO_TIME_CHARS, style.mode);
        line.put(style.lead[2]);
        put_field(line, a->raw_time, ALTIO_TIME_CHARS, style.mode);
        line.put(style.lead[3]);
        put_field(line, a->server_name, sizeof a->server_name, style.mode);
        line.put(style.lead[4]);
        put_field(line, a->module_name, sizeof a->module_name, style.mode);
        line.put(style.lead[5]);
        put_field(line, a->event_id, sizeof a->event_id, style.mode);
        line.put(style.lead[6]);
        put_field(line, msg, sizeof buf.escaped, style.mode);
        line.put(style.tail);
        line.flush();
        if (ferror(stream))
            return altio_io_error(func, i, entry);
    }
    return 0;
}

} // namespace

int output_csv(FILE *stream, sorted_alert *list, int32_t count, const server_names *names, int32_t,
               const time_correction_values *)
{
    return write_per_server(__func__, CSV_STYLE, stream, list, count, names);
}

int output_csv2(FILE *stream, sorted_alert *list, int32_t count, const server_names *, int32_t,
                const time_correction_values *)
{
    return write_flat(__func__, CSV2_STYLE, stream, list, count);
}

int output_tsv(FILE *stream, sorted_alert *list, int32_t count, const server_names *names, int32_t,
               const time_correction_values *)
{
    return write_per_server(__func__, TSV_STYLE, stream, list, count, names);
}

int output_tsv2(FILE *stream, sorted_alert *list, int32_t count, const server_names *, int32_t,
                const time_correction_values *)
{
    return write_flat(__func__, TSV2_STYLE, stream, list, count);
}

int output_json(FILE *stream, sorted_alert *list, int32_t count, const server_names *, int32_t,
                const time_correction_values *)
{
    return write_flat(__func__, JSON_STYLE, stream, list, count);
}
