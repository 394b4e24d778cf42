// Owners of SQLite connections and statements, for the alert log library and
// the alert service's stand-in.
#pragma once

#include <memory>
#include <sqlite3.h>

struct base_sqlite_closer {
    // sqlite3_close_v2 defers the close to the last statement's finalisation,
    // so the order in which owners go out of scope never leaks a connection.
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct base_sqlite_finalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using base_sqlite_ptr = std::unique_ptr<sqlite3, base_sqlite_closer>;
using base_stmt_ptr = std::unique_ptr<sqlite3_stmt, base_sqlite_finalizer>;
