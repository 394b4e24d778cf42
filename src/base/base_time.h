// Wall-clock time with no time zone: the proleptic Gregorian calendar of
// mktime and localtime_r, counted in days from 1970-01-01, and time strings
// "YYYY/MM/DD hh:mm:ss.mmm" read and written as milliseconds of that
// calendar. For callers that move a wall clock by plain arithmetic, where a
// zone's daylight saving or leap seconds must not enter (a server's clock as
// it answers, a generated run of alerts). The calendar is constexpr, so that
// constant tables can be computed from it; the conversions in the process's
// zone are vektime's.
#pragma once

#include <cstddef>
#include <cstdint>

// Days since 1970-01-01 of a date (month 1 to 12; days beyond the month's
// end count on into the next one). Negative before 1970.
constexpr int64_t base_days_from_civil(int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The date of a day count from 1970-01-01; the inverse of
// base_days_from_civil for every count.
constexpr void base_civil_from_days(int64_t days, int64_t *year, int *month, int *day)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

constexpr bool base_is_leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days of a month (1 to 12) of a year.
constexpr int base_days_in_month(int64_t year, int month)
{
    constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && base_is_leap(year) ? 29 : DAYS[month - 1];
}

// Length of a time string and the size of its buffer with the terminator.
constexpr size_t BASE_TIME_STR_LEN = 23;
constexpr size_t BASE_TIME_STR_SIZE = 24;

// Where the separators of a time string sit and what they are.
struct base_time_separator {
    size_t pos;
    char ch;
};
constexpr base_time_separator BASE_TIME_SEPARATORS[] = {{4, '/'}, {7, '/'}, {10, ' '}, {13, ':'}, {16, ':'}, {19, '.'}};

// Reads a time string of exactly 23 characters (years 1 to 9999, a real
// calendar date and time of day) into milliseconds since 1970-01-01 00:00 of
// the same wall clock. False for anything else, the marker of an unusable time
// ("0000/00/00 ...") included; *ms is then untouched.
bool base_time_parse(const char *text, int64_t *ms);

// Writes milliseconds since 1970-01-01 as a time string into out (at least
// BASE_TIME_STR_SIZE bytes). False, with out untouched, outside the years 1 to
// 9999.
bool base_time_format(int64_t ms, char *out);

// Room for a time in ISO 8601 with milliseconds and a UTC offset with
// seconds ("2026-10-25T02:30:00.000+01:00", "1890-01-01T00:00:00.000+00:53:28"),
// and the terminator.
constexpr size_t BASE_TIME_ISO_SIZE = 40;

// Writes the time string text, a wall-clock time that names the instant
// instant_ms (milliseconds since 1970-01-01 UTC), as ISO 8601 with
// milliseconds and the UTC offset it was written with, text less the
// instant: "+01:00", with ":ss" only when the offset has seconds (zones'
// offsets before standard time had), and "Z" for an offset of 0 when zulu
// (a time of UTC itself). out has BASE_TIME_ISO_SIZE bytes. Returns the
// length, or 0 (out "") for a text that is no time string or an offset
// beyond 99 hours.
size_t base_time_format_iso(const char *text, int64_t instant_ms, bool zulu, char *out);
