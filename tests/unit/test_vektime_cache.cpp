// The cached zone conversions of vektime_correct and vektime_get_from_str
// against a reference that calls mktime and localtime_r for every time, the
// way the routines did before they had a cache.
//
// Each comparison runs the same sequence of calls twice, once through the
// reference and once through the routines, from the same starting state of
// mktime's first guess. Running them as two whole sequences (not call by call)
// also checks that the cache leaves mktime's history as a plain run leaves it:
// that history decides the reading of a time in a daylight-saving overlap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vektime/vektime.h"

namespace {

// ---- the reference: the plain conversions ----------------------------------

void ref_parse(const char *str, struct tm *tm, int *msec, int isdst)
{
    char work[VEKTIME_STR_SIZE] = {};
    memcpy(work, str, VEKTIME_STR_LEN);
    for (int pos : {4, 7, 10, 13, 16, 19})
        work[pos] = '\0';
    *tm = {};
    tm->tm_year = atoi(&work[0]) - 1900;
    tm->tm_mon = atoi(&work[5]) - 1;
    tm->tm_mday = atoi(&work[8]);
    tm->tm_hour = atoi(&work[11]);
    tm->tm_min = atoi(&work[14]);
    tm->tm_sec = atoi(&work[17]);
    tm->tm_isdst = isdst;
    *msec = atoi(&work[20]);
}

int ref_correct(char *out, size_t size, const char *str, int32_t offset, int isdst)
{
    if (offset == 0) {
        snprintf(out, size, "%s", str);
        return 0;
    }
    struct tm tm {};
    int msec = 0;
    ref_parse(str, &tm, &msec, isdst);
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return 5;
    int64_t total = static_cast<int64_t>(msec) + offset;
    int64_t carry = total / 1000 - (total % 1000 < 0 ? 1 : 0);
    time_t shifted = t + static_cast<time_t>(carry);
    struct tm local {};
    if (localtime_r(&shifted, &local) == nullptr)
        return 6;
    // Cut at the output size like the routine under test.
    if (snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<int>(total - 1000 * carry)) < 0)
        return 6;
    out[size - 1] = '\0';
    return 0;
}

int ref_get(vektime_value *out, const char *str, int isdst)
{
    struct tm tm {};
    int msec = 0;
    ref_parse(str, &tm, &msec, isdst);
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return 5;
    out->sec = t;
    out->msec = msec;
    return 0;
}

// ---- sequences of calls ------------------------------------------------------

// One call of a sequence: a shift of text by offset, or (get) its conversion
// to calendar time. A non-empty zone, and a daylight-saving override, are set
// before the call, in both runs.
struct Call {
    std::string text;
    int32_t offset;
    bool get;
    std::string zone;
    std::optional<int> isdst = std::nullopt;
};

struct Outcome {
    int code;
    std::string text;
    int64_t sec;
    int32_t msec;
    bool operator==(const Outcome &o) const
    {
        return code == o.code && text == o.text && sec == o.sec && msec == o.msec;
    }
};

constexpr int32_t OFFSETS[] = {0, 1, -1, 3600000, -3600000, 86400000, -86400000, 2000000000, -2000000000};

// Runs calls through the reference or the routines. Both runs start from the
// same zone and the same first guess of mktime.
std::vector<Outcome> run(const std::vector<Call> &calls, const char *zone, int isdst, bool reference)
{
    EXPECT_EQ(vektime_set_tzname(zone), 0);
    vektime_set_isdst(isdst);
    struct tm start {};
    start.tm_year = 101;
    start.tm_mon = 1;
    start.tm_mday = 3;
    start.tm_hour = 4;
    start.tm_isdst = -1;
    (void)mktime(&start);

    std::vector<Outcome> outcomes;
    outcomes.reserve(calls.size());
    for (const auto &c : calls) {
        if (!c.zone.empty()) {
            EXPECT_EQ(vektime_set_tzname(c.zone.c_str()), 0);
        }
        if (c.isdst) {
            isdst = *c.isdst;
            vektime_set_isdst(isdst);
        }
        Outcome o{-1, "", 0, 0};
        if (c.get) {
            vektime_value v{0, 0};
            o.code = reference ? ref_get(&v, c.text.c_str(), isdst)
                               : vektime_get_from_str(&v, c.text.c_str(), nullptr);
            o.sec = v.sec;
            o.msec = v.msec;
        } else {
            char out[VEKTIME_STR_SIZE] = {};
            o.code = reference ? ref_correct(out, sizeof out, c.text.c_str(), c.offset, isdst)
                               : vektime_correct(out, sizeof out, c.text.c_str(), c.offset, nullptr);
            o.text = out;
        }
        outcomes.push_back(o);
    }
    vektime_set_isdst(-1);
    return outcomes;
}

