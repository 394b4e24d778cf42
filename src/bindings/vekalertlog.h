// Alert log library: the cluster's alert log in <install>/alert/alertlog.db.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veklog.h"

// One alert, the layout shared with the alert log service: 680 bytes.
struct alert_record {
    int32_t number;
    char event_id[8];
    char type[8];
    char server_name[65];
    char module_name[32];
    char reserved[24];
    char raw_time[24];
    char message[512];
    char padding[3];
};
static_assert(sizeof(alert_record) == 680);
static_assert(offsetof(alert_record, number) == 0);
static_assert(offsetof(alert_record, event_id) == 4);
static_assert(offsetof(alert_record, type) == 12);
static_assert(offsetof(alert_record, server_name) == 20);
static_assert(offsetof(alert_record, module_name) == 85);
static_assert(offsetof(alert_record, reserved) == 117);
static_assert(offsetof(alert_record, raw_time) == 141);
static_assert(offsetof(alert_record, message) == 165);
static_assert(offsetof(alert_record, padding) == 677);

int alert_log_lib_init(VEKLOG_HANDLE log);
// Page 0 holds the page_size newest alerts, newest first. Returns the total
// number of alerts, or a negative code on any database error.
int get_alert_by_count(int page_size, int *delivered, int *page, alert_record *records);
