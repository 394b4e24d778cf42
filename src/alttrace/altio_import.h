// Import of a file exported earlier in the csv format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vekalertlog.h"

struct server_names;

server_names *server_names_create_from_csv(const char *path, int32_t max_server_count);
alert_record *altio_raw_alerts_get_from_csv(int32_t max_alert_count, int32_t *count,
                                            const char *path, const server_names *names);
// Characters of text used by the field, its comma included; -1 on a missing
// argument or size 0.
int altio_get_field_value_of_csv_record(char *dst, size_t size, const char *text);
const char *altio_get_type_code(const char *name);
void altio_trim_newline(char *line);
