// Test support: temporary installations, the process environment, and
// running the built programs in the foreground or the background. Snapshots
// of an installation's files are in testfs.h, fake cluster API servers in
// apid_fixture.h; the three make the one support library of every test.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#ifndef VEK_TEST_ON_WINE
#define VEK_TEST_ON_WINE 0
#endif

namespace vektest {

// True when the programs under test are those of a Windows build, run under
// Wine through the wrappers of a build configured with VEK_TEST_WINDOWS_BIN.
constexpr bool on_wine = VEK_TEST_ON_WINE != 0;

// "Plus or minus" as the commands write it, for a regular expression: the
// sign in UTF-8, "+/-" in a code page without it, such as Wine's ANSI code
// page 1252.
inline std::string plus_minus_re() { return on_wine ? "\\+/-" : "\xc2\xb1"; }

// Path of a built program (build/bin/NAME).
std::string bin(const std::string &name);

// dir and rel ("log/alttrace.log") joined as the programs under test join a
// folder and the names below it: with "/" on Linux, with a backslash for
// the Windows programs. dir is taken as it is.
std::string joined_by_program(const std::string &dir, const std::string &rel);

struct Server {
    std::string name;
    int priority;
    std::string api;  // host:port, may be empty
};

// vek.conf text for these servers; extra is inserted into <root> as it is.
std::string conf_xml(const std::vector<Server> &servers, const std::string &extra = "");

// A fresh installation directory with etc/ (default policies copied from the
// source tree, and a cluster key etc/vek.key of its own, 0600), log/,
// alert/, registry/ and run/. Removed on destruction.
class TempInstall {
public:
    TempInstall();
    // An installation that someone else made and removes (the machines of
    // machines_fixture.h): used as it is, left in place on destruction.
    explicit TempInstall(std::string existing_root);
    ~TempInstall();
    TempInstall(const TempInstall &) = delete;
    TempInstall &operator=(const TempInstall &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }
    // The same file as the programs under test name it in their messages
    // and logs when they join the installation path and rel themselves
    // (see joined_by_program).
    std::string program_path(const std::string &rel) const;
    void write_conf(const std::string &xml) const;
    void write_file(const std::string &rel, const std::string &text) const;
    std::string read_file(const std::string &rel) const;
    bool exists(const std::string &rel) const;
    // Writes a new random cluster key (etc/vek.key, 0600) in place of the
    // one there.
    void write_key() const;
    // The 32 bytes of the cluster key.
    std::string key() const { return read_file("etc/vek.key"); }
    // The trace log of a module ("alttrace", "npsimu"), empty when missing.
    std::string log(const std::string &module) const { return read_file("log/" + module + ".log"); }

private:
    std::string root_;
    bool owned_ = true;
};

// Sets (value non-null) or clears an environment variable of this process for
// one scope and puts back what was there before, set or not.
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

// A temporary installation that VEK_INSTALL_PATH names in this process for
// the life of the object, for tests that call the libraries in process.
// Programs started through run() and the like are pointed at their
// installation whatever this says.
class ActiveInstall : public TempInstall {
public:
    ActiveInstall() : env_("VEK_INSTALL_PATH", root().c_str()) {}

private:
    ScopedEnv env_;
};

// Sets the process umask for one scope and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

// The pid of a child that has ended and been reaped: a process that
// certainly no longer exists (until the pid is used again).
pid_t dead_pid();

// The start of process pid as /proc/PID/stat gives it (field 22, clock ticks
// since boot), read here without the code under test; empty when unknown.
std::string start_of(pid_t pid);

// Makes dir the working directory of this process for one scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string &dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    std::string old_;
};

// The bytes of a file anywhere, empty when it cannot be read. Over the
// Windows programs (on_wine), each CR LF is read as LF, so that what a
// program wrote compares with what its Linux twin writes; read_path_raw
// gives the bytes as they are.
std::string read_path(const std::string &path);
std::string read_path_raw(const std::string &path);
// text with each CR LF made LF over the Windows programs; as it is on Linux.
std::string as_written_on_linux(std::string text);

struct RunResult {
    int exit_code = -1;   // exit status, or 128 + signal
    std::string out;  // standard output, each CR LF read as LF over the Windows programs
    std::string err;
    std::string raw_out = {};  // standard output as written

    // Standard error without the lines the commands add at its end (those
    // that begin with "vekalttrace: " or "veknpsimu: "): what scripts that
    // read the fixed lines see. See split_reasons.
    std::string fixed_err() const;
    // Those added lines, without their prefix, in order.
    std::vector<std::string> reasons() const;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    bool as_nobody = false;                    // drop to uid/gid 65534 before exec
    std::string stdin_text;
    int timeout_sec = 120;
    // Standard input a pipe that a process of its own fills with stdin_text
    // and then closes, rather than a file: an input that can be read once.
    bool stdin_pipe = false;
    // Standard output a pipe whose reader closed it before the program
    // started: every write to it fails (EPIPE), as after "| head -0".
    bool stdout_closed = false;
};

// Runs a program with VEK_INSTALL_PATH set to the installation.
RunResult run(const TempInstall &inst, const std::string &program, const std::vector<std::string> &args,
              const RunOptions &opts = {});

// Runs vekalttrace with its standard output on a pseudo-terminal, as a
// person at the keyboard sees it: shown receives what the terminal got
// (each LF as the terminal's CR LF) until the command ended. The terminal
// is columns wide (0: one that tells no size), and no pager is started
// unless env names one (VEKALTTRACE_PAGER or PAGER). Exit code -1 when no
// pseudo-terminal could be made.
RunResult run_on_terminal(const TempInstall &inst, const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &env, std::string &shown,
                          unsigned short columns = 0);

