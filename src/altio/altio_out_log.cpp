// The log format: one line per alert, as a person reads a system log and as
// grep, less and awk take it:
//
//   TIME SERVER TYPE MODULE[EVENTID]: MESSAGE
//
// with no header. Every field goes through the log encoding (altio_escape.h):
// the text escapes of the timelines, TAB as \x09 everywhere, and a blank
// as \x20 in the fields before the message, so that no byte of a field can
// start a line, drive the terminal or move another field. An empty server
// or type is written "-", so that the line keeps its words. With colour the
// time is dim, and the type and message of errors and warnings red and
// yellow.

#include <string_view>

#include "altio/altio_escape.h"
#include "altio/altio_writer.h"

namespace {

// What stands for an empty server name or type in the line.
constexpr std::string_view EMPTY_WORD = "-";

// Writes the field as one word of the line: its encoded bytes, or "-".
void put_word(altio_line &line, const altio_field_encoder &enc, const char *text, size_t len)
{
    if (len == 0) {
        line.put(EMPTY_WORD);
        return;
    }
    altio_put_text(line, enc, text, len);
}

} // namespace

int output_log(FILE *stream, sorted_alert *list, int32_t count, const server_names *, int32_t,
               const time_correction_values *values, const altio_filter_record *, const altio_terminal *terminal)
{
    const bool colors = altio_colors(terminal);
    const std::string_view dim = colors ? ALTIO_SGR_TIME : std::string_view{};
    char time_buf[ALTIO_TIME_TEXT_SIZE];
    // The time keeps the blank between its date and its time of day.
    altio_field_encoder text, word;
    altio_encoder_init(text, altio_field_rule::log, false);
    altio_encoder_init(word, altio_field_rule::log_word, false);
    altio_line line(stream);
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        sorted_alert &entry = list[i];
        if (entry.skip != 0)
            continue;
        altio_alert *a = entry.alert;
        std::string_view time = altio_time_text(entry, values, time_buf);
        altio_color_on(line, dim);
        altio_put_text(line, text, time.data(), time.size());
        altio_color_off(line, dim);
        line.put(' ');
        put_word(line, word, a->server_name(), a->server_name_size());
        line.put(' ');
        const std::string_view paint = colors ? altio_type_color(a->type()) : std::string_view{};
        const char *type = altio_get_type_name(a->type());
        altio_color_on(line, paint);
        put_word(line, word, type, strlen(type));
        altio_color_off(line, paint);
        line.put(' ');
        altio_put_text(line, word, a->module_name(), a->module_name_size());
        line.put('[');
        altio_put_text(line, word, a->event_id(), a->event_id_size());
        line.put("]: ", 3);
        altio_color_on(line, paint);
        altio_put_text(line, text, altio_cr_to_space(a->message(), a->message_size), a->message_size);
        altio_color_off(line, paint);
        line.put(ALTIO_EOL);
        line.flush();
        if (ferror(stream))
            return altio_io_error(__func__, i, entry);
    }
    return 0;
}
