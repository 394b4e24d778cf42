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

// The alert log table as the alert service creates it. number rises with
// each alert raised; time is the raising server's clock as
// "YYYY/MM/DD hh:mm:ss.mmm"; type is "1" error, "2" warning, "3" information.
#define ALERT_LOG_SCHEMA                                      \
    "CREATE TABLE IF NOT EXISTS alert ("                      \
    " number      INTEGER PRIMARY KEY,"                       \
    " event_id    TEXT NOT NULL,"                             \
    " type        TEXT NOT NULL,"                             \
    " server_name TEXT NOT NULL,"                             \
    " module_name TEXT NOT NULL,"                             \
    " time        TEXT NOT NULL,"                             \
    " message     TEXT NOT NULL)"

// Negative results of get_alert_by_count besides the SQLite result codes,
// which it returns negated (-26 for a file that is not a database, -11 for a
// corrupt one, -5 for a lock held past the busy time-out).
constexpr int ALERT_LOG_ERR_PARAM = -1000;  // page size below 1 or a missing pointer
constexpr int ALERT_LOG_ERR_PATH = -1001;   // no installation directory, or the file cannot be checked
constexpr int ALERT_LOG_ERR_TAKEN = -1002;  // the reader's take refused a page of get_alert_pages

// Keeps the trace log handle for the library's own lines; the handle must
// stay open while the library is used (null writes nothing). Returns 0.
int alert_log_lib_init(VEKLOG_HANDLE log);

// Writes the path of the installation's alert log database
// (<install>/alert/alertlog.db) into buf. 0 on success; non-zero when there
// is no installation directory or buf is too small.
int alert_log_db_path(char *buf, size_t size);

// Page 0 of the alert log: the page_size alerts with the highest number,
// newest first, written from the start of records (room for page_size
// records, zeroed by the caller), every text field cut to its place and
// NUL-terminated within it. On success returns the total number of alerts
// (0 or more) and sets *delivered to the records written and *page to 0. A
// missing database file is an empty log. Any database error (unreadable,
// corrupt, locked past a short busy time-out) is a negative result, with
// *delivered and *page left alone. The count and the page are read in one
// read-only transaction, so a writer never shows half an alert.
int get_alert_by_count(int page_size, int *delivered, int *page, alert_record *records);

// Takes count records of a page of get_alert_pages; they stay valid until the
// call returns. Non-zero stops the read.
using alert_page_func = int (*)(void *context, const alert_record *records, int count);

// The rows of get_alert_by_count(page_size, ...), in the same order and read in
// the same one read-only transaction, handed to take in pieces of at most
// chunk records, so that a large read never holds page_size records at once.
// The pieces come from one buffer of the library's, zeroed before each piece.
// Results, *delivered and *page as for get_alert_by_count; a take that
// returns non-zero ends the read with ALERT_LOG_ERR_TAKEN. A failed read may
// have handed pieces over already: the reader drops them before it asks
// again.
int get_alert_pages(int page_size, int chunk, int *delivered, int *page, alert_page_func take, void *context);

// A detail for people: why the last get_alert_by_count or get_alert_pages
// that failed did, such
// as "/opt/vek/alert/alertlog.db: file is not a database"; after a read that
// found no database file (an empty log), the path and the system error
// ("/opt/vek/alert/alertlog.db: No such file or directory"); "" after any
// other read that succeeded. Changes no result.
const char *alert_log_last_failure();
