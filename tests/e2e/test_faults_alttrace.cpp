// Outside failures made to happen for real around vekalttrace: an alert log
// that is corrupt, locked by a writer, deleted between attempts or left with
// the journal of a writer that died, an output that cannot be written, a
// configuration that disappears, a trace log directory that cannot be used,
// and an API daemon that stalls. Each case
// checks the exit code, the message, the trace-log line, and that nothing the
// run did not own was lost or changed.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apid_fixture.h"
#include "testenv.h"
#include "testfs.h"

using namespace vektest;

namespace {

const std::string INIT_ERROR = "Initialization error.\nCheck if memory or OS resources are sufficient.\n";
const std::string GETALERT = "Failed to get alert logs.\n";
const std::string OUTPUTFILE = "Failed to export the file.\n";
const std::string HEADER1 = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:srv1\"\n";

// One server, every line logged, the given retries and pause.
std::string conf1(int retry, int interval_ms)
{
    return conf_xml({{"srv1", 0, ""}}, "  <alttrace><log><level>16</level></log><alert><retry>" +
                                           std::to_string(retry) + "</retry><interval>" +
                                           std::to_string(interval_ms) + "</interval></alert></alttrace>\n");
}

// n alerts of srv1 a second apart (ascending for n up to 3600), messages
// tag0, tag1, ... padded with pad bytes.
std::vector<AlertRow> rows(int n, const std::string &tag = "m", size_t pad = 0)
{
    std::vector<AlertRow> out;
    for (int i = 0; i < n; ++i) {
        char t[32];
        snprintf(t, sizeof t, "2026/03/01 10:%02d:%02d.%03d", (i / 60) % 60, i % 60, i % 1000);
        out.push_back({"srv1", t, tag + std::to_string(i) + std::string(pad, 'x')});
    }
    return out;
}

// Replaces the alert log by bytes that are no SQLite database.
void write_garbage_log(const TempInstall &inst)
{
    std::string junk;
    for (int i = 0; i < 200; ++i)
        junk += "this is not an alert log, just bytes on a disk. ";
    inst.write_file("alert/alertlog.db", junk);
}

// A real alert log whose table pages are then overwritten: the header still
// says SQLite, the b-tree is garbage.
void write_corrupt_log(const TempInstall &inst)
{
    add_alerts(inst, rows(300, "corrupt", 200));
    std::string db = inst.read_file("alert/alertlog.db");
    ASSERT_GT(db.size(), 16384u);
    for (size_t i = 4096 + 8; i < db.size(); i += 7)
        db[i] = static_cast<char>(0xA5 ^ i);
    inst.write_file("alert/alertlog.db", db);
}

ChildOptions utc()
{
    ChildOptions o;
    o.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
    return o;
}

RunOptions run_utc()
{
    RunOptions o;
    o.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
    return o;
}

// The export of alerts rows(n) in csv, oldest first.
std::string expected_csv(const std::vector<AlertRow> &alerts)
{
    std::string out = HEADER1;
    for (const auto &a : alerts)
        out += "\"Information\",\"" + a.time + "\",\"" + a.time + "\",\"vekmod\",\"1001\",\"" + a.message + "\"\n";
    return out;
}

// Holds the alert log's write lock from this process until release().
class WriterLock {
public:
    explicit WriterLock(const TempInstall &inst)
    {
        if (sqlite3_open(inst.path("alert/alertlog.db").c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot lock the alert log");
    }
    ~WriterLock() { release(false); }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    // Adds one alert inside the held transaction.
    void add(const AlertRow &a)
    {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "INSERT INTO alert (event_id, type, server_name, module_name, time, message)"
                               " VALUES (?, ?, ?, ?, ?, ?)",
                               -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        const std::string *fields[] = {&a.event_id, &a.type, &a.server, &a.module, &a.time, &a.message};
        for (int i = 0; i < 6; ++i)
            sqlite3_bind_text(st, i + 1, fields[i]->c_str(), -1, SQLITE_TRANSIENT);
        int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }
    void release(bool commit)
    {
        if (db_ == nullptr)
            return;
        sqlite3_exec(db_, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3 *db_ = nullptr;
};

}  // namespace

// A log that never reads: one warning per attempt, the last one followed by
// its pause, then "retry over"; an export of an earlier run is left alone.
TEST(FaultsAlertLog, UnreadableLogIsRetriedThenReportedAndNothingIsOverwritten)
{
    struct Case {
        const char *what;
        void (*make)(const TempInstall &);
        const char *code;  // the negated SQLite result in the lines
    } cases[] = {
        {"not a database", write_garbage_log, "-26"},
        {"corrupt pages", write_corrupt_log, "-11"},
    };
    for (const auto &c : cases) {
        TempInstall inst;
        inst.write_conf(conf1(2, 10));
        c.make(inst);
        std::string db_before = inst.read_file("alert/alertlog.db");
        inst.write_file("out.csv", "export of an earlier run\n");

        RunResult r = run(inst, "vekalttrace", {"-o", inst.path("out.csv")}, run_utc());
        EXPECT_EQ(r.exit_code, 82) << c.what << "\n" << r.err;
        EXPECT_EQ(r.fixed_err(), GETALERT) << c.what;
        std::string log = inst.log("alttrace");
        for (int attempt = 0; attempt < 3; ++attempt)
            EXPECT_EQ(count_of(log, std::string("get_alert_by_count() failed(") + c.code + ") retrying...(" +
                                        std::to_string(attempt) + "/3)"),
                      1u)
                << c.what << " attempt " << attempt << "\n"
                << log;
        EXPECT_EQ(count_of(log, std::string("get_alert_by_count() failed(") + c.code + ") retry over"), 1u)
            << c.what;
        EXPECT_EQ(inst.read_file("out.csv"), "export of an earlier run\n") << c.what;
        EXPECT_EQ(inst.read_file("alert/alertlog.db"), db_before) << c.what << ": the reader changed the log";
    }
}

// A writer that holds the lock through the first attempts: the reader waits
// it out with its retries and then exports every alert, the writer's own
// included.
TEST(FaultsAlertLog, WriterLockIsWaitedOutAndNothingIsLost)
{
    TempInstall inst;
    inst.write_conf(conf1(6, 100));
    std::vector<AlertRow> before = rows(20, "before");
    add_alerts(inst, before);

    auto lock = std::make_unique<WriterLock>(inst);
    AlertRow during{"srv1", "2026/03/01 11:00:00.000", "added under the lock"};
    lock->add(during);
    Child cmd(inst, "vekalttrace", {"--print", "-m", "max"}, utc());
    ASSERT_TRUE(wait_until([&] { return inst.log("alttrace").find("retrying...(0/7)") != std::string::npos; },
                           30000))
        << inst.log("alttrace");
    lock->release(true);

    RunResult r = cmd.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<AlertRow> all = before;
    all.push_back(during);
    EXPECT_EQ(r.out, expected_csv(all));
    EXPECT_NE(inst.log("alttrace").find("get_alert_by_count() failed(-5) retrying...(0/7)"), std::string::npos);
    EXPECT_EQ(inst.log("alttrace").find("retry over"), std::string::npos);
}

// A lock held past every attempt ends the run like any unreadable log; the
// writer's transaction is not disturbed.
TEST(FaultsAlertLog, WriterLockHeldThroughoutEndsWithTheRetryOver)
{
    TempInstall inst;
    inst.write_conf(conf1(1, 10));
    add_alerts(inst, rows(5));
    WriterLock lock(inst);
    lock.add({"srv1", "2026/03/01 11:00:00.000", "still mine"});
    RunResult r = run(inst, "vekalttrace", {"--print"}, run_utc());
    EXPECT_EQ(r.exit_code, 82);
    EXPECT_EQ(r.fixed_err(), GETALERT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_of(inst.log("alttrace"), "get_alert_by_count() failed(-5) retrying..."), 2u);
    EXPECT_NE(inst.log("alttrace").find("get_alert_by_count() failed(-5) retry over"), std::string::npos);
    lock.release(true);
    r = run(inst, "vekalttrace", {"--print"}, run_utc());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "\n"), 7u);  // header, 5 alerts and the one added under the lock
}

// The log vanishes between two attempts: the next attempt finds an empty
// log, the run succeeds with an empty export, and the reader creates nothing.
TEST(FaultsAlertLog, LogDeletedBetweenAttemptsIsAnEmptyLog)
{
    TempInstall inst;
    inst.write_conf(conf1(5, 200));
    write_garbage_log(inst);
    Child cmd(inst, "vekalttrace", {"--print"}, utc());
    ASSERT_TRUE(wait_until([&] { return inst.log("alttrace").find("retrying...(0/6)") != std::string::npos; },
                           30000));
    ASSERT_EQ(unlink(inst.path("alert/alertlog.db").c_str()), 0);
    RunResult r = cmd.wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, HEADER1);
    EXPECT_EQ(r.fixed_err(), "Command succeeded.\n");
    EXPECT_FALSE(inst.exists("alert/alertlog.db"));
    EXPECT_NE(inst.log("alttrace").find("altnum: 0, pagenum: 0"), std::string::npos) << inst.log("alttrace");
}

// A full disk: found after a record when the export outgrows the stdio
// buffer, at the final flush when it does not; to a file and to standard
// output. Success is never claimed.
TEST(FaultsOutput, FullDiskFailsTheExport)
{
    VEK_LINUX_ONLY("/dev/full");
    struct Case {
        const char *what;
        int alerts;
        size_t pad;
        bool to_stdout;
        std::vector<const char *> lines;
    } cases[] = {
        {"small, to a file", 10, 0, false, {"fflush(/dev/full) failed(28)"}},
        {"small, to stdout", 10, 0, true, {"fflush(stdout) failed(28)"}},
        {"large, to a file", 4000, 480, false, {"io error(28): [", "output_func() failed(1)"}},
    };
    for (const auto &c : cases) {
        TempInstall inst;
        inst.write_conf(conf1(0, 0));
        add_alerts(inst, rows(c.alerts, "m", c.pad));
        ChildOptions o = utc();
        std::vector<std::string> args = {"-m", "max"};
        if (c.to_stdout) {
            args.push_back("--print");
            o.stdout_path = "/dev/full";
        } else {
            args.insert(args.end(), {"-o", "/dev/full"});
        }
        Child cmd(inst, "vekalttrace", args, o);
        RunResult r = cmd.wait();
        EXPECT_EQ(r.exit_code, 85) << c.what << "\n" << r.err;
        EXPECT_EQ(r.fixed_err(), OUTPUTFILE) << c.what;
        std::string log = inst.log("alttrace");
        for (const char *line : c.lines)
            EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << line << "\n" << log;
        EXPECT_NE(log.find("exit code: 85 (CMD_ERR_OUTPUTFILE)"), std::string::npos) << c.what;
    }
}

// An output path that cannot be created fails before anything is written,
// and creates nothing on the way.
TEST(FaultsOutput, UnwritableOutputPathFailsCleanly)
{
    VEK_NOT_UNDER_WINE("the Windows export names its system calls and errors otherwise in the trace log");
    TempInstall inst;
    inst.write_conf(conf1(0, 0));
    add_alerts(inst, rows(3));
    inst.write_file("plain", "a regular file where a directory should be\n");
    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {inst.path("plain/out.csv"), ENOTDIR},
        {inst.path("missing/out.csv"), ENOENT},
        {inst.path("log"), EISDIR},
    };
    auto before = snapshot(inst.root());
    for (const auto &c : cases) {
        RunResult r = run(inst, "vekalttrace", {"-o", c.path}, run_utc());
        EXPECT_EQ(r.exit_code, 85) << c.path;
        EXPECT_EQ(r.fixed_err(), OUTPUTFILE) << c.path;
        EXPECT_NE(inst.log("alttrace").find("fopen(" + c.path + ") failed(" + std::to_string(c.err) + ")"),
                  std::string::npos)
            << c.path;
    }
    // Only the trace log and the guard's lock files changed.
    for (const auto &change : changes(before, snapshot(inst.root())))
        EXPECT_TRUE(change.rfind("~log/alttrace.log", 0) == 0 || change.rfind("+log/alttrace.log", 0) == 0 ||
                    change.rfind("+run/lock", 0) == 0)
            << change;
}

