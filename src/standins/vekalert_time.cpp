// Time strings of vekalert's alerts: the zone-free wall-clock arithmetic of
// base_time, because vektime's conversions read a string in the process time
// zone (through mktime, whose error value also names the second before 1970),
// while vekalert's arithmetic must not depend on a zone.

#include "standins/vekalert_time.h"

#include <cstdio>
#include <ctime>

#include "base/base_time.h"
#ifdef _WIN32
#include "cluster/win/vekwin.h"
#endif

bool vekalert_time_parse(const std::string &text, int64_t *ms)
{
    // An alert's time is the 23 characters and nothing more.
    return text.size() == BASE_TIME_STR_LEN && base_time_parse(text.c_str(), ms);
}

bool vekalert_time_format(int64_t ms, std::string *out)
{
    char buf[BASE_TIME_STR_SIZE];
    if (!base_time_format(ms, buf))
        return false;
    *out = buf;
    return true;
}

std::string vekalert_time_now()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
#ifdef _WIN32
    // The runtime knows no zone names; the cluster layer reads TZ.
    vekwin_localtime(static_cast<int64_t>(ts.tv_sec), &tm);
#else
    localtime_r(&ts.tv_sec, &tm);
#endif
    char buf[96];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
    return buf;
}
