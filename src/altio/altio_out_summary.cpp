// The summary: an overview of the alerts kept, in a screen or two, for a
// person at a terminal who wants to know what happened before reading it
// alert by alert.
//
//   the span      how many, the first and last corrected time, in which
//                 zone and form, what the filter kept
//   the servers   per server the counts of each type, with the correction
//                 and zone applied, and a row for all
//   the errors    per server its first and last error, time and message
//   the modules   those with the most errors and warnings
//   a histogram   a row per server and one for all over the span, in
//                 buckets of a round size chosen so that a row fits
//
// Every line fits the width: the terminal's where the output is shown on
// one, 80 columns otherwise; what would run past it is cut, with the cut
// mark in its last cell. Every field is escaped as the timelines escape it,
// and a TAB as \x09 too.
// With colour the errors are red, the warnings yellow and the times dim.

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "altio/altio_escape.h"
#include "altio/altio_filter.h"
#include "altio/altio_writer.h"
#include "altshared/alttrace_values.h"

namespace {

// The width off a terminal, and on one that tells none.
constexpr size_t DEFAULT_WIDTH = 80;
// The widest a summary is laid out, whatever a terminal says.
constexpr size_t WIDEST = ALTIO_MESSAGE_WIDTH_MAX;
// The server column is at most this wide; a longer name is cut.
constexpr size_t SERVER_COLUMN_MAX = 20;
// How many modules the summary names.
constexpr size_t MODULES_SHOWN = 5;
// The key column of the span's lines ("Alerts:  ").
constexpr size_t KEY_WIDTH = 9;
// The blanks between two columns of a table.
constexpr size_t GAP = 2;
// The least room a message of the errors is given beside its time; with
// less it goes on a line of its own.
constexpr size_t MESSAGE_ROOM_MIN = 20;

constexpr int64_t SECOND = 1000, MINUTE = 60 * SECOND, HOUR = 60 * MINUTE, DAY = 24 * HOUR;

// The bucket sizes of the histogram, smallest first: the first whose buckets
// fit a row is taken; beyond the last, whole days as many as it takes.
struct bucket_size {
    int64_t ms;
    const char *words;
};
constexpr bucket_size BUCKETS[] = {
    {SECOND, "1 s"},       {5 * SECOND, "5 s"},    {10 * SECOND, "10 s"}, {30 * SECOND, "30 s"},
    {MINUTE, "1 min"},     {5 * MINUTE, "5 min"},  {10 * MINUTE, "10 min"}, {30 * MINUTE, "30 min"},
    {HOUR, "1 h"},         {6 * HOUR, "6 h"},      {DAY, "1 d"},
};

// The eight heights of a bucket in a UTF-8 locale, lowest first.
constexpr const char *BLOCKS[] = {"\xe2\x96\x81", "\xe2\x96\x82", "\xe2\x96\x83", "\xe2\x96\x84",
                                  "\xe2\x96\x85", "\xe2\x96\x86", "\xe2\x96\x87", "\xe2\x96\x88"};

enum type_slot { ERRORS, WARNINGS, INFORMATION, OTHER, TYPE_SLOTS };

type_slot slot_of(const char *type)
{
    switch (type != nullptr ? type[0] : '\0') {
    case '1': return ERRORS;
    case '2': return WARNINGS;
    case '3': return INFORMATION;
    default: return OTHER;
    }
}

// What the summary counts of one server, or of all.
struct server_stats {
    int64_t types[TYPE_SLOTS] = {};
    int64_t alerts = 0;
    int32_t first_error = -1;  // positions in the list
    int32_t last_error = -1;
};

struct module_stats {
    int64_t errors = 0;
    int64_t warnings = 0;
    int32_t first_seen = 0;
};

// The number a bucket is found by: the alert's ordering number moved to the
// wall clock of the first alert's offset, so that buckets of minutes and
// days begin on the minutes and midnights the times show, and stay equally
// long across a change of offset (with converted zones the numbers are
// instants).
int64_t key_of(const sorted_alert &entry, int64_t offset) { return entry.alert->ms + offset; }

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// "90.999 s", "1 min 30.999 s", "2 h 5 min 3 s", "3 d 4 h 5 min".
std::string duration_words(int64_t ms)
{
    char buf[64];
    int64_t d = ms / DAY, h = ms % DAY / HOUR, m = ms % HOUR / MINUTE, s = ms % MINUTE / SECOND, f = ms % SECOND;
    if (ms < MINUTE)
        snprintf(buf, sizeof buf, "%" PRId64 ".%03" PRId64 " s", s, f);
    else if (ms < HOUR)
        snprintf(buf, sizeof buf, "%" PRId64 " min %" PRId64 ".%03" PRId64 " s", m, s, f);
    else if (ms < DAY)
        snprintf(buf, sizeof buf, "%" PRId64 " h %" PRId64 " min %" PRId64 " s", h, m, s);
    else
        snprintf(buf, sizeof buf, "%" PRId64 " d %" PRId64 " h %" PRId64 " min", d, h, m);
    return buf;
}

size_t digits(int64_t n)
{
    size_t k = 1;
    for (; n >= 10; n /= 10)
        ++k;
    return k;
}

// One line of the summary, cut at the width: each piece is written as far
// as the line has room, the cut mark in its last cell when it has not, and
// nothing after that. Blanks that move to a column are written only before
// a piece, so that no line ends in blanks. Colour codes take no room.
class summary_line {
public:
    summary_line(altio_line &out, const altio_field_encoder &enc, size_t width) : out_(out), enc_(enc), width_(width)
    {
    }
    // The column the next piece starts in, blanks to move there included.
    size_t used() const { return used_ + blanks_; }
    size_t left() const { return width_ > used() ? width_ - used() : 0; }

