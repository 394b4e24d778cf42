// Cluster API client: reads the clocks of all configured servers at once.
//
// Every server is asked over its own non-blocking TCP connection, and one
// poll(2) loop drives them all against a single deadline, so a reading takes
// the time of the slowest server, never the sum, and never more than the
// time-out. A server's clock arrives late by the time its answer travelled;
// the client moves each clock on by half the round trip of its request, as
// NTP does, and so the round trip bounds how wrong the clock can be. A busy
// daemon or network makes some round trips long, so each server is asked a
// few times and the answer that came back fastest is kept, as NTP and chrony
// keep the sample with the smallest delay. The answers also arrive at
// different moments, so each clock is then moved on to one instant: every
// record shows its server's clock at one and the same moment, and two
// servers with the same clock read the same even when one of them is slow to
// answer.
//
// Every request carries a fresh random nonce, and an answer counts only when
// its MAC checks under the cluster key for that nonce and the server asked:
// whoever else answers on a server's port (its daemon stopped, the port
// taken by another user) cannot set a clock, nor can an answer recorded
// earlier be played again.

#include "vekapicl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "cluster/vekapi_net.h"
#include "cluster/vekapi_proto.h"
#include "base/base_printf.h"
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

// One answer accepted from a server: its clock as shown, and when the
// request went out and the answer came in.
struct taken_reading {
    char time[BASE_TIME_STR_SIZE] = {};
    steady::time_point sent{};
    steady::time_point read{};
    steady::duration round_trip() const { return read - sent; }
};

// One server being asked.
struct server_conn {
    char name[VEKAPI_NAME_MAX + 1] = {};
    char api[VEKAPI_HOST_MAX + 16] = {};
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    vekapi_socket fd;
    // WAITING: a connection was lost before its first answer, and the next
    // one is made at retry_at.
    enum { CONNECTING, SENDING, READING, WAITING, DONE, FAILED } stage = CONNECTING;
    unsigned char nonce[VEKAPI_NONCE_BYTES] = {};
    char request[VEKAPI_NONCE_HEX + 8] = {};
    size_t request_len = 0;
    size_t sent = 0;
    char in[VEKAPI_MAX_LINE] = {};
    size_t in_len = 0;
    steady::time_point connection_started{};
    steady::time_point request_sent{};
    steady::time_point retry_at{};
    int connections = 0;
    int lost = 0;
    taken_reading readings[APICL_MAX_READINGS];
    int count = 0;
    int best = -1;  // the reading with the smallest round trip
    char time[BASE_TIME_STR_SIZE] = {};  // of the answer being checked
    int result = APICL_OK;
    char reason[sizeof(apicl_server_detail::reason)] = {};
};

// What the detail calls report: the last reading's servers, or why it was
// not made at all.
struct last_reading {
    std::vector<apicl_server_detail> servers;
    char failure[VEKAPI_REASON_MAX] = {};
};
last_reading g_last;

// Nonces of the last requests of this process with the server each went to,
// so that an answer to one of them, played again to a later request, is told
// apart from a plain forgery. A record for people only: both are refused.
struct sent_nonce {
    char name[VEKAPI_NAME_MAX + 1];
    unsigned char nonce[VEKAPI_NONCE_BYTES];
};
constexpr size_t NONCES_KEPT = 256;
sent_nonce g_sent[NONCES_KEPT];
size_t g_sent_count = 0;

void remember_nonce(const server_conn &c)
{
    sent_nonce &slot = g_sent[g_sent_count % NONCES_KEPT];
    memcpy(slot.name, c.name, sizeof slot.name);
    memcpy(slot.nonce, c.nonce, sizeof slot.nonce);
    ++g_sent_count;
}

// True when mac answers an earlier request of this process to the server of c.
bool answers_earlier_request(const server_conn &c, const unsigned char *mac, const vekapi_key &key)
{
    size_t kept = std::min(g_sent_count, NONCES_KEPT);
    for (size_t i = 0; i < kept; ++i) {
        const sent_nonce &old = g_sent[i];
        if (strcmp(old.name, c.name) == 0 && memcmp(old.nonce, c.nonce, sizeof old.nonce) != 0 &&
            vekapi_answer_verify(mac, old.nonce, c.name, c.time, key))
            return true;
    }
    return false;
}

