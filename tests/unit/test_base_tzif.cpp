// The zone reader against the GNU C library: for each zone the tests and the
// commands use, every hour from 1960 to 2040 converts to the same local time
// (fields, offset, abbreviation), every local hour converts back to the same
// second with the same normalised fields (with tm_isdst unknown, and on a
// coarser grid with it given either way), and the zone variables after
// setting the zone are the same. The Windows build uses the reader where the
// C runtime knows no zone names; this holds it to the Linux results.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/base_time.h"
#include "base/base_tzif.h"

namespace {

constexpr const char *ZONEINFO = "/usr/share/zoneinfo";
constexpr int64_t HOUR = 3600;

// Sets the process zone for the C library.
void set_tz(const char *value)
{
    setenv("TZ", value, 1);
    tzset();
}

std::string describe(const struct tm &tm)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d isdst=%d wday=%d yday=%d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_isdst, tm.tm_wday, tm.tm_yday);
    return buf;
}

bool same_fields(const struct tm &a, const struct tm &b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec && a.tm_isdst == b.tm_isdst && a.tm_wday == b.tm_wday &&
           a.tm_yday == b.tm_yday;
}

class TzifDifferential : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        saved_ = getenv("TZ") != nullptr ? getenv("TZ") : "";
        had_ = getenv("TZ") != nullptr;
        set_tz(GetParam());
        base_tz_load(GetParam(), ZONEINFO, &zone_);
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    std::string saved_;
    bool had_ = false;
    base_tz zone_;
};

const int64_t FIRST = base_days_from_civil(1960, 1, 1) * 86400;
const int64_t LAST = base_days_from_civil(2041, 1, 1) * 86400;

TEST_P(TzifDifferential, ZoneVariablesAfterSettingTheZone)
{
    EXPECT_EQ(zone_.std_name, tzname[0]);
    EXPECT_EQ(zone_.dst_name, tzname[1]);
    EXPECT_EQ(zone_.timezone, timezone);
    EXPECT_EQ(zone_.daylight, daylight);
}

TEST_P(TzifDifferential, EveryHourToLocalTime)
{
    int mismatches = 0;
    int64_t checked = 0;
    for (int64_t t = FIRST; t < LAST && mismatches < 5; t += HOUR, ++checked) {
        time_t tt = static_cast<time_t>(t);
        struct tm want {};
        ASSERT_NE(localtime_r(&tt, &want), nullptr);
        base_tz_local got{};
        ASSERT_TRUE(base_tz_localtime(zone_, t, &got));
        if (!same_fields(want, got.tm) || want.tm_gmtoff != got.utoff || strcmp(want.tm_zone, got.abbr) != 0) {
            ADD_FAILURE() << GetParam() << " at " << t << ": glibc " << describe(want) << " " << want.tm_gmtoff
                          << " " << want.tm_zone << ", reader " << describe(got.tm) << " " << got.utoff << " "
                          << got.abbr;
            ++mismatches;
        }
    }
    EXPECT_EQ(checked, (LAST - FIRST) / HOUR);
}

// The local times to convert back: every wall-clock hour with tm_isdst
// unknown; with tm_isdst given, every hour of the months in which the zones
// change (where glibc searches for the flag asked for) of years from 1970
// with daylight time, and every 97th hour otherwise (every hour of the day over
// the years, without the cost of a search at each).
bool dense(int isdst, int64_t wall, const std::vector<bool> &dst_years)
{
    if (isdst < 0)
        return true;
    int64_t y = 0;
    int m = 0, d = 0;
    base_civil_from_days(wall / 86400 - (wall % 86400 < 0 ? 1 : 0), &y, &m, &d);
    // Before 1970 a rule's southern zone is in daylight time all year (as
    // glibc has it), and every hour would search seven years each way.
    return y >= 1970 && dst_years[static_cast<size_t>(y - 1960)] && (m == 3 || m == 4 || m == 10 || m == 11);
}

