// The zone reader: TZif files, POSIX rules and the conversions over them,
// with the results of the GNU C library (see base_tzif.h).

#include "base/base_tzif.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "base/base_printf.h"
#include "base/base_time.h"

namespace {

constexpr int64_t SECS_PER_DAY = 86400;
constexpr size_t TZIF_MAX_FILE = 1 << 20;

// ---- TZif -----------------------------------------------------------------

uint32_t be32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int64_t be64(const unsigned char *p)
{
    return static_cast<int64_t>((uint64_t{be32(p)} << 32) | uint64_t{be32(p + 4)});
}

void rule_us_dates(base_tz_rule *r);

struct tzif_counts {
    uint32_t isut, isstd, leap, time, type, chars;
};

// Why a file is refused, for people: "it ends after 100 bytes, where its
// counts need 2310". False, so that a check reads `return fault(why, ...)`.
bool fault(std::string *why, const char *fmt, ...) BASE_PRINTF(2, 3);
bool fault(std::string *why, const char *fmt, ...)
{
    if (why != nullptr) {
        char text[200];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        *why = text;
    }
    return false;
}

// The header at p, left bytes before the end of the file; which names it in
// a refusal ("its header", "its 64-bit header").
bool tzif_header(const unsigned char *p, size_t left, const char *which, int *version, tzif_counts *c,
                 std::string *why)
{
    if (left < 4 || memcmp(p, "TZif", 4) != 0)
        return fault(why, "%s does not begin with \"TZif\"", which);
    if (left < 44)
        return fault(why, "it ends within %s, %zu bytes after its start", which, left);
    *version = p[4] == 0 ? 1 : p[4] - '0';
    if (*version < 1 || *version > 9)
        return fault(why, "%s gives no version of the format", which);
    c->isut = be32(p + 20);
    c->isstd = be32(p + 24);
    c->leap = be32(p + 28);
    c->time = be32(p + 32);
    c->type = be32(p + 36);
    c->chars = be32(p + 40);
    // Counts beyond any real file would overflow the size sums below.
    if (c->time >= (1u << 20) || c->type >= 256 || c->chars >= (1u << 16) || c->leap >= (1u << 16) ||
        c->isut >= 256 || c->isstd >= 256)
        return fault(why, "the counts of %s are beyond those of any zone file", which);
    if (c->type == 0)
        return fault(why, "%s counts no local time type", which);
    if (c->chars == 0)
        return fault(why, "%s counts no byte of time zone abbreviations", which);
    if ((c->isstd != 0 && c->isstd != c->type) || (c->isut != 0 && c->isut != c->type))
        return fault(why, "%s counts standard/wall or UT/local indicators other than one per local time type",
                     which);
    return true;
}

size_t tzif_block_size(const tzif_counts &c, size_t time_size)
{
    return c.time * time_size + c.time + c.type * 6 + c.chars + c.leap * (time_size + 4) + c.isstd + c.isut;
}

// The body after a header with counts c at p (44 + block bytes, which the
// caller found within the file): every value within its bounds and in its
// order, as the format's description asks. The types and transitions go to
// z when it is given.
bool tzif_body(const unsigned char *p, const tzif_counts &c, size_t time_size, base_tz *z, std::string *why)
{
    const unsigned char *q = p + 44;
    int64_t previous = 0;
    for (uint32_t i = 0; i < c.time; ++i, q += time_size) {
        int64_t t = time_size == 8 ? be64(q) : static_cast<int32_t>(be32(q));
        if (i > 0 && t <= previous)
            return fault(why, "its transitions are not in ascending order (transition %u of %u)", i + 1, c.time);
        previous = t;
        if (z != nullptr)
            z->transitions.push_back(t);
    }
    for (uint32_t i = 0; i < c.time; ++i, ++q) {
        if (*q >= c.type)
            return fault(why, "a transition names local time type %u of its %u", *q + 0u, c.type);
        if (z != nullptr)
            z->type_of.push_back(*q);
    }
    const unsigned char *chars = q + c.type * 6;
    for (uint32_t i = 0; i < c.type; ++i, q += 6) {
        auto utoff = static_cast<int32_t>(be32(q));
        // What the format allows: less than a day west, up to 26 hours east.
        if (utoff < -89999 || utoff > 93599)
            return fault(why, "a local time type is %ld s off UTC, more than any zone", static_cast<long>(utoff));
        if (q[4] > 1)
            return fault(why, "a local time type's daylight flag is %u, not 0 or 1", q[4] + 0u);
        if (q[5] >= c.chars || memchr(chars + q[5], '\0', c.chars - q[5]) == nullptr)
            return fault(why, "a local time type's abbreviation lies outside its abbreviations");
        if (z != nullptr) {
            const char *abbr = reinterpret_cast<const char *>(chars + q[5]);
            z->types.push_back({utoff, q[4] != 0, std::string(abbr, strnlen(abbr, c.chars - q[5]))});
        }
    }
    q = chars + c.chars;
    for (uint32_t i = 0; i < c.leap; ++i, q += time_size + 4) {
        int64_t t = time_size == 8 ? be64(q) : static_cast<int32_t>(be32(q));
        if ((i == 0 && t < 0) || (i > 0 && t <= previous))
            return fault(why, "its leap seconds are not in ascending order (leap second %u of %u)", i + 1, c.leap);
        previous = t;
    }
    // The standard/wall and UT/local indicators only matter to rules made
    // from a file's transitions, which the reader does not make; they are
    // flags all the same, and UT implies standard time.
    for (uint32_t i = 0; i < c.isstd; ++i)
        if (q[i] > 1)
            return fault(why, "a standard/wall indicator is %u, not 0 or 1", q[i] + 0u);
    for (uint32_t i = 0; i < c.isut; ++i)
        if (q[c.isstd + i] > 1 || (q[c.isstd + i] == 1 && (c.isstd == 0 || q[i] != 1)))
            return fault(why, "a UT/local indicator is not 0, or 1 with its standard indicator");
    return true;
}

// Reads a whole TZif file: the header and body of version 1, and for
// version 2 on the second header, its body and the footer, which ends the
// file. leap: files with leap seconds are taken (to check them; the
// conversions here do not count them).
bool tzif_read(const unsigned char *data, size_t size, bool leap, base_tz *z, std::string *why)
{
    int version = 0;
    tzif_counts c{};
    if (!tzif_header(data, size, "its header", &version, &c, why))
        return false;
    size_t need = 44 + tzif_block_size(c, 4);
    if (need > size)
        return fault(why, "it ends after %zu bytes, where its counts need %zu", size, need);
    const unsigned char *p = data;
    size_t time_size = 4;
    if (version >= 2) {
        // The 32-bit data is there for old readers; only its size matters.
        p += need;
        int v2 = 0;
        if (!tzif_header(p, size - need, "its 64-bit header", &v2, &c, why))
            return false;
        time_size = 8;
        size_t more = 44 + tzif_block_size(c, 8);
        if (more > size - need)
            return fault(why, "it ends after %zu bytes, where its counts need %zu", size, need + more);
        need += more;
    }
    if (c.leap != 0 && !leap)
        return fault(why, "it counts leap seconds, which this reader does not convert");
    if (!tzif_body(p, c, time_size, z, why))
        return false;

    // The footer: a rule between two line feeds, the file's last bytes; an
    // empty one means none.
    const unsigned char *q = data + need;
    size_t rest = size - need;
    if (version < 2) {
        if (rest != 0)
            return fault(why, "%zu bytes follow its data", rest);
        return true;
    }
    if (rest < 2 || q[0] != '\n')
        return fault(why, "it ends without its footer, the rule after its transitions");
    const void *nl = memchr(q + 1, '\n', rest - 1);
    if (nl == nullptr)
        return fault(why, "its footer has no end");
    size_t footer_len = static_cast<size_t>(static_cast<const unsigned char *>(nl) - (q + 1));
    if (footer_len + 2 != rest)
        return fault(why, "%zu bytes follow its footer", rest - footer_len - 2);
    std::string footer(reinterpret_cast<const char *>(q + 1), footer_len);
    if (!footer.empty()) {
        base_tz_rule r;
        if (!base_tz_parse_rule(footer.c_str(), &r))
            return fault(why, "its footer is no zone rule");
        if (r.has_dst && footer.find(',') == std::string::npos)
            rule_us_dates(&r);
        if (z != nullptr) {
            z->rule = r;
            z->has_rule = true;
        }
    }
    return true;
}

// ---- POSIX rules ------------------------------------------------------------

// A zone abbreviation: three or more letters, or three or more letters,
// digits, "+" and "-" in angle brackets.
bool rule_name(const char *&p, std::string *out)
{
    const char *start = p;
    if (*p == '<') {
        ++p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '+' ||
               *p == '-')
            ++p;
        if (*p != '>' || p - start - 1 < 3)
            return false;
        out->assign(start + 1, static_cast<size_t>(p - start - 1));
        ++p;
        return true;
    }
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
        ++p;
    if (p - start < 3)
        return false;
    out->assign(start, static_cast<size_t>(p - start));
    return true;
}

