// --convert-zones: each server's times read in its own zone and written in
// the zone the command runs in, so that the servers stand on one time axis
// in every season; and what a run tells about the zones its times were read
// and written in.
#pragma once

#include <cstdint>

struct alttrace_params;
struct sorted_alert;
struct srvtimeinfo;

// Without -c, a record of one correction 0 per server, so that the zones
// still apply; the run then counts as a corrected one. CMD_SUCCESS, or
// CMD_ERR_INTERNAL when memory is exhausted.
int alttrace_zones_values(alttrace_params *params, int32_t count);
// Once the zone names are attached: marks the record for conversion onto
// the command's zone (and the time form and UTC of the options), logs the
// zone of every server, and, for -c now, turns the measured corrections into
// clock errors (clocks: the records they were measured from; null without
// -c now, or for a single server). With "now" in a -c list, measured flags
// the servers measured, and base, the typed value of this host's server, is
// added to their clock errors; the typed values of the others stay (null,
// 0: every server, -c now). CMD_SUCCESS, CMD_ERR_GETTMCORR or
// CMD_ERR_INTERNAL.
int alttrace_zones_prepare(alttrace_params *params, const srvtimeinfo *clocks, const uint8_t *measured = nullptr,
                           int32_t base = 0);
// The reason lines of a run that wrote its alerts (the count entries of
// shown, those written): from which zones to which the times were converted,
// the alerts of each server whose raw time fell in a change of daylight
// saving time and how the server's order placed them, the written times a
// zone shows twice, and a daylight-saving override that did not apply.
void alttrace_zones_explain(const alttrace_params *params, const sorted_alert *shown, int32_t count);
// The reason lines of a run that shifted its times by corrections while the
// servers have zones of their own: the alerts that a correction measured on
// one day puts off by the change of daylight saving time between the
// servers' zones (-c now), or, for typed corrections, that a server's alerts
// span days on which its zone's difference to the local server's differs.
// Outputs are not changed; --convert-zones converts those times exactly.
void alttrace_zones_seasons(const alttrace_params *params, const sorted_alert *shown, int32_t count);
