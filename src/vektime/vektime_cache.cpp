// The zone cache of the time routines: conversions between calendar and
// local time answered from measured stretches of constant UTC offset, with
// the results of the C library's own conversions, bit for bit.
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

#include "vektime/vektime_cache.h"

#include <cstdio>
#include <cstring>

#include "pfspec/pfspec.h"
#include "base/base_time.h"

namespace {

constexpr int64_t VEKTIME_SECS_PER_DAY = 86400;

// The broken-down time as seconds of a clock that knows no zone: what the
// fields would mean in UTC. Fields need not be in range.
int64_t vektime_naive_seconds(const struct tm *tm)
{
    return base_days_from_civil(static_cast<int64_t>(tm->tm_year) + 1900, tm->tm_mon + 1,
                                   tm->tm_mday) *
               VEKTIME_SECS_PER_DAY +
           static_cast<int64_t>(tm->tm_hour) * 3600 + tm->tm_min * 60 + tm->tm_sec;
}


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

struct vektime_cache_state {
    bool ready;            // snapshot taken and spans belong to the zone in force
    bool disabled;         // the zone counts leap seconds
    char zone[VEKTIME_TZNAME_MAX + 1];
    bool zone_set;         // zone holds the name last given to vektime_set_tzname
    bool zone_is_command;  // with zone_set: the zone last set is the command's own
    pfspec_env_snapshot env;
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
    base_days_from_civil(VEKTIME_CACHE_MIN_YEAR, 1, 1) * VEKTIME_SECS_PER_DAY;
constexpr int64_t VEKTIME_CACHE_HI =
    base_days_from_civil(VEKTIME_CACHE_MAX_YEAR + 1, 1, 1) * VEKTIME_SECS_PER_DAY;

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
    (void)pfspec_mktime(&copy);
}

// Makes sure the spans belong to the zone in force. A TZ changed behind our
// back is taken up the way mktime takes it up, by re-reading it.
void vektime_cache_sync()
{
    if (vektime_cache.ready && pfspec_tz_env_unchanged(vektime_cache.env))
        return;
    if (vektime_cache.ready) {
        // The zone changed under us. mktime would re-read TZ now; a guess owed
        // to it can no longer be replayed in the old zone and is dropped.
        pfspec_tz_reread();
        vektime_cache.zone_set = false;
        vektime_cache.guess_pending = false;
    }
    vektime_cache_forget_spans();
    vektime_cache.env = pfspec_tz_env_take();
    vektime_cache.ready = true;
}

// Offset of the zone at calendar time t (local minus calendar seconds, as
// localtime_r gives it). False when localtime_r fails. *leap is set when t is
// the inserted second of a zone that counts leap seconds.
bool vektime_probe(int64_t t, int64_t *off, bool *leap)
{
    struct tm tm {};
    if (!pfspec_localtime(t, &tm))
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

    const pfspec_tz_vars saved = pfspec_tz_vars_save();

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

    pfspec_tz_vars_restore(saved);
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
           tm->tm_mday <= base_days_in_month(year, tm->tm_mon + 1) && tm->tm_hour >= 0 &&
           tm->tm_hour <= 23 && tm->tm_min >= 0 && tm->tm_min <= 59 && tm->tm_sec >= 0 &&
           tm->tm_sec <= 59;
}

} // namespace

int vektime_cache_mktime(struct tm *tm, int64_t *sec)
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
    int64_t t = pfspec_mktime(tm);
    if (t == -1)
        return VEKTIME_ERR_MKTIME;
    *sec = t;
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

bool vektime_cache_localtime(int64_t t, vektime_fields *f)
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
        base_civil_from_days(days, &f->year, &f->month, &f->day);
        f->hour = static_cast<int>(rem / 3600);
        f->min = static_cast<int>(rem / 60 % 60);
        f->sec = static_cast<int>(rem % 60);
        return true;
    }
    vektime_cache.stats.misses++;
    struct tm tm {};
    if (!pfspec_localtime(t, &tm))
        return false;
    f->year = static_cast<int64_t>(tm.tm_year) + 1900;
    f->month = tm.tm_mon + 1;
    f->day = tm.tm_mday;
    f->hour = tm.tm_hour;
    f->min = tm.tm_min;
    f->sec = tm.tm_sec;
    return true;
}

