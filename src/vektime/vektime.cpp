// Time strings of the alert log and the cluster API, read and written as
// wall-clock times of the process time zone.
//
// The zone and the daylight-saving override are process-wide and
// unprotected: the commands that use these routines are single-threaded, and
// the zone is switched deliberately while alerts are corrected.
//
// A run corrects up to millions of time stamps, nearly all of them in stretches
// of time where the zone keeps one UTC offset. The conversions therefore go
// through a small cache of such stretches (vektime_cache.cpp), which falls back
// to mktime/localtime_r for everything it cannot answer with certainty. The
// results are those of the plain conversions, bit for bit.

#include "vektime/vektime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vektime/vektime_cache.h"

namespace {

// The daylight flag handed to every local-to-calendar conversion: -1 lets the
// C library decide, 0 forces standard time, a positive value daylight time.
int32_t vektime_isdst = -1;

// First and last position of each digit field, in the order they are checked.
struct vektime_field {
    int first;
    int last;
};
constexpr vektime_field VEKTIME_DIGIT_FIELDS[] = {
    {0, 3}, {5, 6}, {8, 9}, {11, 12}, {14, 15}, {17, 18}, {20, 22},
};

// ---- parsing and formatting -------------------------------------------------

// Value of the digits str[first..last] when all of them are digits, else -1.
int vektime_digits(const char *str, int first, int last)
{
    int v = 0;
    for (int i = first; i <= last; i++) {
        if (str[i] < '0' || str[i] > '9')
            return -1;
        v = v * 10 + (str[i] - '0');
    }
    return v;
}

// Reads a time string into broken-down time and milliseconds. The fields are
// read the way atoi reads them from a copy cut at the separators, so a field
// with a sign or with blanks is read as the C library reads it; ranges are not
// checked here, mktime normalises them later. Returns 0, or 2 when the string
// is shorter than 23 characters (nothing beyond its terminator is ever read).
int vektime_parse(const char *str, struct tm *tm, int32_t *msec)
{
    size_t len = strnlen(str, VEKTIME_STR_SIZE);
    if (len < static_cast<size_t>(VEKTIME_STR_LEN))
        return VEKTIME_ERR_SHORT;

    int values[7];
    bool all_digits = true;
    for (size_t i = 0; i < 7 && all_digits; i++) {
        values[i] = vektime_digits(str, VEKTIME_DIGIT_FIELDS[i].first, VEKTIME_DIGIT_FIELDS[i].last);
        all_digits = values[i] >= 0;
    }
    if (!all_digits) {
        char work[VEKTIME_STR_SIZE] = {};
        memcpy(work, str, len < sizeof work ? len : sizeof work);
        for (const auto &sep : BASE_TIME_SEPARATORS)
            work[sep.pos] = '\0';
        work[VEKTIME_STR_LEN] = '\0';
        for (size_t i = 0; i < 7; i++)
            values[i] = atoi(&work[VEKTIME_DIGIT_FIELDS[i].first]);
    }

    *tm = {};
    tm->tm_year = values[0] - 1900;
    tm->tm_mon = values[1] - 1;
    tm->tm_mday = values[2];
    tm->tm_hour = values[3];
    tm->tm_min = values[4];
    tm->tm_sec = values[5];
    tm->tm_wday = 0;
    tm->tm_yday = 0;
    tm->tm_isdst = vektime_isdst;
    *msec = values[6];
    return VEKTIME_OK;
}

// Writes "%04d/%02d/%02d %02d:%02d:%02d.%03d" into out exactly as snprintf
// followed by out[size - 1] = '\0' would: digit by digit when every field has
// its natural width, through snprintf otherwise.
void vektime_format(char *out, size_t size, const vektime_fields &f, int msec)
{
    if (f.year < 0 || f.year > 9999 || f.month < 0 || f.month > 99 || f.day < 0 || f.day > 99 ||
        f.hour < 0 || f.hour > 99 || f.min < 0 || f.min > 99 || f.sec < 0 || f.sec > 99 ||
        msec < 0 || msec > 999) {
        snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d.%03d", static_cast<int>(f.year), f.month,
                 f.day, f.hour, f.min, f.sec, msec);
        out[size - 1] = '\0';
        return;
    }
    char buf[VEKTIME_STR_SIZE];
    int year = static_cast<int>(f.year);
    buf[0] = static_cast<char>('0' + year / 1000);
    buf[1] = static_cast<char>('0' + year / 100 % 10);
    buf[2] = static_cast<char>('0' + year / 10 % 10);
    buf[3] = static_cast<char>('0' + year % 10);
    const int two[5] = {f.month, f.day, f.hour, f.min, f.sec};
    const char sep[5] = {'/', '/', ' ', ':', ':'};
    for (int i = 0; i < 5; i++) {
        buf[4 + 3 * i] = sep[i];
        buf[5 + 3 * i] = static_cast<char>('0' + two[i] / 10);
        buf[6 + 3 * i] = static_cast<char>('0' + two[i] % 10);
    }
    buf[19] = '.';
    buf[20] = static_cast<char>('0' + msec / 100);
    buf[21] = static_cast<char>('0' + msec / 10 % 10);
    buf[22] = static_cast<char>('0' + msec % 10);
    size_t n = size - 1 < static_cast<size_t>(VEKTIME_STR_LEN) ? size - 1 : VEKTIME_STR_LEN;
    memcpy(out, buf, n);
    out[n] = '\0';
    out[size - 1] = '\0';
}