// The configuration disappears (or is damaged) after a good run: the next
// run stops in initialisation and leaves the good run's export alone.
TEST(FaultsConfig, ConfigurationThatDisappearsStopsTheRunAndKeepsTheExport)
{
    struct Case {
        const char *what;
        void (*damage)(const TempInstall &);
        const char *line;
        int npsimu_exit;  // veknpsimu reads vek.conf and its own policy only
    } cases[] = {
        {"vek.conf deleted", [](const TempInstall &i) { std::remove(i.path("etc/vek.conf").c_str()); },
         "xmllib_load_config() failed(0x00000002)", 255},
        {"vek.conf emptied", [](const TempInstall &i) { i.write_conf(""); }, "xmllib_load_config() failed(0x00000002)",
         255},
        {"vek.conf a directory",
         [](const TempInstall &i) {
             std::remove(i.path("etc/vek.conf").c_str());
             mkdir(i.path("etc/vek.conf").c_str(), 0755);
         },
         "xmllib_load_config() failed(0x00000002)", 255},
        {"policy of all deleted", [](const TempInstall &i) { std::remove(i.path("etc/policy/all.xml").c_str()); },
         "xmllib_load_policy(all) failed(0x00000002)", 0},
        {"etc deleted", [](const TempInstall &i) { std::filesystem::remove_all(i.path("etc")); },
         "xmllib_load_policy(all) failed(0x00000002)", 255},
    };
    for (const auto &c : cases) {
        TempInstall inst;
        inst.write_conf(conf1(0, 0));
        add_alerts(inst, rows(3));
        RunResult r = run(inst, "vekalttrace", {}, run_utc());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string exported = inst.read_file("log/alttrace.csv");
        ASSERT_EQ(exported, expected_csv(rows(3)));

        c.damage(inst);
        r = run(inst, "vekalttrace", {}, run_utc());
        EXPECT_EQ(r.exit_code, 80) << c.what;
        EXPECT_EQ(r.fixed_err(), INIT_ERROR) << c.what;
        EXPECT_NE(inst.log("alttrace").find(c.line), std::string::npos) << c.what;
        EXPECT_EQ(inst.read_file("log/alttrace.csv"), exported) << c.what;

        r = run(inst, "veknpsimu", {"-v"});
        EXPECT_EQ(r.exit_code, c.npsimu_exit) << c.what;
        if (c.npsimu_exit == 255) {
            EXPECT_EQ(r.fixed_err(), "Internal error. Check if memory or OS resources are sufficient.\n\n") << c.what;
            EXPECT_EQ(r.reasons().size(), 1u) << r.err;
            EXPECT_NE(inst.log("npsimu").find("xmllib_load_config() failed.(ret=2)"), std::string::npos) << c.what;
            EXPECT_FALSE(inst.exists("run/shmnm")) << c.what << ": nothing is attached without a configuration";
        }
    }
}