    // A field from outside, at most room cells of what is left.
    void field(const char *text, size_t max, std::string_view sgr = {}, size_t room = SIZE_MAX)
    {
        size_t r = std::min(room, left());
        if (r == 0 || text == nullptr || max == 0 || *text == '\0')
            return;
        move();
        altio_color_on(out_, sgr);
        used_ += altio_put_field_cut(out_, enc_, text, max, r);
        altio_color_off(out_, sgr);
    }
    void field(std::string_view text, std::string_view sgr = {}, size_t room = SIZE_MAX)
    {
        // The pieces of the summary's own words hold no NUL.
        field(text.data(), text.size(), sgr, room);
    }
    // Text of the summary's own (ASCII), cut as a field is.
    void put(std::string_view text, std::string_view sgr = {}) { field(text, sgr); }
    void pad_to(size_t column)
    {
        if (column > used())
            blanks_ += std::min(column, width_) - std::min(used(), width_);
    }
    // n right-aligned in width cells, after the gap between two columns.
    void number(int64_t n, size_t width, std::string_view sgr = {})
    {
        char buf[32];
        snprintf(buf, sizeof buf, "%" PRId64, n);
        pad_to(used() + GAP + (width > strlen(buf) ? width - strlen(buf) : 0));
        put(buf, n > 0 ? sgr : std::string_view{});
    }
    // One cell of a histogram row: a glyph of one cell, in colour sgr.
    void cell(std::string_view glyph, std::string_view sgr)
    {
        if (left() == 0)
            return;
        if (glyph == " ") {
            ++blanks_;
            return;
        }
        move();
        altio_color_on(out_, sgr);
        out_.put(glyph);
        altio_color_off(out_, sgr);
        ++used_;
    }
    void end()
    {
        out_.put(ALTIO_EOL);
        out_.flush();
        used_ = blanks_ = 0;
    }

private:
    void move()
    {
        out_.put_chars(' ', blanks_);
        used_ += blanks_;
        blanks_ = 0;
    }

    altio_line &out_;
    const altio_field_encoder &enc_;
    size_t width_;
    size_t used_ = 0;
    size_t blanks_ = 0;
};

struct summary {
    FILE *stream = nullptr;
    sorted_alert *list = nullptr;
    int32_t count = 0;
    const server_names *names = nullptr;
    const time_correction_values *values = nullptr;
    const altio_filter_record *filtered = nullptr;
    bool colors = false;
    size_t width = DEFAULT_WIDTH;
    altio_field_encoder enc;
    int32_t servers = 0;
    std::vector<server_stats> per_server;  // servers entries, then all
    std::vector<uint8_t> shown;            // per server: a row of its own (--server selected it)
    std::unordered_map<std::string_view, module_stats> modules;
    int32_t first = -1, last = -1;         // positions of the earliest and latest alert
    int64_t offset = 0;                    // wall clock less ordering number, at the first alert
    size_t server_column = 0;