// Digits of at most max_digits, their value at most max.
bool rule_number(const char *&p, int max_digits, int max, int *value)
{
    int v = 0;
    int n = 0;
    while (*p >= '0' && *p <= '9' && n < max_digits) {
        v = v * 10 + (*p++ - '0');
        ++n;
    }
    *value = v;
    return n > 0 && v <= max;
}

// [+-]hh[:mm[:ss]] in seconds, hours up to max_hours.
bool rule_time(const char *&p, int max_hours, int32_t *secs)
{
    int sign = 1;
    if (*p == '+' || *p == '-')
        sign = *p++ == '-' ? -1 : 1;
    int h = 0, m = 0, s = 0;
    if (!rule_number(p, 3, max_hours, &h))
        return false;
    if (*p == ':') {
        ++p;
        if (!rule_number(p, 2, 59, &m))
            return false;
        if (*p == ':') {
            ++p;
            if (!rule_number(p, 2, 59, &s))
                return false;
        }
    }
    *secs = sign * (h * 3600 + m * 60 + s);
    return true;
}

bool rule_date(const char *&p, base_tz_rule::date *d)
{
    int v = 0;
    if (*p == 'J') {
        ++p;
        if (!rule_number(p, 3, 365, &v) || v < 1)
            return false;
        d->kind = base_tz_rule::date::JULIAN1;
        d->day = v;
    } else if (*p == 'M') {
        ++p;
        int m = 0, w = 0, wd = 0;
        if (!rule_number(p, 2, 12, &m) || m < 1 || *p++ != '.' || !rule_number(p, 1, 5, &w) || w < 1 ||
            *p++ != '.' || !rule_number(p, 1, 6, &wd))
            return false;
        d->kind = base_tz_rule::date::MONTH;
        d->month = m;
        d->week = w;
        d->day = wd;
    } else if (rule_number(p, 3, 365, &v)) {
        d->kind = base_tz_rule::date::JULIAN0;
        d->day = v;
    } else {
        return false;
    }
    d->secs = 7200;
    if (*p == '/') {
        ++p;
        return rule_time(p, 167, &d->secs);
    }
    return true;
}