TEST_P(TzifDifferential, EveryLocalHourBackToCalendarTime)
{
    std::vector<bool> dst_years(82, false);
    for (int64_t t = FIRST; t < LAST; t += 86400) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm {};
        localtime_r(&tt, &tm);
        if (tm.tm_isdst > 0 && tm.tm_year + 1900 >= 1960 && tm.tm_year + 1900 <= 2041)
            dst_years[static_cast<size_t>(tm.tm_year + 1900 - 1960)] = true;
    }

    // One plain conversion on both sides first, so that glibc's guess of the
    // offset and the reader's start equal.
    int64_t guess = 0;
    struct tm warm {};
    warm.tm_year = 100;
    warm.tm_mon = 0;
    warm.tm_mday = 15;
    warm.tm_hour = 12;
    warm.tm_isdst = -1;
    struct tm warm2 = warm;
    ASSERT_EQ(static_cast<int64_t>(mktime(&warm)), base_tz_mktime(zone_, &warm2, &guess));

    int mismatches = 0;
    int64_t checked = 0;
    for (int isdst : {-1, 0, 1}) {
        for (int64_t wall = FIRST; wall < LAST && mismatches < 5;) {
            struct tm in {};
            int64_t days = wall / 86400 - (wall % 86400 < 0 ? 1 : 0);
            int64_t y = 0;
            int m = 0, d = 0;
            base_civil_from_days(days, &y, &m, &d);
            in.tm_year = static_cast<int>(y - 1900);
            in.tm_mon = m - 1;
            in.tm_mday = d;
            in.tm_hour = static_cast<int>((wall - days * 86400) / HOUR);
            in.tm_isdst = isdst;
            struct tm want = in;
            struct tm got = in;
            int64_t w = static_cast<int64_t>(mktime(&want));
            int64_t g = base_tz_mktime(zone_, &got, &guess);
            ++checked;
            if (w != g || !same_fields(want, got)) {
                ADD_FAILURE() << GetParam() << " for " << describe(in) << ": glibc " << w << " " << describe(want)
                              << ", reader " << g << " " << describe(got);
                ++mismatches;
            }
            wall += dense(isdst, wall, dst_years) ? HOUR : 97 * HOUR;
        }
    }
    EXPECT_GT(checked, (LAST - FIRST) / HOUR);
}

// Fields out of their ranges are normalised the same way, across the
// changes of the zone.
TEST_P(TzifDifferential, OutOfRangeFieldsNormaliseAlike)
{
    struct Case {
        int year, mon, mday, hour, min, sec, isdst;
    };
    const Case cases[] = {
        {2023, 14, 1, 0, 0, 0, -1},    {2023, -3, 31, 25, 0, 0, -1}, {2023, 2, 0, 0, 0, 0, -1},
        {2023, 2, 26, 2, 90, 0, -1},   {2023, 9, 29, 2, 30, -7200, -1}, {2023, 2, 26, 2, 30, 3600, 1},
        {2024, 1, 60, 0, 0, 0, -1},    {1969, 11, 31, 23, 59, 60, -1}, {2038, 0, 19, 3, 14, 8, 0},
        {2040, 11, 31, 23, 59, 59, 1},
    };
    int64_t guess = 0;
    for (const Case &c : cases) {
        struct tm in {};
        in.tm_year = c.year - 1900;
        in.tm_mon = c.mon;
        in.tm_mday = c.mday;
        in.tm_hour = c.hour;
        in.tm_min = c.min;
        in.tm_sec = c.sec;
        in.tm_isdst = c.isdst;
        // Both searches start from the offset of one plain conversion.
        struct tm a {}, b {};
        a.tm_year = b.tm_year = 100;
        a.tm_mday = b.tm_mday = 15;
        a.tm_isdst = b.tm_isdst = -1;
        mktime(&a);
        base_tz_mktime(zone_, &b, &guess);
        struct tm want = in;
        struct tm got = in;
        int64_t w = static_cast<int64_t>(mktime(&want));
        int64_t g = base_tz_mktime(zone_, &got, &guess);
        EXPECT_EQ(w, g) << GetParam() << " " << describe(in);
        EXPECT_TRUE(same_fields(want, got)) << GetParam() << " " << describe(in) << ": glibc " << describe(want)
                                            << ", reader " << describe(got);
    }
}