    std::string_view dim() const { return colors ? ALTIO_SGR_TIME : std::string_view{}; }
    std::string_view red() const { return colors ? ALTIO_SGR_ERROR : std::string_view{}; }
    std::string_view yellow() const { return colors ? ALTIO_SGR_WARNING : std::string_view{}; }
    server_stats &all() { return per_server.back(); }
};

// The one pass that counts: per server and in all, each type; each
// server's first and last error; the span; the modules' errors and
// warnings.
void count_alerts(summary &s)
{
    for (int32_t i = 0; i < s.count && s.list != nullptr; ++i) {
        const sorted_alert &e = s.list[i];
        if (e.skip != 0 || e.alert == nullptr)
            continue;
        int column = altio_server_column(s.names, e);
        if (column < 0)
            continue;
        const altio_alert *a = e.alert;
        type_slot t = slot_of(a->type());
        for (server_stats *st : {&s.per_server[static_cast<size_t>(column)], &s.all()}) {
            ++st->types[t];
            ++st->alerts;
            if (t == ERRORS) {
                if (st->first_error < 0 || a->ms < s.list[st->first_error].alert->ms)
                    st->first_error = i;
                if (st->last_error < 0 || a->ms >= s.list[st->last_error].alert->ms)
                    st->last_error = i;
            }
        }
        if (a->ms != ALTIO_NO_TIME) {
            if (s.first < 0 || a->ms < s.list[s.first].alert->ms)
                s.first = i;
            if (s.last < 0 || a->ms >= s.list[s.last].alert->ms)
                s.last = i;
        }
        if (t == ERRORS || t == WARNINGS) {
            auto [it, added] = s.modules.try_emplace(std::string_view(a->module_name(), a->module_name_size()));
            if (added)
                it->second.first_seen = i;
            ++(t == ERRORS ? it->second.errors : it->second.warnings);
        }
    }
    if (s.first >= 0) {
        int64_t wall = 0;
        if (base_time_parse(s.list[s.first].corrected_time, &wall))
            s.offset = wall - s.list[s.first].alert->ms;
    }
}

void put_time(summary &s, summary_line &line, const sorted_alert &entry)
{
    char buf[ALTIO_TIME_TEXT_SIZE];
    std::string_view t = altio_time_text(entry, s.values, buf);
    line.field(t, s.dim());
}

// The zone server j's times are written in, by name: its own, or the
// command's (named "local" in a plain correction, where the server's
// clock was shifted in it).
std::string zone_of(const summary &s, int32_t j)
{
    const time_correction_values *v = s.values;
    const char *zone = j < v->count && v->tz_names != nullptr ? v->tz_names[j] : nullptr;
    if (zone != nullptr)
        return zone;
    if (v->convert_to != nullptr)
        return v->convert_to;
    return std::string("local (") + pfspec_tz_command_name() + ")";
}

void put_span(summary &s)
{
    altio_line out(s.stream);
    summary_line line(out, s.enc, s.width);
    line.put("Alerts:");
    line.pad_to(KEY_WIDTH);
    line.put(std::to_string(s.all().alerts));
    if (s.filtered != nullptr) {
        line.put(" kept of ");
        line.put(std::to_string(s.filtered->read));
        line.put(" read");
    }
    line.end();
    if (s.filtered != nullptr) {
        line.put("Filter:");
        line.pad_to(KEY_WIDTH);
        line.field(s.filtered->words, sizeof s.filtered->words);
        line.end();
    }
    if (s.first >= 0) {
        line.put("From:");
        line.pad_to(KEY_WIDTH);
        put_time(s, line, s.list[s.first]);
        line.end();
        line.put("To:");
        line.pad_to(KEY_WIDTH);
        put_time(s, line, s.list[s.last]);
        line.put(" (" + duration_words(s.list[s.last].alert->ms - s.list[s.first].alert->ms) + " later)");
        line.end();
    }
    line.put("Times:");
    line.pad_to(KEY_WIDTH);
    const time_correction_values *v = s.values;
    if (v == nullptr) {
        line.put("as the servers wrote them, each its own clock (no -c)");
    } else if (v->convert_to == nullptr) {
        line.put("each server's clock moved by its correction, in its own zone");
    } else {
        line.put("read in each server's zone, written in ");
        if (v->write_utc != 0)
            line.put("UTC");
        else
            line.field(v->convert_to, SIZE_MAX);
        line.put(altio_time_iso(v) ? ", ISO 8601" : "");
    }
    line.end();
}

// The server column's heading and cells, and the numbers' widths.
void put_servers(summary &s)
{
    static constexpr const char *HEADINGS[] = {"Alerts", "Errors", "Warnings", "Info", "Other"};
    size_t widths[5];
    for (size_t k = 0; k < 5; ++k)
        widths[k] = std::max(strlen(HEADINGS[k]), digits(k == 0 ? s.all().alerts : s.all().types[k - 1]));
    altio_line out(s.stream);
    summary_line line(out, s.enc, s.width);
    line.end();
    line.put("Server");
    line.pad_to(s.server_column);
    for (size_t k = 0; k < 5; ++k) {
        line.pad_to(line.used() + GAP + widths[k] - strlen(HEADINGS[k]));
        line.put(HEADINGS[k]);
    }
    const bool corrected = s.values != nullptr;
    size_t correction_width = strlen("Correction");
    if (corrected) {
        for (int32_t j = 0; j < s.servers && j < s.values->count; ++j)
            correction_width = std::max(correction_width, digits(std::abs(static_cast<int64_t>(s.values->values[j]))) + 4);
        line.put("  Correction");
        line.pad_to(line.used() + correction_width - strlen("Correction"));
        line.put("  Zone");
    }
    line.end();
    for (int32_t j = 0; j <= s.servers; ++j) {
        if (j < s.servers && s.shown[static_cast<size_t>(j)] == 0)
            continue;
        const server_stats &st = s.per_server[static_cast<size_t>(j)];
        if (j < s.servers)
            line.field(s.names->names[j], SIZE_MAX, {}, SERVER_COLUMN_MAX);
        else
            line.put("all");
        line.pad_to(s.server_column);
        line.number(st.alerts, widths[0]);
        line.number(st.types[ERRORS], widths[1], s.red());
        line.number(st.types[WARNINGS], widths[2], s.yellow());
        line.number(st.types[INFORMATION], widths[3]);
        line.number(st.types[OTHER], widths[4]);
        if (corrected && j < s.servers && j < s.values->count) {
            char value[32];
            snprintf(value, sizeof value, "%+" PRId32 " ms", s.values->values[j]);
            line.put("  ");
            line.put(value);
            line.pad_to(line.used() + correction_width - strlen(value));
            line.put("  ");
            line.field(zone_of(s, j));
        }
        line.end();
    }
}

// Each server's first and last error: its time and message.
void put_errors(summary &s)
{
    altio_line out(s.stream);
    summary_line line(out, s.enc, s.width);
    line.end();
    if (s.all().types[ERRORS] == 0) {
        line.put("No errors.");
        line.end();
        return;
    }
    line.put("First and last error of each server:");
    line.end();
    for (int32_t j = 0; j < s.servers; ++j) {
        const server_stats &st = s.per_server[static_cast<size_t>(j)];
        if (st.first_error < 0 || s.shown[static_cast<size_t>(j)] == 0)
            continue;
        const bool one = st.types[ERRORS] == 1;
        for (int32_t at : {st.first_error, st.last_error}) {
            if (at == st.first_error)
                line.field(s.names->names[j], SIZE_MAX, {}, SERVER_COLUMN_MAX);
            line.pad_to(s.server_column);
            line.put(one ? " only  " : at == st.first_error ? " first " : " last  ");
            put_time(s, line, s.list[at]);
            // On a narrow terminal the message gets a line of its own.
            if (line.left() < MESSAGE_ROOM_MIN + 2) {
                line.end();
                line.pad_to(s.server_column + 1);
            } else {
                line.pad_to(line.used() + 2);
            }
            const altio_alert *a = s.list[at].alert;
            line.field(altio_cr_to_space(a->message(), a->message_size), a->message_size, s.red());
            line.end();
            if (one)
                break;
        }
    }
}

// The modules with the most errors and warnings, errors first.
void put_modules(summary &s)
{
    std::vector<std::pair<std::string_view, module_stats>> ranked(s.modules.begin(), s.modules.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
        int64_t x = a.second.errors + a.second.warnings, y = b.second.errors + b.second.warnings;
        if (x != y)
            return x > y;
        if (a.second.errors != b.second.errors)
            return a.second.errors > b.second.errors;
        return a.second.first_seen < b.second.first_seen;
    });
    if (ranked.size() > MODULES_SHOWN)
        ranked.resize(MODULES_SHOWN);
    altio_line out(s.stream);
    summary_line line(out, s.enc, s.width);
    line.end();
    if (ranked.empty()) {
        line.put("No module raised an error or a warning.");
        line.end();
        return;
    }
    size_t name_width = strlen("Module");
    for (const auto &r : ranked)
        name_width = std::max(name_width, altio_field_width(s.enc, r.first.data(), r.first.size()));
    name_width = std::min(name_width, SERVER_COLUMN_MAX + 11);
    const size_t ew = std::max(strlen("Errors"), digits(ranked.front().second.errors));
    size_t ww = strlen("Warnings");
    for (const auto &r : ranked)
        ww = std::max(ww, digits(r.second.warnings));
    line.put("Modules with the most errors and warnings:");
    line.end();
    line.put("Module");
    line.pad_to(name_width);
    line.pad_to(line.used() + GAP + ew - strlen("Errors"));
    line.put("Errors");
    line.pad_to(line.used() + GAP + ww - strlen("Warnings"));
    line.put("Warnings");
    line.end();
    for (const auto &r : ranked) {
        line.field(r.first.data(), r.first.size(), {}, name_width);
        line.pad_to(name_width);
        line.number(r.second.errors, ew, s.red());
        line.number(r.second.warnings, ww, s.yellow());
        line.end();
    }
}

