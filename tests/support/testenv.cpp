/*
 * Gives a test throwaway installations, starts the programs under test against them, and turns
 * exit statuses, output and stored files into values a test can compare. Programs are started by
 * fork followed by exec_child, which sets the environment, may drop privileges, and replaces the
 * process or exits without returning. Output is collected in temporary files or through a
 * pseudo-terminal, and decode_status maps a wait status to one number. Background, Child and
 * HeldChild set their pid to -1 once it is reaped, so that a later call cannot signal another
 * process that was given the same number. Helpers that fork without exec leave through _exit,
 * which keeps the test process's exit handlers and static destructors from running in the copy.
 */
#include "testenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vektest {

std::string bin(const std::string &name) { return std::string(VEK_BIN_DIR) + "/" + name; }

// Names, addresses and extra go into the text unescaped, so a caller that needs a character
// special to XML must pass it already escaped.
std::string conf_xml(const std::vector<Server> &servers, const std::string &extra)
{
    std::ostringstream os;
    os << "<?xml version=\"1.0\"?>\n<root>\n";
    os << extra;
    for (const auto &s : servers) {
        os << "  <server name=\"" << s.name << "\"><priority>" << s.priority << "</priority>";
        // A server without an address gets no api element at all, rather than an empty one.
        if (!s.api.empty())
            os << "<api>" << s.api << "</api>";
        os << "</server>\n";
    }
    os << "</root>\n";
    return os.str();
}

TempInstall::TempInstall()
{
    // mkdtemp replaces the X's in this string's own buffer, so tmpl holds the real directory name
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vektest.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    // Readable by the unprivileged user of the refusal tests.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const char *d : {"etc", "etc/policy", "log", "alert", "registry", "run"})
        fs::create_directories(path(d));
    fs::path src = fs::path(VEK_SOURCE_DIR) / "etc" / "policy";
    if (fs::exists(src))
        for (const auto &e : fs::directory_iterator(src))
            fs::copy_file(e.path(), fs::path(path("etc/policy")) / e.path().filename(),
                          fs::copy_options::overwrite_existing);
    // The key comes last because write_key needs etc/ to exist.
    write_key();
}

void TempInstall::write_key() const
{
    std::string key(32, '\0');
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(key.data(), static_cast<std::streamsize>(key.size())))
        throw std::runtime_error("cannot read /dev/urandom");
    // The old file is removed first because O_EXCL refuses to open a name that exists. Together
    // with O_NOFOLLOW this means the key goes into a newly made file, not through a link left
    // under that name.
    std::string p = path("etc/vek.key");
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode given to open is narrowed by the umask, so fchmod sets exactly 0600 whatever umask
    // the test runs with.
    if (fd < 0 || write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) || fchmod(fd, 0600) != 0)
        throw std::runtime_error("cannot write the cluster key");
    close(fd);
}

// Clearing owned_ is what makes the destructor leave the directory in place. Nothing is created or
// checked here.
TempInstall::TempInstall(std::string existing_root) : root_(std::move(existing_root)), owned_(false) {}

