// Time strings of the alert log and the cluster API, read and written as
// wall-clock times of the process time zone.
//
// The zone, the daylight-saving override and the "TZ=" buffer are process-wide
// and unprotected: the commands that use these routines are single-threaded,
// and the zone is switched deliberately while alerts are corrected.
//
// A run corrects up to millions of time stamps, nearly all of them in stretches
// of time where the zone keeps one UTC offset. The conversions therefore go
// through a small cache of such stretches, measured with the C library's own
// calendar-to-local conversion, and fall back to mktime/localtime_r for
// everything the cache cannot answer with certainty (see "Cached conversions"
// below). The results are those of the plain conversions, bit for bit.

#include "vektime/vektime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The process environment, read only to notice a TZ that was changed without
// vektime_set_tzname (see vektime_env_unchanged).
extern "C" char **environ;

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

constexpr int64_t VEKTIME_SECS_PER_DAY = 86400;

// ---- calendar arithmetic -------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12), the
// calendar that mktime and localtime_r use.
constexpr int64_t vektime_days_from_civil(int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The date of a day count from 1970-01-01; the inverse of the above.
void vektime_civil_from_days(int64_t days, int64_t *year, int *month, int *day)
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

bool vektime_is_leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int vektime_days_in_month(int64_t year, int month)
{
    static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && vektime_is_leap(year) ? 29 : DAYS[month - 1];
}

// The broken-down time as seconds of a clock that knows no zone: what the
// fields would mean in UTC. Fields need not be in range.
int64_t vektime_naive_seconds(const struct tm *tm)
{
    return vektime_days_from_civil(static_cast<int64_t>(tm->tm_year) + 1900, tm->tm_mon + 1,
                                   tm->tm_mday) *
               VEKTIME_SECS_PER_DAY +
           static_cast<int64_t>(tm->tm_hour) * 3600 + tm->tm_min * 60 + tm->tm_sec;
}

// ---- cached conversions ----------------------------------------------------
//
// A span is a stretch [lo, hi) of calendar seconds over which localtime_r
// gives local = calendar + off. Inside it, the calendar-to-local conversion is
// plain arithmetic. The local-to-calendar conversion is answered from a span
// only for local times [llo, lhi) that have exactly one calendar time, so that
// no guess of mktime's can lead it to a different one: never in or next to a
// daylight-saving gap or overlap.
//
// Spans are measured around a time t0 by probing localtime_r every
// VEKTIME_PROBE_STEP seconds over t0 +- VEKTIME_WINDOW, and by bisecting to the
// second where the offset changes. This rests on two properties of zones:
//   - the offset never changes and changes back within one probe step (one
//     hour; the closest changes in the tz database lie about four days apart,
//     a TZ rule would need a daylight time shorter than an hour);
//   - two offsets of one zone differ by less than VEKTIME_OFFSET_SPREAD (the
//     TZ syntax allows offsets up to 24:59:59 east or west).
// Zones that count leap seconds ("right/...") are noticed and not cached: their
// 23:59:60 cannot be written as calendar + offset.
//
// mktime keeps the offset of its last result as the first guess of its next
// call, which decides between the two readings of a time in an overlap. Calls
// answered from the cache do not update that guess, so before the C library
// is asked again (or the zone changes) the last cached answer is replayed
// through mktime; a sequence of calls thus gives what mktime alone would give.
//
// Only vektime_set_tzname is expected to change the zone; a TZ changed behind
// its back is noticed cheaply through the environment's entries and handled
// as mktime would handle it (it re-reads TZ on every call).

constexpr int64_t VEKTIME_PROBE_STEP = 3600;
constexpr int64_t VEKTIME_WINDOW = 8 * VEKTIME_SECS_PER_DAY;
constexpr int64_t VEKTIME_OFFSET_SPREAD = 50 * 3600;
constexpr int VEKTIME_CACHE_SLOTS = 8;
// Years the cache serves; far enough inside what localtime_r can represent
// that a whole probe window always converts.
constexpr int VEKTIME_CACHE_MIN_YEAR = 1800;
constexpr int VEKTIME_CACHE_MAX_YEAR = 9000;
// Changes of offset a window can hold: at most one per probe step.
constexpr int VEKTIME_MAX_PIECES = static_cast<int>(2 * VEKTIME_WINDOW / VEKTIME_PROBE_STEP) + 2;
// Measuring a span costs a few hundred localtime_r calls. Input that keeps
// jumping between far-apart times would measure on nearly every call, so new
// spans are measured only while they stay rare against the conversions in the
// zone in force.
constexpr uint64_t VEKTIME_FILL_ALLOWANCE = 16;
constexpr uint64_t VEKTIME_CONVERSIONS_PER_FILL = 512;

struct vektime_span {
    int64_t lo;
    int64_t hi;
    int64_t off;
    int64_t llo;
    int64_t lhi;
    // Whether llo (lhi) was set by the edge of the probe window rather than by
    // a change of offset: local times beyond it are worth a new measurement.
    bool llo_at_window;
    bool lhi_at_window;
};

// A piece of a probe window with one offset: [start, end).
struct vektime_piece {
    int64_t start;
    int64_t end;
    int64_t off;
};

// What identifies the environment's TZ entry, so that a change can be noticed
// without scanning the environment on every call.
struct vektime_env_snapshot {
    char **env;
    size_t count;
    char *last;
    ptrdiff_t tz_index;
    char *tz_entry;
};

struct vektime_cache_state {
    bool ready;            // snapshot taken and spans belong to the zone in force
    bool disabled;         // the zone counts leap seconds
    char zone[VEKTIME_TZNAME_MAX + 1];
    bool zone_set;         // zone holds the name last given to vektime_set_tzname
    vektime_env_snapshot env;
    vektime_span spans[VEKTIME_CACHE_SLOTS];
    int used;
    int next;
    int last_hit;
    uint64_t conversions;
    uint64_t fills;
    // mktime's guess to replay: the last local time answered from the cache.
    bool guess_pending;
    struct tm guess_tm;
    vektime_cache_stats stats;
};

vektime_cache_state vektime_cache;

constexpr int64_t VEKTIME_CACHE_LO =
    vektime_days_from_civil(VEKTIME_CACHE_MIN_YEAR, 1, 1) * VEKTIME_SECS_PER_DAY;
constexpr int64_t VEKTIME_CACHE_HI =
    vektime_days_from_civil(VEKTIME_CACHE_MAX_YEAR + 1, 1, 1) * VEKTIME_SECS_PER_DAY;

vektime_env_snapshot vektime_env_take()
{
    vektime_env_snapshot snap{environ, 0, nullptr, -1, nullptr};
    if (environ == nullptr)
        return snap;
    for (char **p = environ; *p != nullptr; p++) {
        if (strncmp(*p, "TZ=", 3) == 0 && snap.tz_index < 0) {
            snap.tz_index = p - environ;
            snap.tz_entry = *p;
        }
        snap.count++;
    }
    if (snap.count > 0)
        snap.last = environ[snap.count - 1];
    return snap;
}

// True when the environment still holds the TZ entry of the snapshot. setenv,
// putenv and unsetenv replace, add or move entry pointers, which this sees; it
// errs on the side of "changed" (moving any entry counts).
bool vektime_env_unchanged(const vektime_env_snapshot &snap)
{
    if (environ != snap.env)
        return false;
    if (environ == nullptr)
        return true;
    if (environ[snap.count] != nullptr)
        return false;
    if (snap.count > 0 && environ[snap.count - 1] != snap.last)
        return false;
    return snap.tz_index < 0 || environ[snap.tz_index] == snap.tz_entry;
}

void vektime_cache_forget_spans()
{
    vektime_cache.used = 0;
    vektime_cache.next = 0;
    vektime_cache.last_hit = 0;
    vektime_cache.disabled = false;
    vektime_cache.conversions = 0;
    vektime_cache.fills = 0;
}

// Gives mktime the guess it would have had if every call so far had reached
// it: the offset of the last local time answered from the cache. That time has
// one calendar time only, so mktime finds it again whatever its guess was.
void vektime_flush_guess()
{
    if (!vektime_cache.guess_pending)
        return;
    vektime_cache.guess_pending = false;
    struct tm copy = vektime_cache.guess_tm;
    (void)mktime(&copy);
}

// Makes sure the spans belong to the zone in force. A TZ changed behind our
// back is taken up the way mktime takes it up, by re-reading it.
void vektime_cache_sync()
{
    if (vektime_cache.ready && vektime_env_unchanged(vektime_cache.env))
        return;
    if (vektime_cache.ready) {
        // The zone changed under us. mktime would re-read TZ now; a guess owed
        // to it can no longer be replayed in the old zone and is dropped.
        tzset();
        vektime_cache.zone_set = false;
        vektime_cache.guess_pending = false;
    }
    vektime_cache_forget_spans();
    vektime_cache.env = vektime_env_take();
    vektime_cache.ready = true;
}

// Offset of the zone at calendar time t (local minus calendar seconds, as
// localtime_r gives it). False when localtime_r fails. *leap is set when t is
// the inserted second of a zone that counts leap seconds.
bool vektime_probe(int64_t t, int64_t *off, bool *leap)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    if (localtime_r(&tt, &tm) == nullptr)
        return false;
    *off = vektime_naive_seconds(&tm) - t;
    if (leap != nullptr)
        *leap = tm.tm_sec == 60;
    return true;
}

