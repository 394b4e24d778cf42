// Import of a file exported earlier in the csv or csv2 format: the server list
// from its header, and the alerts from its records, each handed to a sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "altio/altio_store.h"
#include "vekalertlog.h"

struct server_names;

// The forms of an export that the import reads, told apart by the header.
enum class altio_csv_form {
    none,
    per_server,  // csv: one message column per server, the servers named by the header
    flat,        // csv2: a ServerName and a Message column
};

// The server list named by the header of the csv file at path, in header
// order, holding at most max_server_count names. The header is the first
// record whose fields are those of a csv or csv2 header; it must begin on one
// of the file's first 11 lines. A file without one gives an empty list when it
// ends first, and null when a 12th line begins. A csv2 header gives an empty
// list too: its alerts name their servers, whose order the configuration
// gives. *form (when given) receives the form found. Null also for a missing
// path, a maximum below 1, an unreadable file, a message heading that is not
// "Message:NAME" or more heading columns than the maximum. The caller releases
// the list with server_names_free.
server_names *server_names_create_from_csv(const char *path, int32_t max_server_count,
                                           altio_csv_form *form = nullptr);

// A text of an imported alert: its bytes, already cut to the field's place
// in alert_record and holding no NUL; not terminated.
struct altio_text {
    const char *data;
    size_t size;
};

// One alert as the import hands it over; valid for the call of take() only.
struct altio_import_alert {
    const char *type;  // type code: "1", "2", "3" or "-1", terminated
    altio_text raw_time;
    altio_text module_name;
    altio_text event_id;
    altio_text server_name;
    altio_text message;
    // An instant the record gives (ALTIO_HINT_RAW: its RawTime carries its
    // UTC offset; ALTIO_HINT_TIME: its Time does), or ALTIO_NO_TIME and 0.
    int64_t hint = ALTIO_NO_TIME;
    uint8_t hint_flags = 0;
};

// Where the alerts of an import go, in file order.
class altio_import_sink {
public:
    // Called before the first alert with the most alerts that will come, as
    // far as the file's size tells (more may come from a pipe). False fails
    // the import.
    virtual bool reserve(int32_t count) = 0;
    // Takes one alert. False fails the import.
    virtual bool take(const altio_import_alert &alert) = 0;
    // Forgets every alert taken: the file is read again from its top, and
    // reserve is called again before the first alert.
    virtual void forget() = 0;

protected:
    ~altio_import_sink() = default;
};

// Time minus RawTime over one server's alerts of an imported file.
struct altio_import_shift {
    long long alerts = 0;  // alerts with both times valid
    int64_t first = 0;     // the difference of the first of them, in milliseconds
    bool same = true;      // every one had the same difference
};

// What an import found that the person at the keyboard should hear about:
// records that could not be read, fields cut to their place, and whether the
// file's Time column holds corrected times.
struct altio_import_report {
    altio_csv_form form = altio_csv_form::none;
    long long read = 0;         // records handed to the sink
    long long unread = 0;
    long long unread_line = 0;  // where the first unread record begins
    char unread_why[512] = {};
    long long cut = 0;          // records with a field cut to its place or ended by a NUL byte
    long long cut_nul = 0;      // of those, the records with a field ended by a NUL byte
    long long cut_line = 0;
    char cut_what[160] = {};
    long long passed_over = 0;  // records before the last max_alert_count, not judged
    std::vector<altio_import_shift> shifts;  // one per server of the list
};

// Reads the alerts of the csv or csv2 file at path into sink: the last
// min(R, max_alert_count) of its R records, in file order. A record that
// cannot be read (a wrong number of fields, no message column or several, a
// RawTime that is no time or a date whose day and month could be either way
// round, a csv2 server that is not in names, a quote left open at the end) is
// counted in report and logged, and the sink never sees it; a field longer
// than its place is cut, counted and logged, and so is a field with a NUL
// byte, which is read up to it, as a text of a record ends there. For csv
// the message columns follow the order of names; for csv2 a record's
// server is looked up in names. Time and RawTime are read as the exports
// write them and as spreadsheets save them again (dashes, a "T", no
// fraction or up to nine digits of one, a UTC offset); the sink gets
// RawTime in the exports' form and the instant of an offset (hint). False
// after logging (and a reason line) when the file is missing, unreadable,
// has no header, changed between the passes, or when the sink fails.
bool altio_import_csv(int32_t max_alert_count, const char *path, const server_names *names, altio_import_sink &sink,
                      altio_import_report *report);

// The alerts of altio_import_csv in a store that the caller frees with
// altio_store_free; *count (when given) receives how many there are. Null on
// failure, with *count left alone.
altio_store *altio_raw_alerts_get_from_csv(int32_t max_alert_count, int32_t *count, const char *path,
                                           const server_names *names, altio_import_report *report = nullptr);

// Whether the import judged records and could read none of them: a file
// that holds alerts gave the run nothing, which is no success.
bool altio_import_none_read(const altio_import_report &report);

// The reason lines of an import that succeeded: the records left out and the
// fields cut, each with its count and first line; and, when the file holds
// corrected times and corrections_given is false, what -c would list them as
// they were written, or that it was written with time zones. When none was
// read (altio_import_none_read), only the line that says so, with the first
// record's line and why.
void altio_import_explain(const altio_import_report &report, const char *path, const server_names *names,
                          bool corrections_given);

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