TempInstall::~TempInstall()
{
    if (!owned_)
        return;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void TempInstall::write_conf(const std::string &xml) const { write_file("etc/vek.conf", xml); }

void TempInstall::write_file(const std::string &rel, const std::string &text) const
{
    // Missing folders above the file are made on the way, so rel may name a directory the
    // installation does not have yet.
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f << text;
}

std::string joined_by_program(const std::string &dir, const std::string &rel)
{
    // Only the part from dir.size() on is converted, which is the added separator and rel. Under
    // Wine "/tmp/x" and "log/a.log" give "/tmp/x\log\a.log", with the slashes of dir kept.
    std::string out = dir + "/" + rel;
    if (on_wine)
        for (size_t i = dir.size(); i < out.size(); ++i)
            if (out[i] == '/')
                out[i] = '\\';
    return out;
}

std::string TempInstall::program_path(const std::string &rel) const { return joined_by_program(root_, rel); }

std::string TempInstall::read_file(const std::string &rel) const { return read_path(path(rel)); }

bool TempInstall::exists(const std::string &rel) const { return fs::exists(path(rel)); }

std::string read_path_raw(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

std::string as_written_on_linux(std::string text)
{
    if (!on_wine)
        return text;
    std::string out;
    out.reserve(text.size());
    // A CR is dropped only when an LF follows it directly. A lone CR stays, and CR CR LF becomes
    // CR LF, because the first CR is followed by another CR.
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

std::string read_path(const std::string &path) { return as_written_on_linux(read_path_raw(path)); }

namespace {

std::string slurp_fd(int fd)
{
    std::string s;
    // The child wrote through a duplicate of this descriptor, and duplicates share one file
    // offset. It stands at the end of the output by now, so without the rewind the read would find
    // nothing.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// An unnamed temporary file for a child's standard stream. Close-on-exec, so
// that only the child it is handed to (by dup2) holds it, and a program run
// beside it does not.
int temp_fd()
{
    char tmpl[] = "/tmp/vektest-out.XXXXXX";
    int fd = mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // With its name gone the file lives only as long as a descriptor to it is open, so nothing is
    // left behind even when the test process crashes.
    unlink(tmpl);
    return fd;
}

// The build tree may sit in a directory only root can enter (a CI clone in
// a private temporary directory): the unprivileged user runs a copy of the
// program kept in a directory it can reach, made once per test process.
std::string reachable_copy(const std::string &prog)
{
    static std::string dir;
    static std::map<std::string, std::string> copies;
    // The cache is keyed by the path as given and belongs to this process. A forked child inherits
    // the entries made before the fork, but its own additions are lost to the parent.
    if (auto it = copies.find(prog); it != copies.end())
        return it->second;
    if (dir.empty()) {
        // mkdtemp creates the directory with mode 0700, so the chmod to 0755 is what lets another
        // user enter it.
        std::string tmpl = (fs::temp_directory_path() / "vektest-bin.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr || chmod(tmpl.c_str(), 0755) != 0)
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        // The handler is registered after dir was constructed, so at exit it runs before dir is
        // destroyed and can still read the name.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
    }
    std::string copy = dir + "/" + fs::path(prog).filename().string();
    fs::copy_file(prog, copy, fs::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    copies[prog] = copy;
    return copy;
}

// Runs in the forked child only. Exit code 126 means that the privileges could not be dropped, and
// 127 that execv failed, so a test that sees one of these should first suspect the start of the
// program.
[[noreturn]] void exec_child(const TempInstall &inst, const std::string &program,
                             const std::vector<std::string> &args,
                             const std::map<std::string, std::string> &env, bool as_nobody)
{
    setenv("VEK_INSTALL_PATH", inst.root().c_str(), 1);
    // These are set after VEK_INSTALL_PATH, so an entry of env with that name wins over the
    // installation's root.
    for (const auto &[k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    std::vector<char *> argv;
    // A name without a slash is looked up in the build's program directory; anything with a slash
    // is taken as a path.
    std::string prog = program.find('/') == std::string::npos ? bin(program) : program;
    if (as_nobody) {
        // The copy has to be found or made before the ids change, since the unprivileged user may
        // be unable to read the build tree.
        prog = reachable_copy(prog);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups, so supplementary groups and gid go first.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
    }
    argv.push_back(prog.data());
    // execv wants pointers to writable characters, and argv only borrows them. This copy and prog
    // must therefore stay alive and unmodified until the call.
    std::vector<std::string> copy = args;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
}

// An exit status of 3 gives 3, and a death by SIGKILL (9) gives 137. A program that itself exits
// with 137 looks the same as a killed one. The -1 is for a status that is neither.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// Output goes to files instead of pipes, so a program that prints a lot cannot block while this
// function merely polls for its end. Both files are read once the program has been reaped.
RunResult run(const TempInstall &inst, const std::string &program, const std::vector<std::string> &args,
              const RunOptions &opts)
{
    int out = temp_fd();
    int err = temp_fd();
    int in = -1;
    pid_t feeder = -1;
    if (opts.stdin_pipe) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // A separate process does the writing, because a text larger than the pipe's buffer would
        // block the writer until the program reads, and this process has to watch the timeout
        // meanwhile.
        feeder = fork();
        if (feeder < 0)
            throw std::runtime_error("fork failed");
        if (feeder == 0) {
            // The feeder must not hold a read end of its own pipe: it would count as a reader, and
            // the feeder would block for good after the program had gone.
            close(fds[0]);
            // With the default action restored, a write to a pipe without a reader ends the
            // feeder, even if the test process ignores SIGPIPE.
            signal(SIGPIPE, SIG_DFL);
            size_t done = 0;
            while (done < opts.stdin_text.size()) {
                ssize_t w = write(fds[1], opts.stdin_text.data() + done, opts.stdin_text.size() - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    _exit(1);
                done += static_cast<size_t>(w);
            }
            _exit(0);
        }
        // This happens before the program is forked, so neither the parent nor the program keeps a
        // write end that would hold back the end of input.
        close(fds[1]);
        in = fds[0];
    } else {
        in = temp_fd();
        if (!opts.stdin_text.empty()) {
            ssize_t w = write(in, opts.stdin_text.data(), opts.stdin_text.size());
            (void)w;
            // The write moved the offset that the child will share; unless it is set back to 0,
            // the program would start reading at the end and see empty input.
            lseek(in, 0, SEEK_SET);
        }
    }
    if (opts.stdout_closed) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // The only read end is closed before the program exists, so there is no moment at which
        // its output could still succeed.
        close(fds[0]);
        close(out);
        out = fds[1];
    }
    // Makes the copy in the parent, so that the child finds it in the inherited cache and later
    // runs reuse it. Made only in the child, it would be forgotten with that process.
    if (opts.as_nobody)
        reachable_copy(program.find('/') == std::string::npos ? bin(program) : program);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        exec_child(inst, program, args, opts.env, opts.as_nobody);
    }
    // The pipes' other ends belong to the child and the feeder alone, so
    // that the child sees the end of its input and the feeder a reader that
    // went away.
    if (opts.stdin_pipe) {
        close(in);
        in = -1;
    }
    RunResult r;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_sec);
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        // A program past its time is killed and reaped here, so a timeout shows up as exit code
        // 137 (128 + 9).
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.exit_code = decode_status(status);
    if (feeder > 0) {
        // A child that stopped reading leaves the feeder blocked on a full
        // pipe no longer: its reader is gone.
        waitpid(feeder, nullptr, 0);
    }
    // With stdout_closed, out is the write end of a pipe and has nothing to read back, so out and
    // raw_out stay empty.
    if (!opts.stdout_closed) {
        r.raw_out = slurp_fd(out);
        r.out = as_written_on_linux(r.raw_out);
    }
    r.err = slurp_fd(err);
    close(out);
    close(err);
    if (in >= 0)
        close(in);
    return r;
}

Background::Background(const TempInstall &inst, const std::string &program,
                       const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    // This file keeps its name, unlike those of temp_fd, because output() opens it by path while
    // the daemon is still writing. The destructor removes it.
    char tmpl[] = "/tmp/vektest-bg.XXXXXX";
    int fd = mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    out_path_ = tmpl;
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Standard output and error are duplicates of one descriptor and share its offset, so the
        // two streams are appended in the order written and do not overwrite each other.
        dup2(fd, 1);
        dup2(fd, 2);
        exec_child(inst, program, args, env, false);
    }
    close(fd);
}

int Background::stop()
{
    // A daemon already stopped yields -1, so only the first call tells how it ended. The
    // destructor can therefore call stop() again without harm.
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // 500 rounds of 10 ms give the daemon about 5 s to act on SIGTERM. After that SIGKILL follows,
    // and the result is 137.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return decode_status(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return decode_status(status);
}

Background::~Background()
{
    stop();
    unlink(out_path_.c_str());
}

std::string Background::output() const { return read_path(out_path_); }

Gate::Gate()
{
    if (pipe2(fds_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
}

Gate::~Gate()
{
    // Children still waiting at the gate are let go here, so destroying the gate does not leave
    // them blocked.
    release();
    if (fds_[0] >= 0)
        close(fds_[0]);
}

void Gate::release()
{
    // The descriptor is set to -1 after closing, so a second release(), or the one from the
    // destructor, does not close a number that has since been reused.
    if (fds_[1] >= 0) {
        close(fds_[1]);
        fds_[1] = -1;
    }
}

Child::Child(const TempInstall &inst, const std::string &program, const std::vector<std::string> &args,
             const ChildOptions &opts)
{
    // O_NOCTTY: a terminal given as the child's output must not become the
    // test's own controlling terminal.
    out_fd_ = opts.stdout_path.empty() ? temp_fd() : open(opts.stdout_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out_fd_ < 0)
        throw std::runtime_error("cannot open " + opts.stdout_path);
    err_fd_ = temp_fd();
    // Only a temporary file can be read back. One named by the caller is opened write-only, and
    // wait() then leaves out and raw_out empty.
    own_out_ = opts.stdout_path.empty();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (opts.gate != nullptr) {
            // Only the read end stays open here, so that release() in the
            // parent is seen as end of file.
            if (opts.gate->write_end() >= 0)
                close(opts.gate->write_end());
            char c;
            // No byte is sent through the gate; the read returns 0 when the write end closes. It
            // is repeated only when a signal interrupts it, as the child would otherwise start too
            // early.
            while (read(opts.gate->read_end(), &c, 1) < 0 && errno == EINTR) {
            }
        }
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_fd_, 1);
        // With stderr_to_stdout the error file stays unused, so err of the result is empty and the
        // text appears wherever standard output goes.
        dup2(opts.stderr_to_stdout ? out_fd_ : err_fd_, 2);
        exec_child(inst, program, args, opts.env, false);
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
}

void Child::kill(int sig) const
{
    if (pid_ > 0)
        ::kill(pid_, sig);
}

bool Child::done()
{
    if (pid_ <= 0)
        return true;
    int status = 0;
    // The wait status can be collected only once, so the exit code is stored in result_ here for
    // wait() to return later.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        result_.exit_code = decode_status(status);
        pid_ = -1;
        return true;
    }
    return false;
}

RunResult Child::wait(int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            // Replaces what would be 137, so that a hang noticed here can be told from a program
            // that something else killed.
            result_.exit_code = -2;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (own_out_) {
        result_.raw_out = slurp_fd(out_fd_);
        result_.out = as_written_on_linux(result_.raw_out);
    }
    result_.err = slurp_fd(err_fd_);
    return result_;
}

RunResult run_on_terminal(const TempInstall &inst, const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &env, std::string &shown,
                          unsigned short columns)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        return RunResult{-1, "", "no pseudo-terminal"};
    }
    winsize size{};
    // Zero columns also means zero rows, the size of a terminal that reports none. Any other width
    // gets 24 rows.
    size.ws_row = columns > 0 ? 24 : 0;
    size.ws_col = columns;
    if (ioctl(master, TIOCSWINSZ, &size) != 0) {
        close(master);
        return RunResult{-1, "", "no size for the pseudo-terminal"};
    }
    ChildOptions opts;
    opts.env = env;
    // A terminal with a size gets a pager for a long output; what is shown
    // without one is asked for unless the caller names a pager.
    if (opts.env.count("VEKALTTRACE_PAGER") == 0 && opts.env.count("PAGER") == 0)
        opts.env["VEKALTTRACE_PAGER"] = "";
    opts.stdout_path = ptsname(master);
    Child cmd(inst, "vekalttrace", args, opts);
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    // Read until the command has ended and the terminal has been quiet for
    // a moment (this end of it stays open until the end).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            shown.append(buf, static_cast<size_t>(n));
        } else if (cmd.done()) {
            break;
        }
    }
    // If the loop ended on its deadline, this waits further under wait()'s own limit and then
    // kills. Standard error was kept off the terminal and arrives in err, while the terminal's
    // text is in shown.
    RunResult r = cmd.wait();
    close(master);
    return r;
}

PseudoTerminal::PseudoTerminal(int rows, int columns)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        if (master_ >= 0)
            close(master_);
        // The failure is reported through ok() instead of an exception. poll ignores a negative
        // descriptor, so read_until on such an object just runs into its timeout.
        master_ = -1;
        return;
    }
    path_ = ptsname(master_);
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(columns);
    ioctl(master_, TIOCSWINSZ, &ws);
}