// Finds the second in (before, after] where the offset turns into after_off,
// given that it is before_off at before and changes once in between. 0 found,
// -1 a probe failed or showed a third offset (the zone changes faster than the
// probe step assumes).
int vektime_bisect(int64_t before, int64_t before_off, int64_t after, int64_t after_off,
                   int64_t *at)
{
    int64_t lo = before;
    int64_t hi = after;
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        int64_t off = 0;
        if (!vektime_probe(mid, &off, nullptr))
            return -1;
        if (off == after_off)
            hi = mid;
        else if (off == before_off)
            lo = mid;
        else
            return -1;
    }
    *at = hi;
    return 0;
}

// A change found at boundary x is the second after an inserted leap second
// when x - 1 shows 23:59:60: such a zone is left to the C library.
bool vektime_boundary_is_leap(int64_t x, bool *failed)
{
    int64_t off = 0;
    bool leap = false;
    if (!vektime_probe(x - 1, &off, &leap)) {
        *failed = true;
        return false;
    }
    return leap;
}

// Measures the offsets of the window around t0 into pieces, oldest first.
// Returns the number of pieces, or -1 when the window cannot be measured
// (a probe failed, the zone counts leap seconds or changes too fast).
int vektime_measure_window(int64_t t0, int64_t off0, vektime_piece *pieces)
{
    const int64_t wlo = t0 - VEKTIME_WINDOW;
    const int64_t whi = t0 + VEKTIME_WINDOW;

    // Boundaries before t0 (newest first), then after t0 (oldest first), with
    // the offset that starts at each.
    int64_t back_at[VEKTIME_MAX_PIECES];
    int64_t back_prev_off[VEKTIME_MAX_PIECES];
    int nback = 0;
    int64_t fwd_at[VEKTIME_MAX_PIECES];
    int64_t fwd_off[VEKTIME_MAX_PIECES];
    int nfwd = 0;
    bool failed = false;

    int64_t p = t0;
    int64_t p_off = off0;
    while (p > wlo) {
        int64_t q = p - VEKTIME_PROBE_STEP < wlo ? wlo : p - VEKTIME_PROBE_STEP;
        int64_t q_off = 0;
        if (!vektime_probe(q, &q_off, nullptr))
            return -1;
        if (q_off != p_off) {
            int64_t x = 0;
            if (vektime_bisect(q, q_off, p, p_off, &x) != 0 || nback >= VEKTIME_MAX_PIECES)
                return -1;
            if (vektime_boundary_is_leap(x, &failed))
                vektime_cache.disabled = true;
            if (vektime_cache.disabled || failed)
                return -1;
            back_at[nback] = x;
            back_prev_off[nback] = q_off;
            nback++;
        }
        p = q;
        p_off = q_off;
    }

    p = t0;
    p_off = off0;
    while (p < whi) {
        int64_t q = p + VEKTIME_PROBE_STEP > whi ? whi : p + VEKTIME_PROBE_STEP;
        int64_t q_off = 0;
        if (!vektime_probe(q, &q_off, nullptr))
            return -1;
        if (q_off != p_off) {
            int64_t x = 0;
            if (vektime_bisect(p, p_off, q, q_off, &x) != 0 || nfwd >= VEKTIME_MAX_PIECES)
                return -1;
            if (vektime_boundary_is_leap(x, &failed))
                vektime_cache.disabled = true;
            if (vektime_cache.disabled || failed)
                return -1;
            fwd_at[nfwd] = x;
            fwd_off[nfwd] = q_off;
            nfwd++;
        }
        p = q;
        p_off = q_off;
    }

    int n = 0;
    int64_t start = wlo;
    for (int i = nback - 1; i >= 0; i--) {
        pieces[n++] = {start, back_at[i], back_prev_off[i]};
        start = back_at[i];
    }
    int64_t off = off0;
    for (int i = 0; i < nfwd; i++) {
        pieces[n++] = {start, fwd_at[i], off};
        start = fwd_at[i];
        off = fwd_off[i];
    }
    pieces[n++] = {start, whi + 1, off};
    return n;
}

