// The cluster as three machines (machines_fixture.h): each server in a
// network namespace of its own, with its own address, installation, clock and
// daemons; the commands run on node1. What only shows across machines: clocks
// read over IPv4 and IPv6, a machine that vanishes without a word, a machine
// with another cluster key, state that stays on the machine it was set on,
// and a fixture that leaves nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "machines_fixture.h"
#include "testenv.h"
#include "testfs.h"

using namespace vektest;

namespace {

using clock_type = std::chrono::steady_clock;

const std::string GETTMCORR = "Failed to get data for time correction.\n";

// The correction the summary shows for a server; LLONG_MIN when missing.
long long summary_value(const std::string &err, const std::string &server)
{
    std::smatch m;
    std::regex re("(^|\\n)" + server + " *: *([+-][0-9]+) ms");
    return std::regex_search(err, m, re) ? std::stoll(m[2].str()) : LLONG_MIN;
}

struct Timed {
    RunResult r;
    std::chrono::milliseconds took;
};

Timed timed_run(const Machines &m, const std::string &node, const std::vector<std::string> &args)
{
    auto start = clock_type::now();
    RunResult r = m.run(node, "vekalttrace", args);
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)};
}

// The error and warning lines of a trace log that name a server.
std::vector<std::string> failure_lines(const std::string &log, const std::string &server)
{
    std::vector<std::string> lines;
    for (const auto &line : lines_with(log, server))
        if (line.find(" ERROR ") != std::string::npos || line.find(" WARN ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

bool any_names(const std::vector<std::string> &lines, const std::string &server)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(server) != std::string::npos; });
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines)
        s += l + "\n";
    return s;
}

// Alerts of the three servers in node1's alert log, as the cluster's alert
// service would have gathered them.
void add_cluster_alerts(const Machines &m)
{
    add_alerts(m.install("node1"), {{"node1", "2026/12/16 08:00:00.000", "heartbeat lost"},
                                    {"node2", "2026/12/16 08:00:00.500", "disk failed"},
                                    {"node3", "2026/12/16 08:00:01.000", "takeover"}});
}

