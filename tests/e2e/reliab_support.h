// Support of the fault, crash, concurrency and security tests: programs run
// in the background with a start gate and a kill switch, snapshots of an
// installation's files, and the sanitizer and signal verdicts of a run.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testenv.h"

namespace reliab {

using vektest::RunResult;
using vektest::TempInstall;

// A pipe whose read end children block on until release() closes the write
// end: the children then exec at the same moment.
class Gate {
public:
    Gate()
    {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
    }
    ~Gate()
    {
        release();
        if (fds_[0] >= 0)
            close(fds_[0]);
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    void release()
    {
        if (fds_[1] >= 0) {
            close(fds_[1]);
            fds_[1] = -1;
        }
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }

private:
    int fds_[2] = {-1, -1};
};

// The unprivileged runs go through vektest::run, which starts a copy of the
// program that uid 65534 can reach; a Child always runs as the test does.
struct ChildOptions {
    std::map<std::string, std::string> env;
    std::string stdout_path;  // empty: a temporary file read back by wait()
    const Gate *gate = nullptr;
};

// A built program (or, with a "/" in its name, any program) started at once
// in the background with VEK_INSTALL_PATH set to the installation.
class Child {
public:
    Child(const TempInstall &inst, const std::string &program, const std::vector<std::string> &args,
          const ChildOptions &opts = {})
    {
        out_fd_ = opts.stdout_path.empty() ? temp_fd() : open(opts.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
        err_fd_ = temp_fd();
        if (out_fd_ < 0)
            throw std::runtime_error("cannot open " + opts.stdout_path);
        own_out_ = opts.stdout_path.empty();
        std::string prog = program.find('/') == std::string::npos ? vektest::bin(program) : program;
        std::vector<std::string> argv_s{prog};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (opts.gate != nullptr) {
                // Only the read end stays open here, so that release() in
                // the parent is seen as end of file.
                if (opts.gate->write_end() >= 0)
                    close(opts.gate->write_end());
                char c;
                while (read(opts.gate->read_end(), &c, 1) < 0 && errno == EINTR) {
                }
            }
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out_fd_, 1);
            dup2(err_fd_, 2);
            setenv("VEK_INSTALL_PATH", inst.root().c_str(), 1);
            for (const auto &[k, v] : opts.env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char *> argv;
            for (auto &a : argv_s)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_fd_);
        close(err_fd_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    void kill(int sig) const
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    // True once the program has ended (and then reaped).
    bool done()
    {
        if (pid_ <= 0)
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            record(status);
            return true;
        }
        return false;
    }
    // Waits for the end; a program still running after timeout_ms is killed
    // and reported hung (exit code -2). exit_code is 128 + signal for a
    // program killed by a signal.
    RunResult wait(int timeout_ms = 120000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                waitpid(pid_, &status, 0);
                pid_ = -1;
                result_.exit_code = -2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (own_out_)
            result_.out = slurp(out_fd_);
        result_.err = slurp(err_fd_);
        return result_;
    }

private:
    static int temp_fd()
    {
        char tmpl[] = "/tmp/reliab-out.XXXXXX";
        int fd = mkostemp(tmpl, O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        unlink(tmpl);
        return fd;
    }
    static std::string slurp(int fd)
    {
        std::string s;
        lseek(fd, 0, SEEK_SET);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }
    void record(int status)
    {
        if (WIFEXITED(status))
            result_.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result_.exit_code = 128 + WTERMSIG(status);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool own_out_ = true;
    RunResult result_;
};

// True when a sanitizer or the C++ runtime reported an error on stderr.
inline bool sanitizer_report(const std::string &err)
{
    return err.find("AddressSanitizer") != std::string::npos ||
           err.find("LeakSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos || err.find("terminate called") != std::string::npos;
}

// One file of an installation as a snapshot sees it.
struct FileInfo {
    char type;  // 'f' file, 'd' directory, 'l' link, '?' other
    unsigned mode;
    std::string content;  // files only
    bool operator==(const FileInfo &o) const
    {
        return type == o.type && mode == o.mode && content == o.content;
    }
};

// Every file below root (relative path to what it is), links not followed.
inline std::map<std::string, FileInfo> snapshot(const std::string &root)
{
    namespace fs = std::filesystem;
    std::map<std::string, FileInfo> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0)
            continue;
        FileInfo fi{'?', static_cast<unsigned>(st.st_mode & 07777), ""};
        if (S_ISREG(st.st_mode)) {
            fi.type = 'f';
            std::ifstream f(it->path(), std::ios::binary);
            std::ostringstream os;
            os << f.rdbuf();
            fi.content = os.str();
        } else if (S_ISDIR(st.st_mode)) {
            fi.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            fi.type = 'l';
        }
        out[fs::relative(it->path(), root).string()] = fi;
    }
    return out;
}

// Paths present in after but not in before, and paths whose entry changed.
inline std::vector<std::string> changes(const std::map<std::string, FileInfo> &before,
                                        const std::map<std::string, FileInfo> &after)
{
    std::vector<std::string> out;
    for (const auto &[path, info] : after) {
        auto it = before.find(path);
        if (it == before.end())
            out.push_back("+" + path);
        else if (!(it->second == info))
            out.push_back("~" + path);
    }
    for (const auto &[path, info] : before)
        if (after.find(path) == after.end())
            out.push_back("-" + path);
    return out;
}

// The bytes of a file anywhere, empty when it cannot be read.
inline std::string read_path(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

// Sets an environment variable of this process for the life of the object.
class EnvScope {
public:
    EnvScope(const char *name, const std::string &value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~EnvScope()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    EnvScope(const EnvScope &) = delete;
    EnvScope &operator=(const EnvScope &) = delete;

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// Makes dir the working directory of this process for the life of the object.
class CwdScope {
public:
    explicit CwdScope(const std::string &dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~CwdScope()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    CwdScope(const CwdScope &) = delete;
    CwdScope &operator=(const CwdScope &) = delete;

private:
    std::filesystem::path old_;
};

// Permission bits of a path (links not followed), or -1 when it is missing.
inline int mode_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace reliab
