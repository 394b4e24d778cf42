// The filter of the sorted alert list: the time forms of --since, --until
// and --around read against a fixed clock (in UTC, and across a
// daylight-saving change), spans and windows, type and name lists, which
// entries a filter keeps (skipped ones included) and the words that describe
// it; and the regular expressions of the platform seam.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_filter.h"
#include "altshared/alttrace_log.h"
#include "pfspec/pfspec.h"
#include "testenv.h"

namespace {

// The process zone for one test, and the inherited one back afterwards.
class ScopedZone {
public:
    explicit ScopedZone(const char *zone)
    {
        if (const char *tz = getenv("TZ"))
            saved_ = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedZone()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone &) = delete;
    ScopedZone &operator=(const ScopedZone &) = delete;

private:
    std::optional<std::string> saved_;
};

// Milliseconds since 1970 of a UTC date and time.
int64_t utc_ms(int year, int month, int day, int hour, int minute, int second, int msec)
{
    return (base_days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) * 1000 + msec;
}

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0); }
    void TearDown() override { alttrace_log_close(); }

    vektest::ActiveInstall inst_;
};

struct TimeCase {
    const char *text;
    int ret;
    const char *expected;  // with ALTIO_TIME_OK
};

void check_times(const TimeCase *cases, size_t n, int64_t now)
{
    for (size_t i = 0; i < n; ++i) {
        const TimeCase &c = cases[i];
        char out[BASE_TIME_STR_SIZE] = "untouched";
        int ret = altio_filter_parse_time(c.text, now, out);
        EXPECT_EQ(ret, c.ret) << "[" << c.text << "]";
        if (c.ret == ALTIO_TIME_OK)
            EXPECT_STREQ(out, c.expected) << "[" << c.text << "]";
        else
            EXPECT_STREQ(out, "untouched") << "[" << c.text << "]";
    }
}

TEST_F(FilterTest, TimeFormsAgainstAFixedClock)
{
    ScopedZone zone("UTC");
    const int64_t now = utc_ms(2026, 12, 16, 15, 30, 45, 678);
    const TimeCase cases[] = {
        // As the outputs write a time, and shorter.
        {"2026/12/16 08:01:00.000", ALTIO_TIME_OK, "2026/12/16 08:01:00.000"},
        {"2026/12/16 08:01:00", ALTIO_TIME_OK, "2026/12/16 08:01:00.000"},
        {"2026/12/16 08:01", ALTIO_TIME_OK, "2026/12/16 08:01:00.000"},
        {"2026/12/16 08:01:00.5", ALTIO_TIME_OK, "2026/12/16 08:01:00.500"},
        {"2026/12/16 08:01:00.05", ALTIO_TIME_OK, "2026/12/16 08:01:00.050"},
        {"2026/1/2 3:04", ALTIO_TIME_OK, "2026/01/02 03:04:00.000"},
        // ISO 8601 dates, with a blank or a T; a date alone is its midnight.
        {"2026-12-16 08:01", ALTIO_TIME_OK, "2026/12/16 08:01:00.000"},
        {"2026-12-16T08:01:02.345", ALTIO_TIME_OK, "2026/12/16 08:01:02.345"},
        {"2026-12-16", ALTIO_TIME_OK, "2026/12/16 00:00:00.000"},
        {"2024-02-29", ALTIO_TIME_OK, "2024/02/29 00:00:00.000"},
        // Today, now and relative to now.
        {"08:01", ALTIO_TIME_OK, "2026/12/16 08:01:00.000"},
        {"8:01:02.5", ALTIO_TIME_OK, "2026/12/16 08:01:02.500"},
        {"now", ALTIO_TIME_OK, "2026/12/16 15:30:45.678"},
        {"NOW", ALTIO_TIME_OK, "2026/12/16 15:30:45.678"},
        {"Today", ALTIO_TIME_OK, "2026/12/16 00:00:00.000"},
        {"-15m", ALTIO_TIME_OK, "2026/12/16 15:15:45.678"},
        {"-2h30m", ALTIO_TIME_OK, "2026/12/16 13:00:45.678"},
        {"-1d", ALTIO_TIME_OK, "2026/12/15 15:30:45.678"},
        {"-16h", ALTIO_TIME_OK, "2026/12/15 23:30:45.678"},
        {"+1h", ALTIO_TIME_OK, "2026/12/16 16:30:45.678"},
        {"-500ms", ALTIO_TIME_OK, "2026/12/16 15:30:45.178"},
        {"-24d", ALTIO_TIME_OK, "2026/11/22 15:30:45.678"},
        // Not a time at all.
        {"", ALTIO_TIME_SYNTAX, nullptr},
        {"tomorrow", ALTIO_TIME_SYNTAX, nullptr},
        {"2026/12/16 08:01:00.1234", ALTIO_TIME_SYNTAX, nullptr},
        {"2026/12-16", ALTIO_TIME_SYNTAX, nullptr},
        {"2026/12/16 08:01:00 ", ALTIO_TIME_SYNTAX, nullptr},
        {" 08:01", ALTIO_TIME_SYNTAX, nullptr},
        {"08:1", ALTIO_TIME_SYNTAX, nullptr},
        {"123:00", ALTIO_TIME_SYNTAX, nullptr},
        {"26/12/16 08:01", ALTIO_TIME_SYNTAX, nullptr},
        {"2026/12/16 08:01:00.", ALTIO_TIME_SYNTAX, nullptr},
        {"2026/12/16_08:01", ALTIO_TIME_SYNTAX, nullptr},
        // The form of a time, but none.
        {"2026/02/29", ALTIO_TIME_INVALID, nullptr},
        {"2026/13/01 00:00", ALTIO_TIME_INVALID, nullptr},
        {"2026/12/16 24:00", ALTIO_TIME_INVALID, nullptr},
        {"2026/12/16 08:60", ALTIO_TIME_INVALID, nullptr},
        {"2026/12/16 08:00:60", ALTIO_TIME_INVALID, nullptr},
        {"0000/01/01", ALTIO_TIME_INVALID, nullptr},
        {"25:00", ALTIO_TIME_INVALID, nullptr},
        // Relative times the units of -c do not allow.
        {"-90", ALTIO_TIME_NO_UNIT, nullptr},
        {"-1h2", ALTIO_TIME_RELATIVE, nullptr},
        {"-1w", ALTIO_TIME_RELATIVE, nullptr},
        {"-1h1h", ALTIO_TIME_RELATIVE, nullptr},
        {"--1h", ALTIO_TIME_RELATIVE, nullptr},
        {"-25d", ALTIO_TIME_TOO_FAR, nullptr},
    };
    check_times(cases, sizeof cases / sizeof cases[0], now);
}