// Measures the span around calendar time t0 and stores it in the cache.
// Returns the span, or none when t0 is outside the years served or the window
// cannot be measured. Restores the C library's zone variables, which
// localtime_r updates as a side effect, so that measuring leaves no trace.
const vektime_span *vektime_fill(int64_t t0)
{
    if (vektime_cache.disabled || t0 < VEKTIME_CACHE_LO + VEKTIME_WINDOW ||
        t0 >= VEKTIME_CACHE_HI - VEKTIME_WINDOW)
        return nullptr;
    if (vektime_cache.fills >= VEKTIME_FILL_ALLOWANCE + vektime_cache.conversions / VEKTIME_CONVERSIONS_PER_FILL)
        return nullptr;
    vektime_cache.fills++;
    vektime_cache.stats.fills++;

    char *saved_tzname[2] = {tzname[0], tzname[1]};
    long saved_timezone = timezone;
    int saved_daylight = daylight;

    const vektime_span *result = nullptr;
    int64_t off0 = 0;
    bool leap = false;
    static vektime_piece pieces[2 * VEKTIME_MAX_PIECES + 1];
    int n = -1;
    if (vektime_probe(t0, &off0, &leap) && !leap)
        n = vektime_measure_window(t0, off0, pieces);
    if (n > 0) {
        const int64_t wlo = t0 - VEKTIME_WINDOW;
        const int64_t whi = t0 + VEKTIME_WINDOW;
        int main_piece = 0;
        while (main_piece < n && !(pieces[main_piece].start <= t0 && t0 < pieces[main_piece].end))
            main_piece++;
        const vektime_piece &m = pieces[main_piece];
        vektime_span span{};
        span.lo = m.start;
        // The window's last second is left out: a leap second there would show
        // no change inside the window.
        span.hi = m.end > whi ? whi : m.end;
        span.off = m.off;
        // Local times of the span that no other piece maps to, and far enough
        // from the window's edges that no time outside it can map to them.
        int64_t llo = span.lo + span.off;
        int64_t lhi = span.hi + span.off;
        for (int i = 0; i < n; i++) {
            if (i == main_piece || pieces[i].off == span.off)
                continue;
            if (i < main_piece && pieces[i].end + pieces[i].off > llo)
                llo = pieces[i].end + pieces[i].off;
            if (i > main_piece && pieces[i].start + pieces[i].off < lhi)
                lhi = pieces[i].start + pieces[i].off;
        }
        span.llo_at_window = llo <= wlo + VEKTIME_OFFSET_SPREAD + span.off;
        if (span.llo_at_window)
            llo = wlo + VEKTIME_OFFSET_SPREAD + span.off;
        span.lhi_at_window = lhi >= whi - VEKTIME_OFFSET_SPREAD + span.off + 1;
        if (span.lhi_at_window)
            lhi = whi - VEKTIME_OFFSET_SPREAD + span.off + 1;
        if (lhi < llo)
            lhi = llo;
        span.llo = llo;
        span.lhi = lhi;

        int slot = vektime_cache.next;
        vektime_cache.spans[slot] = span;
        vektime_cache.next = (slot + 1) % VEKTIME_CACHE_SLOTS;
        if (vektime_cache.used < VEKTIME_CACHE_SLOTS)
            vektime_cache.used++;
        vektime_cache.last_hit = slot;
        result = &vektime_cache.spans[slot];
    }

    tzname[0] = saved_tzname[0];
    tzname[1] = saved_tzname[1];
    timezone = saved_timezone;
    daylight = saved_daylight;
    return result;
}

