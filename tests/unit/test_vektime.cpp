// Time strings: shape check, parsing, shifting, differences, zones and the
// daylight-saving override. Every test runs under a zone it sets itself; the
// fixture puts back the inherited TZ and the override afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

namespace {

// The zone in force by the name it was set with: TZ itself names the
// checked copy of a zone file where the platform reads one that way.
const char *zone_in_force() { return pfspec_tz_describe(false).tz; }

class VektimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        if (tz != nullptr)
            saved_tz_ = tz;
        ASSERT_EQ(vektime_set_tzname("UTC"), 0);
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

    // Shifts text by offset in the current zone; the code goes to *ret.
    static std::string shift(const char *text, int32_t offset, int *ret)
    {
        char out[VEKTIME_STR_SIZE] = {};
        *ret = vektime_correct(out, sizeof out, text, offset, nullptr);
        return out;
    }

    std::optional<std::string> saved_tz_;
};

TEST_F(VektimeTest, CheckStrCodes)
{
    struct Case {
        const char *text;
        int code;
    };
    const Case cases[] = {
        {"2024/02/29 23:59:59.999", 0},
        {"0000/00/00 00:00:00.000", 0},       // the marker of unusable times
        {"2024/13/45 25:99:99.999", 0},       // ranges are not checked
        {"2024/01/01 00:00:00.000xyz", 0},    // text after position 22 is ignored
        {"2024/01/01 00:00:00.00", 22},       // 22 characters
        {"", 22},
        {"2024-01/01 00:00:00.000", 23},
        {"2024/01/01T00:00:00.000", 23},
        {"2024/01/01 00:00:00,000", 23},
        {"2024/01/01 00-00:00.000", 23},
        {"2024/01/01 00:00:00.00a", 24},
        {"2O24/01/01 00:00:00.000", 24},
        {"2024/01/01 0 :00:00.000", 24},
        {"2024/-1/01 00:00:00.000", 24},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vektime_check_str(c.text), c.code) << c.text;
    EXPECT_EQ(vektime_check_str(nullptr), 21);
}

// The calendar after the shape; the shape's codes come first.
TEST_F(VektimeTest, CheckFieldsCodes)
{
    struct Case {
        const char *text;
        int code;
    };
    const Case cases[] = {
        {"2024/02/29 23:59:59.999", 0},     // a leap day
        {"0001/01/01 00:00:00.000", 0},
        {"9999/12/31 23:59:59.999", 0},
        {"2024/01/01 00:00:00.000xyz", 0},  // text after position 22 is ignored
        {"2025/03/30 02:30:00.000", 0},     // no zone is asked: Berlin skips it, the calendar has it
        {"0000/00/00 00:00:00.000", 25},    // the marker of unusable times
        {"0000/01/01 00:00:00.000", 25},
        {"2024/00/10 00:00:00.000", 25},
        {"2024/13/01 00:00:00.000", 25},
        {"2024/01/00 00:00:00.000", 25},
        {"2024/01/32 00:00:00.000", 25},
        {"2023/02/29 00:00:00.000", 25},    // not a leap year
        {"2026/02/30 00:00:00.000", 25},
        {"2100/02/29 00:00:00.000", 25},    // a century that is not a leap year
        {"2024/04/31 00:00:00.000", 25},
        {"2024/01/01 24:00:00.000", 25},
        {"2024/01/01 00:60:00.000", 25},
        {"2024/01/01 00:00:60.000", 25},    // no leap second
        {"2024/13/45 25:99:99.999", 25},
        {"2024/13/01 00:00:00.00", 22},     // the shape's code first
        {"2024/13/01 00:00:00.00a", 24},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vektime_check_fields(c.text), c.code) << c.text;
    EXPECT_EQ(vektime_check_fields(nullptr), 21);
    EXPECT_EQ(vektime_check_fields("2000/02/29 12:00:00.000"), 0);  // a century that is one
}

