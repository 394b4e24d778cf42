// Import of a file exported earlier in the csv format: the server list from
// its header, and the alert records from its record lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vekalertlog.h"

struct server_names;

// The server list named by the header of the csv file at path, in header
// order, holding at most max_server_count names. A file without a header in
// its first 11 lines gives an empty list when it ends first, and null when a
// 12th line is read. Null also for a missing path, a maximum below 1, an
// unreadable file, a malformed message heading or more heading columns than
// the maximum. The caller releases the list with server_names_free.
server_names *server_names_create_from_csv(const char *path, int32_t max_server_count);

// The last min(R, max_alert_count) of the R record lines of the csv file at
// path, in file order, as one zero-filled heap array of alert_record that the
// caller frees; *count (when given) receives the number of records. Each
// record takes the server and message of its first non-empty message column,
// the columns following the order of names. Null when the path is missing,
// the file cannot be read, has no header line, or changed between the passes.
alert_record *altio_raw_alerts_get_from_csv(int32_t max_alert_count, int32_t *count, const char *path,
                                            const server_names *names);

// Reads one field from the start of text into dst, unquoted, with doubled
// quotes halved and spaces and TABs outside quotes dropped, cut to size - 1
// characters and always terminated. Returns the characters of text the field
// used, its ending comma included (0 for an exhausted text), or -1 when dst
// or text is missing or size is 0.
int altio_get_field_value_of_csv_record(char *dst, size_t size, const char *text);

// "1", "2" or "3" for the type names "Error", "Warning" and "Information" in
// any letter case; "-1" for any other name and for null.
const char *altio_get_type_code(const char *name);

// Removes one line feed at the end of line, then one carriage return at the
// new end, in place. Null is accepted.
void altio_trim_newline(char *line);
