// The cluster API client against real vekapid processes and fake servers on
// loopback, the cluster key, the details of a reading, and the protocol
// helpers it shares with the daemon.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "apid_fixture.h"
#include "cluster/vekapi_proto.h"
#include "testenv.h"
#include "vekapicl.h"
#include "vektime/vektime.h"
#include "vekxml.h"

using namespace vektest;

namespace {

// Handed to each daemon the tests start. The clock texts carry no zone, so a daemon in another
// zone than this process would seem hours off although its clock agrees.
const std::map<std::string, std::string> UTC_ENV = {{"TZ", "UTC"}};

// Every time in this file is read in UTC, in the daemons as here.
class UtcZone : public ::testing::Environment {
public:
    // Runs once, before the first test of the program. The earlier TZ is kept only if there was
    // one, so that TearDown can tell a variable that was unset from one that was set to an empty
    // text.
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        if (tz != nullptr)
            saved_ = tz;
        // The last argument overwrites a TZ that is already set. The C library takes up the change
        // for certain only at the tzset that follows, so the two calls belong together.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Holds no value when TZ was not set at the start, in which case TearDown removes the variable
    // instead of setting it.
    std::optional<std::string> saved_;
};
// The variable exists only so that the registration runs while statics are initialized, before
// main starts the tests. GoogleTest takes ownership of the environment and deletes it, so nothing
// here may.
const auto *const utc_zone = ::testing::AddGlobalTestEnvironment(new UtcZone);

// b - a in milliseconds for two time strings.
int32_t ms_between(const std::string &a, const std::string &b)
{
    // Both values start zeroed because a failed EXPECT does not stop the function: after a text
    // that cannot be parsed the difference is still computed, but the failure is already recorded.
    // The sign follows the order of the arguments: 12:00:00.000 and 12:00:00.300 give 300, swapped
    // they give -300. An int32_t of milliseconds spans a little under 25 days either way.
    vektime_value va{}, vb{};
    EXPECT_EQ(vektime_get_from_str_s(&va, a.c_str(), nullptr), 0) << a;
    EXPECT_EQ(vektime_get_from_str_s(&vb, b.c_str(), nullptr), 0) << b;
    int32_t d = 0;
    EXPECT_EQ(vektime_diff(&d, &va, &vb), 0);
    return d;
}

// A temporary installation whose configuration is loaded through vekxml, as
// vekalttrace has it loaded when it reads the clocks.
class ApiclTest : public ::testing::Test {
protected:
    // Ends a client that a failed ASSERT left open between apicl_init and apicl_term. Normally the
    // test has ended it already, and the call then only returns APICL_ERR_STATE, which is why its
    // result is not looked at.
    void TearDown() override
    {
        apicl_term("alttrace");
        if (loaded_) {
            xmllib_unload_config();
            xmllib_term();
        }
    }

    // Meant to be called once in a test, since it also initializes vekxml. Later changes of the
    // configuration unload it, rewrite the file and load it again without another xmllib_init. An
    // ASSERT that fails here leaves only this helper, not the test that called it.
    void load(const std::vector<Server> &servers)
    {
        inst_.write_conf(conf_xml(servers));
        ASSERT_EQ(xmllib_init(VEK_TYPE_ALTTRACE), 0);
        ASSERT_EQ(xmllib_load_config(0), 0);
        loaded_ = true;
    }

    // Reads the clocks of count servers into records with the time-out given
    // (0: the default); returns the client's result.
    int read_clocks(std::vector<srvtimeinfo> &records, int count, int timeout_sec = 0)
    {
        // Zeroes every record before each reading, including those left by an earlier call with
        // the same vector. Only so can all_zero show afterwards that a failed reading wrote
        // nothing.
        records.assign(static_cast<size_t>(count), srvtimeinfo{});
        EXPECT_EQ(apicl_init("alttrace"), 0);
        // With 0 the setter is not called at all, so the client's own default applies;
        // apicl_settout would refuse a 0.
        if (timeout_sec > 0) {
            EXPECT_EQ(apicl_settout(timeout_sec), 0);
        }
        // The size is counted in bytes, not records, and goes both ways: the room in the array on
        // entry, the bytes the servers' records take on return.
        int size = count * static_cast<int>(sizeof(srvtimeinfo));
        int ret = apiclw_srvtimeinfo_get("srv1", 0, records.data(), &size);
        if (ret == 0) {
            EXPECT_EQ(size, count * static_cast<int>(sizeof(srvtimeinfo)));
        }
        // Each call is a complete cycle from init to term, so a test may call this helper
        // repeatedly. The details and the failure reason are read only after it returns, and so
        // after the client has ended.
        EXPECT_EQ(apicl_term("alttrace"), 0);
        return ret;
    }

    // GoogleTest builds a new fixture for each test, so the cluster key and the configuration file
    // of one test do not reach the next.
    ActiveInstall inst_;
    // Set once both the initialization and the load have succeeded; TearDown unloads the
    // configuration and ends vekxml only then.
    bool loaded_ = false;
};

// The details of the last reading.
std::vector<apicl_server_detail> details()
{
    // Asked with no array, the function returns just the number of servers in the last reading.
    // The second call fills an array of that size and must return the same number. After a reading
    // that failed as a whole the number is 0 and the vector stays empty.
    int n = apicl_get_server_details(nullptr, 0);
    std::vector<apicl_server_detail> out(static_cast<size_t>(n));
    EXPECT_EQ(apicl_get_server_details(out.data(), n), n);
    return out;
}

// Looks at every byte, not only at the start of the texts, so a name or time that was written and
// then merely cut short with a leading NUL is still noticed. An empty vector counts as zero.
bool all_zero(const std::vector<srvtimeinfo> &records)
{
    for (const auto &r : records) {
        const auto *p = reinterpret_cast<const unsigned char *>(&r);
        for (size_t i = 0; i < sizeof r; ++i)
            if (p[i] != 0)
                return false;
    }
    return true;
}

}  // namespace

TEST_F(ApiclTest, EveryServerAnswersWithItsNameAndClock)
{
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    // srv2 runs 1.5 s behind. ms_between subtracts its first argument from its second, so passing
    // srv2's time first makes the expected difference +1500.
    ApiDaemon d2(inst_, "srv2", -1500, UTC_ENV);
    ApiDaemon d3(inst_, "srv3", 0, UTC_ENV);
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    ASSERT_GT(d3.port(), 0);
    // The second value of each entry is the server's index in the configuration; the records are
    // expected in that order.
    load({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}, {"srv3", 2, d3.address()}});

    std::vector<srvtimeinfo> rec;
    ASSERT_EQ(read_clocks(rec, 3, 5), 0);
    EXPECT_STREQ(rec[0].srvname, "srv1");
    EXPECT_STREQ(rec[1].srvname, "srv2");
    EXPECT_STREQ(rec[2].srvname, "srv3");
    for (const auto &r : rec)
        EXPECT_EQ(vekapi_check_time(r.srvtime, strlen(r.srvtime)), 0) << r.srvtime;
    // Same machine, same clock: only the offset tells the servers apart.
    EXPECT_NEAR(ms_between(rec[1].srvtime, rec[0].srvtime), 1500, 50);
    EXPECT_NEAR(ms_between(rec[2].srvtime, rec[0].srvtime), 0, 50);

    // The clock is the daemon's present time, read in the same zone.
    char now[VEKTIME_STR_SIZE];
    // This clock is read after the whole reading has ended, so it is later than srv1's answer by
    // however long the rest took. That is why 2000 ms are allowed here and only 50 between the
    // servers.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    ASSERT_EQ(vekapi_format_clock(now, sizeof now, ms, 0), 0);
    EXPECT_NEAR(ms_between(rec[0].srvtime, now), 0, 2000);
}

