// Corrections from the servers' clocks: building them from clock records,
// logging the records, and reading the clocks from real API daemons.
//
// The local host name is asked once per process and then cached, so the whole
// file runs as host "srv1.example.com": every case sees the short name "srv1",
// and the domain part is always there to be cut.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>

#include "altio/altio_alert.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_conf.h"
#include "alttrace/alttrace_getopt.h"
#include "alttrace/alttrace_srvtime.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "alttrace/alttrace_tcv.h"
#include "apid_fixture.h"
#include "cluster/vekapi_proto.h"
#include "alert_list.h"
#include "testenv.h"
#include "vekapicl.h"
#include "vektime/vektime.h"
#include "vekxml.h"

using namespace vektest;

namespace {

// Handed to the real daemons so that the clock text they send is in the same zone as this process,
// which HostAndZone puts in UTC.
const std::map<std::string, std::string> UTC_ENV = {{"TZ", "UTC"}};

// Host name and zone of the whole file; both restored at the end.
class HostAndZone : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Both saves come before the first setenv(), or TearDown() would put back the values of
        // this file instead of the ones found.
        save("TZ", tz_);
        save("VEK_HOSTNAME", host_);
        setenv("TZ", "UTC", 1);
        // The C library keeps the zone it has read, so a changed TZ takes effect for certain only
        // after tzset(); TearDown() needs the call for the same reason.
        tzset();
        setenv("VEK_HOSTNAME", "srv1.example.com", 1);
    }
    void TearDown() override
    {
        restore("TZ", tz_);
        restore("VEK_HOSTNAME", host_);
        tzset();
    }

private:
    // The text is copied, since the pointer from getenv() may become invalid at the next setenv().
    // A slot left without a value records that the variable was not set at all.
    static void save(const char *name, std::optional<std::string> &slot)
    {
        if (const char *v = getenv(name))
            slot = v;
    }
    // A variable that was unset is removed again and not set to an empty string: for TZ the two
    // differ, as empty means UTC and unset means the system's own zone.
    static void restore(const char *name, const std::optional<std::string> &slot)
    {
        if (slot)
            setenv(name, slot->c_str(), 1);
        else
            unsetenv(name);
    }
    std::optional<std::string> tz_, host_;
};
// The registration runs during static initialization, before the tests start. googletest takes
// ownership of the object, so nothing here may delete it.
const auto *const host_and_zone = ::testing::AddGlobalTestEnvironment(new HostAndZone);

struct Rec {
    std::string name;
    std::string time;
};

// The vector owns the records, so it must outlive each use of its data(). The corrections function
// is given no record count; the cases therefore supply as many records as the server list has
// names.
std::vector<srvtimeinfo> records(const std::vector<Rec> &recs)
{
    std::vector<srvtimeinfo> out(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        memset(&out[i], 0, sizeof out[i]);
        // snprintf() ends the text with a null byte and cuts what does not fit the field. A Rec
        // with two empty strings gives a record of zero bytes only.
        snprintf(out[i].srvname, sizeof out[i].srvname, "%s", recs[i].name.c_str());
        snprintf(out[i].srvtime, sizeof out[i].srvtime, "%s", recs[i].time.c_str());
    }
    return out;
}

