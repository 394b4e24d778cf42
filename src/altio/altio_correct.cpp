// Corrected times of the alerts. Every entry of the sorted list receives the
// time under which its alert is listed: the raw time shifted by its server's
// correction and read in its server's zone, or the marker of an unusable time,
// and the number it is ordered by.
//
// The correcting modes switch the process time zone and leave the last zone in
// force; nothing restores it, since the command ends soon after.

#include "altio/altio_correct.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "altio/altio_alert.h"
#include "altio/altio_sorted_alert.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "altshared/alttrace_values.h"
#include "base/base.h"
#include "base/base_time.h"
#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

namespace {

// A raw time that steps back by more than this into a repeated hour was
// raised after the clocks were put back; alerts that reach the log a little
// out of order step back by less.
constexpr int64_t STEP_BACK_MS = 60 * 1000;

// The lines about single alerts, as many as the alerts that have them.
alttrace_log_limit unknown_server_lines("unknown server");
alttrace_log_limit invalid_time_lines("invalid timeformat");
alttrace_log_limit twice_lines("occurs twice");
alttrace_log_limit never_lines("does not occur");
// And those about each server's zone, as many as the servers.
alttrace_log_limit zone_lines("[server] zone");
alttrace_log_limit timezone_lines("[server] TZ");

// Writes text as the corrected time of the entry's alert, beside the alert in
// the store, and points the entry at it; a time string always fits. ms is
// the number the alert is ordered by: the instant the text names, or the
// text's fields counted as UTC, which are read from the text when the caller
// gives ALTIO_NO_TIME. 0.
int altio_set_corrected_time(sorted_alert *entry, const char *text, int64_t ms = ALTIO_NO_TIME)
{
    altio_alert *alert = entry->alert;
    char *slot = alert->corrected_time;
    size_t len = strnlen(text, ALTIO_CORRECTED_SIZE - 1);
    memcpy(slot, text, len);
    slot[len] = '\0';
    entry->corrected_time = slot;
    if (ms == ALTIO_NO_TIME && !base_time_parse(slot, &ms))
        ms = ALTIO_NO_TIME;
    alert->ms = ms;
    return 0;
}

// Marks an entry to be left out: the marker time and skip 1.
int altio_set_unusable(sorted_alert *entry)
{
    entry->skip = 1;
    entry->alert->flags = 0;
    return altio_set_corrected_time(entry, VEKTIME_INVALID_STR);
}

// Flags an entry whose corrected time, written in the zone in force, is one
// that zone shows twice; wall is that time's fields counted as UTC
// (ALTIO_NO_TIME: none, nothing to flag).
void note_text_twice(sorted_alert *entry, int64_t wall)
{
    int kind = VEKTIME_LOCAL_ONCE;
    if (wall != ALTIO_NO_TIME && vektime_wall_kind(wall, &kind) == VEKTIME_OK && kind == VEKTIME_LOCAL_TWICE)
        entry->alert->flags |= ALTIO_TEXT_TWICE;
}

// What the last correction left out.
altio_left_out altio_left = {};

// What the last correction met at the changes of daylight saving time, per
// server of the list.
std::vector<altio_overlap_counts> altio_overlaps;

void altio_reset_counts(const server_names *names)
{
    altio_left = {};
    altio_overlaps.assign(names != nullptr && names->count > 0 ? static_cast<size_t>(names->count) : 0,
                          altio_overlap_counts{});
}

void altio_count_left_out(const altio_alert *alert, bool unknown_server)
{
    altio_left_out &l = altio_left;
    if (!unknown_server) {
        if (l.bad_time++ == 0) {
            snprintf(l.first_bad_time, sizeof l.first_bad_time, "%.*s", VEKTIME_STR_LEN, alert->raw_time());
            snprintf(l.first_bad_server, sizeof l.first_bad_server, "%s", alert->server_name());
        }
        return;
    }
    ++l.unknown;
    for (int32_t k = 0; k < l.names; ++k) {
        if (strncmp(l.servers[k].name, alert->server_name(), sizeof l.servers[k].name) == 0) {
            ++l.servers[k].alerts;
            return;
        }
    }
    if (l.names == ALTIO_LEFT_OUT_NAMES) {
        ++l.other_names;
        return;
    }
    snprintf(l.servers[l.names].name, sizeof l.servers[l.names].name, "%s", alert->server_name());
    l.servers[l.names++].alerts = 1;
}

// The usability test of every mode: the position of the alert's server in
// the list, or -1 when the alert is to be left out: its server is not in the
// list, or its raw time has not the shape of a time string or a field out of
// its calendar range. Both tests always run, and each failure writes its
// line, under the name of the mode (fn) that always wrote it and with the
// alert's position i where that mode shows one.
int32_t altio_usable_server(const char *fn, bool positioned, int32_t i, const altio_alert *alert,
                            const server_names *names, int64_t *raw_wall = nullptr)
{
    int32_t server = server_names_get_index(names->names, names->count, alert->server_name());
    if (server < 0) {
        if (positioned)
            ALT_LOG_LIMITED(unknown_server_lines, fn, VEKLOG_DETAIL, "[%d] unknown server[%s]", i,
                            alert->server_name());
        else
            ALT_LOG_LIMITED(unknown_server_lines, fn, VEKLOG_DETAIL, "unknown server[%s]", alert->server_name());
    }
    int64_t wall = ALTIO_NO_TIME;
    int chk = vektime_check_fields_ms(alert->raw_time(), &wall);
    if (raw_wall != nullptr)
        *raw_wall = wall;
    if (chk != 0) {
        if (positioned)
            ALT_LOG_LIMITED(invalid_time_lines, fn, VEKLOG_ERROR, "[%d] invalid timeformat[%s](%d)", i,
                            alert->raw_time(), chk);
        else
            ALT_LOG_LIMITED(invalid_time_lines, fn, VEKLOG_ERROR, "invalid timeformat[%s](%d)", alert->raw_time(),
                            chk);
    }
    if (server < 0 || chk != 0) {
        altio_count_left_out(alert, server < 0);
        return -1;
    }
    return server;
}

// The line of a raw time that could not be moved by offset in its zone. 1.
int altio_fail_shift(const altio_alert *alert, int32_t offset, int ret)
{
    ALT_ERROR("vektime_correct(%s, %d) failed(%d)", alert->raw_time(), offset, ret);
    alttrace_reason("the time %.23s of a %s alert cannot be moved by %d ms in its zone", alert->raw_time(),
                    alert->server_name(), offset);
    return 1;
}

// Shifts one usable alert's raw time by offset in the zone in force as the
// command always has (the C library's reading, under the daylight-saving
// override), and stores the copy. 0, or 1 after the failure line.
int altio_correct_one(sorted_alert *entry, const altio_alert *alert, int32_t offset)
{
    char corrected[VEKTIME_STR_SIZE] = {};
    int ret = vektime_correct(corrected, sizeof corrected, alert->raw_time(), offset, nullptr);
    if (ret != 0)
        return altio_fail_shift(alert, offset, ret);
    altio_set_corrected_time(entry, corrected);
    note_text_twice(entry, entry->alert->ms);
    return 0;
}

// ---- the repeated hour -----------------------------------------------------

// A raw time read in its zone. A time of a repeated hour keeps both of its
// instants until the server's order decides between them.
struct reading {
    int32_t pos;
    int64_t first;
    int64_t second;
    int64_t hint;      // the instant an import read with the alert, or ALTIO_NO_TIME
    uint8_t hint_flags;
    int64_t chosen;    // once decided
};

// The raw time of a usable alert as milliseconds of its wall clock.
int64_t raw_wall_ms(const altio_alert &alert)
{
    int64_t ms = 0;
    return base_time_parse(alert.raw_time(), &ms) ? ms : ALTIO_NO_TIME;
}

// Whether a step between two raw times of one server lies within a repeated
// hour and jumps by more than a moment: the step over the change of the
// clocks, which says nothing of the order of the file.
bool overlap_jump(const altio_alert &a, const altio_alert &b, int64_t wa, int64_t wb)
{
    return (a.flags & ALTIO_RAW_TWICE) != 0 && (b.flags & ALTIO_RAW_TWICE) != 0 &&
           (wa - wb > STEP_BACK_MS || wb - wa > STEP_BACK_MS);
}

// The order in which a server raised the alerts at positions (ascending),
// as far as the source tells: from the alert log, its numbers; from a file,
// the direction of the server's raw times in it, where a jump within a
// repeated hour counts against neither direction as long as other steps
// tell it. Returns 1 (ascending positions), -1 (descending) or 0 (unknown).
int raised_direction(const altio_alert *alerts, const std::vector<int32_t> &positions, altio_order order)
{
    if (order == altio_order::newest_first)
        return -1;
    int64_t up = 0;
    int64_t down = 0;
    int64_t jumps_up = 0;
    int64_t jumps_down = 0;
    int64_t previous = ALTIO_NO_TIME;
    for (size_t k = 0; k < positions.size(); ++k) {
        const altio_alert &a = alerts[positions[k]];
        int64_t w = raw_wall_ms(a);
        if (k > 0 && w != previous) {
            bool jump = overlap_jump(alerts[positions[k - 1]], a, previous, w);
            if (w > previous)
                ++(jump ? jumps_up : up);
            else
                ++(jump ? jumps_down : down);
        }
        previous = w;
    }
    if (up > 0 && down == 0)
        return 1;
    if (down > 0 && up == 0)
        return -1;
    if (up == 0 && down == 0 && jumps_up != jumps_down)
        return jumps_up > jumps_down ? 1 : -1;
    return 0;
}

// Whether the instant of a RawTime imported with its offset may stand for
// the raw time read in its zone (reading): an offset of a zone lies within
// a day of UTC, so an instant further off names another time altogether
// (and may lie outside the years a time can be written in).
bool raw_hint_usable(int64_t hint, int64_t reading)
{
    constexpr int64_t REACH = 26LL * 3600 * 1000;
    char text[BASE_TIME_STR_SIZE];
    return hint != ALTIO_NO_TIME && hint - reading <= REACH && reading - hint <= REACH && base_time_format(hint, text);
}

// The reading an instant of the import decides, or ALTIO_NO_TIME: a RawTime
// with its offset is that instant; a Time with its offset, written by a run
// with a correction of offset, picks the reading nearest to it.
int64_t hinted(const reading &r, int32_t offset)
{
    if ((r.hint_flags & ALTIO_HINT_RAW) != 0)
        return raw_hint_usable(r.hint, r.first) ? r.hint : ALTIO_NO_TIME;
    if ((r.hint_flags & ALTIO_HINT_TIME) != 0) {
        int64_t to_first = r.first + offset - r.hint;
        int64_t to_second = r.second + offset - r.hint;
        return (to_first < 0 ? -to_first : to_first) <= (to_second < 0 ? -to_second : to_second) ? r.first
                                                                                                : r.second;
    }
    return ALTIO_NO_TIME;
}

// Decides the readings of server s (ascending positions among the server's
// usable alerts at positions) and counts them. offset is the server's
// correction, for a Time of an import.
void decide_server(altio_alert *alerts, const std::vector<int32_t> &positions, std::vector<reading> &readings,
                   int32_t s, int32_t offset, altio_order order, const char *zone)
{
    if (readings.empty())
        return;
    altio_overlap_counts &counts = altio_overlaps[static_cast<size_t>(s)];
    int direction = raised_direction(alerts, positions, order);
    enum class why : uint8_t { pending, by_order, hint, undecided };
    std::vector<why> decided(readings.size(), why::pending);
    // The readings are in position order; a walk meets them in its own.
    auto reading_at = [&readings](int32_t pos) {
        auto it = std::lower_bound(readings.begin(), readings.end(), pos,
                                   [](const reading &r, int32_t p) { return r.pos < p; });
        return it != readings.end() && it->pos == pos ? static_cast<size_t>(it - readings.begin()) : SIZE_MAX;
    };
    for (size_t k = 0; k < readings.size(); ++k) {
        int64_t h = hinted(readings[k], offset);
        if (h != ALTIO_NO_TIME) {
            readings[k].chosen = h;
            decided[k] = why::hint;
        }
    }
    if (direction != 0) {
        // A stretch: alerts in a row, in the order raised, whose raw times lie
        // in a repeated hour. Those read as the first before a step back are
        // decided by that step; a stretch without one decides nothing, and
        // neither does one where an offset of the import puts an alert back
        // in the first reading after the second: the order found is not the
        // order the server raised them in.
        std::vector<size_t> stretch;
        bool second = false;
        bool stepped = false;
        bool contradicted = false;
        auto close = [&]() {
            for (size_t k : stretch) {
                if (decided[k] == why::pending)
                    decided[k] = stepped ? why::by_order : why::undecided;
                if (contradicted && decided[k] == why::by_order)
                    decided[k] = why::undecided;
            }
            stretch.clear();
            second = false;
            stepped = false;
            contradicted = false;
        };
        int64_t previous = ALTIO_NO_TIME;
        size_t n = positions.size();
        for (size_t step = 0; step < n; ++step) {
            int32_t pos = positions[direction > 0 ? step : n - 1 - step];
            const altio_alert &a = alerts[pos];
            int64_t w = raw_wall_ms(a);
            size_t k = (a.flags & ALTIO_RAW_TWICE) != 0 ? reading_at(pos) : SIZE_MAX;
            if (k == SIZE_MAX) {
                close();
                previous = w;
                continue;
            }
            reading &r = readings[k];
            if (decided[k] == why::hint) {
                if (r.chosen != r.first) {
                    second = true;
                    stepped = true;
                } else if (second) {
                    contradicted = true;
                }
            } else if (previous != ALTIO_NO_TIME && w < previous - STEP_BACK_MS) {
                second = true;
                stepped = true;
                r.chosen = r.second;
                decided[k] = why::by_order;
            } else if (second) {
                r.chosen = r.second;
                decided[k] = why::by_order;
            } else {
                r.chosen = r.first;
            }
            stretch.push_back(k);
            previous = w;
        }
        close();
    }
    for (size_t k = 0; k < readings.size(); ++k) {
        reading &r = readings[k];
        if (decided[k] == why::pending || decided[k] == why::undecided) {
            r.chosen = r.first;
            decided[k] = why::undecided;
        }
        altio_alert &a = alerts[r.pos];
        ++counts.twice;
        const char *taken = "the first";
        if (r.chosen != r.first) {
            a.flags |= ALTIO_RAW_SECOND;
            ++counts.second;
            taken = r.chosen == r.second ? "the second" : "the instant of its offset";
        }
        if (decided[k] == why::undecided) {
            a.flags |= ALTIO_RAW_UNDECIDED;
            ++counts.undecided;
        }
        if (decided[k] == why::hint)
            ++counts.hinted;
        ALT_LOG_LIMITED(twice_lines, __func__, VEKLOG_DETAIL, "[%d] %s occurs twice in %s: read as %s, %s", r.pos,
                        a.raw_time(), zone, taken,
                        decided[k] == why::hint       ? "as its import's offset tells"
                        : decided[k] == why::by_order ? "as the server's order tells"
                                                      : "which nothing told");
    }
}

// The usable positions of server s, ascending.
std::vector<int32_t> positions_of(const int32_t *servers, int32_t count, int32_t s)
{
    std::vector<int32_t> out;
    for (int32_t i = 0; i < count; ++i)
        if (servers[i] == s)
            out.push_back(i);
    return out;
}

// ---- the shift in a zone -------------------------------------------------------

// Shifts the usable alerts of server s (every server for -1) by their
// servers' corrections in the zone in force, as the plain correction always
// has, except that a raw time of a repeated hour is read as the server's
// order decides while the daylight-saving override is unset. Each entry gets
// its corrected time and is flagged when the zone shows that time twice.
// servers holds each alert's server (-1: unusable, already marked). 0, or 1
// after the failure lines.
int shift_in_zone(altio_alert *alerts, sorted_alert *list, const int32_t *servers, const int64_t *walls,
                  int32_t count, const server_names *names, const int32_t *values, int32_t only, altio_order order,
                  const char *zone)
{
    bool by_rules = vektime_get_isdst() == -1;
    std::vector<std::vector<reading>> pending(static_cast<size_t>(names->count));
    bool any_pending = false;
    for (int32_t i = 0; i < count; ++i) {
        int32_t s = servers[i];
        if (s < 0 || (only >= 0 && s != only))
            continue;
        sorted_alert *entry = &list[i];
        altio_alert *alert = &alerts[i];
        entry->alert = alert;
        entry->index = i;
        int32_t offset = values[s];
        int64_t hint = alert->ms;
        uint8_t hint_flags = alert->flags & (ALTIO_HINT_RAW | ALTIO_HINT_TIME);
        alert->flags = 0;
        if (offset == 0) {
            // Copied as it is: the server's clock, a time of its zone.
            altio_set_corrected_time(entry, alert->raw_time(), walls[i]);
            note_text_twice(entry, walls[i]);
            continue;
        }
        if (!by_rules) {
            if (altio_correct_one(entry, alert, offset) != 0)
                return 1;
            continue;
        }
        int64_t first = 0;
        int64_t other = 0;
        int kind = VEKTIME_LOCAL_ONCE;
        int ret = vektime_to_instant(alert->raw_time(), &first, &kind, &other);
        if (ret != 0)
            return altio_fail_shift(alert, offset, ret);
        if (kind == VEKTIME_LOCAL_NEVER) {
            alert->flags |= ALTIO_RAW_NEVER;
            ++altio_overlaps[static_cast<size_t>(s)].never;
            ALT_LOG_LIMITED(never_lines, __func__, VEKLOG_DETAIL,
                            "[%d] %s does not occur in %s: read as the conversion of the zone reads it", i,
                            alert->raw_time(), zone);
        }
        if (kind == VEKTIME_LOCAL_TWICE) {
            alert->flags |= ALTIO_RAW_TWICE;
            pending[static_cast<size_t>(s)].push_back({i, first, other, hint, hint_flags, first});
            any_pending = true;
            continue;
        }
        // The skipped hour is read as the C library has always read it, and
        // so is the second before 1970 in UTC, which its conversion cannot
        // tell from a failure and the command has always refused.
        if ((hint_flags & ALTIO_HINT_RAW) != 0 && !raw_hint_usable(hint, first))
            hint_flags = 0;
        bool as_always = kind == VEKTIME_LOCAL_NEVER || (first >= -1000 && first < 0);
        if (as_always && (hint_flags & ALTIO_HINT_RAW) == 0) {
            if (altio_correct_one(entry, alert, offset) != 0)
                return 1;
            continue;
        }
        int64_t instant = (hint_flags & ALTIO_HINT_RAW) != 0 ? hint : first;
        char corrected[VEKTIME_STR_SIZE] = {};
        int64_t wall = ALTIO_NO_TIME;
        ret = vektime_from_instant(corrected, sizeof corrected, instant + offset, &wall);
        if (ret != 0)
            return altio_fail_shift(alert, offset, ret);
        altio_set_corrected_time(entry, corrected, wall);
        note_text_twice(entry, alert->ms);
    }
    if (!any_pending)
        return 0;
    for (int32_t s = 0; s < names->count; ++s) {
        std::vector<reading> &readings = pending[static_cast<size_t>(s)];
        if (readings.empty())
            continue;
        decide_server(alerts, positions_of(servers, count, s), readings, s, values[s], order, zone);
        for (const reading &r : readings) {
            char corrected[VEKTIME_STR_SIZE] = {};
            int64_t wall = ALTIO_NO_TIME;
            int ret = vektime_from_instant(corrected, sizeof corrected, r.chosen + values[s], &wall);
            if (ret != 0)
                return altio_fail_shift(&alerts[r.pos], values[s], ret);
            altio_set_corrected_time(&list[r.pos], corrected, wall);
            note_text_twice(&list[r.pos], alerts[r.pos].ms);
        }
    }
    return 0;
}

// Makes the zone of server s (the command's zone for null) the process zone
// and logs it. 0, or 1 after the failure lines.
int altio_use_server_zone(const server_names *names, const time_correction_values *values, int32_t s)
{
    const char *zone = values->tz_names != nullptr ? values->tz_names[s] : nullptr;
    int ret = zone != nullptr ? vektime_set_tzname(zone) : vektime_set_command_zone();
    if (ret != 0) {
        if (zone != nullptr)
            ALT_ERROR("vektime_set_tzname(%s) failed(%d)", zone, ret);
        else
            ALT_ERROR("vektime_set_command_zone() failed(%d)", ret);
        alttrace_reason("the time zone \"%s\" cannot be used (result %d)", zone != nullptr ? zone : values->convert_to,
                        ret);
        return 1;
    }
    altio_log_timezone(names->names[s]);
    if (zone != nullptr)
        ALT_LOG_LIMITED(zone_lines, __func__, VEKLOG_INFO, "[%s] zone: %s", names->names[s], zone);
    else
        ALT_LOG_LIMITED(zone_lines, __func__, VEKLOG_INFO, "[%s] zone: %s (the command's zone)", names->names[s],
                        values->convert_to);
    return 0;
}

// Reads the raw times of server s's usable alerts in the zone in force into
// instants, the readings of a repeated hour decided by the server's order,
// and moves them by the server's correction. 0, or 1 after the failure
// lines.
int altio_read_server_times(altio_alert *alerts, const int32_t *servers, int64_t *instants, int32_t count,
                            const server_names *names, const time_correction_values *values, int32_t s,
                            altio_order order)
{
    const char *zone = values->tz_names != nullptr && values->tz_names[s] != nullptr ? values->tz_names[s]
                                                                                     : values->convert_to;
    std::vector<reading> readings;
    for (int32_t i = 0; i < count; i++) {
        if (servers[i] != s)
            continue;
        altio_alert &alert = alerts[i];
        int64_t hint = alert.ms;
        uint8_t hint_flags = alert.flags & (ALTIO_HINT_RAW | ALTIO_HINT_TIME);
        alert.flags = 0;
        int64_t ms = 0;
        int64_t other = 0;
        int kind = VEKTIME_LOCAL_ONCE;
        int ret = vektime_to_instant(alert.raw_time(), &ms, &kind, &other);
        if (ret != 0) {
            ALT_ERROR("vektime_to_instant(%s) failed(%d)", alert.raw_time(), ret);
            alttrace_reason("the time %.23s of a %s alert cannot be read in its zone %s", alert.raw_time(),
                            names->names[s], zone);
            return 1;
        }
        if (kind == VEKTIME_LOCAL_TWICE) {
            alert.flags |= ALTIO_RAW_TWICE;
            readings.push_back({i, ms, other, hint, hint_flags, ms});
            continue;
        }
        if (kind == VEKTIME_LOCAL_NEVER) {
            alert.flags |= ALTIO_RAW_NEVER;
            ++altio_overlaps[static_cast<size_t>(s)].never;
            ALT_LOG_LIMITED(never_lines, __func__, VEKLOG_DETAIL,
                            "[%d] %s does not occur in %s: read with the offset before the change", i,
                            alert.raw_time(), zone);
        }
        instants[i] = (hint_flags & ALTIO_HINT_RAW) != 0 && raw_hint_usable(hint, ms) ? hint : ms;
    }
    decide_server(alerts, positions_of(servers, count, s), readings, s, values->values[s], order, zone);
    for (const reading &r : readings)
        instants[r.pos] = r.chosen;
    for (int32_t i = 0; i < count; i++)
        if (servers[i] == s)
            instants[i] += values->values[s];
    return 0;
}

// The correction arrays are indexed by server position, so a record must
// cover every server of the list before it is used.
bool altio_values_cover(const server_names *names, const time_correction_values *values)
{
    if (values->count < names->count) {
        ALT_ERROR("time correction value insufficient(expected:%d, actual:%d)", names->count,
                  values->count);
        return false;
    }
    return true;
}

// Marks the unusable alerts and looks up the server of every alert once,
// into servers; each entry is given its alert and position. 0, or 1.
int mark_unusable(const char *fn, bool positioned, altio_alert *alerts, sorted_alert *list, int32_t count,
                  const server_names *names, int32_t *servers, int64_t *walls = nullptr)
{
    for (int32_t i = 0; i < count; i++) {
        sorted_alert *entry = &list[i];
        entry->index = i;
        entry->alert = &alerts[i];
        servers[i] = altio_usable_server(fn, positioned, i, &alerts[i], names, walls != nullptr ? &walls[i] : nullptr);
        if (servers[i] < 0 && altio_set_unusable(entry) != 0)
            return 1;
    }
    return 0;
}

// The side arrays of every alert's server and raw time as milliseconds of
// its wall clock; false (logged, with the reason) when memory is exhausted.
bool side_arrays(int32_t count, base_heap_ptr<int32_t[]> &servers, base_heap_ptr<int64_t[]> &walls)
{
    size_t room = count > 0 ? static_cast<size_t>(count) : 1;
    servers.reset(static_cast<int32_t *>(malloc(room * sizeof(int32_t))));
    walls.reset(static_cast<int64_t *>(malloc(room * sizeof(int64_t))));
    if (!servers || !walls) {
        ALT_ERROR("malloc(%zu) failed(%d)", room * (sizeof(int32_t) + sizeof(int64_t)), errno);
        alttrace_reason("no memory to correct the times of %d alerts; give a smaller -m", count);
        return false;
    }
    return true;
}

} // namespace