TEST_F(ApiclTest, ClockIsMovedOnByHalfTheRoundTrip)
{
    // The fake server reads its clock, then takes 600 ms to answer: the time
    // it shows is 300 ms old on arrival, half the round trip.
    FakeServer slow(signed_reply(inst_.key(), "srv1", "2024/01/01 12:00:00.000"), false, 600);
    ASSERT_GT(slow.port(), 0);
    load({{"srv1", 0, slow.address()}});

    std::vector<srvtimeinfo> rec;
    ASSERT_EQ(read_clocks(rec, 1, 5), 0);
    // The fake server shows a fixed time, so the difference is exactly what the client added: half
    // of 600 ms is 300, with 60 ms left for delays of the machine.
    EXPECT_NEAR(ms_between("2024/01/01 12:00:00.000", rec[0].srvtime), 300, 60) << rec[0].srvtime;
}

// A server is asked again over its connection and the fastest answer is
// kept: the readings end at a small round trip, at APICL_MAX_READINGS, or
// once half a second has passed, and a further answer is waited for only
// while it could still be the fastest.
TEST_F(ApiclTest, ReadingsKeepTheFastestAnswer)
{
    struct Case {
        const char *what;
        std::vector<int> delays;  // per request; -1: never answered
        // The number of readings depends on how fast the machine is, so most cases give a range
        // and not one figure.
        int min_readings, max_readings;
        int chosen;  // -1: any but the first
        bool quick;  // the reading ends well before the time-out
    };
    // Two cases in numbers: the first eight delays of "each answer faster" add up to 398 ms, below
    // half a second, so the limit of eight readings ends it, the last answer (index 7) is the
    // fastest and the ninth delay is not used. The "slow answers" have taken 200, 350 and 450 ms
    // after three readings and 530 after four, so the half second ends them; the range of 3 to 5
    // leaves room for timing.
    const Case cases[] = {
        {"slow first answer", {300, 0, 0, 0, 0, 0, 0, 0}, 2, 8, -1, true},
        {"each answer faster", {100, 85, 70, 55, 40, 28, 16, 4, 0}, 8, 8, 7, true},
        {"slow answers until half a second has passed", {200, 150, 100, 80, 60, 40, 20, 10}, 3, 5, -1, true},
        {"one answer, then silence", {5, -1}, 1, 1, 0, true},
    };
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    ASSERT_GT(d1.port(), 0);
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> delays = c.delays;
        // The script receives the number of the request, counted from 0. Requests beyond the end
        // of the list are answered without delay. It holds its own copy of the delays.
        SessionServer s2(live_reply(inst_.key(), "srv2", 1500), [delays](int n) {
            return Step{n < static_cast<int>(delays.size()) ? delays[static_cast<size_t>(n)] : 0};
        });
        std::vector<Server> servers = {{"srv1", 0, d1.address()}, {"srv2", 1, s2.address()}};
        if (first) {
            load(servers);
            first = false;
        } else {
            // Each round has a new server on a new port, so the file must be written again between
            // the unload and the load. vekxml itself stays initialized, and TearDown undoes the
            // single load of the first round.
            ASSERT_EQ(xmllib_unload_config(), 0);
            inst_.write_conf(conf_xml(servers));
            ASSERT_EQ(xmllib_load_config(0), 0);
        }
        std::vector<srvtimeinfo> rec;
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(read_clocks(rec, 2, 5), 0);
        // Two seconds lie well under the time-out of five, so a client that waited out the
        // unanswered second request of the last case would fail here.
        if (c.quick) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        }
        std::vector<apicl_server_detail> d = details();
        ASSERT_EQ(d.size(), 2u);
        const apicl_server_detail &r = d[1];
        EXPECT_GE(r.readings, c.min_readings);
        EXPECT_LE(r.readings, c.max_readings);
        EXPECT_EQ(s2.connections(), 1);
        // Only the last request may go unanswered.
        EXPECT_GE(s2.requests(), r.readings);
        // In the case of one answer and then silence the client counts one reading but has sent
        // two requests; that is the most the two numbers may differ.
        EXPECT_LE(s2.requests(), r.readings + 1);
        ASSERT_GE(r.chosen, 0);
        // Where the fastest answer is known beforehand its index is checked exactly. Otherwise it
        // is enough that the slow first answer was not kept.
        if (c.chosen >= 0) {
            EXPECT_EQ(r.chosen, c.chosen);
        } else {
            EXPECT_GT(r.chosen, 0);
        }
        for (int k = 0; k < r.readings; ++k)
            EXPECT_GE(r.reading[k].round_trip_us, r.reading[r.chosen].round_trip_us) << k;
        // The record is made from the chosen answer: within its uncertainty
        // of the truth (srv2 runs 1.5 s ahead), whatever the slow ones said.
        double bound_ms = (d[0].uncertainty_us + r.uncertainty_us) / 1000.0;
        // Both records carry an error of their own, srv1's as well as srv2's, so the two
        // uncertainties are added before the difference is held against them.
        EXPECT_LE(std::abs(ms_between(rec[0].srvtime, rec[1].srvtime) - 1500), bound_ms)
            << rec[0].srvtime << " " << rec[1].srvtime << " within " << bound_ms;
        // Half the round trip, rounded up to a whole microsecond, plus 1000. A round trip of 301
        // us gives 151 + 1000 = 1151 us; for the asking host srv1, checked below, the same round
        // trip gives 151 + 500 = 651 us.
        EXPECT_EQ(r.uncertainty_us, (r.reading[r.chosen].round_trip_us + 1) / 2 + 1000);
        // The asking host's own clock needs no rounding.
        ASSERT_GE(d[0].chosen, 0);
        EXPECT_EQ(d[0].uncertainty_us, (d[0].reading[d[0].chosen].round_trip_us + 1) / 2 + 500);
    }
}

// The uncertainty covers the clock wherever within the round trip the
// server read it: at the arrival of the request or just before its answer
// left.
TEST_F(ApiclTest, UncertaintyCoversTheClockWhereverTheServerReadIt)
{
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    ASSERT_GT(d1.port(), 0);
    bool first = true;
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "read on arrival" : "read before the answer");
        // Every answer takes the same 300 ms, so asking again cannot find a faster one and the
        // error stays as large as it can be. The last field of the step selects whether the clock
        // is read before or after the delay.
        SessionServer s2(live_reply(inst_.key(), "srv2", -1500), [early](int) { return Step{300, false, early}; });
        std::vector<Server> servers = {{"srv1", 0, d1.address()}, {"srv2", 1, s2.address()}};
        if (first) {
            load(servers);
            first = false;
        } else {
            ASSERT_EQ(xmllib_unload_config(), 0);
            inst_.write_conf(conf_xml(servers));
            ASSERT_EQ(xmllib_load_config(0), 0);
        }
        std::vector<srvtimeinfo> rec;
        ASSERT_EQ(read_clocks(rec, 2, 5), 0);
        std::vector<apicl_server_detail> d = details();
        ASSERT_EQ(d.size(), 2u);
        // Without an error srv2 would show 1500 ms less than srv1, so adding 1500 leaves the error
        // alone. Read on arrival, the clock is 300 ms old but moved on by only 150, giving about
        // -150; read just before the answer leaves, it is moved on by 150 too many, giving about
        // +150.
        int32_t error = ms_between(rec[0].srvtime, rec[1].srvtime) + 1500;
        double bound_ms = (d[0].uncertainty_us + d[1].uncertainty_us) / 1000.0;
        EXPECT_GE(bound_ms, 150.0);
        // Half the round trip the wrong way, less what the clock texts lose.
        EXPECT_GE(std::abs(error), 140) << rec[0].srvtime << " " << rec[1].srvtime;
        EXPECT_LE(std::abs(error), bound_ms) << rec[0].srvtime << " " << rec[1].srvtime;
    }
}

