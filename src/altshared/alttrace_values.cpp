// What the frame and the pipeline of vekalttrace share about time
// corrections: the record of one correction per server, the reading of a
// duration in the units of -c, and the command's integer conversion.

#include "altshared/alttrace_values.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "altshared/alttrace_log.h"
#include "base/base.h"
#include "pfspec/pfspec.h"

namespace {

// The release of each server's zone name, as many as the servers.
alttrace_log_limit zone_name_release_lines("free(tz_names)");

using owned_text = base_heap_ptr<char>;

// The units of a day/hour/minute/second/millisecond value, in the order their
// digits are converted, with their factors in milliseconds.
enum tcv_unit_id { TCV_DAY, TCV_HOUR, TCV_MINUTE, TCV_SECOND, TCV_MSEC, TCV_UNIT_COUNT };
// Indexed by tcv_unit_id, so both orders must change together. The 64-bit type matters: 25 days
// are already 2160000000 ms, more than an int32_t holds.
constexpr int64_t TCV_UNIT_FACTORS[TCV_UNIT_COUNT] = {86400000, 3600000, 60000, 1000, 1};

// Kept apart from plus so that a second sign can be told from a first one, and text with neither
// sign nor digit from a positive value.
constexpr int TCV_SIGN_UNSET = -1;
constexpr int TCV_SIGN_PLUS = 0;
constexpr int TCV_SIGN_MINUS = 1;

bool tcv_is_digit(char c) { return c >= '0' && c <= '9'; }
bool tcv_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Records the digits of one unit, refusing a unit given twice. The message
// shows the digits given earlier for that unit and the letter as written.
int tcv_take_unit(const char **units, tcv_unit_id id, const char *digits, char letter)
{
    // Only the pointer is kept, so the digits must stay in place, ended by a NUL, until the units
    // have been converted.
    if (units[id] == nullptr) {
        units[id] = digits;
        return DHMS_OK;
    }
    switch (id) {
    case TCV_DAY: ALT_ERROR("already day found(%s,%c)", units[id], letter); break;
    case TCV_HOUR: ALT_ERROR("already hour found(%s,%c)", units[id], letter); break;
    case TCV_MINUTE: ALT_ERROR("already minute found(%s,%c)", units[id], letter); break;
    case TCV_SECOND: ALT_ERROR("already second found(%s,%c)", units[id], letter); break;
    default: ALT_ERROR("already millisecond found(%s,%c)", units[id], letter); break;
    }
    return DHMS_SYNTAX;
}

// Reports the digits of a unit that do not fit in 32 bits.
void tcv_log_unit_overflow(int id, const char *digits, int ret)
{
    switch (id) {
    case TCV_DAY: ALT_ERROR("day str2int(%s) failed(%d)", digits, ret); break;
    case TCV_HOUR: ALT_ERROR("hour str2int(%s) failed(%d)", digits, ret); break;
    case TCV_MINUTE: ALT_ERROR("minute str2int(%s) failed(%d)", digits, ret); break;
    case TCV_SECOND: ALT_ERROR("second str2int(%s) failed(%d)", digits, ret); break;
    default: ALT_ERROR("millisecond str2int(%s) failed(%d)", digits, ret); break;
    }
}

} // namespace

time_correction_values *time_correction_values_create(int32_t count)
{
    if (count <= 0)
        return nullptr;
    // calloc runs no member initialisers; the zero bytes stand in for them, giving null pointers
    // and TCV_TIME_CLASSIC, which is 0. A new member whose default is not zero would have to be
    // set here.
    auto *target = static_cast<time_correction_values *>(calloc(1, sizeof(time_correction_values)));
    if (target == nullptr)
        return nullptr;
    target->values = static_cast<int32_t *>(calloc(static_cast<size_t>(count), sizeof(int32_t)));
    target->tz_names = static_cast<char **>(calloc(static_cast<size_t>(count), sizeof(char *)));
    // free accepts null, so one path serves whichever of the two allocations failed.
    if (target->values == nullptr || target->tz_names == nullptr) {
        free(target->values);
        free(target->tz_names);
        free(target);
        return nullptr;
    }
    target->count = count;
    return target;
}