void altio_log_timezone(const char *label)
{
    pfspec_tz_info zone = pfspec_tz_describe(false);
    ALT_LOG_LIMITED(timezone_lines, __func__, VEKLOG_INFO,
                    "[%s] TZ: %s, tzname(0): %s, tzname(1): %s, timezone: %ld, daylight: %d",
                    label != nullptr ? label : "-", zone.tz != nullptr ? zone.tz : "-", zone.std_name, zone.dst_name,
                    zone.offset, zone.daylight);
}

int altio_time_correct_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values, altio_order order)
{
    if (alerts == nullptr || list == nullptr || names == nullptr)
        return 1;
    int ret = 0;
    if (values == nullptr) {
        ret = altio_no_time_correct_alerts(alerts, list, count, names);
        ALT_INFO("no time correct(%d)", ret);
        return ret;
    }
    if (!altio_values_cover(names, values))
        return 1;
    if (values->convert_to != nullptr) {
        ret = altio_time_convert_alerts(alerts, list, count, names, values, order);
        ALT_INFO("zone converting time correct(%d)", ret);
        return ret;
    }
    if (time_correction_values_is_system_wide(values, names->count) != 0) {
        const char *zone_name =
            values->count > 0 && values->tz_names != nullptr ? values->tz_names[0] : nullptr;
        ret = altio_time_correct_alerts_with_tz(alerts, list, count, names, values->values, zone_name, order);
        ALT_INFO("system wide time correct(%d)", ret);
    } else {
        ret = altio_time_correct_alerts_with_tzs(alerts, list, count, names, values, order);
        ALT_INFO("server specific time correct(%d)", ret);
    }
    return ret;
}