// "Now" is an instant: the local clock of the zone the command runs in, and
// a relative time moves the instant, so two hours before 03:30 summer time
// on the night the clocks went forward is 00:30 winter time.
TEST_F(FilterTest, RelativeTimesMoveTheInstantAcrossADaylightSavingChange)
{
    ScopedZone zone("Europe/Berlin");
    const int64_t now = utc_ms(2025, 3, 30, 1, 30, 0, 0);  // 03:30 CEST
    const TimeCase cases[] = {
        {"now", ALTIO_TIME_OK, "2025/03/30 03:30:00.000"},
        {"-2h", ALTIO_TIME_OK, "2025/03/30 00:30:00.000"},
        {"-1h", ALTIO_TIME_OK, "2025/03/30 01:30:00.000"},
        {"today", ALTIO_TIME_OK, "2025/03/30 00:00:00.000"},
        {"12:00", ALTIO_TIME_OK, "2025/03/30 12:00:00.000"},
        // A typed time is taken as written, even in the hour that the change skipped.
        {"2025/03/30 02:30", ALTIO_TIME_OK, "2025/03/30 02:30:00.000"},
    };
    check_times(cases, sizeof cases / sizeof cases[0], now);
}

// Yesterday is the calendar day before today, at its midnight, across the
// ends of months and years; an instant (Z, an offset, @seconds) is shown as
// the wall clock of the process's zone shows it, across Berlin's change to
// summer time. The result is what Python's zoneinfo gives, for example
// datetime.fromtimestamp(1743298200, ZoneInfo("Europe/Berlin")).
TEST_F(FilterTest, YesterdayAndInstants)
{
    {
        ScopedZone zone("UTC");
        const TimeCase first_of_year[] = {
            {"yesterday", ALTIO_TIME_OK, "2026/12/31 00:00:00.000"},
            {"YESTERDAY", ALTIO_TIME_OK, "2026/12/31 00:00:00.000"},
        };
        check_times(first_of_year, 2, utc_ms(2027, 1, 1, 0, 0, 0, 1));
        const TimeCase leap_day[] = {{"yesterday", ALTIO_TIME_OK, "2024/02/29 00:00:00.000"}};
        check_times(leap_day, 1, utc_ms(2024, 3, 1, 23, 59, 59, 999));
    }
    ScopedZone zone("Europe/Berlin");
    // 2025/03/30 01:30 UTC is 03:30 CEST, an hour after the clocks went forward.
    const int64_t now = utc_ms(2025, 3, 30, 1, 30, 0, 0);
    const TimeCase cases[] = {
        {"yesterday", ALTIO_TIME_OK, "2025/03/29 00:00:00.000"},
        {"2025-03-30T00:30:00Z", ALTIO_TIME_OK, "2025/03/30 01:30:00.000"},
        {"2025-03-30T01:30:00z", ALTIO_TIME_OK, "2025/03/30 03:30:00.000"},
        {"2025-03-30T01:30+00:00", ALTIO_TIME_OK, "2025/03/30 03:30:00.000"},
        {"2025-03-30T10:30:00.250+09:00", ALTIO_TIME_OK, "2025/03/30 03:30:00.250"},
        {"2025-03-29T20:30-0500", ALTIO_TIME_OK, "2025/03/30 03:30:00.000"},
        {"2025-03-30T02:30+01", ALTIO_TIME_OK, "2025/03/30 03:30:00.000"},
        {"2025/03/30 01:30Z", ALTIO_TIME_OK, "2025/03/30 03:30:00.000"},
        {"2025-07-01T12:00:00Z", ALTIO_TIME_OK, "2025/07/01 14:00:00.000"},
        {"2026-01-01T00:30:00+01:00", ALTIO_TIME_OK, "2026/01/01 00:30:00.000"},
        {"@1743298200", ALTIO_TIME_OK, "2025/03/30 03:30:00.000"},
        {"@1743298200.5", ALTIO_TIME_OK, "2025/03/30 03:30:00.500"},
        {"@0", ALTIO_TIME_OK, "1970/01/01 01:00:00.000"},
        {"@-1", ALTIO_TIME_OK, "1970/01/01 00:59:59.000"},
        // Half an instant is no instant.
        {"2025-03-30Z", ALTIO_TIME_SYNTAX, nullptr},
        {"2025-03-30T01:30+9", ALTIO_TIME_SYNTAX, nullptr},
        {"2025-03-30T01:30+09:", ALTIO_TIME_SYNTAX, nullptr},
        {"2025-03-30T01:30+24:00", ALTIO_TIME_SYNTAX, nullptr},
        {"2025-03-30T01:30 Z", ALTIO_TIME_SYNTAX, nullptr},
        {"2025-03-30T01:30ZZ", ALTIO_TIME_SYNTAX, nullptr},
        {"08:01Z", ALTIO_TIME_SYNTAX, nullptr},
        {"@", ALTIO_TIME_SYNTAX, nullptr},
        {"@12x", ALTIO_TIME_SYNTAX, nullptr},
        {"@1.", ALTIO_TIME_SYNTAX, nullptr},
        {"@1.2345", ALTIO_TIME_SYNTAX, nullptr},
        {"2025-02-30T01:30Z", ALTIO_TIME_INVALID, nullptr},
        {"@999999999999", ALTIO_TIME_INVALID, nullptr},
    };
    check_times(cases, sizeof cases / sizeof cases[0], now);
}