// A daemon whose every slot is taken closes a newcomer at once; the client
// connects again after a pause and gets its answer, within the time-out.
TEST_F(ApiclTest, ConnectionsLostBeforeTheAnswerAreMadeAgain)
{
    // The first three connections are closed without an answer, as the second field of the step
    // asks; the fourth is served at once.
    SessionServer s1(live_reply(inst_.key(), "srv1"), [](int n) { return Step{0, n < 3}; });
    load({{"srv1", 0, s1.address()}});
    std::vector<srvtimeinfo> rec;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(read_clocks(rec, 1, 5), 0);
    // The pauses: 20, 40 and 80 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    // Three lost connections and the one that brought the answer. The further readings, if there
    // are any, must go over that fourth connection and open no new one.
    EXPECT_EQ(s1.connections(), 4);
    std::vector<apicl_server_detail> d = details();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].result, APICL_OK);
    EXPECT_EQ(d[0].lost, 3);
    EXPECT_GE(d[0].readings, 1);
}

// One failing server fails the reading for all: the result is its error code and the array stays
// zero, even for srv1, whose answer was accepted. Only the details tell the servers apart.
TEST_F(ApiclTest, FailuresOfOneServerFailTheReadingAndLeaveNoRecord)
{
    const std::string key = inst_.key();
    // As long as the real key, so that the answers signed with it are well formed and can fail
    // only at the check of the MAC.
    const std::string other_key(32, 'k');
    const std::string t = "2024/01/01 12:00:00.000";
    // An answer as srv2's daemon would sign it, changed by edit.
    auto edited = [&](std::function<std::string(std::string)> edit) {
        // The answer is signed first and changed afterwards, so the MAC still belongs to the
        // unchanged text. The lambda copies all it uses because it is called long after edited has
        // returned and its parameter is gone.
        return Reply([=](const std::string &request) { return edit(signed_answer(key, "srv2", t, request)); });
    };
    // A properly signed answer to a nonce other than the one asked for.
    const std::string stale = signed_answer(key, "srv2", t, time_request().substr(0, 37));
    struct Case {
        const char *what;
        Reply reply;
        // With true the server keeps the connection open after sending. The endless line needs
        // this: it must be refused for its length, not because the connection ended.
        bool keep_open;
        int expected;
        const char *reason;  // part of srv2's detail
    };
    // The edits count from the first tab, at index 4. The time fills 5 to 27, the second tab is at
    // 28, the MAC fills 29 to 92 and the line end is at 93, 94 characters in all. So the tab + 22
    // drops a digit of the milliseconds, the tab + 24 inserts behind the time, and size - 65 is
    // the first digit of the MAC. A broken time gives APICL_ERR_ANSWER although its MAC is wrong
    // too: the form is judged before the authentication.
    const Case cases[] = {
        {"garbage", Reply([](const std::string &) { return std::string("hello world\n"); }), false,
         APICL_ERR_ANSWER, "malformed answer (not NAME<TAB>TIME<TAB>MAC)"},
        {"wrong name, signed", signed_reply(key, "srv9", t), false, APICL_ERR_ANSWER, "answered as srv9, not as srv2"},
        {"name in other case", signed_reply(key, "SRV2", t), false, APICL_ERR_ANSWER, "answered as SRV2"},
        {"month 13", signed_reply(key, "srv2", "2024/13/01 12:00:00.000"), false, APICL_ERR_ANSWER,
         "its time is not a valid time"},
        {"unusable marker", signed_reply(key, "srv2", "0000/00/00 00:00:00.000"), false, APICL_ERR_ANSWER,
         "its time is not a valid time"},
        {"time cut short", edited([](std::string a) { return a.erase(a.find('\t') + 22, 1); }), false,
         APICL_ERR_ANSWER, "its time is not a valid time"},
        {"time with a tail", edited([](std::string a) { return a.insert(a.find('\t') + 24, " UTC"); }), false,
         APICL_ERR_ANSWER, "its time is not a valid time"},
        {"answer without a MAC", Reply([&](const std::string &) { return "srv2\t" + t + "\n"; }), false,
         APICL_ERR_ANSWER, "not NAME<TAB>TIME<TAB>MAC"},
        {"MAC cut short", edited([](std::string a) { return a.erase(a.size() - 2, 1); }), false, APICL_ERR_ANSWER,
         "not NAME<TAB>TIME<TAB>MAC"},
        {"error answer", Reply([](const std::string &) { return std::string("ERR unknown request\n"); }), false,
         APICL_ERR_ANSWER, "the server answered \"ERR unknown request\""},
        {"endless line", Reply([](const std::string &) { return std::string(4000, 'x'); }), true, APICL_ERR_ANSWER,
         "no line end"},
        {"closed without answer", Reply([](const std::string &) { return std::string(); }), false, APICL_ERR_CLOSED,
         "closed the connection without answering"},
        {"answer without line end", edited([](std::string a) { return a.substr(0, a.size() - 1); }), false,
         APICL_ERR_CLOSED, "in the middle of its answer"},
        // Whoever does not hold the cluster key cannot set a clock.
        {"MAC of another key", signed_reply(other_key, "srv2", t), false, APICL_ERR_AUTH,
         "answer failed authentication"},
        {"MAC of random digits", edited([](std::string a) { return a.replace(a.size() - 65, 64, 64, 'a'); }), false,
         APICL_ERR_AUTH, "answer failed authentication"},
        {"time changed under a good MAC", edited([](std::string a) { return a.replace(a.find('\t') + 1, 4, "2025"); }),
         false, APICL_ERR_AUTH, "answer failed authentication"},
        {"answer to another nonce", Reply([=](const std::string &) { return stale; }), false, APICL_ERR_AUTH,
         "answer failed authentication"},
    };
    ApiDaemon good(inst_, "srv1", 0, UTC_ENV);
    ASSERT_GT(good.port(), 0);
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for every case, so that its requests and lines count from zero.
        FakeServer bad(c.reply, c.keep_open);
        ASSERT_GT(bad.port(), 0);
        if (first) {
            load({{"srv1", 0, good.address()}, {"srv2", 1, bad.address()}});
            first = false;
        } else {
            // Reload the configuration with the new fake server's port.
            ASSERT_EQ(xmllib_unload_config(), 0);
            inst_.write_conf(conf_xml({{"srv1", 0, good.address()}, {"srv2", 1, bad.address()}}));
            ASSERT_EQ(xmllib_load_config(0), 0);
        }
        std::vector<srvtimeinfo> rec;
        EXPECT_EQ(read_clocks(rec, 2, 5), c.expected);
        EXPECT_TRUE(all_zero(rec));
        // An answer that fails a check ends the server's reading at once;
        // a connection lost before the answer is made again, up to the
        // limit, as a daemon full of connections turns newcomers away.
        const int tries = c.expected == APICL_ERR_CLOSED ? APICL_MAX_CONNECTIONS : 1;
        EXPECT_EQ(bad.requests(), tries);
        // Each request carries a fresh nonce.
        std::vector<std::string> lines = bad.lines();
        ASSERT_EQ(lines.size(), static_cast<size_t>(tries));
        // The lines are checked with the daemon's own request parser. Each must occur exactly once
        // among all of them, so a connection made again may not reuse the nonce of the lost one.
        for (const std::string &line : lines) {
            unsigned char nonce[VEKAPI_NONCE_BYTES];
            EXPECT_EQ(vekapi_parse_request(line.data(), line.size(), nonce), VEKAPI_OK) << line;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
        }

        // The details name the server that failed and why; the good one's
        // answer was accepted.
        std::vector<apicl_server_detail> d = details();
        ASSERT_EQ(d.size(), 2u);
        EXPECT_STREQ(d[0].name, "srv1");
        EXPECT_EQ(d[0].result, APICL_OK);
        EXPECT_STREQ(d[1].name, "srv2");
        EXPECT_EQ(d[1].address, bad.address());
        EXPECT_EQ(d[1].result, c.expected);
        // The reasons in the table are fragments, looked for anywhere in the detail.
        EXPECT_NE(std::string(d[1].reason).find(c.reason), std::string::npos) << d[1].reason;
        // This text is for failures of the reading as a whole. Here a single server failed, so the
        // explanation stands in its detail and this one stays empty.
        EXPECT_STREQ(apicl_last_failure_reason(), "");
    }
}