const vektime_span *vektime_find_calendar(int64_t t)
{
    const vektime_span *s = &vektime_cache.spans[vektime_cache.last_hit];
    if (vektime_cache.used > 0 && s->lo <= t && t < s->hi)
        return s;
    for (int i = 0; i < vektime_cache.used; i++) {
        s = &vektime_cache.spans[i];
        if (s->lo <= t && t < s->hi) {
            vektime_cache.last_hit = i;
            return s;
        }
    }
    return nullptr;
}

const vektime_span *vektime_find_local(int64_t local)
{
    const vektime_span *s = &vektime_cache.spans[vektime_cache.last_hit];
    if (vektime_cache.used > 0 && s->llo <= local && local < s->lhi)
        return s;
    for (int i = 0; i < vektime_cache.used; i++) {
        s = &vektime_cache.spans[i];
        if (s->llo <= local && local < s->lhi) {
            vektime_cache.last_hit = i;
            return s;
        }
    }
    return nullptr;
}

// True when every field is in its usual range and the year is served, so that
// the fields are one local time and need no normalisation.
bool vektime_fields_plain(const struct tm *tm)
{
    int64_t year = static_cast<int64_t>(tm->tm_year) + 1900;
    return year >= VEKTIME_CACHE_MIN_YEAR && year <= VEKTIME_CACHE_MAX_YEAR && tm->tm_mon >= 0 &&
           tm->tm_mon <= 11 && tm->tm_mday >= 1 &&
           tm->tm_mday <= vektime_days_in_month(year, tm->tm_mon + 1) && tm->tm_hour >= 0 &&
           tm->tm_hour <= 23 && tm->tm_min >= 0 && tm->tm_min <= 59 && tm->tm_sec >= 0 &&
           tm->tm_sec <= 59;
}

