// The filter of the sorted alert list.

#include "altio/altio_filter.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

#include "altio/altio_alert.h"
#include "altshared/alttrace_values.h"
#include "base/base_printf.h"
#include "vektime/vektime.h"

namespace {

// One table serves three lookups: a typed name to its bit, a bit back to its name, and the code
// character of an alert to its bit. A new type needs only a row here and its bit in the header.
struct type_row {
    const char *name;
    uint32_t bit;
    char code;  // the first character of an alert's type
};

// The row order is the order in which altio_filter_type_names lists the types. The names start
// with different letters, so one letter is enough to pick a row; with two names sharing a first
// letter, that letter alone would match both and be refused.
constexpr type_row TYPES[] = {
    {"error", ALTIO_FILTER_ERROR, '1'},
    {"warning", ALTIO_FILTER_WARNING, '2'},
    {"information", ALTIO_FILTER_INFORMATION, '3'},
};

// A date and time of day as read, before its ranges are checked.
struct time_fields {
    // The defaults stand for what the text leaves out: a date alone keeps 00:00:00.000, its
    // midnight. Year 0 fails fields_valid, so a year has to come from the text or from the clock.
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int msec = 0;
};

// NUL is not a digit, so the digit loops below stop at the end of the text without a length.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads min to max digits at p, and no more; moves p past them.
bool take_number(const char *&p, int min, int max, int *value)
{
    // Counts with a local index, so that p and *value stay as they were when the number is
    // refused.
    int n = 0;
    int v = 0;
    while (n < max && is_digit(p[n])) {
        v = v * 10 + (p[n] - '0');
        ++n;
    }
    // A digit after the longest allowed number refuses it instead of leaving a rest: with max 2,
    // "123" reads 12, sees the 3 and fails.
    if (n < min || is_digit(p[n]))
        return false;
    p += n;
    *value = v;
    return true;
}

// 1 to 3 digits of a fraction of a second, as milliseconds (".5" is 500);
// p moves past them.
bool take_fraction(const char *&p, int *ms)
{
    // A fourth digit is left at p. It fails in the caller, which accepts only the end of the text
    // or, after a date and time, an offset.
    int digits = 0;
    int value = 0;
    while (is_digit(*p) && digits < 3) {
        value = value * 10 + (*p++ - '0');
        ++digits;
    }
    if (digits == 0)
        return false;
    // Scales by the digits that are absent: ".5" goes 5, 50, 500, and ".05" goes 5, 50.
    for (; digits < 3; ++digits)
        value *= 10;
    *ms = value;
    return true;
}

// hh:mm[:ss[.f]]; f is 1 to 3 digits of a fraction. p moves past it.
bool take_clock_part(const char *&p, time_fields *f)
{
    // On failure p may already have moved, even past the NUL, and some fields may be set; callers
    // must give up then and not read p again.
    if (!take_number(p, 1, 2, &f->hour) || *p++ != ':' || !take_number(p, 2, 2, &f->minute))
        return false;
    if (*p != ':')
        return true;
    ++p;
    if (!take_number(p, 2, 2, &f->second))
        return false;
    if (*p != '.')
        return true;
    ++p;
    return take_fraction(p, &f->msec);
}

// hh:mm[:ss[.f]] up to the end of the text.
bool take_clock(const char *p, time_fields *f)
{
    // The end is checked here and not in take_clock_part, because after a date an offset may
    // follow the clock.
    return take_clock_part(p, f) && *p == '\0';
}

// What follows a time of day in ISO 8601 to make it an instant, up to the end
// of the text: Z, or a sign and hh, hhmm or hh:mm. The offset east of UTC in
// minutes into *minutes.
bool take_offset(const char *p, int *minutes)
{
    if ((*p == 'Z' || *p == 'z') && p[1] == '\0') {
        *minutes = 0;
        return true;
    }
    if (*p != '+' && *p != '-')
        return false;
    int sign = *p++ == '-' ? -1 : 1;
    // Two digits each, the minutes after a colon or straight after the hours.
    auto two = [&p](int *value) {
        // The second digit is looked at only when the first is one, so the test does not read past
        // the NUL.
        if (!is_digit(p[0]) || !is_digit(p[1]))
            return false;
        *value = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
        return true;
    };
    int hours = 0;
    int mins = 0;
    if (!two(&hours))
        return false;
    bool colon = *p == ':';
    if (colon)
        ++p;
    // Minutes may be absent only when the text ends right after the hours: "+09" passes, "+09:"
    // fails for want of two digits, and "+0900" reads them without a colon.
    if ((colon || *p != '\0') && !two(&mins))
        return false;
    // Anything left over refuses the text. The sign then covers hours and minutes together:
    // "-0530" gives -(5 * 60 + 30) = -330.
    if (*p != '\0' || hours > 23 || mins > 59)
        return false;
    *minutes = sign * (hours * 60 + mins);
    return true;
}

// YYYY/MM/DD or YYYY-MM-DD, then the end, or a blank or "T" and a clock,
// which an offset from UTC may follow (*offset set, in minutes east).
bool take_date_time(const char *p, time_fields *f, bool *has_offset, int *offset)
{
    *has_offset = false;
    if (!take_number(p, 4, 4, &f->year))
        return false;
    // The first separator sets the second one, so "2026/12-16" is refused.
    char sep = *p;
    if (sep != '/' && sep != '-')
        return false;
    ++p;
    // Only the count of digits is checked here. Month 13 or day 31 of a short month gets through
    // and is refused later by fields_valid, as an invalid time and not as a syntax error.
    if (!take_number(p, 1, 2, &f->month) || *p++ != sep || !take_number(p, 1, 2, &f->day))
        return false;
    if (*p == '\0')
        return true;
    if (*p != ' ' && *p != 'T')
        return false;
    ++p;
    if (!take_clock_part(p, f))
        return false;
    if (*p == '\0')
        return true;
    *has_offset = take_offset(p, offset);
    return *has_offset;
}

// @SECONDS[.f]: seconds since 1970-01-01 UTC (a sign allowed), f 1 to 3
// digits of a fraction, into milliseconds.
bool take_epoch(const char *p, int64_t *ms)
{
    if (*p++ != '@')
        return false;
    // The sign is kept apart and applied to seconds and fraction together: "@-1.5" is -(1 * 1000 +
    // 500) = -1500 ms.
    int sign = 1;
    if (*p == '-' || *p == '+')
        sign = *p++ == '-' ? -1 : 1;
    int64_t sec = 0;
    int digits = 0;
    // Twelve digits reach far beyond the year 9999, and stay far from overflow.
    while (is_digit(*p) && digits < 12) {
        sec = sec * 10 + (*p++ - '0');
        ++digits;
    }
    if (digits == 0)
        return false;
    int frac = 0;
    // The increment steps over the point before the fraction is read; a point without a digit
    // after it is refused.
    if (*p == '.' && !take_fraction(++p, &frac))
        return false;
    // This also refuses a thirteenth digit of the seconds, which the loop above leaves unread.
    if (*p != '\0')
        return false;
    *ms = sign * (sec * 1000 + frac);
    return true;
}

// The month is tested before base_days_in_month is asked about it. Hour, minute, second and
// millisecond have upper bounds only, as the digit readers give no negative number. Years 1 to
// 9999 keep the year at four digits, on which the byte order of the time strings depends.
bool fields_valid(const time_fields &f)
{
    return f.year >= 1 && f.year <= 9999 && f.month >= 1 && f.month <= 12 && f.day >= 1 &&
           f.day <= base_days_in_month(f.year, f.month) && f.hour <= 23 && f.minute <= 59 && f.second <= 59 &&
           f.msec <= 999;
}

// Expects fields that passed fields_valid: the zero padding then gives every time the same width,
// so that strcmp orders times correctly.
void format_fields(const time_fields &f, char out[BASE_TIME_STR_SIZE])
{
    snprintf(out, BASE_TIME_STR_SIZE, "%04d/%02d/%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour,
             f.minute, f.second, f.msec);
}

// The local date and time of an instant, in the process's zone.
bool local_fields(int64_t ms, time_fields *f)
{
    // Rounds towards the past also before 1970, so that the milliseconds below come out as 0 to
    // 999: for -1 ms, sec is -1 and msec is -1 + 1000 = 999. Plain division would give sec 0 and
    // msec -1.
    int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    struct tm tm = {};
    if (!pfspec_localtime(sec, &tm))
        return false;
    // Built aside and copied at the end, so *f is unchanged when the instant cannot be shown.
    time_fields local;
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second is shown as its minute's last
    local.msec = static_cast<int>(ms - sec * 1000);
    if (!fields_valid(local))
        return false;
    *f = local;
    return true;
}

// The result of a -c style value as a result of this module.
int from_dhms(int ret)
{
    // A missing unit keeps a result of its own for the times; altio_filter_parse_span folds it
    // back into ALTIO_TIME_RELATIVE. Both overflows mean the same to the user, a value too far
    // away.
    switch (ret) {
    case DHMS_OK: return ALTIO_TIME_OK;
    case DHMS_NO_UNIT: return ALTIO_TIME_NO_UNIT;
    case DHMS_UNIT_OVERFLOW:
    case DHMS_TOTAL_OVERFLOW: return ALTIO_TIME_TOO_FAR;
    default: return ALTIO_TIME_RELATIVE;
    }
}

// Calls fn(item, length) for each item of a comma-separated list; stops and
// returns false when fn does.
template <class Fn> bool for_each_item(const char *list, Fn fn)
{
    // An item is not terminated, so fn must go by the length. Empty items are passed on too:
    // "a,,b" gives lengths 1, 0 and 1, and "" gives one item of length 0. Blanks are not trimmed,
    // so "a, b" has the item " b".
    const char *p = list;
    for (;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (!fn(p, len))
            return false;
        if (comma == nullptr)
            return true;
        p = comma + 1;
    }
}

// The lengths are compared first, so a prefix does not count as equal. altio_filter_parse_types,
// which wants prefixes, passes the length of the item for both texts.
bool equal_nocase_n(const char *item, size_t len, const char *text, size_t text_len)
{
    if (len != text_len)
        return false;
    for (size_t i = 0; i < len; ++i)
        if (base_ascii_lower(item[i]) != base_ascii_lower(text[i]))
            return false;
    return true;
}

void copy_cut(char *out, size_t size, const char *text, size_t len)
{
    if (out == nullptr || size == 0)
        return;
    if (len >= size)
        len = size - 1;
    memcpy(out, text, len);
    out[len] = '\0';
}

// A code outside the table gives 0, which shares no bit with any filter: once a type is asked for,
// such an alert is dropped.
uint32_t type_bit(const char *type)
{
    for (const auto &t : TYPES)
        if (type[0] == t.code)
            return t.bit;
    return 0;
}

bool module_listed(const char *modules, const char *module, size_t module_len)
{
    // Each item overwrites found, so the walk has to stop at the first match or a later item would
    // clear it. The callback therefore returns false on a match, which is why the result of
    // for_each_item is not used.
    bool found = false;
    for_each_item(modules, [&](const char *item, size_t len) {
        found = equal_nocase_n(item, len, module, module_len);
        return !found;
    });
    return found;
}

// Appends a formatted piece to out at *used, keeping it terminated.
void append(char *out, size_t size, size_t *used, const char *fmt, ...) BASE_PRINTF(4, 5);
void append(char *out, size_t size, size_t *used, const char *fmt, ...)
{
    // Once the text fills the buffer, *used is size - 1 and later pieces are dropped whole. A size
    // of 0 also ends here.
    if (*used + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + *used, size - *used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write, not what fitted, so *used is held at the
    // NUL: with size 10, 6 used and a piece of 8, it becomes 9 and not 14.
    if (n > 0)
        *used = *used + static_cast<size_t>(n) < size ? *used + static_cast<size_t>(n) : size - 1;
}

} // namespace

altio_filter *altio_filter_create() { return new (std::nothrow) altio_filter; }

void altio_filter_free(altio_filter *filter) { delete filter; }

// Tells the forms apart by the whole word or the first characters, lets one branch fill the
// fields, then runs them all through the same range check and formatting. out is written only at
// the very end, so a refused text leaves it alone.
int altio_filter_parse_time(const char *text, int64_t now_ms, char out[BASE_TIME_STR_SIZE])
{
    if (text == nullptr || *text == '\0')
        return ALTIO_TIME_SYNTAX;
    time_fields f;
    bool has_offset = false;
    int offset = 0;
    int64_t instant = 0;
    if (base_equal_nocase(text, "now")) {
        if (!local_fields(now_ms, &f))
            return ALTIO_TIME_CLOCK;
    } else if (base_equal_nocase(text, "today") || base_equal_nocase(text, "yesterday")) {
        if (!local_fields(now_ms, &f))
            return ALTIO_TIME_CLOCK;
        // Steps back one calendar day through the day number, not 24 hours, so a day lengthened or
        // shortened by a clock change makes no difference. For 2026/03/01 the result is
        // 2026/02/28.
        if (text[0] == 'y' || text[0] == 'Y') {
            int64_t year = 0;
            base_civil_from_days(base_days_from_civil(f.year, f.month, f.day) - 1, &year, &f.month, &f.day);
            f.year = static_cast<int>(year);
        }
        f.hour = f.minute = f.second = f.msec = 0;
    } else if (text[0] == '+' || text[0] == '-') {
        int32_t moved = 0;
        int ret = from_dhms(get_total_ms_of_dhms(text, &moved));
        if (ret != ALTIO_TIME_OK)
            return ret;
        if (!local_fields(now_ms + moved, &f))
            return ALTIO_TIME_CLOCK;
    } else if (text[0] == '@') {
        if (!take_epoch(text, &instant))
            return ALTIO_TIME_SYNTAX;
        // The instant came from the text and not from the clock, so one that cannot be shown is
        // reported as an invalid time.
        if (!local_fields(instant, &f))
            return ALTIO_TIME_INVALID;
    } else if (is_digit(text[0]) && (text[1] == ':' || (is_digit(text[1]) && text[2] == ':'))) {
        // The branch is chosen by a colon after one or two digits; a date has four digits first
        // and goes on to take_date_time. Today is read into its own fields because local_fields
        // would overwrite the clock just taken.
        time_fields today;
        if (!take_clock(text, &f))
            return ALTIO_TIME_SYNTAX;
        if (!local_fields(now_ms, &today))
            return ALTIO_TIME_CLOCK;
        f.year = today.year;
        f.month = today.month;
        f.day = today.day;
    } else if (!take_date_time(text, &f, &has_offset, &offset)) {
        return ALTIO_TIME_SYNTAX;
    }
    if (!fields_valid(f))
        return ALTIO_TIME_INVALID;
    // Must follow the range check, since the day number needs a real date. The offset is
    // subtracted to reach UTC: 07:01+09:00 is 421 - 540 = -119 minutes from that day's midnight,
    // 22:01 UTC of the day before.
    if (has_offset) {
        // The instant it names, shown as the clock of this zone shows it.
        instant = ((base_days_from_civil(f.year, f.month, f.day) * 24 + f.hour) * 60 + f.minute - offset) * 60000LL +
                  f.second * 1000LL + f.msec;
        if (!local_fields(instant, &f))
            return ALTIO_TIME_INVALID;
    }
    format_fields(f, out);
    return ALTIO_TIME_OK;
}

int altio_filter_read_time(const char *text, int64_t now_ms, bool utc, altio_filter_time *out)
{
    if (text == nullptr || *text == '\0')
        return ALTIO_TIME_SYNTAX;
    // The date and time of day of an instant on the clock the wall-clock
    // forms are read on.
    auto fields_of = [utc](int64_t ms, time_fields *f) {
        if (!utc)
            return local_fields(ms, f);
        char buf[BASE_TIME_STR_SIZE];
        if (!base_time_format(ms, buf))
            return false;
        time_fields g;
        sscanf(buf, "%4d/%2d/%2d %2d:%2d:%2d.%3d", &g.year, &g.month, &g.day, &g.hour, &g.minute, &g.second,
               &g.msec);
        *f = g;
        return true;
    };
    auto wall_ms = [](const time_fields &f) {
        return ((base_days_from_civil(f.year, f.month, f.day) * 24 + f.hour) * 60 + f.minute) * 60000LL +
               f.second * 1000LL + f.msec;
    };
    time_fields f;
    bool has_offset = false;
    int offset = 0;
    int64_t instant = 0;
    if (base_equal_nocase(text, "now")) {
        if (!fields_of(now_ms, &f))
            return ALTIO_TIME_CLOCK;
        *out = {ALTIO_TIME_NOW, now_ms};
        return ALTIO_TIME_OK;
    }
    if (base_equal_nocase(text, "today") || base_equal_nocase(text, "yesterday")) {
        if (!fields_of(now_ms, &f))
            return ALTIO_TIME_CLOCK;
        if (text[0] == 'y' || text[0] == 'Y') {
            int64_t year = 0;
            base_civil_from_days(base_days_from_civil(f.year, f.month, f.day) - 1, &year, &f.month, &f.day);
            f.year = static_cast<int>(year);
        }
        f.hour = f.minute = f.second = f.msec = 0;
        if (!fields_valid(f))
            return ALTIO_TIME_INVALID;
        *out = {ALTIO_TIME_WALL, wall_ms(f)};
        return ALTIO_TIME_OK;
    }
    if (text[0] == '+' || text[0] == '-') {
        int32_t moved = 0;
        int ret = from_dhms(get_total_ms_of_dhms(text, &moved));
        if (ret != ALTIO_TIME_OK)
            return ret;
        if (!fields_of(now_ms + moved, &f))
            return ALTIO_TIME_CLOCK;
        *out = {ALTIO_TIME_NOW, now_ms + moved};
        return ALTIO_TIME_OK;
    }
    if (text[0] == '@') {
        if (!take_epoch(text, &instant))
            return ALTIO_TIME_SYNTAX;
        if (!fields_of(instant, &f))
            return ALTIO_TIME_INVALID;
        *out = {ALTIO_TIME_INSTANT, instant};
        return ALTIO_TIME_OK;
    }
    if (is_digit(text[0]) && (text[1] == ':' || (is_digit(text[1]) && text[2] == ':'))) {
        time_fields today;
        if (!take_clock(text, &f))
            return ALTIO_TIME_SYNTAX;
        if (!fields_of(now_ms, &today))
            return ALTIO_TIME_CLOCK;
        f.year = today.year;
        f.month = today.month;
        f.day = today.day;
    } else if (!take_date_time(text, &f, &has_offset, &offset)) {
        return ALTIO_TIME_SYNTAX;
    }
    if (!fields_valid(f))
        return ALTIO_TIME_INVALID;
    if (has_offset) {
        instant = wall_ms(f) - offset * 60000LL;
        if (!fields_of(instant, &f))
            return ALTIO_TIME_INVALID;
        *out = {ALTIO_TIME_INSTANT, instant};
        return ALTIO_TIME_OK;
    }
    *out = {ALTIO_TIME_WALL, wall_ms(f)};
    return ALTIO_TIME_OK;
}

namespace {

// The wall-clock time of the instant ms in the process's zone, as
// milliseconds of its fields; false when it cannot be shown.
bool wall_of(int64_t ms, int64_t *wall)
{
    char text[VEKTIME_STR_SIZE] = {};
    return vektime_from_instant(text, sizeof text, ms) == VEKTIME_OK && base_time_parse(text, wall);
}

} // namespace

bool altio_filter_bound_instant(const altio_filter_time &t, bool utc, bool upper, int64_t *ms, bool *twice)
{
    if (twice != nullptr)
        *twice = false;
    if (t.kind != ALTIO_TIME_WALL || utc) {
        *ms = t.ms;
        return true;
    }
    char text[BASE_TIME_STR_SIZE];
    if (!base_time_format(t.ms, text))
        return false;
    int64_t first = 0;
    int64_t other = 0;
    int kind = VEKTIME_LOCAL_ONCE;
    if (vektime_to_instant(text, &first, &kind, &other) != VEKTIME_OK)
        return false;
    if (kind == VEKTIME_LOCAL_ONCE) {
        *ms = first;
        return true;
    }
    if (kind == VEKTIME_LOCAL_TWICE) {
        if (twice != nullptr)
            *twice = true;
        *ms = upper ? std::max(first, other) : std::min(first, other);
        return true;
    }
    // Skipped: the first instant whose wall clock reads the time or later,
    // which is where the clocks jumped; the upper bound ends just before it.
    int64_t lo = std::min(first, other);
    int64_t hi = std::max(first, other);
    int64_t wall = 0;
    if (!wall_of(hi, &wall) || wall < t.ms)
        return false;
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (!wall_of(mid, &wall))
            return false;
        if (wall >= t.ms)
            hi = mid;
        else
            lo = mid;
    }
    *ms = upper ? hi - 1 : hi;
    return true;
}

