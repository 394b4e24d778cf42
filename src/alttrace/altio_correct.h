// Corrected times of the alerts: one of three modes, chosen from the
// correction record.
#pragma once

#include <cstdint>

#include "vekalertlog.h"

struct server_names;
struct sorted_alert;
struct time_correction_values;

int altio_time_correct_alerts(alert_record *alerts, sorted_alert *list, int32_t count,
                              const server_names *names, const time_correction_values *values);
int altio_no_time_correct_alerts(alert_record *alerts, sorted_alert *list, int32_t count,
                                 const server_names *names);
// One zone name serves the whole list. The corrections come as a bare array without a length, in
// milliseconds and in the order of the server list, so it needs an entry for each name in names.
int altio_time_correct_alerts_with_tz(alert_record *alerts, sorted_alert *list, int32_t count,
                                      const server_names *names, const int32_t *values,
                                      const char *zone_name);
// Takes the whole record, because here each server can have a zone name of its own in tz_names.
int altio_time_correct_alerts_with_tzs(alert_record *alerts, sorted_alert *list, int32_t count,
                                       const server_names *names,
                                       const time_correction_values *values);
void altio_log_timezone(const char *label);