// The US rules, which glibc applies to a rule with daylight time but no
// dates when the zone folder has no "posixrules".
void rule_us_dates(base_tz_rule *r)
{
    r->start = {base_tz_rule::date::MONTH, 0, 3, 2, 7200};
    r->end = {base_tz_rule::date::MONTH, 0, 11, 1, 7200};
}

// Days of the year before month m (1 to 12).
int64_t days_before_month(int64_t year, int m)
{
    return base_days_from_civil(year, m, 1) - base_days_from_civil(year, 1, 1);
}

// The UTC second at which a date of the rule falls in year, with offset the
// local time it is written in. glibc counts the dates of every year up to
// 1970 from 1970-01-01, so that a rule has no daylight time before 1970 in
// the northern hemisphere (and all of it in the southern); that is kept.
int64_t rule_change(const base_tz_rule::date &d, int64_t year, int32_t offset)
{
    int64_t day = year > 1970 ? base_days_from_civil(year, 1, 1) : 0;
    switch (d.kind) {
    case base_tz_rule::date::JULIAN1:
        day += d.day - 1;
        if (d.day >= 60 && base_is_leap(year))
            day += 1;
        break;
    case base_tz_rule::date::JULIAN0:
        day += d.day;
        break;
    case base_tz_rule::date::MONTH: {
        day += days_before_month(year, d.month);
        // Weekday (0 Sunday) of the month's first day in the real year.
        int64_t first = base_days_from_civil(year, d.month, 1);
        int dow = static_cast<int>(((first % 7) + 7 + 4) % 7);
        int md = d.day - dow;
        if (md < 0)
            md += 7;
        int len = base_days_in_month(year, d.month);
        for (int i = 1; i < d.week; ++i) {
            if (md + 7 >= len)
                break;
            md += 7;
        }
        day += md;
        break;
    }
    }
    return day * SECS_PER_DAY - offset + d.secs;
}