void set_failure(const char *fmt, ...) BASE_PRINTF(1, 2);
void set_failure(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_last.failure, sizeof g_last.failure, fmt, ap);
    va_end(ap);
}

// Marks c as failed with code and a reason for people; returns code.
int fail(server_conn &c, int code, const char *fmt, ...) BASE_PRINTF(3, 4);
int fail(server_conn &c, int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c.reason, sizeof c.reason, fmt, ap);
    va_end(ap);
    c.result = code;
    c.stage = server_conn::FAILED;
    c.fd.reset();
    return code;
}

// Why a connection could not be made, in the words an administrator knows.
int fail_connect(server_conn &c, int err)
{
    switch (err) {
    case ECONNREFUSED: return fail(c, APICL_ERR_CONNECT, "connection refused");
    case EHOSTUNREACH: return fail(c, APICL_ERR_CONNECT, "host unreachable");
    case ENETUNREACH: return fail(c, APICL_ERR_CONNECT, "network unreachable");
    case ETIMEDOUT: return fail(c, APICL_ERR_CONNECT, "connection timed out");
    default: return fail(c, APICL_ERR_CONNECT, "cannot connect (%s)", vekapi_net_strerror(err));
    }
}

// The server has given what it will: its readings stand.
int finish(server_conn &c)
{
    c.result = APICL_OK;
    snprintf(c.reason, sizeof c.reason, "answer accepted");
    c.stage = server_conn::DONE;
    c.fd.reset();
    return APICL_OK;
}

constexpr char NO_SERVERS[] = "the configuration names no server; add <server> elements to etc/vek.conf";

// Reads the configured server names and their addresses into conns.
int read_servers(std::vector<server_conn> &conns)
{
    int need = 0;
    int ret = xmllib_enum_value("/root/server", nullptr, &need);
    if ((ret == XMLLIB_OK || ret == XMLLIB_MORE_DATA) && need == 0) {
        set_failure("%s", NO_SERVERS);
        return APICL_ERR_CONFIG;
    }
    if (ret != XMLLIB_MORE_DATA || need <= 0 || need % XMLLIB_ENUM_SLOT != 0) {
        set_failure("the servers of the configuration cannot be read (vekxml result %d); check etc/vek.conf",
                    ret);
        return APICL_ERR_CONFIG;
    }
    std::vector<char> names(static_cast<size_t>(need), '\0');
    int size = need;
    if ((ret = xmllib_enum_value("/root/server", names.data(), &size)) != XMLLIB_OK) {
        set_failure("the servers of the configuration cannot be read (vekxml result %d); check etc/vek.conf",
                    ret);
        return APICL_ERR_CONFIG;
    }
    int n = need / XMLLIB_ENUM_SLOT;

    try {
        conns.resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        set_failure("out of memory");
        return APICL_ERR_NOMEM;
    }
    for (int i = 0; i < n; ++i) {
        const char *slot = names.data() + static_cast<size_t>(i) * XMLLIB_ENUM_SLOT;
        size_t len = strnlen(slot, XMLLIB_ENUM_SLOT);
        // A name must fit the record, and must not bend the key it is put
        // into: a "/" or "@" would select another element.
        if (len == 0 || len >= XMLLIB_ENUM_SLOT || strpbrk(slot, "/@") != nullptr) {
            set_failure("server %d of etc/vek.conf has a name that cannot be looked up (empty, or holding \"/\" "
                        "or \"@\")",
                        i + 1);
            return APICL_ERR_CONFIG;
        }
        server_conn &c = conns[static_cast<size_t>(i)];
        memcpy(c.name, slot, len);

        char key[XMLLIB_ENUM_SLOT + 32];
        snprintf(key, sizeof key, "/root/server@%s/api", slot);
        int api_size = static_cast<int>(sizeof c.api);
        if ((ret = xmllib_get_value(key, XMLLIB_TYPE_STRING, c.api, &api_size)) != XMLLIB_OK) {
            set_failure("server %s has no usable api value (vekxml result %d); set %s to host:port in etc/vek.conf",
                        c.name, ret, key);
            return APICL_ERR_CONFIG;
        }
        char host[VEKAPI_HOST_MAX];
        int port = 0;
        if (vekapi_parse_hostport(c.api, host, sizeof host, &port) != VEKAPI_OK || port == 0) {
            set_failure("the api value \"%s\" of server %s is not host:port with a port from 1 to 65535", c.api,
                        c.name);
            return APICL_ERR_ADDRESS;
        }
        if (vekapi_resolve(host, port, false, &c.addr, &c.addr_len) != VEKAPI_OK) {
            set_failure("the host of the api value \"%s\" of server %s does not resolve", c.api, c.name);
            return APICL_ERR_ADDRESS;
        }
    }
    return APICL_OK;
}

