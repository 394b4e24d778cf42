// Alert log library: reads pages of the cluster's alert log, the SQLite
// database <install>/alert/alertlog.db that the alert service writes.
//
// The reader never creates or changes the database: it opens it read-only
// (write access serves only to roll back the journal of a writer that died
// mid-transaction), waits only briefly for a writer's lock (the command
// retries on its own terms), and reads the page and the count in one read
// transaction so that a concurrent writer shows either all of an alert or
// none of it. A page is
// copied straight from SQLite's column buffers into the caller's records,
// with one prepared statement and no allocation per row, since a page may
// hold a million alerts. get_alert_pages steps the same statement in the
// same transaction and hands the rows over a buffer's worth at a time, so
// no writer can shift the rows between two pieces.

#include "base/base_sqlite.h"
#include "vekalertlog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sqlite3.h>
#include <sys/stat.h>

#include "vekutil.h"

namespace {

VEKLOG_HANDLE alertlog_log = nullptr;

#define ALERTLOG_LOG(level, ...) VEKLOG_WRITE(alertlog_log, (level), __VA_ARGS__)

// Long enough to ride out a writer's commit, short enough that the
// command's own retries and pauses stay in charge of waiting.
constexpr int BUSY_TIMEOUT_MS = 500;
constexpr size_t PATH_SIZE = 4096;

const char PAGE_SQL[] =
    "SELECT number, event_id, type, server_name, module_name, time, message"
    " FROM alert ORDER BY number DESC LIMIT ?1";
const char COUNT_SQL[] = "SELECT count(*) FROM alert";

using db_ptr = base_sqlite_ptr;
using stmt_ptr = base_stmt_ptr;

// What the last failed read was, or that the last read found no database,
// for alert_log_last_failure.
char alertlog_failure[4200];

// Logs a failed SQLite call and returns its result code negated, so that
// every database error is a distinct negative result.
int alertlog_fail(sqlite3 *db, const char *what, int rc)
{
    const char *text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    ALERTLOG_LOG(VEKLOG_ERROR, "%s() failed(%d: %s)", what, rc, text);
    snprintf(alertlog_failure, sizeof alertlog_failure, "%.500s", text);
    int primary = rc & 0xff;
    return primary != 0 ? -primary : -SQLITE_ERROR;
}

// Copies the text of column col into a fixed field of size bytes: at most
// size - 1 bytes, then a NUL. A NULL value gives the empty text. The bytes
// after the NUL are left as the caller zeroed them.
void alertlog_copy_column(char *dst, size_t size, sqlite3_stmt *stmt, int col)
{
    // Text first, then its length: the length is that of the text form.
    const unsigned char *text = sqlite3_column_text(stmt, col);
    int bytes = sqlite3_column_bytes(stmt, col);
    size_t n = (text != nullptr && bytes > 0) ? static_cast<size_t>(bytes) : 0;
    if (n > size - 1)
        n = size - 1;
    if (n > 0)
        memcpy(dst, text, n);
    dst[n] = '\0';
}

// Where the rows of a read go: into the caller's records, page_size of them
// (take null), or in pieces of chunk records through take.
struct alertlog_sink {
    alert_record *records;
    int chunk;
    alert_page_func take;
    void *context;
    int handed;  // rows handed to take so far
};

// Hands the piece of count records to take and readies the buffer for the
// next; false when take refused it.
bool alertlog_hand_over(alertlog_sink &out, int count)
{
    if (count == 0)
        return true;
    if (out.take(out.context, out.records, count) != 0) {
        ALERTLOG_LOG(VEKLOG_ERROR, "take() refused %d alerts after %d", count, out.handed);
        snprintf(alertlog_failure, sizeof alertlog_failure, "the reader stopped the read after %d alerts",
                 out.handed);
        return false;
    }
    out.handed += count;
    memset(out.records, 0, static_cast<size_t>(count) * sizeof(alert_record));
    return true;
}

// Reads the page into out inside the open read transaction of db. Returns
// the number of rows read, or a negative result.
int alertlog_read_page(sqlite3 *db, int page_size, alertlog_sink &out)
{
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db, PAGE_SQL, -1, &raw, nullptr);
    stmt_ptr stmt(raw);
    if (rc != SQLITE_OK)
        return alertlog_fail(db, "sqlite3_prepare_v2", rc);
    rc = sqlite3_bind_int(stmt.get(), 1, page_size);
    if (rc != SQLITE_OK)
        return alertlog_fail(db, "sqlite3_bind_int", rc);