// A pseudo-terminal of rows and columns (0 and 0: one nobody sized, as
// run_on_terminal makes), whose other end a child is given as its output.
class PseudoTerminal {
public:
    PseudoTerminal(int rows, int columns);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;
    bool ok() const { return master_ >= 0; }
    // The path a child opens as its standard output.
    const std::string &path() const { return path_; }
    // Reads what the terminal shows until done(shown()) holds, or until
    // timeout_ms have gone by; returns done(shown()).
    bool read_until(const std::function<bool(const std::string &)> &done, int timeout_ms = 20000);
    // Reads until nothing came for quiet_ms.
    void drain(int quiet_ms = 200);
    const std::string &shown() const { return shown_; }

private:
    int master_ = -1;
    std::string path_;
    std::string shown_;
};

// A daemon running in the background, its standard output and error going
// to one file that output() reads while it runs; stopped (SIGTERM, then
// SIGKILL) on destruction.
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

// A pipe whose read end children block on until release() closes the write
// end: the children then exec at the same moment.
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    void release();
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
};

// A Child always runs as the test does; the unprivileged runs go through
// run(), which starts a copy of the program that uid 65534 can reach.
struct ChildOptions {
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    std::string stdout_path;                  // empty: a temporary file read back by wait()
    const Gate *gate = nullptr;               // held at the gate until it is released
    bool stderr_to_stdout = false;            // standard error where standard output goes (a terminal)
};

// A command started at once in the background, as run() would start it but
// without waiting, for tests that signal it, race it against another or
// watch it block. Killed (SIGKILL) on destruction if it still runs.
class Child {
public:
    Child(const TempInstall &inst, const std::string &program, const std::vector<std::string> &args,
          const ChildOptions &opts = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    void kill(int sig) const;
    // True once the program has ended (and then reaped).
    bool done();
    // Waits for the end; a program still running after timeout_ms is killed
    // and reported hung (exit code -2). exit_code is 128 + signal for a
    // program killed by a signal.
    RunResult wait(int timeout_ms = 120000);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool own_out_ = true;
    RunResult result_;
};

// A forked copy of the test process that runs start(), reports the byte it
// returns, and then stays alive, holding whatever start() took (a mutex, a
// lock, its pid registered somewhere), until it is released or killed:
// what a running command holds, without running one. Released on
// destruction.
class HeldChild {
public:
    explicit HeldChild(const std::function<char()> &start);
    ~HeldChild() { release(); }
    HeldChild(const HeldChild &) = delete;
    HeldChild &operator=(const HeldChild &) = delete;

    pid_t pid() const { return pid_; }
    // The byte start() returned; 0 when the child died before it said one.
    char status() const { return status_; }
    // Lets the child end on its own, and reaps it.
    void release();
    // Ends the child with SIGKILL, as a crash would, and reaps it.
    void kill9();

private:
    void reap(bool kill_first);

    pid_t pid_ = -1;
    int hold_ = -1;  // the write end the child waits on
    char status_ = 0;
};

// Compares actual with the expected file tests/expected/REL of the source
// tree, naming the first byte that differs; with VEK_UPDATE_EXPECTED=1 in
// the environment it writes actual there instead and marks the test skipped.
// An html page (REL ending in ".html") is compared, and written, with its
// assets masked (mask_html_assets), so that an edit of the page's script or
// style sheet leaves every expected page as it is.
void expect_file(const std::string &rel, std::string actual);

// The html page with the embedded style sheet and script and their two
// hashes in the Content-Security-Policy line replaced by the skeleton's
// markers (@@css@@, @@script@@, @@style_hash@@, @@script_hash@@). Only the
// first of each is masked: the page's own, since no alert's text reaches
// the page unescaped. test_altio_out_html checks once that the page carries
// the assets whole with their hashes.
std::string mask_html_assets(std::string page);

// True when a sanitizer or the C++ runtime reported an error on stderr.
bool sanitizer_report(const std::string &err);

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

// Runs fn in a forked child and returns its exit code (128 + signal when it
// was killed, -1 when it could not be run). fn returns the child's exit code.
int in_child(const std::function<int()> &fn);

// Count of non-overlapping occurrences of needle in text.
size_t count_of(const std::string &text, const std::string &needle);
// Lines of text that contain needle, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle);

// Standard error of a command, split into what it printed before its reason
// lines and those lines: the lines at the end that begin with the command's
// name and ": ", each without that prefix. stray counts such lines found
// before the end, in the middle of the fixed text, which a command must not
// print.
struct ReasonSplit {
    std::string fixed;
    std::vector<std::string> reasons;
    size_t stray = 0;
};
ReasonSplit split_reasons(const std::string &err, const std::string &command);
// Sleeps until pred() holds or the time runs out; returns pred().
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

}  // namespace vektest

// Skips a test of what only the Linux programs have (user ids, modes,
// symbolic links, signals, /proc, namespaces) when the programs under test
// are the Windows ones, with the reason on one line.
#define VEK_LINUX_ONLY(why)                                         \
    do {                                                            \
        if (vektest::on_wine)                                       \
            GTEST_SKIP() << "Linux only: " << (why);                \
    } while (0)

// Skips a test of portable behaviour that Wine cannot show as Linux does
// (the data is UTF-8 and Wine's ANSI code page is never 65001, ...), with
// the reason on one line.
#define VEK_NOT_UNDER_WINE(why)                                     \
    do {                                                            \
        if (vektest::on_wine)                                       \
            GTEST_SKIP() << "Not under Wine: " << (why);            \
    } while (0)
