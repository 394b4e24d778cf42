// --convert-zones in the frame: the record that carries the conversion, the
// clock errors of -c now, and what the run tells about the zones.

#include "alttrace/alttrace_zones.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_correct.h"
#include "altio/altio_sorted_alert.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_srvtime.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "altshared/alttrace_values.h"
#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

namespace {

// The zone of each server, as many as the servers.
alttrace_log_limit server_zone_lines("zone of");

// The zone whose wall clock server k's times are read in.
const char *server_zone(const time_correction_values *values, int32_t k)
{
    // A null tz_names means no zone list was attached, and a null entry means that server was
    // given "local"; both fall back to the command's own zone.
    const char *zone = values->tz_names != nullptr ? values->tz_names[k] : nullptr;
    // The fallback reads convert_to, which alttrace_zones_prepare fills in, so this helper gives a
    // usable name only after that assignment.
    return zone != nullptr ? zone : values->convert_to;
}

// "1 h", "30 min", "1 h 30 min" of a difference of UTC offsets (its
// magnitude; seconds only where an offset has them).
std::string amount_text(int64_t ms)
{
    // The sign is dropped first and any part below a second is cut off. For -5400000 ms, s is
    // 5400, which splits into h = 1, m = 30 and sec = 0, and the text is "1 h 30 min".
    int64_t s = (ms < 0 ? -ms : ms) / 1000;
    char buf[64];
    int64_t h = s / 3600;
    int64_t m = s / 60 % 60;
    int64_t sec = s % 60;
    std::string out;
    if (h > 0) {
        snprintf(buf, sizeof buf, "%lld h", static_cast<long long>(h));
        out += buf;
    }
    // The leading blank is added only when hours were written, so 1800000 ms gives "30 min" with
    // nothing before it.
    if (m > 0) {
        snprintf(buf, sizeof buf, "%s%lld min", out.empty() ? "" : " ", static_cast<long long>(m));
        out += buf;
    }
    // The out.empty() test makes a difference below one second come out as "0 s" rather than as an
    // empty text.
    if (sec > 0 || out.empty()) {
        snprintf(buf, sizeof buf, "%s%lld s", out.empty() ? "" : " ", static_cast<long long>(sec));
        out += buf;
    }
    return out;
}

const char *plural(long long n) { return n == 1 ? "" : "s"; }

// The lines of each server's alerts whose raw times fell in a repeated or a
// skipped hour of its zone.
void explain_overlaps(const alttrace_params *params, const time_correction_values *values)
{
    const server_names *names = params->server_names.get();
    const std::vector<altio_overlap_counts> &overlaps = altio_time_overlaps();
    // The loop stops at the shorter of the two lists, so a server without an overlap entry gets no
    // line and the vector is not read past its end.
    for (int32_t k = 0; k < names->count && static_cast<size_t>(k) < overlaps.size(); ++k) {
        const altio_overlap_counts &c = overlaps[static_cast<size_t>(k)];
        // The record may be null here, since a run without corrections also reaches this point.
        // That is why the command's zone is asked for directly instead of through server_zone.
        const char *zone = values != nullptr && values->tz_names != nullptr && values->tz_names[k] != nullptr
                               ? values->tz_names[k]
                               : pfspec_tz_command_name();
        const char *name = names->names[k];
        if (c.twice > 0) {
            long long twice = c.twice;
            long long second = c.second;
            long long undecided = c.undecided;
            // The three groups are disjoint and add up to twice: with twice = 10, second = 4 and
            // undecided = 1, first is 5. Undecided alerts are also read as the first of the two,
            // but they are told separately.
            long long first = twice - second - undecided;
            if (undecided == twice) {
                alttrace_reason("%s: %lld alert%s at %s %s shows twice (the hour its clocks are put back), "
                                "which nothing tells apart: read as the first of the two",
                                name, twice, plural(twice), twice == 1 ? "a time" : "times", zone);
            } else {
                // rest stays empty when every alert was decided, so the final %s of the reason
                // line then adds nothing.
                char rest[160] = {};
                if (undecided > 0)
                    snprintf(rest, sizeof rest, "; %lld that nothing tells apart read as the first", undecided);
                long long hinted = c.hinted;
                // Picks the wording by how many decided alerts were settled by UTC offsets. With
                // twice = 10 and undecided = 1, hinted = 0 names the order alone, 9 the offsets
                // alone, and 4 both. Each of the three texts must keep exactly one %s, because the
                // same snprintf call below fills in the server name for whichever is chosen.
                const char *told = hinted == 0 ? "as the order %s raised them in tells"
                                   : hinted == twice - undecided ? "as the UTC offsets of %s's records in the file tell"
                                                                 : "as the order %s raised them in and the UTC "
                                                                   "offsets of the file tell";
                char by[200];
                snprintf(by, sizeof by, told, name);
                alttrace_reason("%s: %lld alert%s at times %s shows twice (the hour its clocks are put back): %lld "
                                "read as the first of the two and %lld as the second, %s%s",
                                name, twice, plural(twice), zone, first, second, by, rest);
            }
        }
        // Skipped times are told only for a converting run, while the repeated times above are
        // told for every run.
        if (c.never > 0 && params->convert_zones)
            alttrace_reason("%s: %lld alert%s at %s %s skips (the hour its clocks go forward), read with the "
                            "offset before the change",
                            name, static_cast<long long>(c.never), plural(c.never),
                            c.never == 1 ? "a time" : "times", zone);
    }
}

// The written times that the zone they are written in shows twice.
void explain_written_twice(const alttrace_params *params, const time_correction_values *values,
                           const sorted_alert *shown, int32_t count)
{
    long long twice = 0;
    // Entries marked as skipped or without an alert are left out, so the count covers only alerts
    // that carry the flag and were written.
    for (int32_t i = 0; i < count; ++i)
        if (shown[i].skip == 0 && shown[i].alert != nullptr && (shown[i].alert->flags & ALTIO_TEXT_TWICE) != 0)
            ++twice;
    if (twice == 0)
        return;
    // Without conversion the written time is still the server's own wall clock, so the line speaks
    // of "its" or "their" zone and points to --convert-zones. The return keeps the second advice,
    // meant for converted times, from following it.
    if (!params->convert_zones) {
        alttrace_reason("%lld alert%s written at wall-clock times that %s zone shows twice (the hour the clocks "
                        "are put back): such a time names two instants, and those alerts may stand out of the "
                        "order they happened in; --convert-zones orders and writes every time by its instant",
                        twice, plural(twice), twice == 1 ? "its" : "their");
        return;
    }
    // Only the classic form needs this line: ISO output carries the UTC offset, which already
    // tells the two instants apart.
    if (values != nullptr && values->time_form == TCV_TIME_CLASSIC)
        alttrace_reason("%lld alert%s written at times that %s shows twice (the hour its clocks are put back), "
                        "which the times as written cannot tell apart; --time-format iso writes each with its UTC "
                        "offset",
                        twice, plural(twice), values->convert_to);
}

} // namespace