PseudoTerminal::~PseudoTerminal()
{
    if (master_ >= 0)
        close(master_);
}

bool PseudoTerminal::read_until(const std::function<bool(const std::string &)> &done, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // done is called again after each chunk or 20 ms pause, always with all the text so far. It
    // may run many times and should depend on its argument, not on how often it is called.
    while (!done(shown_) && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 20) > 0) {
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                shown_.append(buf, static_cast<size_t>(n));
        }
    }
    return done(shown_);
}

void PseudoTerminal::drain(int quiet_ms)
{
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // The quiet time starts afresh with each chunk, so the call can last much longer than quiet_ms
    // while output keeps coming.
    while (poll(&p, 1, quiet_ms) > 0) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0)
            break;
        shown_.append(buf, static_cast<size_t>(n));
    }
}

namespace {

// The write ends that live HeldChild objects hold open. A later child closes
// its copies of them, or an earlier child would wait on its pipe for as long
// as a later one lives.
std::set<int> &held_write_ends()
{
    static std::set<int> ends;
    return ends;
}

} // namespace

HeldChild::HeldChild(const std::function<char()> &start)
{
    // ready carries the status byte from child to parent. hold carries no data: the child lives
    // until the parent's write end of it closes.
    int ready[2];
    int hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0)
        abort();
    pid_ = fork();
    if (pid_ < 0)
        abort();
    if (pid_ == 0) {
        for (int fd : held_write_ends())
            close(fd);
        close(ready[0]);
        // A write end left open in the child itself would keep its read below from ever seeing the
        // end of the pipe.
        close(hold[1]);
        char c = start();
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // The child now has the only write end, so if it dies inside start() the read below returns 0
    // and status_ becomes 0 instead of the parent blocking. The constructor returns only after
    // start() has finished or the child has ended.
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    held_write_ends().insert(hold_);
    if (read(ready[0], &status_, 1) != 1)
        status_ = 0;
    close(ready[0]);
}