int altio_no_time_correct_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                                 const server_names *names)
{
    altio_reset_counts(names);
    if (alerts == nullptr || list == nullptr || names == nullptr)
        return 1;
    for (int32_t i = 0; i < count; i++) {
        sorted_alert *entry = &list[i];
        altio_alert *alert = &alerts[i];
        entry->index = i;
        entry->alert = alert;

        int64_t wall = ALTIO_NO_TIME;
        bool usable = altio_usable_server(__func__, true, i, alert, names, &wall) >= 0;
        if (!usable) {
            if (altio_set_unusable(entry) != 0)
                return 1;
            continue;
        }
        // The server's own clock, shown as it is: a time of the repeated
        // hour of the zone it is read in names two instants.
        alert->flags = 0;
        if (altio_set_corrected_time(entry, alert->raw_time(), wall) != 0)
            return 1;
        note_text_twice(entry, wall);
    }
    return 0;
}

int altio_time_correct_alerts_with_tz(altio_alert *alerts, sorted_alert *list, int32_t count,
                                      const server_names *names, const int32_t *values,
                                      const char *zone_name, altio_order order)
{
    altio_reset_counts(names);
    if (alerts == nullptr || list == nullptr || names == nullptr || values == nullptr)
        return 1;
    if (zone_name != nullptr) {
        int ret = vektime_set_tzname(zone_name);
        if (ret != 0) {
            ALT_ERROR("vektime_set_tzname(%s) failed(%d)", zone_name, ret);
            alttrace_reason("the time zone \"%s\" cannot be used (result %d)", zone_name, ret);
            return 1;
        }
        altio_log_timezone("ALL SERVER");
    }

    base_heap_ptr<int32_t[]> servers;
    base_heap_ptr<int64_t[]> walls;
    if (!side_arrays(count, servers, walls))
        return 1;
    if (mark_unusable(__func__, false, alerts, list, count, names, servers.get(), walls.get()) != 0)
        return 1;
    return shift_in_zone(alerts, list, servers.get(), walls.get(), count, names, values, -1, order,
                         zone_name != nullptr ? zone_name : pfspec_tz_command_name());
}