void time_correction_values_free(time_correction_values *target)
{
    if (target == nullptr)
        return;
    ALT_DETAIL("free(values) starting...");
    free(target->values);
    target->values = nullptr;
    if (target->tz_names != nullptr) {
        // Reads target->count, so the names have to go before the array that holds them and before
        // the record itself.
        for (int32_t i = 0; i < target->count; i++) {
            ALT_LOG_LIMITED(zone_name_release_lines, __func__, VEKLOG_DETAIL, "free(tz_names[%d]) starting...", i);
            free(target->tz_names[i]);
            target->tz_names[i] = nullptr;
        }
    }
    ALT_DETAIL("free(tz_names) starting...");
    free(target->tz_names);
    target->tz_names = nullptr;
    // Creation leaves this null, so it is released only when something attached an array later.
    // convert_to is borrowed and is not released here.
    if (target->uncertainty != nullptr) {
        ALT_DETAIL("free(uncertainty) starting...");
        free(target->uncertainty);
        target->uncertainty = nullptr;
    }
    ALT_DETAIL("free(target) starting...");
    free(target);
}

// The working copy is cut at each unit letter, so messages show the text up
// to the first unit read.
int get_total_ms_of_dhms(const char *text, int32_t *ms)
{
    if (text == nullptr || ms == nullptr)
        return DHMS_NULL;
    if (*text == '\0')
        return DHMS_EMPTY;
    // The scan writes NULs into the text and units points into it, so the copy must outlive the
    // conversion loop; its owner releases it on every return.
    owned_text copy(pfspec_strdup(text));
    if (!copy) {
        ALT_ERROR("pfspec_strdup(%s) failed(%d)", text, errno);
        return DHMS_NOMEM;
    }
    char *work = copy.get();

    const char *units[TCV_UNIT_COUNT] = {};
    int sign = TCV_SIGN_UNSET;
    bool in_number = false;
    char *number = nullptr;

    // Alternates between looking for a number and reading one. For "-1h30m" the minus sets the
    // sign, "1" is cut at the h and stored as hours, "30" is cut at the m and stored as minutes;
    // the total is 3600000 + 1800000, negated to -5400000.
    for (char *p = work; *p != '\0'; p++) {
        char c = *p;
        if (!in_number) {
            // Blanks are skipped only between numbers: "- 1h 30m" is read, while "1 h" is refused
            // below because the blank falls inside a number.
            if (c == ' ' || c == '\t')
                continue;
            if (c == '+' || c == '-') {
                int new_sign = c == '+' ? TCV_SIGN_PLUS : TCV_SIGN_MINUS;
                if (sign != TCV_SIGN_UNSET) {
                    ALT_ERROR("sign already found(%d:%d): %s", sign, new_sign, work);
                    return DHMS_SYNTAX;
                }
                sign = new_sign;
                continue;
            }
            if (tcv_is_digit(c)) {
                number = p;
                in_number = true;
                // An unsigned first number settles the sign as plus, so "1h-30m" is refused as a
                // second sign instead of subtracting the minutes.
                if (sign == TCV_SIGN_UNSET)
                    sign = TCV_SIGN_PLUS;
                continue;
            }
            ALT_ERROR("unknown char found(%c): %s", c, work);
            return DHMS_SYNTAX;
        }

        if (tcv_is_digit(c))
            continue;
        char lower = base_ascii_lower(c);
        int ret = 0;
        if (lower == 'd' || lower == 'h') {
            *p = '\0';
            ret = tcv_take_unit(units, lower == 'd' ? TCV_DAY : TCV_HOUR, number, c);
        } else if (lower == 'm' || lower == 's') {
            // c is not the NUL, so p[1] is at worst the terminator. Looking ahead tells "5ms" from
            // "5m" and "5m3s", and refuses "5sm" or "5mm".
            char next = p[1];
            if (tcv_is_letter(next)) {
                if (lower != 'm' || base_ascii_lower(next) != 's') {
                    ALT_ERROR("invalid char found(%c,%c): %s", c, next, work);
                    return DHMS_SYNTAX;
                }
                *p = '\0';
                // Steps onto the s of "ms"; the loop's own increment then passes it, otherwise it
                // would be refused as an unknown character.
                p++;
                ret = tcv_take_unit(units, TCV_MSEC, number, c);
            } else {
                *p = '\0';
                ret = tcv_take_unit(units, lower == 'm' ? TCV_MINUTE : TCV_SECOND, number, c);
            }
        } else {
            ALT_ERROR("invalid char found(%c): %s", c, work);
            return DHMS_SYNTAX;
        }
        if (ret != 0)
            return ret;
        in_number = false;
    }

    // The first digit sets a sign too, so this is reached only when the text held nothing but
    // blanks and tabs.
    if (sign == TCV_SIGN_UNSET) {
        ALT_ERROR("invalid sign(%s)", work);
        return DHMS_NO_SIGN;
    }
    bool any_unit = false;
    for (const char *u : units)
        any_unit = any_unit || u != nullptr;
    // Tested before the trailing digits, so "30" and a lone "-" both give DHMS_NO_UNIT, and
    // DHMS_TRAILING_DIGITS implies that at least one unit was read.
    if (!any_unit) {
        ALT_ERROR("invalid value(%s)", work);
        return DHMS_NO_UNIT;
    }
    // "-4m30" would otherwise be read as -4m, which nobody who typed it meant.
    if (in_number) {
        ALT_ERROR("digits after the last unit found(%s)", number);
        return DHMS_TRAILING_DIGITS;
    }

    int64_t total = 0;
    for (int id = 0; id < TCV_UNIT_COUNT; id++) {
        if (units[id] == nullptr)
            continue;
        int32_t value = 0;
        // The text is one or more digits without a sign, so a failure here means the number is too
        // large. Units are converted from days down, whatever order they were typed in, so the
        // largest failing unit is the one reported.
        int ret = str2int(units[id], &value);
        if (ret != 0) {
            tcv_log_unit_overflow(id, units[id], ret);
            return DHMS_UNIT_OVERFLOW;
        }
        total += static_cast<int64_t>(value) * TCV_UNIT_FACTORS[id];
    }
    // The sign applies to the whole sum, before the range tests, because the negative range
    // reaches one further: "-24d20h31m23s648ms" is exactly INT32_MIN and accepted, while the same
    // value with a plus overflows.
    if (sign == TCV_SIGN_MINUS)
        total = -total;
    if (total > INT32_MAX) {
        ALT_ERROR("total millisecond overflow(%lld)", static_cast<long long>(total));
        return DHMS_TOTAL_OVERFLOW;
    }
    if (total < INT32_MIN) {
        ALT_ERROR("total millisecond underflow(%lld)", static_cast<long long>(total));
        return DHMS_TOTAL_OVERFLOW;
    }
    *ms = static_cast<int32_t>(total);
    return DHMS_OK;
}

