// The zone-free calendar: day counts and dates are each other's inverse on
// every day of the years 1 to 9999, and agree with the month lengths and
// with the C library's own calendar.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "base/base_time.h"

namespace {

TEST(BaseCalendar, KnownDays)
{
    const struct {
        int64_t year;
        int month;
        int day;
        int64_t days;
    } rows[] = {
        {1970, 1, 1, 0},        {1969, 12, 31, -1},     {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
        {1900, 3, 1, -25508},   {2038, 1, 19, 24855},   {1, 1, 1, -719162},   {9999, 12, 31, 2932896},
        {2024, 12, 32, 20089},  // a day past the month's end counts on into the next
    };
    for (const auto &r : rows) {
        EXPECT_EQ(base_days_from_civil(r.year, r.month, r.day), r.days) << r.year << "/" << r.month << "/" << r.day;
    }
    static_assert(base_days_from_civil(1970, 1, 1) == 0, "usable in constant expressions");
}

TEST(BaseCalendar, EveryDayOfTheYears1To9999RoundTrips)
{
    int64_t expected = base_days_from_civil(1, 1, 1);
    for (int64_t year = 1; year <= 9999; ++year) {
        ASSERT_EQ(base_is_leap(year), base_days_in_month(year, 2) == 29) << year;
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= base_days_in_month(year, month); ++day, ++expected) {
                ASSERT_EQ(base_days_from_civil(year, month, day), expected) << year << "/" << month << "/" << day;
                int64_t y = 0;
                int m = 0;
                int d = 0;
                base_civil_from_days(expected, &y, &m, &d);
                ASSERT_TRUE(y == year && m == month && d == day) << expected << ": " << y << "/" << m << "/" << d;
            }
        }
    }
}

// The C library's calendar in UTC, at noon so that no leap-second table can
// move the day, every 97 days over the years 1 to 9999.
TEST(BaseCalendar, AgreesWithGmtime)
{
    for (int64_t days = base_days_from_civil(1, 1, 1); days <= base_days_from_civil(9999, 12, 31); days += 97) {
        time_t t = static_cast<time_t>(days * 86400 + 43200);
        struct tm tm {};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr) << days;
        int64_t y = 0;
        int m = 0;
        int d = 0;
        base_civil_from_days(days, &y, &m, &d);
        ASSERT_TRUE(y == tm.tm_year + 1900 && m == tm.tm_mon + 1 && d == tm.tm_mday) << days;
    }
}

}  // namespace