// Each server's alerts are shifted in its own zone, one zone change per
// server; the server of each alert is looked up once, in the first pass.
int altio_time_correct_alerts_with_tzs(altio_alert *alerts, sorted_alert *list, int32_t count,
                                       const server_names *names, const time_correction_values *values,
                                       altio_order order)
{
    altio_reset_counts(names);
    if (alerts == nullptr || list == nullptr || names == nullptr || values == nullptr ||
        values->values == nullptr || values->tz_names == nullptr)
        return 1;
    if (!altio_values_cover(names, values))
        return 1;

    base_heap_ptr<int32_t[]> servers;
    base_heap_ptr<int64_t[]> walls;
    if (!side_arrays(count, servers, walls))
        return 1;
    if (mark_unusable(__func__, true, alerts, list, count, names, servers.get(), walls.get()) != 0)
        return 1;

    for (int32_t s = 0; s < names->count; s++) {
        // A server without a zone of its own ("local" in a zone list) is in
        // the zone the command started in, TZ unset again if it was.
        const char *zone_name = values->tz_names[s];
        int ret = zone_name != nullptr ? vektime_set_tzname(zone_name) : vektime_set_command_zone();
        if (ret != 0) {
            alttrace_reason("the time zone \"%s\" cannot be used (result %d)", zone_name != nullptr ? zone_name : "",
                            ret);
            ALT_ERROR("vektime_set_tzname(%s) failed(%d)", zone_name != nullptr ? zone_name : "(null)",
                      ret);
            return 1;
        }
        altio_log_timezone(names->names[s]);
        if (shift_in_zone(alerts, list, servers.get(), walls.get(), count, names, values->values, s, order,
                          zone_name != nullptr ? zone_name : pfspec_tz_command_name()) != 0)
            return 1;
    }
    return 0;
}