// The local-to-calendar conversion with mktime's results: from the cache when
// the override leaves the choice to the zone and the local time has a single
// calendar time, else from mktime itself. 0 with *sec, or 5 when mktime fails
// (including its -1 for the second before 1970 in UTC).
int vektime_mktime(struct tm *tm, int64_t *sec)
{
    vektime_cache_sync();
    vektime_cache.conversions++;
    bool plain = tm->tm_isdst == -1 && vektime_fields_plain(tm);
    int64_t local = plain ? vektime_naive_seconds(tm) : 0;
    if (plain) {
        const vektime_span *s = vektime_find_local(local);
        if (s != nullptr && local - s->off != -1) {
            *sec = local - s->off;
            vektime_cache.guess_pending = true;
            vektime_cache.guess_tm = *tm;
            vektime_cache.stats.hits++;
            return VEKTIME_OK;
        }
    }
    vektime_cache.stats.misses++;
    vektime_flush_guess();
    time_t t = mktime(tm);
    if (t == static_cast<time_t>(-1))
        return VEKTIME_ERR_MKTIME;
    *sec = static_cast<int64_t>(t);
    // Measure the span of a plain local time that no span knows yet, or that
    // lies beyond what its span's window could vouch for. A span that did not
    // answer for another reason means the time is next to a change of offset,
    // where measuring again would not help.
    if (plain) {
        const vektime_span *s = vektime_find_calendar(*sec);
        if (s == nullptr || (local < s->llo && s->llo_at_window) || (local >= s->lhi && s->lhi_at_window))
            (void)vektime_fill(*sec);
    }
    return VEKTIME_OK;
}

