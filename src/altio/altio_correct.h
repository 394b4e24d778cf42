// Corrected times of the alerts: one of three modes, chosen from the
// correction record.
#pragma once

#include <cstdint>

#include "altio/altio_store.h"
#include "vekalertlog.h"

struct server_names;
struct sorted_alert;
struct time_correction_values;

// Chooses the mode from the record: none without a record, system-wide when
// one zone or none serves all servers, server-specific otherwise. 0, or 1 when
// an argument is missing or the mode failed. Corrected times are written
// beside the alerts in their store (altio_alert::corrected_time).
int altio_time_correct_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values);
// Copies every usable alert's raw time as it is; alerts of unknown servers or
// with invalid times get the marker and skip 1. 0, or 1 for a missing
// argument.
int altio_no_time_correct_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                                 const server_names *names);
// Corrects all alerts in one zone: zone_name when given (set once, logged as
// "ALL SERVER"), else the zone the process already has. values holds one
// correction per server position. 0, or 1 for a missing argument, a zone that
// cannot be set or a rejected conversion.
int altio_time_correct_alerts_with_tz(altio_alert *alerts, sorted_alert *list, int32_t count,
                                      const server_names *names, const int32_t *values,
                                      const char *zone_name);
// Corrects each server's alerts in that server's own zone. A first pass marks
// the unusable alerts; then, server by server, the zone is set and that
// server's usable alerts are shifted. The last server's zone stays in force.
// 0, or 1 for a missing argument, a zone that cannot be set or a rejected
// conversion.
int altio_time_correct_alerts_with_tzs(altio_alert *alerts, sorted_alert *list, int32_t count,
                                       const server_names *names,
                                       const time_correction_values *values);
// Converts the zones (a record with convert_to set): each usable alert's raw
// time is read as a wall-clock time of its server's zone (the command's zone
// for a server without one), moved by the server's correction, and written
// in the command's zone, which stays in force. Every usable time is
// converted, one with correction 0 too. Times that their zone shows twice or
// never follow the rule of vektime_to_instant and are counted (see
// altio_time_convert_edges). 0, or 1 for a missing argument, a zone that
// cannot be set, a rejected conversion or exhausted memory.
int altio_time_convert_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values);

// The alerts of the last altio_time_convert_alerts whose raw time fell in a
// change of daylight saving time of its server's zone.
struct altio_zone_edges {
    int64_t twice;  // shown twice (the autumn overlap): read as the first
    int64_t never;  // never shown (the spring gap): read with the offset before the change
};
altio_zone_edges altio_time_convert_edges();

// The alerts that the last correction left out (its usability test), for
// the lines a run ends with. An alert of a server not in the list counts
// there, whatever its time; one of a listed server whose raw time has not
// the shape of a time string or a field out of its calendar range counts as
// a bad time. Names are told apart byte for byte; the first few are kept
// with their counts, the alerts of any further names only counted.
constexpr int ALTIO_LEFT_OUT_NAMES = 8;
struct altio_left_out {
    int64_t unknown;  // alerts of servers not in the list
    int32_t names;    // names kept below
    struct {
        char name[sizeof alert_record::server_name];
        int64_t alerts;
    } servers[ALTIO_LEFT_OUT_NAMES];
    int64_t other_names;  // alerts of names beyond those kept
    int64_t bad_time;     // alerts of listed servers with an unusable raw time
    char first_bad_time[sizeof alert_record::raw_time];  // the first of them, as read
    char first_bad_server[sizeof alert_record::server_name];
};
const altio_left_out &altio_time_left_out();
// Records the reason lines of what the last correction left out: one for
// the servers not in the list (where names that list: "the configuration"
// or "the header of FILE"), one for the bad times. listed: the format lists
// such alerts apart (html's "Not placed") instead of leaving them out.
void altio_time_explain_left_out(const char *where, bool listed);

// Logs the process's zone state as the C library holds it, without re-reading
// it from the environment.
void altio_log_timezone(const char *label);
