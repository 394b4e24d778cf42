// The reading formats: the txt, txt2 and txt3 timelines and the md table.
// Each server owns a message column W wide; an alert's message starts where
// its server's name starts in the heading, so one reads down the page in time
// order and across it from server to server.
//
// The lines are gathered piece by piece (altio_line) with the bytes of the
// printf forms ("%-Ws" of a padded cell), since a million alerts should not
// mean a million format parses. Every field and every server name goes
// through its format's encoding (altio_escape.h): the timelines show control
// characters visibly, in a file as on a terminal, and md escapes what a
// Markdown renderer would read as markup. Widths are those of the encoded
// fields, so that an escaped field keeps its column, and are counted in
// terminal cells where the locale counts as UTF-8 (altio_field_width), so
// that a column of CJK text lines up on the screen as one of ASCII does.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "altio/altio_escape.h"
#include "altio/altio_writer.h"

namespace {

// Message width when automatic and every message is empty.
constexpr int DEFAULT_MESSAGE_WIDTH = 50;
// Characters of "Message:" beyond the column's own space, which md's heading
// puts before the server name.
constexpr int MD_HEADING_PREFIX = ALTIO_MD_MESSAGE_WIDTH_MIN;
constexpr size_t MD_MODULE_MIN = 10;
constexpr size_t MD_EVENT_ID_MIN = 7;
constexpr unsigned MD_TYPE_WIDTH = 11;
// Offsets in a time string "YYYY/MM/DD hh:mm:ss.mmm".
constexpr size_t DATE_CHARS = 10;
constexpr size_t TIME_OF_DAY_OFFSET = 11;

// The three timelines differ only in the time column.
enum class timeline { full, with_ms, to_second };

struct timeline_style {
    int time_width;       // T
    size_t time_of_day;   // characters of the time of day; 0: the whole time stamp
};

constexpr timeline_style TIMELINE_STYLES[] = {
    {25, 0},  // txt: "  " and the whole time stamp
    {16, 12}, // txt2: hh:mm:ss.mmm
    {12, 8},  // txt3: hh:mm:ss
};

// A built format copied out of its builder's static area, so that later
// calls of the builder cannot change it under the writer.
struct built_format {
    char text[ALTIO_FORMAT_AREA_SIZE];
};

// Copies the builder's result into out; false when the builder refused.
bool keep_format(const char *built, built_format &out)
{
    if (built == nullptr)
        return false;
    memcpy(out.text, built, sizeof out.text);
    return true;
}

// Writes the time columns of txt2 and txt3: "  ", a date line whenever the
// date differs from the last one written (last_date, last_len), then "  " and
// chars characters of the time of day, and the UTC offset of a time in the
// ISO form (what follows its 23 characters); the date and the time in the
// colour dim (empty: none).
void put_time_of_day(std::string_view time, size_t chars, char *last_date, size_t &last_len,
                     bool &have_date, const altio_field_encoder &enc, std::string_view dim, altio_line &line)
{
    size_t len = time.size();
    size_t date_len = std::min(len, DATE_CHARS);
    line.put("  ", 2);
    if (!have_date || date_len != last_len ||
        (date_len > 0 && memcmp(time.data(), last_date, date_len) != 0)) {
        altio_color_on(line, dim);
        altio_put_field(line, enc, time.data(), date_len);
        altio_color_off(line, dim);
        line.put(ALTIO_EOL "  ");
        if (date_len > 0)
            memcpy(last_date, time.data(), date_len);
        last_len = date_len;
        have_date = true;
    }
    line.put("  ", 2);
    altio_color_on(line, dim);
    if (len > TIME_OF_DAY_OFFSET)
        altio_put_field(line, enc, time.data() + TIME_OF_DAY_OFFSET,
                        std::min(std::min(len, ALTIO_TIME_CHARS) - TIME_OF_DAY_OFFSET, chars));
    if (len > ALTIO_TIME_CHARS)
        altio_put_field(line, enc, time.data() + ALTIO_TIME_CHARS, len - ALTIO_TIME_CHARS);
    altio_color_off(line, dim);
}

// The widest encoded message of the list, skipped entries included, with
// each message's carriage returns replaced first, as the writers write them.
size_t widest_message(sorted_alert *list, int32_t count, const altio_field_encoder &enc)
{
    size_t widest = 0;
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        altio_alert *a = list[i].alert;
        if (a != nullptr)
            widest = std::max(widest,
                              altio_field_width(enc, altio_cr_to_space(a->message()), sizeof alert_record::message));
    }
    return widest;
}

