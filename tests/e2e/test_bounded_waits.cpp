// Every wait of a run has a bound: a process that holds a lock and is
// stopped (here: a process of the test that holds it and never lets go)
// costs a run at most the lock's bound, never the run itself; a pattern
// costs time in proportion to the messages. Each case checks what the run
// ends with, and the time only as a generous sanity bound (the bounds are
// seconds; the sanity bound a minute).
//
// The waits with a configured bound (the alert log's retries, the clock
// answers' time-out, the node manager's notice retries) and the output FIFO
// are tested where their faults are: test_faults_alttrace.cpp,
// test_faults_npsimu.cpp, test_export_receivers.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <regex>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cluster/vekshmnm_area.h"
#include "testenv.h"

using namespace vektest;

namespace {

using steady = std::chrono::steady_clock;

constexpr int SANITY_MS = 60000;

std::string conf3()
{
    return conf_xml({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}},
                    "  <alttrace><log><level>16</level></log>"
                    "<alert><retry>0</retry><interval>0</interval></alert></alttrace>\n"
                    "  <npsimu><log><level>16</level></log><retry><nmnotice>0</nmnotice></retry></npsimu>\n");
}

// A process that takes an flock on path and keeps it until the end of the
// test.
HeldChild hold_flock(const std::string &path)
{
    return HeldChild([path] {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    });
}

// A command started now, with its time to the end.
struct Timed {
    RunResult result;
    long long ms;
};

Timed timed(const TempInstall &inst, const std::string &program, const std::vector<std::string> &args)
{
    auto start = steady::now();
    Child c(inst, program, args);
    Timed t{c.wait(SANITY_MS * 2), 0};
    t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
    return t;
}

}  // namespace

// The node manager's shared memory: its file lock (taken while attaching)
// and its state mutex, each held by a live process that does not let go.
// veknpsimu gives up after the bound with 255 and says why; once the holder
// is gone it works again.
TEST(BoundedWaits, SharedMemoryLockAndMutexHeldByAStuckProcess)
{
    VEK_LINUX_ONLY("the test holds the Linux locks itself");
    TempInstall inst;
    inst.write_conf(conf3());
    ASSERT_EQ(run(inst, "veknpsimu", {"-v"}).exit_code, 0);  // makes the file
    const std::string shm = inst.path("run/shmnm");
    struct Case {
        const char *what;
        std::function<char()> take;
        std::string reason;
    } cases[] = {
        {"file lock",
         [shm] {
             int fd = open(shm.c_str(), O_RDWR | O_CLOEXEC);
             return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
         },
         "cannot attach the node manager's shared memory " + shm +
             ": another process has held its file lock for more than 5 s"},
        {"state mutex",
         [shm] {
             int fd = open(shm.c_str(), O_RDWR | O_CLOEXEC);
             void *mem =
                 fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(shmnm_area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             if (mem == MAP_FAILED)
                 return 'm';
             return pthread_mutex_lock(&static_cast<shmnm_area *>(mem)->lock) == 0 ? 'y' : 'n';
         },
         "cannot read the state from the node manager's shared memory " + shm +
             ": another process has held its state lock for more than 5 s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            HeldChild holder(c.take);
            ASSERT_EQ(holder.status(), 'y');
            Timed t = timed(inst, "veknpsimu", {"-v"});
            EXPECT_EQ(t.result.exit_code, 255) << t.result.err;
            std::vector<std::string> reasons = t.result.reasons();
            ASSERT_EQ(reasons.size(), 2u) << t.result.err;
            EXPECT_EQ(reasons[0], c.reason);
            EXPECT_EQ(reasons[1], "a process that is stopped or stuck holds it; run the command again once that "
                                  "process goes on or has ended");
            EXPECT_GE(t.ms, 4500);
            EXPECT_LT(t.ms, SANITY_MS);
        }
        RunResult again = run(inst, "veknpsimu", {"-v"});
        EXPECT_EQ(again.exit_code, 0) << again.err;
    }
}

// The trace log's rotation lock held by a process that does not let go: the
// run waits for it once, for its bound, then writes its lines without it
// (each line is one write to a file opened for appending) and ends as
// usual, every line in the log.
TEST(BoundedWaits, TraceLogRotationLockHeldByAStuckProcess)
{
    VEK_LINUX_ONLY("the test holds the Linux lock of the log itself");
    TempInstall inst;
    inst.write_conf(conf3());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "one alert"}});
    HeldChild holder = hold_flock(inst.path("log/alttrace.log.lock"));
    ASSERT_EQ(holder.status(), 'y');
    Timed t = timed(inst, "vekalttrace", {"--print"});
    EXPECT_EQ(t.result.exit_code, 0) << t.result.err;
    EXPECT_NE(t.result.out.find("one alert"), std::string::npos);
    std::string log = inst.log("alttrace");
    EXPECT_EQ(lines_with(log, "exit code: 0 (").size(), 1u) << log;
    // One wait of 2 s, not one per line (the run writes dozens at level 16).
    EXPECT_GE(t.ms, 1500);
    EXPECT_LT(t.ms, SANITY_MS);
}