int altio_filter_parse_span(const char *text, int32_t *ms)
{
    if (text == nullptr)
        return ALTIO_TIME_RELATIVE;
    const char *p = text + strspn(text, " \t");
    // A span reaches as far on both sides of --around: a sign would say
    // nothing, and a negative one nothing sensible.
    if (*p == '+' || *p == '-')
        return ALTIO_TIME_SIGNED;
    int32_t value = 0;
    // At least one digit is needed, so an empty or blank text goes to the unit reader below
    // instead of counting as 0.
    if (is_digit(*p) && p[strspn(p, "0123456789")] == '\0') {
        // A bare number is milliseconds, as in a -c list.
        int64_t n = 0;
        for (; *p != '\0'; ++p) {
            n = n * 10 + (*p - '0');
            // Tested after each digit, so n is at most 2147483647 before it is multiplied and a
            // text of any length cannot overflow the 64 bits.
            if (n > INT32_MAX)
                return ALTIO_TIME_TOO_FAR;
        }
        value = static_cast<int32_t>(n);
    } else {
        int ret = from_dhms(get_total_ms_of_dhms(text, &value));
        if (ret != ALTIO_TIME_OK)
            return ret == ALTIO_TIME_NO_UNIT ? ALTIO_TIME_RELATIVE : ret;
    }
    *ms = value;
    return ALTIO_TIME_OK;
}