TEST_F(VektimeTest, CorrectShiftsAcrossBoundaries)
{
    struct Case {
        const char *text;
        int32_t offset;
        const char *expected;
    };
    const Case cases[] = {
        {"2024/02/29 23:59:59.999", 1, "2024/03/01 00:00:00.000"},
        {"2024/01/01 00:00:00.000", -1, "2023/12/31 23:59:59.999"},
        {"2024/01/01 00:00:00.000", -1000, "2023/12/31 23:59:59.000"},
        {"2024/01/01 00:00:00.500", -1501, "2023/12/31 23:59:58.999"},
        {"2024/01/01 00:00:00.000", -999, "2023/12/31 23:59:59.001"},
        {"2024/06/15 10:20:30.400", 86400000, "2024/06/16 10:20:30.400"},
        {"2023/02/28 12:00:00.000", 86400000, "2023/03/01 12:00:00.000"},
        {"2024/01/01 00:00:00.000", INT32_MAX, "2024/01/25 20:31:23.647"},
        {"2024/01/01 00:00:00.000", INT32_MIN, "2023/12/07 03:28:36.352"},
        // Out-of-range fields are normalised by any nonzero shift.
        {"2024/13/45 25:00:00.000", 1, "2025/02/15 01:00:00.001"},
        {"2024/01/32 24:00:00.000", 1, "2024/02/02 00:00:00.001"},
    };
    for (const auto &c : cases) {
        int ret = -1;
        EXPECT_EQ(shift(c.text, c.offset, &ret), c.expected) << c.text << " " << c.offset;
        EXPECT_EQ(ret, 0) << c.text << " " << c.offset;
    }
}

TEST_F(VektimeTest, ZeroOffsetCopiesVerbatimWithoutTouchingTheZone)
{
    int ret = -1;
    EXPECT_EQ(shift("2024/13/45 25:00:00.000", 0, &ret), "2024/13/45 25:00:00.000");
    EXPECT_EQ(ret, 0);

    // Even a zone name is not applied when nothing is shifted.
    char out[VEKTIME_STR_SIZE] = {};
    EXPECT_EQ(vektime_correct(out, sizeof out, "2024/13/45 25:00:00.000", 0, "Asia/Tokyo"), 0);
    EXPECT_STREQ(out, "2024/13/45 25:00:00.000");
    EXPECT_STREQ(zone_in_force(), "UTC");

    // The copy is bounded by the size and always terminated.
    char small[8];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(vektime_correct(small, sizeof small, "2024/01/01 00:00:00.000", 0, nullptr), 0);
    EXPECT_STREQ(small, "2024/01");
}

TEST_F(VektimeTest, CorrectTruncatesToTheOutputSize)
{
    char small[11];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(vektime_correct(small, sizeof small, "2024/02/29 23:59:59.999", 1, nullptr), 0);
    EXPECT_STREQ(small, "2024/03/01");
}

TEST_F(VektimeTest, CorrectRefusesMissingArgumentsAndShortStrings)
{
    char out[VEKTIME_STR_SIZE] = "untouched";
    EXPECT_EQ(vektime_correct(nullptr, 24, "2024/01/01 00:00:00.000", 1, nullptr), 1);
    EXPECT_EQ(vektime_correct(out, 24, nullptr, 1, nullptr), 1);
    EXPECT_EQ(vektime_correct(out, 0, "2024/01/01 00:00:00.000", 1, nullptr), 1);
    // A string shorter than a time string is refused rather than read past its
    // end; the heap block is sized exactly so that AddressSanitizer sees any
    // over-read.
    const char text[] = "2024/01/01 00:00";
    std::unique_ptr<char[]> exact(new char[sizeof text]);
    memcpy(exact.get(), text, sizeof text);
    EXPECT_EQ(vektime_correct(out, sizeof out, exact.get(), 1, nullptr), 2);
    EXPECT_STREQ(out, "untouched");

    EXPECT_EQ(vektime_correct(out, sizeof out, "2024/01/01 00:00:00.000", 1, nullptr), 0);
    EXPECT_STREQ(out, "2024/01/01 00:00:00.001");
}

