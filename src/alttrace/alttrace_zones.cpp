// --convert-zones in the frame: the record that carries the conversion, the
// clock errors of -c now, and what the run tells about the zones.

#include "alttrace/alttrace_zones.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "altio/altio_alert.h"
#include "altio/altio_correct.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_srvtime.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "altshared/alttrace_values.h"
#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

namespace {

// The zone whose wall clock server k's times are read in.
const char *server_zone(const time_correction_values *values, int32_t k)
{
    const char *zone = values->tz_names != nullptr ? values->tz_names[k] : nullptr;
    return zone != nullptr ? zone : values->convert_to;
}

} // namespace

int alttrace_zones_values(alttrace_params *params, int32_t count)
{
    ALT_TRACE();
    params->time_correct_values.reset(time_correction_values_create(count));
    if (params->time_correct_values == nullptr) {
        ALT_ERROR("time_correction_values_create(%d) failed(%d)", count, errno);
        alttrace_reason("out of memory while preparing the zones of %d servers", count);
        ALT_RETURN(CMD_ERR_INTERNAL);
    }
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
    values->convert_to = pfspec_tz_command_name();
    ALT_INFO("convert zones to: %s", values->convert_to);
    const server_names *names = params->server_names.get();
    for (int32_t k = 0; k < names->count && k < values->count; ++k)
        ALT_INFO("zone of %s: %s", names->names[k], server_zone(values, k));
    if (clocks != nullptr && convert_latest_time_correction_values(values, names, clocks, measured, base) != 0) {
        ALT_ERROR("convert_latest_time_correction_values(%d) failed", names->count);
        if (!alttrace_has_reason())
            alttrace_reason("the servers' clocks could not be read in their zones; type the clock errors instead "
                            "(-c 0,+1500,...)");
        ALT_RETURN(CMD_ERR_GETTMCORR);
    }
    ALT_RETURN(CMD_SUCCESS);
}

void alttrace_zones_explain(const alttrace_params *params)
{
    const time_correction_values *values = params->time_correct_values.get();
    const server_names *names = params->server_names.get();
    if (!params->convert_zones || values == nullptr || values->convert_to == nullptr || names == nullptr)
        return;
    char zones[1536] = {};
    size_t used = 0;
    for (int32_t k = 0; k < names->count && k < values->count && used < sizeof zones; ++k) {
        int n = snprintf(zones + used, sizeof zones - used, "%s%s %s", k > 0 ? ", " : "", names->names[k],
                         server_zone(values, k));
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
    }
    alttrace_reason("times read in each server's zone (%s) and written in %s, the zone the command runs in", zones,
                    values->convert_to);
    altio_zone_edges edges = altio_time_convert_edges();
    if (edges.twice + edges.never > 0)
        alttrace_reason("%lld alert%s fell in a change of daylight saving time: %lld at a time its zone shows "
                        "twice, read as the first; %lld at a time its zone skips, read with the offset before the "
                        "change",
                        static_cast<long long>(edges.twice + edges.never), edges.twice + edges.never == 1 ? "" : "s",
                        static_cast<long long>(edges.twice), static_cast<long long>(edges.never));
    if (vektime_get_isdst() != -1)
        alttrace_reason("the daylight-saving override /root/alttrace/time/dst (%d) does not apply with "
                        "--convert-zones: each zone's own rules decide",
                        vektime_get_isdst());
}