// Three passes: the unusable alerts are marked and every alert's server is
// looked up once; then, zone by zone, each server's raw times become instants
// (one zone change per server, so that the zone cache keeps serving); then,
// in the command's zone or in UTC, the instants become the corrected times.
int altio_time_convert_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values, altio_order order)
{
    altio_reset_counts(names);
    if (alerts == nullptr || list == nullptr || names == nullptr || values == nullptr ||
        values->values == nullptr || values->convert_to == nullptr)
        return 1;
    if (!altio_values_cover(names, values))
        return 1;

    size_t room = count > 0 ? static_cast<size_t>(count) : 1;
    base_heap_ptr<int32_t[]> servers(static_cast<int32_t *>(malloc(room * sizeof(int32_t))));
    base_heap_ptr<int64_t[]> instants(static_cast<int64_t *>(malloc(room * sizeof(int64_t))));
    if (!servers || !instants) {
        ALT_ERROR("malloc(%zu) failed(%d)", room * (sizeof(int32_t) + sizeof(int64_t)), errno);
        alttrace_reason("no memory to convert the times of %d alerts; give a smaller -m", count);
        return 1;
    }

    if (mark_unusable(__func__, true, alerts, list, count, names, servers.get()) != 0)
        return 1;

    for (int32_t s = 0; s < names->count; s++) {
        if (altio_use_server_zone(names, values, s) != 0 ||
            altio_read_server_times(alerts, servers.get(), instants.get(), count, names, values, s, order) != 0)
            return 1;
    }

    const bool utc = values->write_utc != 0;
    int ret = vektime_set_command_zone();
    if (ret != 0) {
        ALT_ERROR("vektime_set_command_zone() failed(%d)", ret);
        alttrace_reason("the time zone \"%s\" cannot be used (result %d)", values->convert_to, ret);
        return 1;
    }
    altio_log_timezone("COMMAND");
    ALT_INFO("[COMMAND] zone: %s%s", values->convert_to, utc ? ", times written in UTC" : "");
    for (int32_t i = 0; i < count; i++) {
        if (servers[i] < 0)
            continue;
        char corrected[VEKTIME_STR_SIZE] = {};
        int64_t wall = ALTIO_NO_TIME;
        ret = utc ? (base_time_format(instants[i], corrected) ? VEKTIME_OK : VEKTIME_ERR_LOCALTIME)
                  : vektime_from_instant(corrected, sizeof corrected, instants[i], &wall);
        if (ret != 0) {
            ALT_ERROR("vektime_from_instant(%s, %d) failed(%d)", alerts[i].raw_time(), values->values[servers[i]], ret);
            alttrace_reason("the time %.23s of a %s alert, moved by %d ms, cannot be written in %s",
                            alerts[i].raw_time(),
                            names->names[servers[i]], values->values[servers[i]], utc ? "UTC" : values->convert_to);
            return 1;
        }
        if (altio_set_corrected_time(&list[i], corrected, instants[i]) != 0)
            return 1;
        if (!utc)
            note_text_twice(&list[i], wall);
    }
    long long twice = 0;
    long long never = 0;
    for (const altio_overlap_counts &c : altio_overlaps) {
        twice += c.twice;
        never += c.never;
    }
    ALT_INFO("zone edges: %lld at a time shown twice, %lld skipped", twice, never);
    return 0;
}