// A run that stopped inside the creation of the single-instance guard (its
// creation lock held) does not keep the others waiting: after its bound
// each command takes it for a running instance, names it, and ends with its
// "already running" code.
TEST(BoundedWaits, GuardCreationHeldByAStuckProcess)
{
    VEK_LINUX_ONLY("the test holds the Linux guard's lock itself");
    TempInstall inst;
    inst.write_conf(conf3());
    struct Case {
        const char *program;
        std::string create_lock;
        std::vector<std::string> args;
        int code;
        std::string reason;
    } cases[] = {
        {"vekalttrace", inst.path("run/lock/VEKALTTRACE_MUTEX.create"), {"--print"}, 251,
         "another vekalttrace is running (pid %d); run again when it has ended"},
        {"veknpsimu", inst.path("run/lock/u0/MUTEX_NPSIMU.create"), {"-v"}, 2,
         "another veknpsimu is running (pid %d); run the command again once it has ended"},
    };
    // The lock folders exist once each command has run.
    ASSERT_EQ(run(inst, "vekalttrace", {"--print"}).exit_code, 0);
    ASSERT_EQ(run(inst, "veknpsimu", {"-v"}).exit_code, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        {
            HeldChild holder = hold_flock(c.create_lock);
            ASSERT_EQ(holder.status(), 'y');
            Timed t = timed(inst, c.program, c.args);
            EXPECT_EQ(t.result.exit_code, c.code) << t.result.err;
            char reason[256];
            snprintf(reason, sizeof reason, c.reason.c_str(), static_cast<int>(holder.pid()));
            ASSERT_FALSE(t.result.reasons().empty()) << t.result.err;
            EXPECT_EQ(t.result.reasons()[0], reason);
            EXPECT_GE(t.ms, 1500);
            EXPECT_LT(t.ms, SANITY_MS);
        }
        EXPECT_EQ(run(inst, c.program, c.args).exit_code, 0);
    }
}

// A pattern costs time in proportion to the messages, whatever it is:
// 10,000 alerts of 511-byte messages against the two patterns that took
// the C library's regex hours and gigabytes, and against the largest
// repeat count that is taken.
TEST(BoundedWaits, PatternsOverTenThousandLongMessages)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::vector<AlertRow> rows;
    for (int i = 0; i < 10000; ++i) {
        std::string message(511, 'a');
        message[i % 500] = 'b';
        rows.push_back({"a", "2026/03/01 10:00:00.000", message});
    }
    add_alerts(inst, rows);
    struct Case {
        std::string pattern;
        int code;
        std::string reason;  // the first reason line
    } cases[] = {
        {"(.*)\\1x", 16,
         "--grep \"(.*)\\1x\" is not an extended regular expression: invalid escape sequence: \\1"},
        {"(((a{0,32767})))", 16,
         "--grep \"(((a{0,32767})))\" is not an extended regular expression: invalid repetition size: {0,32767}"},
        {"(((a{0,1000})))x", 0, "0 of 10000 alerts kept (message matching \"(((a{0,1000})))x\")"},
        {"(a|b)*bx|ab{2}", 0, "0 of 10000 alerts kept (message matching \"(a|b)*bx|ab{2}\")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        Timed t = timed(inst, "vekalttrace", {"-m", "10000", "--grep", c.pattern, "--format", "tsv", "--print"});
        EXPECT_EQ(t.result.exit_code, c.code) << t.result.err;
        ASSERT_FALSE(t.result.reasons().empty()) << t.result.err;
        EXPECT_EQ(t.result.reasons()[0], c.reason);
        EXPECT_LT(t.ms, SANITY_MS);
    }
}