TEST_F(VektimeTest, GetFromStrParsesInTheCurrentOrGivenZone)
{
    vektime_value v{};
    ASSERT_EQ(vektime_get_from_str(&v, "1970/01/02 00:00:00.123", nullptr), 0);
    EXPECT_EQ(v.sec, 86400);
    EXPECT_EQ(v.msec, 123);

    // A zone name is applied before the conversion and stays set.
    ASSERT_EQ(vektime_get_from_str(&v, "1970/01/02 00:00:00.123", "Asia/Tokyo"), 0);
    EXPECT_EQ(v.sec, 86400 - 9 * 3600);
    EXPECT_STREQ(zone_in_force(), "Asia/Tokyo");

    // Dates before 1970 work with a 64-bit time_t.
    ASSERT_EQ(vektime_get_from_str(&v, "1900/01/01 09:00:00.000", nullptr), 0);
    EXPECT_EQ(v.sec, -2208988800LL);

    vektime_value untouched{42, 7};
    EXPECT_EQ(vektime_get_from_str(&untouched, "2024/01/01 00:00:00.00", nullptr), 2);
    EXPECT_EQ(vektime_get_from_str_s(&untouched, "2024/01/01 00:00:00.00", nullptr), 22);
    EXPECT_EQ(vektime_get_from_str(nullptr, "2024/01/01 00:00:00.000", nullptr), 1);
    EXPECT_EQ(vektime_get_from_str(&untouched, nullptr, nullptr), 1);
    std::string long_name(253, 'A');
    EXPECT_EQ(vektime_get_from_str(&untouched, "2024/01/01 00:00:00.000", long_name.c_str()), 3);
    EXPECT_EQ(untouched.sec, 42);
    EXPECT_EQ(untouched.msec, 7);
    EXPECT_STREQ(zone_in_force(), "Asia/Tokyo");
}

TEST_F(VektimeTest, DiffLimits)
{
    struct Case {
        vektime_value a;
        vektime_value b;
        int code;
        int32_t ms;
    };
    const Case cases[] = {
        {{0, 0}, {2147483, 647}, 0, INT32_MAX},
        {{0, 0}, {2147483, 648}, 4, 0},
        {{2147483, 648}, {0, 0}, 0, INT32_MIN},
        {{2147483, 649}, {0, 0}, 4, 0},
        {{10, 900}, {11, 100}, 0, 200},
        {{11, 100}, {10, 900}, 0, -200},
        {{1700000000, 500}, {1700000000, 500}, 0, 0},
        {{0, 0}, {25 * 86400, 0}, 4, 0},
    };
    for (const auto &c : cases) {
        int32_t out = 12345;
        EXPECT_EQ(vektime_diff(&out, &c.a, &c.b), c.code) << c.a.sec << "." << c.a.msec;
        EXPECT_EQ(out, c.code == 0 ? c.ms : 12345) << c.a.sec << "." << c.a.msec;
    }
    vektime_value v{};
    int32_t out = 0;
    EXPECT_EQ(vektime_diff(nullptr, &v, &v), 1);
    EXPECT_EQ(vektime_diff(&out, nullptr, &v), 1);
    EXPECT_EQ(vektime_diff(&out, &v, nullptr), 1);
}

TEST_F(VektimeTest, SetTznameLengthLimit)
{
    std::string name252(252, 'A');
    EXPECT_EQ(vektime_set_tzname(name252.c_str()), 0);
    EXPECT_EQ(std::string(zone_in_force()), name252);

    ASSERT_EQ(vektime_set_tzname("Asia/Tokyo"), 0);
    std::string name253(253, 'A');
    EXPECT_EQ(vektime_set_tzname(name253.c_str()), 3);
    EXPECT_STREQ(zone_in_force(), "Asia/Tokyo");
    EXPECT_EQ(vektime_set_tzname(nullptr), 1);
    EXPECT_STREQ(zone_in_force(), "Asia/Tokyo");

    // tzset has run: the C library's zone state follows the new name.
    tzset();
    EXPECT_EQ(timezone, -9 * 3600);
}

TEST_F(VektimeTest, ShiftIsInAbsoluteTimeAcrossDaylightSavingChanges)
{
    ASSERT_EQ(vektime_set_tzname("Europe/Berlin"), 0);
    int ret = -1;
    // Spring: 02:00 CET jumps to 03:00 CEST.
    EXPECT_EQ(shift("2024/03/31 01:59:59.000", 1000, &ret), "2024/03/31 03:00:00.000");
    EXPECT_EQ(ret, 0);
    // Autumn: two hours of absolute time move the wall clock by one.
    EXPECT_EQ(shift("2024/10/27 01:30:00.000", 7200000, &ret), "2024/10/27 02:30:00.000");
    EXPECT_EQ(ret, 0);
    // Away from the changes a day keeps the clock time.
    EXPECT_EQ(shift("2024/07/01 12:00:00.000", 86400000, &ret), "2024/07/02 12:00:00.000");
    EXPECT_EQ(ret, 0);
}

