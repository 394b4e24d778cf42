// The zone cache behind the time routines' conversions. Only the time
// routines' own sources include it.
#pragma once

#include <cstdint>
#include <ctime>

#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

// Longest zone name vektime_set_tzname takes: what the platform's TZ
// assignment holds.
constexpr size_t VEKTIME_TZNAME_MAX = PFSPEC_TZNAME_MAX;

// Broken-down local time as localtime_r gives it: month 1 to 12.
struct vektime_fields {
    int64_t year;
    int month;
    int day;
    int hour;
    int min;
    int sec;
};

// Local time to calendar seconds with mktime's results, normalising the
// fields as mktime does: from the cache when the daylight flag leaves the
// choice to the zone and the local time has a single calendar time, else from
// mktime itself. VEKTIME_OK with *sec, or VEKTIME_ERR_MKTIME when mktime
// fails (including its -1 for the second before 1970 in UTC).
int vektime_cache_mktime(struct tm *tm, int64_t *sec);
// Calendar seconds to local time as localtime_r gives it; false when it fails.
bool vektime_cache_localtime(int64_t t, vektime_fields *f);
// Local time to the calendar seconds it names, by the zone's rules alone
// (the daylight flag of tm is not read) and with the fields normalised as
// mktime normalises them. A local time the zone shows twice or never is
// answered with the UTC offset in force before the change in *sec and with
// the offset after it in *other; *kind is a VEKTIME_LOCAL_* value. From the
// cache when the local time has a single calendar time, else from probes of
// localtime_r around it. VEKTIME_OK, or VEKTIME_ERR_MKTIME when a probe
// fails (a time the platform cannot represent).
int vektime_cache_instant(const struct tm *tm, int64_t *sec, int *kind, int64_t *other);
// Makes zone_name (at most VEKTIME_TZNAME_MAX characters) the process zone,
// or the zone the command started in for null, keeping the measured offsets
// when it is the zone already in force. VEKTIME_OK, or VEKTIME_ERR_PUTENV
// when the environment cannot be updated.
int vektime_cache_set_zone(const char *zone_name);