// Loads the cluster key, with the reason of a failure for people.
int load_key(vekapi_key *key)
{
    return vekapi_key_load_installed(key, g_last.failure, sizeof g_last.failure) == VEKAPI_KEY_OK ? APICL_OK
                                                                                                  : APICL_ERR_KEY;
}

// A fresh request with a fresh nonce, sent once the connection takes it.
int new_request(server_conn &c)
{
    vekapi_new_nonce(c.nonce);
    remember_nonce(c);
    int n = vekapi_format_request(c.request, sizeof c.request, c.nonce);
    if (n < 0)
        return fail(c, APICL_ERR_SOCKET, "request could not be formatted");
    c.request_len = static_cast<size_t>(n);
    c.sent = 0;
    c.in_len = 0;
    return APICL_OK;
}

// Starts a non-blocking connection with a fresh request; a refusal known at
// once fails this server only.
int start_connect(server_conn &c, steady::time_point now)
{
    ++c.connections;
    c.connection_started = now;
    if (int ret = new_request(c); ret != APICL_OK)
        return ret;
    c.fd.reset(vekapi_socket_open(c.addr.ss_family));
    if (!c.fd.valid())
        return fail(c, APICL_ERR_SOCKET, "no socket (%s)", vekapi_net_strerror(vekapi_net_error()));
    if (connect(c.fd.get(), reinterpret_cast<const sockaddr *>(&c.addr), c.addr_len) == 0) {
        c.stage = server_conn::SENDING;
        return APICL_OK;
    }
    // Winsock says "would block" where POSIX says "in progress".
    int err = vekapi_net_error();
    if (err == EINPROGRESS || err == EINTR || err == EAGAIN) {
        c.stage = server_conn::CONNECTING;
        return APICL_OK;
    }
    return fail_connect(c, err);
}

// The pause before connection number n + 1 of a server, n >= 1.
steady::duration retry_pause(int n)
{
    return std::chrono::milliseconds(20) * (1 << std::min(n - 1, 5));
}

// The connection went before its answer. After an answer the readings taken
// stand; before the first one the server may have turned a newcomer away
// for lack of slots, so it is asked again on a new connection while
// connections and time are left.
int lost_connection(server_conn &c, steady::time_point deadline, int code, const char *what)
{
    if (c.count > 0)
        return finish(c);
    c.fd.reset();
    steady::time_point now = steady::now();
    if (c.connections < APICL_MAX_CONNECTIONS && now + retry_pause(c.connections) < deadline) {
        ++c.lost;
        c.retry_at = now + retry_pause(c.connections);
        c.stage = server_conn::WAITING;
        return APICL_OK;
    }
    if (c.connections > 1)
        return fail(c, code, "%s (%d connections, each lost)", what, c.connections);
    return fail(c, code, "%s", what);
}

