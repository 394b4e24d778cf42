// The sorted alert list and the sort methods.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "altio/altio_sorted_alert.h"
#include "altio/altio_store.h"
#include "vekalertlog.h"

struct server_names;
struct time_correction_values;

enum : int32_t { ALTIO_SORT_OFF = 0, ALTIO_SORT_ASC = 1, ALTIO_SORT_DESC = 2 };
enum : int32_t {
    ALTIO_DATA_ANY = 0,
    ALTIO_DATA_ASC = 1,
    ALTIO_DATA_DESC = 2,
    ALTIO_DATA_UNKNOWN = 3,
};

// Negative when a goes first, positive when b does, 0 when they are equal.
using altio_compare_func = int (*)(const sorted_alert *a, const sorted_alert *b);

// One row of the sort method table: the full name selects the comparison
// for raw alerts of data_type sorted by sort_method.
struct altio_sort_method {
    const char *full_name;
    int32_t data_type;
    int32_t sort_method;
    altio_compare_func compare;
};

extern const std::array<altio_sort_method, 6> altio_sort_methods;

// The order of the raw alerts: ALTIO_DATA_DESC for alerts from the alert log
// (from_alertlog non-zero) without looking at them; for imported alerts the
// direction of the steps between the valid raw times of the first 100
// records (ALTIO_DATA_ASC, ALTIO_DATA_DESC or ALTIO_DATA_UNKNOWN). Invalid
// times are logged and passed over; fewer than 2 records are unknown.
int32_t altio_get_data_type(const altio_alert *alerts, int32_t count, int from_alertlog);

// The sorted list of count entries over the raw alerts, their corrected
// times filled by the time correction (values may be null: no correction),
// ordered by sort_method with the comparison that full_name, or else
// data_type and sort_method, select. A count of 0 gives an empty list. Null
// for missing alerts or names, a negative count, exhausted memory or a failed
// correction. Release it with altio_sorted_alerts_free before the store of the
// alerts, which holds the corrected times.
// order is the store's (altio_store::order), for the time correction. With
// the zones converted the list is sorted by instant, and equal instants of a
// list of unknown order keep their order in it.
sorted_alert *altio_sorted_alerts_get(altio_alert *alerts, int32_t count, const server_names *names,
                                      const time_correction_values *values, int32_t data_type,
                                      int32_t sort_method, const char *full_name,
                                      altio_order order = altio_order::unknown);

// Frees the list; null is accepted. The corrected times its entries point at
// belong to the store of the alerts.
void altio_sorted_alerts_free(sorted_alert *list, int32_t count);

// The comparison of the first row whose full name equals full_name without
// regard to case; without a full name, of the first row with data_type
// (ALTIO_DATA_UNKNOWN taken as ALTIO_DATA_ANY) and sort_method. Null when no
// row matches.
altio_compare_func altio_get_compare_func(const char *full_name, int32_t data_type,
                                          int32_t sort_method);

// "off", "asc" or "desc" for the sort method ids 0 to 2; null for others.
const char *altio_get_sort_method_name(int32_t id);
// "any", "asc", "desc" or "unknown" for the data type ids 0 to 3; "" for others.
const char *altio_get_data_type_name(int32_t id);
// 1 when text is a method name or a full name, in any letter case; else 0.
int altio_is_sort_method(const char *text);
// The "[Name]" and "[Full name]" lists, one name a line; nothing for null.
void altio_print_sort_methods(FILE *stream);