void HeldChild::release() { reap(false); }

void HeldChild::kill9() { reap(true); }

void HeldChild::reap(bool kill_first)
{
    if (pid_ <= 0)
        return;
    if (kill_first)
        ::kill(pid_, SIGKILL);
    // The number leaves the set before it is closed; once closed it may be given to an unrelated
    // file, which a later HeldChild would then close in its child.
    held_write_ends().erase(hold_);
    close(hold_);
    hold_ = -1;
    // A child that does not end within 5 s of its pipe closing is stuck in
    // start()'s aftermath; it is killed rather than left to hang the test.
    for (int waited_ms = 0; waitpid(pid_, nullptr, WNOHANG) == 0; waited_ms += 2) {
        if (waited_ms >= 5000) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
}

pid_t dead_pid()
{
    pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0)
        _exit(0);
    // Until it is reaped, an ended child remains as a zombie and its pid still exists, so the wait
    // is what makes the pid dead.
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string start_of(pid_t pid)
{
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line) || line.rfind(')') == std::string::npos)
        return "";
    // The fields after the command name, which may hold anything, start at 3.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    // Reads 20 words, fields 3 to 22, and keeps the last. The search for the last parenthesis
    // matters for a line such as "42 (a) b) S 1 ...", where the command is "a) b" and field 3 is
    // S.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return "";
    return field;
}


