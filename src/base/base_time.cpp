/*
 * Converts between 23-character wall-clock strings and milliseconds since 1970-01-01, and rewrites
 * such a string as ISO 8601. Parsing checks length, separators and ranges before it computes
 * anything; formatting splits the count into days and a time of day and takes the date from the
 * header's calendar functions. The ISO writer parses its text only to validate it and to measure
 * the UTC offset, then reuses the text's own digits. No state is kept between calls.
 */
#include "base/base_time.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t BASE_MS_PER_DAY = 86400000;

// Value of the len digits at text + pos, or -1 when one of them is not a digit.
int base_time_field(const char *text, size_t pos, size_t len)
{
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
        // The -1 lies below the lowest value of each field, so the caller's range tests also
        // reject a non-digit.
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

} // namespace

bool base_time_parse(const char *text, int64_t *ms)
{
    if (text == nullptr || ms == nullptr || strnlen(text, BASE_TIME_STR_SIZE) != BASE_TIME_STR_LEN)
        return false;
    for (const auto &sep : BASE_TIME_SEPARATORS)
        if (text[sep.pos] != sep.ch)
            return false;
    const int year = base_time_field(text, 0, 4);
    const int month = base_time_field(text, 5, 2);
    const int day = base_time_field(text, 8, 2);
    const int hour = base_time_field(text, 11, 2);
    const int min = base_time_field(text, 14, 2);
    const int sec = base_time_field(text, 17, 2);
    const int msec = base_time_field(text, 20, 3);
    // The month is tested before base_days_in_month is called, because that indexes its table with
    // month - 1. Milliseconds need no upper test: three digits cannot exceed 999.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > base_days_in_month(year, month) || hour < 0 ||
        hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0)
        return false;
    *ms = ((base_days_from_civil(year, month, day) * 24 + hour) * 60 + min) * 60000 + sec * 1000 + msec;
    return true;
}

bool base_time_format(int64_t ms, char *out)
{
    // Whole days rounded down, so that a time before 1970 keeps a positive
    // time of day.
    const int64_t days = ms >= 0 ? ms / BASE_MS_PER_DAY : -((-ms + BASE_MS_PER_DAY - 1) / BASE_MS_PER_DAY);
    // For ms = -1, days is -1 and rest is 86399999, which prints as 1969/12/31 23:59:59.999.
    const int64_t rest = ms - days * BASE_MS_PER_DAY;
    int64_t year = 0;
    int month = 0;
    int day = 0;
    base_civil_from_days(days, &year, &month, &day);
    if (year < 1 || year > 9999)
        return false;
    // Room for what the compiler cannot rule out; the fields are in range, so
    // the text is 23 characters.
    char buf[96];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", static_cast<int>(year), month, day,
             static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
             static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
    memcpy(out, buf, BASE_TIME_STR_SIZE);
    out[BASE_TIME_STR_LEN] = '\0';
    return true;
}

size_t base_time_format_iso(const char *text, int64_t instant_ms, bool zulu, char *out)
{
    out[0] = '\0';
    int64_t wall = 0;
    if (!base_time_parse(text, &wall))
        return 0;
    int64_t offset = wall - instant_ms;
    int64_t magnitude = (offset < 0 ? -offset : offset) / 1000;
    // Below this limit the hours have at most two digits, which is what the lambda two can write.
    if (magnitude >= 100 * 3600)
        return 0;
    memcpy(out, text, BASE_TIME_STR_LEN);
    out[4] = '-';
    out[7] = '-';
    out[10] = 'T';
    size_t len = BASE_TIME_STR_LEN;
    if (offset == 0 && zulu) {
        out[len++] = 'Z';
        out[len] = '\0';
        return len;
    }
    // An offset of 3208 seconds splits into 0 hours, 53 minutes and 28 seconds and is written
    // "+00:53:28"; 3600 seconds gives just "+01:00".
    const int hours = static_cast<int>(magnitude / 3600);
    const int minutes = static_cast<int>(magnitude / 60 % 60);
    const int seconds = static_cast<int>(magnitude % 60);
    out[len++] = offset < 0 ? '-' : '+';
    auto two = [&](int v) {
        out[len++] = static_cast<char>('0' + v / 10);
        out[len++] = static_cast<char>('0' + v % 10);
    };
    two(hours);
    out[len++] = ':';
    two(minutes);
    if (seconds != 0) {
        out[len++] = ':';
        two(seconds);
    }
    out[len] = '\0';
    return len;
}
