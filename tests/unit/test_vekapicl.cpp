// The cluster API client against real vekapid processes and fake servers on
// loopback, and the protocol helpers it shares with the daemon.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "apid_fixture.h"
#include "cluster/vekapi_proto.h"
#include "testenv.h"
#include "vekapicl.h"
#include "vektime/vektime.h"
#include "vekxml.h"

using namespace vektest;

namespace {

const std::map<std::string, std::string> UTC_ENV = {{"TZ", "UTC"}};

// Every time in this file is read in UTC, in the daemons as here.
class UtcZone : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        if (tz != nullptr)
            saved_ = tz;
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
    std::optional<std::string> saved_;
};
const auto *const utc_zone = ::testing::AddGlobalTestEnvironment(new UtcZone);

// b - a in milliseconds for two time strings.
int32_t ms_between(const std::string &a, const std::string &b)
{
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
    void TearDown() override
    {
        apicl_term("alttrace");
        if (loaded_) {
            xmllib_unload_config();
            xmllib_term();
        }
    }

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
        records.assign(static_cast<size_t>(count), srvtimeinfo{});
        EXPECT_EQ(apicl_init("alttrace"), 0);
        if (timeout_sec > 0) {
            EXPECT_EQ(apicl_settout(timeout_sec), 0);
        }
        int size = count * static_cast<int>(sizeof(srvtimeinfo));
        int ret = apiclw_srvtimeinfo_get("srv1", 0, records.data(), &size);
        if (ret == 0) {
            EXPECT_EQ(size, count * static_cast<int>(sizeof(srvtimeinfo)));
        }
        EXPECT_EQ(apicl_term("alttrace"), 0);
        return ret;
    }

    ActiveInstall inst_;
    bool loaded_ = false;
};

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
    ApiDaemon d2(inst_, "srv2", -1500, UTC_ENV);
    ApiDaemon d3(inst_, "srv3", 0, UTC_ENV);
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    ASSERT_GT(d3.port(), 0);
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
    FakeServer slow("srv1\t2024/01/01 12:00:00.000\n", false, 600);
    ASSERT_GT(slow.port(), 0);
    load({{"srv1", 0, slow.address()}});

    std::vector<srvtimeinfo> rec;
    ASSERT_EQ(read_clocks(rec, 1, 5), 0);
    EXPECT_NEAR(ms_between("2024/01/01 12:00:00.000", rec[0].srvtime), 300, 60) << rec[0].srvtime;
}

TEST_F(ApiclTest, FailuresOfOneServerFailTheReadingAndLeaveNoRecord)
{
    struct Case {
        const char *what;
        std::string reply;
        bool keep_open;
        int expected;
    };
    const Case cases[] = {
        {"garbage", "hello world\n", false, APICL_ERR_ANSWER},
        {"wrong name", "srv9\t2024/01/01 12:00:00.000\n", false, APICL_ERR_ANSWER},
        {"name in other case", "SRV2\t2024/01/01 12:00:00.000\n", false, APICL_ERR_ANSWER},
        {"month 13", "srv2\t2024/13/01 12:00:00.000\n", false, APICL_ERR_ANSWER},
        {"unusable marker", "srv2\t0000/00/00 00:00:00.000\n", false, APICL_ERR_ANSWER},
        {"time cut short", "srv2\t2024/01/01 12:00:00.00\n", false, APICL_ERR_ANSWER},
        {"time with a tail", "srv2\t2024/01/01 12:00:00.000 UTC\n", false, APICL_ERR_ANSWER},
        {"error answer", "ERR unknown request\n", false, APICL_ERR_ANSWER},
        {"endless line", std::string(4000, 'x'), true, APICL_ERR_ANSWER},
        {"closed without answer", "", false, APICL_ERR_CLOSED},
        {"answer without line end", "srv2\t2024/01/01 12:00:00.000", false, APICL_ERR_CLOSED},
    };
    ApiDaemon good(inst_, "srv1", 0, UTC_ENV);
    ASSERT_GT(good.port(), 0);
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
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
        EXPECT_EQ(bad.requests(), 1);
    }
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
}