// The zones of the tests and the commands' examples, and the POSIX rules
// they use. A rule with daylight time and no dates ("EST5EDT4") is left
// out: glibc builds it from the posixrules file, the reader from the US
// rules of today.
INSTANTIATE_TEST_SUITE_P(Zones, TzifDifferential,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Asia/Tokyo",
                                           "Australia/Lord_Howe", "Asia/Kolkata", "Europe/Paris", "JST-9", "UTC0",
                                           "EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M3.2.0/2,M11.1.0/2:00:00",
                                           "EST5EDT", "AEST-10AEDT,M10.1.0,M4.1.0/3",
                                           ":Europe/Berlin", ""),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             std::string name;
                             for (const char *p = param.param; *p != '\0'; ++p)
                                 name += (isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
                             return (name.empty() ? std::string("empty") : name) + "_" + std::to_string(param.index);
                         });

// What the reader does not take, and what it makes of a value that is no
// zone.
TEST(TzifReader, RefusesDamagedFilesAndReadsUnknownNamesAsUtc)
{
    std::vector<unsigned char> data;
    {
        FILE *f = fopen("/usr/share/zoneinfo/Europe/Berlin", "rb");
        ASSERT_NE(f, nullptr);
        unsigned char buf[8192];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        data.assign(buf, buf + n);
    }
    base_tz z;
    ASSERT_TRUE(base_tz_parse_tzif(data.data(), data.size(), &z));
    for (size_t cut : {size_t{0}, size_t{3}, size_t{44}, data.size() / 2, data.size() - 1})
        EXPECT_FALSE(base_tz_parse_tzif(data.data(), cut, &z)) << "cut at " << cut;
    std::vector<unsigned char> bad = data;
    bad[0] = 'X';
    EXPECT_FALSE(base_tz_parse_tzif(bad.data(), bad.size(), &z));

    const struct {
        const char *value;
        base_tz_source source;
        const char *std_name;
    } cases[] = {
        {"Foo/Bar", base_tz_source::unknown, "Foo"},
        {"Europe/Berln", base_tz_source::unknown, "Europe"},
        {"../../etc/passwd", base_tz_source::unknown, ""},
        {"JST-9", base_tz_source::rule, "JST"},
        {"<+09>-9", base_tz_source::rule, "+09"},
        {"Asia/Tokyo", base_tz_source::file, "JST"},
    };
    for (const auto &c : cases) {
        base_tz zone;
        EXPECT_EQ(base_tz_load(c.value, ZONEINFO, &zone), c.source) << c.value;
        EXPECT_EQ(zone.std_name, c.std_name) << c.value;
        EXPECT_EQ(zone.name, c.value);
    }
}