bool altio_filter_window(const char *centre, int32_t span_ms, char since[BASE_TIME_STR_SIZE],
                         char until[BASE_TIME_STR_SIZE])
{
    int64_t ms = 0;
    if (centre == nullptr || !base_time_parse(centre, &ms))
        return false;
    // Both ends are formatted here first, so that a failure of the second does not leave since
    // already changed. A centre of 08:00:30.000 with 60000 ms gives 07:59:30.000 to 08:01:30.000.
    char low[BASE_TIME_STR_SIZE] = {};
    char high[BASE_TIME_STR_SIZE] = {};
    if (!base_time_format(ms - span_ms, low) || !base_time_format(ms + span_ms, high))
        return false;
    memcpy(since, low, sizeof low);
    memcpy(until, high, sizeof high);
    return true;
}

int altio_filter_parse_types(const char *list, uint32_t *types, char *bad, size_t bad_size)
{
    if (list == nullptr)
        return -1;
    uint32_t bits = 0;
    bool ok = for_each_item(list, [&](const char *item, size_t len) {
        const type_row *found = nullptr;
        int matches = 0;
        for (const auto &t : TYPES) {
            // An empty item would be a prefix of all the names, so it is ruled out first. The
            // length test refuses "errors" and keeps the comparison inside the name.
            if (len > 0 && len <= strlen(t.name) && equal_nocase_n(item, len, t.name, len)) {
                found = &t;
                ++matches;
            }
        }
        if (matches != 1) {
            copy_cut(bad, bad_size, item, len);
            return false;
        }
        // Naming a type twice, as in "e,error", sets the same bit again and does no harm.
        bits |= found->bit;
        return true;
    });
    if (!ok)
        return -1;
    *types = bits;
    return 0;
}