// Runs both and reports the first differences. Returns the number of calls
// that differ.
size_t compare(const std::vector<Call> &calls, const char *zone, int isdst)
{
    std::vector<Outcome> expected = run(calls, zone, isdst, true);
    std::vector<Outcome> actual = run(calls, zone, isdst, false);
    size_t differ = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        if (expected[i] == actual[i])
            continue;
        if (++differ <= 10) {
            ADD_FAILURE() << zone << " isdst " << isdst << ": " << calls[i].text << " "
                          << (calls[i].get ? "get" : std::to_string(calls[i].offset)) << ": expected "
                          << expected[i].code << " [" << expected[i].text << "] " << expected[i].sec
                          << ", got " << actual[i].code << " [" << actual[i].text << "] "
                          << actual[i].sec;
        }
    }
    return differ;
}

// The time string of a wall-clock time given as seconds of a zone-less clock.
std::string wall(int64_t naive, int msec)
{
    time_t t = static_cast<time_t>(naive);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msec);
    return buf;
}

int64_t naive_of(int year, int mon, int day)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    return static_cast<int64_t>(timegm(&tm));
}

// UTC offset changes of the zone in force within [from, to): the first second
// of each new offset, with the offsets before and after.
struct Change {
    int64_t at;
    long before;
    long after;
};

long gmtoff_at(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    return tm.tm_gmtoff;
}

std::vector<Change> changes_between(int64_t from, int64_t to)
{
    std::vector<Change> out;
    long prev = gmtoff_at(from);
    for (int64_t t = from + 3600; t < to; t += 3600) {
        long cur = gmtoff_at(t);
        if (cur == prev)
            continue;
        int64_t lo = t - 3600;
        int64_t hi = t;
        while (hi - lo > 1) {
            int64_t mid = lo + (hi - lo) / 2;
            (gmtoff_at(mid) == cur ? hi : lo) = mid;
        }
        out.push_back({hi, prev, cur});
        prev = cur;
    }
    return out;
}

// Wall-clock times of every hour of the years [first, last] (minutes, seconds
// and milliseconds varied), then those around each offset change of the zone
// in force: every minute from two hours before to two hours after, every
// second within 90 s of each edge. Around the changes lie the times that do
// not exist or exist twice.
std::vector<std::string> sweep(int first, int last)
{
    std::vector<std::string> texts;
    const int64_t from = naive_of(first, 1, 1);
    const int64_t to = naive_of(last + 1, 1, 1);
    for (int64_t h = from; h < to; h += 3600) {
        int64_t n = (h - from) / 3600;
        texts.push_back(wall(h + (n * 17 % 60) * 60 + n * 7 % 60, static_cast<int>(n * 37 % 1000)));
    }
    for (const Change &c : changes_between(from - 86400, to + 86400)) {
        const int64_t lo = c.at + std::min(c.before, c.after);
        const int64_t hi = c.at + std::max(c.before, c.after);
        for (int64_t m = lo - 7200; m <= hi + 7200; m += 60)
            texts.push_back(wall(m, 500));
        for (int64_t edge : {c.at + c.before, c.at + c.after})
            for (int64_t s = edge - 90; s <= edge + 90; s++)
                texts.push_back(wall(s, static_cast<int>((s - edge + 90) * 5)));
    }
    return texts;
}

std::vector<Call> calls_for(const std::vector<std::string> &texts, const std::vector<int32_t> &offsets)
{
    std::vector<Call> calls;
    calls.reserve(texts.size() * (offsets.size() + 1));
    for (const auto &t : texts) {
        for (int32_t off : offsets)
            calls.push_back({t, off, false, ""});
        calls.push_back({t, 0, true, ""});
    }
    return calls;
}

class VektimeCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        if (tz != nullptr)
            saved_tz_ = tz;
    }
    void TearDown() override
    {
        vektime_set_isdst(-1);
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> saved_tz_;
};

// ---- every hour of three years, and the edges of every change ---------------

struct ZoneCase {
    const char *zone;
};

