// Alert records, the server list and retrieval from the alert log.
#pragma once

#include <cstdint>

#include "vekalertlog.h"

struct server_names {
    int32_t count;
    char **names;
};

server_names *server_names_create();
void server_names_free(server_names *names);
// Position of the first of count names equal to name without regard to ASCII
// case; -1 when none is.
int server_names_get_index(char *const *names, int32_t count, const char *name);

// One page of up to max_alert_count alerts, newest first, in a zeroed array
// of max_alert_count records; retried retry_count times with pauses of
// retry_interval ms. Null on failure.
alert_record *altio_raw_alerts_get(int32_t max_alert_count, int32_t *count,
                                   int32_t retry_count, int32_t retry_interval);