int alttrace_zones_values(alttrace_params *params, int32_t count)
{
    ALT_TRACE();
    // reset releases any record the params held before, so pointers taken from the old one must
    // not be used after this call.
    params->time_correct_values.reset(time_correction_values_create(count));
    if (params->time_correct_values == nullptr) {
        ALT_ERROR("time_correction_values_create(%d) failed(%d)", count, errno);
        alttrace_reason("out of memory while preparing the zones of %d servers", count);
        ALT_RETURN(CMD_ERR_INTERNAL);
    }
    // Set only after the record exists, so a failed allocation does not mark the run as corrected
    // while it has no record.
    params->time_correct_required = 1;
    ALT_RETURN(CMD_SUCCESS);
}

int alttrace_zones_prepare(alttrace_params *params, const srvtimeinfo *clocks, const uint8_t *measured,
                           int32_t base)
{
    ALT_TRACE();
    time_correction_values *values = params->time_correct_values.get();
    if (values == nullptr || params->server_names == nullptr) {
        ALT_ERROR("no correction record");
        ALT_RETURN(CMD_ERR_INTERNAL);
    }
    // This must come before the logging loop below, because server_zone hands out convert_to for
    // each server without a name of its own.
    values->convert_to = pfspec_tz_command_name();
    values->time_form = params->time_form;
    values->write_utc = params->write_utc;
    // ISO 8601 writes the offset of UTC itself as "Z": a zone that is UTC
    // (no daylight time, and offset 0).
    if (vektime_set_command_zone() == VEKTIME_OK) {
        pfspec_tz_info zone = pfspec_tz_describe(false);
        // Both tests are needed: a zone can stand at offset 0 in winter and still have daylight
        // time, as Europe/London does, and it must not be written as "Z".
        values->utc_zone = zone.offset == 0 && zone.daylight == 0 ? 1 : 0;
    }
    ALT_INFO("convert zones to: %s%s, time format %s", values->convert_to, values->write_utc ? " (written in UTC)" : "",
             values->time_form == TCV_TIME_ISO ? "iso" : "classic");
    const server_names *names = params->server_names.get();
    for (int32_t k = 0; k < names->count && k < values->count; ++k)
        ALT_LOG_LIMITED(server_zone_lines, __func__, VEKLOG_INFO, "zone of %s: %s", names->names[k],
                        server_zone(values, k));
    // Null clocks mean nothing was measured, so the corrections stay as they are. The zone names
    // and the fields set above are already in the record when it is handed over for the
    // conversion.
    if (clocks != nullptr && convert_latest_time_correction_values(values, names, clocks, measured, base) != 0) {
        ALT_ERROR("convert_latest_time_correction_values(%d) failed", names->count);
        // A more exact reason given further down is kept; this general one fills in only when
        // there is none.
        if (!alttrace_has_reason())
            alttrace_reason("the servers' clocks could not be read in their zones; type the clock errors instead "
                            "(-c 0,+1500,...)");
        ALT_RETURN(CMD_ERR_GETTMCORR);
    }
    ALT_RETURN(CMD_SUCCESS);
}

