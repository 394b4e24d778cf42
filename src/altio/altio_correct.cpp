// Corrected times of the alerts. Every entry of the sorted list receives the
// time under which its alert is listed: the raw time shifted by its server's
// correction and read in its server's zone, or the marker of an unusable time.
//
// The correcting modes switch the process time zone and leave the last zone in
// force; nothing restores it, since the command ends soon after.

#include "altio/altio_correct.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "altio/altio_alert.h"
#include "altio/altio_sorted_alert.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "base/base.h"
#include "altshared/alttrace_values.h"
#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

namespace {

// Writes text as the corrected time of the entry's alert, beside the alert in
// the store, and points the entry at it; a time string always fits. 0.
int altio_set_corrected_time(sorted_alert *entry, const char *text)
{
    char *slot = entry->alert->corrected_time;
    size_t len = strnlen(text, ALTIO_CORRECTED_SIZE - 1);
    memcpy(slot, text, len);
    slot[len] = '\0';
    entry->corrected_time = slot;
    return 0;
}

// Marks an entry to be left out: the marker time and skip 1.
int altio_set_unusable(sorted_alert *entry)
{
    entry->skip = 1;
    return altio_set_corrected_time(entry, VEKTIME_INVALID_STR);
}

// What the last correction left out.
altio_left_out altio_left = {};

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
                            const server_names *names)
{
    int32_t server = server_names_get_index(names->names, names->count, alert->server_name());
    if (server < 0) {
        if (positioned)
            ALT_LOG_AS(fn, VEKLOG_DETAIL, "[%d] unknown server[%s]", i, alert->server_name());
        else
            ALT_LOG_AS(fn, VEKLOG_DETAIL, "unknown server[%s]", alert->server_name());
    }
    int chk = vektime_check_fields(alert->raw_time());
    if (chk != 0) {
        if (positioned)
            ALT_LOG_AS(fn, VEKLOG_ERROR, "[%d] invalid timeformat[%s](%d)", i, alert->raw_time(), chk);
        else
            ALT_LOG_AS(fn, VEKLOG_ERROR, "invalid timeformat[%s](%d)", alert->raw_time(), chk);
    }
    if (server < 0 || chk != 0) {
        altio_count_left_out(alert, server < 0);
        return -1;
    }
    return server;
}

// Shifts one usable alert's raw time by offset in the zone in force and stores
// the copy. 0, or 1 after the failure line.
int altio_correct_one(sorted_alert *entry, const altio_alert *alert, int32_t offset)
{
    char corrected[VEKTIME_STR_SIZE] = {};
    int ret = vektime_correct(corrected, sizeof corrected, alert->raw_time(), offset, nullptr);
    if (ret != 0) {
        ALT_ERROR("vektime_correct(%s, %d) failed(%d)", alert->raw_time(), offset, ret);
        alttrace_reason("the time %.23s of a %s alert cannot be moved by %d ms in its zone", alert->raw_time(),
                        alert->server_name(), offset);
        return 1;
    }
    return altio_set_corrected_time(entry, corrected);
}

// What the last conversion met at the changes of daylight saving time.
altio_zone_edges altio_edges = {0, 0};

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
        ALT_INFO("[%s] zone: %s", names->names[s], zone);
    else
        ALT_INFO("[%s] zone: %s (the command's zone)", names->names[s], values->convert_to);
    return 0;
}