// The UTC year of t.
int64_t utc_year(int64_t t)
{
    int64_t days = t / SECS_PER_DAY - (t % SECS_PER_DAY < 0 ? 1 : 0);
    int64_t y = 0;
    int m = 0, d = 0;
    base_civil_from_days(days, &y, &m, &d);
    return y;
}

const base_tz_type &rule_type_at(const base_tz_rule &r, int64_t t)
{
    if (!r.has_dst)
        return r.std_type;
    int64_t year = utc_year(t);
    int64_t start = rule_change(r.start, year, r.std_type.utoff);
    int64_t end = rule_change(r.end, year, r.dst_type.utoff);
    bool dst = start > end ? (t < end || t >= start) : (t >= start && t < end);
    return dst ? r.dst_type : r.std_type;
}

// ---- zones -------------------------------------------------------------------

// What glibc's tzname, timezone and daylight hold after reading a file:
// the names of the last transitions of each kind, and the offsets of the
// last standard and daylight transitions.
void describe_file(base_tz *z)
{
    const std::string *names[2] = {nullptr, nullptr};
    for (size_t i = z->transitions.size(); i > 0;) {
        const base_tz_type &ty = z->types[z->type_of[--i]];
        if (names[ty.isdst] == nullptr) {
            names[ty.isdst] = &ty.abbr;
            if (names[!ty.isdst] != nullptr)
                break;
        }
    }
    if (names[0] == nullptr)
        names[0] = &z->types[0].abbr;
    if (names[1] == nullptr)
        names[1] = names[0];
    z->std_name = *names[0];
    z->dst_name = *names[1];

    int32_t stdoff = 0, dstoff = 0;
    if (z->transitions.empty()) {
        stdoff = dstoff = z->types[0].utoff;
    } else {
        bool std_set = false, dst_set = false;
        for (size_t i = z->transitions.size(); i > 0 && !(std_set && dst_set);) {
            const base_tz_type &ty = z->types[z->type_of[--i]];
            if (!std_set && !ty.isdst) {
                std_set = true;
                stdoff = ty.utoff;
            } else if (!dst_set && ty.isdst) {
                dst_set = true;
                dstoff = ty.utoff;
            }
        }
        if (!dst_set)
            dstoff = stdoff;
    }
    z->daylight = stdoff != dstoff ? 1 : 0;
    z->timezone = -static_cast<long>(stdoff);
}

void describe_rule(base_tz *z)
{
    z->std_name = z->rule.std_type.abbr;
    z->dst_name = z->rule.has_dst ? z->rule.dst_type.abbr : z->rule.std_type.abbr;
    z->timezone = -static_cast<long>(z->rule.std_type.utoff);
    z->daylight = z->rule.has_dst && z->rule.dst_type.utoff != z->rule.std_type.utoff ? 1 : 0;
}