namespace {

// Replaces the text between the first open after from and the close after
// it by marker; returns where the text after close starts, or npos when
// either is missing (the page is then left as it is there).
size_t mask_between(std::string &page, size_t from, const std::string &open, const std::string &close,
                    const std::string &marker)
{
    size_t a = page.find(open, from);
    if (a == std::string::npos)
        return a;
    a += open.size();
    size_t b = page.find(close, a);
    if (b == std::string::npos)
        return b;
    page.replace(a, b - a, marker);
    // For "<style>ab</style>" and the marker @@css@@, a is 7, and the result is 7 + 7 + 8 = 22,
    // the length of the new text.
    return a + marker.size() + close.size();
}

} // namespace

std::string mask_html_assets(std::string page)
{
    size_t policy = page.find("http-equiv=\"Content-Security-Policy\"");
    // Both searches start at the policy, so the order of the two directives does not matter. The
    // position stays valid because the replacements happen behind it.
    if (policy != std::string::npos) {
        mask_between(page, policy, "script-src '", "'", "@@script_hash@@");
        mask_between(page, policy, "style-src '", "'", "@@style_hash@@");
    }
    mask_between(page, 0, "<style>", "</style>", "@@css@@");
    mask_between(page, 0, "<script>", "</script>", "@@script@@");
    return page;
}

