// Correction values: per-server offsets in milliseconds and zone names.
#pragma once

#include <cstdint>

struct server_names;

struct time_correction_values {
    int32_t count;
    int32_t *values;
    char **tz_names;
};

time_correction_values *time_correction_values_create(int32_t count);
void time_correction_values_free(time_correction_values *values);
time_correction_values *get_time_correction_values(const char *text, int32_t server_count);
// 0 stored; 1 null, 2 empty, 3 copy failed, 4 misplaced character, repeated
// unit or second sign, 5 no sign and no digit, 6 no number with a unit,
// 7 a unit's digits overflow, 8 total outside 32 bits.
int get_total_ms_of_dhms(const char *text, int32_t *ms);
// 0, 6 null argument, 16 bad list, 255 copy failed.
int set_tznames_of_time_correction_values(time_correction_values *values, const char *text);
// -1 null or count below 1, 1 no names, 2 one name for all, 0 otherwise.
int time_correction_values_is_system_wide(const time_correction_values *values, int32_t count);
void show_time_correction_values(const server_names *names, const time_correction_values *values);
// "+1 d 2 h 0 ms" in a process-wide buffer; null below one second.
const char *get_dhms_str_of_ms(int32_t ms);
