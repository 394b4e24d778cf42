// Cluster API client: reads the clocks of all configured servers at once.
//
// Every server is asked over its own non-blocking TCP connection, and one
// poll(2) loop drives them all against a single deadline, so a reading takes
// the time of the slowest server, never the sum, and never more than the
// time-out. A server's clock arrives late by the time its answer travelled;
// the client moves each clock on by half the round trip of its request, as
// NTP does. The answers also arrive at different moments, so each clock is
// then moved on to the moment the last answer arrived: every record shows
// its server's clock at one and the same instant, and two servers with the
// same clock read the same even when one of them is slow to answer.

#include "vekapicl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "cluster/vekapi_proto.h"
#include "base/base_time.h"
#include "vekxml.h"

namespace {

using steady = std::chrono::steady_clock;

struct client_state {
    bool started = false;
    int timeout_sec = APICL_DEFAULT_TIMEOUT;
    char module[64] = {};
};
client_state g_client;

// One server being asked.
struct server_conn {
    char name[VEKAPI_NAME_MAX + 1] = {};
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    base_fd fd;
    enum { CONNECTING, SENDING, READING, DONE } stage = CONNECTING;
    size_t sent = 0;
    char in[VEKAPI_MAX_LINE] = {};
    size_t in_len = 0;
    steady::time_point request_sent{};
    steady::time_point answer_read{};
    char time[BASE_TIME_STR_SIZE] = {};
};

constexpr char REQUEST[] = "TIME\n";
constexpr size_t REQUEST_LEN = sizeof REQUEST - 1;

// Reads the configured server names and their addresses into conns.
int read_servers(std::vector<server_conn> &conns, int *count)
{
    int need = 0;
    int ret = xmllib_enum_value("/root/server", nullptr, &need);
    if (ret != XMLLIB_MORE_DATA || need <= 0 || need % XMLLIB_ENUM_SLOT != 0)
        return APICL_ERR_CONFIG;
    std::vector<char> names(static_cast<size_t>(need), '\0');
    int size = need;
    if (xmllib_enum_value("/root/server", names.data(), &size) != XMLLIB_OK)
        return APICL_ERR_CONFIG;
    int n = need / XMLLIB_ENUM_SLOT;
    *count = n;

    try {
        conns.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        return APICL_ERR_NOMEM;
    }
    for (int i = 0; i < n; ++i) {
        const char *slot = names.data() + static_cast<size_t>(i) * XMLLIB_ENUM_SLOT;
        size_t len = strnlen(slot, XMLLIB_ENUM_SLOT);
        // A name must fit the record, and must not bend the key it is put
        // into: a "/" or "@" would select another element.
        if (len == 0 || len >= XMLLIB_ENUM_SLOT || strpbrk(slot, "/@") != nullptr)
            return APICL_ERR_CONFIG;
        memcpy(conns[static_cast<size_t>(i)].name, slot, len);

        char key[XMLLIB_ENUM_SLOT + 32];
        snprintf(key, sizeof key, "/root/server@%s/api", slot);
        char api[VEKAPI_HOST_MAX + 16] = {};
        int api_size = static_cast<int>(sizeof api);
        if (xmllib_get_value(key, XMLLIB_TYPE_STRING, api, &api_size) != XMLLIB_OK)
            return APICL_ERR_CONFIG;
        char host[VEKAPI_HOST_MAX];
        int port = 0;
        if (vekapi_parse_hostport(api, host, sizeof host, &port) != VEKAPI_OK || port == 0)
            return APICL_ERR_ADDRESS;
        server_conn &c = conns[static_cast<size_t>(i)];
        if (vekapi_resolve(host, port, false, &c.addr, &c.addr_len) != VEKAPI_OK)
            return APICL_ERR_ADDRESS;
    }
    return APICL_OK;
}

// Starts a non-blocking connection; a refusal known at once is a failure.
int start_connect(server_conn &c)
{
    c.fd.reset(socket(c.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (c.fd.get() < 0)
        return APICL_ERR_SOCKET;
    if (connect(c.fd.get(), reinterpret_cast<const sockaddr *>(&c.addr), c.addr_len) == 0) {
        c.stage = server_conn::SENDING;
        return APICL_OK;
    }
    if (errno == EINPROGRESS || errno == EINTR) {
        c.stage = server_conn::CONNECTING;
        return APICL_OK;
    }
    return APICL_ERR_CONNECT;
}

// Writes what is left of the request; the clock of the round trip starts
// when its last byte is handed to the kernel.
int send_request(server_conn &c)
{
    while (c.sent < REQUEST_LEN) {
        ssize_t n = send(c.fd.get(), REQUEST + c.sent, REQUEST_LEN - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return APICL_OK;
            return APICL_ERR_CONNECT;
        }
        c.sent += static_cast<size_t>(n);
    }
    c.request_sent = steady::now();
    c.stage = server_conn::READING;
    return APICL_OK;
}

// Reads the answer line; validates it once it is complete.
int read_answer(server_conn &c)
{
    for (;;) {
        size_t room = sizeof c.in - c.in_len;
        if (room == 0)
            return APICL_ERR_ANSWER;  // no line end within the longest valid answer
        ssize_t n = recv(c.fd.get(), c.in + c.in_len, room, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return APICL_OK;
            return APICL_ERR_CLOSED;
        }
        if (n == 0)
            return APICL_ERR_CLOSED;
        size_t old_len = c.in_len;
        c.in_len += static_cast<size_t>(n);
        const char *lf = static_cast<const char *>(memchr(c.in + old_len, '\n', static_cast<size_t>(n)));
        if (lf == nullptr)
            continue;
        c.answer_read = steady::now();
        char name[VEKAPI_NAME_MAX + 1];
        if (vekapi_parse_answer(c.in, static_cast<size_t>(lf - c.in), name, sizeof name, c.time,
                                sizeof c.time) != VEKAPI_OK)
            return APICL_ERR_ANSWER;
        // The server must be the one configured at that address; a clock
        // under another name is not this server's clock.
        if (strcmp(name, c.name) != 0)
            return APICL_ERR_ANSWER;
        c.stage = server_conn::DONE;
        c.fd.reset();
        return APICL_OK;
    }
}

// Moves a connection on by the events poll reported for it: completes the
// connection, sends the request, or reads the answer. APICL_OK while it is
// still on its way or done; a failure code ends the whole reading.
int step(server_conn &c, short revents)
{
    if (c.stage == server_conn::CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return APICL_ERR_CONNECT;
        if ((revents & POLLOUT) == 0)
            return (revents & (POLLERR | POLLHUP)) ? APICL_ERR_CONNECT : APICL_OK;
        c.stage = server_conn::SENDING;
    }
    if (c.stage == server_conn::SENDING) {
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return APICL_OK;
        return send_request(c);  // the answer comes with a later event
    }
    if (c.stage == server_conn::READING && (revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        return read_answer(c);
    return APICL_OK;
}

// Asks all servers and waits for every answer until the deadline.
int ask_all(std::vector<server_conn> &conns, int timeout_sec)
{
    const steady::time_point deadline = steady::now() + std::chrono::seconds(timeout_sec);
    for (auto &c : conns) {
        int ret = start_connect(c);
        if (ret != APICL_OK)
            return ret;
    }
    std::vector<pollfd> fds;
    std::vector<server_conn *> owners;
    for (;;) {
        fds.clear();
        owners.clear();
        for (auto &c : conns) {
            if (c.stage == server_conn::DONE)
                continue;
            short events = c.stage == server_conn::READING ? POLLIN : POLLOUT;
            fds.push_back(pollfd{c.fd.get(), events, 0});
            owners.push_back(&c);
        }
        if (fds.empty())
            return APICL_OK;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            return APICL_ERR_TIMEOUT;
        int wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        int n = poll(fds.data(), fds.size(), wait_ms);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return APICL_ERR_SOCKET;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            int ret = step(*owners[i], fds[i].revents);
            if (ret != APICL_OK)
                return ret;
        }
    }
}

// How far a server's clock has moved on between its reading and the moment
// all answers were in (last): half the round trip of its request, which is
// the age of the clock on arrival, plus the wait for the slower servers.
// Whole milliseconds, rounded to the nearest.
int32_t clock_age_ms(const server_conn &c, steady::time_point last)
{
    auto half_trip = (c.answer_read - c.request_sent) / 2;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(half_trip + (last - c.answer_read)).count();
    if (us <= 0)
        return 0;
    long long ms = (us + 500) / 1000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

} // namespace

int apicl_init(const char *module)
{
    if (module == nullptr || *module == '\0' || strlen(module) >= sizeof g_client.module)
        return APICL_ERR_PARAM;
    if (g_client.started)
        return APICL_ERR_STATE;
    g_client = client_state{};
    snprintf(g_client.module, sizeof g_client.module, "%s", module);
    g_client.started = true;
    return APICL_OK;
}

int apicl_settout(int seconds)
{
    if (!g_client.started)
        return APICL_ERR_STATE;
    if (seconds < 1 || seconds > APICL_MAX_TIMEOUT)
        return APICL_ERR_PARAM;
    g_client.timeout_sec = seconds;
    return APICL_OK;
}

int apicl_term(const char *module)
{
    if (module == nullptr)
        return APICL_ERR_PARAM;
    if (!g_client.started)
        return APICL_ERR_STATE;
    if (strcmp(module, g_client.module) != 0)
        return APICL_ERR_PARAM;
    g_client = client_state{};
    return APICL_OK;
}

int apiclw_srvtimeinfo_get(const char *hostname, int flag, srvtimeinfo *array, int *size)
{
    if (!g_client.started)
        return APICL_ERR_STATE;
    if (hostname == nullptr || flag != 0 || array == nullptr || size == nullptr)
        return APICL_ERR_PARAM;

    std::vector<server_conn> conns;
    int count = 0;
    int ret = read_servers(conns, &count);
    if (ret != APICL_OK)
        return ret;
    long long need = static_cast<long long>(count) * static_cast<long long>(sizeof(srvtimeinfo));
    if (need > INT_MAX)
        return APICL_ERR_CONFIG;
    if (*size < need) {
        *size = static_cast<int>(need);
        return APICL_ERR_SIZE;
    }

    ret = ask_all(conns, g_client.timeout_sec);
    if (ret != APICL_OK)
        return ret;

    // Every answer is in: bring each clock to the moment of the last answer.
    // Only now are the records written, so that a failure leaves none behind.
    // A clock is moved as the wall clock it is, by plain arithmetic: it shows
    // the server's zone, which the client does not know, and reading it in
    // the client's zone would make it jump an hour where that zone changes.
    steady::time_point last = conns.front().answer_read;
    for (const auto &c : conns)
        last = std::max(last, c.answer_read);
    std::vector<srvtimeinfo> records(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
        srvtimeinfo &r = records[i];
        memset(&r, 0, sizeof r);
        memcpy(r.srvname, conns[i].name, strnlen(conns[i].name, sizeof r.srvname - 1));
        char corrected[BASE_TIME_STR_SIZE] = {};
        int64_t ms = 0;
        if (!base_time_parse(conns[i].time, &ms) || !base_time_format(ms + clock_age_ms(conns[i], last), corrected))
            return APICL_ERR_ANSWER;
        memcpy(r.srvtime, corrected, BASE_TIME_STR_LEN);
    }
    memcpy(array, records.data(), records.size() * sizeof(srvtimeinfo));
    *size = static_cast<int>(need);
    return APICL_OK;
}
