// Test support: three machines of a cluster, each in a network namespace of
// its own with its own address, installation, clock and daemons, made and
// removed by scripts/machines.sh (see there for the names, the addresses and
// the network). The commands of a test run on one machine as they would on a
// real cluster: inside its namespace, with its installation and host name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testenv.h"

namespace vektest {

// Why the machines cannot be made here (not root, no ip, no network
// namespaces), on one line; empty when they can.
std::string machines_unavailable();

// True when a run must not skip the machines (VEK_MACHINES_REQUIRED=1, which
// scripts/test.sh sets for root): there, a missing prerequisite is a failure.
bool machines_required();

// Skips the current test with the reason when the machines cannot be made,
// or fails it when they are required.
#define VEK_MACHINES_OR_SKIP()                                                   \
    do {                                                                         \
        VEK_LINUX_ONLY("the machines are Linux network namespaces running the Linux programs"); \
        std::string why_ = ::vektest::machines_unavailable();                    \
        if (!why_.empty()) {                                                     \
            if (::vektest::machines_required())                                  \
                FAIL() << why_ << " (VEK_MACHINES_REQUIRED is set)";             \
            GTEST_SKIP() << why_;                                                \
        }                                                                        \
    } while (0)

struct MachinesOptions {
    // Clock offsets of node1, node2 and node3 in milliseconds.
    long long offsets[3] = {250, -1500, 4000};
    // /root/alttrace/apito of the configuration, in seconds.
    int apito = 2;
    // More elements for <root> of every node's configuration.
    std::string conf_extra;
    // A node that gets a cluster key of its own instead of node1's.
    std::string foreign_key;
    // The process the machines belong to; 0: this one. When it ends, the
    // fixture's watchdog takes the machines down.
    pid_t owner = 0;
};

const char *const MACHINE_NAMES[] = {"node1", "node2", "node3"};

// The machines, up once constructed (throws std::runtime_error with the
// script's output when they could not be made), down on destruction.
class Machines {
public:
    explicit Machines(const MachinesOptions &opts = {});
    ~Machines();
    Machines(const Machines &) = delete;
    Machines &operator=(const Machines &) = delete;

    // Takes everything down now; the destructor then has nothing left to do.
    void down();

    // A value of the fixture's state ("node2_ADDR4", "node3_API", "HUB", ...),
    // empty when there is none.
    std::string value(const std::string &key) const;
    const std::string &state_dir() const { return state_dir_; }
    // A machine's installation.
    const TempInstall &install(const std::string &node) const;
    // The four namespaces (the three machines and the switch).
    std::vector<std::string> namespaces() const;
    // The pids of every daemon of every machine, and of the watchdog.
    std::vector<pid_t> pids() const;
    // The output of a machine's daemon ("vekapid", "veknmd") so far.
    std::string daemon_output(const std::string &node, const std::string &daemon) const;

    // Runs a program of the build on a machine: in its namespace, with its
    // installation, VEK_HOSTNAME set to its name and TZ=UTC (opts.env may add
    // to that or replace it).
    RunResult run(const std::string &node, const std::string &program, const std::vector<std::string> &args,
                  RunOptions opts = {}) const;
    // Takes a machine off the network (its packets dropped without a word),
    // or brings it back.
    void link(const std::string &node, bool up) const;

private:
    std::string state_dir_;
    std::map<std::string, std::string> state_;
    std::map<std::string, std::unique_ptr<TempInstall>> installs_;
};

// Runs scripts/machines.sh with the arguments; the exit code and what it
// printed.
RunResult machines_script(const std::vector<std::string> &args, int timeout_sec = 60);

// The path of ip (iproute2), "ip" when none of the usual places has it.
std::string ip_program();

// True while a process runs (a zombie has ended).
bool process_alive(pid_t pid);

// The names of the network namespaces of the system.
std::vector<std::string> netns_list();

}  // namespace vektest