// Broken-down local time of calendar time t as localtime_r gives it: year,
// month 1-12, day, hour, minute, second. False when localtime_r fails.
struct vektime_fields {
    int64_t year;
    int month;
    int day;
    int hour;
    int min;
    int sec;
};

bool vektime_localtime(int64_t t, vektime_fields *f)
{
    vektime_cache_sync();
    vektime_cache.conversions++;
    const vektime_span *s = vektime_find_calendar(t);
    if (s == nullptr)
        s = vektime_fill(t);
    if (s != nullptr) {
        vektime_cache.stats.hits++;
        int64_t local = t + s->off;
        int64_t days = local / VEKTIME_SECS_PER_DAY;
        int64_t rem = local % VEKTIME_SECS_PER_DAY;
        if (rem < 0) {
            rem += VEKTIME_SECS_PER_DAY;
            days--;
        }
        vektime_civil_from_days(days, &f->year, &f->month, &f->day);
        f->hour = static_cast<int>(rem / 3600);
        f->min = static_cast<int>(rem / 60 % 60);
        f->sec = static_cast<int>(rem % 60);
        return true;
    }
    vektime_cache.stats.misses++;
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    if (localtime_r(&tt, &tm) == nullptr)
        return false;
    f->year = static_cast<int64_t>(tm.tm_year) + 1900;
    f->month = tm.tm_mon + 1;
    f->day = tm.tm_mday;
    f->hour = tm.tm_hour;
    f->min = tm.tm_min;
    f->sec = tm.tm_sec;
    return true;
}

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
        for (const auto &sep : VEKTIME_SEPARATORS)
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
    return vektime_mktime(tm, sec);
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

    vektime_fields local{};
    if (!vektime_localtime(sec + carry, &local))
        return VEKTIME_ERR_LOCALTIME;
    vektime_format(out, size, local, static_cast<int>(new_msec));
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
// The cached offsets are kept when the name is the one already in force.
int vektime_set_tzname(const char *zone_name)
{
    if (zone_name == nullptr)
        return VEKTIME_ERR_PARAM;
    if (strnlen(zone_name, VEKTIME_TZNAME_MAX + 1) > VEKTIME_TZNAME_MAX)
        return VEKTIME_ERR_TZLEN;
    // mktime's guess carries over into the next zone; give it the value it
    // would have after a plain run in this one.
    vektime_cache_sync();
    vektime_flush_guess();
    bool same = vektime_cache.zone_set && strcmp(vektime_cache.zone, zone_name) == 0;

    memset(vektime_tzbuf, 0, sizeof vektime_tzbuf);
    snprintf(vektime_tzbuf, sizeof vektime_tzbuf, "TZ=%s", zone_name);
    if (putenv(vektime_tzbuf) != 0) {
        vektime_cache.ready = false;
        vektime_cache.zone_set = false;
        return VEKTIME_ERR_PUTENV;
    }
    tzset();

    if (!same)
        vektime_cache_forget_spans();
    snprintf(vektime_cache.zone, sizeof vektime_cache.zone, "%s", zone_name);
    vektime_cache.zone_set = true;
    vektime_cache.env = vektime_env_take();
    vektime_cache.ready = true;
    return VEKTIME_OK;
}

// Stores the daylight flag for every later local-to-calendar conversion.
void vektime_set_isdst(int32_t isdst)
{
    vektime_isdst = isdst;
}

// Counters of the conversion cache since the process started.
vektime_cache_stats vektime_get_cache_stats()
{
    return vektime_cache.stats;
}