// The widest server name of the list, as the heading writes it.
size_t widest_name(const server_names *names, const altio_field_encoder &enc)
{
    size_t widest = 0;
    for (int32_t j = 0; j < altio_server_count(names); ++j)
        widest = std::max(widest, altio_field_width(enc, names->names[j], SIZE_MAX));
    return widest;
}

// Writes a txt, txt2 or txt3 timeline; func names the writer in the trace log.
// width is the user's message width or -1 for the longest message (50 when
// every message is empty). On a terminal of a known width the automatic
// width fits it instead: the message columns share what the time column
// leaves, so that no line is wider than the terminal, and take the longest
// message, or name, when it is narrower; a message or a name longer than
// its column is cut there, and a TAB in it shows as \x09. With colour the times are dim, and the messages
// of errors and warnings red and yellow. Returns 0, or 1 on a write error
// after a record or when the width is one the format builders refuse
// (nothing written then).
int write_timeline(const char *func, timeline kind, FILE *stream, sorted_alert *list, int32_t count,
                   const server_names *names, int32_t width, const time_correction_values *values,
                   const altio_terminal *terminal)
{
    const bool colors = altio_colors(terminal);
    const std::string_view dim = colors ? ALTIO_SGR_TIME : std::string_view{};
    const timeline_style &base_style = TIMELINE_STYLES[static_cast<int>(kind)];
    // The ISO form's offset widens the time column.
    const bool iso = altio_time_iso(values);
    const timeline_style style{base_style.time_width + (iso ? static_cast<int>(ALTIO_ISO_OFFSET_CHARS) : 0),
                               base_style.time_of_day};
    char time_buf[ALTIO_TIME_TEXT_SIZE];
    altio_field_encoder enc;
    altio_encoder_init(enc, altio_field_rule::text, true);
    const int32_t columns = altio_server_count(names);
    int w = width;
    if (width == -1) {
        size_t longest = widest_message(list, count, enc);
        w = longest > 0 ? static_cast<int>(longest) : DEFAULT_MESSAGE_WIDTH;
    }
    const bool fit = width == -1 && altio_on_terminal(terminal) && terminal->columns > 0 && columns > 0;
    if (fit) {
        // The terminal would widen a TAB past the cell it is counted as.
        altio_encoder_init(enc, altio_field_rule::log, true);
        const int share = std::max((terminal->columns - style.time_width) / columns - 1, 1);
        w = std::min(share, std::max(w, static_cast<int>(widest_name(names, enc))));
    }

    built_format time_heading, column_heading;
    if (!keep_format(altio_format_width(" %%-%ds", w), column_heading)) {
        ALT_LOG_AS(func, VEKLOG_ERROR, "altio_format_width(%s, %d) failed", " %%-%ds", w);
        return 1;
    }
    if (!keep_format(altio_format_width("%%-%ds", style.time_width), time_heading)) {
        ALT_LOG_AS(func, VEKLOG_ERROR, "altio_format_width(%s, %d) failed", "%%-%ds",
                     style.time_width);
        return 1;
    }

    const auto column_width = static_cast<unsigned>(w);
    fprintf(stream, time_heading.text, "Time");
    {
        altio_line heading(stream);
        for (int32_t j = 0; j < columns; ++j) {
            heading.put(' ');
            if (fit)
                altio_put_field_cut_left(heading, enc, names->names[j], SIZE_MAX, column_width);
            else
                altio_put_field_left(heading, enc, names->names[j], SIZE_MAX, column_width);
        }
        heading.put(ALTIO_EOL);
    }
    altio_put_rule(static_cast<unsigned>(columns), static_cast<unsigned>(style.time_width),
                   column_width, stream);

    char last_date[DATE_CHARS] = {};
    size_t last_len = 0;
    bool have_date = false;
    altio_line line(stream);
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        sorted_alert &entry = list[i];
        if (entry.skip != 0)
            continue;
        int column = altio_server_column(names, entry);
        if (column < 0)
            continue;
        std::string_view time = altio_time_text(entry, values, time_buf);
        if (kind == timeline::full) {
            line.put("  ", 2);
            altio_color_on(line, dim);
            altio_put_field(line, enc, time.data(), time.size());
            altio_color_off(line, dim);
        } else {
            put_time_of_day(time, style.time_of_day, last_date, last_len, have_date, enc, dim, line);
        }
        line.put(' ');
        for (int c = 0; c < column; ++c)
            line.put_chars(' ', size_t{column_width} + 1);
        char *msg = altio_cr_to_space(entry.alert->message());
        const std::string_view paint = colors ? altio_type_color(entry.alert->type()) : std::string_view{};
        altio_color_on(line, paint);
        if (fit)
            altio_put_field_cut(line, enc, msg, sizeof alert_record::message, column_width);
        else
            altio_put_field(line, enc, msg, sizeof alert_record::message);
        altio_color_off(line, paint);
        line.put(ALTIO_EOL);
        line.flush();
        if (ferror(stream))
            return altio_io_error(func, i, entry);
    }
    altio_put_rule(static_cast<unsigned>(columns), static_cast<unsigned>(style.time_width),
                   column_width, stream);
    return 0;
}

} // namespace

