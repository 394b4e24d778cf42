// Runs that meet: two commands started at the same instant, many times over;
// commands killed at random points and run again; and exports taken while
// the alert service writes. Nothing may be held, wedged, half-written or
// claimed after a run that did not finish.
//
// RELIAB_PAIRS and RELIAB_KILLS scale the loops (defaults: 100 pairs per
// command, 50 kills per command, so 200 pairs and 100 kills in all).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <sqlite3.h>
#include <sys/mman.h>
#include <pthread.h>

#include "cluster/vekshmnm_area.h"
#include "testenv.h"

using namespace vektest;

namespace {

int scaled(const char *env, int fallback)
{
    const char *v = getenv(env);
    return v != nullptr && atoi(v) > 0 ? atoi(v) : fallback;
}

// Three servers; a locked alert log retried often enough (each attempt
// waits half a second for the lock) to outlast a slow start of the other
// run of a pair; no notice retries.
std::string conf3()
{
    return conf_xml({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}},
                    "  <alttrace><alert><retry>20</retry><interval>10</interval></alert><apito>1</apito>"
                    "</alttrace>\n"
                        "  <npsimu><retry><nmnotice>0</nmnotice></retry></npsimu>\n");
}

ChildOptions gated(const Gate &gate)
{
    ChildOptions o;
    o.gate = &gate;
    o.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
    return o;
}

// What the winner of a pair needs once it holds the guard: the alert log
// (vekalttrace) or the shared memory's state lock (veknpsimu). The test holds
// it while a pair starts, so that the winner cannot finish before the other
// run has reached the guard; the pair is then bound to overlap.
class StateLock {
public:
    virtual ~StateLock() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
};