// Local-to-calendar conversion with the zone name applied first when one is
// given. Returns 0 with the calendar seconds, the code of vektime_set_tzname,
// or 5 when the conversion fails.
int vektime_to_calendar(struct tm *tm, const char *zone_name, int64_t *sec)
{
    if (zone_name != nullptr) {
        int ret = vektime_set_tzname(zone_name);
        if (ret != VEKTIME_OK)
            return ret;
    }
    return vektime_cache_mktime(tm, sec);
}

// Floor division by 1000, so that a negative total borrows whole seconds and
// the remainder is always 0 to 999.
int64_t vektime_floor_div_1000(int64_t total)
{
    int64_t q = total / 1000;
    if (total % 1000 < 0)
        q -= 1;
    return q;
}

} // namespace

int vektime_check_str(const char *str)
{
    if (str == nullptr)
        return VEKTIME_CHK_NULL;
    if (strnlen(str, VEKTIME_STR_LEN) < static_cast<size_t>(VEKTIME_STR_LEN))
        return VEKTIME_CHK_SHORT;
    for (const auto &sep : BASE_TIME_SEPARATORS)
        if (str[sep.pos] != sep.ch)
            return VEKTIME_CHK_SEPARATOR;
    for (const auto &field : VEKTIME_DIGIT_FIELDS)
        for (int i = field.first; i <= field.last; i++)
            if (str[i] < '0' || str[i] > '9')
                return VEKTIME_CHK_DIGIT;
    return VEKTIME_OK;
}

int vektime_check_fields(const char *str)
{
    int64_t ms = 0;
    return vektime_check_fields_ms(str, &ms);
}

int vektime_check_fields_ms(const char *str, int64_t *wall_ms)
{
    int ret = vektime_check_str(str);
    if (ret != VEKTIME_OK)
        return ret;
    // The shape is right, so the first 23 characters are the whole time for
    // the calendar reader, whatever follows them.
    char text[VEKTIME_STR_SIZE];
    memcpy(text, str, VEKTIME_STR_LEN);
    text[VEKTIME_STR_LEN] = '\0';
    return base_time_parse(text, wall_ms) ? VEKTIME_OK : VEKTIME_CHK_RANGE;
}

int vektime_get_from_str(vektime_value *out, const char *str, const char *zone_name)
{
    if (out == nullptr || str == nullptr)
        return VEKTIME_ERR_PARAM;
    struct tm tm {};
    int32_t msec = 0;
    int ret = vektime_parse(str, &tm, &msec);
    if (ret != VEKTIME_OK)
        return ret;
    int64_t sec = 0;
    ret = vektime_to_calendar(&tm, zone_name, &sec);
    if (ret != VEKTIME_OK)
        return ret;
    out->sec = sec;
    out->msec = msec;
    return VEKTIME_OK;
}

int vektime_get_from_str_s(vektime_value *out, const char *str, const char *zone_name)
{
    int ret = vektime_check_str(str);
    if (ret != VEKTIME_OK)
        return ret;
    return vektime_get_from_str(out, str, zone_name);
}

int vektime_correct(char *out, size_t size, const char *str, int32_t offset_ms, const char *zone_name)
{
    if (out == nullptr || str == nullptr || size == 0)
        return VEKTIME_ERR_PARAM;

    if (offset_ms == 0) {
        size_t len = strnlen(str, size - 1);
        memcpy(out, str, len);
        out[len] = '\0';
        return VEKTIME_OK;
    }

    struct tm tm {};
    int32_t msec = 0;
    int ret = vektime_parse(str, &tm, &msec);
    if (ret != VEKTIME_OK)
        return ret;
    int64_t sec = 0;
    ret = vektime_to_calendar(&tm, zone_name, &sec);
    if (ret != VEKTIME_OK)
        return ret;

    int64_t total = static_cast<int64_t>(msec) + offset_ms;
    int64_t carry = vektime_floor_div_1000(total);
    int64_t new_msec = total - 1000 * carry;

    vektime_fields local{};
    if (!vektime_cache_localtime(sec + carry, &local))
        return VEKTIME_ERR_LOCALTIME;
    vektime_format(out, size, local, static_cast<int>(new_msec));
    return VEKTIME_OK;
}