// The check is as strict as the format's description, and no stricter
// than the zone database itself: every zone file the system has passes it,
// leap seconds included (the reader itself refuses those, which it does not
// convert), and the same files with a byte of their data changed in each
// of the ways a file can lie are refused with their reason.
TEST(TzifReader, EveryZoneFileOfTheSystemIsWholeAndEachLieIsRefused)
{
    size_t files = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(ZONEINFO)) {
        if (e.is_symlink() || !e.is_regular_file())
            continue;
        FILE *f = fopen(e.path().c_str(), "rb");
        ASSERT_NE(f, nullptr) << e.path();
        std::vector<unsigned char> data(1 << 20);
        data.resize(fread(data.data(), 1, data.size(), f));
        fclose(f);
        if (data.size() < 4 || memcmp(data.data(), "TZif", 4) != 0)
            continue;  // the tables beside the zones
        std::string why;
        EXPECT_TRUE(base_tz_check_tzif(data.data(), data.size(), &why)) << e.path() << ": " << why;
        ++files;
    }
    EXPECT_GT(files, 300u);

    FILE *f = fopen("/usr/share/zoneinfo/Asia/Tokyo", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> tokyo(8192);
    tokyo.resize(fread(tokyo.data(), 1, tokyo.size(), f));
    fclose(f);
    auto be32 = [](const std::vector<unsigned char> &d, size_t at) {
        return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
    };
    // The 64-bit header, its transitions, their types, then the types.
    const size_t h = 44 + be32(tokyo, 32) * 5 + be32(tokyo, 36) * 6 + be32(tokyo, 40) + be32(tokyo, 28) * 8 +
                     be32(tokyo, 24) + be32(tokyo, 20);
    const uint32_t times = be32(tokyo, h + 32);
    ASSERT_GE(times, 2u);
    const size_t types = h + 44 + times * 9;
    struct Lie {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> change;
        const char *why;
    };
    const Lie lies[] = {
        {"transitions swapped",
         [&](auto &d) { std::swap_ranges(d.begin() + h + 44, d.begin() + h + 52, d.begin() + h + 52); },
         "its transitions are not in ascending order (transition 2 of"},
        {"a type beyond the types", [&](auto &d) { d[h + 44 + times * 8] = 200; },
         "a transition names local time type 200"},
        {"more transitions than the file holds", [&](auto &d) { d[h + 34] += 1; }, "it ends after"},
        {"no type", [&](auto &d) { d[h + 36] = d[h + 37] = d[h + 38] = d[h + 39] = 0; }, "counts no local time type"},
        {"an offset of two days",
         [&](auto &d) {
             d[types] = 0;
             d[types + 1] = 2;
             d[types + 2] = 0xa3;
             d[types + 3] = 0;
         },
         "s off UTC, more than any zone"},
        {"a daylight flag of 2", [&](auto &d) { d[types + 4] = 2; }, "daylight flag is 2"},
        {"an abbreviation outside", [&](auto &d) { d[types + 5] = 250; }, "abbreviation lies outside"},
        {"no footer", [&](auto &d) { d.resize(d.size() - 1); }, "its footer has no end"},
        {"a footer that is no rule", [&](auto &d) { d[d.size() - 2] = '!'; }, "its footer is no zone rule"},
        {"bytes after the footer", [&](auto &d) { d.push_back('x'); }, "1 bytes follow its footer"},
        {"no 64-bit header", [&](auto &d) { d[h] = 'X'; }, "its 64-bit header does not begin with \"TZif\""},
    };
    for (const Lie &l : lies) {
        SCOPED_TRACE(l.what);
        std::vector<unsigned char> d = tokyo;
        l.change(d);
        std::string why;
        base_tz z;
        EXPECT_FALSE(base_tz_check_tzif(d.data(), d.size(), &why));
        EXPECT_NE(why.find(l.why), std::string::npos) << why;
        EXPECT_FALSE(base_tz_parse_tzif(d.data(), d.size(), &z));
    }
}

} // namespace

namespace {

// A Windows system's zone, as the rule made from its settings, gives the
// zone's local times for the years its current rules hold.
TEST(TzifReader, WindowsSystemZoneAsRule)
{
    struct Case {
        const char *zone;  // the zone whose current rules the settings are
        long bias, std_bias, dst_bias;
        int std_date[4], dst_date[4];
        const char *rule;
        int first_year;  // from when the zone keeps today's rules
    };
    const Case cases[] = {
        {"Europe/Berlin", -60, 0, -60, {10, 5, 0, 300}, {3, 5, 0, 200}, "<+0100>-1<+0200>-2,M3.5.0/2:00,M10.5.0/3:00",
         1996},
        {"America/New_York", 300, 0, -60, {11, 1, 0, 200}, {3, 2, 0, 200}, "<-0500>5<-0400>4,M3.2.0/2:00,M11.1.0/2:00",
         2007},
        {"Asia/Tokyo", -540, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, "<+0900>-9", 1952},
        {"Asia/Kolkata", -330, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, "<+0530>-5:30", 1946},
    };
    for (const Case &c : cases) {
        std::string rule = base_tz_rule_from_windows(c.bias, c.std_bias, c.dst_bias, c.std_date, c.dst_date);
        EXPECT_EQ(rule, c.rule);
        base_tz from_rule, from_file;
        ASSERT_EQ(base_tz_load(rule.c_str(), ZONEINFO, &from_rule), base_tz_source::rule) << rule;
        ASSERT_EQ(base_tz_load(c.zone, ZONEINFO, &from_file), base_tz_source::file) << c.zone;
        int mismatches = 0;
        for (int64_t t = base_days_from_civil(c.first_year, 1, 1) * 86400; t < LAST && mismatches < 3; t += HOUR) {
            base_tz_local a{}, b{};
            ASSERT_TRUE(base_tz_localtime(from_rule, t, &a));
            ASSERT_TRUE(base_tz_localtime(from_file, t, &b));
            if (!same_fields(a.tm, b.tm) || a.utoff != b.utoff) {
                ADD_FAILURE() << c.zone << " at " << t << ": rule " << describe(a.tm) << ", file " << describe(b.tm);
                ++mismatches;
            }
        }
    }
}

} // namespace