// Writes what is left of the request; the clock of the round trip starts
// when its last byte is handed to the kernel.
int send_request(server_conn &c, steady::time_point deadline)
{
    while (c.sent < c.request_len) {
        vekapi_ssize_t n = vekapi_send(c.fd.get(), c.request + c.sent, c.request_len - c.sent);
        if (n < 0) {
            int err = vekapi_net_error();
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return APICL_OK;
            char what[128];
            snprintf(what, sizeof what, "connection lost while sending the request (%s)", vekapi_net_strerror(err));
            return lost_connection(c, deadline, APICL_ERR_CONNECT, what);
        }
        c.sent += static_cast<size_t>(n);
    }
    c.request_sent = steady::now();
    c.stage = server_conn::READING;
    return APICL_OK;
}

// Whether one more answer is worth asking for after the one just taken.
bool wants_more(const server_conn &c, steady::time_point now)
{
    return c.count < APICL_MAX_READINGS &&
           c.readings[c.best].round_trip() > std::chrono::microseconds(APICL_SMALL_ROUND_TRIP_US) &&
           now - c.connection_started < std::chrono::milliseconds(APICL_FURTHER_READINGS_MS);
}

// Checks a complete answer line: its form, the server's name, and its MAC
// for the nonce sent to this server. An answer that fails any of them fails
// the server, whatever its earlier answers were: whoever sends it is not
// to be believed.
int check_answer(server_conn &c, size_t line_len, steady::time_point read, const vekapi_key &key,
                 steady::time_point deadline)
{
    char name[VEKAPI_NAME_MAX + 1];
    unsigned char mac[VEKAPI_MAC_BYTES];
    int ret = vekapi_parse_answer(c.in, line_len, name, sizeof name, c.time, sizeof c.time, mac);
    if (ret != VEKAPI_OK) {
        c.time[0] = '\0';
        if (line_len >= 4 && memcmp(c.in, "ERR ", 4) == 0) {
            int shown = static_cast<int>(std::min<size_t>(line_len, 80));
            return fail(c, APICL_ERR_ANSWER, "malformed answer: the server answered \"%.*s\"", shown, c.in);
        }
        const char *what = ret == VEKAPI_ERR_NAME   ? "its name is not a valid server name"
                           : ret == VEKAPI_ERR_TIME ? "its time is not a valid time"
                                                    : "not NAME<TAB>TIME<TAB>MAC";
        return fail(c, APICL_ERR_ANSWER, "malformed answer (%s)", what);
    }
    // The server must be the one configured at that address; a clock under
    // another name is not this server's clock.
    if (strcmp(name, c.name) != 0)
        return fail(c, APICL_ERR_ANSWER, "answered as %.64s, not as %.64s", name, c.name);
    if (!vekapi_answer_verify(mac, c.nonce, c.name, c.time, key)) {
        if (answers_earlier_request(c, mac, key))
            return fail(c, APICL_ERR_AUTH, "answer replayed from an earlier request (its MAC is for another nonce)");
        return fail(c, APICL_ERR_AUTH,
                    "answer failed authentication (its MAC does not check with the cluster key %s)",
                    VEKAPI_KEY_FILE);
    }
    taken_reading &r = c.readings[c.count];
    memcpy(r.time, c.time, sizeof r.time);
    r.sent = c.request_sent;
    r.read = read;
    if (c.best < 0 || r.round_trip() < c.readings[c.best].round_trip())
        c.best = c.count;
    ++c.count;
    if (!wants_more(c, read))
        return finish(c);
    if (int ret2 = new_request(c); ret2 != APICL_OK)
        return ret2;
    c.stage = server_conn::SENDING;
    return send_request(c, deadline);
}

