// The API daemon as a program: its signed answers, its clock offset, clients
// that misbehave, its key, its command line and its end on a signal.

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "apid_fixture.h"
#include "base/base_time.h"
#include "testenv.h"
#include "testfs.h"

using namespace vektest;

namespace {

const std::map<std::string, std::string> UTC_ENV = {{"TZ", "UTC"}};

// A blocking client socket with a receive time-out, so that a test never
// hangs on a daemon that does not answer.
class Client {
public:
    explicit Client(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{3, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Client() { reset(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool send_text(const std::string &text)
    {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // One line without its LF; empty when the connection ended or timed out.
    std::string read_line()
    {
        for (;;) {
            size_t lf = buf_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return line;
            }
            char chunk[512];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    // True when the daemon closed the connection (EOF or reset) within 3 s,
    // whatever it sent before.
    bool closed_by_peer()
    {
        char chunk[4096];
        for (;;) {
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return errno == ECONNRESET;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// Milliseconds since the epoch of a UTC time string.
long long utc_ms(const std::string &text)
{
    tm t{};
    int ms = 0;
    if (sscanf(text.c_str(), "%d/%d/%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec, &ms) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const std::regex ANSWER(R"(([^\t]+)\t(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\t([0-9a-f]{64}))");

// True when line is an answer to the request that carried nonce, signed
// with the key of inst.
bool signed_for(const TempInstall &inst, const std::string &line, const unsigned char *nonce)
{
    char name[VEKAPI_NAME_MAX + 1];
    char time[BASE_TIME_STR_SIZE];
    unsigned char mac[VEKAPI_MAC_BYTES];
    if (vekapi_parse_answer(line.data(), line.size(), name, sizeof name, time, sizeof time, mac) != VEKAPI_OK)
        return false;
    vekapi_key key;
    key_from(inst.key(), &key);
    return vekapi_answer_verify(mac, nonce, name, time, key);
}

// Asks a fresh connection for the time with a fresh nonce; the answer line,
// empty on failure, and whether it is signed for that nonce.
std::string ask_time(int port, const TempInstall *inst = nullptr, bool *signed_ok = nullptr)
{
    Client c(port);
    unsigned char nonce[VEKAPI_NONCE_BYTES];
    if (!c.connected() || !c.send_text(time_request(nonce)))
        return "";
    std::string line = c.read_line();
    if (inst != nullptr && signed_ok != nullptr)
        *signed_ok = signed_for(*inst, line, nonce);
    return line;
}

// Process state letter from /proc (Z for a zombie), '?' when gone.
char proc_state(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

}  // namespace

TEST(Vekapid, AnswersWithItsNameAndShiftedClock)
{
    TempInstall inst;
    struct Case {
        const char *name;
        long long offset;
    };
    const Case cases[] = {{"srv1", 0}, {"server two", -1500}, {"srv3", 3600000}, {"srv4", -25LL * 86400000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ApiDaemon d(inst, c.name, c.offset, UTC_ENV);
        ASSERT_GT(d.port(), 0) << d.process().output();
        EXPECT_EQ(d.process().output(), "listening on 127.0.0.1:" + std::to_string(d.port()) + "\n");

        long long before = now_ms();
        bool signed_ok = false;
        std::string line = ask_time(d.port(), &inst, &signed_ok);
        long long after = now_ms();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, ANSWER)) << line;
        EXPECT_TRUE(signed_ok) << line;
        EXPECT_EQ(m[1].str(), c.name);
        long long shown = utc_ms(m[2].str());
        EXPECT_GE(shown, before + c.offset - 1);
        EXPECT_LE(shown, after + c.offset + 1);
        EXPECT_EQ(d.process().stop(), 0);
    }
}

TEST(Vekapid, OneConnectionServesManyRequestsAndRefusesUnknownOnes)
{
    TempInstall inst;
    ApiDaemon d(inst, "srv1", 0, UTC_ENV);
    ASSERT_GT(d.port(), 0);
    Client c(d.port());
    ASSERT_TRUE(c.connected());
    // Several requests in one write, with CR LF, an empty line, garbage and
    // a request without a nonce; each answer is signed for its own nonce.
    unsigned char n1[VEKAPI_NONCE_BYTES], n2[VEKAPI_NONCE_BYTES], n3[VEKAPI_NONCE_BYTES];
    std::string r1 = time_request(n1), r2 = time_request(n2), r3 = time_request(n3);
    r2.insert(r2.size() - 1, "\r");
    ASSERT_TRUE(c.send_text(r1 + r2 + "\nhello\ntime " + r1.substr(5) + "TIME\n" + r3));
    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i)
        lines.push_back(c.read_line());
    EXPECT_TRUE(std::regex_match(lines[0], ANSWER)) << lines[0];
    EXPECT_TRUE(signed_for(inst, lines[0], n1));
    EXPECT_TRUE(std::regex_match(lines[1], ANSWER)) << lines[1];
    EXPECT_TRUE(signed_for(inst, lines[1], n2));
    EXPECT_FALSE(signed_for(inst, lines[1], n1));
    EXPECT_EQ(lines[2], "ERR unknown request");
    EXPECT_EQ(lines[3], "ERR unknown request");
    // A client without a key gets no clock it could not check.
    EXPECT_EQ(lines[4], "ERR nonce required");
    EXPECT_TRUE(signed_for(inst, lines[5], n3));
    // A request split over two writes is one request.
    unsigned char n4[VEKAPI_NONCE_BYTES];
    std::string r4 = time_request(n4);
    ASSERT_TRUE(c.send_text(r4.substr(0, 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.send_text(r4.substr(2)));
    EXPECT_TRUE(signed_for(inst, c.read_line(), n4));
    // A client that shuts down its side still gets its answer.
    ASSERT_TRUE(c.send_text(time_request()));
    shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(std::regex_match(c.read_line(), ANSWER));
    EXPECT_TRUE(c.closed_by_peer());
}

TEST(Vekapid, MisbehavingClientsDoNotStopTheNextOne)
{
    TempInstall inst;
    ApiDaemon d(inst, "srv1", 0, UTC_ENV);
    ASSERT_GT(d.port(), 0);

    // Half a request, left hanging.
    Client half(d.port());
    const std::string half_request = time_request();
    ASSERT_TRUE(half.send_text(half_request.substr(0, 2)));
    // A line far longer than any request: dropped.
    Client huge(d.port());
    ASSERT_TRUE(huge.send_text(std::string(10000, 'x')));
    // Binary garbage.
    Client garbage(d.port());
    ASSERT_TRUE(garbage.send_text(std::string("\x00\xff\x01\x02\r\x7f", 6)));
    // Gone in the middle of a request.
    {
        Client gone(d.port());
        ASSERT_TRUE(gone.send_text(time_request().substr(0, 20)));
    }
    // Asks without end and never reads: its requests wait in its own
    // socket, served at the rate of one connection.
    Client greedy(d.port());
    int flags = fcntl(greedy.fd(), F_GETFL);
    fcntl(greedy.fd(), F_SETFL, flags | O_NONBLOCK);
    std::string burst;
    const std::string one = time_request();
    for (int i = 0; i < 2000; ++i)
        burst += one;
    for (int i = 0; i < 20; ++i) {
        if (send(greedy.fd(), burst.data(), burst.size(), MSG_NOSIGNAL) < 0)
            break;
    }

    // The next client is served at once.
    auto asked = std::chrono::steady_clock::now();
    std::string line = ask_time(d.port());
    EXPECT_TRUE(std::regex_match(line, ANSWER)) << line;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_TRUE(huge.closed_by_peer());

    // The hanging half request can still be completed.
    ASSERT_TRUE(half.send_text(half_request.substr(2)));
    EXPECT_TRUE(std::regex_match(half.read_line(), ANSWER));
    EXPECT_TRUE(garbage.send_text(time_request()));
    EXPECT_EQ(garbage.read_line(), "ERR unknown request");

    EXPECT_EQ(d.process().stop(), 0);
}

TEST(Vekapid, ManyClientsAtOnce)
{
    TempInstall inst;
    ApiDaemon d(inst, "srv1", 0, UTC_ENV);
    ASSERT_GT(d.port(), 0);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<Client>(d.port()));
        ASSERT_TRUE(clients.back()->send_text(time_request()));
    }
    int answered = 0;
    for (auto &c : clients)
        answered += std::regex_match(c->read_line(), ANSWER) ? 1 : 0;
    EXPECT_EQ(answered, 50);
}

// One peer that fills every slot with connections that never ask (silent,
// blank lines, lines that are no request) keeps nobody out for longer than
// the first second that protects a newcomer: meanwhile a newcomer is closed
// at once, and then each takes the slot of the oldest connection that has
// not asked, while a client that asked keeps its slot.
TEST(Vekapid, SlotsGoToClientsThatAsk)
{
    TempInstall inst;
    ApiDaemon d(inst, "srv1", 0, UTC_ENV);
    ASSERT_GT(d.port(), 0);
    Client asker(d.port());
    ASSERT_TRUE(asker.send_text(time_request()));
    ASSERT_TRUE(std::regex_match(asker.read_line(), ANSWER));

    constexpr int SLOTS = 512;
    std::vector<std::unique_ptr<Client>> greedy;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < SLOTS + 40; ++i) {
        greedy.push_back(std::make_unique<Client>(d.port()));
        ASSERT_TRUE(greedy.back()->connected()) << i;
        if (i % 3 == 1) {
            ASSERT_TRUE(greedy.back()->send_text("\n\r\n"));
        } else if (i % 3 == 2) {
            ASSERT_TRUE(greedy.back()->send_text("HELLO\n"));
        }
    }
    auto filled = std::chrono::steady_clock::now();
    // Every other slot is younger than a second: the newcomer is closed at
    // once, without an answer. A daemon that took most of that second to
    // take the connections (the Windows program under Wine) has slots old
    // enough to give up by then, and that part says nothing.
    if (filled - started < std::chrono::milliseconds(600)) {
        Client turned_away(d.port());
        ASSERT_TRUE(turned_away.send_text(time_request()));
        EXPECT_EQ(turned_away.read_line(), "");
        EXPECT_LT(std::chrono::steady_clock::now() - filled, std::chrono::milliseconds(900));
    } else {
        std::printf("the connections took %lld ms to make: the protected second is not checked\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(filled - started)
                                               .count()));
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(1300) - (std::chrono::steady_clock::now() - filled));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        std::string line = ask_time(d.port());
        EXPECT_TRUE(std::regex_match(line, ANSWER)) << line;
    }
    // The oldest of the greedy connections went first; the client that asked
    // is still served on its connection.
    EXPECT_TRUE(greedy.front()->closed_by_peer());
    ASSERT_TRUE(asker.send_text(time_request()));
    EXPECT_TRUE(std::regex_match(asker.read_line(), ANSWER));
    EXPECT_EQ(d.process().stop(), 0);
}

// With every slot held by connections that asked, a newcomer takes the slot
// of the one that asks most often, then of the one that asked longest ago.
TEST(Vekapid, EvictsTheConnectionThatAsksMostOften)
{
    TempInstall inst;
    ApiDaemon d(inst, "srv1", 0, UTC_ENV);
    ASSERT_GT(d.port(), 0);
    constexpr int SLOTS = 512;
    std::vector<std::unique_ptr<Client>> calm;
    for (int i = 0; i < SLOTS - 1; ++i) {
        calm.push_back(std::make_unique<Client>(d.port()));
        ASSERT_TRUE(calm.back()->send_text(time_request())) << i;
        ASSERT_TRUE(std::regex_match(calm.back()->read_line(), ANSWER)) << i;
    }
    // One more asks ten times a second until the daemon lets it go.
    std::atomic<bool> busy_closed{false};
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        Client c(d.port());
        while (!stop && c.send_text(time_request()) && std::regex_match(c.read_line(), ANSWER))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        busy_closed = !stop;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_FALSE(busy_closed);

    Client first(d.port());
    ASSERT_TRUE(first.send_text(time_request()));
    EXPECT_TRUE(std::regex_match(first.read_line(), ANSWER));
    EXPECT_TRUE(wait_until([&] { return busy_closed.load(); }, 3000));
    stop = true;
    busy.join();
    // The next goes to the calm one that asked first, and the others keep
    // theirs.
    std::string line = ask_time(d.port());
    EXPECT_TRUE(std::regex_match(line, ANSWER)) << line;
    EXPECT_TRUE(calm.front()->closed_by_peer());
    ASSERT_TRUE(calm.back()->send_text(time_request()));
    EXPECT_TRUE(std::regex_match(calm.back()->read_line(), ANSWER));
    EXPECT_EQ(d.process().stop(), 0);
}

// A connection is served at most 16 requests at once and 16 a second after
// that, however many it sends; its further requests wait, and a newcomer is
// answered at once in the meantime.
TEST(Vekapid, RequestsAreRationedPerConnection)
{
    TempInstall inst;
    ApiDaemon d(inst, "srv1", 0, UTC_ENV);
    ASSERT_GT(d.port(), 0);
    Client flood(d.port());
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += time_request();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(flood.send_text(burst));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string line = ask_time(d.port());
    EXPECT_TRUE(std::regex_match(line, ANSWER)) << line;

    // Whatever came within a second and a half.
    int answers = 0;
    auto until = start + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{flood.fd(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1)
            continue;
        if (!std::regex_match(flood.read_line(), ANSWER))
            break;
        ++answers;
    }
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(answers, 16 + 16);
    EXPECT_LE(answers, 16 + static_cast<int>(16 * took) + 1);
    EXPECT_EQ(d.process().stop(), 0);
}

// A connection's idle time counts from its accept and its last valid
// request: blank lines do not keep it, requests do.
TEST(Vekapid, OnlyValidRequestsKeepAConnection)
{
    TempInstall inst;
    ApiDaemon d(inst, "srv1", 0, UTC_ENV, {"--idle-ms", "2000"});
    ASSERT_GT(d.port(), 0);
    Client blank(d.port());
    Client asking(d.port());
    ASSERT_TRUE(blank.connected());
    ASSERT_TRUE(asking.connected());
    bool dropped = false;
    bool always_answered = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!dropped && std::chrono::steady_clock::now() < until) {
        // A send to a closed connection fails at the latest the second time.
        dropped = !blank.send_text("\n");
        pollfd p{blank.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            char c;
            dropped = dropped || recv(blank.fd(), &c, 1, MSG_DONTWAIT) <= 0;
        }
        always_answered = always_answered && asking.send_text(time_request()) &&
                          std::regex_match(asking.read_line(), ANSWER);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(dropped) << "blank lines kept the connection for 20 s";
    EXPECT_TRUE(always_answered);
    EXPECT_EQ(d.process().stop(), 0);
}

TEST(Vekapid, SignalsEndItCleanly)
{
    TempInstall inst;
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ApiDaemon d(inst, "srv1", 0, UTC_ENV);
        ASSERT_GT(d.port(), 0);
        Client idle(d.port());  // an open connection does not hold it up
        ASSERT_TRUE(idle.connected());
        ASSERT_EQ(kill(d.process().pid(), sig), 0);
        EXPECT_TRUE(wait_until([&] { return proc_state(d.process().pid()) == 'Z'; }, 5000));
        EXPECT_EQ(d.process().stop(), 0);
    }
}

TEST(Vekapid, RestartsOnTheSamePortAtOnce)
{
    TempInstall inst;
    int port = -1;
    {
        ApiDaemon first(inst, "srv1", 0, UTC_ENV);
        ASSERT_GT(first.port(), 0);
        port = first.port();
        // The daemon closes this connection when it ends, which leaves the
        // port in TIME_WAIT on its side.
        Client c(port);
        ASSERT_TRUE(c.send_text(time_request()));
        ASSERT_TRUE(std::regex_match(c.read_line(), ANSWER));
        EXPECT_EQ(first.process().stop(), 0);
    }
    Background second(inst, "vekapid", {"--name", "srv1", "--listen", "127.0.0.1:" + std::to_string(port)}, UTC_ENV);
    EXPECT_TRUE(wait_until([&] { return listening_port(second.output()) == port; }, 5000)) << second.output();
    EXPECT_TRUE(std::regex_match(ask_time(port), ANSWER));

    // A second daemon on a port in use fails and says why.
    RunResult busy = run(inst, "vekapid", {"--name", "srv2", "--listen", "127.0.0.1:" + std::to_string(port)},
                         RunOptions{UTC_ENV, false, "", 10});
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_NE(busy.err.find("bind"), std::string::npos) << busy.err;
    EXPECT_EQ(busy.out, "");
}

TEST(Vekapid, CommandLine)
{
    VEK_NOT_UNDER_WINE("the Windows usage has the --stop line");
    TempInstall inst;
    const std::string usage = "Usage: vekapid --name NAME --listen HOST:PORT [--offset-ms N] [--idle-ms N]\n"
                              "       vekapid --genkey [--force]\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char *err_part;
    };
    const Case cases[] = {
        {{}, 2, "--name and --listen are required"},
        {{"--name", "srv1"}, 2, "--name and --listen are required"},
        {{"--listen", "127.0.0.1:0"}, 2, "--name and --listen are required"},
        {{"--name"}, 2, "--name needs a value"},
        {{"--name", "", "--listen", "127.0.0.1:0"}, 2, "invalid value for --name"},
        {{"--name", "a\tb", "--listen", "127.0.0.1:0"}, 2, "invalid value for --name"},
        {{"--name", std::string(256, 'n'), "--listen", "127.0.0.1:0"}, 2, "invalid value for --name"},
        {{"--name", "srv1", "--listen", "127.0.0.1:0", "--offset-ms", "1.5"}, 2, "invalid value for --offset-ms"},
        {{"--name", "srv1", "--listen", "127.0.0.1:0", "--offset-ms", " 5"}, 2, "invalid value for --offset-ms"},
        {{"--name", "srv1", "--listen", "127.0.0.1:0", "--offset-ms", "99999999999999999999"},
         2,
         "invalid value for --offset-ms"},
        {{"--name", "srv1", "--listen", "127.0.0.1:0", "--idle-ms", "0"}, 2, "invalid value for --idle-ms"},
        {{"--name", "srv1", "--listen", "127.0.0.1:0", "--idle-ms", "3600001"}, 2, "invalid value for --idle-ms"},
        {{"--name", "srv1", "--listen", "127.0.0.1:0", "--bogus"}, 2, "unknown option --bogus"},
        {{"--name", "srv1", "--listen", "127.0.0.1"}, 1, "invalid --listen value"},
        {{"--name", "srv1", "--listen", "127.0.0.1:70000"}, 1, "invalid --listen value"},
        {{"--name", "srv1", "--listen", "[::1:0"}, 1, "invalid --listen value"},
        {{"--name", "srv1", "--listen", "127.0.0.1:0", "--force"}, 2, "--force goes with --genkey only"},
        {{"--genkey", "--name", "srv1"}, 2, "--genkey takes no other option than --force"},
        {{"--genkey", "--listen", "127.0.0.1:0"}, 2, "--genkey takes no other option than --force"},
        {{"--genkey", "--idle-ms", "5000"}, 2, "--genkey takes no other option than --force"},
    };
    for (const auto &c : cases) {
        RunResult r = run(inst, "vekapid", c.args, RunOptions{{}, false, "", 20});
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << shown;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << shown << ": " << r.err;
        if (c.exit_code == 2) {
            EXPECT_NE(r.err.find(usage), std::string::npos) << shown;
        }
        EXPECT_EQ(r.out, "") << shown;
    }
    RunResult help = run(inst, "vekapid", {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, usage);
}

// The daemon answers for the cluster's key or not at all: without a usable
// key it does not start (3), says why and how to fix it, and listens on
// nothing.
TEST(Vekapid, RefusesToStartWithoutAUsableKey)
{
    VEK_NOT_UNDER_WINE("Windows names the key's access list where Linux names its mode");
    TempInstall inst;
    const std::string path = inst.path("etc/vek.key");
    const std::string key = inst.key();
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string err;
    };
    const Case cases[] = {
        {"missing", [&] { unlink(path.c_str()); },
         "vekapid: the cluster key " + path + " is missing; create it with vekapid --genkey and copy it to every "
         "server\n"},
        {"readable by others", [&] { chmod(path.c_str(), 0644); },
         "vekapid: the cluster key " + path + " is readable by others (mode 0644); run chmod 600 " + path +
             ", and make a new key with vekapid --genkey --force for every server if others may have read it\n"},
        {"a link to a good key",
         [&] {
             inst.write_file("etc/other.key", key);
             chmod(inst.path("etc/other.key").c_str(), 0600);
             unlink(path.c_str());
             symlink(inst.path("etc/other.key").c_str(), path.c_str());
         },
         "vekapid: the cluster key " + path + " is a symbolic link, which is never followed; put the key file "
         "itself there (mode 0600)\n"},
        {"16 bytes",
         [&] {
             unlink(path.c_str());
             inst.write_file("etc/vek.key", key.substr(0, 16));
             chmod(path.c_str(), 0600);
         },
         "vekapid: the cluster key " + path + " holds 16 bytes, not 32; create a new key with vekapid --genkey "
         "--force and copy it to every server\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inst.write_key();
        c.make();
        RunResult r = run(inst, "vekapid", {"--name", "srv1", "--listen", "127.0.0.1:0"}, RunOptions{{}, false, "", 20});
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");  // never listened
    }
}

// --genkey makes a key of 32 random bytes, owner-only whatever the umask,
// keeps an existing key unless --force is given, and the daemon and the
// client work with what it made.
TEST(Vekapid, GenkeyCreatesAnOwnerOnlyKeyAndKeepsAnExistingOne)
{
    VEK_LINUX_ONLY("file modes");
    TempInstall inst;
    const std::string path = inst.path("etc/vek.key");
    unlink(path.c_str());
    mode_t old_umask = umask(0);
    RunResult made = run(inst, "vekapid", {"--genkey"});
    umask(old_umask);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.out, "vekapid: created the cluster key " + path +
                            " (mode 0600); copy this file to every server of the cluster and restart their vekapid\n");
    EXPECT_EQ(mode_of(path), 0600);
    const std::string first = inst.key();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, std::string(32, '\0'));

    RunResult again = run(inst, "vekapid", {"--genkey"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "vekapid: the cluster key " + path +
                             " exists; keep it, or replace it with vekapid --genkey --force and copy the new key to "
                             "every server\n");
    EXPECT_EQ(inst.key(), first);

    RunResult forced = run(inst, "vekapid", {"--genkey", "--force"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(inst.key().size(), 32u);
    EXPECT_NE(inst.key(), first);
    EXPECT_EQ(mode_of(path), 0600);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(inst.path("etc")))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"policy", "vek.key"}));

    // A link in place of the key is replaced by --force, never written through.
    std::string outside = inst.path("outside");
    inst.write_file("outside", "precious\n");
    unlink(path.c_str());
    ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    EXPECT_EQ(run(inst, "vekapid", {"--genkey"}).exit_code, 1);
    EXPECT_EQ(run(inst, "vekapid", {"--genkey", "--force"}).exit_code, 0);
    EXPECT_EQ(inst.read_file("outside"), "precious\n");
    EXPECT_EQ(mode_of(path), 0600);

    ApiDaemon d(inst, "srv1", 0, UTC_ENV);
    ASSERT_GT(d.port(), 0) << d.process().output();
    bool signed_ok = false;
    std::string line = ask_time(d.port(), &inst, &signed_ok);
    EXPECT_TRUE(signed_ok) << line;
}
