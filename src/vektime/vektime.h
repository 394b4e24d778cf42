// Time strings "YYYY/MM/DD hh:mm:ss.mmm", their conversion in the process time
// zone, shifting by milliseconds and differences. No logging: every routine
// returns a code and leaves its outputs untouched on failure.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int VEKTIME_STR_LEN = 23;
constexpr int VEKTIME_STR_SIZE = 24;
#define VEKTIME_INVALID_STR "0000/00/00 00:00:00.000"

struct vektime_value {
    int64_t sec;
    int32_t msec;
};

enum : int {
    VEKTIME_OK = 0,
    VEKTIME_ERR_PARAM = 1,
    VEKTIME_ERR_SHORT = 2,
    VEKTIME_ERR_TZLEN = 3,
    VEKTIME_ERR_RANGE = 4,
    VEKTIME_ERR_MKTIME = 5,
    VEKTIME_ERR_LOCALTIME = 6,
    VEKTIME_ERR_PUTENV = 8,
    VEKTIME_CHK_NULL = 21,
    VEKTIME_CHK_SHORT = 22,
    VEKTIME_CHK_SEPARATOR = 23,
    VEKTIME_CHK_DIGIT = 24,
};

int vektime_check_str(const char *str);
int vektime_get_from_str(vektime_value *out, const char *str, const char *zone_name);
int vektime_get_from_str_s(vektime_value *out, const char *str, const char *zone_name);
// Also gives 2 for a string shorter than 23 characters when it has to parse it
// (a nonzero offset), instead of reading past its end.
int vektime_correct(char *out, size_t size, const char *str, int32_t offset_ms, const char *zone_name);
int vektime_correct_s(char *out, size_t size, const char *str, int32_t offset_ms, const char *zone_name);
int vektime_diff(int32_t *out, const vektime_value *a, const vektime_value *b);
int vektime_set_tzname(const char *zone_name);
void vektime_set_isdst(int32_t isdst);

// How often the conversions were answered from the cache of zone offsets
// (hits), had to ask the C library (misses), and how often an offset span was
// measured (fills). For tests and diagnostics only.
struct vektime_cache_stats {
    uint64_t hits;
    uint64_t misses;
    uint64_t fills;
};
vektime_cache_stats vektime_get_cache_stats();