// The time of a bucket's start in the run's form.
std::string bucket_time(const summary &s, int64_t key)
{
    char text[BASE_TIME_STR_SIZE] = {};
    if (!base_time_format(key, text))
        return "?";
    if (!altio_time_iso(s.values))
        return text;
    char iso[BASE_TIME_ISO_SIZE];
    bool zulu = s.values->write_utc != 0 || s.values->utc_zone != 0;
    return base_time_format_iso(text, key - s.offset, zulu, iso) > 0 ? iso : text;
}

// The histogram: a row per server shown and one for all, each bucket the
// height of its count against the row's largest, which ends the row: in a
// UTF-8 locale one of eight blocks (the lowest for any alert), otherwise
// the digit of its tenths (0 for less than a tenth, 9 for nine or more); an
// empty bucket is blank. A bucket that holds an error is red, or marked "!"
// on a line below without colour.
void put_histogram(summary &s)
{
    altio_line out(s.stream);
    summary_line line(out, s.enc, s.width);
    if (s.first < 0)
        return;
    const int64_t low = key_of(s.list[s.first], s.offset), high = key_of(s.list[s.last], s.offset);
    const size_t tail = GAP + digits(s.all().alerts);
    const size_t room = s.width > s.server_column + 1 + tail ? s.width - s.server_column - 1 - tail : 1;
    int64_t size = 0, start = 0;
    size_t buckets = 0;
    std::string words;
    for (const bucket_size &b : BUCKETS) {
        start = floor_div(low, b.ms) * b.ms;
        if (static_cast<uint64_t>((high - start) / b.ms) < room) {
            size = b.ms;
            words = b.words;
            break;
        }
    }
    if (size == 0) {
        // Longer than a row of days: as many days a bucket as it takes.
        int64_t day0 = floor_div(low, DAY) * DAY;
        int64_t days = (high - day0) / DAY + 1;
        int64_t k = (days + static_cast<int64_t>(room) - 1) / static_cast<int64_t>(room);
        size = k * DAY;
        start = day0;
        words = std::to_string(k) + " d";
    }
    buckets = static_cast<size_t>((high - start) / size) + 1;

    const size_t rows = static_cast<size_t>(s.servers) + 1;
    std::vector<int64_t> counts(rows * buckets, 0);
    std::vector<uint8_t> errors(rows * buckets, 0);
    for (int32_t i = 0; i < s.count && s.list != nullptr; ++i) {
        const sorted_alert &e = s.list[i];
        if (e.skip != 0 || e.alert == nullptr || e.alert->ms == ALTIO_NO_TIME)
            continue;
        int column = altio_server_column(s.names, e);
        if (column < 0)
            continue;
        size_t b = static_cast<size_t>((key_of(e, s.offset) - start) / size);
        bool error = slot_of(e.alert->type()) == ERRORS;
        for (size_t r : {static_cast<size_t>(column), rows - 1}) {
            ++counts[r * buckets + b];
            errors[r * buckets + b] |= error ? 1 : 0;
        }
    }

    line.end();
    line.put("Alerts per " + words + " from ");
    line.field(bucket_time(s, start), s.dim());
    line.put(":");
    line.end();
    const bool blocks = s.enc.glyphs_utf8;
    for (size_t r = 0; r < rows; ++r) {
        if (r + 1 < rows && s.shown[r] == 0)
            continue;
        const int64_t *row = &counts[r * buckets];
        const uint8_t *err = &errors[r * buckets];
        const int64_t top = *std::max_element(row, row + buckets);
        if (r + 1 < rows)
            line.field(s.names->names[r], SIZE_MAX, {}, SERVER_COLUMN_MAX);
        else
            line.put("all");
        line.pad_to(s.server_column + 1);
        bool marked = false;
        for (size_t b = 0; b < buckets; ++b) {
            const int64_t n = row[b];
            std::string_view sgr = err[b] != 0 && s.colors ? ALTIO_SGR_ERROR : std::string_view{};
            marked = marked || err[b] != 0;
            if (n == 0) {
                line.cell(" ", {});
            } else if (blocks) {
                line.cell(BLOCKS[(n * 8 + top - 1) / top - 1], sgr);
            } else {
                char digit = static_cast<char>('0' + std::min<int64_t>(9, n * 10 / top));
                line.cell(std::string_view(&digit, 1), sgr);
            }
        }
        line.number(top, 0);
        line.end();
        if (marked && !s.colors) {
            line.pad_to(s.server_column + 1);
            for (size_t b = 0; b < buckets; ++b)
                line.cell(err[b] != 0 ? "!" : " ", {});
            line.end();
        }
    }
}

} // namespace