void alttrace_zones_explain(const alttrace_params *params, const sorted_alert *shown, int32_t count)
{
    const time_correction_values *values = params->time_correct_values.get();
    const server_names *names = params->server_names.get();
    // The helpers called below read names without testing it, so this return is their guard. A
    // null values is handled by them.
    if (names == nullptr)
        return;
    const bool converting = params->convert_zones && values != nullptr && values->convert_to != nullptr;
    if (converting) {
        char zones[1536] = {};
        size_t used = 0;
        // snprintf returns the length the text would have had, so used can pass the buffer size
        // when the list is cut. The test on used then ends the loop before sizeof zones - used
        // could wrap around to a huge size.
        for (int32_t k = 0; k < names->count && k < values->count && used < sizeof zones; ++k) {
            int n = snprintf(zones + used, sizeof zones - used, "%s%s %s", k > 0 ? ", " : "", names->names[k],
                             server_zone(values, k));
            if (n < 0)
                break;
            used += static_cast<size_t>(n);
        }
        if (values->write_utc)
            alttrace_reason("times read in each server's zone (%s) and written in UTC; the command runs in %s", zones,
                            values->convert_to);
        else
            alttrace_reason("times read in each server's zone (%s) and written in %s, the zone the command runs in",
                            zones, values->convert_to);
    }
    explain_overlaps(params, values);
    explain_written_twice(params, values, shown, count);
    // -1 stands for no override, so the line appears only when one is set and the run converts.
    if (converting && vektime_get_isdst() != -1)
        alttrace_reason("the daylight-saving override /root/alttrace/time/dst (%d) does not apply with "
                        "--convert-zones: each zone's own rules decide",
                        vektime_get_isdst());
}