class VektimeCacheZoneTest : public VektimeCacheTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(VektimeCacheZoneTest, AutomaticDaylightSavingMatchesThePlainConversions)
{
    const char *zone = GetParam().zone;
    ASSERT_EQ(vektime_set_tzname(zone), 0);
    std::vector<Call> calls = calls_for(sweep(2023, 2025),
                                        std::vector<int32_t>(std::begin(OFFSETS), std::end(OFFSETS)));
    vektime_cache_stats before = vektime_get_cache_stats();
    EXPECT_EQ(compare(calls, zone, -1), 0u);
    vektime_cache_stats after = vektime_get_cache_stats();

    // The comparison proves something only if the cache answered: nearly
    // every conversion of the sweep lies away from a change.
    uint64_t hits = after.hits - before.hits;
    uint64_t misses = after.misses - before.misses;
    EXPECT_GT(hits, 19 * misses) << zone << ": " << hits << " hits, " << misses << " misses";
}

TEST_P(VektimeCacheZoneTest, ForcedDaylightFlagMatchesThePlainConversions)
{
    const char *zone = GetParam().zone;
    ASSERT_EQ(vektime_set_tzname(zone), 0);
    std::vector<std::string> texts = sweep(2024, 2025);
    // In a zone without daylight time mktime searches years for a time with
    // the forced flag before it gives up; every 25th hour is enough there.
    const bool no_dst = changes_between(naive_of(2024, 1, 1), naive_of(2026, 1, 1)).empty();
    if (no_dst) {
        std::vector<std::string> thin;
        for (size_t i = 0; i < texts.size(); i += 25)
            thin.push_back(texts[i]);
        texts.swap(thin);
    }
    std::vector<Call> calls = calls_for(texts, {1, -3600000, 86400000, -2000000000});
    for (int isdst : {0, 1})
        EXPECT_EQ(compare(calls, zone, isdst), 0u) << "isdst " << isdst;

    // The override switched back and forth within one run, so that forced
    // readings follow runs of cached answers.
    std::vector<Call> mixed = calls_for(sweep(2024, 2024), {1, 3600000});
    mixed.resize(std::min<size_t>(mixed.size(), no_dst ? 2000 : 20000));
    for (size_t i = 0; i < mixed.size(); i += 97)
        mixed[i].isdst = static_cast<int>(i / 97 % 3) - 1;
    EXPECT_EQ(compare(mixed, zone, -1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Zones, VektimeCacheZoneTest,
                         ::testing::Values(ZoneCase{"Europe/Berlin"}, ZoneCase{"America/New_York"},
                                           ZoneCase{"Australia/Lord_Howe"}, ZoneCase{"UTC"},
                                           ZoneCase{"Asia/Kolkata"},
                                           ZoneCase{"EST5EDT,M3.2.0/2,M11.1.0/2"}),
                         [](const auto &param_info) {
                             std::string name = param_info.param.zone;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// ---- the times the cache must leave to the C library --------------------------

TEST_F(VektimeCacheTest, OutOfRangeFieldsAndGapsAreNormalisedAsByMktime)
{
    // Warm the cache around the odd times first, so that a wrong answer from
    // it would show.
    std::vector<std::string> texts;
    for (int d = 20; d <= 31; d++)
        for (int h = 0; h < 24; h++) {
            char buf[64];
            snprintf(buf, sizeof buf, "2024/03/%02d %02d:15:00.250", d, h);
            texts.push_back(buf);
            snprintf(buf, sizeof buf, "2024/10/%02d %02d:15:00.250", d, h);
            texts.push_back(buf);
        }
    const char *odd[] = {
        "2024/13/45 25:00:00.000", // month 13, day 45, hour 25
        "2024/02/30 12:00:00.000", // 30 February
        "2024/00/00 00:00:00.000", // month and day 0
        "2024/03/31 02:30:00.000", // inside the spring gap in Berlin
        "2024/03/31 02:00:00.000", // the gap's first second
        "2024/03/31 03:00:00.000", // the second after the gap
        "2024/10/27 02:30:00.000", // inside the autumn overlap
        "2024/10/27 02:00:00.000",
        "2024/10/27 02:59:59.999",
        "2024/10/27 03:00:00.000",
        "2024/06/15 23:59:60.000", // second 60
        "2024/06/15 23:99:99.000", // minute and second 99
        "2024/06/15 24:00:00.000", // hour 24
        "2024/+6/15 12:00:00.000", // atoi reads a sign
        "2024/ 6/15 12: 0:00.000", // and skips blanks
        "2024/06/15 12:00:00.-50", // a negative millisecond field
        "0000/00/00 00:00:00.000", // the marker of unusable times
        "9999/12/31 23:59:59.999",
        "1800/01/01 00:00:00.000",
        "1893/04/01 00:00:00.000", // Berlin's change from local mean time
    };
    for (const char *o : odd) {
        texts.push_back(o);
        texts.push_back("2024/03/25 12:00:00.000");
    }
    // Odd times again after every overlap and gap time, in another order.
    for (int i = static_cast<int>(std::size(odd)) - 1; i >= 0; i--)
        texts.push_back(odd[i]);
    std::vector<Call> calls =
        calls_for(texts, std::vector<int32_t>(std::begin(OFFSETS), std::end(OFFSETS)));
    for (int isdst : {-1, 0, 1})
        EXPECT_EQ(compare(calls, "Europe/Berlin", isdst), 0u) << "isdst " << isdst;
}

TEST_F(VektimeCacheTest, TheSecondBeforeTheEpochFailsAsWithMktime)
{
    // mktime's result -1 is its failure value, also for 1969/12/31 23:59:59
    // UTC; a warm cache must not turn it into a success.
    struct Case {
        const char *zone;
        const char *text;
    };
    const Case cases[] = {{"UTC", "1969/12/31 23:59:59.000"}, {"Asia/Kolkata", "1970/01/01 05:29:59.000"}};
    for (const auto &c : cases) {
        std::vector<Call> calls;
        for (int64_t s = -7200; s <= 7200; s += 60)
            calls.push_back({wall(s + 19800 * (strcmp(c.zone, "UTC") != 0), 0), 1, false, ""});
        calls.push_back({c.text, 1, false, ""});
        calls.push_back({c.text, 0, true, ""});
        EXPECT_EQ(compare(calls, c.zone, -1), 0u) << c.zone;

        ASSERT_EQ(vektime_set_tzname(c.zone), 0);
        char out[VEKTIME_STR_SIZE] = "untouched";
        EXPECT_EQ(vektime_correct(out, sizeof out, c.text, 1, nullptr), 5) << c.zone;
        EXPECT_STREQ(out, "untouched");
        vektime_value v{42, 7};
        EXPECT_EQ(vektime_get_from_str(&v, c.text, nullptr), 5) << c.zone;
        EXPECT_EQ(v.sec, 42);
    }
}

TEST_F(VektimeCacheTest, ZonesThatCountLeapSecondsAreLeftToTheLibrary)
{
    // In "right/" zones 2016/12/31 23:59:60 exists; the cache must not write
    // it as the next day's midnight.
    std::vector<std::string> texts;
    for (int h = 0; h < 48; h++)
        texts.push_back(wall(naive_of(2016, 12, 30) + h * 3600, 0));
    for (int64_t s = naive_of(2017, 1, 1) - 120; s <= naive_of(2017, 1, 1) + 120; s++)
        texts.push_back(wall(s, 0));
    texts.push_back("2016/12/31 23:59:60.000");
    std::vector<Call> calls = calls_for(texts, {1, -1, 1000, -1000, 3600000});
    EXPECT_EQ(compare(calls, "right/UTC", -1), 0u);
    EXPECT_EQ(compare(calls, "right/Europe/Berlin", -1), 0u);
}

// ---- order of the calls ---------------------------------------------------------

TEST_F(VektimeCacheTest, TimesInRandomOrderAndZoneSwitchesMatch)
{
    // Far-apart times in random order: the cache is mostly bypassed, and what
    // it answers must still be right.
    std::mt19937 rng(20240331);
    std::uniform_int_distribution<int64_t> any(naive_of(1900, 1, 1), naive_of(2100, 1, 1));
    std::vector<std::string> texts;
    for (int i = 0; i < 4000; i++)
        texts.push_back(wall(any(rng), i % 1000));
    // Times near the changes of 2024 in random order, where each overlap
    // time's reading depends on mktime's previous answer.
    std::vector<std::string> near = sweep(2024, 2024);
    std::shuffle(near.begin(), near.end(), rng);
    near.resize(6000);
    texts.insert(texts.end(), near.begin(), near.end());
    std::vector<Call> calls = calls_for(texts, {1, -3600000, 86400000});
    EXPECT_EQ(compare(calls, "Europe/Berlin", -1), 0u);
    EXPECT_EQ(compare(calls, "America/New_York", -1), 0u);

    // Switching zones between runs of cached answers: an overlap time right
    // after a switch is read with the guess the previous zone left.
    std::vector<Call> switching;
    const char *zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Europe/Berlin"};
    const char *overlaps[] = {"2024/10/27 02:30:00.000", "2024/11/03 01:30:00.000",
                              "2024/04/07 01:45:00.000", "2024/10/27 02:10:00.000"};
    for (int round = 0; round < 3; round++)
        for (size_t z = 0; z < std::size(zones); z++) {
            switching.push_back({"2024/07/01 12:00:00.000", 1, false, zones[z]});
            for (int d = 1; d <= 28; d++) {
                char buf[64];
                snprintf(buf, sizeof buf, "2024/%02d/%02d 12:00:00.000", round * 4 + 1 + static_cast<int>(z), d);
                switching.push_back({buf, 1000, false, ""});
            }
            switching.push_back({overlaps[(z + static_cast<size_t>(round)) % std::size(overlaps)], 1, false, ""});
            switching.push_back({overlaps[z], 0, true, ""});
        }
    EXPECT_EQ(compare(switching, "UTC", -1), 0u);
}

TEST_F(VektimeCacheTest, ZoneChangedBehindTheRoutinesBackIsTakenUp)
{
    ASSERT_EQ(vektime_set_tzname("Europe/Berlin"), 0);
    char out[VEKTIME_STR_SIZE] = {};
    for (int d = 1; d <= 28; d++) {
        char buf[64];
        snprintf(buf, sizeof buf, "2024/03/%02d 02:30:00.000", d);
        ASSERT_EQ(vektime_correct(out, sizeof out, buf, 1, nullptr), 0);
    }
    vektime_value berlin{};
    ASSERT_EQ(vektime_get_from_str(&berlin, "2024/07/01 12:00:00.000", nullptr), 0);

    // mktime re-reads TZ on every call, so the plain routines followed a TZ
    // set by someone else at once; the cached ones must too.
    setenv("TZ", "America/New_York", 1);
    vektime_value ny{};
    ASSERT_EQ(vektime_get_from_str(&ny, "2024/07/01 12:00:00.000", nullptr), 0);
    EXPECT_EQ(ny.sec - berlin.sec, 6 * 3600);
    // 02:30 on 31 March does not exist in Berlin but does in New York.
    ASSERT_EQ(vektime_correct(out, sizeof out, "2024/03/31 02:30:00.000", 1, nullptr), 0);
    EXPECT_STREQ(out, "2024/03/31 02:30:00.001");

    unsetenv("TZ");
    putenv(const_cast<char *>("TZ=Asia/Kolkata"));
    vektime_value kolkata{};
    ASSERT_EQ(vektime_get_from_str(&kolkata, "2024/07/01 12:00:00.000", nullptr), 0);
    EXPECT_EQ(kolkata.sec - berlin.sec, -(5 * 3600 + 1800 - 2 * 3600));

    // Setting the first zone again must not reuse what was measured for it
    // before the change.
    ASSERT_EQ(vektime_set_tzname("Europe/Berlin"), 0);
    ASSERT_EQ(vektime_correct(out, sizeof out, "2024/03/31 02:30:00.000", 1, nullptr), 0);
    EXPECT_STREQ(out, "2024/03/31 03:30:00.001");
}

TEST_F(VektimeCacheTest, MeasuringLeavesTheZoneVariablesAlone)
{
    // localtime_r sets tzname to the abbreviations of the time it converts.
    // Berlin kept local mean time ("LMT") until 1 April 1893, so measuring the
    // offsets around 28 March 1893 probes CET times as well; afterwards tzname
    // must be what the plain conversion of that LMT time leaves.
    const char *text = "1893/03/28 12:00:00.000";
    ASSERT_EQ(vektime_set_tzname("Europe/Berlin"), 0);
    char out[VEKTIME_STR_SIZE] = {};
    uint64_t fills = vektime_get_cache_stats().fills;
    ASSERT_EQ(vektime_correct(out, sizeof out, text, 1, nullptr), 0);
    ASSERT_GT(vektime_get_cache_stats().fills, fills);
    std::string names[2] = {tzname[0], tzname[1]};

    char expected[VEKTIME_STR_SIZE] = {};
    ASSERT_EQ(ref_correct(expected, sizeof expected, text, 1, -1), 0);
    EXPECT_STREQ(out, expected);
    EXPECT_EQ(names[0], tzname[0]);
    EXPECT_EQ(names[1], tzname[1]);
}

} // namespace