void altio_filter_type_names(uint32_t types, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    size_t used = 0;
    for (const auto &t : TYPES)
        if ((types & t.bit) != 0)
            append(out, size, &used, "%s%s", used > 0 ? ", " : "", t.name);
}

bool altio_filter_list_has_empty(const char *list)
{
    if (list == nullptr)
        return true;
    // The walk ends at the first empty item with false, hence the negation. A null list counts as
    // having one.
    return !for_each_item(list, [](const char *, size_t len) { return len > 0; });
}

int altio_filter_resolve_servers(altio_filter *filter, const server_names *names, char *unknown,
                                 size_t unknown_size)
{
    // Without a server list there is nothing to mark, and keeps_entry does not look at the flags.
    if (filter == nullptr || filter->servers == nullptr)
        return 0;
    int32_t n = altio_server_count(names);
    // Zeroed, so servers not named stay unwanted. At least one byte is asked for, because calloc
    // may return null for zero bytes and that would pass for exhausted memory.
    base_heap_ptr<uint8_t[]> wanted(static_cast<uint8_t *>(calloc(n > 0 ? static_cast<size_t>(n) : 1, 1)));
    if (!wanted)
        return -2;
    bool ok = for_each_item(filter->servers, [&](const char *item, size_t len) {
        int found = -1;
        // Stops at the first name that matches, so a name present twice marks its first column
        // only.
        for (int32_t i = 0; i < n && found < 0; ++i)
            if (names->names[i] != nullptr && equal_nocase_n(item, len, names->names[i], strlen(names->names[i])))
                found = i;
        if (found < 0) {
            copy_cut(unknown, unknown_size, item, len);
            return false;
        }
        wanted[found] = 1;
        return true;
    });
    if (!ok)
        return -1;
    // Replaced only after every item was found; a failed call leaves the earlier flags and their
    // count in place together.
    filter->server_wanted = std::move(wanted);
    filter->server_count = n;
    return 0;
}