TEST_F(FilterTest, SpansAndWindows)
{
    const struct {
        const char *text;
        int ret;
        int32_t ms;
    } spans[] = {
        {"1m", ALTIO_TIME_OK, 60000},       {"1h30m", ALTIO_TIME_OK, 5400000},
        {"0s", ALTIO_TIME_OK, 0},           {"250ms", ALTIO_TIME_OK, 250},
        // Read as a -c value is: a bare number is milliseconds, units mix.
        {"90", ALTIO_TIME_OK, 90},          {"0", ALTIO_TIME_OK, 0},
        {"1m30s500ms", ALTIO_TIME_OK, 90500}, {"2147483647", ALTIO_TIME_OK, 2147483647},
        // No sign: a span reaches as far on both sides.
        {"+5s", ALTIO_TIME_SIGNED, 0},      {"-1m", ALTIO_TIME_SIGNED, 0},
        {"-0", ALTIO_TIME_SIGNED, 0},       {" +5", ALTIO_TIME_SIGNED, 0},
        {"25d", ALTIO_TIME_TOO_FAR, 0},     {"2147483648", ALTIO_TIME_TOO_FAR, 0},
        {"24d20h31m23s648ms", ALTIO_TIME_TOO_FAR, 0},
        {"1x", ALTIO_TIME_RELATIVE, 0},     {"", ALTIO_TIME_RELATIVE, 0},
        {"1h2", ALTIO_TIME_RELATIVE, 0},    {"5 s", ALTIO_TIME_RELATIVE, 0},
    };
    for (const auto &s : spans) {
        int32_t ms = -7;
        EXPECT_EQ(altio_filter_parse_span(s.text, &ms), s.ret) << s.text;
        EXPECT_EQ(ms, s.ret == ALTIO_TIME_OK ? s.ms : -7) << s.text;
    }

    char since[BASE_TIME_STR_SIZE] = {};
    char until[BASE_TIME_STR_SIZE] = {};
    ASSERT_TRUE(altio_filter_window("2026/12/16 08:01:02.400", 500, since, until));
    EXPECT_STREQ(since, "2026/12/16 08:01:01.900");
    EXPECT_STREQ(until, "2026/12/16 08:01:02.900");
    ASSERT_TRUE(altio_filter_window("2026/12/31 23:59:30.000", 60000, since, until));
    EXPECT_STREQ(since, "2026/12/31 23:58:30.000");
    EXPECT_STREQ(until, "2027/01/01 00:00:30.000");
    ASSERT_TRUE(altio_filter_window("2026/12/16 08:00:00.000", 0, since, until));
    EXPECT_STREQ(since, "2026/12/16 08:00:00.000");
    EXPECT_STREQ(until, "2026/12/16 08:00:00.000");
    // Beyond the years 1 to 9999 both ends stay as they were.
    EXPECT_FALSE(altio_filter_window("0001/01/01 00:00:30.000", 60000, since, until));
    EXPECT_FALSE(altio_filter_window("9999/12/31 23:59:59.000", 60000, since, until));
    EXPECT_STREQ(since, "2026/12/16 08:00:00.000");
}

