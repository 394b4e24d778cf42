// Test support for the server clocks: API daemons on loopback, a listener
// that never answers, and a fake server that answers whatever a test wants.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testenv.h"

namespace vektest {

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
              const std::map<std::string, std::string> &env = {})
        : bg_(std::make_unique<Background>(inst, "vekapid",
                                           std::vector<std::string>{"--name", name, "--listen", "127.0.0.1:0",
                                                                    "--offset-ms", std::to_string(offset_ms)},
                                           env))
    {
        wait_until([this] { return listening_port(bg_->output()) > 0; }, 10000);
        port_ = listening_port(bg_->output());
    }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    Background &process() { return *bg_; }

private:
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

// A server on 127.0.0.1 that sends the given reply to every client once the
// client's first line has arrived and delay_ms have passed, then closes the
// connection unless keep_open is set (then it holds it until destroyed).
class FakeServer : public SilentListener {
public:
    explicit FakeServer(std::string reply, bool keep_open = false, int delay_ms = 0)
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
            ++requests_;
            if (delay_ms_ > 0)
                poll(&cp[1], 1, delay_ms_);
            size_t off = 0;
            while (off < reply_.size()) {
                ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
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

    std::string reply_;
    bool keep_open_;
    int delay_ms_;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace vektest
