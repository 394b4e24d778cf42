/*
 * Drives the machines script through bash and turns what it prints and writes into objects a test
 * can use. The constructor runs "up", takes the state directory from standard output, parses the
 * state file in it into a map, and builds an installation per node from that map. Later calls look
 * up namespaces, pids and paths there, so they depend on that parse having succeeded. Commands for
 * a node go through "ip netns exec", while link changes and teardown go back to the script with
 * the state directory as their handle.
 */
#include "machines_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vektest {

namespace {

const std::string SCRIPT = std::string(VEK_SOURCE_DIR) + "/scripts/machines.sh";

std::string read_all(int fd)
{
    std::string s;
    // The child wrote through a duplicate of this descriptor, which shares its file offset, so
    // without the rewind the read would start at the end.
    lseek(fd, 0, SEEK_SET);
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// The file loses its name at once and lives only as long as its descriptors, so nothing is left in
// /tmp. The caller closes the descriptor.
int unnamed_temp()
{
    char tmpl[] = "/tmp/vektest-machines.XXXXXX";
    int fd = mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(tmpl);
    return fd;
}

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Parses the KEY=VALUE lines of the state file. Values are written with
// printf %q; the ones the fixture writes need no quoting but the brackets of
// an IPv6 address, which %q escapes.
std::map<std::string, std::string> parse_state(const std::string &text)
{
    std::map<std::string, std::string> state;
    std::istringstream is(text);
    std::string line;
    while (std::getline(is, line)) {
        // Only the first = splits the line, so a value may contain more of them. A line without
        // one is skipped, and a repeated key keeps its last value.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            // A backslash is dropped and the character after it taken literally: a\[b\] becomes
            // a[b]. One at the very end of the line stays.
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        state[line.substr(0, eq)] = value;
    }
    return state;
}

}  // namespace

// Output goes to files rather than pipes: the script can't block on a full pipe, and a process
// that outlives it with the descriptors open can't keep the reader waiting for an end of file.
RunResult machines_script(const std::vector<std::string> &args, int timeout_sec)
{
    int out = unnamed_temp();
    int err = unnamed_temp();
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<std::string> copy = {"bash", SCRIPT};
        copy.insert(copy.end(), args.begin(), args.end());
        // These pointers lead into the strings of copy, which must therefore not change between
        // here and execv.
        std::vector<char *> argv;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/bin/bash", argv.data());
        // Reached only when execv fails. Plain exit would run the parent's exit handlers and flush
        // its buffered output a second time.
        _exit(127);
    }
    RunResult r;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The signal goes to bash alone, not to programs it started. The blocking wait then
            // reaps it and fills in status.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Follows the shell's convention: an exit with 3 gives 3, and a script killed at the deadline
    // gives 128 + 9 = 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.out = read_all(out);
    r.err = read_all(err);
    close(out);
    close(err);
    return r;
}

std::string machines_unavailable()
{
    // The probe runs once per process, on the first call, and later calls return the same answer.
    static const std::string why = [] {
        RunResult r = machines_script({"probe"});
        if (r.exit_code == 0)
            return std::string();
        std::string line = trim(r.out.empty() ? r.err : r.out);
        return line.empty() ? "machines: the probe failed (" + std::to_string(r.exit_code) + ")" : line;
    }();
    return why;
}

bool machines_required()
{
    const char *v = getenv("VEK_MACHINES_REQUIRED");
    return v != nullptr && std::string(v) == "1";
}

