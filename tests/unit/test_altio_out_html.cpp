// The html writer: a small fixture byte for byte against its expected page
// (tests/expected/html/, with the embedded style sheet and script masked and
// checked once on their own), the escaping of each text for the place it
// lands, and write errors.
//
// After a deliberate change of the page, VEK_UPDATE_EXPECTED=1 rewrites the
// expected file from the writer; read the difference before committing it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "altio/altio_alert.h"
#include "altio/altio_filter.h"
#include "altio/altio_format.h"
#include "altio/altio_html_assets.h"
#include "altio/altio_out_html.h"
#include "altio/altio_sort.h"
#include "altio/altio_store.h"
#include "altio/altio_writer.h"
#include "altshared/alttrace_log.h"
#include "alttrace/alttrace_tcv.h"
#include "alert_list.h"
#include "testenv.h"

namespace {

// The zone the command runs in, for every page here: the platform takes it
// once, at the first question for it, so it is set before any.
const bool COMMAND_ZONE_SET = [] { return setenv("TZ", "Europe/Berlin", 1) == 0; }();

using vektest::AlertList;
using vektest::Entry;

// The page with plain_rows plain rows, from a memory stream.
std::string page_of(AlertList &al, const time_correction_values *values, int32_t plain_rows, int *result = nullptr)
{
    return vektest::capture_stream(
        [&](FILE *stream) {
            return altio_html_write(stream, al.list(), al.count(), al.names(), values, nullptr, plain_rows);
        },
        result);
}

// Correction values as the frame holds them; the names are heap copies the
// record frees.
struct Values {
    explicit Values(const std::vector<int32_t> &ms, const std::vector<const char *> &zones)
        : v(time_correction_values_create(static_cast<int32_t>(ms.size())))
    {
        for (size_t i = 0; i < ms.size(); ++i) {
            v->values[i] = ms[i];
            v->tz_names[i] = zones[i] != nullptr ? strdup(zones[i]) : nullptr;
        }
    }
    ~Values() { time_correction_values_free(v); }
    Values(const Values &) = delete;
    Values &operator=(const Values &) = delete;
    time_correction_values *v;
};

std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    size_t a = text.find(open);
    if (a == std::string::npos)
        return "";
    a += open.size();
    size_t b = text.find(close, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

// Three servers, the second named in UTF-8, and, in list order: an error of
// srv1 with markup in its message, a skipped alert of a server outside the
// list, a warning of Sérvér2 with CR LF, an alert of SRV3 (other letter case)
// whose message would close a script block, a code of its own whose raw
// time is no time and whose corrected time carries characters past the 23
// shown, and a skipped alert of srv3 (its time could not be read). Two plain
// rows, so that the last two placed alerts go to the JSON blocks.
const std::vector<const char *> SERVERS = {"srv1", "S\xc3\xa9rv\xc3\xa9r2", "srv3"};
const std::vector<Entry> ENTRIES = {
    {"srv1", "1", "core", "1001", "2024/03/01 23:59:58.123", "2024/03/01 23:59:58.123",
     "say \"hi\" & <b>bold</b>", 0},
    {"ghost", "3", "gone", "9", "2024/03/01 23:59:59.000", "0000/00/00 00:00:00.000", "from nowhere", 1},
    {"S\xc3\xa9rv\xc3\xa9r2", "2", "net,io", "2002", "2024/03/02 00:00:02.750", "2024/03/02 00:00:01.250",
     "up\r\ndown", 0},
    {"SRV3", "3", "db", "3003", "2024/03/02 09:04:02.000", "2024/03/02 00:00:02.000",
     "</script><!-- \xe2\x80\xa8 \xff", 0},
    {"srv1", "9", "a<p>", "7", "garbage", "2024/03/02 00:00:02.000+junk", "Gr\xc3\xb6\xc3\x9f" "e\ttab", 0},
    {"srv3", "3", "m", "1", "2024/13/01 00:00:00.000", "0000/00/00 00:00:00.000", "bad time", 1},
};

TEST(AltioHtmlWriter, SmallFixtureByteForByte)
{
    AlertList al(SERVERS, ENTRIES);
    Values values({0, -1500, 32640000}, {"UTC", nullptr, "Asia/Tokyo"});
    int ret = -1;
    std::string page = page_of(al, values.v, 2, &ret);
    EXPECT_EQ(ret, 0);
    vektest::expect_file("html/small.html", page);
}

// Without -c the heading has no correction and zone columns and says so;
// with no alert at all the page still stands, with empty data blocks.
TEST(AltioHtmlWriter, NoCorrectionsAndNoAlerts)
{
    AlertList al({"srv1"}, {});
    int ret = -1;
    std::string page = page_of(al, nullptr, 1000, &ret);
    EXPECT_EQ(ret, 0);
    vektest::expect_file("html/empty.html", page);
}

// A page with no alert on the timeline draws no axis: no date of the epoch
// anywhere on it, its script included, and a line says why.
TEST(AltioHtmlWriter, NoAxisWithoutAlerts)
{
    AlertList none({"srv1"}, {});
    AlertList unplaced({"srv1"}, {{"ghost", "1", "m", "1", "2024/03/01 10:00:00.000", "0000/00/00 00:00:00.000",
                                   "from nowhere", 1},
                                  {"srv1", "1", "m", "1", "1970/01/01 00:00:00.000", "1969/12/31 23:59:59.999",
                                   "a time that cannot be read", 1}});
    const struct {
        AlertList *al;
        const char *why;
    } cases[] = {
        {&none, "No timeline: no alert was read."},
        {&unplaced, "No timeline: none of the 2 alerts has a place on it (see \"Not placed on the timeline\")."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::string page = page_of(*c.al, nullptr, 1000);
        EXPECT_NE(page.find(std::string("<p class=\"note\" id=\"timeline-none\">") + c.why +
                            "</p>\n<section id=\"timeline\" hidden"),
                  std::string::npos);
        // The unplaced alerts' own times are theirs to show.
        std::string rest = page.substr(0, page.find("<section id=\"unplaced\""));
        EXPECT_EQ(rest.find("1969"), std::string::npos);
        EXPECT_EQ(rest.find("1970"), std::string::npos);
        EXPECT_EQ(page.find("1970", page.find("</section>", page.find("id=\"unplaced\""))), std::string::npos);
    }
}

// A filtered page, from the record the filter hands the writer: the filter
// in its words (converted and escaped) with the count kept of the count
// read and the note on -m, each server's count kept of its count read, and
// the servers --server left out marked and without a lane or a message
// column, in the plain rows and in the JSON data alike.
TEST(AltioHtmlWriter, FilteredPageSaysWhatItShows)
{
    // What --server srv3 keeps of SERVERS: SRV3's placed alert and srv3's
    // alert whose time could not be read.
    AlertList al(SERVERS, {ENTRIES[3], ENTRIES[5]});
    altio_filter_record record;
    snprintf(record.words, sizeof record.words, "server srv3 & <x> \xff");
    snprintf(record.older, sizeof record.older, "the window starts before <this>");
    record.read = 9;
    record.server_count = 3;
    record.read_per_server.reset(static_cast<int32_t *>(calloc(3, sizeof(int32_t))));
    ASSERT_NE(record.read_per_server, nullptr);
    record.read_per_server[0] = 3;
    record.read_per_server[1] = 1;
    record.read_per_server[2] = 2;
    const uint8_t selected[3] = {0, 0, 1};
    record.selected = selected;
    auto write = [&](AlertList &list, int32_t plain_rows) {
        return vektest::capture_stream([&](FILE *stream) {
            return altio_html_write(stream, list.list(), list.count(), list.names(), nullptr, &record, plain_rows);
        });
    };

    const std::string fffd = "\xef\xbf\xbd";
    for (int32_t plain_rows : {1000, 0}) {
        SCOPED_TRACE(plain_rows);
        std::string page = write(al, plain_rows);
        const std::string shown[] = {
            "<h1>Cluster alert trace</h1>\n<p class=\"filter\" id=\"filter\"><strong id=\"filter-kept\">2 of 9 "
            "alerts kept</strong> by the filter: <span id=\"filter-words\">server srv3 &amp; &lt;x&gt; " + fffd +
                "</span>.</p>\n<p class=\"filter-hint\" id=\"filter-hint\">Note: the window starts before "
                "&lt;this&gt;.</p>\n<p class=\"span\">1 alert on the timeline",
            "<tr><td>0</td><td>srv1</td><td class=\"not-selected\">not selected (3 read)</td><td></td><td></td></tr>",
            "<td>S\xc3\xa9rv\xc3\xa9r2</td><td class=\"not-selected\">not selected (1 read)</td><td></td><td></td>",
            "<tr><td>2</td><td>srv3</td><td>2 kept of 2 read</td><td>0</td><td>0</td></tr>",
            "aria-label=\"Timeline of the alerts of srv3, one lane per server\"",
            "<th scope=\"col\">EventID</th><th scope=\"col\">Message:srv3</th></tr></thead>",
            "{\"servers\":[\"srv3\"],\"total\":1,\"marks\":[",
            "<td>srv3<td>m<td>1<td>time not readable<td>bad time</tr>",
        };
        for (const std::string &piece : shown)
            EXPECT_NE(page.find(piece), std::string::npos) << piece;
        EXPECT_EQ(page.find("Message:srv1"), std::string::npos);
        if (plain_rows == 0)
            EXPECT_NE(page.find("\"marks\":[\n0,3,"), std::string::npos);  // lane 0
        else
            EXPECT_NE(page.find("<tr class=\"t3\" data-s=\"0\"><td>Information<td>"), std::string::npos);
    }

    // Without counts read (memory exhausted) the count kept stands alone;
    // an alert of a server without a lane, which the filter never keeps,
    // is still shown, apart, and says why.
    record.read_per_server.reset();
    record.older[0] = '\0';
    AlertList stray(SERVERS, {ENTRIES[0], ENTRIES[3]});
    std::string page = write(stray, 1000);
    EXPECT_NE(page.find("<td>srv1</td><td class=\"not-selected\">not selected</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>srv3</td><td>1 kept</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>srv1<td>core<td>1001<td>server not selected<td>"), std::string::npos);
    EXPECT_EQ(page.find("id=\"filter-hint\""), std::string::npos);
}

// ---- the zone the times are written in ---------------------------------------

// Instants of 2026 (milliseconds since 1970 UTC) around Europe/Berlin's
// changes: the clocks go forward at 2026-03-29T01:00Z and back at
// 2026-10-25T01:00Z, so that 02:00 to 03:00 of that day is shown twice.
constexpr int64_t SPRING_2026 = 1774746000000;
constexpr int64_t AUTUMN_2026 = 1792890000000;
constexpr int64_t HOUR = 3600000;

// The values of a run with converted zones, written in Europe/Berlin (the
// command's zone of this file) or as asked.
struct Converted : Values {
    explicit Converted(int32_t form = TCV_TIME_CLASSIC, bool utc = false, int32_t servers = 2)
        : Values(std::vector<int32_t>(static_cast<size_t>(servers), 0),
                 std::vector<const char *>(static_cast<size_t>(servers), nullptr))
    {
        v->convert_to = "Europe/Berlin";
        v->time_form = form;
        v->write_utc = utc ? 1 : 0;
        v->utc_zone = 0;
    }
};

// Gives alert i the instant and flags the correction would have given it.
void set_instant(AlertList &al, size_t i, int64_t ms, uint8_t flags = 0)
{
    al.list()[i].alert->ms = ms;
    al.list()[i].alert->flags = flags;
}

// The "zone" of the marks block, read by a reader of its own.
struct ZoneBlock {
    std::string form;
    bool zulu = false;
    long long offset = 0;
    std::vector<std::pair<long long, long long>> changes;
    bool found = false;
};

ZoneBlock zone_block(const std::string &page)
{
    ZoneBlock z;
    // The block holds no other object.
    std::string block = between(page, "\"zone\":{", "}");
    if (block.empty())
        return z;
    z.found = true;
    z.form = between(block, "\"form\":\"", "\"");
    z.zulu = block.find("\"zulu\":true") != std::string::npos;
    z.offset = std::stoll(between(block, "\"offset\":", ","));
    size_t at = block.find("\"changes\":[");
    const char *p = block.c_str() + at + 11;
    long long t = 0, o = 0;
    int used = 0;
    while (sscanf(p, "[%lld,%lld]%n", &t, &o, &used) == 2 && used > 0) {
        z.changes.emplace_back(t, o);
        p += used;
        used = 0;
        if (*p == ',')
            ++p;
    }
    return z;
}

// The offsets of the zone over the alerts' span: exact at every alert, the
// changes between two alerts found by bisection to the millisecond, pairs of
// changes between two alerts of one offset found by the probes, a change
// just past the last alert (which tells that its time is shown twice)
// found too, in time order whatever the list's order; a page written in UTC
// has none. Only pages of converted zones carry them.
TEST(AltioHtmlZone, OffsetsOverTheSpan)
{
    struct Case {
        const char *what;
        std::vector<int64_t> instants;  // in list order
        bool utc;
        std::vector<std::pair<long long, long long>> within;  // the changes from the first alert to the last
        long long before_first;  // the offset at the first alert
    } cases[] = {
        {"both changes between two winter alerts", {1768046400000, 1797768000000}, false,
         {{SPRING_2026, 2 * HOUR}, {AUTUMN_2026, HOUR}}, HOUR},
        {"the repeated hour's two occurrences", {AUTUMN_2026 - HOUR / 2, AUTUMN_2026 + HOUR / 2}, false,
         {{AUTUMN_2026, HOUR}}, 2 * HOUR},
        {"in reverse order", {AUTUMN_2026 + HOUR / 2, AUTUMN_2026 - HOUR / 2}, false, {{AUTUMN_2026, HOUR}}, 2 * HOUR},
        {"one alert just before the change", {AUTUMN_2026 - HOUR / 2}, false, {}, 2 * HOUR},
        {"written in UTC", {1768046400000, 1797768000000}, true, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Entry> entries;
        std::vector<std::string> texts;
        texts.reserve(c.instants.size());
        for (int64_t ms : c.instants) {
            // The wall-clock text of the instant in the zone it is written in.
            int64_t offset = c.utc ? 0 : ms >= SPRING_2026 && ms < AUTUMN_2026 ? 2 * HOUR : HOUR;
            char text[BASE_TIME_STR_SIZE];
            ASSERT_TRUE(base_time_format(ms + offset, text));
            texts.emplace_back(text);
        }
        for (const std::string &t : texts)
            entries.push_back({"srv1", "3", "m", "1", t.c_str(), t.c_str(), "tick", 0});
        AlertList al({"srv1"}, entries);
        for (size_t i = 0; i < c.instants.size(); ++i)
            set_instant(al, i, c.instants[i]);
        Converted values(TCV_TIME_CLASSIC, c.utc, 1);
        ZoneBlock z = zone_block(page_of(al, values.v, 0));
        ASSERT_TRUE(z.found);
        EXPECT_EQ(z.form, "classic");
        const int64_t first = *std::min_element(c.instants.begin(), c.instants.end());
        const int64_t last = *std::max_element(c.instants.begin(), c.instants.end());
        std::vector<std::pair<long long, long long>> within;
        long long at_first = z.offset;
        long long current = z.offset;
        for (size_t k = 0; k < z.changes.size(); ++k) {
            EXPECT_NE(z.changes[k].second, current) << k;
            if (k > 0) {
                EXPECT_GT(z.changes[k].first, z.changes[k - 1].first) << k;
            }
            current = z.changes[k].second;
            if (z.changes[k].first <= first)
                at_first = current;
            else if (z.changes[k].first <= last)
                within.push_back(z.changes[k]);
        }
        EXPECT_EQ(within, c.within);
        EXPECT_EQ(at_first, c.before_first);
        if (c.utc) {
            EXPECT_TRUE(z.changes.empty());
            continue;
        }
        // As far as the view reaches, and a day past it: the change half an
        // hour after a lone alert, the changes of the years around a span
        // of most of a year.
        const auto listed = [&z](long long t) {
            return std::find_if(z.changes.begin(), z.changes.end(), [t](const auto &ch) { return ch.first == t; }) !=
                   z.changes.end();
        };
        EXPECT_TRUE(listed(AUTUMN_2026));
        if (last - first > 100 * 24 * HOUR) {
            EXPECT_TRUE(listed(1761440400000));  // 2025-10-26T01:00Z
            EXPECT_TRUE(listed(1806195600000));  // 2027-03-28T01:00Z
        }
    }

    // A page of wall-clock times carries none.
    AlertList al({"srv1"}, {{"srv1", "3", "m", "1", "2026/10/25 02:30:00.000", "2026/10/25 02:30:00.000", "x", 0}});
    Values plain({0}, {nullptr});
    EXPECT_FALSE(zone_block(page_of(al, plain.v, 0)).found);
    EXPECT_FALSE(zone_block(page_of(al, nullptr, 0)).found);
}

// Under the servers' table the page says in which zone and form its Time
// column is written, in every mode, and the Zone column names each zone,
// the zone the command runs in as "local (NAME)" where a plain correction
// used it; names from the configuration are escaped as any text.
TEST(AltioHtmlZone, TheHeaderNamesZoneAndForm)
{
    AlertList al({"srv1", "srv2"}, {
        {"srv1", "3", "m", "1", "2026/07/01 12:00:00.000", "2026/07/01 12:00:00.000", "a", 0},
        {"srv2", "3", "m", "1", "2026/07/01 12:00:01.000", "2026/07/01 12:00:01.000", "b", 0},
    });
    set_instant(al, 0, 1782900000000);
    set_instant(al, 1, 1782900001000);
    const std::string plain_end = ", written YYYY/MM/DD hh:mm:ss.mmm without a UTC offset. Such a time names two "
                                  "instants in the hour its zone's clocks are put back; --convert-zones writes each as "
                                  "the instant it is.";
    const std::string raw = " RawTime is each server's own clock, in its own zone.";
    struct Case {
        const char *what;
        std::vector<const char *> zones;  // empty: no correction at all
        bool convert;
        int32_t form;
        bool utc;
        bool utc_zone;
        std::vector<std::string> cells;  // the Zone column
        std::string note;
    } cases[] = {
        {"no correction", {}, false, TCV_TIME_CLASSIC, false, false, {},
         "Times are as the servers wrote them: no correction was asked for (-c). Each is its server's own clock, in "
         "that server's zone, written YYYY/MM/DD hh:mm:ss.mmm without a UTC offset."},
        {"plain, the command's zone for both", {nullptr, nullptr}, false, TCV_TIME_CLASSIC, false, false,
         {"local (Europe/Berlin)", "local (Europe/Berlin)"},
         "Times are each server's clock moved by its correction, in that server's own zone, local (Europe/Berlin) for "
         "every server" + plain_end},
        {"plain, a zone each, one of them hostile", {"Asia/Tokyo", "<b>&\"z"}, false, TCV_TIME_CLASSIC, false, false,
         {"Asia/Tokyo", "&lt;b&gt;&amp;\"z"},
         "Times are each server's clock moved by its correction, in that server's own zone (srv1: Asia/Tokyo, srv2: "
         "&lt;b&gt;&amp;\"z)" + plain_end},
        {"converted, classic", {"Asia/Tokyo", nullptr}, true, TCV_TIME_CLASSIC, false, false,
         {"Asia/Tokyo", "Europe/Berlin"},
         "Times are read in each server's zone and shown in Europe/Berlin, the zone the command ran in, written "
         "YYYY/MM/DD hh:mm:ss.mmm; a time that Europe/Berlin shows twice (in the hour its clocks are put back) is "
         "followed by its UTC offset (+hh:mm)." + raw},
        {"converted, iso", {nullptr, nullptr}, true, TCV_TIME_ISO, false, false, {"Europe/Berlin", "Europe/Berlin"},
         "Times are read in each server's zone and shown in Europe/Berlin, the zone the command ran in, in ISO 8601 "
         "with the UTC offset of each time (YYYY-MM-DDThh:mm:ss.mmm+hh:mm)." + raw},
        {"converted, classic in UTC", {nullptr, nullptr}, true, TCV_TIME_CLASSIC, true, false,
         {"Europe/Berlin", "Europe/Berlin"},
         "Times are read in each server's zone and shown in UTC (--utc), written YYYY/MM/DD hh:mm:ss.mmm." + raw},
        {"converted, iso in UTC", {nullptr, nullptr}, true, TCV_TIME_ISO, true, false, {"Europe/Berlin", "Europe/Berlin"},
         "Times are read in each server's zone and shown in UTC (--utc), in ISO 8601 (YYYY-MM-DDThh:mm:ss.mmmZ)." + raw},
        {"converted, classic, the command's zone UTC itself", {nullptr, nullptr}, true, TCV_TIME_CLASSIC, false, true,
         {"Europe/Berlin", "Europe/Berlin"},
         "Times are read in each server's zone and shown in Europe/Berlin, the zone the command ran in, written "
         "YYYY/MM/DD hh:mm:ss.mmm." + raw},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Values> values;
        if (!c.zones.empty()) {
            values = std::make_unique<Values>(std::vector<int32_t>{0, 0}, c.zones);
            if (c.convert)
                values->v->convert_to = "Europe/Berlin";
            values->v->time_form = c.form;
            values->v->write_utc = c.utc ? 1 : 0;
            values->v->utc_zone = c.utc_zone ? 1 : 0;
        }
        std::string page = page_of(al, values ? values->v : nullptr, 1000);
        EXPECT_EQ(between(page, "<p class=\"zone\" id=\"zone\">", "</p>"), c.note);
        EXPECT_EQ(page.find("<td>local</td>"), std::string::npos);
        if (c.cells.empty()) {
            EXPECT_EQ(page.find("<th scope=\"col\">Zone</th>"), std::string::npos);
            continue;
        }
        std::string body = between(page, "<table class=\"servers\">", "</table>");
        for (size_t j = 0; j < c.cells.size(); ++j) {
            std::string row = between(body, "<tr><td>" + std::to_string(j) + "</td>", "</tr>");
            EXPECT_TRUE(row.ends_with("<td>" + c.cells[j] + "</td>")) << row;
        }
    }
}

// Two alerts of a Berlin server on either side of the hour its clocks are
// put back, listed in the order of their instants: 02:45 of the first
// occurrence (00:45Z) and 02:15 of the second (01:15Z), which the text
// alone puts the other way round; and an alert the correction gave no
// instant.
const std::vector<Entry> REPEATED = {
    {"srv1", "3", "m", "1", "2026/10/25 02:45:00.000", "2026/10/25 02:45:00.000", "first occurrence", 0},
    {"srv1", "2", "m", "2", "2026/10/25 02:15:00.000", "2026/10/25 02:15:00.000", "second occurrence", 0},
    {"srv1", "1", "m", "3", "2026/10/25 04:00:00.000", "2026/10/25 04:00:00.000", "no instant", 0},
};

std::unique_ptr<AlertList> repeated_hour(bool utc)
{
    std::vector<Entry> entries = REPEATED;
    if (utc) {
        entries[0].corrected_time = "2026/10/25 00:45:00.000";
        entries[1].corrected_time = "2026/10/25 01:15:00.000";
    }
    auto al = std::make_unique<AlertList>(std::vector<const char *>{"srv1"}, entries);
    const uint8_t twice = utc ? 0 : ALTIO_TEXT_TWICE;
    set_instant(*al, 0, AUTUMN_2026 - HOUR / 4, twice);
    set_instant(*al, 1, AUTUMN_2026 + HOUR / 4, twice);
    set_instant(*al, 2, ALTIO_NO_TIME);
    return al;
}

// On a page of converted zones each Time is written in the run's form: the
// classic form with the offset of a time the zone shows twice, ISO 8601
// with every offset ("Z" in UTC), in the plain rows and in the span alike;
// the axis and the order of the span are the instants, and the raw times'
// distances are from the instants too. A time without an instant has no
// place on the axis.
TEST(AltioHtmlZone, TimesOfTheRepeatedHour)
{
    struct Case {
        const char *what;
        int32_t form;
        bool utc;
        std::string first;
        std::string second;
    } cases[] = {
        {"classic", TCV_TIME_CLASSIC, false, "2026/10/25 02:45:00.000 +02:00", "2026/10/25 02:15:00.000 +01:00"},
        {"iso", TCV_TIME_ISO, false, "2026-10-25T02:45:00.000+02:00", "2026-10-25T02:15:00.000+01:00"},
        {"classic in UTC", TCV_TIME_CLASSIC, true, "2026/10/25 00:45:00.000", "2026/10/25 01:15:00.000"},
        {"iso in UTC", TCV_TIME_ISO, true, "2026-10-25T00:45:00.000Z", "2026-10-25T01:15:00.000Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<AlertList> list = repeated_hour(c.utc);
        AlertList &al = *list;
        Converted values(c.form, c.utc, 1);
        std::string page = page_of(al, values.v, 1000);
        EXPECT_NE(page.find("<td>Information<td>" + c.first + "<td>2026/10/25 02:45:00.000<td>"), std::string::npos);
        EXPECT_NE(page.find("<td>Warning<td>" + c.second + "<td>2026/10/25 02:15:00.000<td>"), std::string::npos);
        EXPECT_NE(page.find("2 alerts on the timeline, from <time>" + c.first + "</time> to <time>" + c.second +
                            "</time>; 1 alert not placed on it."),
                  std::string::npos);
        EXPECT_NE(page.find("<td>srv1<td>m<td>3<td>time not readable<td>no instant</tr>"), std::string::npos);

        // The same alerts as JSON: the instants, 30 minutes apart, and the
        // raw times 2 and 3 hours after them (1 and 2 written in UTC would
        // not change that: a raw time is the server's own clock).
        std::string json = page_of(al, values.v, 0);
        EXPECT_NE(json.find("\"marks\":[\n0,3," + std::to_string(AUTUMN_2026 - HOUR / 4) + ",\n0,2,1800000\n]}"),
                  std::string::npos);
        EXPECT_NE(json.find("{\"alerts\":[\n[7200000,\"m\",\"1\",\"first occurrence\"],\n[3600000,\"m\",\"2\","
                            "\"second occurrence\"]\n]}"),
                  std::string::npos);
        EXPECT_EQ(zone_block(json).form, c.form == TCV_TIME_ISO ? "iso" : "classic");
        EXPECT_EQ(zone_block(json).zulu, c.utc);
    }

    // A time the zone shows once carries no offset in the classic form.
    AlertList once({"srv1"}, {{"srv1", "3", "m", "1", "2026/10/25 03:15:00.000", "2026/10/25 03:15:00.000", "x", 0}});
    set_instant(once, 0, AUTUMN_2026 + 5 * HOUR / 4);
    Converted classic;
    EXPECT_NE(page_of(once, classic.v, 1000).find("<td>2026/10/25 03:15:00.000<td>"), std::string::npos);
}

// "sha256-" and the base64 of the SHA-256 of bytes, as a policy names them.
std::string policy_hash(const altio_html_asset &asset)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, asset.data, asset.size);
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("sha256-") + b64;
}

// The one place the embedded style sheet and script are checked, since the
// expected pages mask them: they land whole, as their files under
// src/altio/html/ have them, and the policy names exactly their hashes, or a
// browser would run neither.
TEST(AltioHtmlWriter, StylesheetAndScriptWithTheirHashes)
{
    AlertList al(SERVERS, ENTRIES);
    std::string page = page_of(al, nullptr, 1000);
    std::string css(reinterpret_cast<const char *>(altio_html_css.data), altio_html_css.size);
    std::string js(reinterpret_cast<const char *>(altio_html_js.data), altio_html_js.size);
    EXPECT_EQ(css, vektest::read_path(std::string(VEK_SOURCE_DIR) + "/src/altio/html/timeline.css"));
    EXPECT_EQ(js, vektest::read_path(std::string(VEK_SOURCE_DIR) + "/src/altio/html/timeline.js"));
    EXPECT_EQ(between(page, "<style>", "</style>"), css);
    EXPECT_NE(page.find("<script>" + js + "</script>"), std::string::npos);
    ASSERT_GE(sodium_init(), 0);
    EXPECT_EQ(altio_html_js_hash, policy_hash(altio_html_js));
    EXPECT_EQ(altio_html_css_hash, policy_hash(altio_html_css));
    EXPECT_NE(page.find(std::string("script-src '") + altio_html_js_hash + "';"), std::string::npos);
    EXPECT_NE(page.find(std::string("style-src '") + altio_html_css_hash + "';"), std::string::npos);
    EXPECT_EQ(page.find("@@"), std::string::npos) << "a marker was left unfilled";
    // Masked, the page keeps nothing of them: what the expected pages hold.
    std::string masked = vektest::mask_html_assets(page);
    for (const std::string &asset : {css, js, std::string(altio_html_css_hash), std::string(altio_html_js_hash)})
        EXPECT_EQ(masked.find(asset), std::string::npos);
    EXPECT_EQ(vektest::count_of(masked, "@@"), 8u);
}

// Each dangerous text, and what lands in the page for each place.
TEST(AltioHtmlEscaping, EachTextForWhereItLands)
{
    struct Case {
        const char *input;
        const char *text;
        const char *attribute;
        const char *json;
    } cases[] = {
        {"<script>", "&lt;script&gt;", "&lt;script&gt;", "\\u003cscript\\u003e"},
        {"</script>", "&lt;/script&gt;", "&lt;/script&gt;", "\\u003c/script\\u003e"},
        {"</SCRIPT >", "&lt;/SCRIPT &gt;", "&lt;/SCRIPT &gt;", "\\u003c/SCRIPT \\u003e"},
        {"<!--", "&lt;!--", "&lt;!--", "\\u003c!--"},
        {"\"double\" 'single'", "\"double\" 'single'", "&quot;double&quot; &#39;single&#39;",
         "\\\"double\\\" 'single'"},
        {"a & b &amp;", "a &amp; b &amp;amp;", "a &amp; b &amp;amp;", "a \\u0026 b \\u0026amp;"},
        {"back\\slash", "back\\slash", "back\\slash", "back\\\\slash"},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {"\xe2\x82\xac and \xe2\x80\x94", "\xe2\x82\xac and \xe2\x80\x94", "\xe2\x82\xac and \xe2\x80\x94",
         "\xe2\x82\xac and \xe2\x80\x94"},
        {"\n\t\r\b\f\x01\x1f\x7f", "\n\t\r\b\f\x01\x1f\x7f", "\n\t\r\b\f\x01\x1f\x7f",
         "\\n\\t\\r\\b\\f\\u0001\\u001f\x7f"},
        {"\xe2", "\xe2", "\xe2", "\xe2"},  // a lead byte at the end is read no further
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        const struct {
            altio_html_where where;
            const char *expected;
        } places[] = {{altio_html_where::text, c.text},
                      {altio_html_where::attribute, c.attribute},
                      {altio_html_where::json, c.json}};
        for (const auto &place : places) {
            std::string written = vektest::capture_stream([&](FILE *stream) {
                altio_html_put_escaped(stream, c.input, place.where);
                return 0;
            });
            EXPECT_EQ(written, place.expected) << "input " << c.input << " place " << static_cast<int>(place.where);
        }
    }
}

// Through the page: the same message among the plain rows and in the JSON
// texts, converted (an invalid byte becomes U+FFFD and the rest stays) and
// escaped; no block can be closed early and no comment opened.
TEST(AltioHtmlEscaping, MessagesInThePage)
{
    const char *hostile = "</script><script>alert(1)</script><!-- \xe2\x80\xa8 & \"q\" \xff end";
    AlertList al({"srv1", "srv2"}, {
        {"srv1", "1", "<m>", "1", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", hostile, 0},
        {"srv2", "1", "<m>", "2", "2024/03/01 10:00:01.000", "2024/03/01 10:00:01.000", hostile, 0},
    });
    std::string page = page_of(al, nullptr, 1);
    const std::string fffd = "\xef\xbf\xbd";
    EXPECT_NE(page.find("<td>&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;!-- \xe2\x80\xa8 &amp; "
                        "\"q\" " + fffd + " end<td></tr>\n"),
              std::string::npos);
    EXPECT_NE(page.find("\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u003c!-- "
                        "\\u2028 \\u0026 \\\"q\\\" " + fffd + " end\"]"),
              std::string::npos);
    // Only the page's own three blocks close, and nothing opens a comment.
    EXPECT_EQ(vektest::count_of(page, "</script>"), 3u);
    EXPECT_EQ(vektest::count_of(page, "<script"), 3u);
    EXPECT_EQ(page.find("<!--"), std::string::npos);
    EXPECT_EQ(page.find("\xff"), std::string::npos);
    EXPECT_EQ(page.find("<m>"), std::string::npos);
}

// Well-formed UTF-8 (RFC 3629: no overlong forms, surrogates or code points
// above U+10FFFF), checked on its own terms rather than by the converter.
bool valid_utf8(const std::string &text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        int extra = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        if (extra < 0 || end - p <= extra)
            return false;
        unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        for (int i = 1; i <= extra; ++i) {
            unsigned char b = p[i];
            if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
                return false;
        }
        p += extra + 1;
    }
    return true;
}

// Random messages, module names and event ids built from the bytes that
// matter to the escaping, in plain rows and JSON rows: whatever they hold,
// only the page's own script blocks open and close, no comment opens, and
// the page is valid UTF-8.
TEST(AltioHtmlEscaping, RandomHostileTexts)
{
    const std::string alphabet[] = {"<", ">", "/", "!", "-", "&", "\"", "'", "\\", "script", "SCRIPT", "Script",
                                    " ", "\t", "\n", "\x01", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80",
                                    "\xff", "\xc3", "\xc3\xa9", "a", "#", ";", "u003c"};
    std::mt19937 rng(20261216);
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        std::string t;
        for (size_t k = rng() % 40; k > 0; --k)
            t += alphabet[rng() % std::size(alphabet)];
        texts.push_back(t.substr(0, 300));
    }
    std::vector<Entry> entries;
    std::vector<std::string> modules, times;
    modules.reserve(texts.size());
    times.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        modules.push_back(texts[(i * 7) % texts.size()].substr(0, 20));
        char t[32];
        snprintf(t, sizeof t, "2024/03/01 10:%02zu:%02zu.000", i / 60 % 60, i % 60);
        times.emplace_back(t);
    }
    for (size_t i = 0; i < texts.size(); ++i)
        entries.push_back({i % 2 ? "srv1" : "srv2", "1", modules[i].c_str(), "1", times[i].c_str(), times[i].c_str(),
                           texts[i].c_str(), 0});
    AlertList al({"srv1", "srv2"}, entries);
    std::string page = page_of(al, nullptr, 200);
    std::string lower = page;
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(vektest::count_of(lower, "</script"), 3u);
    EXPECT_EQ(vektest::count_of(lower, "<script"), 3u);
    EXPECT_EQ(page.find("<!--"), std::string::npos);
    std::string marks = between(page, "id=\"vek-marks\">", "</script>");
    std::string texts_block = between(page, "id=\"vek-texts\">", "</script>");
    EXPECT_EQ(marks.find_first_of("<>&"), std::string::npos);
    EXPECT_EQ(texts_block.find_first_of("<>&"), std::string::npos);
    EXPECT_EQ(texts_block.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_TRUE(valid_utf8(page));
    EXPECT_FALSE(valid_utf8("a\xff"));  // the check itself sees a bad byte
}

// Trace-log capture in a temporary installation.
class AltioHtmlLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0); }
    void TearDown() override { alttrace_log_close(); }
    std::string log() const { return inst_.log("alttrace"); }

    vektest::ActiveInstall inst_;
};

