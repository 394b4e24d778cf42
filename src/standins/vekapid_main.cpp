// vekapid: the cluster API daemon of one server, as far as the commands need
// it: it answers time requests with the server's name and clock, signed with
// the cluster key.
//
//   vekapid --name NAME --listen HOST:PORT [--offset-ms N] [--idle-ms N]
//   vekapid --genkey [--force]
//
// The clock is the local wall clock shifted by the offset, so that one machine
// can play servers whose clocks differ. The daemon reads the cluster key
// (etc/vek.key) once at start and refuses to run without a usable one: an
// answer it could not sign would be worthless to the client. One thread
// serves every client with poll(2) over non-blocking sockets.
//
// A client measures a clock by the round trip of its request, so what
// matters is how long a request waits before the clock is read, and every
// local user can connect. The daemon therefore works in rounds: each round
// answers at most one request of each connection, a connection's first
// request before any other's, and writes each answer as soon as its clock is
// read. A connection is served at most REQUESTS_PER_SECOND requests a second
// (its further requests wait in its socket, unread), enough for the client's
// readings and far too few for one user to keep the daemon busy. Each client
// has a bounded input and output: one that sends an overlong line, sends no
// valid request for too long, or does not read its answers is dropped.
// Every local user connects from the same address, so the slots are kept
// for clients that ask: when they run out, a newcomer takes the slot of a
// connection past its first PROTECTED_MS, one that never asked for the time
// first, else the one that asks most often; with every slot that young the
// newcomer is closed at once, and the client tries again. SIGTERM and SIGINT
// end it with 0; on Windows "vekapid --stop --name NAME" does, by setting the
// stop event of the daemon of that name.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/vekapi_net.h"
#include "cluster/vekapi_proto.h"
#include "base/base_time.h"
#include "standins/vekapid_key.h"
#ifdef _WIN32
#include "standins/win/standin_stop.h"
#endif

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILURE_RUN = 1;
constexpr int EXIT_NO_KEY = 3;
constexpr size_t MAX_CLIENTS = 512;
// An answer line is at most 345 bytes (name, time and MAC); this holds
// over a dozen unread answers.
constexpr size_t MAX_OUTPUT = 4096;
// What is kept of a client's input that was not answered yet; the rest
// waits in its socket.
constexpr size_t MAX_KEPT_INPUT = 4096;
// A newcomer is never evicted within this time of its accept: long enough
// for a client on a loaded machine to send its request and take its
// readings, which the client ends within half a second.
constexpr int64_t PROTECTED_MS = 1000;
// Requests a connection is served per second, and as many at once: twice
// the readings a client takes of a clock.
constexpr double REQUESTS_PER_SECOND = 16;
// How far back the rate a connection asks at is counted.
constexpr double RATE_WINDOW_MS = 1000;
// A connection held back by its rate is looked at again no sooner than
// this, so that a crowd of them does not spin the loop.
constexpr int64_t RATE_TICK_MS = 5;
constexpr int64_t DEFAULT_IDLE_MS = 60000;
constexpr int64_t MAX_IDLE_MS = 3600000;
constexpr int ACCEPT_PAUSE_MS = 100;
// About 10000 years: no larger shift leaves a four-digit year, and sums of
// it with the wall clock stay far inside 64 bits.
constexpr int64_t MAX_OFFSET_MS = 9999LL * 366 * 86400 * 1000;

#ifdef _WIN32
// The stop event is looked at between two polls, so a poll lasts no longer.
constexpr int STOP_TICK_MS = 100;
bool stopping() { return standin_stop_requested(); }
#else
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }
bool stopping() { return g_stop != 0; }
#endif

struct options {
    const char *name = nullptr;
    const char *listen = nullptr;
    int64_t offset_ms = 0;
    int64_t idle_ms = DEFAULT_IDLE_MS;
    bool genkey = false;
    bool force = false;
    bool stop = false;
};

struct client {
    vekapi_socket fd;
    std::string in;
    std::string out;
    bool closing = false;  // the peer has shut down its side; flush and close
    bool asked = false;    // it has sent a valid request
    bool answered = false; // a line of it has been answered: no newcomer any more
    bool drop = false;     // to be closed at the end of the round
    int64_t accepted_ms = 0;
    // Its accept, then its last valid request: other lines, blank ones
    // included, and reading its answers never make it younger, or a peer
    // could hold its slots for ever with a blank line a minute.
    int64_t idle_since_ms = 0;
    // Requests it may still be served now, refilled at REQUESTS_PER_SECOND.
    double tokens = REQUESTS_PER_SECOND;
    int64_t tokens_ms = 0;
    // Its lines answered, decaying over RATE_WINDOW_MS: how often it asks.
    double rate = 0;
    int64_t rate_ms = 0;
};