int time_correction_values_is_system_wide(const time_correction_values *values, int32_t count)
{
    if (values == nullptr || count < 1)
        return TCV_ZONES_INVALID;
    // The smaller count bounds the loops, so a caller with more servers than the record has
    // entries gets an answer about the record's entries alone.
    int32_t n = count < values->count ? count : values->count;
    if (n < 1 || values->tz_names == nullptr)
        return TCV_ZONES_NONE;
    int32_t nulls = 0;
    for (int32_t i = 0; i < n; i++)
        if (values->tz_names[i] == nullptr)
            nulls++;
    if (nulls == n)
        return TCV_ZONES_NONE;
    // Some servers named and others not counts as mixed; returning here also keeps null out of the
    // strcmp below.
    if (nulls != 0)
        return TCV_ZONES_MIXED;
    for (int32_t i = 1; i < n; i++)
        if (strcmp(values->tz_names[0], values->tz_names[i]) != 0)
            return TCV_ZONES_MIXED;
    return TCV_ZONES_ONE;
}

const char *get_dhms_str_of_ms(int32_t ms)
{
    static char dhms[32];
    // Negating in unsigned arithmetic gives 2147483648 for INT32_MIN, where negating the int32_t
    // would overflow.
    uint32_t magnitude = ms < 0 ? 0u - static_cast<uint32_t>(ms) : static_cast<uint32_t>(ms);
    int days = static_cast<int>(magnitude / 86400000u);
    magnitude %= 86400000u;
    int hours = static_cast<int>(magnitude / 3600000u);
    magnitude %= 3600000u;
    int minutes = static_cast<int>(magnitude / 60000u);
    magnitude %= 60000u;
    int seconds = static_cast<int>(magnitude / 1000u);
    int millis = static_cast<int>(magnitude % 1000u);
    // Tests the whole units only, so 999 and -999 both give null; callers must be ready for that.
    if (days == 0 && hours == 0 && minutes == 0 && seconds == 0)
        return nullptr;

    struct part {
        int value;
        const char *suffix;
    };
    const part parts[] = {{days, "d"}, {hours, "h"}, {minutes, "m"}, {seconds, "s"}};
    size_t len = 0;
    dhms[0] = '\0';
    for (const auto &pt : parts) {
        if (pt.value == 0)
            continue;
        // snprintf returns the length it wanted, not what it stored, hence the clamp on len that
        // follows.
        int n = snprintf(dhms + len, sizeof dhms - len, " %d %s", pt.value, pt.suffix);
        if (n > 0)
            len += static_cast<size_t>(n);
        // The widest value, -2147483648, needs 28 bytes; never run past the end.
        if (len >= sizeof dhms)
            len = sizeof dhms - 1;
    }
    snprintf(dhms + len, sizeof dhms - len, " %d ms", millis);
    // Every part begins with a blank and at least one was written, so the sign replaces the
    // leading blank: 1500 becomes " 1 s 500 ms", then "+1 s 500 ms".
    dhms[0] = ms < 0 ? '-' : '+';
    return dhms;
}