int altio_filter_set_grep(altio_filter *filter, const char *pattern, char *err, size_t err_size)
{
    pfspec_regex *compiled = nullptr;
    int ret = pfspec_regex_compile(pattern, &compiled, err, err_size);
    if (ret != 0)
        return ret;
    // The entry owns the compiled pattern before the list grows, so it is released when push_back
    // throws. The pattern text is only pointed to and must outlive the filter.
    altio_filter_grep grep;
    grep.pattern = pattern;
    grep.regex.reset(compiled);
    // Exhausted memory becomes a result code here, like a pattern that does not compile; push_back
    // leaves the list as it was.
    try {
        filter->greps.push_back(std::move(grep));
    } catch (const std::bad_alloc &) {
        snprintf(err, err_size, "out of memory");
        return PFSPEC_REGEX_NO_MEMORY;
    }
    return 0;
}

bool altio_filter_has_window(const altio_filter *filter)
{
    return filter != nullptr && (filter->since[0] != '\0' || filter->until[0] != '\0');
}

namespace {

// The end of the time the patterns may take over a list. RE2 cannot be
// stopped inside a match, so the clock is read between matches: after every
// eighth, since a reading costs as much as a quick match of a short message,
// so a pass ends within eight messages' matches of the bound (a message has
// at most 511 bytes, which the slowest pattern within RE2's bounds takes
// about 30 ms to go through). The clock is steady, so that a change of the
// system's time neither stops a pass nor lets it run on.
class grep_deadline {
public:
    static constexpr unsigned MATCHES_PER_READING = 8;

