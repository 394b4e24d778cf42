// The sockets of the API client and daemon on both systems: BSD sockets on
// POSIX, Winsock on Windows. What differs is named here once, so that the
// client (vekapicl.cpp) and the daemon (src/standins/vekapid_main.cpp) keep
// one text of their loops:
//
// - a socket is an int there and a SOCKET here, closed by close() or
//   closesocket();
// - Winsock must be started once per process (WSAStartup);
// - errors come from errno there and WSAGetLastError() here, which this
//   header maps to the errno values the loops test (EAGAIN, EINPROGRESS,
//   ECONNREFUSED, ...);
// - poll() is WSAPoll(), and a write to a closed peer is an error of the
//   write on Windows already (no MSG_NOSIGNAL).
//
// Private to the cluster layer and its stand-ins, as vekapi_proto.h is.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef _WIN32
using vekapi_sock_t = SOCKET;
constexpr vekapi_sock_t VEKAPI_NO_SOCKET = INVALID_SOCKET;
using vekapi_ssize_t = long long;
#else
using vekapi_sock_t = int;
constexpr vekapi_sock_t VEKAPI_NO_SOCKET = -1;
using vekapi_ssize_t = ssize_t;
#endif

// Owner of a socket; closes it unless released.
class vekapi_socket {
public:
    vekapi_socket() = default;
    explicit vekapi_socket(vekapi_sock_t s) : s_(s) {}
    ~vekapi_socket() { reset(); }
    vekapi_socket(vekapi_socket &&other) noexcept : s_(other.release()) {}
    vekapi_socket &operator=(vekapi_socket &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    vekapi_socket(const vekapi_socket &) = delete;
    vekapi_socket &operator=(const vekapi_socket &) = delete;

    vekapi_sock_t get() const { return s_; }
    bool valid() const { return s_ != VEKAPI_NO_SOCKET; }
    vekapi_sock_t release()
    {
        vekapi_sock_t s = s_;
        s_ = VEKAPI_NO_SOCKET;
        return s;
    }
    void reset(vekapi_sock_t s = VEKAPI_NO_SOCKET)
    {
        if (valid()) {
#ifdef _WIN32
            closesocket(s_);
#else
            close(s_);
#endif
        }
        s_ = s;
    }

private:
    vekapi_sock_t s_ = VEKAPI_NO_SOCKET;
};

// Starts the socket layer of the process once; false when it cannot start.
bool vekapi_net_start();

// The error of the last failed socket call of this thread, as an errno value
// (EAGAIN for a call that would block, EINPROGRESS for a connection on its
// way). Winsock's own code is kept for what has no errno twin.
int vekapi_net_error();

// Text for people of an error vekapi_net_error gave.
const char *vekapi_net_strerror(int err);

// A non-blocking stream socket of family, not inherited by child processes.
vekapi_sock_t vekapi_socket_open(int family);
// A connection accepted on listener, non-blocking and not inherited;
// VEKAPI_NO_SOCKET when none (vekapi_net_error says why).
vekapi_sock_t vekapi_socket_accept(vekapi_sock_t listener);

// send() and recv() without a signal for a peer that went away.
vekapi_ssize_t vekapi_send(vekapi_sock_t s, const void *buf, size_t len);
vekapi_ssize_t vekapi_recv(vekapi_sock_t s, void *buf, size_t len);

// poll() over sockets.
int vekapi_poll(pollfd *fds, size_t count, int timeout_ms);