void refill(client &c, int64_t now)
{
    c.tokens = std::min(REQUESTS_PER_SECOND, c.tokens + static_cast<double>(now - c.tokens_ms) *
                                                            REQUESTS_PER_SECOND / 1000.0);
    c.tokens_ms = now;
}

double rate_at(const client &c, int64_t now)
{
    return c.rate * std::exp(-static_cast<double>(now - c.rate_ms) / RATE_WINDOW_MS);
}

// Drops the blank lines at the front of the input, which ask for nothing
// and cost nothing; true when a whole line is then waiting to be answered.
bool line_waiting(client &c)
{
    size_t skip = 0;
    while (skip < c.in.size() && (c.in[skip] == '\n' || (c.in[skip] == '\r' && skip + 1 < c.in.size() &&
                                                          c.in[skip + 1] == '\n')))
        skip += c.in[skip] == '\n' ? 1 : 2;
    c.in.erase(0, skip);
    return c.in.find('\n') != std::string::npos;
}

#ifdef _WIN32
int64_t monotonic_ms() { return static_cast<int64_t>(GetTickCount64()); }

int64_t realtime_ms()
{
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns units since 1601.
    return static_cast<int64_t>(ticks / 10000ull) - 11644473600000ll;
}
#else
int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t realtime_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
#endif

void print_usage(FILE *to)
{
    fprintf(to, "Usage: vekapid --name NAME --listen HOST:PORT [--offset-ms N] [--idle-ms N]\n"
                "       vekapid --genkey [--force]\n");
#ifdef _WIN32
    fprintf(to, "       vekapid --stop --name NAME\n");
#endif
}

// Option table: each row stores its value (null for a flag) through its own
// setter.
struct option_row {
    const char *flag;
    bool takes_value;
    bool (*set)(options &, const char *);
};

bool set_name(options &o, const char *v)
{
    if (vekapi_check_name(v) != VEKAPI_OK)
        return false;
    o.name = v;
    return true;
}

bool set_listen(options &o, const char *v)
{
    o.listen = v;
    return true;
}

bool set_offset(options &o, const char *v)
{
    base_num_error err = BASE_NUM_OK;
    o.offset_ms = base_strtonum(v, -MAX_OFFSET_MS, MAX_OFFSET_MS, &err);
    return err == BASE_NUM_OK;
}

bool set_idle(options &o, const char *v)
{
    base_num_error err = BASE_NUM_OK;
    o.idle_ms = base_strtonum(v, 1, MAX_IDLE_MS, &err);
    return err == BASE_NUM_OK;
}

bool set_genkey(options &o, const char *)
{
    o.genkey = true;
    return true;
}

bool set_force(options &o, const char *)
{
    o.force = true;
    return true;
}

#ifdef _WIN32
bool set_stop(options &o, const char *)
{
    o.stop = true;
    return true;
}
#endif

constexpr option_row OPTION_ROWS[] = {
    {"--name", true, set_name},
    {"--listen", true, set_listen},
    {"--offset-ms", true, set_offset},
    {"--idle-ms", true, set_idle},
    {"--genkey", false, set_genkey},
    {"--force", false, set_force},
#ifdef _WIN32
    {"--stop", false, set_stop},
#endif
};

// 0 parsed; 1 help asked for; -1 a wrong command line (message printed).
int parse_options(int argc, char **argv, options &o)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
            return 1;
        const option_row *row = nullptr;
        for (const auto &r : OPTION_ROWS)
            if (strcmp(argv[i], r.flag) == 0)
                row = &r;
        if (row == nullptr) {
            fprintf(stderr, "vekapid: unknown option %s\n", argv[i]);
            return -1;
        }
        if (!row->takes_value) {
            row->set(o, nullptr);
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "vekapid: %s needs a value\n", row->flag);
            return -1;
        }
        if (!row->set(o, argv[++i])) {
            fprintf(stderr, "vekapid: invalid value for %s: %s\n", row->flag, argv[i]);
            return -1;
        }
    }
    if (o.genkey) {
        if (o.name != nullptr || o.listen != nullptr || o.offset_ms != 0 || o.idle_ms != DEFAULT_IDLE_MS) {
            fprintf(stderr, "vekapid: --genkey takes no other option than --force\n");
            return -1;
        }
        return 0;
    }
    if (o.force) {
        fprintf(stderr, "vekapid: --force goes with --genkey only\n");
        return -1;
    }
    if (o.stop) {
        if (o.name == nullptr || o.listen != nullptr) {
            fprintf(stderr, "vekapid: --stop takes --name and nothing else\n");
            return -1;
        }
        return 0;
    }
    if (o.name == nullptr || o.listen == nullptr) {
        fprintf(stderr, "vekapid: --name and --listen are required\n");
        return -1;
    }
    return 0;
}