int output_summary(FILE *stream, sorted_alert *list, int32_t count, const server_names *names, int32_t,
                   const time_correction_values *values, const altio_filter_record *filtered,
                   const altio_terminal *terminal)
{
    summary s;
    s.stream = stream;
    s.list = list;
    s.count = count;
    s.names = names;
    s.values = values;
    s.filtered = filtered;
    s.colors = altio_colors(terminal);
    if (altio_on_terminal(terminal) && terminal->columns > 0)
        s.width = std::min(static_cast<size_t>(terminal->columns), WIDEST);
    // As the timelines escape, and a TAB too: the terminal would widen it
    // past the cell it is counted as.
    altio_encoder_init(s.enc, altio_field_rule::log, true);
    s.servers = altio_server_count(names);
    s.per_server.resize(static_cast<size_t>(s.servers) + 1);
    s.shown.assign(static_cast<size_t>(s.servers), 1);
    if (filtered != nullptr && filtered->selected != nullptr && filtered->server_count == s.servers)
        for (int32_t j = 0; j < s.servers; ++j)
            s.shown[static_cast<size_t>(j)] = filtered->selected[j];
    s.server_column = strlen("Server");
    for (int32_t j = 0; j < s.servers; ++j)
        if (s.shown[static_cast<size_t>(j)] != 0)
            s.server_column = std::max(s.server_column, altio_field_width(s.enc, names->names[j], SIZE_MAX));
    s.server_column = std::min(s.server_column, SERVER_COLUMN_MAX);

    count_alerts(s);
    for (void (*part)(summary &) : {put_span, put_servers, put_errors, put_modules, put_histogram}) {
        part(s);
        if (ferror(stream)) {
            int err = pfspec_write_errno();
            if (err != EPIPE)
                ALT_ERROR("io error(%d): summary of %d alerts", err, count);
            errno = err;
            return 1;
        }
    }
    return 0;
}