TEST_F(FilterTest, TypeAndNameLists)
{
    const struct {
        const char *list;
        int ret;
        uint32_t types;
        const char *bad;
    } cases[] = {
        {"error", 0, ALTIO_FILTER_ERROR, ""},
        {"E", 0, ALTIO_FILTER_ERROR, ""},
        {"warn,INFO", 0, ALTIO_FILTER_WARNING | ALTIO_FILTER_INFORMATION, ""},
        {"e,w,i", 0, ALTIO_FILTER_ERROR | ALTIO_FILTER_WARNING | ALTIO_FILTER_INFORMATION, ""},
        {"information,i", 0, ALTIO_FILTER_INFORMATION, ""},
        {"x", -1, 0, "x"},
        {"error,fatal", -1, 0, "fatal"},
        {"errors", -1, 0, "errors"},
        {"e,,w", -1, 0, ""},
        {"", -1, 0, ""},
        {"e,", -1, 0, ""},
        {" e", -1, 0, " e"},
    };
    for (const auto &c : cases) {
        uint32_t types = 99;
        char bad[16] = "untouched";
        EXPECT_EQ(altio_filter_parse_types(c.list, &types, bad, sizeof bad), c.ret) << c.list;
        if (c.ret == 0) {
            EXPECT_EQ(types, c.types) << c.list;
        } else {
            EXPECT_EQ(types, 99u) << c.list;
            EXPECT_STREQ(bad, c.bad) << c.list;
        }
    }
    char names[64];
    altio_filter_type_names(ALTIO_FILTER_ERROR | ALTIO_FILTER_INFORMATION, names, sizeof names);
    EXPECT_STREQ(names, "error, information");

    for (const char *full : {"a", "a,b", "node1,node2,node3"})
        EXPECT_FALSE(altio_filter_list_has_empty(full)) << full;
    for (const char *gap : {"", ",", "a,", ",a", "a,,b"})
        EXPECT_TRUE(altio_filter_list_has_empty(gap)) << gap;
}

// One alert of each kind the filter must tell apart: three placed alerts of
// three servers, an alert of a server outside the list and one whose time
// could not be read (both skipped, with the marker time).
class FilterListTest : public FilterTest {
protected:
    struct Row {
        const char *server;
        const char *type;
        const char *module;
        const char *time;
        const char *message;
        int skip;
    };

    void SetUp() override
    {
        FilterTest::SetUp();
        const Row rows[] = {
            {"node1", "1", "vekhb", "2026/12/16 08:00:00.000", "Heartbeat from node2 lost.", 0},
            {"node2", "2", "vekdisk", "2026/12/16 08:01:00.000", "Disk LATENCY on /data high.", 0},
            {"node3", "3", "veknm", "2026/12/16 08:02:00.000", "Takeover of \"db\" done.", 0},
            {"nodeX", "1", "vekhb", "0000/00/00 00:00:00.000", "An error of a server outside the cluster.", 1},
            {"node2", "3", "vekdisk", "0000/00/00 00:00:00.000", "Bad time of a disk check.", 1},
        };
        alerts_.resize(sizeof rows / sizeof rows[0]);
        for (size_t i = 0; i < alerts_.size(); ++i) {
            alert_record &a = alerts_[i];
            snprintf(a.server_name, sizeof a.server_name, "%s", rows[i].server);
            snprintf(a.type, sizeof a.type, "%s", rows[i].type);
            snprintf(a.module_name, sizeof a.module_name, "%s", rows[i].module);
            snprintf(a.raw_time, sizeof a.raw_time, "%s", rows[i].time);
            snprintf(a.message, sizeof a.message, "%s", rows[i].message);
            times_.emplace_back(rows[i].time);
            store_.add(a);
        }
        for (size_t i = 0; i < alerts_.size(); ++i)
            list_.push_back({static_cast<int32_t>(i), rows[i].skip, times_[i].data(), &store_.alerts()[i]});
    }

    // The raw positions of the entries the filter keeps, in list order.
    std::vector<int> kept(const altio_filter &filter, altio_filter_result *result = nullptr)
    {
        std::vector<sorted_alert> out(list_.size());
        altio_filter_result r = altio_filter_apply(&filter, list_.data(), static_cast<int32_t>(list_.size()),
                                                   &names_, out.data());
        std::vector<int> indices;
        for (int32_t i = 0; i < r.kept; ++i) {
            indices.push_back(out[static_cast<size_t>(i)].index);
            // Shallow copies: the time still belongs to the list.
            EXPECT_EQ(out[static_cast<size_t>(i)].corrected_time, list_[static_cast<size_t>(out[static_cast<size_t>(i)].index)].corrected_time);
        }
        if (result != nullptr)
            *result = r;
        return indices;
    }

    std::vector<alert_record> alerts_;
    altio_store store_;
    std::vector<std::string> times_;
    std::vector<sorted_alert> list_;
    char n1_[6] = "node1";
    char n2_[6] = "node2";
    char n3_[6] = "node3";
    char *slots_[3] = {n1_, n2_, n3_};
    server_names names_{3, slots_};
};