std::set<std::string> host_links()
{
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator("/sys/class/net"))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// Each machine's clock offset, as -c now measures it from node1: node1 and
// node2 over IPv4, node3 over IPv6. The corrections are relative to node1's
// own clock, which is itself 250 ms off.
TEST(Machines, ClockOffsetsAreMeasuredOverIPv4AndIPv6)
{
    VEK_MACHINES_OR_SKIP();
    Machines m;
    ASSERT_EQ(m.value("node3_API").front(), '[') << "node3 is named by its IPv6 address";
    ASSERT_NE(m.install("node1").read_file("etc/vek.conf").find(m.value("node3_API")), std::string::npos);
    add_cluster_alerts(m);
    // Correction of a server = node1's offset - its own.
    const long long expected[3] = {0, 250 - -1500, 250 - 4000};
    // The answers cross the machines once each; a run whose process was
    // held up by the load of a shared machine may be off by that, so the
    // best of three runs counts. A systematic error shows in all three.
    long long best_error = LLONG_MAX;
    std::string runs;
    for (int attempt = 0; attempt < 3 && best_error > 5; ++attempt) {
        RunResult r = m.run("node1", "vekalttrace", {"-c", "now", "--print"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        long long worst = 0;
        std::string measured;
        for (int i = 0; i < 3; ++i) {
            long long got = summary_value(r.err, MACHINE_NAMES[i]);
            ASSERT_NE(got, LLONG_MIN) << r.err;
            worst = std::max(worst, std::llabs(got - expected[i]));
            measured += (i > 0 ? "," : "") + std::to_string(got);
        }
        if (worst < best_error) {
            best_error = worst;
            RecordProperty("corrections_ms", measured);
        }
        runs += r.err;
        std::string log = m.install("node1").log("alttrace");
        EXPECT_EQ(count_of(log, " ERROR "), 0u) << log;
    }
    EXPECT_LE(best_error, 5) << runs;
    RecordProperty("offset_error_ms", std::to_string(best_error));
}

// node2 vanishes: its link goes down inside its namespace, and nothing tells
// node1: no refusal, no ICMP error, no failed address resolution. Runs that
// need no clock do not wait for it; -c now fails within the time-out and
// says that node2 is the one; once node2 is back, -c now works at once.
TEST(Machines, VanishedMachineCostsOnlyTheRunsThatNeedItsClock)
{
    VEK_MACHINES_OR_SKIP();
    Machines m;  // apito 2 s
    add_cluster_alerts(m);
    const TempInstall &node1 = m.install("node1");
    std::string export_path = node1.path("log/before.csv");
    RunResult exported = m.run("node1", "vekalttrace", {"-o", export_path});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;

    m.link("node2", false);

    struct Case {
        const char *what;
        const char *figure;
        std::vector<std::string> args;
    };
    const Case quick[] = {
        {"typed -c", "ms_typed_c", {"-c", "0,+1750,-3750", "--print"}},
        {"-i", "ms_i", {"-i", export_path, "--print"}},
        {"-i with typed -c", "ms_i_typed_c", {"-i", export_path, "-c", "0,+1750,-3750", "--print"}},
        {"no -c", "ms_no_c", {"--print"}},
    };
    for (const auto &c : quick) {
        SCOPED_TRACE(c.what);
        Timed t = timed_run(m, "node1", c.args);
        EXPECT_EQ(t.r.exit_code, 0) << t.r.err;
        EXPECT_NE(t.r.out.find("disk failed"), std::string::npos) << t.r.out;
        EXPECT_LT(t.took, std::chrono::milliseconds(1000));
        RecordProperty(c.figure, std::to_string(t.took.count()));
    }

    node1.write_file("log/alttrace.log", "");
    Timed now = timed_run(m, "node1", {"-c", "now", "--print"});
    EXPECT_EQ(now.r.exit_code, 83) << now.r.err;
    EXPECT_EQ(now.r.fixed_err(), GETTMCORR);
    EXPECT_EQ(now.r.out, "");
    // Waited the whole time-out: nothing told node1 earlier that node2 was
    // gone. And not much longer.
    EXPECT_GE(now.took, std::chrono::milliseconds(1900));
    EXPECT_LT(now.took, std::chrono::milliseconds(3000));
    RecordProperty("ms_now_vanished", std::to_string(now.took.count()));
    std::string log = node1.log("alttrace");
    // The client's own line: a time-out (0x09), not a refusal (0x08).
    EXPECT_EQ(lines_with(log, "apiclw_srvtimeinfo_get(node1) failed(0x00000009)").size(), 1u) << log;
    // The reason and the trace log name node2 at its address, and only
    // node2, as the server that did not answer.
    const std::string node2 = "node2 (" + m.value("node2_API") + ")";
    EXPECT_TRUE(any_names(now.r.reasons(), node2 + " did not answer")) << now.r.err;
    EXPECT_FALSE(any_names(now.r.reasons(), "node1 (")) << now.r.err;
    EXPECT_FALSE(any_names(now.r.reasons(), "node3 (")) << now.r.err;
    EXPECT_EQ(lines_with(log, "server " + node2 + " failed(0x00000009)").size(), 1u) << log;
    EXPECT_TRUE(failure_lines(log, "node3").empty()) << log;

    m.link("node2", true);
    Timed back = timed_run(m, "node1", {"-c", "now", "--print"});
    EXPECT_EQ(back.r.exit_code, 0) << back.r.err;
    EXPECT_LT(back.took, std::chrono::milliseconds(1000));
    EXPECT_NEAR(summary_value(back.r.err, "node2"), 1750, 20) << back.r.err;
    EXPECT_NEAR(summary_value(back.r.err, "node3"), -3750, 20) << back.r.err;
}

// node3 answers under a cluster key of its own: its clock is refused and
// named; the typed corrections still serve.
TEST(Machines, MachineWithAnotherClusterKeyIsRefusedAndNamed)
{
    VEK_MACHINES_OR_SKIP();
    MachinesOptions opts;
    opts.foreign_key = "node3";
    Machines m(opts);
    ASSERT_NE(m.install("node1").read_file("etc/vek.key"), m.install("node3").read_file("etc/vek.key"));
    ASSERT_EQ(m.install("node1").read_file("etc/vek.key"), m.install("node2").read_file("etc/vek.key"));
    add_cluster_alerts(m);

    Timed t = timed_run(m, "node1", {"-c", "now", "--print"});
    EXPECT_EQ(t.r.exit_code, 83) << t.r.err;
    EXPECT_EQ(t.r.fixed_err(), GETTMCORR);
    EXPECT_EQ(t.r.out, "");
    // A refusal is known as soon as the answer is in: no waiting.
    EXPECT_LT(t.took, std::chrono::milliseconds(1500));
    // Named at its IPv6 address, as refused (0x0d), not as silent.
    const std::string node3 = "node3 (" + m.value("node3_API") + ")";
    std::vector<std::string> reasons = t.r.reasons();
    EXPECT_TRUE(any_names(reasons, "the clock of " + node3 + " was refused")) << t.r.err;
    EXPECT_FALSE(any_names(reasons, "node1 (")) << t.r.err;
    EXPECT_FALSE(any_names(reasons, "node2 (")) << t.r.err;
    std::string log = m.install("node1").log("alttrace");
    EXPECT_EQ(lines_with(log, "server " + node3 + " failed(0x0000000d)").size(), 1u) << log;
    EXPECT_TRUE(failure_lines(log, "node2").empty()) << log;

    RunResult typed = m.run("node1", "vekalttrace", {"-c", "0,+1750,-3750", "--print"});
    EXPECT_EQ(typed.exit_code, 0) << typed.err;
}

// veknpsimu on node1 sets node1's simulation state and tells node1's node
// manager; node2, the server it names, and node3 see nothing of it.
TEST(Machines, SimulationStateStaysOnTheMachineItWasSetOn)
{
    VEK_MACHINES_OR_SKIP();
    Machines m;
    auto others_before = std::make_pair(snapshot(m.install("node2").root()), snapshot(m.install("node3").root()));
    auto node1_before = snapshot(m.install("node1").root());
    std::string nmd2_before = m.daemon_output("node2", "veknmd");

    RunResult set = m.run("node1", "veknpsimu", {"-s", "node2"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_TRUE(wait_until([&] { return m.daemon_output("node1", "veknmd").find("notice received") !=
                                        std::string::npos; }))
        << m.daemon_output("node1", "veknmd");

    std::vector<std::string> node1_changes = changes(node1_before, snapshot(m.install("node1").root()));
    EXPECT_NE(std::find(node1_changes.begin(), node1_changes.end(), "+registry/cluster/npsimu"), node1_changes.end())
        << joined(node1_changes);
    EXPECT_EQ(changes(others_before.first, snapshot(m.install("node2").root())), std::vector<std::string>{});
    EXPECT_EQ(changes(others_before.second, snapshot(m.install("node3").root())), std::vector<std::string>{});
    EXPECT_EQ(m.daemon_output("node2", "veknmd"), nmd2_before);

    RunResult on1 = m.run("node1", "veknpsimu", {"-v"});
    EXPECT_EQ(on1.exit_code, 0) << on1.err;
    EXPECT_NE(on1.out.find("ENABLE"), std::string::npos) << on1.out;
    EXPECT_NE(on1.out.find("node2 (priority:1) : NP"), std::string::npos) << on1.out;
    RunResult on2 = m.run("node2", "veknpsimu", {"-v"});
    EXPECT_EQ(on2.exit_code, 0) << on2.err;
    EXPECT_EQ(on2.out, "DISABLE\n");
}

// What the machines of an owner that died left behind goes when the next
// machines come up. Everything the machines were made of is gone after down:
// the namespaces (and with them their links), the daemons and the watchdog,
// the installations; the host's own links are as they were. The same when
// the owner is killed, through the watchdog.
TEST(Machines, NothingIsLeftBehind)
{
    VEK_MACHINES_OR_SKIP();
    auto left = [](const std::vector<std::string> &names, const std::vector<pid_t> &pids, const std::string &dir) {
        std::vector<std::string> found;
        std::vector<std::string> now = netns_list();
        for (const auto &n : names)
            if (std::find(now.begin(), now.end(), n) != now.end())
                found.push_back("namespace " + n);
        for (pid_t p : pids)
            if (process_alive(p))
                found.push_back("pid " + std::to_string(p));
        if (std::filesystem::exists(dir))
            found.push_back("directory " + dir);
        return found;
    };
    const std::set<std::string> links_before = host_links();

    // The leftovers of an owner that died: a namespace with a process still
    // running in it, and a state directory. The owner's pid is that of a
    // child that has been reaped.
    const pid_t dead = vektest::dead_pid();
    const std::string id = "vekm-" + std::to_string(dead) + "-dead01";
    const std::string stray_ns = id + "-n1";
    const char *tmpdir = getenv("TMPDIR");  // where machines.sh keeps its state
    const std::string stray_dir = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/" + id;
    const std::string ip = ip_program();
    ASSERT_EQ(system((ip + " netns add " + stray_ns).c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(stray_dir));
    pid_t stray = fork();
    ASSERT_GE(stray, 0);
    if (stray == 0) {
        execl(ip.c_str(), "ip", "netns", "exec", stray_ns.c_str(), "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return read_path("/proc/" + std::to_string(stray) + "/comm") == "sleep\n"; }));

    {
        SCOPED_TRACE("down");
        Machines m;  // sweeps on its way up
        EXPECT_TRUE(wait_until([&] { return waitpid(stray, nullptr, WNOHANG) == stray; }));
        EXPECT_EQ(left({stray_ns}, {stray}, stray_dir), std::vector<std::string>{});

        std::vector<std::string> names = m.namespaces();
        std::vector<pid_t> pids = m.pids();
        std::string dir = m.state_dir();
        ASSERT_FALSE(names.empty());
        ASSERT_FALSE(pids.empty());
        std::vector<std::string> now = netns_list();
        for (const auto &n : names)
            ASSERT_NE(std::find(now.begin(), now.end(), n), now.end()) << n;
        ASSERT_TRUE(std::all_of(pids.begin(), pids.end(), process_alive));
        m.down();
        EXPECT_EQ(left(names, pids, dir), std::vector<std::string>{});
    }
    EXPECT_EQ(host_links(), links_before);

    {
        SCOPED_TRACE("owner killed");
        vektest::HeldChild owner([] { return 'y'; });
        MachinesOptions opts;
        opts.owner = owner.pid();
        Machines m(opts);
        std::vector<std::string> names = m.namespaces();
        std::vector<pid_t> pids = m.pids();
        std::string dir = m.state_dir();
        ASSERT_FALSE(names.empty());
        ASSERT_FALSE(pids.empty());
        ASSERT_TRUE(std::all_of(pids.begin(), pids.end(), process_alive));
        owner.kill9();
        EXPECT_TRUE(wait_until([&] { return left(names, pids, dir).empty(); }, 10000))
            << joined(left(names, pids, dir));
    }
    EXPECT_EQ(host_links(), links_before);
}
