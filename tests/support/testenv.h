// Test support: temporary installations and running the built programs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vektest {

// Path of a built program (build/bin/NAME).
std::string bin(const std::string &name);

struct Server {
    std::string name;
    int priority;
    std::string api;  // host:port, may be empty
};

// vek.conf text for these servers; extra is inserted into <root> as it is.
std::string conf_xml(const std::vector<Server> &servers, const std::string &extra = "");

// A fresh installation directory with etc/ (default policies copied from the
// source tree), log/, alert/, registry/ and run/. Removed on destruction.
class TempInstall {
public:
    TempInstall();
    ~TempInstall();
    TempInstall(const TempInstall &) = delete;
    TempInstall &operator=(const TempInstall &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }
    void write_conf(const std::string &xml) const;
    void write_file(const std::string &rel, const std::string &text) const;
    std::string read_file(const std::string &rel) const;
    bool exists(const std::string &rel) const;
    // The trace log of a module ("alttrace", "npsimu"), empty when missing.
    std::string log(const std::string &module) const { return read_file("log/" + module + ".log"); }
    // Sets VEK_INSTALL_PATH in this process, for in-process tests.
    void activate() const;

private:
    std::string root_;
};

struct RunResult {
    int exit_code = -1;   // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    bool as_nobody = false;                    // drop to uid/gid 65534 before exec
    std::string stdin_text;
    int timeout_sec = 120;
};

// Runs a program with VEK_INSTALL_PATH set to the installation.
RunResult run(const TempInstall &inst, const std::string &program, const std::vector<std::string> &args,
              const RunOptions &opts = {});

// A program running in the background; killed (SIGTERM, then SIGKILL) on destruction.
class Background {
public:
    Background(const TempInstall &inst, const std::string &program, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env = {});
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits; returns the exit status (or 128 + signal).
    int stop();
    std::string output() const;  // stdout and stderr so far

private:
    pid_t pid_ = -1;
    std::string out_path_;
};

// One alert as the alert service stores it.
struct AlertRow {
    std::string server;
    std::string time;  // "YYYY/MM/DD hh:mm:ss.mmm"
    std::string message;
    std::string type = "3";
    std::string module = "vekmod";
    std::string event_id = "1001";
};

// Appends alerts to the installation's alert log (alert/alertlog.db), in
// order, creating the database when it is missing.
void add_alerts(const TempInstall &inst, const std::vector<AlertRow> &rows);

// Sets or clears an environment variable for one scope and puts back what
// was there before.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Runs fn in a forked child and returns its exit code (128 + signal when it
// was killed, -1 when it could not be run). fn returns the child's exit code.
int in_child(const std::function<int()> &fn);

// Count of non-overlapping occurrences of needle in text.
size_t count_of(const std::string &text, const std::string &needle);
// Lines of text that contain needle, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle);
// Sleeps until pred() holds or the time runs out; returns pred().
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

}  // namespace vektest