void expect_file(const std::string &rel, std::string actual)
{
    const std::string path = std::string(VEK_SOURCE_DIR) + "/tests/expected/" + rel;
    if (rel.ends_with(".html"))
        actual = mask_html_assets(std::move(actual));
    const char *update = getenv("VEK_UPDATE_EXPECTED");
    // Only the value "1" switches to rewriting. GTEST_SKIP, like ASSERT_TRUE below, returns from
    // this function alone, so the rest of the calling test still runs.
    if (update != nullptr && strcmp(update, "1") == 0) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        GTEST_SKIP() << "rewrote " << path;
    }
    // An empty file is a valid expectation (an empty json result).
    ASSERT_TRUE(std::ifstream(path, std::ios::binary).good()) << "no expected file " << path;
    const std::string expected = read_path(path);
    if (actual == expected)
        return;
    size_t at = 0;
    // When one text is the beginning of the other, the loop stops at the shorter one's length, and
    // that is the byte reported.
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // Shows 200 bytes beginning up to 80 before the difference: at 100 gives from 20, and at 50
    // gives from 0. Since from never exceeds either length, substr cannot throw.
    const size_t from = at > 80 ? at - 80 : 0;
    ADD_FAILURE() << rel << " differs at byte " << at << "\n--- expected ---\n"
                  << expected.substr(from, 200) << "\n--- written ---\n"
                  << actual.substr(from, 200);
}

