// Test support for the server clocks: API daemons on loopback, a listener
// that never answers, a fake server that answers whatever a test wants, and
// one run by uid 65534 on the port of a stopped daemon.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/base_time.h"
#include "cluster/vekapi_proto.h"
#include "testenv.h"

namespace vektest {

// What a fake server sends for a request line (its LF removed).
using Reply = std::function<std::string(const std::string &request)>;

// The cluster key held in bytes (as TempInstall::key() gives them).
inline void key_from(const std::string &bytes, vekapi_key *key)
{
    memset(key->bytes, 0, sizeof key->bytes);
    memcpy(key->bytes, bytes.data(), std::min(bytes.size(), sizeof key->bytes));
}

// The answer line a daemon holding key_bytes gives to request as server name
// with the clock time; what it gives to a request without a nonce, or to an
// unknown one, otherwise. vekapi_crypto_init must have run.
inline std::string signed_answer(const std::string &key_bytes, const std::string &name, const std::string &time,
                                 const std::string &request)
{
    unsigned char nonce[VEKAPI_NONCE_BYTES];
    int ret = vekapi_parse_request(request.data(), request.size(), nonce);
    if (ret == VEKAPI_ERR_NONCE)
        return VEKAPI_ANSWER_NO_NONCE;
    if (ret != VEKAPI_OK)
        return VEKAPI_ANSWER_UNKNOWN;
    vekapi_key key;
    key_from(key_bytes, &key);
    char line[VEKAPI_MAX_LINE];
    int n = vekapi_format_answer(line, sizeof line, name.c_str(), time.c_str(), nonce, key);
    return n < 0 ? std::string() : std::string(line, static_cast<size_t>(n));
}

// A reply that answers every request as a daemon with that key, name and
// clock would.
inline Reply signed_reply(const std::string &key_bytes, const std::string &name, const std::string &time)
{
    vekapi_crypto_init();
    return [=](const std::string &request) { return signed_answer(key_bytes, name, time, request); };
}

// A request line with a fresh nonce, its LF included; the nonce goes to
// *nonce when asked for.
inline std::string time_request(unsigned char *nonce = nullptr)
{
    vekapi_crypto_init();
    unsigned char n[VEKAPI_NONCE_BYTES];
    vekapi_new_nonce(n);
    if (nonce != nullptr)
        memcpy(nonce, n, sizeof n);
    char line[VEKAPI_MAX_LINE];
    int len = vekapi_format_request(line, sizeof line, n);
    return len < 0 ? std::string() : std::string(line, static_cast<size_t>(len));
}

// Port of the "listening on HOST:PORT" line in a daemon's output; -1 until
// the line is complete.
inline int listening_port(const std::string &output)
{
    size_t at = output.find("listening on ");
    if (at == std::string::npos)
        return -1;
    size_t eol = output.find('\n', at);
    if (eol == std::string::npos)
        return -1;
    size_t colon = output.rfind(':', eol);
    if (colon == std::string::npos || colon < at)
        return -1;
    return std::stoi(output.substr(colon + 1, eol - colon - 1));
}

// vekapid on 127.0.0.1 with a port of the kernel's choosing, started and
// ready (its listening line printed) once constructed; port() is -1 when it
// did not come up.
class ApiDaemon {
public:
    ApiDaemon(const TempInstall &inst, const std::string &name, long long offset_ms = 0,
              const std::map<std::string, std::string> &env = {}, const std::vector<std::string> &extra = {})
        : bg_(std::make_unique<Background>(inst, "vekapid", args_of(name, offset_ms, extra), env))
    {
        wait_until([this] { return listening_port(bg_->output()) > 0; }, 10000);
        port_ = listening_port(bg_->output());
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    Background &process() { return *bg_; }

private:
    static std::vector<std::string> args_of(const std::string &name, long long offset_ms,
                                            const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{"--name", name, "--listen", "127.0.0.1:0", "--offset-ms",
                                      std::to_string(offset_ms)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::unique_ptr<Background> bg_;
    int port_ = -1;
};

// A listening socket on 127.0.0.1 that never accepts: the kernel completes
// the connection, and nobody ever answers.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 16) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentListener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

protected:
    int fd_ = -1;
    int port_ = -1;
};

// A port on 127.0.0.1 that is bound but not listening: connecting is refused,
// and no other test can take the port while the object lives.
class ClosedPort {
public:
    ClosedPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~ClosedPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = -1;
};

// A server on 127.0.0.1 that sends a reply to every client once the
// client's first line has arrived and delay_ms have passed, then closes the
// connection unless keep_open is set (then it holds it until destroyed). The
// reply is fixed, or made from the request line by a function (which runs
// in the server's thread).
class FakeServer : public SilentListener {
public:
    explicit FakeServer(std::string reply, bool keep_open = false, int delay_ms = 0)
        : FakeServer(Reply([reply](const std::string &) { return reply; }), keep_open, delay_ms)
    {
    }
    explicit FakeServer(Reply reply, bool keep_open = false, int delay_ms = 0)
        : reply_(std::move(reply)), keep_open_(keep_open), delay_ms_(delay_ms)
    {
        if (pipe(stop_) != 0)
            stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer()
    {
        if (stop_[1] >= 0) {
            char c = 0;
            ssize_t w = write(stop_[1], &c, 1);
            (void)w;
        }
        thread_.join();
        for (int fd : held_)
            close(fd);
        for (int fd : stop_)
            if (fd >= 0)
                close(fd);
    }
    int requests() const { return requests_.load(); }
    // The request lines received so far, LF removed.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> hold(lines_mutex_);
        return lines_;
    }

private:
    void serve()
    {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN))
                return;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string line;
            char ch = 0;
            pollfd cp[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            while (line.find('\n') == std::string::npos && poll(cp, 2, 5000) > 0 && !(cp[1].revents & POLLIN) &&
                   read(c, &ch, 1) == 1)
                line += ch;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            {
                std::lock_guard<std::mutex> hold(lines_mutex_);
                lines_.push_back(line);
            }
            ++requests_;
            if (delay_ms_ > 0)
                poll(&cp[1], 1, delay_ms_);
            std::string reply = reply_(line);
            size_t off = 0;
            while (off < reply.size()) {
                ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            if (keep_open_)
                held_.push_back(c);
            else
                close(c);
        }
    }

    Reply reply_;
    bool keep_open_;
    int delay_ms_;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::atomic<int> requests_{0};
    mutable std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// A server on 127.0.0.1 that keeps each connection and answers every request
// line on it, as a daemon does, with the request's number n (0, 1, ... over
// the server's life) choosing how: plan(n) gives the milliseconds to wait
// before answering (-1: never answer, hold the connection) and whether to
// close the connection instead of answering; the reply is made by reply(line)
// when the wait is over (before it with reply_first), so that a clock in it
// is read at that moment.
// Connections are served one after the other.
struct Step {
    int delay_ms = 0;
    bool close = false;
    bool reply_first = false;  // make the reply (read the clock) before the wait
};
class SessionServer : public SilentListener {
public:
    SessionServer(Reply reply, std::function<Step(int)> plan) : reply_(std::move(reply)), plan_(std::move(plan))
    {
        if (pipe(stop_) != 0)
            stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { serve(); });
    }
    ~SessionServer()
    {
        if (stop_[1] >= 0) {
            char c = 0;
            ssize_t w = write(stop_[1], &c, 1);
            (void)w;
        }
        thread_.join();
        for (int fd : stop_)
            if (fd >= 0)
                close(fd);
    }
    int requests() const { return requests_.load(); }
    int connections() const { return connections_.load(); }

private:
    // Waits up to ms (-1: for ever) for the stop pipe; true when stopped.
    bool stopped_within(int ms)
    {
        pollfd p{stop_[0], POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    void serve()
    {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN))
                return;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++connections_;
            std::string in;
            bool open = true;
            while (open) {
                size_t lf = in.find('\n');
                if (lf == std::string::npos) {
                    pollfd cp[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                    char buf[512];
                    ssize_t n = 0;
                    if (poll(cp, 2, 10000) <= 0 || (cp[1].revents & POLLIN) || (n = read(c, buf, sizeof buf)) <= 0)
                        break;
                    in.append(buf, static_cast<size_t>(n));
                    continue;
                }
                std::string line = in.substr(0, lf);
                in.erase(0, lf + 1);
                Step step = plan_(requests_++);
                std::string out = step.reply_first ? reply_(line) : std::string();
                if (stopped_within(step.delay_ms)) {
                    close(c);
                    return;
                }
                if (step.close)
                    break;
                if (!step.reply_first)
                    out = reply_(line);
                open = send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
            }
            close(c);
        }
    }

    Reply reply_;
    std::function<Step(int)> plan_;
    int stop_[2] = {-1, -1};
    std::atomic<int> requests_{0};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The answer line a daemon with key_bytes and name gives to request, its
// clock read now and shifted by offset_ms in the process zone.
inline Reply live_reply(const std::string &key_bytes, const std::string &name, long long offset_ms = 0)
{
    vekapi_crypto_init();
    return [=](const std::string &request) {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        char t[BASE_TIME_STR_SIZE];
        vekapi_format_clock(t, sizeof t, now, offset_ms);
        return signed_answer(key_bytes, name, t, request);
    };
}

// An attacker's server: a child process that drops to uid and gid 65534,
// takes port on 127.0.0.1 (the port of a daemon that was stopped) and
// answers every request line with reply(line), computed in the child as
// that user. ok() once it listens; killed on destruction.
class NobodyServer {
public:
    NobodyServer(int port, Reply reply)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            serve(port, reply, ready[1]);
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        pollfd p{ready[0], POLLIN, 0};
        ok_ = pid_ > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~NobodyServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    NobodyServer(const NobodyServer &) = delete;
    NobodyServer &operator=(const NobodyServer &) = delete;
    bool ok() const { return ok_; }

private:
    static void serve(int port, const Reply &reply, int ready)
    {
        int fd = -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int on = 1;
        bool up = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
                  (fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
                  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 16) == 0;
        char c = up ? 'y' : 'n';
        if (write(ready, &c, 1) != 1 || !up)
            _exit(1);
        close(ready);
        for (;;) {
            int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            std::string line;
            char ch = 0;
            pollfd cp{conn, POLLIN, 0};
            while (line.find('\n') == std::string::npos && poll(&cp, 1, 5000) > 0 && read(conn, &ch, 1) == 1)
                line += ch;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            std::string out = reply(line);
            ssize_t sent = send(conn, out.data(), out.size(), MSG_NOSIGNAL);
            (void)sent;
            close(conn);
        }
    }

    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace vektest