// An answer that was valid once, for an earlier request of this process, is
// refused when played again, and the details say it was a replay.
TEST_F(ApiclTest, ReplayedAnswerIsRefused)
{
    const std::string key = inst_.key();
    // The mutex and the recorded answer are declared before the server that uses them by
    // reference, so they are destroyed after it.
    std::mutex m;
    std::string recorded;
    FakeServer replayer([&](const std::string &request) {
        std::lock_guard<std::mutex> hold(m);
        // The first request is answered properly and the answer kept; every later request gets
        // that same answer, whatever its nonce.
        if (recorded.empty()) {
            recorded = signed_answer(key, "srv1", "2024/01/01 12:00:00.000", request);
            return recorded;
        }
        return recorded;
    });
    load({{"srv1", 0, replayer.address()}});
    std::vector<srvtimeinfo> rec;
    ASSERT_EQ(read_clocks(rec, 1, 5), 0);
    EXPECT_STREQ(rec[0].srvname, "srv1");

    // The second reading sends a new nonce, which the old MAC does not cover. read_clocks ended
    // the client in between, so the detail that names a replay shows that the client still
    // recognizes answers to requests from before apicl_term.
    EXPECT_EQ(read_clocks(rec, 1, 5), APICL_ERR_AUTH);
    std::vector<apicl_server_detail> d = details();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].result, APICL_ERR_AUTH);
    EXPECT_NE(std::string(d[0].reason).find("replayed from an earlier request"), std::string::npos) << d[0].reason;
    // One request for each reading: the first reading was content with its one answer, and an
    // answer that fails authentication is not asked for again.
    EXPECT_EQ(replayer.requests(), 2);
    std::vector<std::string> lines = replayer.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0], lines[1]);
}

// The key must be the cluster's: a regular file of its user, closed to
// everyone else, of exactly 32 bytes. Anything else fails the reading before
// a server is asked, with a reason that says how to fix it.
TEST_F(ApiclTest, KeyThatIsMissingOrNotOwnerOnlyIsRefused)
{
    FakeServer never_asked(signed_reply(inst_.key(), "srv1", "2024/01/01 12:00:00.000"));
    load({{"srv1", 0, never_asked.address()}});
    const std::string path = inst_.path("etc/vek.key");
    // Read before the cases start to replace the file; the variants and the final repair are made
    // from this copy.
    const std::string good = inst_.key();
    // Returns a function that writes the key file anew. The old one is removed first, because
    // writing through a symbolic link would change its target and an existing file would keep its
    // owner. The mode is set by chmod afterwards, since the mode at creation depends on the umask.
    auto plain = [&](const std::string &bytes, mode_t mode) {
        return [=] {
            unlink(path.c_str());
            std::ofstream(path, std::ios::binary) << bytes;
            chmod(path.c_str(), mode);
        };
    };
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", [&] { unlink(path.c_str()); },
         "the cluster key " + path + " is missing; create it with vekapid --genkey and copy it to every server"},
        {"readable by others", plain(good, 0644),
         "the cluster key " + path + " is readable by others (mode 0644); run chmod 600 " + path},
        {"readable by its group", plain(good, 0640),
         "the cluster key " + path + " is readable by its group (mode 0640); run chmod 600 " + path},
        {"writable by others", plain(good, 0602),
         "the cluster key " + path + " is open to its group or others (mode 0602); run chmod 600 " + path},
        {"31 bytes", plain(good.substr(0, 31), 0600),
         "the cluster key " + path + " holds 31 bytes, not 32; create a new key with vekapid --genkey --force"},
        {"33 bytes", plain(good + "x", 0600), "holds 33 bytes, not 32"},
        {"empty", plain("", 0600), "holds 0 bytes, not 32"},
        {"a symbolic link to a good key",
         [&] {
             // The target is a correct key in content, mode and owner, so the link itself is the
             // only thing left to refuse.
             std::string real = inst_.path("etc/real.key");
             std::ofstream(real, std::ios::binary) << good;
             chmod(real.c_str(), 0600);
             unlink(path.c_str());
             ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
         },
         "the cluster key " + path + " is a symbolic link, which is never followed"},
        {"a directory",
         [&] {
             unlink(path.c_str());
             mkdir(path.c_str(), 0700);
         },
         "the cluster key " + path + " is not a regular file"},
        {"a FIFO",
         [&] {
             // Clears the path whatever stands there: rmdir removes only an empty directory and
             // unlink only what is not one, and the call that does not apply simply fails.
             rmdir(path.c_str());
             unlink(path.c_str());
             // Opening a FIFO for reading normally blocks until a writer comes. A client that
             // opened the key file without allowing for this would hang here instead of returning
             // an error.
             mkfifo(path.c_str(), 0600);
         },
         "the cluster key " + path + " is not a regular file"},
        {"owned by another user",
         [&] {
             plain(good, 0600)();
             // Giving a file to another user takes root, and the reason expected names uid 0 as
             // the user of the key, so this case has to run as root.
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         "the cluster key " + path + " belongs to uid 65534, not to uid 0 that uses it; run chown 0 " + path},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        std::vector<srvtimeinfo> rec;
        EXPECT_EQ(read_clocks(rec, 1, 5), APICL_ERR_KEY);
        EXPECT_TRUE(all_zero(rec));
        EXPECT_NE(std::string(apicl_last_failure_reason()).find(c.reason), std::string::npos)
            << apicl_last_failure_reason();
        // The key is checked before any server is asked, so there is no server to give details of.
        EXPECT_EQ(apicl_get_server_details(nullptr, 0), 0);
        // Removes what the directory case leaves; the unlink in the other cases cannot remove a
        // directory. For every other kind of file the call fails and changes nothing.
        rmdir(path.c_str());
    }
    EXPECT_EQ(never_asked.requests(), 0);

    // Put right, the same reading works.
    plain(good, 0600)();
    std::vector<srvtimeinfo> rec;
    EXPECT_EQ(read_clocks(rec, 1, 5), 0);
    // The reason of the last failed case must not outlast a reading that succeeds.
    EXPECT_STREQ(apicl_last_failure_reason(), "");
}

