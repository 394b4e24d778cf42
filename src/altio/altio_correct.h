// Corrected times of the alerts: one of four modes, chosen from the
// correction record.
#pragma once

#include <cstdint>
#include <vector>

#include "altio/altio_store.h"
#include "vekalertlog.h"

struct server_names;
struct sorted_alert;
struct time_correction_values;

// Chooses the mode from the record: none without a record, zone conversion
// with convert_to set, system-wide when one zone or none serves all servers,
// server-specific otherwise. order tells how the alerts' positions relate to
// the order their servers raised them in (a store's altio_store::order),
// which decides what a time of a repeated hour names. 0, or 1 when an
// argument is missing or the mode failed. Corrected times are written
// beside the alerts in their store (altio_alert::corrected_time), with the
// number they are ordered by (altio_alert::ms) and their time flags.
int altio_time_correct_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values,
                              altio_order order = altio_order::unknown);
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
                                      const char *zone_name, altio_order order = altio_order::unknown);
// Corrects each server's alerts in that server's own zone. A first pass marks
// the unusable alerts; then, server by server, the zone is set and that
// server's usable alerts are shifted. The last server's zone stays in force.
// 0, or 1 for a missing argument, a zone that cannot be set or a rejected
// conversion.
int altio_time_correct_alerts_with_tzs(altio_alert *alerts, sorted_alert *list, int32_t count,
                                       const server_names *names, const time_correction_values *values,
                                       altio_order order = altio_order::unknown);
// Converts the zones (a record with convert_to set): each usable alert's raw
// time is read as a wall-clock time of its server's zone (the command's zone
// for a server without one), moved by the server's correction, and written
// in the command's zone, which stays in force, or in UTC (write_utc). Every
// usable time is converted, one with correction 0 too, and ms is the
// instant. 0, or 1 for a missing argument, a zone that cannot be set, a
// rejected conversion or exhausted memory.
int altio_time_convert_alerts(altio_alert *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values,
                              altio_order order = altio_order::unknown);

// A raw time in its zone's repeated hour names two instants, one before the
// clocks were put back and one after. Wherever a raw time is read in a zone
// (a shift by a correction other than 0 while the daylight-saving override is
// unset, or the zone conversion), the server's own order decides: walking
// its alerts in the order it raised them, the alerts of an overlap are read
// as the first instant until its raw times step back into the overlap by
// more than one minute, and from that alert on as the second. An instant an
// import read with the alert decides before that: a RawTime with its UTC
// offset is that instant, and a Time with its offset picks the reading whose
// corrected instant lies nearest it. A time that nothing decides is read as
// the first and counted as undecided; a time of the skipped hour is read as
// the conversion has always read it.
//
// The counts of the last correction, per server of the list: alerts whose
// raw time lies in a repeated hour, those of them read as the second instant
// and those undecided, and those whose raw time lies in a skipped hour. Only
// raw times read in a zone are counted.
struct altio_overlap_counts {
    int64_t twice = 0;
    int64_t second = 0;
    int64_t undecided = 0;
    int64_t hinted = 0;  // of twice: decided by an instant the import read
    int64_t never = 0;
};
const std::vector<altio_overlap_counts> &altio_time_overlaps();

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

// How far apart a server's zone and a reference zone were when its alerts
// were raised: for each server of the list, the entries of list that are
// not skipped counted by the difference, in milliseconds, between its
// zone's UTC offset and the reference zone's at the instant of each alert
// (its raw time read in its zone), in the order first met. Servers without
// alerts have no row.
struct altio_zone_difference {
    int32_t server;
    int64_t difference_ms;
    int64_t alerts;
};
// zones: one zone name per server (null: the command's zone); reference: the
// reference zone's name (null: the command's). Fills out; the process zone
// is the command's afterwards. 0, or 1 when a zone cannot be set (nothing
// filled) or memory is exhausted.
int altio_time_zone_differences(const sorted_alert *list, int32_t count, const server_names *names,
                                const char *const *zones, const char *reference,
                                std::vector<altio_zone_difference> *out);
// The difference between the UTC offsets of zone and reference (null: the
// command's zone) at the instant ms, in milliseconds, into *difference; the
// process zone is the command's afterwards. 0, or 1 when a zone cannot be
// set or the instant not converted.
int altio_time_zone_difference_at(const char *zone, const char *reference, int64_t ms, int64_t *difference);

// Logs the process's zone state as the C library holds it, without re-reading
// it from the environment.
void altio_log_timezone(const char *label);
