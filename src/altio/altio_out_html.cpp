// The html page: a heading with the servers, their corrections and zones,
// a timeline with one lane per server drawn by the page's own script, the
// alerts that have no place on it, and a table with the columns of md. A
// filtered page names its filter first, in the words of the line on
// standard error, and counts what it kept of what was read (the filter's
// record, altio_filter.h); the servers that --server left out get no lane
// and no message column. With no alert on the timeline, the timeline stays
// hidden and the page says why.
//
// Each alert is written once. The first ALTIO_HTML_PLAIN_ROWS placed alerts
// are rows of a plain table, which is what a reader without JavaScript sees
// and which the script reads back. Of the others, what the timeline needs
// (server, type, time as numbers) is a JSON block before the script and
// their texts a JSON block after it, so the timeline is drawn while the
// browser still reads the texts. A page of 100,000 alerts thus costs the
// browser two JSON.parse calls instead of a table of a million cells, and
// is smaller than the csv export.
//
// With converted zones the time axis is the alerts' instants, not their
// wall-clock texts, which name two instants in the hour the clocks are put
// back: the marks are instants, the Time column is written in the run's
// form (with the offset of a time the zone shows twice), and the marks
// block carries the UTC offsets of that zone over the page's span, from
// which the script writes every other time it shows.
//
// The skeleton, style sheet and script are embedded files
// (altio_html_assets.h); the skeleton's @@name@@ markers are filled from a
// table of pieces. Every text from an alert or the configuration is
// converted to UTF-8 (an invalid sequence becomes U+FFFD) and escaped for
// the place it lands: element text, attribute, or JSON inside a script
// block, where "<" is written as \u003c so that no text can close the block.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "altio/altio_filter.h"
#include "altio/altio_html_assets.h"
#include "altio/altio_out_html.h"
#include "altio/altio_writer.h"
#include "altshared/alttrace_values.h"
#include "base/base.h"
#include "base/base_time.h"
#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