// Reads the raw times of server s's usable alerts in the zone in force into
// instants, moved by the server's correction. 0, or 1 after the failure
// lines.
int altio_read_server_times(const altio_alert *alerts, const int32_t *servers, int64_t *instants, int32_t count,
                            const server_names *names, const time_correction_values *values, int32_t s)
{
    const char *zone = values->tz_names != nullptr && values->tz_names[s] != nullptr ? values->tz_names[s]
                                                                                     : values->convert_to;
    for (int32_t i = 0; i < count; i++) {
        if (servers[i] != s)
            continue;
        int64_t ms = 0;
        int64_t other = 0;
        int kind = VEKTIME_LOCAL_ONCE;
        int ret = vektime_to_instant(alerts[i].raw_time(), &ms, &kind, &other);
        if (ret != 0) {
            ALT_ERROR("vektime_to_instant(%s) failed(%d)", alerts[i].raw_time(), ret);
            alttrace_reason("the time %.23s of a %s alert cannot be read in its zone %s", alerts[i].raw_time(),
                            names->names[s], zone);
            return 1;
        }
        if (kind == VEKTIME_LOCAL_TWICE) {
            altio_edges.twice++;
            ALT_DETAIL("[%d] %s occurs twice in %s: read as the first, %lld s before the second", i,
                       alerts[i].raw_time(), zone, static_cast<long long>((other - ms) / 1000));
        } else if (kind == VEKTIME_LOCAL_NEVER) {
            altio_edges.never++;
            ALT_DETAIL("[%d] %s does not occur in %s: read with the offset before the change", i, alerts[i].raw_time(),
                       zone);
        }
        instants[i] = ms + values->values[s];
    }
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

} // namespace

void altio_log_timezone(const char *label)
{
    pfspec_tz_info zone = pfspec_tz_describe(false);
    ALT_INFO("[%s] TZ: %s, tzname(0): %s, tzname(1): %s, timezone: %ld, daylight: %d",
             label != nullptr ? label : "-", zone.tz != nullptr ? zone.tz : "-", zone.std_name, zone.dst_name,
             zone.offset, zone.daylight);
}

int altio_time_correct_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values)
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
        ret = altio_time_convert_alerts(alerts, list, count, names, values);
        ALT_INFO("zone converting time correct(%d)", ret);
        return ret;
    }
    if (time_correction_values_is_system_wide(values, names->count) != 0) {
        const char *zone_name =
            values->count > 0 && values->tz_names != nullptr ? values->tz_names[0] : nullptr;
        ret = altio_time_correct_alerts_with_tz(alerts, list, count, names, values->values, zone_name);
        ALT_INFO("system wide time correct(%d)", ret);
    } else {
        ret = altio_time_correct_alerts_with_tzs(alerts, list, count, names, values);
        ALT_INFO("server specific time correct(%d)", ret);
    }
    return ret;
}

int altio_no_time_correct_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                                 const server_names *names)
{
    altio_left = {};
    if (alerts == nullptr || list == nullptr || names == nullptr)
        return 1;
    for (int32_t i = 0; i < count; i++) {
        sorted_alert *entry = &list[i];
        const altio_alert *alert = &alerts[i];
        entry->index = i;
        entry->alert = &alerts[i];

        bool usable = altio_usable_server(__func__, true, i, alert, names) >= 0;
        int ret = usable ? altio_set_corrected_time(entry, alert->raw_time()) : altio_set_unusable(entry);
        if (ret != 0)
            return 1;
    }
    return 0;
}

int altio_time_correct_alerts_with_tz(altio_alert *alerts, sorted_alert *list, int32_t count,
                                      const server_names *names, const int32_t *values,
                                      const char *zone_name)
{
    altio_left = {};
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

    for (int32_t i = 0; i < count; i++) {
        sorted_alert *entry = &list[i];
        const altio_alert *alert = &alerts[i];
        entry->index = i;
        entry->alert = &alerts[i];

        int server = altio_usable_server(__func__, false, i, alert, names);
        int ret = server < 0 ? altio_set_unusable(entry) : altio_correct_one(entry, alert, values[server]);
        if (ret != 0)
            return 1;
    }
    return 0;
}