// The details stay after the client ends, until the next reading; a
// reading that fails as a whole has none, and says why.
TEST_F(ApiclTest, DetailsOfTheLastReading)
{
    // One server of each kind: one that answers, one whose port refuses the connection and one
    // that accepts it but stays silent. The silent one fails only after the full second, later
    // than the refusal, so its own detail shows that the client went on waiting.
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    ClosedPort down;
    SilentListener silent;
    ASSERT_GT(d1.port(), 0);
    load({{"srv1", 0, d1.address()}, {"srv2", 1, down.address()}, {"srv3", 2, silent.address()}});
    std::vector<srvtimeinfo> rec;
    // The first failure sets the result; the others are still waited for.
    EXPECT_EQ(read_clocks(rec, 3, 1), APICL_ERR_CONNECT);
    std::vector<apicl_server_detail> d = details();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].result, APICL_OK);
    EXPECT_STREQ(d[0].reason, "answer accepted");
    EXPECT_EQ(d[1].result, APICL_ERR_CONNECT);
    EXPECT_STREQ(d[1].reason, "connection refused");
    EXPECT_EQ(d[1].address, down.address());
    EXPECT_EQ(d[2].result, APICL_ERR_TIMEOUT);
    EXPECT_STREQ(d[2].reason, "no answer within 1 s");
    // A small array gets the first ones; the count is always all of them.
    apicl_server_detail one{};
    EXPECT_EQ(apicl_get_server_details(&one, 1), 3);
    EXPECT_STREQ(one.name, "srv1");

    // No server configured: a failure of the whole reading.
    ASSERT_EQ(xmllib_unload_config(), 0);
    inst_.write_conf(conf_xml({}));
    ASSERT_EQ(xmllib_load_config(0), 0);
    EXPECT_EQ(read_clocks(rec, 1, 5), APICL_ERR_CONFIG);
    // The reading before this one had three details. The failed one must drop them, or they would
    // pass for its own.
    EXPECT_EQ(apicl_get_server_details(nullptr, 0), 0);
    EXPECT_NE(std::string(apicl_last_failure_reason()).find("names no server"), std::string::npos);

    ASSERT_EQ(xmllib_unload_config(), 0);
    inst_.write_conf(conf_xml({{"srv1", 0, "127.0.0.1"}}));
    ASSERT_EQ(xmllib_load_config(0), 0);
    EXPECT_EQ(read_clocks(rec, 1, 5), APICL_ERR_ADDRESS);
    // The whole text is compared: it must quote the faulty value and name the server it belongs
    // to, as there are no details that could.
    EXPECT_STREQ(apicl_last_failure_reason(),
                 "the api value \"127.0.0.1\" of server srv1 is not host:port with a port from 1 to 65535");
}

TEST_F(ApiclTest, ServerDownIsRefusedConnection)
{
    ApiDaemon good(inst_, "srv1", 0, UTC_ENV);
    ClosedPort down;
    ASSERT_GT(good.port(), 0);
    ASSERT_GT(down.port(), 0);
    load({{"srv1", 0, good.address()}, {"srv2", 1, down.address()}});
    std::vector<srvtimeinfo> rec;
    EXPECT_EQ(read_clocks(rec, 2, 5), APICL_ERR_CONNECT);
    EXPECT_TRUE(all_zero(rec));
    std::vector<apicl_server_detail> d = details();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].result, APICL_ERR_CONNECT);
    EXPECT_STREQ(d[1].reason, "connection refused");
}

TEST_F(ApiclTest, SilentServerEndsInTimeOutWithinTheTimeOut)
{
    ApiDaemon good(inst_, "srv1", 0, UTC_ENV);
    SilentListener silent;
    // The text lacks its line end and the connection stays open, so the answer is neither complete
    // nor cut off and only the time-out can end it. The same text on a closed connection would
    // give APICL_ERR_CLOSED.
    FakeServer no_line_end("srv3\t2024/01/01 12:00:00.000", true);
    ASSERT_GT(good.port(), 0);
    load({{"srv1", 0, good.address()}, {"srv2", 1, silent.address()}, {"srv3", 2, no_line_end.address()}});
    std::vector<srvtimeinfo> rec;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_clocks(rec, 3, 1), APICL_ERR_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the client did not give up early, with 50 ms of tolerance. The
    // upper one is wide, as it only has to catch a client that hangs.
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(all_zero(rec));
    std::vector<apicl_server_detail> d = details();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].result, APICL_OK);
    EXPECT_STREQ(d[1].reason, "no answer within 1 s");
    EXPECT_STREQ(d[2].reason, "no answer within 1 s");
}

TEST_F(ApiclTest, DefaultTimeOutIsTenSeconds)
{
    SilentListener silent;
    load({{"srv1", 0, silent.address()}});
    std::vector<srvtimeinfo> rec;
    auto start = std::chrono::steady_clock::now();
    // The 0 makes read_clocks leave the time-out alone, so this test really takes ten seconds.
    EXPECT_EQ(read_clocks(rec, 1, 0), APICL_ERR_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(9950));
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(ApiclTest, ConfigurationFaultsAreRefusedBeforeAnyConnection)
{
    struct Case {
        const char *what;
        std::string api;
        int expected;
    };
    // This server could answer properly as srv2 and comes first in the configuration, while srv1
    // gets the faulty api value. A client that connected while still going through the list would
    // reach it before finding the fault; the count of 0 at the end covers all cases.
    FakeServer never_asked(signed_reply(inst_.key(), "srv2", "2024/01/01 12:00:00.000"));
    const Case cases[] = {
        {"no api key", "", APICL_ERR_CONFIG},
        {"no port", "127.0.0.1", APICL_ERR_ADDRESS},
        {"port 0", "127.0.0.1:0", APICL_ERR_ADDRESS},
        {"port too large", "127.0.0.1:65536", APICL_ERR_ADDRESS},
        {"port with sign", "127.0.0.1:+80", APICL_ERR_ADDRESS},
        {"bare v6", "::1:80", APICL_ERR_ADDRESS},
        {"empty host", ":80", APICL_ERR_ADDRESS},
    };
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // srv1 is a working server that must not even be asked.
        std::vector<Server> servers = {{"srv2", 0, never_asked.address()}, {"srv1", 1, c.api}};
        if (first) {
            load(servers);
            first = false;
        } else {
            ASSERT_EQ(xmllib_unload_config(), 0);
            inst_.write_conf(conf_xml(servers));
            ASSERT_EQ(xmllib_load_config(0), 0);
        }
        std::vector<srvtimeinfo> rec;
        EXPECT_EQ(read_clocks(rec, 2, 5), c.expected);
        EXPECT_TRUE(all_zero(rec));
    }
    EXPECT_EQ(never_asked.requests(), 0);
}