// Opens the listening socket; prints the reason and returns an invalid
// owner on failure.
vekapi_socket open_listener(const char *listen_text, char *shown, size_t shown_size)
{
    char host[VEKAPI_HOST_MAX];
    int port = 0;
    if (vekapi_parse_hostport(listen_text, host, sizeof host, &port) != VEKAPI_OK) {
        fprintf(stderr, "vekapid: invalid --listen value %s (HOST:PORT)\n", listen_text);
        return vekapi_socket();
    }
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (vekapi_resolve(host, port, true, &addr, &addr_len) != VEKAPI_OK) {
        fprintf(stderr, "vekapid: cannot resolve %s\n", host);
        return vekapi_socket();
    }
    vekapi_socket fd(vekapi_socket_open(addr.ss_family));
    if (!fd.valid()) {
        fprintf(stderr, "vekapid: socket failed: %s\n", vekapi_net_strerror(vekapi_net_error()));
        return vekapi_socket();
    }
    int on = 1;
#ifdef _WIN32
    // Windows' SO_REUSEADDR would let another program take the port over;
    // the exclusive use is what the other systems give by default.
    setsockopt(fd.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
#else
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), addr_len) != 0) {
        fprintf(stderr, "vekapid: bind %s failed: %s\n", listen_text, vekapi_net_strerror(vekapi_net_error()));
        return vekapi_socket();
    }
    if (listen(fd.get(), 128) != 0) {
        fprintf(stderr, "vekapid: listen failed: %s\n", vekapi_net_strerror(vekapi_net_error()));
        return vekapi_socket();
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &bound_len) != 0 ||
        vekapi_format_hostport(reinterpret_cast<const sockaddr *>(&bound), bound_len, shown, shown_size) !=
            VEKAPI_OK) {
        fprintf(stderr, "vekapid: cannot read the bound address\n");
        return vekapi_socket();
    }
    return fd;
}

bool write_client(client &c);

// Answers the first line waiting in the client's input, and writes the
// answer at once, so that the clock it shows leaves as soon as it is read.
// False when the client is to be dropped: its queue of unread answers stays
// full after the write, or a clock cannot be shown.
bool serve_line(client &c, const options &o, const vekapi_key &key, int64_t now_ms)
{
    size_t lf = c.in.find('\n');
    std::string_view line(c.in.data(), lf);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    unsigned char nonce[VEKAPI_NONCE_BYTES];
    int req = vekapi_parse_request(line.data(), line.size(), nonce);
    if (req == VEKAPI_OK) {
        char now[BASE_TIME_STR_SIZE];
        char answer[VEKAPI_MAX_LINE];
        int n = -1;
        if (vekapi_format_clock(now, sizeof now, realtime_ms(), o.offset_ms) == VEKAPI_OK)
            n = vekapi_format_answer(answer, sizeof answer, o.name, now, nonce, key);
        if (n < 0)
            return false;  // a clock we cannot show; the client sees the close
        c.out.append(answer, static_cast<size_t>(n));
        c.asked = true;
        c.idle_since_ms = now_ms;
    } else if (req == VEKAPI_ERR_NONCE) {
        // A client without a key gets no clock it could not check.
        c.out.append(VEKAPI_ANSWER_NO_NONCE);
    } else {
        c.out.append(VEKAPI_ANSWER_UNKNOWN);
    }
    c.in.erase(0, lf + 1);
    c.answered = true;
    c.tokens -= 1;
    c.rate = rate_at(c, now_ms) + 1;
    c.rate_ms = now_ms;
    return write_client(c) && c.out.size() <= MAX_OUTPUT;
}