// The trace log is the first step of vekalttrace: without a usable log
// directory the run stops there with the initialisation error, and writes
// nothing anywhere (not through a dangling link either). veknpsimu runs on
// without its log.
TEST(FaultsTraceLog, UnusableLogDirectory)
{
    std::string elsewhere_root = std::filesystem::temp_directory_path() / ("reliab-elsewhere-" + std::to_string(getpid()));
    std::filesystem::remove_all(elsewhere_root);
    struct Case {
        const char *what;
        bool dangling;
    } cases[] = {{"log is a regular file", false}, {"log is a dangling link", true}};
    for (const auto &c : cases) {
        TempInstall inst;
        inst.write_conf(conf1(0, 0));
        add_alerts(inst, rows(2));
        std::filesystem::remove_all(inst.path("log"));
        if (c.dangling)
            ASSERT_EQ(symlink((elsewhere_root + "/log").c_str(), inst.path("log").c_str()), 0);
        else
            inst.write_file("log", "not a directory\n");
        auto before = snapshot(inst.root());

        RunResult r = run(inst, "vekalttrace", {"--print"}, run_utc());
        EXPECT_EQ(r.exit_code, 80) << c.what;
        EXPECT_EQ(r.fixed_err(), INIT_ERROR) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_FALSE(std::filesystem::exists(elsewhere_root)) << c.what;

        r = run(inst, "veknpsimu", {"-v"});
        EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, "DISABLE\n") << c.what;
        EXPECT_FALSE(std::filesystem::exists(elsewhere_root)) << c.what;
        // Only the run directory of the shared memory and the locks appeared.
        for (const auto &change : changes(before, snapshot(inst.root())))
            EXPECT_EQ(change.rfind("+run/", 0), 0u) << c.what << ": " << change;
    }
}