int vektime_diff(int32_t *out, const vektime_value *a, const vektime_value *b)
{
    if (out == nullptr || a == nullptr || b == nullptr)
        return VEKTIME_ERR_PARAM;
    errno = 0;
    double seconds = difftime(static_cast<time_t>(b->sec), static_cast<time_t>(a->sec));
    if (seconds == 0.0 && errno != 0)
        return errno;
    // The millisecond fields are subtracted in double so that arbitrary values
    // cannot overflow 32 bits before the range test sees them.
    double ms = (static_cast<double>(b->msec) - static_cast<double>(a->msec)) + seconds * 1000.0;
    if (ms < -2147483648.0 || ms > 2147483647.0)
        return VEKTIME_ERR_RANGE;
    *out = static_cast<int32_t>(ms);
    return VEKTIME_OK;
}

int vektime_set_tzname(const char *zone_name)
{
    if (zone_name == nullptr)
        return VEKTIME_ERR_PARAM;
    if (strnlen(zone_name, VEKTIME_TZNAME_MAX + 1) > VEKTIME_TZNAME_MAX)
        return VEKTIME_ERR_TZLEN;
    return vektime_cache_set_zone(zone_name);
}

void vektime_set_isdst(int32_t isdst)
{
    vektime_isdst = isdst;
}

int32_t vektime_get_isdst()
{
    return vektime_isdst;
}

int vektime_to_instant(const char *str, int64_t *ms, int *kind, int64_t *other_ms)
{
    if (str == nullptr || ms == nullptr || kind == nullptr)
        return VEKTIME_ERR_PARAM;
    struct tm tm {};
    int32_t msec = 0;
    int ret = vektime_parse(str, &tm, &msec);
    if (ret != VEKTIME_OK)
        return ret;
    int64_t sec = 0;
    int64_t other = 0;
    int how = VEKTIME_LOCAL_ONCE;
    ret = vektime_cache_instant(&tm, &sec, &how, &other);
    if (ret != VEKTIME_OK)
        return ret;
    *ms = sec * 1000 + msec;
    *kind = how;
    if (other_ms != nullptr)
        *other_ms = other * 1000 + msec;
    return VEKTIME_OK;
}

int vektime_from_instant(char *out, size_t size, int64_t ms, int64_t *wall_ms)
{
    if (out == nullptr || size == 0)
        return VEKTIME_ERR_PARAM;
    int64_t sec = vektime_floor_div_1000(ms);
    vektime_fields local{};
    if (!vektime_cache_localtime(sec, &local))
        return VEKTIME_ERR_LOCALTIME;
    vektime_format(out, size, local, static_cast<int>(ms - 1000 * sec));
    if (wall_ms != nullptr && local.year >= 1 && local.year <= 9999)
        *wall_ms = ((base_days_from_civil(local.year, local.month, local.day) * 24 + local.hour) * 60 + local.min) *
                       60000 +
                   local.sec * 1000 + (ms - 1000 * sec);
    return VEKTIME_OK;
}

int vektime_wall_kind(int64_t wall_ms, int *kind)
{
    int64_t ms = 0;
    return vektime_wall_to_instant(wall_ms, &ms, kind);
}

int vektime_wall_to_instant(int64_t wall_ms, int64_t *ms, int *kind)
{
    if (kind == nullptr || ms == nullptr)
        return VEKTIME_ERR_PARAM;
    int64_t sec = vektime_floor_div_1000(wall_ms);
    int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
    int64_t rest = sec - days * 86400;
    int64_t year = 0;
    int month = 0;
    int day = 0;
    base_civil_from_days(days, &year, &month, &day);
    struct tm tm {};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = static_cast<int>(rest / 3600);
    tm.tm_min = static_cast<int>(rest / 60 % 60);
    tm.tm_sec = static_cast<int>(rest % 60);
    tm.tm_isdst = -1;
    int64_t at = 0;
    int64_t other = 0;
    int ret = vektime_cache_instant(&tm, &at, kind, &other);
    if (ret == VEKTIME_OK)
        *ms = at * 1000 + (wall_ms - sec * 1000);
    return ret;
}

int vektime_set_command_zone()
{
    return vektime_cache_set_zone(nullptr);
}