    int rows = 0;
    int piece = 0;
    while (rows < page_size && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        alert_record &r = out.records[piece];
        r.number = static_cast<int32_t>(sqlite3_column_int64(stmt.get(), 0));
        alertlog_copy_column(r.event_id, sizeof r.event_id, stmt.get(), 1);
        alertlog_copy_column(r.type, sizeof r.type, stmt.get(), 2);
        alertlog_copy_column(r.server_name, sizeof r.server_name, stmt.get(), 3);
        alertlog_copy_column(r.module_name, sizeof r.module_name, stmt.get(), 4);
        alertlog_copy_column(r.raw_time, sizeof r.raw_time, stmt.get(), 5);
        alertlog_copy_column(r.message, sizeof r.message, stmt.get(), 6);
        ++rows;
        ++piece;
        if (out.take != nullptr && piece == out.chunk) {
            if (!alertlog_hand_over(out, piece))
                return ALERT_LOG_ERR_TAKEN;
            piece = 0;
        }
    }
    if (rows < page_size && rc != SQLITE_DONE)
        return alertlog_fail(db, "sqlite3_step", rc);
    if (out.take != nullptr && !alertlog_hand_over(out, piece))
        return ALERT_LOG_ERR_TAKEN;
    return rows;
}

// The number of alerts in the log, inside the open read transaction of db;
// negative on a database error. Counts beyond INT_MAX are reported as
// INT_MAX, the largest the interface can carry.
int alertlog_count(sqlite3 *db)
{
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db, COUNT_SQL, -1, &raw, nullptr);
    stmt_ptr stmt(raw);
    if (rc != SQLITE_OK)
        return alertlog_fail(db, "sqlite3_prepare_v2", rc);
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW)
        return alertlog_fail(db, "sqlite3_step", rc);
    sqlite3_int64 total = sqlite3_column_int64(stmt.get(), 0);
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// Reads page 0 and the count in one read transaction of a connection opened
// with flags. Returns the total, or a negative result; *rows receives the
// rows read into out. *hot_journal is set when a read-only connection
// failed only because a dead writer's journal needs rolling back.
int alertlog_read(const char *path, int flags, int page_size, alertlog_sink &out, int *rows_out,
                  bool *hot_journal)
{
    *hot_journal = false;
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, flags, nullptr);
    db_ptr db(raw);
    if (rc != SQLITE_OK)
        return alertlog_fail(db.get(), "sqlite3_open_v2", rc);
    sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);

    rc = sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return alertlog_fail(db.get(), "sqlite3_exec(BEGIN)", rc);
    int rows = alertlog_read_page(db.get(), page_size, out);
    // A page that is not full holds the whole log, so only a full page needs
    // the count, read under the same snapshot as the page.
    int total = rows;
    if (rows == page_size)
        total = alertlog_count(db.get());
    if (rows < 0 || total < 0) {
        *hot_journal = (flags & SQLITE_OPEN_READONLY) != 0 &&
                       sqlite3_extended_errcode(db.get()) == SQLITE_READONLY_ROLLBACK;
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return rows < 0 ? rows : total;
    }
    rc = sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        int ret = alertlog_fail(db.get(), "sqlite3_exec(COMMIT)", rc);
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return ret;
    }
    *rows_out = rows;
    return total;
}

}  // namespace

int alert_log_lib_init(VEKLOG_HANDLE log)
{
    alertlog_log = log;
    return 0;
}

int alert_log_db_path(char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return EINVAL;
    char install[PATH_SIZE] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno != 0 ? errno : ENOENT;
    int n = snprintf(buf, size, "%s/alert/alertlog.db", install);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return ENAMETOOLONG;
    }
    return 0;
}