TEST_F(ApiclTest, SilentServerEndsInTimeOutWithinTheTimeOut)
{
    ApiDaemon good(inst_, "srv1", 0, UTC_ENV);
    SilentListener silent;
    FakeServer no_line_end("srv3\t2024/01/01 12:00:00.000", true);
    ASSERT_GT(good.port(), 0);
    load({{"srv1", 0, good.address()}, {"srv2", 1, silent.address()}, {"srv3", 2, no_line_end.address()}});
    std::vector<srvtimeinfo> rec;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_clocks(rec, 3, 1), APICL_ERR_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(all_zero(rec));
}

TEST_F(ApiclTest, DefaultTimeOutIsTenSeconds)
{
    SilentListener silent;
    load({{"srv1", 0, silent.address()}});
    std::vector<srvtimeinfo> rec;
    auto start = std::chrono::steady_clock::now();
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
    FakeServer never_asked("srv2\t2024/01/01 12:00:00.000\n");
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
    EXPECT_EQ(read_clocks(rec, 1, 5), APICL_ERR_CONFIG);
}

TEST_F(ApiclTest, ArrayTooSmallReportsTheSizeNeeded)
{
    FakeServer s1("srv1\t2024/01/01 12:00:00.000\n");
    FakeServer s2("srv2\t2024/01/01 12:00:00.000\n");
    load({{"srv1", 0, s1.address()}, {"srv2", 1, s2.address()}});
    std::vector<srvtimeinfo> rec(2);
    ASSERT_EQ(apicl_init("alttrace"), 0);
    int size = 528 + 527;
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, rec.data(), &size), APICL_ERR_SIZE);
    EXPECT_EQ(size, 2 * 528);
    EXPECT_EQ(s1.requests() + s2.requests(), 0);
    // A larger array is fine; only the records of the servers are written.
    std::vector<srvtimeinfo> big(3);
    size = 3 * 528;
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, big.data(), &size), 0);
    EXPECT_EQ(size, 2 * 528);
    EXPECT_STREQ(big[1].srvname, "srv2");
    EXPECT_STREQ(big[2].srvname, "");
    EXPECT_EQ(apicl_term("alttrace"), 0);
}

TEST_F(ApiclTest, CallsOutOfOrderOrWithBadArgumentsAreRefused)
{
    load({{"srv1", 0, "127.0.0.1:1"}});
    srvtimeinfo rec{};
    int size = sizeof rec;
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, &rec, &size), APICL_ERR_STATE);
    EXPECT_EQ(apicl_settout(5), APICL_ERR_STATE);
    EXPECT_EQ(apicl_term("alttrace"), APICL_ERR_STATE);
    EXPECT_EQ(apicl_init(nullptr), APICL_ERR_PARAM);
    EXPECT_EQ(apicl_init(""), APICL_ERR_PARAM);

    ASSERT_EQ(apicl_init("alttrace"), 0);
    EXPECT_EQ(apicl_init("alttrace"), APICL_ERR_STATE);
    EXPECT_EQ(apicl_settout(0), APICL_ERR_PARAM);
    EXPECT_EQ(apicl_settout(-1), APICL_ERR_PARAM);
    EXPECT_EQ(apicl_settout(APICL_MAX_TIMEOUT + 1), APICL_ERR_PARAM);
    EXPECT_EQ(apiclw_srvtimeinfo_get(nullptr, 0, &rec, &size), APICL_ERR_PARAM);
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 1, &rec, &size), APICL_ERR_PARAM);
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, nullptr, &size), APICL_ERR_PARAM);
    EXPECT_EQ(apiclw_srvtimeinfo_get("srv1", 0, &rec, nullptr), APICL_ERR_PARAM);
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
    EXPECT_EQ(vekapi_parse_hostport("abcd:1", tiny, sizeof tiny, &port), VEKAPI_ERR_PARAM);
}

