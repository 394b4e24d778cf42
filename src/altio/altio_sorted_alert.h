// One entry of the sorted alert list, which the time correction fills, the
// sort orders and the writers walk.
#pragma once

#include <cstdint>

#include "vekalertlog.h"

// corrected_time is a heap copy owned by the entry (freed with free); alert is
// borrowed from the raw alert array, which must outlive the list. skip is
// non-zero for an alert the writers leave out (an unknown server or an
// unusable time).
struct sorted_alert {
    int32_t index;
    int32_t skip;
    char *corrected_time;
    alert_record *alert;
};