    explicit grep_deadline(int32_t ms)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms))
    {
    }
    // After a match: whether the bound has passed, as far as a reading says.
    bool passed()
    {
        if (++matches_ < MATCHES_PER_READING)
            return false;
        matches_ = 0;
        return std::chrono::steady_clock::now() > end_;
    }

private:
    std::chrono::steady_clock::time_point end_;
    unsigned matches_ = 0;
};

enum class verdict { keep, drop, out_of_time };

// Whether the entry passes every criterion. An entry left out of the output
// (skip set: an unknown server or an unusable time) has no corrected time, so
// a time bound drops it; the other criteria judge its fields as they are.
// The server criterion needs altio_filter_resolve_servers with the names.
// The patterns come last, as the dearest test, and are held to deadline
// (when given): out_of_time with *late the pattern whose match was the last
// before a reading past it.
verdict keeps_entry(const altio_filter *filter, const sorted_alert &entry, const server_names *names,
                    grep_deadline *deadline, size_t *late)
{
    if (filter == nullptr)
        return verdict::keep;
    if (altio_filter_has_window(filter)) {
        if (entry.skip != 0 || entry.corrected_time == nullptr)
            return verdict::drop;
        if (filter->by_instant) {
            if (entry.alert == nullptr || entry.alert->ms == ALTIO_NO_TIME || entry.alert->ms < filter->since_ms ||
                entry.alert->ms > filter->until_ms)
                return verdict::drop;
        } else {
            if (filter->since[0] != '\0' && strcmp(entry.corrected_time, filter->since) < 0)
                return verdict::drop;
            if (filter->until[0] != '\0' && strcmp(entry.corrected_time, filter->until) > 0)
                return verdict::drop;
        }
    }
    const altio_alert *alert = entry.alert;
    if (filter->types != 0 && (filter->types & type_bit(alert->type())) == 0)
        return verdict::drop;
    if (filter->servers != nullptr) {
        if (!filter->server_wanted || names == nullptr || names->names == nullptr)
            return verdict::drop;
        int32_t n = names->count < filter->server_count ? names->count : filter->server_count;
        int column = server_names_get_index(names->names, n, alert->server_name());
        if (column < 0 || filter->server_wanted[column] == 0)
            return verdict::drop;
    }
    if (filter->modules != nullptr &&
        !module_listed(filter->modules, alert->module_name(),
                       strnlen(alert->module_name(), sizeof alert_record::module_name)))
        return verdict::drop;
    for (size_t g = 0; g < filter->greps.size(); ++g) {
        bool matched = pfspec_regex_match(filter->greps[g].regex.get(), alert->message());
        // A run that follows new alerts as they come has no end to bound:
        // it would bound each alert's matches here instead, reading the
        // clock before the first of them and after each.
        if (deadline != nullptr && deadline->passed()) {
            *late = g;
            return verdict::out_of_time;
        }
        if (!matched)
            return verdict::drop;
    }
    return verdict::keep;
}

} // namespace

