// Time strings of the alert log and the cluster API, read and written as
// wall-clock times of the process time zone.
//
// The zone, the daylight-saving override and the "TZ=" buffer are process-wide
// and unprotected: the commands that use these routines are single-threaded,
// and the zone is switched deliberately while alerts are corrected.

#include "vektime/vektime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>

namespace {

// The daylight flag handed to every local-to-calendar conversion: -1 lets the
// C library decide, 0 forces standard time, a positive value daylight time.
int32_t vektime_isdst = -1;

// putenv() keeps the pointer it is given, so the assignment must live as long
// as the process does. 3 bytes of "TZ=", 252 of name and the terminator.
constexpr size_t VEKTIME_TZBUF_SIZE = 256;
constexpr size_t VEKTIME_TZNAME_MAX = 252;
char vektime_tzbuf[VEKTIME_TZBUF_SIZE];

// Where the separators sit in "YYYY/MM/DD hh:mm:ss.mmm" and what they are.
struct vektime_separator {
    int pos;
    char ch;
};
constexpr vektime_separator VEKTIME_SEPARATORS[] = {
    {4, '/'}, {7, '/'}, {10, ' '}, {13, ':'}, {16, ':'}, {19, '.'},
};

// First and last position of each digit field, in the order they are checked.
struct vektime_field {
    int first;
    int last;
};
constexpr vektime_field VEKTIME_DIGIT_FIELDS[] = {
    {0, 3}, {5, 6}, {8, 9}, {11, 12}, {14, 15}, {17, 18}, {20, 22},
};

// Reads a time string into broken-down time and milliseconds. The string is
// cut into fields on a local copy and each field is read with atoi, so a field
// with a sign or with blanks is read the way the C library reads it; ranges are
// not checked here, mktime normalises them later. Returns 0, or 2 when the
// string is shorter than 23 characters (nothing beyond its terminator is ever
// read).
int vektime_parse(const char *str, struct tm *tm, int32_t *msec)
{
    size_t len = strnlen(str, VEKTIME_STR_SIZE);
    if (len < static_cast<size_t>(VEKTIME_STR_LEN))
        return VEKTIME_ERR_SHORT;

    char work[VEKTIME_STR_SIZE] = {};
    memcpy(work, str, len < sizeof work ? len : sizeof work);
    for (const auto &sep : VEKTIME_SEPARATORS)
        work[sep.pos] = '\0';
    work[VEKTIME_STR_LEN] = '\0';

    *tm = {};
    tm->tm_year = atoi(&work[0]) - 1900;
    tm->tm_mon = atoi(&work[5]) - 1;
    tm->tm_mday = atoi(&work[8]);
    tm->tm_hour = atoi(&work[11]);
    tm->tm_min = atoi(&work[14]);
    tm->tm_sec = atoi(&work[17]);
    tm->tm_wday = 0;
    tm->tm_yday = 0;
    tm->tm_isdst = vektime_isdst;
    *msec = atoi(&work[20]);
    return VEKTIME_OK;
}

// Local-to-calendar conversion with the zone name applied first when one is
// given. Returns 0 with the calendar seconds, the code of vektime_set_tzname,
// or 5 when mktime fails.
int vektime_to_calendar(struct tm *tm, const char *zone_name, int64_t *sec)
{
    if (zone_name != nullptr) {
        int ret = vektime_set_tzname(zone_name);
        if (ret != VEKTIME_OK)
            return ret;
    }
    time_t t = mktime(tm);
    if (t == static_cast<time_t>(-1))
        return VEKTIME_ERR_MKTIME;
    *sec = static_cast<int64_t>(t);
    return VEKTIME_OK;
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

// Structural check only: separators and digit positions of the first 23
// characters. 0 valid, 21 null, 22 shorter than 23, 23 a separator, 24 a
// digit. Field ranges are not checked, so the marker of unusable times and
// month 13 both pass.
int vektime_check_str(const char *str)
{
    if (str == nullptr)
        return VEKTIME_CHK_NULL;
    if (strnlen(str, VEKTIME_STR_LEN) < static_cast<size_t>(VEKTIME_STR_LEN))
        return VEKTIME_CHK_SHORT;
    for (const auto &sep : VEKTIME_SEPARATORS)
        if (str[sep.pos] != sep.ch)
            return VEKTIME_CHK_SEPARATOR;
    for (const auto &field : VEKTIME_DIGIT_FIELDS)
        for (int i = field.first; i <= field.last; i++)
            if (str[i] < '0' || str[i] > '9')
                return VEKTIME_CHK_DIGIT;
    return VEKTIME_OK;
}

// Converts a time string into calendar seconds and its millisecond field,
// after setting the zone when zone_name is given (the zone stays set). Does not
// check the string's shape. 0, 1 null argument, 2 short string, 3 or 8 from
// the zone, 5 the conversion failed; out is untouched on failure.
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

// vektime_get_from_str behind the shape check; the check's code comes first.
int vektime_get_from_str_s(vektime_value *out, const char *str, const char *zone_name)
{
    int ret = vektime_check_str(str);
    if (ret != VEKTIME_OK)
        return ret;
    return vektime_get_from_str(out, str, zone_name);
}

// Writes str shifted by offset_ms into out (size bytes, always terminated).
// An offset of 0 copies str verbatim without parsing or touching the zone.
// Otherwise the shift is one of absolute time: str is read as wall-clock time
// of the current zone (or of zone_name, which stays set), moved, and written back
// in the same zone. 0, 1 null argument or size 0, 2 a string shorter than 23
// characters, 3 or 8 from the zone, 5 mktime failed, 6 localtime failed.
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
    time_t shifted = static_cast<time_t>(sec + carry);

    struct tm local {};
    if (localtime_r(&shifted, &local) == nullptr)
        return VEKTIME_ERR_LOCALTIME;

    snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(new_msec));
    out[size - 1] = '\0';
    return VEKTIME_OK;
}

// vektime_correct behind the shape check; the check's code comes first.
int vektime_correct_s(char *out, size_t size, const char *str, int32_t offset_ms, const char *zone_name)
{
    int ret = vektime_check_str(str);
    if (ret != VEKTIME_OK)
        return ret;
    return vektime_correct(out, size, str, offset_ms, zone_name);
}

// Stores b minus a in milliseconds. 0, 1 null argument, 4 the difference lies
// outside the signed 32-bit range (about 24 days), or the errno value that
// difftime left with a zero result.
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

// Makes zone_name the process time zone through TZ and tzset. Only the length is
// checked; what the C library makes of the name is the zone. 0, 1 null name,
// 3 longer than 252 characters (the zone is left as it was), 8 putenv failed.
int vektime_set_tzname(const char *zone_name)
{
    if (zone_name == nullptr)
        return VEKTIME_ERR_PARAM;
    if (strnlen(zone_name, VEKTIME_TZNAME_MAX + 1) > VEKTIME_TZNAME_MAX)
        return VEKTIME_ERR_TZLEN;
    memset(vektime_tzbuf, 0, sizeof vektime_tzbuf);
    snprintf(vektime_tzbuf, sizeof vektime_tzbuf, "TZ=%s", zone_name);
    if (putenv(vektime_tzbuf) != 0)
        return VEKTIME_ERR_PUTENV;
    tzset();
    return VEKTIME_OK;
}

// Stores the daylight flag for every later local-to-calendar conversion.
void vektime_set_isdst(int32_t isdst)
{
    vektime_isdst = isdst;
}