namespace {

const char WRITER[] = "output_html";

// ---- escaping --------------------------------------------------------------

bool is_special(unsigned char c, altio_html_where where)
{
    switch (where) {
    case altio_html_where::text:
        return c == '&' || c == '<' || c == '>';
    case altio_html_where::attribute:
        return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
    case altio_html_where::json:
        // 0xE2 leads U+2028 and U+2029; other sequences it leads pass.
        return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2;
    }
    return false;
}

// Writes the escape of the special byte at p; returns the bytes it stands
// for (3 for U+2028 and U+2029, else 1).
size_t put_escape(altio_line &out, const unsigned char *p, altio_html_where where)
{
    static const char HEX[] = "0123456789abcdef";
    unsigned char c = *p;
    if (where != altio_html_where::json) {
        switch (c) {
        case '&': out.put("&amp;", 5); break;
        case '<': out.put("&lt;", 4); break;
        case '>': out.put("&gt;", 4); break;
        case '"': out.put("&quot;", 6); break;
        default: out.put("&#39;", 5); break;
        }
        return 1;
    }
    if (c == 0xE2) {
        if (p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            out.put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            return 3;
        }
        out.put(static_cast<char>(c));
        return 1;
    }
    switch (c) {
    case '"': out.put("\\\"", 2); return 1;
    case '\\': out.put("\\\\", 2); return 1;
    case '\n': out.put("\\n", 2); return 1;
    case '\r': out.put("\\r", 2); return 1;
    case '\t': out.put("\\t", 2); return 1;
    case '\b': out.put("\\b", 2); return 1;
    case '\f': out.put("\\f", 2); return 1;
    default: break;
    }
    char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
    out.put(esc, sizeof esc);
    return 1;
}

void put_escaped(altio_line &out, const char *text, altio_html_where where)
{
    if (text == nullptr)
        return;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        const unsigned char *run = p;
        while (*p != 0 && !is_special(*p, where))
            ++p;
        out.put(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
        if (*p != 0)
            p += put_escape(out, p, where);
    }
}

void put_text(altio_line &out, const char *text) { put_escaped(out, text, altio_html_where::text); }

void put_json_string(altio_line &out, const char *text)
{
    out.put('"');
    put_escaped(out, text, altio_html_where::json);
    out.put('"');
}

void put_number(altio_line &out, long long value)
{
    char buf[24];
    int n = snprintf(buf, sizeof buf, "%lld", value);
    out.put(buf, static_cast<size_t>(n));
}

// ---- fields ----------------------------------------------------------------

// A fixed field as UTF-8: at most max bytes of it (fixed fields need not end
// in a NUL), converted from the locale's codeset with U+FFFD for what the
// codeset does not accept. Up to 3 bytes of UTF-8 stand for one byte of the
// field, so each buffer below holds its field whole.
template <size_t N>
const char *to_utf8(char (&out)[N], const char *field, size_t max)
{
    static_assert(N >= 4);
    char raw[N / 3 + 1];
    size_t n = field != nullptr ? strnlen(field, std::min(max, sizeof raw - 1)) : 0;
    if (n > 0)
        memcpy(raw, field, n);
    raw[n] = '\0';
    pfspec_get_utf8msg_lossy_from_ansimsg(out, N, raw);
    return out;
}

// The texts of one alert as the page shows them.
struct alert_texts {
    int type;  // 1 error, 2 warning, 3 information, 0 a code of its own
    char type_text[3 * sizeof alert_record::type + 1];  // the name, or the code as it is
    char time[3 * ALTIO_TIME_TEXT_SIZE + 1];
    char raw_time[3 * ALTIO_TIME_CHARS + 1];
    char server[3 * sizeof alert_record::server_name + 1];
    char module[3 * sizeof alert_record::module_name + 1];
    char event_id[3 * sizeof alert_record::event_id + 1];
    char message[3 * sizeof alert_record::message + 1];
};

int type_number(const char *code)
{
    switch (code[0]) {
    case '1': return 1;
    case '2': return 2;
    case '3': return 3;
    default: return 0;
    }
}

// Fills the texts of t that every piece shows; the pieces convert the times
// and the server name where they show them. The message's carriage returns
// become spaces in the record itself, as in every format.
void read_alert(sorted_alert &entry, alert_texts &t)
{
    altio_alert *a = entry.alert;
    t.type = type_number(a->type());
    if (t.type != 0)
        snprintf(t.type_text, sizeof t.type_text, "%s", altio_get_type_name(a->type()));
    else
        to_utf8(t.type_text, a->type(), sizeof alert_record::type);
    to_utf8(t.module, a->module_name(), sizeof alert_record::module_name);
    to_utf8(t.event_id, a->event_id(), sizeof alert_record::event_id);
    to_utf8(t.message, altio_cr_to_space(a->message()), sizeof alert_record::message);
}

// ---- the page --------------------------------------------------------------

// A server's alerts on the timeline or, on a filtered page, its alerts kept,
// placed or not, so that they add up to the count kept.
struct server_counts {
    int32_t alerts;
    int32_t errors;
    int32_t warnings;
};

// ---- the zone of the times ------------------------------------------------------

// An instant and the UTC offset of a zone then, both in milliseconds.
struct zone_sample {
    int64_t ms;
    int64_t offset;
};

// The UTC offsets of the zone a converted page writes its times in: the
// offset before the first change, and from each change on its new offset.
// The script reads them to turn an instant into the wall-clock time of that
// zone and back, and to tell which times the zone shows twice.
//
// They are found from the alerts' own offsets (their corrected time less
// their instant), which makes them exact at every alert, and from the time
// routines, which fill in what lies between: a probe at least once a day
// (less often over a span of more than ZONE_PROBES days) finds changes, and
// bisection finds the instant of each to the millisecond. The probes reach
// as far as the page's view can be moved, so that its axis is right there
// too, and a day past it, so that the script can tell a time of the
// repeated hour next to the first or the last alert.
struct zone_offsets {
    // The alerts' offsets in list order, a run of one offset kept as its
    // first and last alert when the list is in time order.
    std::vector<zone_sample> known;
    bool sorted = true;
    int64_t before = 0;
    std::vector<zone_sample> changes;
};

constexpr int64_t DAY_MS = 86400000;
constexpr int64_t ZONE_PROBES = 16384;

// Takes an alert's offset; false when memory is exhausted.
bool zone_note(zone_offsets &z, int64_t ms, int64_t offset)
{
    std::vector<zone_sample> &k = z.known;
    if (!k.empty() && ms < k.back().ms)
        z.sorted = false;
    try {
        if (z.sorted && k.size() >= 2 && k.back().offset == offset && k[k.size() - 2].offset == offset)
            k.back().ms = ms;
        else
            k.push_back({ms, offset});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The offset of the zone in force at ms; false when the time routines
// cannot show that instant.
bool zone_probe(int64_t ms, zone_sample *out)
{
    char text[VEKTIME_STR_SIZE] = {};
    int64_t wall = 0;
    if (vektime_from_instant(text, sizeof text, ms) != VEKTIME_OK || !base_time_parse(text, &wall))
        return false;
    *out = {ms, wall - ms};
    return true;
}

void zone_change(zone_offsets &z, const zone_sample &at)
{
    int64_t current = z.changes.empty() ? z.before : z.changes.back().offset;
    if (at.offset != current && (z.changes.empty() || at.ms > z.changes.back().ms))
        z.changes.push_back(at);
}

// The changes between a and b (a earlier), by bisection: a part whose two
// ends have one offset is taken to have none.
void zone_between(zone_offsets &z, const zone_sample &a, const zone_sample &b)
{
    if (a.offset == b.offset)
        return;
    zone_sample mid{};
    if (b.ms - a.ms <= 1 || !zone_probe(a.ms + (b.ms - a.ms) / 2, &mid)) {
        zone_change(z, b);
        return;
    }
    zone_between(z, a, mid);
    zone_between(z, mid, b);
}

// The offsets over the alerts and as far as the view reaches. A page
// written in UTC has one offset. The zone in force is the one the times
// were written in: the correction leaves the command's zone in force.
// False when memory is exhausted.
bool zone_find(zone_offsets &z, bool utc)
{
    std::vector<zone_sample> &k = z.known;
    if (k.empty() || utc) {
        k.clear();
        return true;
    }
    try {
        if (!z.sorted) {
            std::stable_sort(k.begin(), k.end(), [](const zone_sample &a, const zone_sample &b) { return a.ms < b.ms; });
            size_t kept = 0;
            for (size_t i = 0; i < k.size(); ++i) {
                if (kept >= 2 && k[kept - 1].offset == k[i].offset && k[kept - 2].offset == k[i].offset)
                    k[kept - 1] = k[i];
                else
                    k[kept++] = k[i];
            }
            k.resize(kept);
        }
        // The script lets the view reach about 5.7 spans beyond the alerts.
        const int64_t first = k.front().ms;
        const int64_t last = k.back().ms;
        const int64_t span = std::max<int64_t>(last - first, 1000);
        const int64_t reach = span < INT64_MAX / 16 ? 6 * span + DAY_MS : INT64_MAX / 16;
        const int64_t from = first > INT64_MIN / 2 + reach ? first - reach : first;
        const int64_t to = last < INT64_MAX / 2 - reach ? last + reach : last;
        const int64_t step = std::max(DAY_MS, (to - from) / ZONE_PROBES);

        zone_sample prev = k.front();
        zone_sample start{};
        if (zone_probe(from, &start))
            prev = start;
        z.before = prev.offset;
        auto reach_to = [&](const zone_sample &next) {
            for (int64_t t = prev.ms + step; t < next.ms; t += step) {
                zone_sample probe{};
                if (!zone_probe(t, &probe))
                    continue;
                zone_between(z, prev, probe);
                prev = probe;
            }
            zone_between(z, prev, next);
            prev = next;
        };
        for (const zone_sample &s : k)
            reach_to(s);
        zone_sample end{};
        if (zone_probe(to, &end))
            reach_to(end);
    } catch (const std::bad_alloc &) {
        return false;
    }
    k.clear();
    k.shrink_to_fit();
    return true;
}

// What the pieces share: the writer's arguments and what the first walk over
// the list measured.
struct page {
    FILE *stream = nullptr;
    sorted_alert *list = nullptr;
    int32_t count = 0;
    const server_names *names = nullptr;
    const time_correction_values *values = nullptr;
    const altio_filter_record *filtered = nullptr;  // null: no filter option
    int32_t servers = 0;
    // The lane and message column of each server of the list, -1 for a
    // server that --server left out; lanes counts the others.
    base_heap_ptr<int32_t[]> lane_of;
    int32_t lanes = 0;
    int32_t placed = 0;
    int32_t unplaced = 0;
    const sorted_alert *first = nullptr;  // the earliest and latest alert placed
    const sorted_alert *last = nullptr;
    // With converted zones the time axis is the alerts' instants, and the
    // page carries the UTC offsets of the zone its times are written in.
    bool instants = false;
    zone_offsets zone;
    base_heap_ptr<server_counts[]> per_server;
    int32_t plain_rows = ALTIO_HTML_PLAIN_ROWS;
    int32_t resume = 0;  // list position where the walk of the plain rows stopped
    alert_texts texts{};  // work area of the record pieces
};

// Milliseconds of a time on the page's axis, from 1970/01/01 of the
// proleptic Gregorian calendar; the script turns them back into the same
// text. False for a time that is not a real "YYYY/MM/DD hh:mm:ss.mmm": the
// correction leaves such raw times out, but a shift can still carry a
// corrected time past year 9999 or before year 1, and a list handed to the
// writer by another caller may hold anything; the page's script reads times
// by the same rules. Only the first 23 bytes count, since a raw time need
// not end there.
bool axis_ms(const char *t, int64_t *ms)
{
    if (t == nullptr || strnlen(t, ALTIO_TIME_CHARS) < ALTIO_TIME_CHARS)
        return false;
    char text[BASE_TIME_STR_SIZE];
    memcpy(text, t, ALTIO_TIME_CHARS);
    text[ALTIO_TIME_CHARS] = '\0';
    return base_time_parse(text, ms);
}

// An entry as a walk hands it on, with its server's column in the list,
// its lane and its time on the axis when it is placed: its corrected time's
// fields counted as if UTC (wall), which is the axis itself unless the page
// is one of instants, whose axis is the alert's instant.
struct spot {
    sorted_alert &entry;
    bool placed;
    int column;
    int lane;
    int64_t ms;
    int64_t wall;
};

// An entry is placed on the timeline when it is not skipped, its server is
// in the list (column set) with a lane of its own (lane set) and its
// corrected time can be read (ms set), on a page of instants as a time that
// names one. The filter leaves no alert of a server without a lane, so that
// test is only a guard.
bool is_placed(const page &p, spot &s)
{
    if (s.entry.skip != 0 || s.entry.alert == nullptr)
        return false;
    s.column = altio_server_column(p.names, s.entry);
    s.lane = s.column >= 0 ? p.lane_of[s.column] : -1;
    if (s.lane < 0 || !axis_ms(s.entry.corrected_time, &s.wall))
        return false;
    s.ms = p.instants ? s.entry.alert->ms : s.wall;
    return s.ms != ALTIO_NO_TIME;
}

enum class pick { placed, unplaced, both };

// Walks the list from position from in list order and hands each entry with
// an alert that pick asks for to visit, which returns false to end the walk
// before that entry. With a line, each entry handed on is a record of the
// page: the line is flushed after it and the walk ends at the first write
// error, logged as every writer logs it. Returns 0, or 1 after a write
// error; *end (when given) gets the position where the walk ended.
template <typename Visit>
int walk(page &p, altio_line *out, pick which, int32_t from, Visit visit, int32_t *end = nullptr)
{
    int32_t i = from;
    for (; i < p.count && p.list != nullptr; ++i) {
        sorted_alert &entry = p.list[i];
        if (entry.alert == nullptr)
            continue;
        spot s{entry, false, -1, -1, 0, 0};
        s.placed = is_placed(p, s);
        if (which != pick::both && s.placed != (which == pick::placed))
            continue;
        if (!visit(s))
            break;
        if (out == nullptr)
            continue;
        out->flush();
        if (ferror(p.stream))
            return altio_io_error(WRITER, i, entry);
    }
    if (end != nullptr)
        *end = i;
    return 0;
}

// Gives each server its lane: every server, or on a page filtered by
// --server those it selected, in priority order. False when memory is
// exhausted.
bool assign_lanes(page &p)
{
    size_t n = static_cast<size_t>(p.servers) + 1;
    p.lane_of.reset(static_cast<int32_t *>(malloc(n * sizeof(int32_t))));
    if (p.lane_of == nullptr)
        return false;
    const uint8_t *selected = p.filtered != nullptr && p.filtered->server_count == p.servers ? p.filtered->selected
                                                                                            : nullptr;
    for (int32_t j = 0; j < p.servers; ++j)
        p.lane_of[j] = selected == nullptr || selected[j] != 0 ? p.lanes++ : -1;
    return true;
}

// The one of two placed entries that comes first on the axis, a before b
// when they are at one time.
bool earlier(const page &p, const sorted_alert &a, const sorted_alert &b)
{
    if (p.instants)
        return a.alert->ms < b.alert->ms;
    return strncmp(a.corrected_time, b.corrected_time, ALTIO_TIME_CHARS) < 0;
}

// Counts the placed and unplaced alerts, per server and per type, finds the
// span of the corrected times and, on a page of instants, the UTC offsets
// of its zone. A filtered page counts per server every alert kept, placed or
// not. False when the counts cannot be kept.
bool measure(page &p)
{
    p.servers = altio_server_count(p.names);
    p.per_server.reset(static_cast<server_counts *>(calloc(static_cast<size_t>(p.servers) + 1, sizeof(server_counts))));
    if (p.per_server == nullptr || !assign_lanes(p))
        return false;
    bool noted = true;
    walk(p, nullptr, pick::both, 0, [&p, &noted](const spot &s) {
        int column = s.placed ? s.column : p.filtered != nullptr ? altio_server_column(p.names, s.entry) : -1;
        if (column >= 0) {
            server_counts &c = p.per_server[column];
            ++c.alerts;
            int type = type_number(s.entry.alert->type());
            c.errors += type == 1;
            c.warnings += type == 2;
        }
        if (!s.placed) {
            ++p.unplaced;
            return true;
        }
        ++p.placed;
        if (p.first == nullptr || earlier(p, s.entry, *p.first))
            p.first = &s.entry;
        if (p.last == nullptr || earlier(p, *p.last, s.entry))
            p.last = &s.entry;
        if (p.instants && noted)
            noted = zone_note(p.zone, s.ms, s.wall - s.ms);
        return true;
    });
    return noted && (!p.instants || zone_find(p.zone, p.values->write_utc != 0));
}

const char *server_name(const page &p, int32_t j, char (&buf)[3 * sizeof alert_record::server_name + 1])
{
    return to_utf8(buf, p.names->names[j], sizeof alert_record::server_name);
}

int put_title(page &p, altio_line &out)
{
    out.put(p.servers >= 2 ? "Cluster alert trace" : "Alert trace");
    return 0;
}

// "N of M alerts kept" with the filter in the words of the line on standard
// error, and the note on -m when it applies there. Nothing without a filter.
int put_filter(page &p, altio_line &out)
{
    const altio_filter_record *f = p.filtered;
    if (f == nullptr)
        return 0;
    out.put("\n<p class=\"filter\" id=\"filter\"><strong id=\"filter-kept\">");
    put_number(out, p.count);
    out.put(" of ");
    put_number(out, f->read);
    out.put(f->read == 1 ? " alert kept" : " alerts kept");
    out.put("</strong> by the filter: <span id=\"filter-words\">");
    char words[3 * ALTIO_FILTER_WORDS_SIZE + 1];
    put_text(out, to_utf8(words, f->words, sizeof f->words));
    out.put("</span>.</p>");
    if (f->older[0] != '\0') {
        char older[3 * ALTIO_FILTER_HINT_SIZE + 1];
        out.put("\n<p class=\"filter-hint\" id=\"filter-hint\">Note: ");
        put_text(out, to_utf8(older, f->older, sizeof f->older));
        out.put(".</p>");
    }
    return 0;
}

int put_style_hash(page &, altio_line &out)
{
    out.put(altio_html_css_hash);
    return 0;
}

int put_script_hash(page &, altio_line &out)
{
    out.put(altio_html_js_hash);
    return 0;
}

int put_css(page &, altio_line &out)
{
    out.put(reinterpret_cast<const char *>(altio_html_css.data), altio_html_css.size);
    return 0;
}

int put_script(page &, altio_line &out)
{
    out.put(reinterpret_cast<const char *>(altio_html_js.data), altio_html_js.size);
    return 0;
}

// The Time of a placed entry as the page shows it. On a page of instants it
// is written in the run's form: ISO 8601 with its UTC offset, or the classic
// form followed by the offset (" +01:00") when the zone shows that
// wall-clock time twice, so that a reader tells the two apart; the script
// reads either back into the instant. Otherwise it is the corrected time as
// it stands.
const char *shown_time(const page &p, const sorted_alert &entry, char (&out)[3 * ALTIO_TIME_TEXT_SIZE + 1])
{
    if (!p.instants)
        return to_utf8(out, entry.corrected_time, ALTIO_TIME_CHARS);
    char form[ALTIO_TIME_TEXT_SIZE];
    std::string_view text = altio_time_text(entry, p.values, form);
    char shown[ALTIO_TIME_TEXT_SIZE + 1];
    size_t n = std::min(text.size(), sizeof shown - 1);
    memcpy(shown, text.data(), n);
    shown[n] = '\0';
    char iso[BASE_TIME_ISO_SIZE];
    if (!altio_time_iso(p.values) && (entry.alert->flags & ALTIO_TEXT_TWICE) != 0 && n == ALTIO_TIME_CHARS &&
        base_time_format_iso(shown, entry.alert->ms, false, iso) > ALTIO_TIME_CHARS)
        snprintf(shown + n, sizeof shown - n, " %s", iso + ALTIO_TIME_CHARS);
    return to_utf8(out, shown, sizeof shown);
}

void put_time(const page &p, altio_line &out, const sorted_alert &entry)
{
    char buf[3 * ALTIO_TIME_TEXT_SIZE + 1];
    out.put("<time>");
    put_text(out, shown_time(p, entry, buf));
    out.put("</time>");
}

// The counts of server j in the servers table. A filtered page gives the
// count kept beside the count read, so that a 0 never reads as "raised
// nothing", and marks a server that --server left out.
void put_server_counts(const page &p, int32_t j, altio_line &out)
{
    const server_counts &c = p.per_server[j];
    const altio_filter_record *f = p.filtered;
    const int32_t *read = f != nullptr && f->server_count == p.servers ? f->read_per_server.get() : nullptr;
    if (p.lane_of[j] < 0) {
        out.put("<td class=\"not-selected\">not selected");
        if (read != nullptr) {
            out.put(" (");
            put_number(out, read[j]);
            out.put(" read)");
        }
        out.put("</td><td></td><td></td>");
        return;
    }
    out.put("<td>");
    put_number(out, c.alerts);
    if (f != nullptr) {
        out.put(" kept");
        if (read != nullptr) {
            out.put(" of ");
            put_number(out, read[j]);
            out.put(" read");
        }
    }
    out.put("</td><td>");
    put_number(out, c.errors);
    out.put("</td><td>");
    put_number(out, c.warnings);
    out.put("</td>");
}

// The zone server j's times are written in, by name: its own zone, or for a
// server without one the zone the command runs in, which converted zones
// name as it is and a plain correction as "local (NAME)", since that is
// where its times were shifted. Only with corrections.
void put_zone(const page &p, int32_t j, altio_line &out)
{
    const char *zone = j < p.values->count && p.values->tz_names != nullptr ? p.values->tz_names[j] : nullptr;
    if (zone == nullptr)
        zone = p.values->convert_to;
    char zbuf[ALTIO_MSG_BUF_SIZE];
    if (zone != nullptr) {
        put_text(out, to_utf8(zbuf, zone, ALTIO_MSG_BUF_SIZE / 3));
        return;
    }
    out.put("local (");
    put_text(out, to_utf8(zbuf, pfspec_tz_command_name(), ALTIO_MSG_BUF_SIZE / 3));
    out.put(")");
}

// Whether two servers' times are written in one zone, as put_zone names it.
bool same_zone(const page &p, int32_t a, int32_t b)
{
    auto zone_of = [&p](int32_t j) {
        const char *zone = j < p.values->count && p.values->tz_names != nullptr ? p.values->tz_names[j] : nullptr;
        return zone != nullptr ? zone : "";
    };
    return strcmp(zone_of(a), zone_of(b)) == 0;
}

// In which zone and form the Time column is written, in words: the servers'
// own clocks; each server's clock shifted in its own zone, named per server
// of a lane; or one zone (the command's, or UTC) in the run's form, where a
// time of the hour that zone shows twice carries its offset.
void put_zone_note(const page &p, altio_line &out)
{
    const time_correction_values *v = p.values;
    if (v == nullptr) {
        out.put("Times are as the servers wrote them: no correction was asked for (-c). Each is its server's own "
                "clock, in that server's zone, written YYYY/MM/DD hh:mm:ss.mmm without a UTC offset.");
        return;
    }
    char zbuf[ALTIO_MSG_BUF_SIZE];
    if (v->convert_to == nullptr) {
        out.put("Times are each server's clock moved by its correction, in that server's own zone");
        int32_t shown = -1;
        bool one = true;
        for (int32_t j = 0; j < p.servers; ++j) {
            if (p.lane_of[j] < 0)
                continue;
            if (shown >= 0 && !same_zone(p, shown, j))
                one = false;
            if (shown < 0)
                shown = j;
        }
        if (shown >= 0 && one) {
            out.put(", ");
            put_zone(p, shown, out);
            out.put(" for every server");
        } else if (shown >= 0) {
            out.put(" (");
            char name[3 * sizeof alert_record::server_name + 1];
            for (int32_t j = 0; j < p.servers; ++j) {
                if (p.lane_of[j] < 0)
                    continue;
                if (p.lane_of[j] > 0)
                    out.put(", ");
                put_text(out, server_name(p, j, name));
                out.put(": ");
                put_zone(p, j, out);
            }
            out.put(")");
        }
        out.put(", written YYYY/MM/DD hh:mm:ss.mmm without a UTC offset. Such a time names two instants in the "
                "hour its zone's clocks are put back; --convert-zones writes each as the instant it is.");
        return;
    }
    const bool utc = v->write_utc != 0;
    const bool iso = altio_time_iso(v);
    out.put("Times are read in each server's zone and shown in ");
    if (utc) {
        out.put("UTC (--utc)");
    } else {
        put_text(out, to_utf8(zbuf, v->convert_to, ALTIO_MSG_BUF_SIZE / 3));
        out.put(", the zone the command ran in");
    }
    if (iso) {
        out.put(utc || v->utc_zone != 0 ? ", in ISO 8601 (YYYY-MM-DDThh:mm:ss.mmmZ)"
                                        : ", in ISO 8601 with the UTC offset of each time "
                                          "(YYYY-MM-DDThh:mm:ss.mmm+hh:mm)");
    } else {
        out.put(", written YYYY/MM/DD hh:mm:ss.mmm");
        if (!utc && v->utc_zone == 0) {
            out.put("; a time that ");
            put_text(out, to_utf8(zbuf, v->convert_to, ALTIO_MSG_BUF_SIZE / 3));
            out.put(" shows twice (in the hour its clocks are put back) is followed by its UTC offset "
                    "(+hh:mm)");
        }
    }
    out.put(". RawTime is each server's own clock, in its own zone.");
}

// The span, then the servers in priority order with their counts and, when
// times were corrected, the correction and zone of each, as the summary on
// standard error shows them, and in which zone and form the times are
// written.
int put_summary(page &p, altio_line &out)
{
    out.put("<p class=\"span\">");
    if (p.placed > 0) {
        put_number(out, p.placed);
        out.put(p.placed == 1 ? " alert on the timeline, from " : " alerts on the timeline, from ");
        put_time(p, out, *p.first);
        out.put(" to ");
        put_time(p, out, *p.last);
    } else {
        out.put("No alert on the timeline");
    }
    if (p.unplaced > 0) {
        out.put("; ");
        put_number(out, p.unplaced);
        out.put(p.unplaced == 1 ? " alert not placed on it" : " alerts not placed on it");
    }
    out.put(".</p>\n");

    const bool corrected = p.values != nullptr;
    out.put("<table class=\"servers\">\n<caption>Servers in priority order</caption>\n"
            "<thead><tr><th scope=\"col\">Priority</th><th scope=\"col\">Server</th>"
            "<th scope=\"col\">Alerts</th><th scope=\"col\">Errors</th><th scope=\"col\">Warnings</th>");
    if (corrected)
        out.put("<th scope=\"col\">Correction</th><th scope=\"col\">Zone</th>");
    out.put("</tr></thead>\n<tbody>\n");
    char name[3 * sizeof alert_record::server_name + 1];
    for (int32_t j = 0; j < p.servers; ++j) {
        out.put("<tr><td>");
        put_number(out, j);
        out.put("</td><td>");
        put_text(out, server_name(p, j, name));
        out.put("</td>");
        put_server_counts(p, j, out);
        if (corrected) {
            out.put("<td>");
            if (j < p.values->count && p.values->values != nullptr) {
                int32_t ms = p.values->values[j];
                char value[40];
                int n = snprintf(value, sizeof value, "%+d ms", ms);
                out.put(value, static_cast<size_t>(n));
                // A measured correction says how far it may be off.
                if (p.values->uncertainty != nullptr && p.values->uncertainty[j] >= 0) {
                    n = snprintf(value, sizeof value, " &plusmn;%d ms", p.values->uncertainty[j]);
                    out.put(value, static_cast<size_t>(n));
                }
                const char *dhms = get_dhms_str_of_ms(ms);
                if (dhms != nullptr) {
                    out.put(" (");
                    out.put(dhms);
                    out.put(")");
                }
            } else {
                out.put("none");
            }
            out.put("</td><td>");
            put_zone(p, j, out);
            out.put("</td>");
        }
        out.put("</tr>\n");
    }
    out.put("</tbody>\n</table>\n<p class=\"zone\" id=\"zone\">");
    put_zone_note(p, out);
    out.put("</p>");
    return 0;
}

int put_canvas_label(page &p, altio_line &out)
{
    if (p.lanes == 0) {
        out.put("Timeline without servers");
        return 0;
    }
    out.put("Timeline of the alerts of ");
    char name[3 * sizeof alert_record::server_name + 1];
    for (int32_t j = 0; j < p.servers; ++j) {
        if (p.lane_of[j] < 0)
            continue;
        if (p.lane_of[j] > 0)
            out.put(", ");
        put_escaped(out, server_name(p, j, name), altio_html_where::attribute);
    }
    out.put(", one lane per server");
    return 0;
}

// Why an entry has no place on the time axis.
const char *unplaced_reason(const page &p, const sorted_alert &entry)
{
    int column = altio_server_column(p.names, entry);
    if (column < 0)
        return "server not in the cluster's list";
    return p.lane_of[column] < 0 ? "server not selected" : "time not readable";
}

// In place of the timeline when no alert has a place on it: why. The
// script then leaves the timeline hidden, so that no axis is drawn for a
// span that does not exist.
int put_timeline_none(page &p, altio_line &out)
{
    if (p.placed > 0)
        return 0;
    out.put("<p class=\"note\" id=\"timeline-none\">No timeline: ");
    const altio_filter_record *f = p.filtered;
    if (p.unplaced > 0) {
        // Listed in the section of the alerts not placed, just below.
        const char *kept = f != nullptr ? " kept" : "";
        if (p.unplaced == 1) {
            out.put("the one alert");
            out.put(kept);
            out.put(" has no place on it");
        } else {
            out.put("none of the ");
            put_number(out, p.unplaced);
            out.put(" alerts");
            out.put(kept);
            out.put(" has a place on it");
        }
        out.put(" (see \"Not placed on the timeline\").");
    } else if (f != nullptr && f->read > 0) {
        out.put("the filter kept none of the ");
        put_number(out, f->read);
        out.put(f->read == 1 ? " alert read." : " alerts read.");
    } else {
        out.put("no alert was read.");
    }
    out.put("</p>\n");
    return 0;
}

int put_unplaced(page &p, altio_line &out)
{
    if (p.unplaced == 0)
        return 0;
    out.put("<section id=\"unplaced\" aria-labelledby=\"unplaced-h\">\n<h2 id=\"unplaced-h\">Not placed on the timeline: ");
    put_number(out, p.unplaced);
    out.put(p.unplaced == 1 ? " alert" : " alerts");
    out.put("</h2>\n<p>An alert of a server that is not in the cluster's list, or whose time could not be read, "
            "has no place on the time axis; these are listed here in the order of the list.</p>\n"
            "<div class=\"table-wrap\">\n<table class=\"unplaced\">\n<thead><tr><th scope=\"col\">Type</th>"
            "<th scope=\"col\">RawTime</th><th scope=\"col\">ServerName</th><th scope=\"col\">ModuleName</th>"
            "<th scope=\"col\">EventID</th><th scope=\"col\">Reason</th><th scope=\"col\">Message</th></tr></thead>\n"
            "<tbody>\n");
    alert_texts &t = p.texts;
    int ret = walk(p, &out, pick::unplaced, 0, [&](const spot &s) {
        read_alert(s.entry, t);
        to_utf8(t.raw_time, s.entry.alert->raw_time(), ALTIO_TIME_CHARS);
        to_utf8(t.server, s.entry.alert->server_name(), sizeof alert_record::server_name);
        out.put("<tr class=\"t");
        put_number(out, t.type);
        out.put("\"><td>");
        put_text(out, t.type_text);
        out.put("<td>");
        put_text(out, t.raw_time);
        out.put("<td>");
        put_text(out, t.server);
        out.put("<td>");
        put_text(out, t.module);
        out.put("<td>");
        put_text(out, t.event_id);
        out.put("<td>");
        out.put(unplaced_reason(p, s.entry));
        out.put("<td>");
        put_text(out, t.message);
        out.put("</tr>\n");
        return true;
    });
    if (ret != 0)
        return ret;
    out.put("</tbody>\n</table>\n</div>\n</section>");
    return 0;
}

int put_fallback_note(page &p, altio_line &out)
{
    if (p.placed <= p.plain_rows)
        return 0;
    out.put("<p class=\"note\" id=\"fallback-note\">Without JavaScript this table shows the first ");
    put_number(out, p.plain_rows);
    out.put(" of ");
    put_number(out, p.placed);
    out.put(" alerts; the others are in the page's data and appear here when JavaScript runs.</p>");
    return 0;
}

int put_table_head(page &p, altio_line &out)
{
    out.put("<thead><tr><th scope=\"col\">Type</th><th scope=\"col\">Time</th><th scope=\"col\">RawTime</th>"
            "<th scope=\"col\">ModuleName</th><th scope=\"col\">EventID</th>");
    char name[3 * sizeof alert_record::server_name + 1];
    for (int32_t j = 0; j < p.servers; ++j) {
        if (p.lane_of[j] < 0)
            continue;
        out.put("<th scope=\"col\">Message:");
        put_text(out, server_name(p, j, name));
        out.put("</th>");
    }
    out.put("</tr></thead>");
    return 0;
}

// The plain rows. Cells are left open, as HTML allows; the row is closed
// before its line feed, so that the feed is no part of the last cell's text,
// which the script reads back.
int put_rows(page &p, altio_line &out)
{
    alert_texts &t = p.texts;
    int32_t written = 0;
    return walk(p, &out, pick::placed, 0, [&](const spot &s) {
        if (written >= p.plain_rows)
            return false;
        read_alert(s.entry, t);
        shown_time(p, s.entry, t.time);
        to_utf8(t.raw_time, s.entry.alert->raw_time(), ALTIO_TIME_CHARS);
        out.put("<tr class=\"t");
        put_number(out, t.type);
        out.put("\" data-s=\"");
        put_number(out, s.lane);
        out.put("\"><td>");
        put_text(out, t.type_text);
        out.put("<td>");
        put_text(out, t.time);
        out.put("<td>");
        put_text(out, t.raw_time);
        out.put("<td>");
        put_text(out, t.module);
        out.put("<td>");
        put_text(out, t.event_id);
        for (int32_t k = 0; k < p.lanes; ++k) {
            out.put("<td>");
            if (k == s.lane)
                put_text(out, t.message);
        }
        out.put("</tr>\n");
        ++written;
        return true;
    }, &p.resume);
}

// The JSON block that the timeline needs, before the script: the names of
// the servers with a lane, the number of alerts on the timeline, and for
// each alert after the plain rows its lane, its type (1, 2 or 3, 0 for a
// code of its own) and its time in milliseconds since the time before it
// (the first: since 1970/01/01), three numbers a line in one flat array.
// Numbers instead of the 23-character texts keep the block small, and the
// script can draw the timeline before the browser has read the texts.
//
// On a page of instants the times are instants, and "zone" tells the
// script how to write them: the form of the Time column ("classic" or
// "iso"), whether an offset of 0 is written "Z", the UTC offset before the
// first change, and each change as [instant, offset from then on], all in
// milliseconds.
int put_marks(page &p, altio_line &out)
{
    char name[3 * sizeof alert_record::server_name + 1];
    out.put("{\"servers\":[");
    for (int32_t j = 0; j < p.servers; ++j) {
        if (p.lane_of[j] < 0)
            continue;
        if (p.lane_of[j] > 0)
            out.put(',');
        put_json_string(out, server_name(p, j, name));
    }
    out.put("],\"total\":");
    put_number(out, p.placed);
    if (p.instants) {
        const bool iso = altio_time_iso(p.values);
        out.put(",\"zone\":{\"form\":");
        out.put(iso ? "\"iso\"" : "\"classic\"");
        out.put(",\"zulu\":");
        out.put(p.values->write_utc != 0 || p.values->utc_zone != 0 ? "true" : "false");
        out.put(",\"offset\":");
        put_number(out, p.zone.before);
        out.put(",\"changes\":[");
        for (size_t k = 0; k < p.zone.changes.size(); ++k) {
            out.put(k == 0 ? "[" : ",[");
            put_number(out, p.zone.changes[k].ms);
            out.put(',');
            put_number(out, p.zone.changes[k].offset);
            out.put(']');
        }
        out.put("]}");
    }
    out.put(",\"marks\":[");
    bool first = true;
    int64_t previous = 0;
    int ret = walk(p, &out, pick::placed, p.resume, [&](const spot &s) {
        out.put(first ? "\n" : ",\n");
        first = false;
        put_number(out, s.lane);
        out.put(',');
        put_number(out, type_number(s.entry.alert->type()));
        out.put(',');
        put_number(out, s.ms - previous);
        previous = s.ms;
        return true;
    });
    if (ret != 0)
        return ret;
    out.put(first ? "]}" : "\n]}");
    return 0;
}

// The JSON block of the texts of the same alerts, after the script, one
// array a line: [raw time, module, event id, message], and the code's text
// for a type code of its own. The raw time is its distance in milliseconds
// from the alert's time when it is a readable time, else its text.
int put_texts(page &p, altio_line &out)
{
    out.put("{\"alerts\":[");
    alert_texts &t = p.texts;
    bool first = true;
    int ret = walk(p, &out, pick::placed, p.resume, [&](const spot &s) {
        read_alert(s.entry, t);
        out.put(first ? "\n[" : ",\n[");
        first = false;
        int64_t raw_ms = 0;
        if (axis_ms(s.entry.alert->raw_time(), &raw_ms))
            put_number(out, raw_ms - s.ms);
        else
            put_json_string(out, to_utf8(t.raw_time, s.entry.alert->raw_time(), ALTIO_TIME_CHARS));
        out.put(',');
        put_json_string(out, t.module);
        out.put(',');
        put_json_string(out, t.event_id);
        out.put(',');
        put_json_string(out, t.message);
        if (t.type == 0) {
            out.put(',');
            put_json_string(out, t.type_text);
        }
        out.put(']');
        return true;
    });
    if (ret != 0)
        return ret;
    out.put(first ? "]}" : "\n]}");
    return 0;
}

using piece_func = int (*)(page &, altio_line &);

struct piece {
    std::string_view name;
    piece_func write;
};

// The markers of the skeleton and what fills them.
constexpr piece PIECES[] = {
    {"script_hash", put_script_hash},
    {"style_hash", put_style_hash},
    {"title", put_title},
    {"css", put_css},
    {"filter", put_filter},
    {"summary", put_summary},
    {"timeline_none", put_timeline_none},
    {"canvas_label", put_canvas_label},
    {"unplaced", put_unplaced},
    {"fallback_note", put_fallback_note},
    {"table_head", put_table_head},
    {"rows", put_rows},
    {"marks", put_marks},
    {"texts", put_texts},
    {"script", put_script},
};

const piece *find_piece(std::string_view name)
{
    for (const piece &pc : PIECES) {
        if (pc.name == name)
            return &pc;
    }
    return nullptr;
}

} // namespace

void altio_html_put_escaped(FILE *stream, const char *text, altio_html_where where)
{
    if (stream == nullptr)
        return;
    altio_line out(stream);
    put_escaped(out, text, where);
}

// Writes the page: the skeleton with each marker replaced by its piece.
// Returns 0, or 1 when the stream shows an error after a row of the plain
// table, of the unplaced alerts or of the JSON data (logged as every writer
// does), at the end of the page, or when the counts cannot be kept.
int output_html(FILE *stream, sorted_alert *list, int32_t count, const server_names *names, int32_t,
                const time_correction_values *values, const altio_filter_record *filtered,
                const altio_terminal *)
{
    return altio_html_write(stream, list, count, names, values, filtered, ALTIO_HTML_PLAIN_ROWS);
}

int altio_html_write(FILE *stream, sorted_alert *list, int32_t count, const server_names *names,
                     const time_correction_values *values, const altio_filter_record *filtered, int32_t plain_rows)
{
    // The work area of a record is too large for the stack of a writer.
    std::unique_ptr<page> p(new (std::nothrow) page);
    if (p != nullptr) {
        p->stream = stream;
        p->list = list;
        p->count = count;
        p->names = names;
        p->values = values;
        p->filtered = filtered;
        p->plain_rows = std::max(plain_rows, 0);
        p->instants = values != nullptr && values->convert_to != nullptr;
    }
    if (p == nullptr || !measure(*p)) {
        ALT_LOG_AS(WRITER, VEKLOG_ERROR, "out of memory for the page of %d alerts", count);
        return 1;
    }

    std::string_view skeleton(reinterpret_cast<const char *>(altio_html_page.data), altio_html_page.size);
    altio_line out(stream);
    size_t pos = 0;
    while (pos < skeleton.size()) {
        size_t at = skeleton.find("@@", pos);
        size_t end = at == std::string_view::npos ? at : skeleton.find("@@", at + 2);
        const piece *pc = end == std::string_view::npos ? nullptr : find_piece(skeleton.substr(at + 2, end - at - 2));
        if (pc == nullptr) {
            // No marker left, or "@@" that starts none: written as it is.
            size_t stop = at == std::string_view::npos ? skeleton.size() : at + 2;
            out.put(skeleton.data() + pos, stop - pos);
            pos = stop;
            continue;
        }
        out.put(skeleton.data() + pos, at - pos);
        if (pc->write(*p, out) != 0)
            return 1;
        pos = end + 2;
    }
    out.flush();
    if (ferror(stream)) {
        int err = pfspec_write_errno();
        if (err != EPIPE)
            ALT_LOG_AS(WRITER, VEKLOG_ERROR, "io error(%d): [%d] end of page", err, count);
        errno = err;
        return 1;
    }
    return 0;
}