// Reads the answer line; checks it once it is complete.
int read_answer(server_conn &c, const vekapi_key &key, steady::time_point deadline)
{
    for (;;) {
        size_t room = sizeof c.in - c.in_len;
        if (room == 0)
            return fail(c, APICL_ERR_ANSWER, "malformed answer (no line end within %zu bytes)", sizeof c.in);
        vekapi_ssize_t n = vekapi_recv(c.fd.get(), c.in + c.in_len, room);
        if (n < 0) {
            int err = vekapi_net_error();
            if (err == EINTR)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return APICL_OK;
            char what[128];
            snprintf(what, sizeof what, "connection lost before the answer (%s)", vekapi_net_strerror(err));
            return lost_connection(c, deadline, APICL_ERR_CLOSED, what);
        }
        if (n == 0)
            return lost_connection(c, deadline, APICL_ERR_CLOSED,
                                   c.in_len == 0 ? "closed the connection without answering"
                                                 : "closed the connection in the middle of its answer");
        size_t old_len = c.in_len;
        c.in_len += static_cast<size_t>(n);
        const char *lf = static_cast<const char *>(memchr(c.in + old_len, '\n', static_cast<size_t>(n)));
        if (lf == nullptr)
            continue;
        return check_answer(c, static_cast<size_t>(lf - c.in), steady::now(), key, deadline);
    }
}

// Moves a connection on by the events poll reported for it: completes the
// connection, sends the request, or reads the answer. APICL_OK while it is
// still on its way or done; a failure code when this server failed.
int step(server_conn &c, short revents, const vekapi_key &key, steady::time_point deadline)
{
    if (c.stage == server_conn::CONNECTING) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) != 0)
            return fail_connect(c, vekapi_net_error());
        if (err != 0) {
#ifdef _WIN32
            WSASetLastError(err);
            err = vekapi_net_error();
#endif
            return fail_connect(c, err);
        }
        if ((revents & POLLOUT) == 0)
            return (revents & (POLLERR | POLLHUP)) ? fail_connect(c, ECONNRESET) : APICL_OK;
        c.stage = server_conn::SENDING;
    }
    if (c.stage == server_conn::SENDING) {
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return APICL_OK;
        return send_request(c, deadline);  // the answer comes with a later event
    }
    if (c.stage == server_conn::READING && (revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        return read_answer(c, key, deadline);
    return APICL_OK;
}

bool finished(const server_conn &c) { return c.stage == server_conn::DONE || c.stage == server_conn::FAILED; }

// The moment a server's further answer could no longer beat its best one.
steady::time_point hopeless_at(const server_conn &c) { return c.request_sent + c.readings[c.best].round_trip(); }

// Asks all servers and waits for their answers until the deadline. Returns
// the code of the first failure that happened, else APICL_OK; the servers
// still without an answer at the deadline fail with APICL_ERR_TIMEOUT.
int ask_all(std::vector<server_conn> &conns, int timeout_sec, const vekapi_key &key)
{
    const steady::time_point deadline = steady::now() + std::chrono::seconds(timeout_sec);
    int first = APICL_OK;
    auto note = [&first](int ret) {
        if (ret != APICL_OK && first == APICL_OK)
            first = ret;
    };
    steady::time_point now = steady::now();
    for (auto &c : conns)
        note(start_connect(c, now));
    std::vector<pollfd> fds;
    std::vector<server_conn *> owners;
    for (;;) {
        now = steady::now();
        steady::time_point wake = deadline;
        fds.clear();
        owners.clear();
        for (auto &c : conns) {
            if (c.stage == server_conn::WAITING && now >= c.retry_at)
                note(start_connect(c, now));
            // A further answer that can no longer be the fastest is not
            // waited for.
            if (c.stage == server_conn::READING && c.count > 0 && now >= hopeless_at(c))
                note(finish(c));
            if (finished(c))
                continue;
            if (c.stage == server_conn::WAITING) {
                wake = std::min(wake, c.retry_at);
                continue;
            }
            if (c.stage == server_conn::READING && c.count > 0)
                wake = std::min(wake, hopeless_at(c));
            short events = c.stage == server_conn::READING ? POLLIN : POLLOUT;
            fds.push_back(pollfd{c.fd.get(), events, 0});
            owners.push_back(&c);
        }
        if (fds.empty() && wake == deadline)
            return first;
        if (now >= deadline) {
            for (auto &c : conns) {
                if (finished(c))
                    continue;
                if (c.count > 0)
                    note(finish(c));
                else if (c.lost > 0)
                    note(fail(c, APICL_ERR_TIMEOUT, "no answer within %d s (%d connection%s lost before the answer)",
                              timeout_sec, c.lost, c.lost == 1 ? "" : "s"));
                else if (c.stage == server_conn::CONNECTING)
                    note(fail(c, APICL_ERR_TIMEOUT, "no connection within %d s", timeout_sec));
                else
                    note(fail(c, APICL_ERR_TIMEOUT, "no answer within %d s", timeout_sec));
            }
            return first;
        }
        // Rounded up, so that a wake a fraction of a millisecond away does
        // not spin.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
        long long wait_ms = (left + 999) / 1000;
        if (fds.empty()) {
            // Only pauses before new connections; WSAPoll takes no empty set.
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            continue;
        }
        int n = vekapi_poll(fds.data(), fds.size(), wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms));
        if (n < 0) {
            int err = vekapi_net_error();
            if (err == EINTR)
                continue;
            for (server_conn *c : owners)
                note(fail(*c, APICL_ERR_SOCKET, "waiting for the answer failed (%s)", vekapi_net_strerror(err)));
            return first;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0)
                note(step(*owners[i], fds[i].revents, key, deadline));
        }
    }
}