bool read_file(const char *path, std::vector<unsigned char> *out)
{
    base_file_ptr f(fopen(path, "rb"));
    if (f == nullptr)
        return false;
    out->resize(TZIF_MAX_FILE + 1);
    size_t n = fread(out->data(), 1, out->size(), f.get());
    if (n == 0 || n > TZIF_MAX_FILE || ferror(f.get()))
        return false;
    out->resize(n);
    return true;
}

bool is_absolute(const char *path)
{
    return path[0] == '/' || path[0] == '\\' ||
           (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':');
}

bool load_file(const char *name, const char *dir, base_tz *out)
{
    std::string path = is_absolute(name) || dir == nullptr ? std::string(name) : std::string(dir) + "/" + name;
    std::vector<unsigned char> data;
    return read_file(path.c_str(), &data) && base_tz_parse_tzif(data.data(), data.size(), out);
}

// The type in force at t; type_of index or the rule.
const base_tz_type &type_at(const base_tz &z, int64_t t)
{
    const size_t n = z.transitions.size();
    if (n == 0)
        return z.has_rule ? rule_type_at(z.rule, t) : z.types[0];
    if (t < z.transitions[0]) {
        for (const base_tz_type &ty : z.types)
            if (!ty.isdst)
                return ty;
        return z.types[0];
    }
    if (t >= z.transitions[n - 1]) {
        if (z.has_rule)
            return rule_type_at(z.rule, t);
        return z.types[z.type_of[n - 1]];
    }
    // The last transition at or before t.
    size_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        if (z.transitions[mid] <= t)
            lo = mid;
        else
            hi = mid;
    }
    return z.types[z.type_of[lo]];
}

// Breaks wall-clock seconds (UTC arithmetic) into tm. False when the year
// does not fit tm_year.
bool break_down(int64_t wall, struct tm *tm)
{
    int64_t days = wall / SECS_PER_DAY;
    int64_t secs = wall % SECS_PER_DAY;
    if (secs < 0) {
        secs += SECS_PER_DAY;
        days -= 1;
    }
    int64_t year = 0;
    int month = 0, mday = 0;
    base_civil_from_days(days, &year, &month, &mday);
    if (year - 1900 < INT32_MIN || year - 1900 > INT32_MAX)
        return false;
    *tm = {};
    tm->tm_year = static_cast<int>(year - 1900);
    tm->tm_mon = month - 1;
    tm->tm_mday = mday;
    tm->tm_hour = static_cast<int>(secs / 3600);
    tm->tm_min = static_cast<int>(secs / 60 % 60);
    tm->tm_sec = static_cast<int>(secs % 60);
    tm->tm_wday = static_cast<int>(((days % 7) + 7 + 4) % 7);
    tm->tm_yday = static_cast<int>(days - base_days_from_civil(year, 1, 1));
    return true;
}

// The wall-clock seconds of tm's fields (UTC arithmetic).
int64_t wall_of(const struct tm &tm)
{
    int64_t days = base_days_from_civil(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, 1) + tm.tm_mday - 1;
    return days * SECS_PER_DAY + int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

bool isdst_differ(int a, int b) { return (!a != !b) && a >= 0 && b >= 0; }

} // namespace

bool base_tz_check_tzif(const unsigned char *data, size_t size, std::string *why)
{
    if (data == nullptr)
        return fault(why, "it is empty");
    return tzif_read(data, size, true, nullptr, why);
}

bool base_tz_parse_tzif(const unsigned char *data, size_t size, base_tz *out, std::string *why)
{
    if (data == nullptr || out == nullptr)
        return fault(why, "it is empty");
    base_tz z;
    if (!tzif_read(data, size, false, &z, why))
        return false;
    describe_file(&z);
    z.name = out->name;
    *out = std::move(z);
    return true;
}