TEST(VekapiProto, AnswerLines)
{
    struct Case {
        std::string line;
        int ret;
    };
    const std::string name255(255, 'n');
    const Case cases[] = {
        {"srv1\t2024/02/29 23:59:59.999", VEKAPI_OK},
        {"srv1\t2024/02/29 23:59:59.999\r", VEKAPI_OK},
        {"a b.c-d\t2024/01/01 00:00:00.000", VEKAPI_OK},
        {name255 + "\t2024/01/01 00:00:00.000", VEKAPI_OK},
        {name255 + "n\t2024/01/01 00:00:00.000", VEKAPI_ERR_NAME},
        {"\t2024/01/01 00:00:00.000", VEKAPI_ERR_NAME},
        {std::string("sr\0v\t2024/01/01 00:00:00.000", 28), VEKAPI_ERR_NAME},
        {"sr\x01v\t2024/01/01 00:00:00.000", VEKAPI_ERR_NAME},
        {"srv1 2024/01/01 00:00:00.000", VEKAPI_ERR_SYNTAX},
        {"srv1\t2024/01/01 00:00:00.000\t", VEKAPI_ERR_TIME},
        {"srv1\t2024-01-01 00:00:00.000", VEKAPI_ERR_TIME},
        {"srv1\t2024/01/01 00:00:00.0a0", VEKAPI_ERR_TIME},
        {"srv1\t2024/00/01 00:00:00.000", VEKAPI_ERR_TIME},
        {"srv1\t2024/01/32 00:00:00.000", VEKAPI_ERR_TIME},
        {"srv1\t2024/01/01 24:00:00.000", VEKAPI_ERR_TIME},
        {"srv1\t2024/01/01 00:60:00.000", VEKAPI_ERR_TIME},
        {"srv1\t2024/01/01 00:00:60.000", VEKAPI_ERR_TIME},
        {"srv1\t", VEKAPI_ERR_TIME},
    };
    for (const auto &c : cases) {
        char name[VEKAPI_NAME_MAX + 1] = "untouched";
        char time[VEKTIME_STR_SIZE] = "untouched";
        EXPECT_EQ(vekapi_parse_answer(c.line.data(), c.line.size(), name, sizeof name, time, sizeof time), c.ret)
            << c.line;
        if (c.ret == VEKAPI_OK) {
            EXPECT_EQ(std::string(name) + "\t" + time, c.line.substr(0, c.line.find_last_not_of('\r') + 1));
        } else {
            EXPECT_STREQ(name, "untouched") << c.line;
        }
    }
}

TEST(VekapiProto, AnswerFormatAndClock)
{
    char line[VEKAPI_MAX_LINE];
    EXPECT_EQ(vekapi_format_answer(line, sizeof line, "srv1", "2024/01/01 00:00:00.000"), 29);
    EXPECT_STREQ(line, "srv1\t2024/01/01 00:00:00.000\n");
    EXPECT_EQ(vekapi_format_answer(line, 10, "srv1", "2024/01/01 00:00:00.000"), -1);
    EXPECT_EQ(vekapi_format_answer(line, sizeof line, "a\tb", "2024/01/01 00:00:00.000"), -1);

    // 2024-02-29 23:59:59.999 UTC, shifted across the day and year edges.
    const int64_t leap_end = 1709251199999LL;
    struct Case {
        int64_t offset;
        const char *text;
    };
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
    EXPECT_EQ(vekapi_format_clock(out, sizeof out, leap_end, INT64_MAX), VEKAPI_ERR_CLOCK);
    EXPECT_EQ(vekapi_format_clock(out, sizeof out, leap_end, 8100LL * 366 * 86400000), VEKAPI_ERR_CLOCK);
    EXPECT_EQ(vekapi_format_clock(out, sizeof out - 1, leap_end, 0), VEKAPI_ERR_PARAM);
}