bool answered(const server_conn &c) { return c.stage == server_conn::DONE && c.result == APICL_OK && c.best >= 0; }

// Floor division, for times before the epoch of the calendar.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Each answered server's clock at one instant, in microseconds of its
// calendar, with how far it may be off. The instant is the arrival of the
// last chosen answer, moved on by less than a millisecond so that the
// asking host's clock falls on a whole millisecond.
struct settled_clock {
    bool ok = false;
    int64_t us = 0;
    int32_t uncertainty_us = 0;
};

std::vector<settled_clock> settle(const std::vector<server_conn> &conns, const char *hostname)
{
    std::vector<settled_clock> out(conns.size());
    bool any = false;
    steady::time_point last{};
    for (const auto &c : conns) {
        if (!answered(c))
            continue;
        last = any ? std::max(last, c.readings[c.best].read) : c.readings[c.best].read;
        any = true;
    }
    int64_t shift = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
        const server_conn &c = conns[i];
        int64_t ms = 0;
        if (!answered(c) || !base_time_parse(c.readings[c.best].time, &ms))
            continue;
        const taken_reading &r = c.readings[c.best];
        auto half_trip = r.round_trip() / 2;
        auto since = std::chrono::duration_cast<std::chrono::microseconds>(half_trip + (last - r.read)).count();
        // The clock showed ms for the whole of that millisecond.
        out[i] = {true, ms * 1000 + 500 + since, 0};
        int64_t trip_us = std::chrono::duration_cast<std::chrono::microseconds>(r.round_trip()).count();
        int64_t bound = (trip_us + 1) / 2 + 500 + 500;
        out[i].uncertainty_us = bound > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bound);
    }
    for (size_t i = 0; i < conns.size(); ++i) {
        if (out[i].ok && hostname != nullptr && strcmp(conns[i].name, hostname) == 0) {
            shift = floor_div(out[i].us + 999, 1000) * 1000 - out[i].us;
            out[i].uncertainty_us -= 500;
            break;
        }
    }
    for (auto &s : out)
        if (s.ok)
            s.us += shift;
    return out;
}

// A settled clock as a time string, rounded to the nearest millisecond.
bool settled_text(const settled_clock &s, char (&out)[BASE_TIME_STR_SIZE])
{
    return s.ok && base_time_format(floor_div(s.us + 500, 1000), out);
}

