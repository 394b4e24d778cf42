// Configuration values of vekalttrace, its default output path and the
// parameter dump of the trace log.
#pragma once

#include <cstdint>

struct alttrace_params;
struct server_names;

// The trace log's level and size until the configuration says otherwise, and
// when it has no value for them.
constexpr int32_t ALTTRACE_LOG_LEVEL_DEFAULT = 4;
constexpr int32_t ALTTRACE_LOG_SIZE_DEFAULT = 1000000;

// Reads the trace log's level and size; a missing or unreadable value, or a
// negative size, is replaced by its default with a warning. 0, or 6 for a null argument.
int get_log_level_size(int32_t *level, int32_t *size);
// The configured server names in priority order, count stored; heap array
// of heap names for free(). Null (logged) when the configuration names no
// server, or a priority is missing, out of range or taken twice.
char **get_server_list(int32_t *count);
// The same as a server list record, for server_names_free.
server_names *get_server_names();
// "<log directory>/alttrace<ext>" for free(); null (logged) when the log
// directory cannot be obtained or memory is exhausted.
char *get_default_output_path(const char *ext);
// Takes the configured zone list into params->timezone_raw_value when there
// is one. 0, or 6 for a missing record or server count below 1.
int get_tznames_from_conf(alttrace_params *params, int32_t server_count);
// Hands the configured daylight-saving override to the time routines. 0.
int set_dst();
// Writes the process time zone to the trace log.
void log_timezone();
// Writes every parameter to the trace log.
void log_params(const alttrace_params *params);