altio_filter_result altio_filter_apply(const altio_filter *filter, const sorted_alert *list, int32_t count,
                                       const server_names *names, sorted_alert *kept, altio_filter_record *record)
{
    altio_filter_result result = {0, nullptr};
    int32_t *per_server = nullptr;
    int32_t servers = altio_server_count(names);
    if (record != nullptr) {
        altio_filter_describe(filter, record->words, sizeof record->words);
        record->read = count;
        record->server_count = servers;
        record->read_per_server.reset(static_cast<int32_t *>(calloc(servers > 0 ? static_cast<size_t>(servers) : 1,
                                                                    sizeof(int32_t))));
        per_server = record->read_per_server.get();
        record->selected = filter != nullptr && filter->servers != nullptr && filter->server_count == servers
                               ? filter->server_wanted.get()
                               : nullptr;
    }
    if (list == nullptr || kept == nullptr)
        return result;
    bool window = altio_filter_has_window(filter);
    std::optional<grep_deadline> deadline;
    if (filter != nullptr && !filter->greps.empty())
        deadline.emplace(filter->grep_timeout_ms);
    for (int32_t i = 0; i < count; ++i) {
        const sorted_alert &entry = list[i];
        if (window && entry.skip == 0 && entry.corrected_time != nullptr && entry.alert != nullptr &&
            (result.oldest == nullptr ||
             (filter->by_instant ? entry.alert->ms < result.oldest_ms
                                 : strcmp(entry.corrected_time, result.oldest) < 0))) {
            result.oldest = entry.corrected_time;
            result.oldest_ms = entry.alert->ms;
        }
        if (per_server != nullptr && entry.alert != nullptr) {
            int column = server_names_get_index(names->names, servers, entry.alert->server_name());
            if (column >= 0)
                ++per_server[column];
        }
        size_t late = 0;
        switch (keeps_entry(filter, entry, names, deadline ? &*deadline : nullptr, &late)) {
        case verdict::keep: kept[result.kept++] = entry; break;
        case verdict::drop: break;
        case verdict::out_of_time:
            result.grep_timed_out = filter->greps[late].pattern;
            result.gone_through = i + 1;
            return result;
        }
    }
    return result;
}