bool base_tz_parse_rule(const char *text, base_tz_rule *out)
{
    if (text == nullptr || out == nullptr)
        return false;
    base_tz_rule r;
    const char *p = text;
    int32_t west = 0;
    if (!rule_name(p, &r.std_type.abbr) || !rule_time(p, 24, &west))
        return false;
    r.std_type.utoff = -west;
    if (*p != '\0') {
        if (!rule_name(p, &r.dst_type.abbr))
            return false;
        r.has_dst = true;
        r.dst_type.isdst = true;
        r.dst_type.utoff = r.std_type.utoff + 3600;
        if (*p != ',' && *p != '\0') {
            if (!rule_time(p, 24, &west))
                return false;
            r.dst_type.utoff = -west;
        }
        rule_us_dates(&r);
        if (*p == ',') {
            ++p;
            if (!rule_date(p, &r.start) || *p++ != ',' || !rule_date(p, &r.end) || *p != '\0')
                return false;
        }
    }
    if (*p != '\0')
        return false;
    *out = r;
    return true;
}

void base_tz_utc(base_tz *out)
{
    base_tz z;
    z.name = out->name;
    z.types.push_back({0, false, "UTC"});
    z.std_name = z.dst_name = "UTC";
    *out = std::move(z);
}

base_tz_source base_tz_load(const char *tz_value, const char *zoneinfo_dir, base_tz *out)
{
    std::string value = tz_value != nullptr ? tz_value : "";
    out->name = value;
    // glibc reads an empty TZ as the zone "Universal".
    const char *name = value.empty() ? "Universal" : value.c_str();
    if (*name == ':')
        ++name;
    if (*name != '\0' && load_file(name, zoneinfo_dir, out))
        return base_tz_source::file;

    base_tz_rule r;
    if (*name != '\0' && base_tz_parse_rule(name, &r)) {
        base_tz z;
        z.name = value;
        z.types.push_back(r.std_type);
        z.rule = r;
        z.has_rule = true;
        describe_rule(&z);
        *out = std::move(z);
        return base_tz_source::rule;
    }
    // Neither: UTC, under the abbreviation the value starts with, as glibc
    // names it.
    base_tz_utc(out);
    const char *p = name;
    std::string abbr;
    out->std_name = rule_name(p, &abbr) ? abbr : std::string(value.empty() ? "UTC" : "");
    out->types[0].abbr = out->std_name;
    out->dst_name = "";
    return base_tz_source::unknown;
}

bool base_tz_localtime(const base_tz &zone, int64_t t, base_tz_local *out)
{
    if (out == nullptr || zone.types.empty())
        return false;
    const base_tz_type &ty = type_at(zone, t);
    if (!break_down(t + ty.utoff, &out->tm))
        return false;
    out->tm.tm_isdst = ty.isdst ? 1 : 0;
    out->utoff = ty.utoff;
    out->abbr = ty.abbr.c_str();
    return true;
}

