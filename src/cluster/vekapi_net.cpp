// The socket calls of vekapi_net.h on POSIX and on Windows.

#include "cluster/vekapi_net.h"

#include <cstdio>

#ifdef _WIN32

#include <mutex>

// Threads that arrive during the first call wait for it, and later ones get its stored result. A
// failed start is remembered and not tried again.
bool vekapi_net_start()
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

// Lets callers compare against errno names on both platforms. A connect under way on a
// non-blocking socket gives WSAEWOULDBLOCK, hence EAGAIN here, where POSIX gives EINPROGRESS.
// Codes without a case pass unchanged and are recognised by vekapi_net_strerror.
int vekapi_net_error()
{
    int err = WSAGetLastError();
    switch (err) {
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEINTR: return EINTR;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    default: return err;
    }
}

const char *vekapi_net_strerror(int err)
{
    // Winsock's own codes have no text in the C runtime; the system has one.
    if (err >= WSABASEERR) {
        // One buffer per thread: the next such call on the same thread overwrites the text
        // returned here.
        static thread_local char text[256];
        DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
        // System messages usually end in a full stop and a line break, which would split a log
        // line.
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
            text[--n] = '\0';
        if (n == 0)
            snprintf(text, sizeof text, "Winsock error %d", err);
        return text;
    }
    return strerror(err);
}

namespace {

// Sockets are not inherited on Windows unless asked; non-blocking is a
// separate call.
vekapi_sock_t make_nonblocking(vekapi_sock_t s)
{
    if (s == INVALID_SOCKET)
        return s;
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        // closesocket may replace the last error, so the cause is kept and put back for
        // vekapi_net_error.
        int err = WSAGetLastError();
        closesocket(s);
        WSASetLastError(err);
        return INVALID_SOCKET;
    }
    // Needed for accepted sockets, as accept takes no flag against inheritance.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return s;
}

} // namespace

vekapi_sock_t vekapi_socket_open(int family)
{
    if (!vekapi_net_start())
        return INVALID_SOCKET;
    return make_nonblocking(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

vekapi_sock_t vekapi_socket_accept(vekapi_sock_t listener)
{
    return make_nonblocking(accept(listener, nullptr, nullptr));
}

vekapi_ssize_t vekapi_send(vekapi_sock_t s, const void *buf, size_t len)
{
    // Winsock takes an int length: 3 GiB would turn negative in the cast. At most 1 GiB goes out
    // per call, so the caller must continue from the returned count.
    int n = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    return send(s, static_cast<const char *>(buf), n, 0);
}

vekapi_ssize_t vekapi_recv(vekapi_sock_t s, void *buf, size_t len)
{
    int n = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    return recv(s, static_cast<char *>(buf), n, 0);
}

int vekapi_poll(pollfd *fds, size_t count, int timeout_ms)
{
    return WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

#else

bool vekapi_net_start() { return true; }

int vekapi_net_error() { return errno; }

const char *vekapi_net_strerror(int err) { return strerror(err); }

// Setting both flags at creation leaves no moment in which another thread's fork and exec could
// inherit the socket.
vekapi_sock_t vekapi_socket_open(int family) { return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

vekapi_sock_t vekapi_socket_accept(vekapi_sock_t listener)
{
    // On Linux an accepted socket does not take over the listener's non-blocking mode, so it is
    // requested again.
    return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would end
// the process.
vekapi_ssize_t vekapi_send(vekapi_sock_t s, const void *buf, size_t len) { return send(s, buf, len, MSG_NOSIGNAL); }

vekapi_ssize_t vekapi_recv(vekapi_sock_t s, void *buf, size_t len) { return recv(s, buf, len, 0); }

int vekapi_poll(pollfd *fds, size_t count, int timeout_ms) { return poll(fds, count, timeout_ms); }

#endif