// Keeps every server's outcome for apicl_get_server_details, with the clock
// of each accepted answer brought to the instant of the records.
void keep_details(const std::vector<server_conn> &conns, const std::vector<settled_clock> &clocks)
{
    try {
        g_last.servers.resize(conns.size());
    } catch (const std::bad_alloc &) {
        g_last.servers.clear();
        set_failure("out of memory");
        return;
    }
    for (size_t i = 0; i < conns.size(); ++i) {
        apicl_server_detail &d = g_last.servers[i];
        const server_conn &c = conns[i];
        memset(&d, 0, sizeof d);
        snprintf(d.name, sizeof d.name, "%s", c.name);
        snprintf(d.address, sizeof d.address, "%s", c.api);
        d.result = c.result;
        snprintf(d.reason, sizeof d.reason, "%s", c.reason);
        char moved[BASE_TIME_STR_SIZE] = {};
        static_assert(sizeof d.clock >= BASE_TIME_STR_SIZE);
        if (settled_text(clocks[i], moved)) {
            memcpy(d.clock, moved, sizeof moved);
            d.uncertainty_us = clocks[i].uncertainty_us;
        }
        d.readings = c.count;
        d.chosen = c.best;
        d.lost = c.lost;
        for (int k = 0; k < c.count; ++k) {
            static_assert(sizeof d.reading[k].clock >= BASE_TIME_STR_SIZE);
            memcpy(d.reading[k].clock, c.readings[k].time, BASE_TIME_STR_SIZE);
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(c.readings[k].round_trip()).count();
            d.reading[k].round_trip_us = us > INT32_MAX ? INT32_MAX : static_cast<int32_t>(us);
        }
    }
}

// Every answer is in: writes the records of the clocks at their instant.
// Only now are they written, so that a failure leaves none behind. A clock
// is moved as the wall clock it is, by plain arithmetic: it shows the
// server's zone, which the client does not know, and reading it in the
// client's zone would make it jump an hour where that zone changes.
int write_records(std::vector<server_conn> &conns, const std::vector<settled_clock> &clocks, srvtimeinfo *array)
{
    std::vector<srvtimeinfo> records(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
        srvtimeinfo &r = records[i];
        memset(&r, 0, sizeof r);
        memcpy(r.srvname, conns[i].name, strnlen(conns[i].name, sizeof r.srvname - 1));
        char corrected[BASE_TIME_STR_SIZE] = {};
        if (!settled_text(clocks[i], corrected))
            return fail(conns[i], APICL_ERR_ANSWER, "its time cannot be moved on by the round trip");
        memcpy(r.srvtime, corrected, BASE_TIME_STR_LEN);
    }
    memcpy(array, records.data(), records.size() * sizeof(srvtimeinfo));
    return APICL_OK;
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
    g_last.servers.clear();
    g_last.failure[0] = '\0';
    if (!g_client.started) {
        set_failure("the API client was not started (apicl_init)");
        return APICL_ERR_STATE;
    }
    if (hostname == nullptr || flag != 0 || array == nullptr || size == nullptr) {
        set_failure("invalid argument");
        return APICL_ERR_PARAM;
    }

    std::vector<server_conn> conns;
    int ret = read_servers(conns);
    if (ret != APICL_OK)
        return ret;
    const int count = static_cast<int>(conns.size());
    long long need = static_cast<long long>(count) * static_cast<long long>(sizeof(srvtimeinfo));
    if (need > INT_MAX) {
        set_failure("too many servers configured (%d)", count);
        return APICL_ERR_CONFIG;
    }
    if (*size < need) {
        set_failure("the array holds %d bytes, %lld are needed for %d servers", *size, need, count);
        *size = static_cast<int>(need);
        return APICL_ERR_SIZE;
    }
    vekapi_key key;
    if ((ret = load_key(&key)) != APICL_OK)
        return ret;

    ret = ask_all(conns, g_client.timeout_sec, key);
    std::vector<settled_clock> clocks = settle(conns, hostname);
    if (ret == APICL_OK)
        ret = write_records(conns, clocks, array);
    keep_details(conns, clocks);
    if (ret != APICL_OK)
        return ret;
    *size = static_cast<int>(need);
    return APICL_OK;
}

int apicl_get_server_details(apicl_server_detail *out, int capacity)
{
    int n = static_cast<int>(g_last.servers.size());
    if (out != nullptr && capacity > 0)
        memcpy(out, g_last.servers.data(), static_cast<size_t>(std::min(n, capacity)) * sizeof(apicl_server_detail));
    return n;
}

const char *apicl_last_failure_reason() { return g_last.failure; }