namespace {

// The local seconds of tm with its month brought into 0 to 11 first, the
// rest normalised by plain arithmetic as mktime normalises it: day 0 is the
// last of the month before, hour 24 the next day's midnight.
int64_t vektime_normalised_local(const struct tm *tm)
{
    struct tm n = *tm;
    int64_t years = n.tm_mon >= 0 ? n.tm_mon / 12 : -((11 - static_cast<int64_t>(n.tm_mon)) / 12);
    n.tm_mon = static_cast<int>(n.tm_mon - years * 12);
    int64_t year = static_cast<int64_t>(n.tm_year) + 1900 + years;
    return base_days_from_civil(year, n.tm_mon + 1, 1) * VEKTIME_SECS_PER_DAY +
           (static_cast<int64_t>(n.tm_mday) - 1) * VEKTIME_SECS_PER_DAY + static_cast<int64_t>(n.tm_hour) * 3600 +
           static_cast<int64_t>(n.tm_min) * 60 + n.tm_sec;
}

// Distance of the probes from the first guess: far enough that a change of
// offset next to the local time lies between them (offsets of one zone differ
// by a day at most), near enough that no second change does.
constexpr int64_t VEKTIME_EDGE_PROBE = 2 * VEKTIME_SECS_PER_DAY;

// The calendar times that local time shows, found from the offsets in force
// two days either side of it: a candidate local - off counts when the zone
// really has the offset off there. false when a probe fails.
bool vektime_probe_instant(int64_t local, int64_t *sec, int *kind, int64_t *other)
{
    int64_t guess_off = 0;
    if (!vektime_probe(local, &guess_off, nullptr))
        return false;
    const int64_t guess = local - guess_off;
    int64_t offs[3] = {};
    if (!vektime_probe(guess - VEKTIME_EDGE_PROBE, &offs[0], nullptr) || !vektime_probe(guess, &offs[1], nullptr) ||
        !vektime_probe(guess + VEKTIME_EDGE_PROBE, &offs[2], nullptr))
        return false;
    int64_t found[3] = {};
    int n = 0;
    for (int64_t off : offs) {
        int64_t candidate = local - off;
        int64_t real = 0;
        if (!vektime_probe(candidate, &real, nullptr))
            return false;
        bool seen = false;
        for (int i = 0; i < n; i++)
            seen = seen || found[i] == candidate;
        if (real == off && !seen)
            found[n++] = candidate;
    }
    if (n == 0) {
        // Skipped: the offset before the change reads it past the change.
        *kind = VEKTIME_LOCAL_NEVER;
        *sec = local - offs[0];
        *other = local - offs[2];
        return true;
    }
    int64_t lo = found[0];
    int64_t hi = found[0];
    for (int i = 1; i < n; i++) {
        lo = found[i] < lo ? found[i] : lo;
        hi = found[i] > hi ? found[i] : hi;
    }
    *kind = n == 1 ? VEKTIME_LOCAL_ONCE : VEKTIME_LOCAL_TWICE;
    *sec = lo;
    *other = hi;
    return true;
}

} // namespace

int vektime_cache_instant(const struct tm *tm, int64_t *sec, int *kind, int64_t *other)
{
    vektime_cache_sync();
    vektime_cache.conversions++;
    struct tm plain_tm = *tm;
    plain_tm.tm_isdst = -1;
    const bool plain = vektime_fields_plain(&plain_tm);
    const int64_t local = plain ? vektime_naive_seconds(&plain_tm) : vektime_normalised_local(&plain_tm);
    if (plain) {
        const vektime_span *s = vektime_find_local(local);
        if (s != nullptr) {
            *sec = local - s->off;
            *other = *sec;
            *kind = VEKTIME_LOCAL_ONCE;
            vektime_cache.stats.hits++;
            return VEKTIME_OK;
        }
    }
    vektime_cache.stats.misses++;
    const pfspec_tz_vars saved = pfspec_tz_vars_save();
    bool ok = vektime_probe_instant(local, sec, kind, other);
    pfspec_tz_vars_restore(saved);
    if (!ok)
        return VEKTIME_ERR_MKTIME;
    // As for mktime: measure where no span knows the time yet, or where its
    // span's window ran out; next to a change of offset measuring again would
    // not help.
    if (plain) {
        const vektime_span *s = vektime_find_calendar(*sec);
        if (s == nullptr || (local < s->llo && s->llo_at_window) || (local >= s->lhi && s->lhi_at_window))
            (void)vektime_fill(*sec);
    }
    return VEKTIME_OK;
}

int vektime_cache_set_zone(const char *zone_name)
{
    // mktime's guess carries over into the next zone; give it the value it
    // would have after a plain run in this one.
    vektime_cache_sync();
    vektime_flush_guess();
    const bool command = zone_name == nullptr;
    bool same = vektime_cache.zone_set && vektime_cache.zone_is_command == command &&
                (command || strcmp(vektime_cache.zone, zone_name) == 0);

    if ((command ? pfspec_tz_set_command() : pfspec_tz_set(zone_name)) != 0) {
        vektime_cache.ready = false;
        vektime_cache.zone_set = false;
        return VEKTIME_ERR_PUTENV;
    }

    if (!same)
        vektime_cache_forget_spans();
    snprintf(vektime_cache.zone, sizeof vektime_cache.zone, "%s", command ? "" : zone_name);
    vektime_cache.zone_set = true;
    vektime_cache.zone_is_command = command;
    vektime_cache.env = pfspec_tz_env_take();
    vektime_cache.ready = true;
    return VEKTIME_OK;
}

vektime_cache_stats vektime_get_cache_stats()
{
    return vektime_cache.stats;
}
