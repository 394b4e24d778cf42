// "vekalttrace -c now" while a local user (uid 65534), who may connect to the
// API daemons like anyone, loads them with valid time requests: bursts on
// as many connections as a daemon has slots, and a storm of connections that
// each ask once beside hundreds that asked once and stay. Every run of root
// must succeed, each correction within its reported uncertainty of the truth,
// and within 5 ms of it in an optimised Linux build.
//
// The daemons play node1, node2 and node3 with offsets 0, +1500 and +3000 ms
// on one clock, so the true corrections are 0, -1500 and -3000 ms.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "apid_fixture.h"
#include "testenv.h"

#ifndef VEK_TEST_OPTIMISED
#define VEK_TEST_OPTIMISED 0
#endif

using namespace vektest;

namespace {

constexpr int SLOTS = 512;  // a daemon's connections
constexpr int RUNS = 10;    // root's runs under each load
constexpr long long BOUND_OPTIMISED_MS = 5;

// The three servers and root's runs against them.
struct Cluster {
    TempInstall inst;
    std::map<std::string, std::string> env = {{"TZ", "UTC"}, {"VEK_HOSTNAME", "node1"}};
    ApiDaemon d1{inst, "node1", 0, env};
    ApiDaemon d2{inst, "node2", 1500, env};
    ApiDaemon d3{inst, "node3", 3000, env};
    Cluster()
    {
        inst.write_conf(conf_xml({{"node1", 0, d1.address()}, {"node2", 1, d2.address()}, {"node3", 2, d3.address()}},
                                 "  <alttrace><apito>5</apito><alert><retry>0</retry><interval>0</interval></alert>"
                                 "</alttrace>\n"));
        add_alerts(inst, {{"node1", "2026/12/16 08:00:00.000", "one"}, {"node2", "2026/12/16 08:00:01.500", "two"}});
    }
    std::vector<int> ports() const { return {d1.port(), d2.port(), d3.port()}; }
};

// A connection of the load's, non-blocking, to 127.0.0.1:port; -1 when none.
int open_connection(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads and drops what a connection has; false once it is closed.
bool drain(int fd)
{
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

// A child process of uid and gid 65534 that runs load(ready) until it is
// killed, at the latest after two minutes; load writes one byte to ready
// once its connections are up. Killed on destruction.
class NobodyLoad {
public:
    explicit NobodyLoad(const std::function<void(int ready)> &load)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(120);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(1);
            load(ready[1]);
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        pollfd p{ready[0], POLLIN, 0};
        ok_ = pid_ > 0 && poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~NobodyLoad()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    NobodyLoad(const NobodyLoad &) = delete;
    NobodyLoad &operator=(const NobodyLoad &) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

void say_ready(int ready)
{
    char c = 'y';
    ssize_t w = write(ready, &c, 1);
    (void)w;
    close(ready);
}

// Bursts: SLOTS connections to each daemon, each sending 16 valid requests
// at a time, the next burst as soon as the last has gone out, reading and
// dropping the answers; a connection the daemon closes is made again.
void bursts(const std::vector<int> &ports, int ready)
{
    std::string burst;
    for (int i = 0; i < 16; ++i)
        burst += time_request();
    struct conn {
        int fd;
        int port;
        size_t sent;
    };
    std::vector<conn> conns;
    for (int port : ports)
        for (int i = 0; i < SLOTS; ++i)
            conns.push_back({open_connection(port), port, 0});
    say_ready(ready);
    std::vector<pollfd> fds(conns.size());
    for (;;) {
        for (size_t i = 0; i < conns.size(); ++i) {
            if (conns[i].fd < 0)
                conns[i] = {open_connection(conns[i].port), conns[i].port, 0};
            fds[i] = {conns[i].fd, POLLIN | POLLOUT, 0};
        }
        if (poll(fds.data(), fds.size(), 100) < 0)
            continue;
        for (size_t i = 0; i < conns.size(); ++i) {
            conn &c = conns[i];
            bool alive = c.fd >= 0 && !(fds[i].revents & (POLLERR | POLLHUP));
            if (alive && (fds[i].revents & POLLIN))
                alive = drain(c.fd);
            while (alive && (fds[i].revents & POLLOUT)) {
                ssize_t n = send(c.fd, burst.data() + c.sent, burst.size() - c.sent, MSG_NOSIGNAL);
                if (n < 0) {
                    alive = errno == EAGAIN || errno == EWOULDBLOCK;
                    break;
                }
                c.sent = (c.sent + static_cast<size_t>(n)) % burst.size();
            }
            if (!alive && c.fd >= 0) {
                close(c.fd);
                c.fd = -1;
            }
        }
    }
}

// Asks once on a blocking connection and keeps it open; the descriptor, or
// -1 when the daemon gave no answer (it turns newcomers away once full).
int ask_once_and_stay(int port)
{
    int fd = open_connection(port);
    if (fd < 0)
        return -1;
    pollfd p{fd, POLLOUT, 0};
    std::string request = time_request();
    if (poll(&p, 1, 5000) != 1 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    p = {fd, POLLIN, 0};
    char buf[512];
    if (poll(&p, 1, 5000) != 1 || recv(fd, buf, sizeof buf, 0) <= 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A storm: SLOTS + 8 connections to each daemon that asked once and stay,
// and beside them 16 flows per daemon that each connect, ask, read and
// close, again and again.
void storm(const std::vector<int> &ports, int ready)
{
    std::vector<int> staying;
    for (int port : ports)
        for (int i = 0; i < SLOTS + 8; ++i)
            staying.push_back(ask_once_and_stay(port));
    std::string request = time_request();
    struct flow {
        int fd;
        int port;
        bool asked;
    };
    std::vector<flow> flows;
    for (int port : ports)
        for (int i = 0; i < 16; ++i)
            flows.push_back({-1, port, false});
    say_ready(ready);
    std::vector<pollfd> fds(flows.size());
    for (;;) {
        for (size_t i = 0; i < flows.size(); ++i) {
            if (flows[i].fd < 0)
                flows[i] = {open_connection(flows[i].port), flows[i].port, false};
            fds[i] = {flows[i].fd, static_cast<short>(flows[i].asked ? POLLIN : POLLOUT), 0};
        }
        if (poll(fds.data(), fds.size(), 100) < 0)
            continue;
        for (size_t i = 0; i < flows.size(); ++i) {
            flow &f = flows[i];
            if (fds[i].revents == 0 || f.fd < 0)
                continue;
            bool done = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
            if (!done && !f.asked) {
                f.asked = send(f.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(request.size());
                done = !f.asked;
            } else if (!done) {
                char buf[512];
                done = recv(f.fd, buf, sizeof buf, 0) != -1 || (errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (done) {
                close(f.fd);
                f.fd = -1;
            }
        }
    }
}

// What one run of root gave: its exit code, the corrections of node2 and
// node3 and their uncertainties (INT_MIN, -1 when missing).
struct Outcome {
    int exit_code;
    long long node2, node3;
    long long within2, within3;
    std::string err;
};

long long summary_value(const std::string &err, const std::string &server)
{
    std::smatch m;
    std::regex re("(^|\\n)" + server + " *: *([+-][0-9]+) ms");
    return std::regex_search(err, m, re) ? std::stoll(m[2].str()) : INT_MIN;
}

long long uncertainty_of(const std::string &err, const std::string &server)
{
    std::smatch m;
    std::regex re("\\nvekalttrace: measured corrections within .*" + server + " " + plus_minus_re() +
                  "([0-9]+) ms");
    return std::regex_search(err, m, re) ? std::stoll(m[1].str()) : -1;
}

Outcome run_now(Cluster &c)
{
    RunOptions o;
    o.env = c.env;
    o.timeout_sec = 60;
    RunResult r = run(c.inst, "vekalttrace", {"-c", "now", "--print"}, o);
    return {r.exit_code, summary_value(r.err, "node2"), summary_value(r.err, "node3"), uncertainty_of(r.err, "node2"),
            uncertainty_of(r.err, "node3"), r.err};
}

// Root's runs under a load: each succeeds, each correction within its
// uncertainty of the truth and, in an optimised build, within 5 ms of it.
// The figures go to standard output for the record.
void expect_true_corrections(Cluster &c, const char *load)
{
    for (int i = 0; i < RUNS; ++i) {
        SCOPED_TRACE(i);
        auto start = std::chrono::steady_clock::now();
        Outcome o = run_now(c);
        long long took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count();
        ASSERT_EQ(o.exit_code, 0) << o.err;
        ASSERT_NE(o.within2, -1) << o.err;
        ASSERT_NE(o.within3, -1) << o.err;
        long long off2 = o.node2 + 1500;
        long long off3 = o.node3 + 3000;
        std::cout << "[          ] " << load << ", run " << i + 1 << ": node2 " << o.node2 << " ms (error " << off2
                  << ", within " << o.within2 << "), node3 " << o.node3 << " ms (error " << off3 << ", within "
                  << o.within3 << "), " << took << " ms\n";
        EXPECT_LE(std::llabs(off2), o.within2) << o.err;
        EXPECT_LE(std::llabs(off3), o.within3) << o.err;
        if (VEK_TEST_OPTIMISED && !on_wine) {
            EXPECT_LE(std::llabs(off2), BOUND_OPTIMISED_MS) << o.err;
            EXPECT_LE(std::llabs(off3), BOUND_OPTIMISED_MS) << o.err;
        }
    }
}

}  // namespace

// Each connection sends bursts of valid requests as fast as the daemon takes
// them: no answer of root's waits behind another connection's second
// request, so the round trips, and the corrections, stay true.
TEST(ClockUnderLoad, BurstsOfRequestsDoNotSkewTheCorrections)
{
    Cluster c;
    ASSERT_GT(c.d1.port(), 0);
    ASSERT_GT(c.d2.port(), 0);
    ASSERT_GT(c.d3.port(), 0);
    std::vector<int> ports = c.ports();
    NobodyLoad load([&ports](int ready) { bursts(ports, ready); });
    ASSERT_TRUE(load.ok());
    // Past the first second that protects a newcomer, as an attacker is.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    expect_true_corrections(c, "bursts");
}

// Hundreds of connections asked once and stay, more than the slots, and a
// storm of others connects, asks and closes: root's fresh connection is
// neither evicted before it asks nor kept out.
TEST(ClockUnderLoad, ConnectionStormDoesNotKeepRootOut)
{
    Cluster c;
    ASSERT_GT(c.d1.port(), 0);
    ASSERT_GT(c.d2.port(), 0);
    ASSERT_GT(c.d3.port(), 0);
    std::vector<int> ports = c.ports();
    NobodyLoad load([&ports](int ready) { storm(ports, ready); });
    ASSERT_TRUE(load.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    expect_true_corrections(c, "storm");
}