// glibc's search: from the offset of the previous call, move t by the
// difference between the wanted wall clock and the one found until they
// agree; a spring-forward gap makes t oscillate between two values, and
// then the one on the far side is taken. A daylight flag asked for and not
// found is met with the offset of the nearest time that has it.
int64_t base_tz_mktime(const base_tz &zone, struct tm *tm, int64_t *guess)
{
    if (tm == nullptr || guess == nullptr || zone.types.empty())
        return -1;
    const int isdst = tm->tm_isdst;
    int sec_requested = tm->tm_sec;
    int sec = sec_requested < 0 ? 0 : (sec_requested > 59 ? 59 : sec_requested);

    // The wanted wall clock, months and years normalised first.
    int mon = tm->tm_mon;
    int mon_rem = mon % 12;
    int64_t year = int64_t{tm->tm_year} + 1900 + mon / 12 - (mon_rem < 0 ? 1 : 0);
    if (mon_rem < 0)
        mon_rem += 12;
    int64_t days = base_days_from_civil(year, mon_rem + 1, 1) + tm->tm_mday - 1;
    int64_t wall = days * SECS_PER_DAY + int64_t{tm->tm_hour} * 3600 + int64_t{tm->tm_min} * 60 + sec;

    auto local_at = [&zone](int64_t t, base_tz_local *l) { return base_tz_localtime(zone, t, l); };

    const int64_t t0 = wall + *guess;
    int64_t t = t0, t1 = t0, t2 = t0;
    bool dst2 = false;  // the daylight flag of t2
    base_tz_local l{};
    int remaining = 6;
    for (;;) {
        if (!local_at(t, &l))
            return -1;
        int64_t gt = t + (wall - wall_of(l.tm));
        if (gt == t)
            break;
        // Oscillating between t and t2: the wall clock falls into a gap.
        // Take t unless the flag is unknown and only t2 has daylight time,
        // or the flag asked for is t's own; a gap between two times of the
        // same flag asked for fails.
        bool dst = l.tm.tm_isdst != 0;
        if (t == t1 && t != t2 && (isdst < 0 ? dst2 <= dst : (isdst != 0) != dst))
            goto found;
        if (--remaining == 0)
            return -1;
        t1 = t2;
        t2 = t;
        t = gt;
        dst2 = dst;
    }

    if (isdst_differ(isdst, l.tm.tm_isdst)) {
        // The nearest time with the daylight flag asked for, a week apart
        // at most so that no daylight period is stepped over, up to about
        // 7 years each way (glibc 2.36's bound, measured: a probe 229057200
        // seconds away is made, one 229658400 away is not).
        const int dst_difference = (isdst == 0) - (l.tm.tm_isdst == 0);
        constexpr int64_t STRIDE = 601200;
        constexpr int64_t DELTA_BOUND = 228621600 + STRIDE;
        for (int64_t delta = STRIDE; delta < DELTA_BOUND; delta += STRIDE) {
            for (int direction = -1; direction <= 1; direction += 2) {
                int64_t ot = t + delta * direction;
                base_tz_local ol{};
                if (!local_at(ot, &ol))
                    return -1;
                if (!isdst_differ(isdst, ol.tm.tm_isdst)) {
                    int64_t gt = ot + (wall - wall_of(ol.tm));
                    if (!local_at(gt, &l))
                        return -1;
                    t = gt;
                    goto found;
                }
            }
        }
        // None nearby: assume daylight time is one hour ahead.
        t += 3600 * dst_difference;
        if (!local_at(t, &l))
            return -1;
    }

found:
    *guess = t - wall;
    if (sec_requested != l.tm.tm_sec) {
        int64_t adjust = (sec == 0 && l.tm.tm_sec == 60 ? 1 : 0) - sec + sec_requested;
        t += adjust;
        if (!local_at(t, &l))
            return -1;
    }
    *tm = l.tm;
    return t;
}

namespace {

// "<+0900>" for 32400 seconds east, and the POSIX offset "-9" or "-9:30"
// (west of UTC) that goes with it.
void rule_zone(std::string *rule, long minutes_east)
{
    // Windows keeps biases within a day; anything beyond is cut to it.
    long m = minutes_east < 0 ? -minutes_east : minutes_east;
    if (m > 24 * 60)
        m = 24 * 60;
    char name[48];
    snprintf(name, sizeof name, "<%c%02ld%02ld>", minutes_east < 0 ? '-' : '+', m / 60, m % 60);
    char off[48];
    if (m % 60 != 0)
        snprintf(off, sizeof off, "%s%ld:%02ld", minutes_east > 0 ? "-" : "", m / 60, m % 60);
    else
        snprintf(off, sizeof off, "%s%ld", minutes_east > 0 ? "-" : "", m / 60);
    *rule += name;
    *rule += off;
}

void rule_month_date(std::string *rule, const int date[4])
{
    char buf[48];
    snprintf(buf, sizeof buf, ",M%d.%d.%d/%d:%02d", date[0], date[1] < 1 ? 1 : (date[1] > 5 ? 5 : date[1]),
             date[2], date[3] / 100, date[3] % 100);
    *rule += buf;
}

} // namespace

std::string base_tz_rule_from_windows(long bias, long std_bias, long dst_bias, const int std_date[4],
                                      const int dst_date[4])
{
    std::string rule;
    rule_zone(&rule, -(bias + std_bias));
    if (std_date[0] == 0 || dst_date[0] == 0)
        return rule;
    // The local time of day travels as hour * 100 + minute.
    rule_zone(&rule, -(bias + dst_bias));
    rule_month_date(&rule, dst_date);
    rule_month_date(&rule, std_date);
    return rule;
}