TEST_F(FilterListTest, EachCriterionAloneAndCombined)
{
    struct Case {
        const char *what;
        const char *since;
        const char *until;
        const char *servers;
        uint32_t types;
        const char *modules;
        const char *grep;
        std::vector<int> expected;
    } cases[] = {
        {"nothing asked", "", "", nullptr, 0, nullptr, nullptr, {0, 1, 2, 3, 4}},
        {"since", "2026/12/16 08:01:00.000", "", nullptr, 0, nullptr, nullptr, {1, 2}},
        // An open lower end would let the skipped alerts' marker time through.
        {"until", "", "2026/12/16 08:01:00.000", nullptr, 0, nullptr, nullptr, {0, 1}},
        {"both bounds on one alert", "2026/12/16 08:01:00.000", "2026/12/16 08:01:00.000", nullptr, 0, nullptr,
         nullptr, {1}},
        {"a millisecond either side", "2026/12/16 08:01:00.001", "2026/12/16 08:01:59.999", nullptr, 0, nullptr,
         nullptr, {}},
        {"type", "", "", nullptr, ALTIO_FILTER_ERROR, nullptr, nullptr, {0, 3}},
        {"types", "", "", nullptr, ALTIO_FILTER_WARNING | ALTIO_FILTER_INFORMATION, nullptr, nullptr, {1, 2, 4}},
        {"server", "", "", "node2", 0, nullptr, nullptr, {1, 4}},
        {"servers in any case", "", "", "NODE2,node3", 0, nullptr, nullptr, {1, 2, 4}},
        {"module in any case", "", "", nullptr, 0, "VEKDISK", nullptr, {1, 4}},
        {"modules", "", "", nullptr, 0, "veknm,vekhb", nullptr, {0, 2, 3}},
        {"a module name is matched whole", "", "", nullptr, 0, "vek", nullptr, {}},
        {"grep, case ignored", "", "", nullptr, 0, nullptr, "latency|takeover", {1, 2}},
        {"grep anchored", "", "", nullptr, 0, nullptr, "^bad", {4}},
        {"grep of a quote", "", "", nullptr, 0, nullptr, "\"db\"", {2}},
        {"type and server", "", "", "node2", ALTIO_FILTER_ERROR | ALTIO_FILTER_INFORMATION, nullptr, nullptr, {4}},
        {"time drops the skipped of the module", "2026/12/16 07:00:00.000", "", nullptr, 0, "vekhb", nullptr, {0}},
        {"all at once", "2026/12/16 08:00:00.000", "2026/12/16 08:02:00.000", "node1,node2",
         ALTIO_FILTER_WARNING, "vekdisk", "disk", {1}},
        {"nothing left", "", "", nullptr, 0, nullptr, "no such message", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        altio_filter filter;
        snprintf(filter.since, sizeof filter.since, "%s", c.since);
        snprintf(filter.until, sizeof filter.until, "%s", c.until);
        filter.servers = c.servers;
        if (c.servers != nullptr) {
            char unknown[16] = {};
            ASSERT_EQ(altio_filter_resolve_servers(&filter, &names_, unknown, sizeof unknown), 0);
        }
        filter.types = c.types;
        filter.modules = c.modules;
        if (c.grep != nullptr) {
            char err[128] = {};
            ASSERT_EQ(altio_filter_set_grep(&filter, c.grep, err, sizeof err), 0) << err;
        }
        EXPECT_EQ(kept(filter), c.expected);
    }
}

TEST_F(FilterListTest, OldestTimeReadIsFoundOnlyForAWindow)
{
    altio_filter filter;
    altio_filter_result r{};
    filter.types = ALTIO_FILTER_ERROR;
    kept(filter, &r);
    EXPECT_EQ(r.oldest, nullptr);

    // The oldest of every placed alert read, kept or not; never the marker.
    snprintf(filter.since, sizeof filter.since, "2026/12/16 08:01:30.000");
    EXPECT_EQ(kept(filter, &r), std::vector<int>{});
    ASSERT_NE(r.oldest, nullptr);
    EXPECT_STREQ(r.oldest, "2026/12/16 08:00:00.000");

    sorted_alert none[1];
    r = altio_filter_apply(&filter, list_.data(), 0, &names_, none);
    EXPECT_EQ(r.kept, 0);
    EXPECT_EQ(r.oldest, nullptr);
}

TEST_F(FilterListTest, ServerNamesAreHeldAgainstTheList)
{
    altio_filter filter;
    char unknown[16] = "untouched";
    filter.servers = "node1,Node3";
    EXPECT_EQ(altio_filter_resolve_servers(&filter, &names_, unknown, sizeof unknown), 0);
    EXPECT_STREQ(unknown, "untouched");
    EXPECT_EQ(kept(filter), (std::vector<int>{0, 2}));

    altio_filter other;
    other.servers = "node1,node4,node5";
    EXPECT_EQ(altio_filter_resolve_servers(&other, &names_, unknown, sizeof unknown), -1);
    EXPECT_STREQ(unknown, "node4");
    // A name longer than the room for it is cut, never overrun.
    other.servers = "a-server-name-far-too-long";
    EXPECT_EQ(altio_filter_resolve_servers(&other, &names_, unknown, sizeof unknown), -1);
    EXPECT_STREQ(unknown, "a-server-name-f");
    // Not resolved: the server criterion keeps nothing rather than guess.
    EXPECT_EQ(kept(other), std::vector<int>{});
}

// The record the writers get: filled by the same pass, counting per server
// every alert read of a server of the list (skipped ones too), whatever the
// filter keeps; the servers selected are those of --server, none without.
TEST_F(FilterListTest, RecordCountsWhatWasReadPerServer)
{
    altio_filter filter;
    char unknown[16] = {};
    filter.servers = "NODE3";
    filter.types = ALTIO_FILTER_INFORMATION;
    ASSERT_EQ(altio_filter_resolve_servers(&filter, &names_, unknown, sizeof unknown), 0);
    std::vector<sorted_alert> out(list_.size());
    altio_filter_record record;
    altio_filter_result r =
        altio_filter_apply(&filter, list_.data(), static_cast<int32_t>(list_.size()), &names_, out.data(), &record);
    EXPECT_EQ(r.kept, 1);
    EXPECT_STREQ(record.words, "server NODE3; type information");
    EXPECT_EQ(record.read, 5);
    ASSERT_EQ(record.server_count, 3);
    ASSERT_NE(record.read_per_server, nullptr);
    EXPECT_EQ(std::vector<int32_t>(record.read_per_server.get(), record.read_per_server.get() + 3),
              (std::vector<int32_t>{1, 2, 1}));  // nodeX only in read
    ASSERT_NE(record.selected, nullptr);
    EXPECT_EQ(std::vector<int>(record.selected, record.selected + 3), (std::vector<int>{0, 0, 1}));
    EXPECT_STREQ(record.older, "");  // the frame's part

    altio_filter by_type;
    by_type.types = ALTIO_FILTER_ERROR;
    altio_filter_record again;
    altio_filter_apply(&by_type, list_.data(), static_cast<int32_t>(list_.size()), &names_, out.data(), &again);
    EXPECT_EQ(again.selected, nullptr);
    EXPECT_EQ(again.read_per_server[1], 2);
}

// The note on -m, for the line on standard error and for the page alike:
// only for a window, only when -m was filled, only when the window starts
// before the oldest alert read.
// Messages of 510 bytes of digits and letters but no "x", which make RE2
// build a new state of its automaton at nearly every byte of
// "[0-9][^x]{0,300}x": 10,000 of them took 35 s.
std::vector<std::string> crafted_messages(size_t n)
{
    std::vector<std::string> out;
    uint32_t seed = 34;
    for (size_t i = 0; i < n; ++i) {
        std::string m(510, ' ');
        for (char &c : m) {
            seed = seed * 1103515245u + 12345u;
            uint32_t r = (seed >> 16) % 100;
            c = r < 30 ? static_cast<char>('0' + r % 10) : static_cast<char>('a' + r % 23);  // a to w
        }
        out.push_back(m);
    }
    return out;
}

// The patterns' time over the list is bounded: the pass stops within a
// message's match of the bound, names the pattern and counts what it went
// through, and keeps only what it judged. A quick pattern never meets it.
TEST_F(FilterTest, PatternsStopAtTheirBound)
{
    const std::vector<std::string> messages = crafted_messages(2000);
    altio_store store;
    std::vector<std::string> times;
    for (size_t i = 0; i < messages.size(); ++i) {
        alert_record a{};
        snprintf(a.server_name, sizeof a.server_name, "node1");
        snprintf(a.type, sizeof a.type, "3");
        snprintf(a.raw_time, sizeof a.raw_time, "2026/12/16 08:00:00.000");
        snprintf(a.message, sizeof a.message, "%s", messages[i].c_str());
        store.add(a);
        times.emplace_back(a.raw_time);
    }
    std::vector<sorted_alert> list;
    for (size_t i = 0; i < messages.size(); ++i)
        list.push_back({static_cast<int32_t>(i), 0, times[i].data(), &store.alerts()[i]});
    std::vector<sorted_alert> out(list.size());
    const auto count = static_cast<int32_t>(list.size());

    struct Case {
        std::vector<const char *> patterns;
        int32_t bound_ms;
        int timed_out;   // the pattern named, -1 for none
        int32_t kept;    // with none named
    } cases[] = {
        {{"[0-9][^x]{0,300}x"}, 100, 0, 0},
        {{"[0-9][^x]{0,300}x"}, 1, 0, 0},
        {{"^[0-9]"}, ALTIO_GREP_TIMEOUT_MS, -1, -1},
        {{"[a-w]", "^[0-9]"}, ALTIO_GREP_TIMEOUT_MS, -1, -1},
    };
    const auto starting_with_a_digit = static_cast<int32_t>(std::count_if(
        messages.begin(), messages.end(), [](const std::string &m) { return m[0] >= '0' && m[0] <= '9'; }));
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.patterns.back()) + " in " + std::to_string(c.bound_ms) + " ms");
        altio_filter filter;
        for (const char *p : c.patterns) {
            char err[128] = {};
            ASSERT_EQ(altio_filter_set_grep(&filter, p, err, sizeof err), 0) << err;
        }
        filter.grep_timeout_ms = c.bound_ms;
        altio_filter_result r = altio_filter_apply(&filter, list.data(), count, nullptr, out.data());
        if (c.timed_out < 0) {
            EXPECT_EQ(r.grep_timed_out, nullptr);
            EXPECT_EQ(r.kept, starting_with_a_digit);
            continue;
        }
        EXPECT_EQ(r.grep_timed_out, c.patterns[static_cast<size_t>(c.timed_out)]);
        EXPECT_GT(r.gone_through, 0);
        EXPECT_LT(r.gone_through, count);
        EXPECT_EQ(r.kept, c.kept);
    }
}