const std::vector<altio_overlap_counts> &altio_time_overlaps() { return altio_overlaps; }

const altio_left_out &altio_time_left_out() { return altio_left; }

namespace {

// How count alerts that cannot be placed fare.
const char *left_out_fate(int64_t count, bool listed)
{
    if (listed)
        return count == 1 ? "is listed as not placed on the timeline" : "are listed as not placed on the timeline";
    return count == 1 ? "was left out" : "were left out";
}

// Makes zone (null: the command's) the process zone; 0 or the result of the
// time routines.
int use_zone(const char *zone)
{
    return zone != nullptr ? vektime_set_tzname(zone) : vektime_set_command_zone();
}

// The UTC offset of the zone in force at the instant ms; false when the
// instant cannot be shown in it.
bool offset_at(int64_t ms, int64_t *offset)
{
    char text[VEKTIME_STR_SIZE] = {};
    int64_t wall = 0;
    if (vektime_from_instant(text, sizeof text, ms) != VEKTIME_OK || !base_time_parse(text, &wall))
        return false;
    *offset = wall - ms;
    return true;
}

} // namespace

int altio_time_zone_difference_at(const char *zone, const char *reference, int64_t ms, int64_t *difference)
{
    int64_t own = 0;
    int64_t other = 0;
    bool ok = use_zone(zone) == VEKTIME_OK && offset_at(ms, &own) && use_zone(reference) == VEKTIME_OK &&
              offset_at(ms, &other);
    if (vektime_set_command_zone() != VEKTIME_OK || !ok)
        return 1;
    *difference = own - other;
    return 0;
}