TEST_F(ApiclTest, NoServerConfiguredIsAConfigurationError)
{
    load({});
    std::vector<srvtimeinfo> rec;
    // There is room for one record, so the error comes from the empty configuration and not from
    // the size of the array.
    EXPECT_EQ(read_clocks(rec, 1, 5), APICL_ERR_CONFIG);
}

TEST_F(ApiclTest, ArrayTooSmallReportsTheSizeNeeded)
{
    FakeServer s1(signed_reply(inst_.key(), "srv1", "2024/01/01 12:00:00.000"));
    FakeServer s2(signed_reply(inst_.key(), "srv2", "2024/01/01 12:00:00.000"));
    load({{"srv1", 0, s1.address()}, {"srv2", 1, s2.address()}});
    std::vector<srvtimeinfo> rec(2);
    ASSERT_EQ(apicl_init("alttrace"), 0);
    // One byte less than two records of 528 bytes: 1055 where 1056 are needed. The call must not
    // fill the one record that would fit.
    int size = 528 + 527;
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, rec.data(), &size), APICL_ERR_SIZE);
    EXPECT_EQ(size, 2 * 528);
    // The size is checked before any server is asked.
    EXPECT_EQ(s1.requests() + s2.requests(), 0);
    // A larger array is fine; only the records of the servers are written.
    std::vector<srvtimeinfo> big(3);
    size = 3 * 528;
    // Runs under the same apicl_init as the refused call, so a failed reading leaves the client
    // usable. The size comes back as 1056 although 1584 were offered, and the third record stays
    // as it was.
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, big.data(), &size), 0);
    EXPECT_EQ(size, 2 * 528);
    EXPECT_STREQ(big[1].srvname, "srv2");
    EXPECT_STREQ(big[2].srvname, "");
    EXPECT_EQ(apicl_term("alttrace"), 0);
}

TEST_F(ApiclTest, CallsOutOfOrderOrWithBadArgumentsAreRefused)
{
    // Nothing is meant to connect to this address: each reading below must fail on the client's
    // state or on an argument.
    load({{"srv1", 0, "127.0.0.1:1"}});
    srvtimeinfo rec{};
    int size = sizeof rec;
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, &rec, &size), APICL_ERR_STATE);
    EXPECT_EQ(apicl_settout(5), APICL_ERR_STATE);
    EXPECT_EQ(apicl_term("alttrace"), APICL_ERR_STATE);
    EXPECT_EQ(apicl_init(nullptr), APICL_ERR_PARAM);
    EXPECT_EQ(apicl_init(""), APICL_ERR_PARAM);

    ASSERT_EQ(apicl_init("alttrace"), 0);
    // A second init does not nest: it is refused, and the single term further down ends the
    // client.
    EXPECT_EQ(apicl_init("alttrace"), APICL_ERR_STATE);
    EXPECT_EQ(apicl_settout(0), APICL_ERR_PARAM);
    EXPECT_EQ(apicl_settout(-1), APICL_ERR_PARAM);
    EXPECT_EQ(apicl_settout(APICL_MAX_TIMEOUT + 1), APICL_ERR_PARAM);
    EXPECT_EQ(apiclw_srvtimeinfo_get(nullptr, 0, &rec, &size), APICL_ERR_PARAM);
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 1, &rec, &size), APICL_ERR_PARAM);
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, nullptr, &size), APICL_ERR_PARAM);
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, &rec, nullptr), APICL_ERR_PARAM);
    // Only the name given to apicl_init may end the client. The refused call leaves it open, as
    // the next line shows by ending it successfully.
    EXPECT_EQ(apicl_term("other"), APICL_ERR_PARAM);
    EXPECT_EQ(apicl_term("alttrace"), 0);
    EXPECT_EQ(apicl_term("alttrace"), APICL_ERR_STATE);
}

TEST(VekapiProto, HostAndPort)
{
    struct Case {
        const char *text;
        int ret;
        const char *host;
        int port;
    };
    // A fault in the host or its separation from the port gives VEKAPI_ERR_SYNTAX, a fault in the
    // port's digits or range VEKAPI_ERR_PORT. An IPv6 host needs brackets, because in ::1:80 the
    // port could not be told from the address. Port 0 is accepted here, although the client
    // refuses it in a configuration.
    const Case cases[] = {
        {"127.0.0.1:29101", VEKAPI_OK, "127.0.0.1", 29101},
        {"localhost:0", VEKAPI_OK, "localhost", 0},
        {"[::1]:65535", VEKAPI_OK, "::1", 65535},
        {"127.0.0.1", VEKAPI_ERR_SYNTAX, nullptr, 0},
        {":80", VEKAPI_ERR_SYNTAX, nullptr, 0},
        {"[]:80", VEKAPI_ERR_SYNTAX, nullptr, 0},
        {"::1:80", VEKAPI_ERR_SYNTAX, nullptr, 0},
        {"[::1]80", VEKAPI_ERR_SYNTAX, nullptr, 0},
        {"host:", VEKAPI_ERR_PORT, nullptr, 0},
        {"host:65536", VEKAPI_ERR_PORT, nullptr, 0},
        {"host:123456", VEKAPI_ERR_PORT, nullptr, 0},
        {"host:-1", VEKAPI_ERR_PORT, nullptr, 0},
        {"host: 80", VEKAPI_ERR_PORT, nullptr, 0},
        {"host:80x", VEKAPI_ERR_PORT, nullptr, 0},
    };
    for (const auto &c : cases) {
        // The two start values are ones no case could produce, so they show that a refused text
        // leaves both outputs unwritten.
        char host[VEKAPI_HOST_MAX] = "untouched";
        int port = -7;
        EXPECT_EQ(vekapi_parse_hostport(c.text, host, sizeof host, &port), c.ret) << c.text;
        if (c.ret == VEKAPI_OK) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_STREQ(host, "untouched") << c.text;
            EXPECT_EQ(port, -7) << c.text;
        }
    }
    char tiny[4];
    int port = 0;
    // The host abcd needs five bytes with its NUL and the array has four. It is refused, not
    // shortened.
    EXPECT_EQ(vekapi_parse_hostport("abcd:1", tiny, sizeof tiny, &port), VEKAPI_ERR_PARAM);
}

