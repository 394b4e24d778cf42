#include "standins/vekalert_db.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include "vekalertlog.h"

namespace {

// How long a run waits for a reader or another writer to let go of the lock.
constexpr int VEKALERT_BUSY_TIMEOUT_MS = 5000;

// The alert log holds every alert message of the cluster: it and its folder
// are the administrator's alone. SQLite gives the journal beside the
// database the database's own mode, so it stays owner-only as well.
constexpr mode_t ALERT_DIR_MODE = 0700;
constexpr mode_t ALERT_LOG_MODE = 0600;

#ifdef _WIN32
// Windows has no modes: the folder takes the access list of its parent,
// which the installation sets, and SQLite creates the file.
int make_dir(const char *path, mode_t) { return _mkdir(path); }
int create_owner_only(const char *) { return 0; }
#else
int make_dir(const char *path, mode_t mode) { return mkdir(path, mode); }

// Creates the database file empty and owner-only, whatever the umask, when
// it does not exist yet; SQLite takes an empty file for a new database. An
// existing file is left as it is. 0 or an errno value.
int create_owner_only(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, ALERT_LOG_MODE);
    if (fd < 0)
        return errno == EEXIST ? 0 : errno;
    int err = fchmod(fd, ALERT_LOG_MODE) != 0 ? errno : 0;
    close(fd);
    return err;
}
#endif

}  // namespace

bool vekalert_db::open(std::string *why)
{
    char path[4096] = {};
    int err = alert_log_db_path(path, sizeof path);
    if (err != 0) {
        *why = std::string("no alert log path: ") + strerror(err);
        return false;
    }
    path_ = path;
    std::string dir = path_.substr(0, path_.find_last_of("/\\"));
    if (make_dir(dir.c_str(), ALERT_DIR_MODE) != 0 && errno != EEXIST) {
        *why = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    if ((err = create_owner_only(path)) != 0) {
        *why = "cannot create " + path_ + ": " + strerror(err);
        return false;
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK)
        return fail("open", rc, why);
    sqlite3_busy_timeout(db_.get(), VEKALERT_BUSY_TIMEOUT_MS);
    // IMMEDIATE takes the write lock now, so the run never fails half way
    // for a lock a reader could not upgrade.
    if ((rc = sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) != SQLITE_OK)
        return fail("begin", rc, why);
    if ((rc = sqlite3_exec(db_.get(), ALERT_LOG_SCHEMA, nullptr, nullptr, nullptr)) != SQLITE_OK)
        return fail("create table", rc, why);
    sqlite3_stmt *stmt = nullptr;
    rc = sqlite3_prepare_v2(db_.get(),
                            "INSERT INTO alert (event_id, type, server_name, module_name, time, message)"
                            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                            -1, &stmt, nullptr);
    insert_.reset(stmt);
    if (rc != SQLITE_OK)
        return fail("prepare", rc, why);
    return true;
}

bool vekalert_db::add(const vekalert_alert &a, std::string *why)
{
    sqlite3_stmt *s = insert_.get();
    const std::string *fields[] = {&a.event_id, &a.type, &a.server, &a.module, &a.time, &a.message};
    for (int i = 0; i < 6; ++i) {
        int rc = sqlite3_bind_text(s, i + 1, fields[i]->data(), static_cast<int>(fields[i]->size()), SQLITE_STATIC);
        if (rc != SQLITE_OK)
            return fail("bind", rc, why);
    }
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE)
        return fail("insert", rc, why);
    ++added_;
    return true;
}

bool vekalert_db::commit(std::string *why)
{
    insert_.reset();
    int rc = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return fail("commit", rc, why);
    return true;
}

// The reason of a failed call: what was done, the database, and SQLite's
// message (of the connection when there is one, else of the result code).
bool vekalert_db::fail(const char *what, int rc, std::string *why)
{
    *why = std::string(what) + " " + path_ + ": " + (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc));
    return false;
}