TEST_F(FilterTest, OlderAlertsHintOnlyWhenTheWindowMayReachThem)
{
    struct Case {
        const char *label;
        const char *since;
        const char *until;
        const char *oldest;
        int32_t read;
        int32_t max_read;
        const char *source;
        const char *words;  // null: no hint
    } cases[] = {
        {"starts before", "2026/12/16 08:00:00.000", "", "2026/12/16 08:01:00.000", 5, 5, nullptr,
         "the window starts before the oldest of the 5 alerts read (2026/12/16 08:01:00.000), and the alert log may "
         "hold older ones; give a larger -m, or -m max"},
        {"open start, from a file", "", "2026/12/16 09:00:00.000", "2026/12/16 08:01:00.000", 3, 3, "/tmp/a <b>.csv",
         "the window starts before the oldest of the 3 alerts read (2026/12/16 08:01:00.000), and /tmp/a <b>.csv may "
         "hold older ones; give a larger -m, or -m max"},
        {"no time usable", "2026/12/16 08:00:00.000", "", nullptr, 2, 2, nullptr,
         "the window starts before the oldest of the 2 alerts read (none has a usable time), and the alert log may "
         "hold older ones; give a larger -m, or -m max"},
        {"starts on the oldest", "2026/12/16 08:01:00.000", "", "2026/12/16 08:01:00.000", 5, 5, nullptr, nullptr},
        {"-m not filled", "2026/12/16 08:00:00.000", "", "2026/12/16 08:01:00.000", 4, 5, nullptr, nullptr},
        {"nothing read", "", "2026/12/16 09:00:00.000", nullptr, 0, 0, nullptr, nullptr},
        {"no window", "", "", "2026/12/16 08:01:00.000", 5, 5, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        altio_filter filter;
        snprintf(filter.since, sizeof filter.since, "%s", c.since);
        snprintf(filter.until, sizeof filter.until, "%s", c.until);
        altio_filter_result found{0, c.oldest};
        char out[ALTIO_FILTER_HINT_SIZE];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(altio_filter_older_hint(&filter, found, c.read, c.max_read, false, c.source, out, sizeof out),
                  c.words != nullptr);
        EXPECT_STREQ(out, c.words != nullptr ? c.words : "");
    }
    // Cut as a reason line is, never overrun.
    altio_filter filter;
    filter.until[0] = '1';
    char small[16];
    EXPECT_TRUE(altio_filter_older_hint(&filter, {0, nullptr}, 1, 1, false, nullptr, small, sizeof small));
    EXPECT_STREQ(small, "the window star");
}

TEST_F(FilterTest, DescriptionNamesEveryCriterion)
{
    altio_filter filter;
    char text[256];
    altio_filter_describe(&filter, text, sizeof text);
    EXPECT_STREQ(text, "");

    snprintf(filter.since, sizeof filter.since, "2026/12/16 08:01:00.000");
    altio_filter_describe(&filter, text, sizeof text);
    EXPECT_STREQ(text, "time from 2026/12/16 08:01:00.000");

    snprintf(filter.until, sizeof filter.until, "2026/12/16 08:01:05.000");
    filter.servers = "node1,node2";
    filter.types = ALTIO_FILTER_ERROR | ALTIO_FILTER_WARNING;
    filter.modules = "vekdisk";
    char err[64];
    ASSERT_EQ(altio_filter_set_grep(&filter, "db|disk", err, sizeof err), 0);
    altio_filter_describe(&filter, text, sizeof text);
    EXPECT_STREQ(text, "time 2026/12/16 08:01:00.000 to 2026/12/16 08:01:05.000; server node1,node2; "
                       "type error, warning; module vekdisk; message matching \"db|disk\"");

    // A further pattern joins with AND; one the library refuses is not added.
    ASSERT_EQ(altio_filter_set_grep(&filter, "fail", err, sizeof err), 0);
    EXPECT_NE(altio_filter_set_grep(&filter, "(fail", err, sizeof err), 0);
    ASSERT_EQ(filter.greps.size(), 2u);
    altio_filter_describe(&filter, text, sizeof text);
    EXPECT_STREQ(text, "time 2026/12/16 08:01:00.000 to 2026/12/16 08:01:05.000; server node1,node2; "
                       "type error, warning; module vekdisk; message matching \"db|disk\" and \"fail\"");

    filter.since[0] = '\0';
    altio_filter_describe(&filter, text, 40);
    EXPECT_STREQ(text, "time up to 2026/12/16 08:01:05.000; ser");
}

TEST(PfspecRegex, ExtendedCaseInsensitiveAndItsOwnErrors)
{
    pfspec_regex *re = nullptr;
    char err[128] = "untouched";
    ASSERT_EQ(pfspec_regex_compile("fail(ed|ure)+ on (node[0-9])", &re, err, sizeof err), PFSPEC_REGEX_OK);
    EXPECT_STREQ(err, "");
    EXPECT_TRUE(pfspec_regex_match(re, "Start FAILED on NODE2 at 08:01"));
    EXPECT_TRUE(pfspec_regex_match(re, "failure on node1"));
    EXPECT_FALSE(pfspec_regex_match(re, "failed on nodeX"));
    EXPECT_FALSE(pfspec_regex_match(re, nullptr));
    pfspec_regex_free(re);

    for (const char *bad : {"a(", "a{1001}", "[z-a]", "(a|b"}) {
        re = reinterpret_cast<pfspec_regex *>(&err);  // must be cleared
        int ret = pfspec_regex_compile(bad, &re, err, sizeof err);
        EXPECT_NE(ret, PFSPEC_REGEX_OK) << bad;
        EXPECT_EQ(re, nullptr) << bad;
        EXPECT_GT(strlen(err), 0u) << bad;
    }
    EXPECT_NE(pfspec_regex_compile(nullptr, &re, err, sizeof err), PFSPEC_REGEX_OK);
    pfspec_regex_free(nullptr);
}

// What a POSIX extended expression meant to the C library it still means:
// the patterns of the README and the manual page, the anchors at the ends of
// the whole message, "." across a line feed, the GNU forms \` \' {,n} \w \b,
// and bracket expressions, where a backslash is an ordinary character.
TEST(PfspecRegex, PosixPatternsKeepTheirMeaning)
{
    struct Case {
        const char *pattern;
        const char *text;
        bool matches;
    } cases[] = {
        {"resource group \"?db", "Resource group db01 failed over", true},
        {"resource group \"?db", "resource group \"db\" is online", true},
        {"resource group \"?db", "resource groups db", false},
        {"timed out [(][0-9]+ ms[)]", "heartbeat Timed Out (1500 ms) on node2", true},
        {"timed out [(][0-9]+ ms[)]", "timed out (ms)", false},
        {"\"db\"", "group \"DB\" started", true},
        {"late|error", "disk latency", true},
        {"^heartbeat", "Heartbeat lost", true},
        {"^heartbeat", "node2 heartbeat lost", false},
        {"a.b", "a\nb", true},
        {"^b", "a\nb", false},
        {"a$", "a\nb", false},
        {"b$", "a\nb", true},
        {"\\bdb\\b", "the db is up", true},
        {"\\bdb\\b", "dbx is up", false},
        {"\\w+@\\w+", "mail root@node1", true},
        {"x\\s+y", "x \t y", true},
        {"xa{,2}y", "xy", true},
        {"xa{,2}y", "xaay", true},
        {"xa{,2}y", "xaaay", false},
        {"\\`abc", "abcd", true},
        {"\\`abc", "xabc", false},
        {"cd\\'", "abcd", true},
        {"cd\\'", "abcde", false},
        {"[\\<]", "a\\b", true},
        {"[\\<]", "a<b", true},
        {"[\\<]", "a>b", false},
        {"[]x]", "a]b", true},
        {"[^]x]", "]]]", false},
        {"[[]", "a[b", true},
        {"[[:digit:]]+ ms", "after 250 MS", true},
        {"[[:upper:]]", "lower only", true},  // without regard to case
        {"caf\xc3\xa9", "CAF\xc3\x89 au lait", true},
        {"^.{4}$", "caf\xc3\xa9", true},      // four characters, five bytes
        {"a|", "anything", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
        pfspec_regex *re = nullptr;
        char err[256] = {};
        ASSERT_EQ(pfspec_regex_compile(c.pattern, &re, err, sizeof err), PFSPEC_REGEX_OK) << err;
        EXPECT_EQ(pfspec_regex_match(re, c.text), c.matches);
        pfspec_regex_free(re);
    }
}

// Back-references, word starts and ends, repeat counts above 1000 and the
// bracket forms that have no equivalent are refused with the engine's text,
// and a pattern whose compiled form passes the memory bound is refused as
// too large. Nothing is compiled for them.
TEST(PfspecRegex, RefusedFormsAndTheMemoryBound)
{
    std::string huge;
    for (int i = 0; i < 100; ++i)
        huge += ".{1000}";
    struct Case {
        std::string pattern;
        int result;
        std::string err;
    } cases[] = {
        {"(.*)\\1x", PFSPEC_REGEX_SYNTAX, "invalid escape sequence: \\1"},
        {"(((a{0,32767})))", PFSPEC_REGEX_SYNTAX, "invalid repetition size: {0,32767}"},
        {"a{1001}", PFSPEC_REGEX_SYNTAX, "invalid repetition size: {1001}"},
        {"(a{100}){100}", PFSPEC_REGEX_SYNTAX, "invalid repetition size: {100}"},
        {"\\<db", PFSPEC_REGEX_SYNTAX, "invalid escape sequence: \\<"},
        {"db\\>", PFSPEC_REGEX_SYNTAX, "invalid escape sequence: \\>"},
        {"x[[=e=]]", PFSPEC_REGEX_SYNTAX, "equivalence classes and collating symbols are not supported: [=e=]"},
        {"x[[.-.]]", PFSPEC_REGEX_SYNTAX, "equivalence classes and collating symbols are not supported: [.-.]"},
        {"(db", PFSPEC_REGEX_SYNTAX, "missing ): (db"},
        {"[z-a]", PFSPEC_REGEX_SYNTAX, "invalid character class range: z-a"},
        {"ab\\", PFSPEC_REGEX_SYNTAX, "trailing \\"},
        {"caf\xe9", PFSPEC_REGEX_SYNTAX, "invalid UTF-8"},
        {huge, PFSPEC_REGEX_TOO_LARGE, "pattern too large - compile failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        pfspec_regex *re = nullptr;
        char err[256] = {};
        EXPECT_EQ(pfspec_regex_compile(c.pattern.c_str(), &re, err, sizeof err), c.result);
        EXPECT_EQ(re, nullptr);
        EXPECT_EQ(std::string(err), c.err);
    }
    // The largest repeat count is taken, and bounded: 10,000 messages of 511
    // bytes that defeat it are gone through.
    pfspec_regex *re = nullptr;
    char err[256] = {};
    ASSERT_EQ(pfspec_regex_compile("(((a{0,1000})))x", &re, err, sizeof err), PFSPEC_REGEX_OK) << err;
    const std::string message(511, 'a');
    int matched = 0;
    for (int i = 0; i < 10000; ++i)
        matched += pfspec_regex_match(re, message.c_str()) ? 1 : 0;
    EXPECT_EQ(matched, 0);
    pfspec_regex_free(re);
}

}  // namespace
