// Faults that the fuzzing, fault-injection and security runs found in the
// libraries, each pinned down where it was mended.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"
#include "vekalertlog.h"
#include "vekutil.h"

using vektest::ActiveInstall;

// The registry is the administrator's: its values were created 0644 and so
// readable by every user whatever the installation intended.
TEST(Regressions, RegistryValueIsOwnerOnlyWhateverTheUmask)
{
    ActiveInstall inst;
    mode_t old = umask(0);
    int rc = reg_set("cluster", "npsimu", 2, 1024, "1 2 0 1", 0);
    umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(stat(inst.path("registry/cluster/npsimu").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A writer that dies inside its transaction leaves a hot journal behind. The
// read-only reader failed on it with SQLITE_READONLY_ROLLBACK at every
// attempt, so no export was possible until some writer came by; it must roll
// the journal back and deliver exactly the committed alerts.
TEST(Regressions, AlertLogReadsPastTheJournalOfADeadWriter)
{
    ActiveInstall inst;
    std::vector<vektest::AlertRow> committed;
    for (int i = 0; i < 50; ++i)
        committed.push_back({"srv1", "2026/03/01 10:00:00.000", "committed " + std::to_string(i)});
    vektest::add_alerts(inst, committed);
    const std::string db_path = inst.path("alert/alertlog.db");

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A small cache makes the transaction spill into the database file,
        // so that only the journal can undo it.
        sqlite3 *db = nullptr;
        if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(1);
        std::string big(400, 'u');
        for (int i = 0; i < 3000; ++i) {
            std::string sql = "INSERT INTO alert (event_id, type, server_name, module_name, time, message) "
                              "VALUES ('1','3','srv1','m','2026/03/01 11:00:00.000','uncommitted " +
                              big + "')";
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                _exit(2);
        }
        _exit(0);  // dies holding the transaction: no commit, no rollback
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    ASSERT_EQ(stat((db_path + "-journal").c_str(), &st), 0) << "no journal left behind";
    ASSERT_GT(st.st_size, 0);

    std::vector<alert_record> records(100);
    int delivered = 100, page = -1;
    int total = get_alert_by_count(100, &delivered, &page, records.data());
    ASSERT_EQ(total, 50);
    ASSERT_EQ(delivered, 50);
    EXPECT_EQ(page, 0);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(std::string(records[static_cast<size_t>(i)].message), "committed " + std::to_string(49 - i));
    // Rolled back for good: the next reader finds no journal.
    EXPECT_NE(stat((db_path + "-journal").c_str(), &st), 0);
}

// A writer killed between creating its temporary file and renaming it left
// the half-written file in the registry for good; the next writer of the
// value removes those of dead writers, and only those.
TEST(Regressions, RegistryTemporariesOfDeadWritersAreRemoved)
{
    ActiveInstall inst;
    ASSERT_EQ(reg_set("cluster", "npsimu", 2, 1024, "0 0", 0), 0);
    const pid_t dead = vektest::dead_pid();
    const std::string dir = inst.path("registry/cluster/");
    const std::string stale = ".npsimu." + std::to_string(dead) + ".0.tmp";
    const std::string live = ".npsimu." + std::to_string(getppid()) + ".7.tmp";
    const std::string other = ".other." + std::to_string(dead) + ".0.tmp";
    for (const std::string &f : {stale, live, other})
        inst.write_file("registry/cluster/" + f, "1 3 0");

    ASSERT_EQ(reg_set("cluster", "npsimu", 2, 1024, "1 2 1 0", 0), 0);
    EXPECT_FALSE(inst.exists("registry/cluster/" + stale));
    EXPECT_TRUE(inst.exists("registry/cluster/" + live));
    EXPECT_TRUE(inst.exists("registry/cluster/" + other));
    char buf[64];
    ASSERT_EQ(reg_get("cluster", "npsimu", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1 2 1 0");
}