// Owner of a server list built by hand.
struct Names {
    explicit Names(const std::vector<std::string> &list)
    {
        names = server_names_create();
        names->count = static_cast<int32_t>(list.size());
        // One slot more than the count keeps a null pointer after the last name, and gives an
        // empty list a real array too, since calloc() of zero elements may return null.
        names->names = static_cast<char **>(calloc(list.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < list.size(); ++i)
            names->names[i] = strdup(list[i].c_str());
    }
    ~Names() { server_names_free(names); }
    // A copy would hold the same pointer, and the two destructors would free one list twice.
    Names(const Names &) = delete;
    Names &operator=(const Names &) = delete;
    server_names *names;
};

// Owns a result of get_latest_time_correction_values(), so that it is released even when a failed
// ASSERT leaves the test early.
struct ValuesOwner {
    explicit ValuesOwner(time_correction_values *v) : values(v) {}
    ~ValuesOwner() { time_correction_values_free(values); }
    ValuesOwner(const ValuesOwner &) = delete;
    ValuesOwner &operator=(const ValuesOwner &) = delete;
    time_correction_values *values;
};

// A temporary installation with the trace log open at the most verbose level.
class SrvtimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);
    }
    // The teardown runs opposite to the setup: configuration, then library, then log, so the log
    // is still open while the first two end. Tests that never called load() skip the library part.
    void TearDown() override
    {
        if (loaded_) {
            xmllib_unload_config();
            xmllib_term();
        }
        alttrace_log_close();
    }

    // Servers must be started before this call, because their addresses, with ports known only
    // once they listen, are written into the configuration that is loaded here.
    void load(const std::vector<Server> &servers)
    {
        inst_.write_conf(conf_xml(servers));
        ASSERT_EQ(xmllib_init(VEK_TYPE_ALTTRACE), 0);
        ASSERT_EQ(xmllib_load_config(0), 0);
        loaded_ = true;
    }

    // The messages of the lines of one level written by one function, in order.
    std::vector<std::string> messages(const std::string &level, const std::string &func) const
    {
        // The log is read from its beginning on every call, so the result holds all matching lines
        // so far in the test, not just those since the last check.
        std::vector<std::string> out;
        std::istringstream is(inst_.log("alttrace"));
        std::string line;
        // The blank and parenthesis after the name keep out functions whose names merely begin
        // with it. In "] INFO log_srvtimes (x) SRVTIME: t (srv1)" the marker ends just before x.
        const std::string marker = "] " + level + " " + func + " (";
        while (std::getline(is, line)) {
            size_t at = line.find(marker);
            if (at == std::string::npos)
                continue;
            // The first ") " after the marker ends the parenthesized part, so parentheses inside
            // the message survive. Exactly two characters are skipped, which keeps a message's own
            // leading blank, as in " srvA".
            size_t close = line.find(") ", at + marker.size());
            if (close != std::string::npos)
                out.push_back(line.substr(close + 2));
        }
        return out;
    }

    // As a member it is built before SetUp() and destroyed after TearDown(), so the installation
    // exists for as long as the log is open.
    ActiveInstall inst_;
    bool loaded_ = false;
};

// b - a in milliseconds.
int32_t ms_between(const char *a, const char *b)
{
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. With a at
    // 11:59:58.500 and b at 12:00:00.000 the result is 1500.
    vektime_value va{}, vb{};
    EXPECT_EQ(vektime_get_from_str_s(&va, a, nullptr), 0) << a;
    EXPECT_EQ(vektime_get_from_str_s(&vb, b, nullptr), 0) << b;
    int32_t d = 0;
    EXPECT_EQ(vektime_diff(&d, &va, &vb), 0);
    return d;
}

}  // namespace