TEST(VekapiProto, RequestLines)
{
    const std::string hex = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string line;
        int ret;
    };
    // A bare TIME without a nonce has an error code of its own; as soon as a blank follows, a
    // missing or wrong nonce is a syntax error. One carriage return at the end is allowed, so
    // lines ended by CR LF are accepted too. The digits may be in either case, the word TIME may
    // not.
    const Case cases[] = {
        {"TIME " + hex, VEKAPI_OK},
        {"TIME " + hex + "\r", VEKAPI_OK},
        {"TIME 00112233445566778899AABBCCDDEEFF", VEKAPI_OK},
        {"TIME", VEKAPI_ERR_NONCE},
        {"TIME\r", VEKAPI_ERR_NONCE},
        {"TIME ", VEKAPI_ERR_SYNTAX},
        {"TIME " + hex.substr(1), VEKAPI_ERR_SYNTAX},
        {"TIME " + hex + "0", VEKAPI_ERR_SYNTAX},
        {"TIME " + hex.substr(0, 31) + "g", VEKAPI_ERR_SYNTAX},
        {"TIME  " + hex, VEKAPI_ERR_SYNTAX},
        {"TIME\t" + hex, VEKAPI_ERR_SYNTAX},
        {"time " + hex, VEKAPI_ERR_SYNTAX},
        {"TIMEX", VEKAPI_ERR_SYNTAX},
        {"", VEKAPI_ERR_SYNTAX},
    };
    for (const auto &c : cases) {
        unsigned char nonce[VEKAPI_NONCE_BYTES];
        // The fill value differs from both bytes checked below, so 0x00 and 0xff can only come
        // from the parser.
        memset(nonce, 0x5a, sizeof nonce);
        EXPECT_EQ(vekapi_parse_request(c.line.data(), c.line.size(), nonce), c.ret) << c.line;
        if (c.ret == VEKAPI_OK) {
            EXPECT_EQ(nonce[0], 0x00);
            EXPECT_EQ(nonce[15], 0xff);
        }
    }
    unsigned char nonce[VEKAPI_NONCE_BYTES];
    // Multiples of 17 are bytes with two equal hex digits: 0x00, 0x11, up to 15 * 17 = 255 = 0xff.
    // This gives exactly the text in hex.
    for (size_t i = 0; i < sizeof nonce; ++i)
        nonce[i] = static_cast<unsigned char>(i * 17);
    char line[VEKAPI_MAX_LINE];
    // Five characters for the word and the blank, 32 digits and the line end make 38. The NUL is
    // not counted but needs room, so a buffer of 38 bytes is refused below.
    EXPECT_EQ(vekapi_format_request(line, sizeof line, nonce), 38);
    EXPECT_EQ(std::string(line), "TIME " + hex + "\n");
    EXPECT_EQ(vekapi_format_request(line, 38, nonce), -1);
}

TEST(VekapiProto, AnswerLines)
{
    struct Case {
        std::string line;
        int ret;
    };
    const std::string name255(255, 'n');
    const std::string mac(64, 'a');
    const std::string tail = "\t" + mac;
    // The errors show how a line is divided: the name ends at the first tab and the MAC begins
    // after the last. A doubled tab before the MAC thus falls to the time and gives
    // VEKAPI_ERR_TIME, while a line with a single tab lacks a field and gives VEKAPI_ERR_SYNTAX.
    // The name with a NUL is built with its length, 5 + 23 = 28, because the constructor would
    // otherwise stop at the NUL.
    const Case cases[] = {
        {"srv1\t2024/02/29 23:59:59.999" + tail, VEKAPI_OK},
        {"srv1\t2024/02/29 23:59:59.999" + tail + "\r", VEKAPI_OK},
        {"srv1\t2024/02/29 23:59:59.999\t" + std::string(64, 'F'), VEKAPI_OK},
        {"a b.c-d\t2024/01/01 00:00:00.000" + tail, VEKAPI_OK},
        {name255 + "\t2024/01/01 00:00:00.000" + tail, VEKAPI_OK},
        {name255 + "n\t2024/01/01 00:00:00.000" + tail, VEKAPI_ERR_NAME},
        {"\t2024/01/01 00:00:00.000" + tail, VEKAPI_ERR_NAME},
        {std::string("sr\0v\t2024/01/01 00:00:00.000", 28) + tail, VEKAPI_ERR_NAME},
        {"sr\x01v\t2024/01/01 00:00:00.000" + tail, VEKAPI_ERR_NAME},
        {"srv1 2024/01/01 00:00:00.000" + tail, VEKAPI_ERR_SYNTAX},
        {"srv1\t2024/01/01 00:00:00.000", VEKAPI_ERR_SYNTAX},
        {"srv1\t2024/01/01 00:00:00.000\t", VEKAPI_ERR_SYNTAX},
        {"srv1\t2024/01/01 00:00:00.000\t" + mac.substr(1), VEKAPI_ERR_SYNTAX},
        {"srv1\t2024/01/01 00:00:00.000\t" + mac + "a", VEKAPI_ERR_SYNTAX},
        {"srv1\t2024/01/01 00:00:00.000\t" + mac.substr(1) + "x", VEKAPI_ERR_SYNTAX},
        {"srv1\t2024/01/01 00:00:00.000\t\t" + mac, VEKAPI_ERR_TIME},
        {"srv1\t2024-01-01 00:00:00.000" + tail, VEKAPI_ERR_TIME},
        {"srv1\t2024/01/01 00:00:00.0a0" + tail, VEKAPI_ERR_TIME},
        {"srv1\t2024/00/01 00:00:00.000" + tail, VEKAPI_ERR_TIME},
        {"srv1\t2024/01/32 00:00:00.000" + tail, VEKAPI_ERR_TIME},
        {"srv1\t2024/01/01 24:00:00.000" + tail, VEKAPI_ERR_TIME},
        {"srv1\t2024/01/01 00:60:00.000" + tail, VEKAPI_ERR_TIME},
        {"srv1\t2024/01/01 00:00:60.000" + tail, VEKAPI_ERR_TIME},
        {"srv1" + tail, VEKAPI_ERR_SYNTAX},
        {"srv1\t" + tail, VEKAPI_ERR_TIME},
    };
    for (const auto &c : cases) {
        char name[VEKAPI_NAME_MAX + 1] = "untouched";
        char time[VEKTIME_STR_SIZE] = "untouched";
        unsigned char parsed_mac[VEKAPI_MAC_BYTES] = {};
        EXPECT_EQ(vekapi_parse_answer(c.line.data(), c.line.size(), name, sizeof name, time, sizeof time, parsed_mac),
                  c.ret)
            << c.line;
        if (c.ret == VEKAPI_OK) {
            // Cutting at the last tab removes the MAC together with a carriage return, so what is
            // left must equal the parsed name and time.
            std::string body = c.line.substr(0, c.line.rfind('\t'));
            EXPECT_EQ(std::string(name) + "\t" + time, body);
            // The accepted lines have a MAC of only a or only F, so its first byte is 0xaa or
            // 0xff.
            EXPECT_TRUE(parsed_mac[0] == 0xaa || parsed_mac[0] == 0xff);
        } else {
            EXPECT_STREQ(name, "untouched") << c.line;
        }
    }
}