// On a full device the writer stops at the first record it tests, logs it
// as every writer does and returns 1; a page without records fails at its
// end. The plain rows, the unplaced alerts and the JSON rows are each
// records.
TEST_F(AltioHtmlLog, WriteErrorsStopThePage)
{
    struct Case {
        const char *label;
        std::vector<Entry> entries;
        int32_t plain_rows;
        std::string line;
    } cases[] = {
        {"plain row",
         {{"srv2", "1", "m", "1", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", "first\r", 0},
          {"srv1", "2", "m", "2", "2024/03/01 10:00:01.000", "2024/03/01 10:00:01.000", "second", 0}},
         1000,
         "io error(28): [0] 2024/03/01 10:00:00.000 first "},
        {"unplaced alert",
         {{"srv1", "1", "m", "1", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", "placed", 0},
          {"srv9", "1", "m", "1", "2024/03/01 10:00:01.000", "0000/00/00 00:00:00.000", "unplaced", 1}},
         1000,
         "io error(28): [1] 2024/03/01 10:00:01.000 unplaced"},
        {"json row",
         {{"srv1", "1", "m", "1", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", "in json", 0}},
         0,
         "io error(28): [0] 2024/03/01 10:00:00.000 in json"},
        {"no record", {}, 1000, "io error(28): [0] end of page"},
    };
    for (const auto &c : cases) {
        inst_.write_file("log/alttrace.log", "");
        AlertList al({"srv1", "srv2"}, c.entries);
        FILE *full = fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_EQ(altio_html_write(full, al.list(), al.count(), al.names(), nullptr, nullptr, c.plain_rows), 1)
            << c.label;
        fclose(full);
        std::string text = log();
        auto lines = vektest::lines_with(text, " ERROR output_html (");
        ASSERT_EQ(lines.size(), 1u) << c.label << "\n" << text;
        EXPECT_TRUE(lines[0].ends_with(c.line)) << c.label << ": " << lines[0];
        EXPECT_EQ(vektest::count_of(text, "second"), 0u) << c.label;
    }

    // The registry's writer is the same page with 1000 plain rows.
    AlertList al({"srv1"}, {{"srv1", "3", "m", "1", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", "x", 0}});
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(altio_get_output_format_func(9)(full, al.list(), al.count(), al.names(), -1, nullptr, nullptr, nullptr), 1);
    fclose(full);
    int ret = -1;
    EXPECT_EQ(al.write(altio_get_output_format_func(9), -1, &ret), page_of(al, nullptr, 1000));
    EXPECT_EQ(ret, 0);
}

} // namespace