// Reads what the client sent, once and at most what its input may still
// hold; called only while no whole line of it waits. False when it is to be
// dropped: its line is longer than any request.
bool read_client(client &c)
{
    char buf[MAX_KEPT_INPUT];
    if (c.in.size() >= MAX_KEPT_INPUT)
        return false;
    size_t room = MAX_KEPT_INPUT - c.in.size();
    for (;;) {
        vekapi_ssize_t n = vekapi_recv(c.fd.get(), buf, room);
        if (n < 0) {
            int err = vekapi_net_error();
            if (err == EINTR)
                continue;
            return err == EAGAIN || err == EWOULDBLOCK;
        }
        if (n == 0) {
            c.closing = true;
            return true;
        }
        c.in.append(buf, static_cast<size_t>(n));
        return line_waiting(c) ? c.in.find('\n') < VEKAPI_MAX_LINE : c.in.size() < VEKAPI_MAX_LINE;
    }
}

// Writes queued answers as far as the socket takes them. False on an error.
bool write_client(client &c)
{
    while (!c.out.empty()) {
        vekapi_ssize_t n = vekapi_send(c.fd.get(), c.out.data(), c.out.size());
        if (n < 0) {
            int err = vekapi_net_error();
            if (err == EINTR)
                continue;
            return err == EAGAIN || err == EWOULDBLOCK;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// One round: one line of each connection with a whole line waiting and a
// request left in its rate, the connections never answered first (in the
// order of their accepts), then the others from where the last round
// started them, so that none is always last.
void serve_round(std::vector<client> &clients, size_t &rotate, const options &o, const vekapi_key &key, int64_t now)
{
    auto serve = [&](client &c) {
        if (c.drop || !line_waiting(c))
            return;
        refill(c, now);
        if (c.tokens < 1)
            return;
        if (!serve_line(c, o, key, now))
            c.drop = true;
    };
    const size_t n = clients.size();
    for (client &c : clients)
        if (!c.answered)
            serve(c);
    if (n == 0)
        return;
    rotate %= n;
    for (size_t k = 0; k < n; ++k) {
        client &c = clients[(rotate + k) % n];
        if (c.answered)
            serve(c);
    }
    ++rotate;
}

// The connection whose slot a newcomer takes, or none while every one is
// within its protected first moments: one that never asked for the time
// (the oldest first), else the one that asks most often, of two that ask
// as often the one that asked longest ago. The vector is in the order of
// the accepts.
std::vector<client>::iterator eviction_victim(std::vector<client> &clients, int64_t now)
{
    auto victim = clients.end();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (now - it->accepted_ms < PROTECTED_MS)
            continue;
        if (victim == clients.end()) {
            victim = it;
            continue;
        }
        if (victim->asked != it->asked) {
            if (!it->asked)
                victim = it;
            continue;
        }
        if (!it->asked)
            continue;  // both silent: the older stays the victim
        // In whole requests a second: a client that asked once lately and one
        // that asked once long ago ask equally seldom.
        double a = std::floor(rate_at(*it, now));
        double b = std::floor(rate_at(*victim, now));
        if (a > b || (a == b && it->idle_since_ms < victim->idle_since_ms))
            victim = it;
    }
    return victim;
}

// Takes every pending connection. Returns false when descriptors ran out, so
// that the caller pauses accepting instead of spinning on the listener.
bool accept_clients(vekapi_sock_t listener, std::vector<client> &clients, int64_t now)
{
    for (;;) {
        vekapi_sock_t fd = vekapi_socket_accept(listener);
        if (fd == VEKAPI_NO_SOCKET) {
            int err = vekapi_net_error();
            if (err == EINTR || err == ECONNABORTED)
                continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                return false;
            return true;  // EAGAIN, or an error of that one connection
        }
        vekapi_socket taken(fd);
        if (clients.size() >= MAX_CLIENTS) {
            auto victim = eviction_victim(clients, now);
            if (victim == clients.end())
                continue;  // every slot is young: closed at once, the client asks again
            clients.erase(victim);
        }
        client c;
        c.fd = std::move(taken);
        c.accepted_ms = now;
        c.idle_since_ms = now;
        c.tokens_ms = now;
        c.rate_ms = now;
        clients.push_back(std::move(c));
    }
}

#ifdef _WIN32
using run_mask_t = int;
#else
using run_mask_t = sigset_t;
#endif

// How long the loop may sleep: not at all while a line can be served, till
// the next request of a connection held back by its rate, else a tick that
// bounds how late an idle client is dropped or a paused listener resumes.
int64_t wait_ms(std::vector<client> &clients, int64_t now, int64_t tick)
{
    int64_t wait = tick;
    for (client &c : clients) {
        if (c.drop || !line_waiting(c))
            continue;
        refill(c, now);
        if (c.tokens >= 1)
            return 0;
        auto until = static_cast<int64_t>(std::ceil((1 - c.tokens) * 1000.0 / REQUESTS_PER_SECOND));
        wait = std::min(wait, std::max(until, RATE_TICK_MS));
    }
    return wait;
}

int serve(vekapi_sock_t listener, const options &o, const vekapi_key &key, [[maybe_unused]] const run_mask_t &run_mask)
{
    std::vector<client> clients;
    std::vector<pollfd> fds;
    int64_t accept_paused_until = 0;
    size_t rotate = 0;
    while (!stopping()) {
        int64_t now = monotonic_ms();
        bool accepting = now >= accept_paused_until;
        fds.clear();
        fds.push_back(pollfd{listener, static_cast<short>(accepting ? POLLIN : 0), 0});
        for (client &c : clients) {
            // A connection with a line waiting is not read: what it sends
            // after waits in its socket, and a flood stays the sender's.
            short events = c.closing || line_waiting(c) ? 0 : POLLIN;
            if (!c.out.empty())
                events |= POLLOUT;
            fds.push_back(pollfd{c.fd.get(), events, 0});
        }
#ifdef _WIN32
        int64_t wait = wait_ms(clients, now, accepting ? STOP_TICK_MS : ACCEPT_PAUSE_MS);
        int n = vekapi_poll(fds.data(), fds.size(), static_cast<int>(wait));
        int err = n < 0 ? vekapi_net_error() : 0;
#else
        int64_t wait = wait_ms(clients, now, accepting ? 1000 : ACCEPT_PAUSE_MS);
        timespec tick{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000L};
        int n = ppoll(fds.data(), fds.size(), &tick, &run_mask);
        int err = n < 0 ? errno : 0;
#endif
        if (n < 0) {
            if (err == EINTR)
                continue;
            fprintf(stderr, "vekapid: poll failed: %s\n", vekapi_net_strerror(err));
            return EXIT_FAILURE_RUN;
        }
        now = monotonic_ms();

        for (size_t i = 0; i < clients.size(); ++i) {
            client &c = clients[i];
            short rev = fds[i + 1].revents;
            bool reading = (fds[i + 1].events & POLLIN) != 0;
            // A hang-up while its input is not read means both ways are
            // shut: nothing it asked for could be delivered any more.
            if ((rev & POLLERR) || ((rev & POLLHUP) && !reading))
                c.drop = true;
            else if ((rev & (POLLIN | POLLHUP)) && !read_client(c))
                c.drop = true;
            if (!c.drop && (rev & POLLOUT) && !write_client(c))
                c.drop = true;
        }
        serve_round(clients, rotate, o, key, now);
        std::erase_if(clients, [&](client &c) {
            return c.drop || (c.closing && c.out.empty() && !line_waiting(c)) || now - c.idle_since_ms > o.idle_ms;
        });
        if (accepting && (fds[0].revents & POLLIN) && !accept_clients(listener, clients, now))
            accept_paused_until = now + ACCEPT_PAUSE_MS;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    int parsed = parse_options(argc, argv, o);
    if (parsed != 0) {
        print_usage(parsed > 0 ? stdout : stderr);
        return parsed > 0 ? 0 : EXIT_USAGE;
    }
    if (o.genkey)
        return vekapid_genkey(o.force);
#ifdef _WIN32
    std::string stop_name = std::string("vekapid.") + o.name;
    if (o.stop)
        return standin_stop_send(stop_name.c_str()) == 0 ? 0 : EXIT_FAILURE_RUN;
#endif

    // The key first: without it there is nothing worth listening for.
    char reason[VEKAPI_REASON_MAX];
    vekapi_key key;
    if (vekapi_key_load_installed(&key, reason, sizeof reason) != VEKAPI_KEY_OK) {
        fprintf(stderr, "vekapid: %s\n", reason);
        return EXIT_NO_KEY;
    }

#ifdef _WIN32
    if (!standin_stop_open(stop_name.c_str()))
        return EXIT_FAILURE_RUN;
    run_mask_t run_mask = 0;
#else
    // The stop signals stay blocked except inside ppoll, so one that arrives
    // between two polls is not lost.
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigset_t run_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &run_mask);
    sigdelset(&run_mask, SIGTERM);
    sigdelset(&run_mask, SIGINT);
#endif

    char shown[VEKAPI_HOST_MAX + 16];
    vekapi_socket listener = open_listener(o.listen, shown, sizeof shown);
    if (!listener.valid())
        return EXIT_FAILURE_RUN;
    printf("listening on %s\n", shown);
    fflush(stdout);

    return serve(listener.get(), o, key, run_mask);
}