// The MAC binds the nonce, the name and the time, and nothing can be moved
// from one field to another: every change of one of them, or of the key,
// fails the check.
TEST(VekapiProto, MacCoversNonceNameAndTime)
{
    // Has to succeed before keys, nonces or MACs are used, so the test stops here if it does not.
    ASSERT_TRUE(vekapi_crypto_init());
    vekapi_key key, other;
    key_from(std::string(32, 'k'), &key);
    // Differs from the first key in its last byte only, so a check that ignored the end of the key
    // would be noticed.
    key_from(std::string(31, 'k') + "K", &other);
    unsigned char nonce[VEKAPI_NONCE_BYTES];
    vekapi_new_nonce(nonce);
    unsigned char nonce2[VEKAPI_NONCE_BYTES];
    memcpy(nonce2, nonce, sizeof nonce2);
    // Changes a single bit in the last byte of the nonce, the smallest change there is.
    nonce2[15] ^= 1;
    const char *t = "2024/01/01 00:00:00.000";
    unsigned char mac[VEKAPI_MAC_BYTES];
    ASSERT_EQ(vekapi_answer_mac(mac, nonce, "srv1", t, key), VEKAPI_OK);
    EXPECT_TRUE(vekapi_answer_verify(mac, nonce, "srv1", t, key));
    EXPECT_FALSE(vekapi_answer_verify(mac, nonce2, "srv1", t, key));
    EXPECT_FALSE(vekapi_answer_verify(mac, nonce, "srv2", t, key));
    EXPECT_FALSE(vekapi_answer_verify(mac, nonce, "srv1", "2024/01/01 00:00:00.001", key));
    EXPECT_FALSE(vekapi_answer_verify(mac, nonce, "srv1", t, other));
    unsigned char flipped[VEKAPI_MAC_BYTES];
    // Flips the top bit of bytes 0, 7, 14, 21 and 28 of the 32, one at a time from a fresh copy,
    // so that a comparison covering only part of the MAC is found out.
    for (size_t i = 0; i < sizeof mac; i += 7) {
        memcpy(flipped, mac, sizeof mac);
        flipped[i] ^= 0x80;
        EXPECT_FALSE(vekapi_answer_verify(flipped, nonce, "srv1", t, key)) << i;
    }
    // The tab separates the fields, so a name containing one could pass for a name and the start
    // of a time. It is refused before a MAC is made, as is a time not in the full format.
    EXPECT_EQ(vekapi_answer_mac(mac, nonce, "a\tb", t, key), VEKAPI_ERR_NAME);
    EXPECT_EQ(vekapi_answer_mac(mac, nonce, "srv1", "2024/01/01", key), VEKAPI_ERR_TIME);

    // Two answers differ in every byte of their MAC positions at random:
    // fresh nonces give unrelated MACs for the same clock.
    unsigned char mac2[VEKAPI_MAC_BYTES];
    ASSERT_EQ(vekapi_answer_mac(mac2, nonce2, "srv1", t, key), VEKAPI_OK);
    EXPECT_NE(memcmp(mac, mac2, sizeof mac), 0);
}

TEST(VekapiProto, AnswerFormatAndClock)
{
    ASSERT_TRUE(vekapi_crypto_init());
    vekapi_key key;
    key_from(std::string(32, 'k'), &key);
    unsigned char nonce[VEKAPI_NONCE_BYTES] = {};
    char line[VEKAPI_MAX_LINE];
    // 4 for the name, 1 for the tab, 23 for the time, 1 for the tab, 64 for the MAC and 1 for the
    // line end: 94.
    EXPECT_EQ(vekapi_format_answer(line, sizeof line, "srv1", "2024/01/01 00:00:00.000", nonce, key), 94);
    std::string text(line);
    EXPECT_EQ(text.substr(0, 29), "srv1\t2024/01/01 00:00:00.000\t");
    EXPECT_EQ(text.back(), '\n');
    char name[VEKAPI_NAME_MAX + 1];
    char time[VEKTIME_STR_SIZE];
    unsigned char mac[VEKAPI_MAC_BYTES];
    // The parser takes the line without its line end, hence the length less one.
    ASSERT_EQ(vekapi_parse_answer(line, text.size() - 1, name, sizeof name, time, sizeof time, mac), VEKAPI_OK);
    EXPECT_TRUE(vekapi_answer_verify(mac, nonce, name, time, key));
    EXPECT_EQ(vekapi_format_answer(line, 10, "srv1", "2024/01/01 00:00:00.000", nonce, key), -1);
    EXPECT_EQ(vekapi_format_answer(line, sizeof line, "a\tb", "2024/01/01 00:00:00.000", nonce, key), -1);

    // 2024-02-29 23:59:59.999 UTC, shifted across the day and year edges.
    const int64_t leap_end = 1709251199999LL;
    struct Case {
        int64_t offset;
        const char *text;
    };
    // The offset is added to the clock in milliseconds. One millisecond more passes from 29
    // February to 1 March, and 25 days less stay within the month. The last offset gives -1, the
    // millisecond before 1970: the division into seconds must round down there, as rounding
    // towards zero would give a negative fraction.
    const Case cases[] = {
        {0, "2024/02/29 23:59:59.999"},
        {1, "2024/03/01 00:00:00.000"},
        {-1500, "2024/02/29 23:59:58.499"},
        {-25LL * 86400000, "2024/02/04 23:59:59.999"},
        {-leap_end - 1, "1969/12/31 23:59:59.999"},
    };
    for (const auto &c : cases) {
        char out[VEKTIME_STR_SIZE];
        ASSERT_EQ(vekapi_format_clock(out, sizeof out, leap_end, c.offset), 0) << c.offset;
        EXPECT_STREQ(out, c.text);
    }
    char out[VEKTIME_STR_SIZE];
    // The sum of clock and offset does not fit in 64 bits, so it must be found out before adding.
    EXPECT_EQ(vekapi_format_clock(out, sizeof out, leap_end, INT64_MAX), VEKAPI_ERR_CLOCK);
    // This sum does fit, but about 8117 years after 2024 the year has five digits, for which the
    // format has no room.
    EXPECT_EQ(vekapi_format_clock(out, sizeof out, leap_end, 8100LL * 366 * 86400000), VEKAPI_ERR_CLOCK);
    // One byte less than the fixed size is refused as a wrong argument, before the clock is looked
    // at as a text.
    EXPECT_EQ(vekapi_format_clock(out, sizeof out - 1, leap_end, 0), VEKAPI_ERR_PARAM);
}

// What authentication costs per answer: the daemon's MAC and the client's
// parse and check, in microseconds. Printed for the record; the bound only
// catches a gross slowdown (a sanitizer build is several times slower).
TEST(VekapiProto, CostOfTheMacPerAnswer)
{
    ASSERT_TRUE(vekapi_crypto_init());
    vekapi_key key;
    key_from(std::string(32, 'k'), &key);
    unsigned char nonce[VEKAPI_NONCE_BYTES];
    vekapi_new_nonce(nonce);
    const int rounds = 20000;
    char line[VEKAPI_MAX_LINE];
    int accepted = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Changes the nonce from round to round, so the MAC has to be computed anew. Only the low
        // byte of the counter is kept, so the nonces repeat after 256 rounds.
        nonce[0] = static_cast<unsigned char>(i);
        int n = vekapi_format_answer(line, sizeof line, "node2", "2026/12/16 08:00:00.000", nonce, key);
        char name[VEKAPI_NAME_MAX + 1];
        char time[VEKTIME_STR_SIZE];
        unsigned char mac[VEKAPI_MAC_BYTES];
        // A failed format returns -1, so the sign must be tested before the length less one
        // becomes a size_t, where it would turn into a huge number.
        if (n > 0 &&
            vekapi_parse_answer(line, static_cast<size_t>(n - 1), name, sizeof name, time, sizeof time, mac) ==
                VEKAPI_OK &&
            vekapi_answer_verify(mac, nonce, name, time, key))
            ++accepted;
    }
    // The mean over all rounds, so single interruptions of the process weigh little.
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    // Every round must have run through to a verified MAC. Rounds that failed early would skip the
    // costly steps and make the mean look too good.
    EXPECT_EQ(accepted, rounds);
    std::cout << "[          ] MAC, format, parse and check of one answer: " << us << " us\n";
    EXPECT_LT(us, 500.0);
}