bool sanitizer_report(const std::string &err)
{
    return err.find("AddressSanitizer") != std::string::npos || err.find("LeakSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos || err.find("terminate called") != std::string::npos;
}

void add_alerts(const TempInstall &inst, const std::vector<AlertRow> &rows)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(inst.path("alert/alertlog.db").c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("sqlite3_open failed");
    const char *schema =
        "CREATE TABLE IF NOT EXISTS alert (number INTEGER PRIMARY KEY, event_id TEXT NOT NULL, "
        "type TEXT NOT NULL, server_name TEXT NOT NULL, module_name TEXT NOT NULL, "
        "time TEXT NOT NULL, message TEXT NOT NULL)";
    // All rows go into one transaction, so another reader of the database does not see part of
    // them.
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("sqlite3 schema failed");
    }
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO alert (event_id, type, server_name, module_name, time, message) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (const auto &r : rows) {
        // The order here must match the column list of the INSERT, and SQLite numbers its
        // parameters from 1. The number column is not given, so SQLite assigns it, which keeps
        // rows in the order they were added.
        const std::string *fields[] = {&r.event_id, &r.type, &r.server, &r.module, &r.time, &r.message};
        for (int i = 0; i < 6; ++i)
            sqlite3_bind_text(st, i + 1, fields[i]->data(), static_cast<int>(fields[i]->size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        // A statement that has been stepped must be reset before new values can be bound for the
        // next row.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    const char *old = getenv(name);
    // Kept apart from the value, because a variable that was set but empty must come back as empty
    // and not be removed.
    had_ = old != nullptr;
    // The value is copied before the variable changes, since the pointer from getenv may not
    // survive setenv or unsetenv.
    if (had_)
        old_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// The old directory is saved before the change. If dir cannot be entered the constructor throws,
// and the working directory stays as it was.
ScopedCwd::ScopedCwd(const std::string &dir) : old_(fs::current_path().string())
{
    fs::current_path(dir);
}

ScopedCwd::~ScopedCwd()
{
    std::error_code ec;
    fs::current_path(old_, ec);
}

int in_child(const std::function<int()> &fn)
{
    // Text still waiting in stdio buffers would be copied into the child and could then be printed
    // twice.
    fflush(nullptr);
    pid_t pid = fork();
    // An exit status keeps only the low 8 bits, so fn should return 0 to 255; 256 would be seen as
    // 0. _exit does not flush stdio, so fn must flush whatever it prints that way.
    if (pid == 0)
        _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return decode_status(status);
}

size_t count_of(const std::string &text, const std::string &needle)
{
    // An empty needle is found at every position and would never move the search forward, so the
    // loop below would not end.
    if (needle.empty())
        return 0;
    size_t n = 0;
    // The search resumes behind each match, so "aa" is counted twice in "aaaa", at 0 and at 2.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
    std::vector<std::string> out;
    std::istringstream is(text);
    std::string line;
    while (std::getline(is, line))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

ReasonSplit split_reasons(const std::string &err, const std::string &command)
{
    const std::string prefix = command + ": ";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < err.size()) {
        size_t nl = err.find('\n', start);
        size_t end = nl == std::string::npos ? err.size() : nl + 1;
        // Each line keeps its newline, so that fixed is byte for byte the start of err, including
        // a last line without one.
        lines.push_back(err.substr(start, end - start));
        start = end;
    }
    size_t first = lines.size();
    // Walks back from the end while lines carry the prefix. For the lines "a", "vekalttrace: x",
    // "b", "vekalttrace: y", first goes from 4 to 3: reasons is "y", the other three lines are
    // fixed, and stray is 1.
    while (first > 0 && lines[first - 1].rfind(prefix, 0) == 0)
        --first;
    ReasonSplit split;
    for (size_t i = 0; i < first; ++i) {
        split.fixed += lines[i];
        split.stray += lines[i].rfind(prefix, 0) == 0;
    }
    for (size_t i = first; i < lines.size(); ++i) {
        std::string line = lines[i].substr(prefix.size());
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        split.reasons.push_back(line);
    }
    return split;
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and gives a timeout of 0 a single check.
    return pred();
}

}  // namespace vektest

namespace vektest {

namespace {

// The split of standard error by whichever command added lines to it.
ReasonSplit split_either(const std::string &err)
{
    ReasonSplit split = split_reasons(err, "vekalttrace");
    // When neither command's prefix ends the text, the second split leaves all of err in fixed and
    // no reasons.
    if (split.reasons.empty())
        split = split_reasons(err, "veknpsimu");
    return split;
}

} // namespace

std::string RunResult::fixed_err() const { return split_either(err).fixed; }

std::vector<std::string> RunResult::reasons() const { return split_either(err).reasons; }

} // namespace vektest