// The alert log's write lock, as a writer holds it.
class AlertLogLock : public StateLock {
public:
    explicit AlertLogLock(const TempInstall &inst)
    {
        if (sqlite3_open(inst.path("alert/alertlog.db").c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("cannot open the alert log");
    }
    ~AlertLogLock() override { sqlite3_close(db_); }
    void lock() override { ASSERT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK); }
    void unlock() override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

private:
    sqlite3 *db_ = nullptr;
};

// The robust process-shared mutex of the node manager's shared memory.
class SharedMemoryLock : public StateLock {
public:
    explicit SharedMemoryLock(const TempInstall &inst)
    {
        int fd = open(inst.path("run/shmnm").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("no shared memory");
        void *mem = mmap(nullptr, sizeof(shmnm_area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (mem == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        area_ = static_cast<shmnm_area *>(mem);
    }
    ~SharedMemoryLock() override { munmap(area_, sizeof(shmnm_area)); }
    void lock() override
    {
        int rc = pthread_mutex_lock(&area_->lock);
        if (rc == EOWNERDEAD)
            rc = pthread_mutex_consistent(&area_->lock);
        ASSERT_EQ(rc, 0);
    }
    void unlock() override { pthread_mutex_unlock(&area_->lock); }

private:
    shmnm_area *area_ = nullptr;
};

// The outcomes of pairs of simultaneous runs.
struct PairTally {
    int overlapped = 0;  // one ran, the other was refused
    std::vector<std::string> failures;
};

// Runs pairs of the same command, released together by one gate while the
// test holds the state lock. One run must be refused (and so end) while the
// other waits for the lock; the lock is let go once one has ended, or after
// 10 s, which can only mean that both got past the guard.
PairTally run_pairs(const TempInstall &inst, StateLock &state, const std::string &program,
                    const std::vector<std::string> &args, int pairs, int ran_code, int refused_code)
{
    PairTally tally;
    for (int i = 0; i < pairs; ++i) {
        state.lock();
        Gate gate;
        Child x(inst, program, args, gated(gate));
        Child y(inst, program, args, gated(gate));
        gate.release();
        bool one_ended = wait_until([&] { return x.done() || y.done(); }, 10000);
        state.unlock();
        RunResult rx = x.wait(60000);
        RunResult ry = y.wait(60000);
        bool one_each = (rx.exit_code == ran_code && ry.exit_code == refused_code) ||
                        (rx.exit_code == refused_code && ry.exit_code == ran_code);
        if (one_ended && one_each && !sanitizer_report(rx.err) && !sanitizer_report(ry.err)) {
            ++tally.overlapped;
        } else {
            std::ostringstream os;
            os << "pair " << i << ": exit codes " << rx.exit_code << " and " << ry.exit_code
               << (one_ended ? "" : ", both waited for the state past the guard") << "\n"
               << rx.err << ry.err;
            tally.failures.push_back(os.str());
            break;  // one broken pair tells all; the rest would only take long
        }
    }
    return tally;
}

}  // namespace

// Two vekalttrace runs at once, many times over: exactly one takes the guard
// and exports, the other ends with 251 and its message.
TEST(Concurrency, TwoAlttraceRunsExactlyOneRuns)
{
    TempInstall inst;
    inst.write_conf(conf3());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "one"}});
    AlertLogLock state(inst);
    int pairs = scaled("RELIAB_PAIRS", 100);
    PairTally t = run_pairs(inst, state, "vekalttrace", {"--print"}, pairs, 0, 251);
    for (const auto &f : t.failures)
        ADD_FAILURE() << f;
    EXPECT_EQ(t.overlapped, pairs) << "pairs in which exactly one ran";
    // The guard went with the runs: a later run takes it.
    EXPECT_EQ(run(inst, "vekalttrace", {"--print"}).exit_code, 0);
}

// Two veknpsimu runs at once, many times over: exactly one takes the mutex
// and lists the state, the other ends with 2 and its message.
TEST(Concurrency, TwoNpsimuRunsExactlyOneRuns)
{
    VEK_LINUX_ONLY("the test holds the Linux state lock (a pthread mutex) itself");
    TempInstall inst;
    inst.write_conf(conf3());
    ASSERT_EQ(run(inst, "veknpsimu", {"-v"}).exit_code, 0);  // makes the shared memory
    SharedMemoryLock state(inst);
    int pairs = scaled("RELIAB_PAIRS", 100);
    PairTally t = run_pairs(inst, state, "veknpsimu", {"-v"}, pairs, 0, 2);
    for (const auto &f : t.failures)
        ADD_FAILURE() << f;
    EXPECT_EQ(t.overlapped, pairs) << "pairs in which exactly one ran";
    RunResult r = run(inst, "veknpsimu", {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "DISABLE\n");
}

// vekalttrace killed at random points of an export to a file, then run
// again: the new run is never refused by a lock the dead one held, and it
// writes the whole export. The export file is replaced whole or not at all:
// a killed run leaves no file, or the complete one, never a part, and no
// temporary file behind.
TEST(Crash, KilledExportsLeaveNoLockAndClaimNothing)
{
    VEK_LINUX_ONLY("SIGKILL reaches the wrapper, not the Windows process");
    TempInstall inst;
    inst.write_conf(conf_xml({{"a", 0, ""}}, "  <alttrace><alert><retry>0</retry><interval>0</interval></alert>"
                                             "</alttrace>\n"));
    std::vector<AlertRow> alerts;
    for (int i = 0; i < 3000; ++i) {
        char t[32];
        snprintf(t, sizeof t, "2026/03/01 %02d:%02d:%02d.%03d", i / 3600, (i / 60) % 60, i % 60, i % 1000);
        // Over a megabyte in all, more than the export's stdio buffer, so
        // that a killed run can leave a partial file behind.
        alerts.push_back({"a", t, "message " + std::to_string(i) + " " + std::string(450, 'p')});
    }
    add_alerts(inst, alerts);
    const std::string out = inst.path("out.csv");
    const std::vector<std::string> args = {"-m", "max", "-o", out};
    ChildOptions opts;
    opts.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};

    auto start = std::chrono::steady_clock::now();
    RunResult r = run(inst, "vekalttrace", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const int run_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    const std::string whole = inst.read_file("out.csv");
    ASSERT_EQ(count_of(whole, "\n"), 3001u);

    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> when(0, run_ms + run_ms / 4);
    int kills = scaled("RELIAB_KILLS", 50), claimed = 0, unclaimed = 0;
    for (int i = 0; i < kills; ++i) {
        std::filesystem::remove(out);
        Child victim(inst, "vekalttrace", args, opts);
        std::this_thread::sleep_for(std::chrono::milliseconds(when(rng)));
        victim.kill(SIGKILL);
        RunResult k = victim.wait(60000);
        ASSERT_NE(k.exit_code, -2) << "round " << i << ": hung";
        EXPECT_FALSE(sanitizer_report(k.err)) << k.err;
        if (k.err.find("Command succeeded.") != std::string::npos) {
            ++claimed;
            EXPECT_EQ(inst.read_file("out.csv"), whole) << "round " << i << ": success claimed for a partial file";
        } else if (inst.exists("out.csv")) {
            ++unclaimed;
            EXPECT_EQ(inst.read_file("out.csv"), whole) << "round " << i << ": a partial file was left";
        }
        // Only the moment between naming the temporary file and renaming it
        // can leave one, of the documented pattern, for the next export to
        // remove.
        static const std::regex temp_name(R"(\.vekalttrace\.[0-9]+\.[0-9]+\.[0-9]+\.tmp)");
        std::set<std::string> expected_names = {"alert", "etc", "log", "out.csv", "registry", "run"};
        for (const auto &e : std::filesystem::directory_iterator(inst.root())) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(expected_names.count(name) || std::regex_match(name, temp_name))
                << "round " << i << ": " << name;
        }

        RunResult again = run(inst, "vekalttrace", args);
        ASSERT_EQ(again.exit_code, 0) << "round " << i << ": " << again.err;
        ASSERT_EQ(inst.read_file("out.csv"), whole) << "round " << i;
        for (const auto &e : std::filesystem::directory_iterator(inst.root()))
            EXPECT_FALSE(std::regex_match(e.path().filename().string(), temp_name))
                << "round " << i << ": left after the next export: " << e.path();
    }
    std::cout << "[          ] vekalttrace kills: " << kills << ", " << claimed
              << " after the success message, " << unclaimed << " after the rename but before it, none partial\n";
}

// veknpsimu killed at random points of a set operation while a node manager
// runs, then run again: no stale mutex, no wedged shared memory (the rerun
// would hang or be refused), the registry value always one whole text, and
// the rerun's state in both places.
TEST(Crash, KilledSetOperationsLeaveNothingWedgedOrTorn)
{
    VEK_LINUX_ONLY("SIGKILL reaches the wrapper, not the Windows process");
    TempInstall inst;
    inst.write_conf(conf3());
    Background nm(inst, "veknmd", {});
    ASSERT_TRUE(wait_until([&] { return nm.output().find("state at start") != std::string::npos; }, 20000));

    struct Op {
        std::vector<std::string> args;
        std::string registry;
        std::string listing;
    };
    const std::vector<Op> ops = {
        {{"-s", "b"}, "1 3 0 1 0", "ENABLE\n  a (priority:0) : NORMAL\n  b (priority:1) : NP\n  c (priority:2) : NORMAL\n"},
        {{"-s", "a", "c"}, "1 3 1 0 1", "ENABLE\n  a (priority:0) : NP\n  b (priority:1) : NORMAL\n  c (priority:2) : NP\n"},
        {{"-t"}, "0 0", "DISABLE\n"},
    };
    std::set<std::string> whole_texts;
    for (const auto &op : ops)
        whole_texts.insert(op.registry);

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(inst, "veknpsimu", ops[0].args).exit_code, 0);
    const int run_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    std::mt19937 rng(16122026);
    std::uniform_int_distribution<int> when(0, run_ms + run_ms / 4);
    int kills = scaled("RELIAB_KILLS", 50);
    for (int i = 0; i < kills; ++i) {
        const Op &op = ops[static_cast<size_t>(i) % ops.size()];
        {
            Child victim(inst, "veknpsimu", op.args);
            std::this_thread::sleep_for(std::chrono::milliseconds(when(rng)));
            victim.kill(SIGKILL);
            RunResult k = victim.wait(60000);
            ASSERT_NE(k.exit_code, -2) << "round " << i << ": hung";
            EXPECT_FALSE(sanitizer_report(k.err)) << k.err;
        }
        if (inst.exists("registry/cluster/npsimu")) {
            EXPECT_EQ(whole_texts.count(inst.read_file("registry/cluster/npsimu")), 1u)
                << "round " << i << ": torn registry value \"" << inst.read_file("registry/cluster/npsimu") << "\"";
        }

        Child again(inst, "veknpsimu", op.args);
        RunResult r = again.wait(30000);
        ASSERT_EQ(r.exit_code, 0) << "round " << i << " (" << op.args[0] << "): " << r.err;
        EXPECT_EQ(inst.read_file("registry/cluster/npsimu"), op.registry) << "round " << i;
        Child view(inst, "veknpsimu", {"-v"});
        r = view.wait(30000);
        ASSERT_EQ(r.exit_code, 0) << "round " << i;
        EXPECT_EQ(r.out, op.listing) << "round " << i;
    }
    // The node manager lived through it all and still takes notices.
    EXPECT_EQ(run(inst, "veknpsimu", {"-t"}).exit_code, 0);
    size_t leftovers = 0;
    for (const auto &e : std::filesystem::directory_iterator(inst.path("registry/cluster")))
        leftovers += e.path().filename().string() != "npsimu";
    // A writer killed between its temporary file and the rename leaves the
    // file behind; the next writer of the value clears it away.
    EXPECT_EQ(leftovers, 0u) << "temporary registry files left behind";
    std::cout << "[          ] veknpsimu kills: " << kills << "\n";
}