// A pattern that RE2 matches slowly (a new state of its automaton at nearly
// every byte) over 10,000 crafted messages of 510 bytes took 35 s, holding
// the guard: --grep-timeout stops it at its bound with 16, names the
// pattern, writes nothing and frees the guard; the same messages with a
// pattern that is quick to match go through under the default bound.
TEST(BoundedWaits, SlowPatternStopsAtItsBound)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::vector<AlertRow> rows;
    uint32_t seed = 34;
    for (int i = 0; i < 10000; ++i) {
        std::string message(510, ' ');
        for (char &c : message) {
            seed = seed * 1103515245u + 12345u;
            uint32_t r = (seed >> 16) % 100;
            c = r < 30 ? static_cast<char>('0' + r % 10) : static_cast<char>('a' + r % 23);  // no "x"
        }
        rows.push_back({"a", "2026/03/01 10:00:00.000", message});
    }
    add_alerts(inst, rows);
    const std::string slow = "[0-9][^x]{0,300}x";
    constexpr long long BOUND_MS = 2000;

    Timed t = timed(inst, "vekalttrace",
                    {"-m", "10000", "--grep", slow, "--grep-timeout", "2s", "--format", "tsv", "--print"});
    EXPECT_EQ(t.result.exit_code, 16) << t.result.err;
    EXPECT_EQ(t.result.fixed_err(), "Invalid option.\nUsage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n");
    EXPECT_EQ(t.result.out, "");
    ASSERT_EQ(t.result.reasons().size(), 1u) << t.result.err;
    const std::regex reason("--grep \"\\[0-9\\]\\[\\^x\\]\\{0,300\\}x\" was still matching when --grep-timeout 2s ran "
                            "out, after ([0-9]+) of the 10000 alerts, and nothing was written; give a pattern that is "
                            "quicker to match \\(smaller repeat counts, fewer alternatives inside them\\), fewer "
                            "alerts to match \\(--since, --until, --server, --type, --module, a smaller -m\\), or a "
                            "longer --grep-timeout");
    const std::string said = t.result.reasons()[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(said, m, reason)) << said;
    EXPECT_LT(std::stoi(m[1].str()), 10000);
    const std::string log = inst.log("alttrace");
    const std::vector<std::string> logged = lines_with(
        log, "--grep value(" + slow + ") ran past --grep-timeout(2000 ms) after " + m[1].str() + " of 10000 alerts");
    ASSERT_EQ(logged.size(), 1u) << log;
    EXPECT_NE(logged[0].find(" ERROR filter_alerts "), std::string::npos) << logged[0];
    // The run went on until its bound, and not much past it: the matching
    // stops within a few messages' matches of it.
    EXPECT_GE(t.ms, BOUND_MS);
    EXPECT_LT(t.ms, BOUND_MS + 8000);

    // The guard is free again, and the default bound holds what ordinary
    // patterns take over the same messages.
    t = timed(inst, "vekalttrace", {"-m", "10000", "--grep", "^[0-9]{3}", "--format", "tsv", "--print"});
    EXPECT_EQ(t.result.exit_code, 0) << t.result.err;
    EXPECT_FALSE(lines_with(inst.log("alttrace"), "filter_grep_timeout    : 10000 ms").empty());
}