// The record named like the local host is the reference. A server at 11:59:58.500 against a
// reference of 12:00:00.000 gets +1500, the amount to add to its times, and the local host itself
// gets 0.
TEST_F(SrvtimeTest, CorrectionsAreReferenceMinusServerClock)
{
    struct Case {
        const char *what;
        // The records may come in any order; expected runs parallel to servers, with one value for
        // each name.
        std::vector<Rec> recs;
        std::vector<std::string> servers;
        std::vector<int32_t> expected;
    };
    // The last case sits on the upper limit: 24 days, 20:31:23.647 is 2073600000 + 73883647 =
    // 2147483647 ms, the largest int32_t. The month-end case gives 23:59:59.900 minus 00:00:00.200
    // of the next day, which is -300.
    const Case cases[] = {
        {"other server behind",
         {{"srv1", "2024/05/01 12:00:00.000"}, {"srv2", "2024/05/01 11:59:58.500"}},
         {"srv1", "srv2"},
         {0, 1500}},
        {"other server ahead",
         {{"srv1", "2024/05/01 12:00:00.000"}, {"srv2", "2024/05/01 12:00:01.250"}},
         {"srv1", "srv2"},
         {0, -1250}},
        {"records in another order than the list",
         {{"srv3", "2024/05/01 12:00:03.000"}, {"srv1", "2024/05/01 12:00:00.000"}, {"srv2", "2024/05/01 11:00:00.000"}},
         {"srv2", "srv1", "srv3"},
         {3600000, 0, -3000}},
        {"across midnight and a month end",
         {{"srv2", "2024/03/01 00:00:00.200"}, {"srv1", "2024/02/29 23:59:59.900"}},
         {"srv1", "srv2"},
         {0, -300}},
        {"just inside 32 bits",
         {{"srv1", "2024/01/25 20:31:23.647"}, {"srv2", "2024/01/01 00:00:00.000"}},
         {"srv1", "srv2"},
         {0, 2147483647}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto recs = records(c.recs);
        Names names(c.servers);
        ValuesOwner v(get_latest_time_correction_values(names.names, recs.data()));
        ASSERT_NE(v.values, nullptr);
        ASSERT_EQ(v.values->count, static_cast<int32_t>(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(v.values->values[i], c.expected[i]) << i;
            // Corrections computed from clocks carry no zone names, so these entries stay null.
            EXPECT_EQ(v.values->tz_names[i], nullptr);
        }
    }
    // The log is not emptied between the cases, so this one check covers them all.
    EXPECT_TRUE(messages("ERROR", "get_latest_time_correction_values").empty());
}

// One unusable record spoils the whole result: the function returns null, not a partly filled
// array, and its error lines tell the cause.
TEST_F(SrvtimeTest, RecordsThatGiveNoCorrection)
{
    struct Case {
        const char *what;
        std::vector<Rec> recs;
        std::vector<std::string> servers;
        std::vector<std::string> errors;
    };
    // The number after "not unique" counts the records that bear the short local name, and one
    // line per record follows with the name it holds. An index of -1 means that a listed server
    // has no record. Names are compared with case. The last case needs -2147483649, one below the
    // smallest int32_t.
    const Case cases[] = {
        {"host name in no record",
         {{"srvA", "2024/05/01 12:00:00.000"}, {"srvB", "2024/05/01 12:00:00.000"}},
         {"srvA", "srvB"},
         {"myhostname is not unique(0)", " srvA", " srvB"}},
        {"host name only in another case",
         {{"SRV1", "2024/05/01 12:00:00.000"}, {"srv2", "2024/05/01 12:00:00.000"}},
         {"SRV1", "srv2"},
         {"myhostname is not unique(0)", " SRV1", " srv2"}},
        {"host name with its domain is no match",
         {{"srv1.example.com", "2024/05/01 12:00:00.000"}, {"srv2", "2024/05/01 12:00:00.000"}},
         {"srv1.example.com", "srv2"},
         {"myhostname is not unique(0)", " srv1.example.com", " srv2"}},
        {"host name in two records",
         {{"srv1", "2024/05/01 12:00:00.000"}, {"srv1", "2024/05/01 12:00:01.000"}},
         {"srv1", "srv2"},
         {"myhostname is not unique(2)", " srv1", " srv1"}},
        {"server missing from the records",
         {{"srv1", "2024/05/01 12:00:00.000"}, {"srv3", "2024/05/01 12:00:00.000"}},
         {"srv1", "srv2"},
         {"range error(srvtimes_idx:-1, srvcount:2)"}},
        {"server name differs in case",
         {{"srv1", "2024/05/01 12:00:00.000"}, {"SRV2", "2024/05/01 12:00:00.000"}},
         {"srv1", "srv2"},
         {"range error(srvtimes_idx:-1, srvcount:2)"}},
        {"record left empty",
         {{"srv1", "2024/05/01 12:00:00.000"}, {"", ""}},
         {"srv1", "srv2"},
         {"range error(srvtimes_idx:-1, srvcount:2)"}},
        {"local clock unusable",
         {{"srv1", "2024-05-01 12:00:00.000"}, {"srv2", "2024/05/01 12:00:00.000"}},
         {"srv1", "srv2"},
         {"vektime_get_from_str_s(2024-05-01 12:00:00.000) failed(23)"}},
        {"other clock cut short",
         {{"srv1", "2024/05/01 12:00:00.000"}, {"srv2", "2024/05/01 12:00"}},
         {"srv1", "srv2"},
         {"vektime_get_from_str_s(2024/05/01 12:00) failed(22)"}},
        {"clocks 25 days apart",
         {{"srv1", "2024/05/26 12:00:00.000"}, {"srv2", "2024/05/01 12:00:00.000"}},
         {"srv1", "srv2"},
         {"vektime_diff() failed(4). The difference value has overflowed or underflowed. Supports differences "
          "up to about 24 days."}},
        {"one millisecond beyond 32 bits",
         {{"srv1", "2024/01/01 00:00:00.000"}, {"srv2", "2024/01/25 20:31:23.649"}},
         {"srv1", "srv2"},
         {"vektime_diff() failed(4). The difference value has overflowed or underflowed. Supports differences "
          "up to about 24 days."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log for each case, so that its lines stand alone.
        inst_.write_file("log/alttrace.log", "");
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);
        auto recs = records(c.recs);
        Names names(c.servers);
        EXPECT_EQ(get_latest_time_correction_values(names.names, recs.data()), nullptr);
        // The whole list is compared, so an additional error line fails the case as well as a
        // missing one.
        EXPECT_EQ(messages("ERROR", "get_latest_time_correction_values"), c.errors);
    }
}

TEST_F(SrvtimeTest, OneServerNeedsNoClockAndNoServersGiveNothing)
{
    Names one({"lonely"});
    // With a single server the answer is 0 without looking at records, so null is accepted for
    // them, and the name need not be that of the local host.
    ValuesOwner v(get_latest_time_correction_values(one.names, nullptr));
    ASSERT_NE(v.values, nullptr);
    EXPECT_EQ(v.values->count, 1);
    EXPECT_EQ(v.values->values[0], 0);

    Names none({});
    auto recs = records({{"srv1", "2024/05/01 12:00:00.000"}});
    EXPECT_EQ(get_latest_time_correction_values(none.names, recs.data()), nullptr);
    EXPECT_EQ(get_latest_time_correction_values(nullptr, recs.data()), nullptr);
    Names two({"srv1", "srv2"});
    // Two servers do need clocks, so null records give null. As with an empty or null list, the
    // function writes no error line of its own for this.
    EXPECT_EQ(get_latest_time_correction_values(two.names, nullptr), nullptr);
    EXPECT_TRUE(messages("ERROR", "get_latest_time_correction_values").empty());
}

TEST_F(SrvtimeTest, LogSrvtimesWritesOneLinePerRecord)
{
    auto recs = records({{"srv1", "2024/05/01 12:00:00.000"}, {"srv2", "2024/05/01 11:59:58.500"}});
    // Only this call writes INFO lines. Null records and a count of 0 still write their start and
    // end, hence 3 calls times 2 = 6 TRACE lines.
    log_srvtimes(recs.data(), 2);
    log_srvtimes(nullptr, 2);
    log_srvtimes(recs.data(), 0);
    std::vector<std::string> expected = {"SRVTIME: 2024/05/01 12:00:00.000 (srv1)",
                                         "SRVTIME: 2024/05/01 11:59:58.500 (srv2)"};
    EXPECT_EQ(messages("INFO", "log_srvtimes"), expected);
    EXPECT_EQ(messages("TRACE", "log_srvtimes").size(), 6u);  // start and end of each call
}

TEST_F(SrvtimeTest, ClocksReadFromTheDaemons)
{
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    // This daemon's clock runs 1500 ms behind, so srv1 minus srv2 comes out near +1500.
    ApiDaemon d2(inst_, "srv2", -1500, UTC_ENV);
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    load({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}});

    // A time-out of 0 or below leaves the library's default.
    for (int32_t timeout : {2, 0, -1}) {
        SCOPED_TRACE(timeout);
        srvtimeinfo *srv = get_latest_srvtimes(2, timeout);
        ASSERT_NE(srv, nullptr);
        EXPECT_STREQ(srv[0].srvname, "srv1");
        EXPECT_STREQ(srv[1].srvname, "srv2");
        // The two clocks are read at slightly different moments, so the difference is checked
        // within 50 ms and not for equality.
        EXPECT_NEAR(ms_between(srv[1].srvtime, srv[0].srvtime), 1500, 50);
        free(srv);
    }
    // One line for each of the three readings above; the check has to stay before the fourth
    // reading further down.
    EXPECT_EQ(messages("INFO", "get_latest_srvtimes"),
              std::vector<std::string>(3, "myhostname: srv1"));
    EXPECT_TRUE(messages("ERROR", "get_latest_srvtimes").empty());

    // The corrections follow the order of the server list, not that of the
    // records.
    Names names({"srv2", "srv1"});
    srvtimeinfo *srv = get_latest_srvtimes(2, 2);
    ASSERT_NE(srv, nullptr);
    ValuesOwner v(get_latest_time_correction_values(names.names, srv));
    // The caller frees the array from get_latest_srvtimes(). The corrections are read after this,
    // so they must not depend on the records.
    free(srv);
    ASSERT_NE(v.values, nullptr);
    EXPECT_NEAR(v.values->values[0], 1500, 50);
    EXPECT_EQ(v.values->values[1], 0);
}

TEST_F(SrvtimeTest, IdenticalClocksGiveAlmostNoCorrection)
{
    // srv2 plays a server with the same clock that takes 400 ms to answer:
    // it reads its clock halfway, 200 ms after the request. Read as they
    // arrive, srv2 would seem 400 ms ahead of srv1, whose answer came at once.
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    ASSERT_GT(d1.port(), 0);
    // The fake answer is prepared before the request is made, so its clock is computed ahead of
    // time: now plus 200 ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    char halfway[VEKTIME_STR_SIZE];
    ASSERT_EQ(vekapi_format_clock(halfway, sizeof halfway, ms, 200), 0);
    // For a request at t the answer arrives at t+400 and says t+200, which is the middle of the
    // round trip, so the correction should be about 0.
    FakeServer slow(signed_reply(inst_.key(), "srv2", halfway), false, 400);
    load({{"srv1", 0, d1.address()}, {"srv2", 1, slow.address()}});

    // The time-out of 5 s leaves ample room for the 400 ms delay.
    srvtimeinfo *srv = get_latest_srvtimes(2, 5);
    ASSERT_NE(srv, nullptr);
    Names names({"srv1", "srv2"});
    ValuesOwner v(get_latest_time_correction_values(names.names, srv));
    free(srv);
    ASSERT_NE(v.values, nullptr);
    EXPECT_EQ(v.values->values[0], 0);
    // Time spent between taking ms and sending the request makes srv2 look behind by as much, so
    // that preparation has to fit into these 60 ms.
    EXPECT_NEAR(v.values->values[1], 0, 60);
}

TEST_F(SrvtimeTest, FailedReadingsGiveNoArray)
{
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    ClosedPort down;
    ASSERT_GT(d1.port(), 0);
    load({{"srv1", 0, d1.address()}, {"srv2", 1, down.address()}});
    EXPECT_EQ(get_latest_srvtimes(2, 2), nullptr);
    // The array must hold every configured server.
    EXPECT_EQ(get_latest_srvtimes(1, 2), nullptr);
    // The failure names the asking host; the line after it the server that
    // was not read, and why.
    std::vector<std::string> expected = {"apiclw_srvtimeinfo_get(srv1) failed(0x00000008)",
                                         "server srv2 (" + down.address() + ") failed(0x00000008): connection refused",
                                         "apiclw_srvtimeinfo_get(srv1) failed(0x00000004)"};
    // Three lines come from two calls: the refused connection gives a general line and one for the
    // server, while the array that is too small concerns no single server and gives just the
    // general line.
    EXPECT_EQ(messages("ERROR", "get_latest_srvtimes"), expected);

    // The client is ended after every failure, so the next reading starts it
    // again; a refused time-out ends it too.
    EXPECT_EQ(get_latest_srvtimes(2, 100000), nullptr);
    // The earlier failures are still in the log, so only its last line is looked at.
    EXPECT_EQ(messages("ERROR", "get_latest_srvtimes").back(), "apicl_settout(100000) failed(1)");
    // A state error from apicl_term() shows that no client is left running to be ended.
    EXPECT_EQ(apicl_term("alttrace"), APICL_ERR_STATE);
}

TEST_F(SrvtimeTest, StalledServerFailsWithinTheTimeOut)
{
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    SilentListener stalled;
    ASSERT_GT(d1.port(), 0);
    load({{"srv1", 0, d1.address()}, {"srv2", 1, stalled.address()}});
    // The steady clock is not moved by changes of the system time. The limit of 5 s allows for a
    // slow machine around the 1 s time-out and still catches a call that hangs.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_latest_srvtimes(2, 1), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(messages("ERROR", "get_latest_srvtimes"),
              (std::vector<std::string>{"apiclw_srvtimeinfo_get(srv1) failed(0x00000009)",
                                        "server srv2 (" + stalled.address() + ") failed(0x00000009): no answer within 1 s"}));
}

// A key that cannot be used and an answer that fails authentication are
// named in the trace log whenever the clocks are read, and become reasons
// for the person only when the corrections needed them.
TEST_F(SrvtimeTest, KeyAndAuthenticationFailuresAreExplained)
{
    ApiDaemon d1(inst_, "srv1", 0, UTC_ENV);
    ASSERT_GT(d1.port(), 0);
    // The answer is well formed but signed with a key other than that of the installation, so only
    // the MAC check can refuse it.
    FakeServer forger(signed_reply(std::string(32, 'f'), "srv2", "2024/05/01 12:00:00.000"));
    load({{"srv1", 0, d1.address()}, {"srv2", 1, forger.address()}});
    Names names({"srv1", "srv2"});
    alttrace_reasons_clear();

    EXPECT_EQ(get_latest_srvtimes(2, 2), nullptr);
    std::string forged_line = "server srv2 (" + forger.address() +
                              ") failed(0x0000000d): answer failed authentication (its MAC does not check with the "
                              "cluster key etc/vek.key)";
    std::vector<std::string> expected = {"apiclw_srvtimeinfo_get(srv1) failed(0x0000000d)", forged_line};
    EXPECT_EQ(messages("ERROR", "get_latest_srvtimes"), expected);
    // The failed reading alone leaves no reason. The next call, with two servers and null records,
    // is what turns the failure into text for the person.
    EXPECT_FALSE(alttrace_has_reason());
    EXPECT_EQ(get_latest_time_correction_values(names.names, nullptr), nullptr);
    auto printed_reasons = [] {
        return vektest::capture_stream([](FILE *stream) {
            alttrace_print_reasons(stream);
            return 0;
        });
    };
    EXPECT_EQ(printed_reasons(), "vekalttrace: the clock of srv2 (" + forger.address() +
                                         ") was refused: answer failed authentication (its MAC does not check with "
                                         "the cluster key etc/vek.key); check that its vekapid runs and that every "
                                         "server has the same etc/vek.key\n"
                                         "vekalttrace: to go on without its clock, type the corrections with -c, one "
                                         "value per server (0 for this host)\n");

    // The read bits for group and others make the key unusable, although its content is unchanged.
    chmod(inst_.path("etc/vek.key").c_str(), 0644);
    EXPECT_EQ(get_latest_srvtimes(2, 2), nullptr);
    std::string key_line = "the cluster key " + inst_.path("etc/vek.key") +
                           " is readable by others (mode 0644); run chmod 600 " + inst_.path("etc/vek.key") +
                           ", and make a new key with vekapid --genkey --force for every server if others may have "
                           "read it";
    EXPECT_EQ(messages("ERROR", "get_latest_srvtimes").back(), key_line);
    EXPECT_EQ(get_latest_time_correction_values(names.names, nullptr), nullptr);
    // Only the key is named here, so the reasons of the first failure must be gone by now. The
    // advice to type corrections with -c is not given for this failure.
    EXPECT_EQ(printed_reasons(), "vekalttrace: " + key_line + "\n");
    // The one request is from the first reading: the second fails on the key before any server is
    // asked.
    EXPECT_EQ(forger.requests(), 1);
}
