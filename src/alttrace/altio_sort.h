// The sorted alert list and the sort methods.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vekalertlog.h"

struct server_names;
struct time_correction_values;

struct sorted_alert {
    // Breaks ties between equal corrected times in the four comparisons for a known raw order; the
    // two usort comparisons ignore it.
    int32_t index;
    int32_t skip;
    // Heap text that altio_sorted_alerts_free releases; a null one compares as empty text and so
    // comes first in ascending order.
    char *corrected_time;
    // Not released by altio_sorted_alerts_free, which frees only the times and the list itself.
    alert_record *alert;
};

enum : int32_t { ALTIO_SORT_OFF = 0, ALTIO_SORT_ASC = 1, ALTIO_SORT_DESC = 2 };
enum : int32_t {
    ALTIO_DATA_ANY = 0,
    ALTIO_DATA_ASC = 1,
    ALTIO_DATA_DESC = 2,
    ALTIO_DATA_UNKNOWN = 3,
};

using altio_compare_func = int (*)(const sorted_alert *a, const sorted_alert *b);

int32_t altio_get_data_type(const alert_record *alerts, int32_t count, int from_alertlog);
// A count of 0 still gives a non-null list to free; null means a missing argument, a negative
// count, or a failed allocation or correction.
sorted_alert *altio_sorted_alerts_get(alert_record *alerts, int32_t count, const server_names *names,
                                      const time_correction_values *values, int32_t data_type,
                                      int32_t sort_method, const char *full_name);
void altio_sorted_alerts_free(sorted_alert *list, int32_t count);
altio_compare_func altio_get_compare_func(const char *full_name, int32_t data_type,
                                          int32_t sort_method);
const char *altio_get_sort_method_name(int32_t id);
const char *altio_get_data_type_name(int32_t id);
int altio_is_sort_method(const char *text);
void altio_print_sort_methods(FILE *stream);