TEST_F(VektimeTest, IsdstOverrideReinterpretsTheInputOnly)
{
    ASSERT_EQ(vektime_set_tzname("Europe/Berlin"), 0);
    int ret = -1;
    // Summer wall clock read as standard time: one hour later in CEST.
    vektime_set_isdst(0);
    EXPECT_EQ(shift("2024/07/01 12:00:00.000", 1, &ret), "2024/07/01 13:00:00.001");
    // Winter wall clock read as daylight time: one hour earlier in CET.
    vektime_set_isdst(1);
    EXPECT_EQ(shift("2024/01/15 12:00:00.000", 1, &ret), "2024/01/15 11:00:00.001");
    vektime_set_isdst(-1);
    EXPECT_EQ(shift("2024/07/01 12:00:00.000", 1, &ret), "2024/07/01 12:00:00.001");
    EXPECT_EQ(shift("2024/01/15 12:00:00.000", 1, &ret), "2024/01/15 12:00:00.001");

    vektime_value automatic{};
    vektime_value forced{};
    ASSERT_EQ(vektime_get_from_str(&automatic, "2024/07/01 12:00:00.000", nullptr), 0);
    vektime_set_isdst(0);
    ASSERT_EQ(vektime_get_from_str(&forced, "2024/07/01 12:00:00.000", nullptr), 0);
    EXPECT_EQ(forced.sec - automatic.sec, 3600);
}


// ---- instants: --convert-zones -------------------------------------------------