int str2int(const char *text, int32_t *value)
{
    if (text == nullptr)
        return STR2INT_NO_DIGITS;
    char *end = nullptr;
    // strtoll leaves errno alone on success, so a stale ERANGE would otherwise be taken for a
    // failure of this call.
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // Saved at once, since the logging calls below may change errno.
    int err = errno;
    if (end == text) {
        ALT_ERROR("strtoll(%s) failed(errno:%d, errstr:%s)", text, err, strerror(err));
        return STR2INT_NO_DIGITS;
    }
    if (*end != '\0') {
        ALT_ERROR("strtoll(%s) failed(errno:%d, errstr:%s)", text, err, strerror(err));
        return STR2INT_TRAILING;
    }
    // Out of range, strtoll returns its largest or smallest value, which the 32-bit tests below
    // would also catch; testing first keeps STR2INT_RANGE distinct. Trailing text is tested
    // earlier still, so it wins over a range error.
    if (err == ERANGE) {
        ALT_ERROR("strtoll(%s) failed(errno:%d)", text, err);
        return STR2INT_RANGE;
    }
    if (v > INT32_MAX) {
        ALT_ERROR("overflow detected(%s)", text);
        return STR2INT_OVERFLOW;
    }
    if (v < INT32_MIN) {
        ALT_ERROR("underflow detected(%s)", text);
        return STR2INT_UNDERFLOW;
    }
    if (value != nullptr)
        *value = static_cast<int32_t>(v);
    return STR2INT_OK;
}
