// Alert records, the server list and retrieval from the alert log.
#pragma once

#include <cstdint>

#include "altio/altio_store.h"
#include "vekalertlog.h"

// The cluster's servers in the order that every per-server array of the
// command follows. The list owns the names array and every name in it; both
// come from malloc (the names from pfspec_strdup), since server_names_free
// releases them with free. Slots past count may exist and are empty.
struct server_names {
    int32_t count;
    char **names;
};

// The number of names of a list, 0 for a null or empty one.
inline int32_t altio_server_count(const server_names *names)
{
    return names != nullptr && names->names != nullptr && names->count > 0 ? names->count : 0;
}

// A new empty list (count 0, no names array) for the caller to fill and to
// release with server_names_free; null when memory is exhausted (logged).
server_names *server_names_create();

// Frees the first count names, the names array and the list, announcing each
// step at level 8. Null is accepted and does nothing.
void server_names_free(server_names *names);

// Position of the first of count names equal to name without regard to ASCII
// case; -1 when none is, when count is 0 or less, or when names or name is
// missing. Missing entries among the names never match.
int server_names_get_index(char *const *names, int32_t count, const char *name);

// One page of up to max_alert_count alerts from the alert log, newest first,
// in a store that the caller frees with altio_store_free. The page is read a
// piece at a time, so that its 680-byte records never exist all at once. On
// success *count (when given) receives the number of alerts delivered. A
// failing alert log is asked again up to retry_count times, with a pause of
// retry_interval milliseconds after every failed attempt, the last one
// included; each attempt starts from an empty store. Null, with *count left
// alone, for a negative retry count or interval, a max_alert_count below 1,
// exhausted memory, or when every attempt failed.
altio_store *altio_raw_alerts_get(int32_t max_alert_count, int32_t *count, int32_t retry_count,
                                  int32_t retry_interval);
