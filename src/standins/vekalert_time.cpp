// Time strings of vekalert's alerts. The shape check and the calendar are
// vektime's; vektime's conversions are not used, because they read a string
// in the process time zone (through mktime, whose error value also names the
// second before 1970), while vekalert's arithmetic must not depend on a zone.

#include "standins/vekalert_time.h"

#include <cstdio>
#include <ctime>

#include "vektime/vektime.h"
#include "vektime/vektime_calendar.h"

namespace {

constexpr int64_t VEKALERT_MS_PER_DAY = 86400000;

// Value of the digits text[pos .. pos + len - 1], which the shape check has
// already found to be digits.
int vekalert_time_field(const std::string &text, size_t pos, size_t len)
{
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i)
        v = v * 10 + (text[i] - '0');
    return v;
}

}  // namespace

bool vekalert_time_parse(const std::string &text, int64_t *ms)
{
    // vektime checks the first 23 characters only; an alert's time is those
    // and nothing more.
    if (text.size() != static_cast<size_t>(VEKTIME_STR_LEN) || vektime_check_str(text.c_str()) != VEKTIME_OK)
        return false;
    const int64_t year = vekalert_time_field(text, 0, 4);
    const int month = vekalert_time_field(text, 5, 2);
    const int day = vekalert_time_field(text, 8, 2);
    const int hour = vekalert_time_field(text, 11, 2);
    const int min = vekalert_time_field(text, 14, 2);
    const int sec = vekalert_time_field(text, 17, 2);
    const int msec = vekalert_time_field(text, 20, 3);
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > vektime_days_in_month(year, month) || hour > 23 ||
        min > 59 || sec > 59)
        return false;
    *ms = ((vektime_days_from_civil(year, month, day) * 24 + hour) * 60 + min) * 60000 + sec * 1000 + msec;
    return true;
}

bool vekalert_time_format(int64_t ms, std::string *out)
{
    // Whole days rounded down, so that a time before 1970 keeps a positive
    // time of day.
    const int64_t days = ms >= 0 ? ms / VEKALERT_MS_PER_DAY : -((-ms + VEKALERT_MS_PER_DAY - 1) / VEKALERT_MS_PER_DAY);
    const int64_t rest = ms - days * VEKALERT_MS_PER_DAY;
    int64_t year = 0;
    int month = 0;
    int day = 0;
    vektime_civil_from_days(days, &year, &month, &day);
    if (year < 1 || year > 9999)
        return false;
    char buf[96];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", static_cast<int>(year), month, day,
             static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
             static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
    *out = buf;
    return true;
}

std::string vekalert_time_now()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char buf[96];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
    return buf;
}