int altio_time_zone_differences(const sorted_alert *list, int32_t count, const server_names *names,
                                const char *const *zones, const char *reference,
                                std::vector<altio_zone_difference> *out)
{
    out->clear();
    if (list == nullptr || names == nullptr || zones == nullptr || count <= 0)
        return 0;
    size_t room = static_cast<size_t>(count);
    base_heap_ptr<int32_t[]> servers(static_cast<int32_t *>(malloc(room * sizeof(int32_t))));
    base_heap_ptr<int64_t[]> walls(static_cast<int64_t *>(malloc(room * sizeof(int64_t))));
    base_heap_ptr<int64_t[]> instants(static_cast<int64_t *>(malloc(room * sizeof(int64_t))));
    base_heap_ptr<int64_t[]> own(static_cast<int64_t *>(malloc(room * sizeof(int64_t))));
    if (!servers || !walls || !instants || !own)
        return 1;
    // One walk over the alerts' texts, which lie apart in the store; the
    // passes below read only these arrays.
    for (int32_t i = 0; i < count; ++i) {
        const altio_alert *a = list[i].alert;
        servers[i] = list[i].skip == 0 && a != nullptr ? server_names_get_index(names->names, names->count,
                                                                                a->server_name())
                                                       : -1;
        if (servers[i] >= 0 && !base_time_parse(a->raw_time(), &walls[i]))
            servers[i] = -1;
    }
    // A zone keeps one offset over nearly every hour: each hour is measured
    // at its two ends once, and only an hour whose ends differ is read alert
    // by alert. The list comes in time order, so the hours repeat.
    constexpr int64_t HOUR = 3600 * 1000;
    struct hour_memo {
        int64_t hour = INT64_MIN;
        bool steady = false;
        int64_t offset = 0;
    };
    auto floor_hour = [](int64_t ms) { return ms >= 0 ? ms / HOUR : -((-ms + HOUR - 1) / HOUR); };
    int failed = 0;
    // Each server's alerts in its zone: their instants and the offset then.
    for (int32_t s = 0; s < names->count && failed == 0; ++s) {
        if (use_zone(zones[s]) != VEKTIME_OK) {
            failed = 1;
            break;
        }
        hour_memo memo;
        for (int32_t i = 0; i < count; ++i) {
            if (servers[i] != s)
                continue;
            int64_t wall = walls[i];
            int64_t hour = floor_hour(wall);
            if (hour != memo.hour) {
                int64_t lo = 0;
                int64_t hi = 0;
                int kind_lo = VEKTIME_LOCAL_NEVER;
                int kind_hi = VEKTIME_LOCAL_NEVER;
                bool ok = vektime_wall_to_instant(hour * HOUR, &lo, &kind_lo) == VEKTIME_OK &&
                          vektime_wall_to_instant(hour * HOUR + HOUR - 1, &hi, &kind_hi) == VEKTIME_OK;
                memo.hour = hour;
                memo.offset = hour * HOUR - lo;
                memo.steady = ok && kind_lo == VEKTIME_LOCAL_ONCE && kind_hi == VEKTIME_LOCAL_ONCE &&
                              hour * HOUR + HOUR - 1 - hi == memo.offset;
            }
            if (memo.steady) {
                own[i] = memo.offset;
                instants[i] = wall - memo.offset;
                continue;
            }
            int kind = VEKTIME_LOCAL_ONCE;
            if (vektime_wall_to_instant(wall, &instants[i], &kind) != VEKTIME_OK) {
                servers[i] = -1;
                continue;
            }
            own[i] = wall - instants[i];
        }
    }
    // The reference zone's offset at the same instants.
    if (failed == 0 && use_zone(reference) != VEKTIME_OK)
        failed = 1;
    // One memo per server: the list is in the order of the written times,
    // which are wall-clock times of each server's own zone.
    std::vector<hour_memo> memos(static_cast<size_t>(names->count));
    for (int32_t i = 0; i < count && failed == 0; ++i) {
        if (servers[i] < 0)
            continue;
        hour_memo &memo = memos[static_cast<size_t>(servers[i])];
        int64_t t = instants[i];
        int64_t hour = floor_hour(t);
        if (hour != memo.hour) {
            int64_t lo = 0;
            int64_t hi = 0;
            memo.hour = hour;
            memo.steady = offset_at(hour * HOUR, &lo) && offset_at(hour * HOUR + HOUR - 1, &hi) && lo == hi;
            memo.offset = lo;
        }
        int64_t other = memo.offset;
        if (!memo.steady && !offset_at(t, &other))
            continue;
        int64_t difference = own[i] - other;
        auto row = std::find_if(out->begin(), out->end(), [&](const altio_zone_difference &d) {
            return d.server == servers[i] && d.difference_ms == difference;
        });
        try {
            if (row == out->end())
                out->push_back({servers[i], difference, 1});
            else
                ++row->alerts;
        } catch (const std::exception &) {
            failed = 1;
        }
    }
    if (vektime_set_command_zone() != VEKTIME_OK)
        failed = 1;
    if (failed != 0)
        out->clear();
    return failed;
}