Machines::Machines(const MachinesOptions &opts)
{
    std::ostringstream offsets;
    offsets << opts.offsets[0] << ',' << opts.offsets[1] << ',' << opts.offsets[2];
    std::vector<std::string> args = {"up",
                                     "--bin",
                                     VEK_BIN_DIR,
                                     "--owner",
                                     std::to_string(opts.owner > 0 ? opts.owner : getpid()),
                                     "--offsets",
                                     offsets.str(),
                                     "--apito",
                                     std::to_string(opts.apito)};
    if (!opts.conf_extra.empty())
        args.insert(args.end(), {"--conf-extra", opts.conf_extra});
    if (!opts.foreign_key.empty())
        args.insert(args.end(), {"--foreign-key", opts.foreign_key});
    RunResult r = machines_script(args);
    if (r.exit_code != 0)
        throw std::runtime_error("machines.sh up failed (" + std::to_string(r.exit_code) + "): " + r.err);
    state_dir_ = trim(r.out);
    state_ = parse_state(read_path(state_dir_ + "/state"));
    for (const char *node : MACHINE_NAMES)
        installs_[node] = std::make_unique<TempInstall>(value(std::string(node) + "_INSTALL"));
}

Machines::~Machines() { down(); }

void Machines::down()
{
    // An empty state_dir_ means there is nothing to take down, which makes a second call harmless.
    // The parsed state and the installations stay, so value() and install() still answer
    // afterwards.
    if (state_dir_.empty())
        return;
    machines_script({"down", state_dir_});
    state_dir_.clear();
}

std::string Machines::value(const std::string &key) const
{
    auto it = state_.find(key);
    return it == state_.end() ? std::string() : it->second;
}

const TempInstall &Machines::install(const std::string &node) const
{
    auto it = installs_.find(node);
    if (it == installs_.end())
        throw std::runtime_error("no machine named " + node);
    return *it->second;
}

std::vector<std::string> Machines::namespaces() const
{
    return {value("node1_NS"), value("node2_NS"), value("node3_NS"), value("HUB")};
}

std::vector<pid_t> Machines::pids() const
{
    std::vector<pid_t> pids;
    // Yields six daemon pids, node by node, then the watchdog's. A key missing from the state
    // reads as an empty string, on which std::stol throws.
    for (const char *node : MACHINE_NAMES)
        for (const char *d : {"_APID", "_NMD"})
            pids.push_back(static_cast<pid_t>(std::stol(value(std::string(node) + d))));
    pids.push_back(static_cast<pid_t>(std::stol(value("WATCHDOG"))));
    return pids;
}

std::string Machines::daemon_output(const std::string &node, const std::string &daemon) const
{
    return read_path(value("STATE_DIR") + "/out/" + node + "." + daemon);
}

RunResult Machines::run(const std::string &node, const std::string &program, const std::vector<std::string> &args,
                        RunOptions opts) const
{
    // A bare program name is resolved by bin(), while one containing a slash is used as given.
    std::vector<std::string> argv = {"netns", "exec", value(node + "_NS"),
                                     program.find('/') == std::string::npos ? bin(program) : program};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an existing key alone, so a value the caller put in opts.env wins over these
    // defaults.
    opts.env.emplace("VEK_HOSTNAME", node);
    opts.env.emplace("TZ", "UTC");
    return vektest::run(install(node), value("IP"), argv, opts);
}

void Machines::link(const std::string &node, bool up) const
{
    RunResult r = machines_script({"link", state_dir_, node, up ? "up" : "down"});
    if (r.exit_code != 0)
        throw std::runtime_error("machines.sh link failed: " + r.err);
}

std::string ip_program()
{
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return "ip";
}

bool process_alive(pid_t pid)
{
    std::string stat = read_path("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain ") ". Searching from the end copes with that: in "42 (a) b) S 1" it finds the last
    // one, and two characters on is S.
    size_t close_paren = stat.rfind(") ");
    return close_paren != std::string::npos && stat[close_paren + 2] != 'Z';
}

std::vector<std::string> netns_list()
{
    // Where ip keeps the names (its NETNS_RUN_DIR).
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a directory that can't be opened gives an empty list instead of an exception.
    for (const auto &e : std::filesystem::directory_iterator("/var/run/netns", ec))
        names.push_back(e.path().filename().string());
    return names;
}

}  // namespace vektest
