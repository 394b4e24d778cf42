// vekalert's writer of the alert log (<install>/alert/alertlog.db). A run is
// one transaction: a bad line in a file or a failed write leaves the alert
// log as it was, and a million alerts cost one commit. Values reach the
// database only as bound parameters.
#pragma once

#include "base/base_sqlite.h"
#include <cstdint>
#include <memory>
#include <string>

#include "standins/vekalert_alert.h"

struct sqlite3;
struct sqlite3_stmt;

// The alert log opened for writing, inside one transaction that commit()
// ends; destroyed without a commit, nothing is added. Each call that fails
// returns false with a one-line reason naming the database in *why.
class vekalert_db {
public:
    // Opens the database, creating it and its folder when missing, takes the
    // write lock and prepares the insert.
    bool open(std::string *why);
    // Adds one alert, already checked by vekalert_alert_check.
    bool add(const vekalert_alert &a, std::string *why);
    bool commit(std::string *why);

    const std::string &path() const { return path_; }
    // Alerts added so far in this transaction.
    int64_t added() const { return added_; }

private:
    bool fail(const char *what, int rc, std::string *why);

    base_sqlite_ptr db_;
    base_stmt_ptr insert_;
    std::string path_;
    int64_t added_ = 0;
};