int output_txt(FILE *stream, sorted_alert *list, int32_t count, const server_names *names,
               int32_t message_width, const time_correction_values *values, const altio_filter_record *,
               const altio_terminal *terminal)
{
    return write_timeline(__func__, timeline::full, stream, list, count, names, message_width, values, terminal);
}

int output_txt2(FILE *stream, sorted_alert *list, int32_t count, const server_names *names,
                int32_t message_width, const time_correction_values *values, const altio_filter_record *,
                const altio_terminal *terminal)
{
    return write_timeline(__func__, timeline::with_ms, stream, list, count, names, message_width, values, terminal);
}

int output_txt3(FILE *stream, sorted_alert *list, int32_t count, const server_names *names,
                int32_t message_width, const time_correction_values *values, const altio_filter_record *,
                const altio_terminal *terminal)
{
    return write_timeline(__func__, timeline::to_second, stream, list, count, names, message_width, values, terminal);
}

int output_md(FILE *stream, sorted_alert *list, int32_t count, const server_names *names,
              int32_t message_width, const time_correction_values *values, const altio_filter_record *,
              const altio_terminal *terminal)
{
    // The ISO form's offset widens the Time column.
    const int time_width = static_cast<int>(ALTIO_TIME_CHARS) +
                           (altio_time_iso(values) ? static_cast<int>(ALTIO_ISO_OFFSET_CHARS) : 0);
    char time_buf[ALTIO_TIME_TEXT_SIZE];
    altio_field_encoder enc;
    altio_encoder_init(enc, altio_field_rule::md, altio_on_terminal(terminal));
    size_t server_len = 0, module_len = 0, event_len = 0;
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        const altio_alert *a = list[i].alert;
        if (a == nullptr)
            continue;
        server_len = std::max(server_len, altio_field_width(enc, a->server_name(), sizeof alert_record::server_name));
        module_len = std::max(module_len, altio_field_width(enc, a->module_name(), sizeof alert_record::module_name));
        event_len = std::max(event_len, altio_field_width(enc, a->event_id(), sizeof alert_record::event_id));
    }
    size_t message_len = widest_message(list, count, enc);
    const int m = static_cast<int>(std::max(module_len, MD_MODULE_MIN));
    const int e = static_cast<int>(std::max(event_len, MD_EVENT_ID_MIN));
    int w = message_width;
    if (message_width == -1) {
        w = message_len > 0 ? static_cast<int>(message_len) : DEFAULT_MESSAGE_WIDTH;
        w = std::max(w, static_cast<int>(server_len) + MD_HEADING_PREFIX);
    }

    built_format heading, message_heading;
    if (!keep_format(altio_format_widths(" %%-%ds | %%-%ds | %%-%ds | %%-%ds | %%-%ds ", 11, time_width,
                                         23, m, e, -1),
                     heading)) {
        ALT_ERROR("altio_format_widths(%d, %d) failed", m, e);
        return 1;
    }
    if (!keep_format(altio_format_width("| Message:%%-%ds", w - MD_HEADING_PREFIX), message_heading)) {
        ALT_ERROR("altio_format_width(%s, %d) failed", "| Message:%%-%ds", w - MD_HEADING_PREFIX);
        return 1;
    }
    // The cells are padded by hand (altio_put_field_left) with the bytes the
    // cell format "%-Ws" would give; its width builder's limit still holds.
    if (w < 0 || w > ALTIO_FORMAT_WIDTH_MAX) {
        ALT_ERROR("altio_format_width(%s, %d) failed", "%%-%ds", w);
        return 1;
    }

    int32_t columns = altio_server_count(names);
    fputs(columns >= 2 ? "# Cluster alert trace" ALTIO_EOL ALTIO_EOL : "# Alert trace" ALTIO_EOL ALTIO_EOL, stream);
    fprintf(stream, heading.text, "Type", "Time", "RawTime", "ModuleName", "EventID");
    {
        altio_line headings(stream);
        for (int32_t j = 0; j < columns; ++j) {
            headings.put("| Message:");
            altio_put_field_left(headings, enc, names->names[j], SIZE_MAX,
                                 static_cast<size_t>(w - MD_HEADING_PREFIX));
        }
        headings.put(ALTIO_EOL);
    }

    const auto module_width = static_cast<unsigned>(m);
    const auto event_width = static_cast<unsigned>(e);
    const auto column_width = static_cast<unsigned>(w);
    altio_put_chars('-', MD_TYPE_WIDTH + 2, stream);
    putc('|', stream);
    altio_put_chars('-', static_cast<unsigned>(time_width) + 2, stream);
    putc('|', stream);
    altio_put_chars('-', ALTIO_TIME_CHARS + 2, stream);
    putc('|', stream);
    altio_put_chars('-', module_width + 2, stream);
    putc('|', stream);
    altio_put_chars('-', event_width + 2, stream);
    for (int32_t j = 0; j < columns; ++j) {
        putc('|', stream);
        altio_put_chars('-', column_width + 2, stream);
    }
    fputs(ALTIO_EOL, stream);

    altio_line line(stream);
    for (int32_t i = 0; i < count && list != nullptr; ++i) {
        sorted_alert &entry = list[i];
        if (entry.skip != 0)
            continue;
        int column = altio_server_column(names, entry);
        if (column < 0)
            continue;
        altio_alert *a = entry.alert;
        line.put(' ');
        altio_put_field_left(line, enc, altio_get_type_name(a->type()), SIZE_MAX, MD_TYPE_WIDTH);
        line.put(" | ", 3);
        std::string_view time = altio_time_text(entry, values, time_buf);
        altio_put_field_left(line, enc, time.data(), time.size(), static_cast<size_t>(time_width));
        line.put(" | ", 3);
        altio_put_field(line, enc, a->raw_time(), ALTIO_TIME_CHARS);
        line.put(" | ", 3);
        altio_put_field_left(line, enc, a->module_name(), sizeof alert_record::module_name, module_width);
        line.put(" | ", 3);
        altio_put_field_left(line, enc, a->event_id(), sizeof alert_record::event_id, event_width);
        for (int32_t j = 0; j < columns; ++j) {
            line.put(" | ", 3);
            if (j != column)
                line.put_chars(' ', column_width);
            else
                altio_put_field_left(line, enc, altio_cr_to_space(a->message()), sizeof alert_record::message,
                                     column_width);
        }
        line.put(ALTIO_EOL);
        line.flush();
        if (ferror(stream))
            return altio_io_error(__func__, i, entry);
    }
    return 0;
}