void alttrace_zones_seasons(const alttrace_params *params, const sorted_alert *shown, int32_t count)
{
    const time_correction_values *values = params->time_correct_values.get();
    const server_names *names = params->server_names.get();
    // The count test matters for the loops below, which index tz_names by the server names. A
    // converting run leaves here because its times need no such warning.
    if (params->convert_zones || values == nullptr || values->tz_names == nullptr || names == nullptr ||
        values->count < names->count || count <= 0)
        return;
    // With no named zone at all, every server shares the command's zone and no difference between
    // zones can arise.
    bool zoned = false;
    for (int32_t k = 0; k < names->count; ++k)
        zoned = zoned || values->tz_names[k] != nullptr;
    if (!zoned)
        return;
    // The local server's zone is the reference: -c now measures every clock
    // against this host's, and typed values are read the same way.
    int32_t local = alttrace_local_server(names);
    // Without a local server, or with one left in the command's zone, reference is null; the calls
    // below take null for the command's zone, and reference_name supplies the text to print.
    const char *reference = local >= 0 ? values->tz_names[local] : nullptr;
    const char *reference_name = reference != nullptr ? reference : pfspec_tz_command_name();
    // The day of the measurement: the local server's clock as it answered,
    // read in its zone; this host's clock when no clock was asked.
    int64_t measured_at = pfspec_clock_ms();
    if (!params->measured_clock.empty()) {
        int64_t ms = 0;
        int kind = VEKTIME_LOCAL_ONCE;
        // The clock text is wall-clock time, so the zone has to be switched before it is read.
        // measured_at is replaced only when both the switch and the reading succeed.
        int ret = reference != nullptr ? vektime_set_tzname(reference) : vektime_set_command_zone();
        if (ret == VEKTIME_OK && vektime_to_instant(params->measured_clock.c_str(), &ms, &kind, nullptr) == VEKTIME_OK)
            measured_at = ms;
        // Puts the command's zone back whether or not the reading worked, so that later time
        // handling does not run in the reference zone.
        vektime_set_command_zone();
    }
    std::vector<altio_zone_difference> rows;
    // Each row holds one server, one difference to the reference zone and the number of alerts
    // raised under it. A server whose alerts span a clock change therefore has several rows.
    if (altio_time_zone_differences(shown, count, names, values->tz_names, reference, &rows) != 0) {
        ALT_WARN("altio_time_zone_differences() failed. ignore.");
        return;
    }
    for (int32_t k = 0; k < names->count; ++k) {
        // The local server is the reference itself. When none was found local is negative, and no
        // server is left out.
        if (k == local)
            continue;
        const char *zone = values->tz_names[k] != nullptr ? values->tz_names[k] : pfspec_tz_command_name();
        // An empty or shorter flag list counts the server as not measured, which leads to the
        // check for typed values below.
        const bool measured = !params->measured.empty() && static_cast<size_t>(k) < params->measured.size() &&
                              params->measured[static_cast<size_t>(k)] != 0;
        if (measured) {
            int64_t today = 0;
            // A failure here drops only this server's lines; the others are still told.
            if (altio_time_zone_difference_at(values->tz_names[k], reference, measured_at, &today) != 0)
                continue;
            for (const altio_zone_difference &row : rows) {
                // A row with today's difference is fully covered by the measured correction, so
                // only rows that deviate from it are worth a line.
                if (row.server != k || row.difference_ms == today)
                    continue;
                // Magnitudes are compared because the sign only tells which zone is ahead. For
                // Europe/Berlin against America/New_York, a today of 6 h and a row of 5 h give by
                // = "1 h" and "closer together".
                int64_t then = row.difference_ms < 0 ? -row.difference_ms : row.difference_ms;
                int64_t now = today < 0 ? -today : today;
                std::string by = amount_text(row.difference_ms - today);
                alttrace_reason("%s (%s against %s): %lld alert%s raised while the zones were %s %s than today "
                                "%s %s off with these corrections; --convert-zones converts them exactly",
                                names->names[k], zone, reference_name, static_cast<long long>(row.alerts),
                                plural(row.alerts), by.c_str(), then > now ? "further apart" : "closer together",
                                row.alerts == 1 ? "is" : "are", by.c_str());
            }
            continue;
        }
        // A typed value has no known day of measurement, so the rows are compared with each other
        // instead of with today. They are joined into one text such as "5 h ahead (3 alerts), 6 h
        // ahead (40 alerts)".
        std::string spread;
        int kinds = 0;
        for (const altio_zone_difference &row : rows) {
            if (row.server != k)
                continue;
            std::string by = amount_text(row.difference_ms);
            char piece[160];
            snprintf(piece, sizeof piece, "%s%s%s (%lld alert%s)", kinds > 0 ? ", " : "",
                     row.difference_ms == 0 ? "none" : by.c_str(),
                     row.difference_ms == 0 ? "" : row.difference_ms > 0 ? " ahead" : " behind",
                     static_cast<long long>(row.alerts), plural(row.alerts));
            spread += piece;
            ++kinds;
        }
        // A single kind means one constant value can fit all of the server's alerts, so the line
        // is given only from two on.
        if (kinds > 1)
            alttrace_reason("%s (%s against %s): its alerts span days on which the zones differ by different "
                            "amounts: %s; a typed correction holds for one of them only; --convert-zones converts "
                            "them exactly",
                            names->names[k], zone, reference_name, spread.c_str());
    }
}