// An API daemon that stops answering mid-life: -c now gives up after the
// configured time-out with its own code, and works again once the daemon
// does.
TEST(FaultsApi, StalledDaemonEndsWithinTheTimeOut)
{
    VEK_LINUX_ONLY("SIGSTOP reaches the wrapper, not the Windows daemon");
    TempInstall inst;
    ApiDaemon local(inst, "srv1");
    ApiDaemon other(inst, "srv2", -1500);
    ASSERT_GT(local.port(), 0);
    ASSERT_GT(other.port(), 0);
    inst.write_conf(conf_xml({{"srv1", 0, local.address()}, {"srv2", 1, other.address()}},
                             "  <alttrace><apito>1</apito><log><level>16</level></log>"
                             "<alert><retry>0</retry><interval>0</interval></alert></alttrace>\n"));
    RunOptions opts = run_utc();
    opts.env["VEK_HOSTNAME"] = "srv1";
    RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    ASSERT_EQ(kill(other.process().pid(), SIGSTOP), 0);
    auto start = std::chrono::steady_clock::now();
    r = run(inst, "vekalttrace", {"-c", "now", "--print"}, opts);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    kill(other.process().pid(), SIGCONT);
    EXPECT_EQ(r.exit_code, 83);
    EXPECT_EQ(r.fixed_err(), "Failed to get data for time correction.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(inst.log("alttrace").find("apiclw_srvtimeinfo_get(srv1) failed(0x00000009)"), std::string::npos);
    // The time-out is 1 s; the bound leaves room for a loaded machine, and
    // only has to tell a bounded wait from a hang.
    EXPECT_LT(took.count(), 30000);

    r = run(inst, "vekalttrace", {"-c", "now", "--print"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The alert service dies in the middle of a large write and leaves its
// journal: the next export rolls the unfinished write back and delivers
// every alert that was committed, none of the unfinished ones.
TEST(FaultsAlertLog, AlertServiceKilledMidWriteLosesNoCommittedAlert)
{
    VEK_LINUX_ONLY("SIGKILL reaches the wrapper, not the Windows process");
    TempInstall inst;
    inst.write_conf(conf1(1, 10));
    std::vector<AlertRow> committed = rows(30, "committed");
    add_alerts(inst, committed);
    Child writer(inst, "vekalert", {"--generate", "2000000", "--servers", "srv1", "--start", "2026/03/02 00:00:00.000"});
    // Killed once the unfinished write has spilled into the database file
    // itself, so that only the journal can undo it.
    std::string db = inst.path("alert/alertlog.db");
    struct stat before {};
    ASSERT_EQ(stat(db.c_str(), &before), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            struct stat j {}, d {};
            return stat((db + "-journal").c_str(), &j) == 0 && j.st_size > 0 && stat(db.c_str(), &d) == 0 &&
                   d.st_size > before.st_size + 1024 * 1024;
        },
        60000));
    writer.kill(SIGKILL);
    EXPECT_EQ(writer.wait().exit_code, 128 + SIGKILL);
    ASSERT_TRUE(inst.exists("alert/alertlog.db-journal"));

    RunResult r = run(inst, "vekalttrace", {"--print", "-m", "max"}, run_utc());
    ASSERT_EQ(r.exit_code, 0) << r.err << inst.log("alttrace");
    EXPECT_EQ(r.out, expected_csv(committed));
    EXPECT_NE(inst.log("alttrace").find("has the journal of an unfinished write. rolling it back"), std::string::npos);
    EXPECT_FALSE(inst.exists("alert/alertlog.db-journal"));
}