// Milliseconds since the epoch of a UTC time string.
int64_t utc_ms(const char *text)
{
    struct tm tm {};
    int ms = 0;
    sscanf(text, "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
           &ms);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

// The instants of Python's zoneinfo for each time (fold 0 and fold 1): a time
// shown twice or skipped is read with the offset before the change, the
// other reading is the one after it.
TEST_F(VektimeTest, InstantsAtTheChangesTakeTheOffsetBeforeTheChange)
{
    const struct {
        const char *zone;
        const char *local;
        int kind;
        const char *first;  // UTC
        const char *other;  // UTC
    } cases[] = {
        {"Europe/Berlin", "2025/03/30 02:30:00.250", VEKTIME_LOCAL_NEVER, "2025/03/30 01:30:00.250",
         "2025/03/30 00:30:00.250"},
        {"Europe/Berlin", "2025/03/30 02:00:00.000", VEKTIME_LOCAL_NEVER, "2025/03/30 01:00:00.000",
         "2025/03/30 00:00:00.000"},
        {"Europe/Berlin", "2025/03/30 01:59:59.999", VEKTIME_LOCAL_ONCE, "2025/03/30 00:59:59.999",
         "2025/03/30 00:59:59.999"},
        {"Europe/Berlin", "2025/03/30 03:00:00.000", VEKTIME_LOCAL_ONCE, "2025/03/30 01:00:00.000",
         "2025/03/30 01:00:00.000"},
        {"Europe/Berlin", "2025/10/26 02:30:00.000", VEKTIME_LOCAL_TWICE, "2025/10/26 00:30:00.000",
         "2025/10/26 01:30:00.000"},
        {"Europe/Berlin", "2025/10/26 02:00:00.000", VEKTIME_LOCAL_TWICE, "2025/10/26 00:00:00.000",
         "2025/10/26 01:00:00.000"},
        {"Europe/Berlin", "2025/10/26 01:59:59.999", VEKTIME_LOCAL_ONCE, "2025/10/25 23:59:59.999",
         "2025/10/25 23:59:59.999"},
        {"Europe/Berlin", "2025/10/26 03:00:00.000", VEKTIME_LOCAL_ONCE, "2025/10/26 02:00:00.000",
         "2025/10/26 02:00:00.000"},
        {"Europe/Berlin", "2025/07/01 12:00:00.000", VEKTIME_LOCAL_ONCE, "2025/07/01 10:00:00.000",
         "2025/07/01 10:00:00.000"},
        {"America/New_York", "2025/03/09 02:30:00.000", VEKTIME_LOCAL_NEVER, "2025/03/09 07:30:00.000",
         "2025/03/09 06:30:00.000"},
        {"America/New_York", "2025/11/02 01:30:00.000", VEKTIME_LOCAL_TWICE, "2025/11/02 05:30:00.000",
         "2025/11/02 06:30:00.000"},
        {"EST5EDT,M3.2.0,M11.1.0", "2025/11/02 01:30:00.000", VEKTIME_LOCAL_TWICE, "2025/11/02 05:30:00.000",
         "2025/11/02 06:30:00.000"},
        // Half an hour of daylight saving time, and the southern seasons.
        {"Australia/Lord_Howe", "2025/04/06 01:45:00.000", VEKTIME_LOCAL_TWICE, "2025/04/05 14:45:00.000",
         "2025/04/05 15:15:00.000"},
        {"Australia/Lord_Howe", "2025/10/05 02:15:00.000", VEKTIME_LOCAL_NEVER, "2025/10/04 15:45:00.000",
         "2025/10/04 15:15:00.000"},
        {"Australia/Sydney", "2025/10/05 02:30:00.000", VEKTIME_LOCAL_NEVER, "2025/10/04 16:30:00.000",
         "2025/10/04 15:30:00.000"},
        // A whole day skipped when Samoa crossed the date line.
        {"Pacific/Apia", "2011/12/30 12:00:00.000", VEKTIME_LOCAL_NEVER, "2011/12/30 22:00:00.000",
         "2011/12/29 22:00:00.000"},
        // Fields out of range are normalised as mktime normalises them.
        {"Europe/Berlin", "2025/13/01 00:00:00.000", VEKTIME_LOCAL_ONCE, "2025/12/31 23:00:00.000",
         "2025/12/31 23:00:00.000"},
        {"Europe/Berlin", "2025/03/00 24:00:00.000", VEKTIME_LOCAL_ONCE, "2025/02/28 23:00:00.000",
         "2025/02/28 23:00:00.000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.local);
        ASSERT_EQ(vektime_set_tzname(c.zone), 0);
        // Twice: once to measure, once more from what was measured.
        for (int round = 0; round < 2; ++round) {
            int64_t ms = 0;
            int64_t other = 0;
            int kind = -1;
            ASSERT_EQ(vektime_to_instant(c.local, &ms, &kind, &other), 0);
            EXPECT_EQ(kind, c.kind);
            EXPECT_EQ(ms, utc_ms(c.first));
            EXPECT_EQ(other, utc_ms(c.other));
        }
    }
    // The daylight-saving override does not reinterpret an instant.
    ASSERT_EQ(vektime_set_tzname("Europe/Berlin"), 0);
    vektime_set_isdst(0);
    int64_t ms = 0;
    int kind = -1;
    ASSERT_EQ(vektime_to_instant("2025/07/01 12:00:00.000", &ms, &kind, nullptr), 0);
    EXPECT_EQ(ms, utc_ms("2025/07/01 10:00:00.000"));
    EXPECT_EQ(vektime_get_isdst(), 0);
}

TEST_F(VektimeTest, InstantsWrittenInTheZoneInForce)
{
    char out[VEKTIME_STR_SIZE] = {};
    EXPECT_EQ(vektime_from_instant(out, sizeof out, -1), 0);
    EXPECT_STREQ(out, "1969/12/31 23:59:59.999");
    ASSERT_EQ(vektime_set_tzname("America/New_York"), 0);
    EXPECT_EQ(vektime_from_instant(out, sizeof out, utc_ms("2025/11/02 05:30:00.000")), 0);
    EXPECT_STREQ(out, "2025/11/02 01:30:00.000");
    EXPECT_EQ(vektime_from_instant(out, sizeof out, utc_ms("2025/11/02 06:30:00.001")), 0);
    EXPECT_STREQ(out, "2025/11/02 01:30:00.001");
    char small[11] = {};
    EXPECT_EQ(vektime_from_instant(small, sizeof small, utc_ms("2025/01/02 12:00:00.000")), 0);
    EXPECT_STREQ(small, "2025/01/02");
    EXPECT_EQ(vektime_from_instant(nullptr, 24, 0), VEKTIME_ERR_PARAM);
    EXPECT_EQ(vektime_from_instant(out, 0, 0), VEKTIME_ERR_PARAM);

    int64_t ms = 0;
    int kind = 0;
    EXPECT_EQ(vektime_to_instant(nullptr, &ms, &kind, nullptr), VEKTIME_ERR_PARAM);
    EXPECT_EQ(vektime_to_instant("2025/01/02 12:00:00.000", nullptr, &kind, nullptr), VEKTIME_ERR_PARAM);
    EXPECT_EQ(vektime_to_instant("2025/01/02 12:00:00.000", &ms, nullptr, nullptr), VEKTIME_ERR_PARAM);
    EXPECT_EQ(vektime_to_instant("2025/01/02 12:00", &ms, &kind, nullptr), VEKTIME_ERR_SHORT);
}

// Every ten minutes of two years (each with its own milliseconds), in order
// and shuffled, against a reference that asks localtime_r which of the
// zone's offsets really give the time: the cached and the probed answers
// both.
TEST_F(VektimeTest, InstantsMatchTheCalendarEveryTenMinutesOfTwoYears)
{
    const char *zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Tokyo",
                           "EST5EDT,M3.2.0,M11.1.0"};
    const int64_t from = utc_ms("2024/01/01 00:00:00.000") / 1000;
    const int64_t to = utc_ms("2026/01/01 00:00:00.000") / 1000;
    std::mt19937 rng(23);
    for (const char *zone : zones) {
        SCOPED_TRACE(zone);
        ASSERT_EQ(vektime_set_tzname(zone), 0);
        // The offset as the local time's distance from UTC, through the
        // platform's conversion: the C runtime of Windows knows no zones.
        auto offset_at = [](int64_t t) {
            struct tm tm {};
            pfspec_localtime(t, &tm);
            return static_cast<int64_t>(timegm(&tm)) - t;
        };
        std::set<int64_t> offsets;
        for (int64_t t = from - 86400; t <= to + 86400; t += 3600)
            offsets.insert(offset_at(t));
        std::vector<int64_t> locals;
        for (int64_t local = from; local < to; local += 600)
            locals.push_back(local * 1000 + static_cast<int64_t>(rng() % 1000));
        std::vector<int64_t> shuffled = locals;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        size_t mismatches = 0;
        for (const auto *order : {&locals, &shuffled}) {
            for (int64_t local_ms : *order) {
                const int64_t local = local_ms / 1000;
                const int64_t msec = local_ms % 1000;
                std::vector<int64_t> valid;
                for (int64_t off : offsets)
                    if (offset_at(local - off) == off)
                        valid.push_back(local - off);
                std::sort(valid.begin(), valid.end());
                int want_kind = valid.size() == 1 ? VEKTIME_LOCAL_ONCE
                                : valid.empty()   ? VEKTIME_LOCAL_NEVER
                                                  : VEKTIME_LOCAL_TWICE;
                int64_t want_first = 0;
                int64_t want_other = 0;
                if (valid.empty()) {
                    want_first = local - offset_at(local - *offsets.rbegin());
                    want_other = local - offset_at(local - *offsets.begin());
                } else {
                    want_first = valid.front();
                    want_other = valid.back();
                }
                char text[64] = {};
                time_t lt = static_cast<time_t>(local);
                struct tm f {};
                gmtime_r(&lt, &f);
                snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d.%03d", f.tm_year + 1900, f.tm_mon + 1,
                         f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, static_cast<int>(msec));
                int64_t ms = 0;
                int64_t other = 0;
                int kind = -1;
                int ret = vektime_to_instant(text, &ms, &kind, &other);
                bool ok = ret == 0 && kind == want_kind && ms == want_first * 1000 + msec &&
                          other == want_other * 1000 + msec;
                // A time shown once is written back as it was read.
                char back[VEKTIME_STR_SIZE] = {};
                if (ok && kind == VEKTIME_LOCAL_ONCE)
                    ok = vektime_from_instant(back, sizeof back, ms) == 0 && strcmp(back, text) == 0;
                if (!ok && mismatches++ < 5)
                    ADD_FAILURE() << text << ": kind " << kind << " (want " << want_kind << "), " << ms << " (want "
                                  << want_first * 1000 + msec << "), " << other << ", back " << back;
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

} // namespace