void altio_filter_describe(const altio_filter *filter, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    out[0] = '\0';
    if (filter == nullptr)
        return;
    size_t used = 0;
    // Asks whether anything was written yet, so the first criterion present gets no separator,
    // whichever it is.
    auto piece = [&]() { return used > 0 ? "; " : ""; };
    if (filter->since[0] != '\0' && filter->until[0] != '\0')
        append(out, size, &used, "time %s to %s", filter->since, filter->until);
    else if (filter->since[0] != '\0')
        append(out, size, &used, "time from %s", filter->since);
    else if (filter->until[0] != '\0')
        append(out, size, &used, "time up to %s", filter->until);
    if (filter->servers != nullptr)
        append(out, size, &used, "%sserver %s", piece(), filter->servers);
    if (filter->types != 0) {
        // All three names with their separators take 27 characters, so they fit uncut.
        char names[64];
        altio_filter_type_names(filter->types, names, sizeof names);
        append(out, size, &used, "%stype %s", piece(), names);
    }
    if (filter->modules != nullptr)
        append(out, size, &used, "%smodule %s", piece(), filter->modules);
    // The first pattern brings the separator and the heading, the later ones only join on: message
    // matching "db" and "disk".
    for (size_t i = 0; i < filter->greps.size(); ++i)
        append(out, size, &used, i == 0 ? "%smessage matching \"%s\"" : "%s and \"%s\"", i == 0 ? piece() : "",
               filter->greps[i].pattern);
}

bool altio_filter_older_hint(const altio_filter *filter, const altio_filter_result &found, int32_t read,
                             int32_t max_read, bool at_limit, const char *source, char *out, size_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    bool filled = read > 0 && read == max_read;
    if (!altio_filter_has_window(filter) || !filled)
        return false;
    if (filter->since[0] != '\0' && found.oldest != nullptr &&
        (filter->by_instant ? filter->since_ms >= found.oldest_ms : strcmp(filter->since, found.oldest) >= 0))
        return false;
    if (out != nullptr && size > 0) {
        size_t used = 0;
        append(out, size, &used,
               "the window starts before the oldest of the %d alerts read (%s), and %s may hold older ones%s", read,
               found.oldest != nullptr ? found.oldest : "none has a usable time",
               source != nullptr ? source : "the alert log", at_limit ? "" : "; give a larger -m, or -m max");
    }
    return true;
}
