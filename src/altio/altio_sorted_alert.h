// One entry of the sorted alert list, which the time correction fills, the
// sort orders and the writers walk.
#pragma once

#include <cstdint>

#include "altio/altio_store.h"

// alert is borrowed from the store of the run's alerts, which must outlive
// the list. corrected_time points at the text the time correction wrote,
// which lives beside the alert in the store. skip is non-zero for an alert
// the writers leave out (an unknown server or an unusable time).
struct sorted_alert {
    int32_t index;
    int32_t skip;
    const char *corrected_time;
    altio_alert *alert;
};