namespace {

// get_alert_by_count and get_alert_pages, once their arguments are checked.
int alertlog_get(int page_size, int *delivered, int *page, alertlog_sink &out)
{
    char path[PATH_SIZE] = {};
    int err = alert_log_db_path(path, sizeof path);
    if (err != 0) {
        ALERTLOG_LOG(VEKLOG_ERROR, "alert_log_db_path() failed(%d)", err);
        snprintf(alertlog_failure, sizeof alertlog_failure, "no installation directory for the alert log: %s",
                 strerror(err));
        return ALERT_LOG_ERR_PATH;
    }
    // Until the alert service raises its first alert there is no database:
    // that is an empty log, not an error.
    struct stat st {};
    if (stat(path, &st) != 0) {
        err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            ALERTLOG_LOG(VEKLOG_DETAIL, "%s not found. empty alert log", path);
            // The result cannot tell an empty log from a missing one; the
            // detail can, for a reader who expected alerts.
            snprintf(alertlog_failure, sizeof alertlog_failure, "%.3000s: %.500s", path, strerror(err));
            *delivered = 0;
            *page = 0;
            return 0;
        }
        ALERTLOG_LOG(VEKLOG_ERROR, "stat(%s) failed(%d)", path, err);
        snprintf(alertlog_failure, sizeof alertlog_failure, "%.3000s: %.500s", path, strerror(err));
        return ALERT_LOG_ERR_PATH;
    }

    int rows = 0;
    bool hot_journal = false;
    int total = alertlog_read(path, SQLITE_OPEN_READONLY, page_size, out, &rows, &hot_journal);
    // A journal is found before the first row is read, so nothing has been
    // handed over when it is; a read that handed rows over is not repeated
    // here, since its reader would get them twice.
    if (hot_journal && out.handed == 0) {
        // A writer died inside its transaction and left a hot journal. Only a
        // connection that may write can roll it back, and until one does
        // every read-only reader fails although the committed alerts are
        // intact. Rolling back restores exactly the committed state, which
        // is what the read must see; the alerts themselves are not touched.
        ALERTLOG_LOG(VEKLOG_WARN, "%s has the journal of an unfinished write. rolling it back", path);
        int room = out.take != nullptr ? out.chunk : page_size;
        memset(out.records, 0, static_cast<size_t>(room) * sizeof(alert_record));
        total = alertlog_read(path, SQLITE_OPEN_READWRITE, page_size, out, &rows, &hot_journal);
    }
    if (total < 0) {
        char text[600];
        snprintf(text, sizeof text, "%.500s", alertlog_failure);
        snprintf(alertlog_failure, sizeof alertlog_failure, "%.3000s: %.500s", path, text);
        return total;
    }

    *delivered = rows;
    *page = 0;
    ALERTLOG_LOG(VEKLOG_DETAIL, "page 0: %d of %d alerts", rows, total);
    return total;
}

}  // namespace

int get_alert_by_count(int page_size, int *delivered, int *page, alert_record *records)
{
    // A refused call must not leave an earlier call's failure to be read.
    alertlog_failure[0] = '\0';
    if (page_size < 1 || delivered == nullptr || page == nullptr || records == nullptr) {
        ALERTLOG_LOG(VEKLOG_ERROR, "invalid parameter(page_size: %d)", page_size);
        return ALERT_LOG_ERR_PARAM;
    }
    alertlog_sink out{records, page_size, nullptr, nullptr, 0};
    return alertlog_get(page_size, delivered, page, out);
}

int get_alert_pages(int page_size, int chunk, int *delivered, int *page, alert_page_func take, void *context)
{
    alertlog_failure[0] = '\0';
    if (page_size < 1 || chunk < 1 || delivered == nullptr || page == nullptr || take == nullptr) {
        ALERTLOG_LOG(VEKLOG_ERROR, "invalid parameter(page_size: %d, chunk: %d)", page_size, chunk);
        return ALERT_LOG_ERR_PARAM;
    }
    // No piece is larger than the page.
    chunk = chunk < page_size ? chunk : page_size;
    std::unique_ptr<alert_record[]> records(new (std::nothrow) alert_record[static_cast<size_t>(chunk)]());
    if (!records) {
        ALERTLOG_LOG(VEKLOG_ERROR, "no memory for %d records", chunk);
        snprintf(alertlog_failure, sizeof alertlog_failure, "no memory for %d records", chunk);
        return ALERT_LOG_ERR_PARAM;
    }
    alertlog_sink out{records.get(), chunk, take, context, 0};
    return alertlog_get(page_size, delivered, page, out);
}

const char *alert_log_last_failure() { return alertlog_failure; }