// The second pass visits every alert once per server. The server of each
// alert is looked up once, in the first pass, and kept in a side array, since
// the lookup compares names without regard to case and nothing changes an
// alert's server in between; when that array cannot be had, the lookup is
// simply repeated.
int altio_time_correct_alerts_with_tzs(altio_alert *alerts, sorted_alert *list, int32_t count,
                                       const server_names *names,
                                       const time_correction_values *values)
{
    altio_left = {};
    if (alerts == nullptr || list == nullptr || names == nullptr || values == nullptr ||
        values->values == nullptr || values->tz_names == nullptr)
        return 1;
    if (!altio_values_cover(names, values))
        return 1;

    base_heap_ptr<int32_t[]> servers(
        count > 0 ? static_cast<int32_t *>(malloc(static_cast<size_t>(count) * sizeof(int32_t))) : nullptr);
    for (int32_t i = 0; i < count; i++) {
        const altio_alert *alert = &alerts[i];
        int server = altio_usable_server(__func__, true, i, alert, names);
        if (servers)
            servers[i] = server;
        if (server >= 0)
            continue;
        sorted_alert *entry = &list[i];
        entry->index = i;
        entry->alert = &alerts[i];
        if (altio_set_unusable(entry) != 0)
            return 1;
    }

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

        for (int32_t i = 0; i < count; i++) {
            sorted_alert *entry = &list[i];
            if (entry->skip != 0)
                continue;
            int server = servers ? servers[i]
                                 : server_names_get_index(names->names, names->count, alerts[i].server_name());
            if (server != s)
                continue;
            entry->alert = &alerts[i];
            entry->index = i;
            if (altio_correct_one(entry, &alerts[i], values->values[s]) != 0)
                return 1;
        }
    }
    return 0;
}

altio_zone_edges altio_time_convert_edges() { return altio_edges; }

// Three passes: the unusable alerts are marked and every alert's server is
// looked up once; then, zone by zone, each server's raw times become instants
// (one zone change per server, so that the zone cache keeps serving); then,
// in the command's zone, the instants become the corrected times.
int altio_time_convert_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values)
{
    altio_edges = {0, 0};
    altio_left = {};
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

    for (int32_t i = 0; i < count; i++) {
        sorted_alert *entry = &list[i];
        const altio_alert *alert = &alerts[i];
        entry->index = i;
        entry->alert = &alerts[i];
        servers[i] = altio_usable_server(__func__, true, i, alert, names);
        if (servers[i] < 0 && altio_set_unusable(entry) != 0)
            return 1;
    }

    for (int32_t s = 0; s < names->count; s++) {
        if (altio_use_server_zone(names, values, s) != 0 ||
            altio_read_server_times(alerts, servers.get(), instants.get(), count, names, values, s) != 0)
            return 1;
    }

    int ret = vektime_set_command_zone();
    if (ret != 0) {
        ALT_ERROR("vektime_set_command_zone() failed(%d)", ret);
        alttrace_reason("the time zone \"%s\" cannot be used (result %d)", values->convert_to, ret);
        return 1;
    }
    altio_log_timezone("COMMAND");
    ALT_INFO("[COMMAND] zone: %s", values->convert_to);
    for (int32_t i = 0; i < count; i++) {
        if (servers[i] < 0)
            continue;
        char corrected[VEKTIME_STR_SIZE] = {};
        ret = vektime_from_instant(corrected, sizeof corrected, instants[i]);
        if (ret != 0) {
            ALT_ERROR("vektime_from_instant(%s, %d) failed(%d)", alerts[i].raw_time(), values->values[servers[i]], ret);
            alttrace_reason("the time %.23s of a %s alert, moved by %d ms, cannot be written in %s",
                            alerts[i].raw_time(),
                            names->names[servers[i]], values->values[servers[i]], values->convert_to);
            return 1;
        }
        if (altio_set_corrected_time(&list[i], corrected) != 0)
            return 1;
    }
    ALT_INFO("zone edges: %lld read as the first of two, %lld skipped", static_cast<long long>(altio_edges.twice),
             static_cast<long long>(altio_edges.never));
    return 0;
}

const altio_left_out &altio_time_left_out() { return altio_left; }

namespace {

// How count alerts that cannot be placed fare.
const char *left_out_fate(int64_t count, bool listed)
{
    if (listed)
        return count == 1 ? "is listed as not placed on the timeline" : "are listed as not placed on the timeline";
    return count == 1 ? "was left out" : "were left out";
}

} // namespace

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