// Exports taken while the alert service adds batches of alerts: every
// exported alert is one that was written, whole, and every batch is seen
// entirely or not at all.
TEST(Concurrency, ExportWhileTheAlertServiceWrites)
{
    TempInstall inst;
    inst.write_conf(conf_xml({{"a", 0, ""}, {"b", 1, ""}},
                             "  <alttrace><alert><retry>3</retry><interval>20</interval></alert><apito>1</apito>"
                             "</alttrace>\n"
                             "  <webalert><main><alertlog><maxrecordcount>100000</maxrecordcount></alertlog>"
                             "</main></webalert>\n"));
    // One batch: 40 alerts of distinct, long messages, added by one run of
    // the alert tool in one transaction.
    const int per_batch = 40, batches = 40;
    std::string batch;
    for (int i = 0; i < per_batch; ++i)
        batch += std::string(i % 2 ? "b" : "a") + "\tmod\t" + std::to_string(1000 + i) + "\t3\t\tm" +
                 std::to_string(i) + "-" + std::string(300, static_cast<char>('a' + i % 26)) + "-end\n";
    inst.write_file("batch.tsv", batch);
    std::string loop = "i=0; while [ $i -lt " + std::to_string(batches) + " ]; do '" + bin("vekalert") +
                       "' --file '" + inst.path("batch.tsv") + "' >/dev/null || exit 1; i=$((i+1)); done; touch '" +
                       inst.path("done") + "'";
    Background writer(inst, "/bin/sh", {"-c", loop});

    static const std::regex message("^m([0-9]+)-([a-z])\\2{299}-end$");
    int exports = 0, during = 0;
    while (exports < 200) {
        bool finished = inst.exists("done");
        RunResult r = run(inst, "vekalttrace", {"--print", "-m", "max", "--format", "tsv2", "--sort", "off"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ++exports;
        std::map<int, int> seen;
        std::istringstream lines(r.out);
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line)) {
            std::string msg = line.substr(line.rfind('\t') + 1);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(msg, m, message)) << "not a written message: " << msg;
            int i = std::stoi(m[1]);
            ASSERT_LT(i, per_batch);
            ASSERT_EQ(m[2].str()[0], 'a' + i % 26) << msg;
            ++seen[i];
        }
        // Whole batches only: every message of the batch as often as any other.
        if (!seen.empty()) {
            ASSERT_EQ(seen.size(), static_cast<size_t>(per_batch));
            for (const auto &[i, n] : seen)
                ASSERT_EQ(n, seen.begin()->second) << "message " << i;
        }
        if (finished)
            break;
        during += !seen.empty() ? 1 : 0;
    }
    EXPECT_TRUE(inst.exists("done")) << writer.output();
    std::cout << "[          ] exports: " << exports << ", " << during << " of them while the service wrote\n";
    EXPECT_GT(during, 0);
}