void altio_time_explain_left_out(const char *where, bool listed)
{
    const altio_left_out &l = altio_left;
    if (l.unknown > 0) {
        char names[1200] = {};
        size_t used = 0;
        for (int32_t k = 0; k < l.names; ++k) {
            int n = snprintf(names + used, sizeof names - used, "%s\"%s\" %lld", k > 0 ? ", " : "",
                             l.servers[k].name, static_cast<long long>(l.servers[k].alerts));
            if (n < 0 || static_cast<size_t>(n) >= sizeof names - used)
                break;
            used += static_cast<size_t>(n);
        }
        if (l.other_names > 0)
            snprintf(names + used, sizeof names - used, ", and %lld of other servers",
                     static_cast<long long>(l.other_names));
        alttrace_reason("%lld alert%s not in %s %s: %s", static_cast<long long>(l.unknown),
                        l.unknown == 1 ? " of a server" : "s of servers", where, left_out_fate(l.unknown, listed),
                        names);
    }
    if (l.bad_time > 0)
        alttrace_reason("%lld alert%s %s, since %s no valid time (the first: \"%s\" of %s); a valid time is "
                        "YYYY/MM/DD hh:mm:ss.mmm with every field in its calendar range",
                        static_cast<long long>(l.bad_time), l.bad_time == 1 ? "" : "s",
                        left_out_fate(l.bad_time, listed), l.bad_time == 1 ? "its time is" : "their times are",
                        l.first_bad_time, l.first_bad_server);
}
