// "vekalttrace -c now": corrections measured from the clocks of API daemons
// on loopback, and what the command does when a clock cannot be read.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <climits>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "apid_fixture.h"
#include "testenv.h"

using namespace vektest;

namespace {

const std::string GETTMCORR = "Failed to get data for time correction.\n";
const long long DAY_MS = 86400000LL;

// Short waits and retries, everything logged.
std::string alttrace_conf(const std::vector<Server> &servers, int apito = 2)
{
    return conf_xml(servers, "  <alttrace><apito>" + std::to_string(apito) +
                                 "</apito><log><level>16</level></log>"
                                 "<alert><retry>1</retry><interval>10</interval></alert></alttrace>\n");
}

std::map<std::string, std::string> env_for(const std::string &host)
{
    return {{"TZ", "UTC"}, {"VEK_HOSTNAME", host}};
}

RunOptions as_host(const std::string &host)
{
    RunOptions opts;
    opts.env = env_for(host);
    opts.timeout_sec = 60;
    return opts;
}

// Adds one alert through vekalert, as the cluster's alert service would.
void raise_alert(const TempInstall &inst, const std::string &server, const std::string &time,
                 const std::string &message)
{
    RunResult r = run(inst, "vekalert",
                      {"--server", server, "--module", "vekmod", "--event-id", "1001", "--type", "3", "--time", time,
                       "--message", message});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The alerts of the tests: srv2's is raw-earlier but, once srv2's clock is
// known to be 1.5 s behind, comes after srv1's.
void add_test_alerts(const TempInstall &inst)
{
    raise_alert(inst, "srv1", "2024/05/01 10:00:01.000", "from one");
    raise_alert(inst, "srv2", "2024/05/01 10:00:00.000", "from two");
}

struct CsvAlert {
    std::string time;
    std::string raw_time;
    std::string message;
};

// The records of a csv export, in output order.
std::vector<CsvAlert> csv_alerts(const std::string &out)
{
    static const std::regex row(R"re(^"[^"]*","([^"]*)","([^"]*)","[^"]*","[^"]*",(.*?)\r?$)re");
    static const std::regex msg(R"re("([^"]*)")re");
    std::vector<CsvAlert> alerts;
    std::istringstream is(out);
    std::string line;
    std::getline(is, line);  // header
    while (std::getline(is, line)) {
        std::smatch m, mm;
        if (!std::regex_match(line, m, row))
            continue;
        std::string cols = m[3].str();
        std::string text = std::regex_search(cols, mm, msg) ? mm[1].str() : "";
        alerts.push_back({m[1].str(), m[2].str(), text});
    }
    return alerts;
}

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

// The correction the summary shows for a server; INT_MIN when missing.
long long summary_value(const std::string &err, const std::string &server)
{
    std::smatch m;
    std::regex re("(^|\\n)" + server + " *: *([+-][0-9]+) ms");
    return std::regex_search(err, m, re) ? std::stoll(m[2].str()) : INT_MIN;
}

}  // namespace

TEST(ClockCorrection, CorrectionsFollowTheServersClocks)
{
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ApiDaemon d2(inst, "srv2", -1500, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}}));
    add_test_alerts(inst);

    // The local server is the one whose name is the host name without its
    // domain; the other server's correction is relative to it.
    struct Case {
        const char *host;
        long long srv1;
        long long srv2;
    };
    const Case cases[] = {{"srv1.example.com", 0, 1500}, {"srv1", 0, 1500}, {"srv2", -1500, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, as_host(c.host));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find("[Time correction]"), std::string::npos) << r.err;
        EXPECT_NEAR(summary_value(r.err, "srv1"), c.srv1, 50) << r.err;
        EXPECT_NEAR(summary_value(r.err, "srv2"), c.srv2, 50) << r.err;
        EXPECT_NE(r.err.find("Command succeeded.\n"), std::string::npos);

        std::vector<CsvAlert> alerts = csv_alerts(r.out);
        ASSERT_EQ(alerts.size(), 2u) << r.out;
        // Sorted oldest first by the corrected times: srv2's alert now follows.
        EXPECT_EQ(alerts[0].message, "from one");
        EXPECT_EQ(alerts[1].message, "from two");
        EXPECT_NEAR(utc_ms(alerts[0].time) - utc_ms(alerts[0].raw_time), c.srv1, 50);
        EXPECT_NEAR(utc_ms(alerts[1].time) - utc_ms(alerts[1].raw_time), c.srv2, 50);
    }
    std::string log = inst.log("alttrace");
    EXPECT_EQ(count_of(log, "INFO get_latest_srvtimes"), 3u);
    EXPECT_EQ(count_of(log, "myhostname: srv1"), 2u);
    EXPECT_EQ(count_of(log, "SRVTIME: "), 6u);
}

TEST(ClockCorrection, HostNameMustNameExactlyOneServer)
{
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ApiDaemon d2(inst, "srv2", 0, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}}));
    add_test_alerts(inst);
    // A server name only matches byte for byte.
    for (const char *host : {"nosuch", "SRV1", "srv", "srv1x.example.com"}) {
        SCOPED_TRACE(host);
        inst.write_file("log/alttrace.log", "");
        RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, as_host(host));
        EXPECT_EQ(r.exit_code, 83);
        EXPECT_EQ(r.fixed_err(), GETTMCORR);
        EXPECT_EQ(r.out, "");
        std::string log = inst.log("alttrace");
        EXPECT_EQ(count_of(log, "ERROR get_latest_time_correction_values"), 3u) << log;
        EXPECT_EQ(lines_with(log, "myhostname is not unique(0)").size(), 1u);
        EXPECT_EQ(lines_with(log, ")  srv1").size(), 1u);
        EXPECT_EQ(lines_with(log, ")  srv2").size(), 1u);
        EXPECT_EQ(lines_with(log, "get_latest_time_correction_values(2) failed").size(), 1u);

        // Without "-c now" the host name does not matter.
        RunResult plain = run(inst, "vekalttrace", {"--print"}, as_host(host));
        EXPECT_EQ(plain.exit_code, 0) << plain.err;
    }
}

TEST(ClockCorrection, UnreadableClockFailsOnlyWithCorrectionFromClocks)
{
    VEK_NOT_UNDER_WINE("it bounds a whole run by 900 ms, about what Wine takes to start a program");
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ClosedPort down;
    SilentListener stalled;
    struct Case {
        const char *what;
        std::string address;
        const char *code;
        bool waits;
    };
    const Case cases[] = {
        {"daemon down", down.address(), "failed(0x00000008)", false},
        {"daemon that never answers", stalled.address(), "failed(0x00000009)", true},
    };
    add_test_alerts(inst);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, c.address}}, 2));
        inst.write_file("log/alttrace.log", "");
        auto start = std::chrono::steady_clock::now();
        RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, as_host("srv1"));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exit_code, 83);
        EXPECT_EQ(r.fixed_err(), GETTMCORR);
        EXPECT_EQ(r.out, "");
        // The configured time-out of 2 s bounds the wait.
        EXPECT_LT(took, std::chrono::seconds(8));
        if (c.waits) {
            EXPECT_GE(took, std::chrono::milliseconds(1900));
        }
        std::string log = inst.log("alttrace");
        EXPECT_EQ(lines_with(log, std::string("apiclw_srvtimeinfo_get(srv1) ") + c.code).size(), 1u) << log;
        EXPECT_EQ(lines_with(log, "get_latest_time_correction_values(2) failed").size(), 1u);
        EXPECT_EQ(count_of(log, "SRVTIME: "), 0u);
        // The server that failed is named, in the trace log and to the user,
        // with how to go on without its clock.
        EXPECT_EQ(lines_with(log, "server srv2 (" + c.address + ") " + c.code).size(), 1u) << log;
        ASSERT_EQ(r.reasons().size(), 4u) << r.err;
        EXPECT_NE(r.reasons()[0].find("srv2 (" + c.address + ")"), std::string::npos) << r.err;
        EXPECT_NE(r.reasons()[1].find("type the corrections with -c"), std::string::npos) << r.err;
        EXPECT_EQ(r.reasons()[2], "the corrections measured for the servers that answered: srv1 0 ms (this host)");
        EXPECT_EQ(r.reasons()[3], "ready to type, with X replaced by the correction of srv2: -c 0,X");

        // Runs that need no clock never ask one, so a server that is down or
        // never answers costs them nothing: without -c, with typed
        // corrections, and reading an export back.
        inst.write_file("log/alttrace.log", "");
        start = std::chrono::steady_clock::now();
        RunResult plain = run(inst, "vekalttrace", {"--print"}, as_host("srv1"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_EQ(plain.exit_code, 0) << plain.err;
        std::vector<CsvAlert> alerts = csv_alerts(plain.out);
        ASSERT_EQ(alerts.size(), 2u);
        EXPECT_EQ(alerts[0].time, alerts[0].raw_time);
        EXPECT_EQ(alerts[1].time, alerts[1].raw_time);

        start = std::chrono::steady_clock::now();
        RunResult typed = run(inst, "vekalttrace", {"-c", "0,1500", "-o", inst.path("export.csv")}, as_host("srv1"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_EQ(typed.exit_code, 0) << typed.err;

        start = std::chrono::steady_clock::now();
        RunResult back = run(inst, "vekalttrace", {"-i", inst.path("export.csv"), "-c", "0,0", "--print"},
                             as_host("srv1"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        EXPECT_EQ(back.exit_code, 0) << back.err;
        EXPECT_EQ(count_of(inst.log("alttrace"), "get_latest_srvtimes"), 0u);
    }
}

TEST(ClockCorrection, ClocksTwentyFiveDaysApartOverflow)
{
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ApiDaemon d2(inst, "srv2", -25 * DAY_MS, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}}));
    add_test_alerts(inst);
    RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, as_host("srv1"));
    EXPECT_EQ(r.exit_code, 83);
    EXPECT_EQ(r.fixed_err(), GETTMCORR);
    std::string log = inst.log("alttrace");
    EXPECT_EQ(lines_with(log, "ERROR get_latest_time_correction_values").size(), 1u) << log;
    EXPECT_EQ(lines_with(log,
                         ") vektime_diff() failed(4). The difference value has overflowed or underflowed. "
                         "Supports differences up to about 24 days.")
                  .size(),
              1u);
    EXPECT_EQ(count_of(log, "SRVTIME: "), 2u);
}

TEST(ClockCorrection, TimeOutOfZeroKeepsTheDefault)
{
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ApiDaemon d2(inst, "srv2", -1500, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}}, 0));
    add_test_alerts(inst);
    RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, as_host("srv1"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NEAR(summary_value(r.err, "srv2"), 1500, 50) << r.err;
    std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("api_timeout: 0"), std::string::npos);
    EXPECT_EQ(log.find("apicl_settout"), std::string::npos);
}

TEST(ClockCorrection, OneServerReadsNoClock)
{
    TempInstall inst;
    // No API address at all: with one server no clock is read.
    inst.write_conf(alttrace_conf({{"srv1", 0, ""}}));
    raise_alert(inst, "srv1", "2024/05/01 10:00:01.000", "from one");
    RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, as_host("elsewhere"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(summary_value(r.err, "srv1"), 0);
    std::vector<CsvAlert> alerts = csv_alerts(r.out);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].time, alerts[0].raw_time);
    std::string log = inst.log("alttrace");
    EXPECT_EQ(log.find("get_latest_srvtimes"), std::string::npos);
    EXPECT_EQ(log.find("myhostname"), std::string::npos);
}

// Without a usable cluster key no clock can be checked: "-c now" ends with
// 83 and says how to create or fix the key. A run without "-c now" reads
// no clock, so the key does not concern it: it succeeds without a word about
// it.
TEST(ClockCorrection, MissingOrOpenKeyEndsCorrectionWithAReason)
{
    VEK_NOT_UNDER_WINE("Windows names the key's access list where Linux names its mode");
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ApiDaemon d2(inst, "srv2", -1500, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}}));
    add_test_alerts(inst);
    const std::string key = inst.path("etc/vek.key");
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", [&] { unlink(key.c_str()); },
         "the cluster key " + key + " is missing; create it with vekapid --genkey and copy it to every server"},
        {"readable by its group",
         [&] {
             inst.write_key();
             chmod(key.c_str(), 0640);
         },
         "the cluster key " + key + " is readable by its group (mode 0640); run chmod 600 " + key +
             ", and make a new key with vekapid --genkey --force for every server if others may have read it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        inst.write_file("log/alttrace.log", "");
        RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, as_host("srv1"));
        EXPECT_EQ(r.exit_code, 83);
        EXPECT_EQ(r.err, GETTMCORR + "vekalttrace: " + c.reason + "\n");
        EXPECT_EQ(r.out, "");
        std::string log = inst.log("alttrace");
        EXPECT_EQ(lines_with(log, "apiclw_srvtimeinfo_get(srv1) failed(0x0000000c)").size(), 1u) << log;
        EXPECT_EQ(lines_with(log, c.reason).size(), 1u) << log;

        inst.write_file("log/alttrace.log", "");
        RunResult plain = run(inst, "vekalttrace", {"--print"}, as_host("srv1"));
        EXPECT_EQ(plain.exit_code, 0) << plain.err;
        EXPECT_EQ(plain.err, "Command succeeded.\nvekalttrace: 2 alerts written to standard output\n");
        EXPECT_EQ(inst.log("alttrace").find("apiclw_srvtimeinfo_get"), std::string::npos);
    }
}

namespace {

// The value a reason line gives for a server ("srv3 -2000 ms"), or for the
// item at a position of the ready -c value; INT_MIN when it is not there.
long long reason_value(const std::string &line, const std::string &server)
{
    std::smatch m;
    std::regex re("[:,] " + server + " ([+-]?[0-9]+) ms");
    return std::regex_search(line, m, re) ? std::stoll(m[1].str()) : INT_MIN;
}

std::vector<std::string> ready_items(const std::string &line)
{
    std::vector<std::string> items;
    size_t at = line.rfind("-c ");
    if (at == std::string::npos)
        return items;
    std::istringstream list(line.substr(at + 3));
    for (std::string item; std::getline(list, item, ',');)
        items.push_back(item);
    return items;
}

}  // namespace

// "now" for single servers of a -c list: those are measured, the others
// typed, and each measured value joins the typed value of this host's
// server, so that all stand on that server's corrected clock.
TEST(ClockCorrection, MixedListMeasuresTheServersOfNow)
{
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ApiDaemon d2(inst, "srv2", -1500, env_for("x"));
    ApiDaemon d3(inst, "srv3", 2000, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    ASSERT_GT(d3.port(), 0);
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}, {"srv3", 2, d3.address()}}));
    add_test_alerts(inst);
    struct Case {
        const char *host;
        const char *list;
        long long srv1, srv2, srv3;
    } cases[] = {
        {"srv1", "0,now,now", 0, 1500, -2000},
        {"srv1", "NOW|Now|now", 0, 1500, -2000},
        {"srv1", "+1s,now,+5s", 1000, 2500, 5000},
        {"srv1", "now,-250,now", 0, -250, -2000},
        // Relative to srv2's clock, which runs 1.5 s late, moved on by 700 ms.
        {"srv2", "now,+700,now", -800, 700, -2800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.list);
        RunResult r = run(inst, "vekalttrace", {"-c", c.list, "--print"}, as_host(c.host));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NEAR(summary_value(r.err, "srv1"), c.srv1, 50) << r.err;
        EXPECT_NEAR(summary_value(r.err, "srv2"), c.srv2, 50) << r.err;
        EXPECT_NEAR(summary_value(r.err, "srv3"), c.srv3, 50) << r.err;
        // The typed values are exact.
        std::string list = c.list;
        std::replace(list.begin(), list.end(), '|', ',');
        std::istringstream items(list);
        int k = 0;
        for (std::string item; std::getline(items, item, ','); ++k) {
            long long want[] = {c.srv1, c.srv2, c.srv3};
            std::string server = "srv" + std::to_string(k + 1);
            if (item.find_first_of("nN") == std::string::npos) {
                EXPECT_EQ(summary_value(r.err, server), want[k]) << server;
            }
        }
        std::vector<CsvAlert> alerts = csv_alerts(r.out);
        ASSERT_EQ(alerts.size(), 2u) << r.out;
    }
    // The clocks are read as for -c now, and this host must be a server.
    std::string log = inst.log("alttrace");
    EXPECT_EQ(count_of(log, "SRVTIME: "), 3u * 5u);
    RunResult r = run(inst, "vekalttrace", {"-c", "0,now,now", "--print"}, as_host("nosuch"));
    EXPECT_EQ(r.exit_code, 83);
    EXPECT_EQ(r.fixed_err(), GETTMCORR);
    EXPECT_NE(inst.log("alttrace").find("myhostname is not unique(0)"), std::string::npos);
    // A list without now reads no clock.
    inst.write_file("log/alttrace.log", "");
    r = run(inst, "vekalttrace", {"-c", "0,1500,-2000", "--print"}, as_host("nosuch"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(inst.log("alttrace"), "get_latest_srvtimes"), 0u);
}

// A server that does not answer still ends the run with 83, and the lines
// after the message give what was measured of the others and a -c value to
// type, with X where the missing value goes; a typed server that does not
// answer leaves no X.
TEST(ClockCorrection, MissingServerLeavesTheMeasuredValuesToType)
{
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ApiDaemon d3(inst, "srv3", 2000, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d3.port(), 0);
    ClosedPort down;
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, down.address()}, {"srv3", 2, d3.address()}}));
    add_test_alerts(inst);
    struct Case {
        const char *host;
        const char *list;
        std::string measured;                // the line of the measured values, up to srv3's value
        long long srv3;                      // srv3's value there; INT_MIN: none
        std::vector<std::string> ready;      // the items of the ready value, "~" where srv3's value goes
        const char *ready_lead;
    } cases[] = {
        {"srv1", "now", "the corrections measured for the servers that answered: srv1 0 ms (this host), srv3",
         -2000, {"0", "X", "~"}, "ready to type, with X replaced by the correction of srv2: -c "},
        {"srv1", "+1s,now,now", "the corrections measured for the servers that answered: srv3", -1000,
         {"+1000", "X", "~"}, "ready to type, with X replaced by the correction of srv2: -c "},
        {"srv1", "0,+1h,now", "the corrections measured for the servers that answered: srv3", -2000,
         {"0", "+3600000", "~"}, "ready to type, with these values: -c "},
        {"srv3", "now", "the corrections measured for the servers that answered: srv1", 0, {"~", "X", "0"},
         "ready to type, with X replaced by the correction of srv2: -c "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.list);
        RunResult r = run(inst, "vekalttrace", {"-c", c.list, "--print"}, as_host(c.host));
        EXPECT_EQ(r.exit_code, 83);
        EXPECT_EQ(r.fixed_err(), GETTMCORR);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> reasons = r.reasons();
        ASSERT_EQ(reasons.size(), 4u) << r.err;
        EXPECT_NE(reasons[0].find("srv2 (" + down.address() + ") could not be asked for its clock"),
                  std::string::npos);
        EXPECT_EQ(reasons[2].substr(0, c.measured.size()), c.measured) << reasons[2];
        // srv3's clock runs 2 s ahead; from srv3, srv1's runs 2 s late.
        const char *other = std::string(c.host) == "srv3" ? "srv1" : "srv3";
        long long value = reason_value(reasons[2], other);
        EXPECT_NEAR(value, std::string(c.host) == "srv3" ? 2000 : c.srv3, 50) << reasons[2];
        EXPECT_EQ(reasons[3].substr(0, strlen(c.ready_lead)), c.ready_lead) << reasons[3];
        std::vector<std::string> items = ready_items(reasons[3]);
        ASSERT_EQ(items.size(), c.ready.size()) << reasons[3];
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i], c.ready[i] == "~" ? (value > 0 ? "+" : "") + std::to_string(value) : c.ready[i])
                << reasons[3];
    }
    // Without this host's own clock nothing can be measured: no such lines.
    ClosedPort also_down;
    inst.write_conf(
        alttrace_conf({{"srv1", 0, also_down.address()}, {"srv2", 1, down.address()}, {"srv3", 2, d3.address()}}));
    RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, as_host("srv1"));
    EXPECT_EQ(r.exit_code, 83);
    ASSERT_EQ(r.reasons().size(), 3u) << r.err;
    EXPECT_NE(r.reasons()[2].find("to go on without their clock"), std::string::npos) << r.err;
}

namespace {

// The uncertainty the line after the result gives a server; -1 when missing.
long long uncertainty_of(const std::string &line, const std::string &server)
{
    std::smatch m;
    std::regex re("(within |, )" + server + " " + plus_minus_re() + "([0-9]+) ms");
    return std::regex_search(line, m, re) ? std::stoll(m[2].str()) : -1;
}

}  // namespace

// A measured correction says how far it may be off: on the line after the
// result message, before the others, and in the page's Correction column,
// while the summary's own lines stay as they are. The trace log has every
// answer taken. With a -c list only the measured servers are named.
TEST(ClockCorrection, UncertaintyIsShownAfterTheResultAndOnThePage)
{
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ApiDaemon d2(inst, "srv2", -1500, env_for("x"));
    ApiDaemon d3(inst, "srv3", 2000, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    ASSERT_GT(d2.port(), 0);
    ASSERT_GT(d3.port(), 0);
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}, {"srv3", 2, d3.address()}}));
    add_test_alerts(inst);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> named;  // the servers the line names, in order
    };
    const Case cases[] = {
        {{"-c", "now"}, {"srv1", "srv2", "srv3"}},
        {{"-c", "now", "--convert-zones", "--timezone", "UTC"}, {"srv1", "srv2", "srv3"}},
        {{"-c", "0,now,+2s"}, {"srv2"}},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        inst.write_file("log/alttrace.log", "");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "html", "-o", inst.path("page.html")});
        RunResult r = run(inst, "vekalttrace", args, as_host("srv1"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The summary as ever: no uncertainty in its lines.
        static const std::regex summary_line("^srv[123]: +[+-][0-9]+ ms( \\([^)]*\\))?$");
        std::string fixed = r.fixed_err();
        size_t at = fixed.find("[Time correction]\n");
        ASSERT_NE(at, std::string::npos) << r.err;
        std::istringstream lines(fixed.substr(at + 18));
        for (int k = 0; k < 3; ++k) {
            std::string line;
            std::getline(lines, line);
            EXPECT_TRUE(std::regex_match(line, summary_line)) << line;
        }
        ASSERT_FALSE(r.reasons().empty()) << r.err;
        const std::string first = r.reasons()[0];
        std::string expected_shape = "^measured corrections within ";
        for (size_t i = 0; i < c.named.size(); ++i)
            expected_shape += (i > 0 ? ", " : "") + c.named[i] + " " + plus_minus_re() + "[0-9]+ ms";
        EXPECT_TRUE(std::regex_match(first, std::regex(expected_shape + "$"))) << first;
        // Each well within the default bound, and the others' at least this
        // host's own.
        long long own = uncertainty_of(first, "srv1");
        for (const std::string &server : c.named) {
            long long u = uncertainty_of(first, server);
            EXPECT_GE(u, 1) << server;
            EXPECT_LE(u, 250) << server;
            if (server != "srv1" && own > 0) {
                EXPECT_GE(u, own) << server;
            }
        }
        if (c.named.size() == 3) {
            EXPECT_LE(std::llabs(summary_value(r.err, "srv2") - 1500), uncertainty_of(first, "srv2")) << r.err;
            EXPECT_LE(std::llabs(summary_value(r.err, "srv3") + 2000), uncertainty_of(first, "srv3")) << r.err;
        }
        // The page's Correction column: the value, then how far it may be off.
        std::string page = inst.read_file("page.html");
        for (const std::string &server : {std::string("srv1"), std::string("srv2"), std::string("srv3")}) {
            bool measured = std::find(c.named.begin(), c.named.end(), server) != c.named.end();
            std::regex cell("<td>" + server + "</td>.*?<td>[+-][0-9]+ ms &plusmn;([0-9]+) ms( \\([^)]*\\))?</td>");
            std::smatch m;
            EXPECT_EQ(std::regex_search(page, m, cell), measured) << server;
            if (measured) {
                EXPECT_EQ(std::stoll(m[1].str()), uncertainty_of(first, server)) << server;
            }
        }
        // Every answer taken, and the one chosen of each server.
        std::string log = inst.log("alttrace");
        for (const char *server : {"srv1", "srv2", "srv3"}) {
            std::vector<std::string> taken = lines_with(log, std::string("(") + server + ") ");
            size_t readings = 0;
            for (const std::string &line : taken)
                readings += line.find("SRVREADING: ") != std::string::npos ? 1 : 0;
            EXPECT_GE(readings, 1u) << server << "\n" << log;
            EXPECT_LE(readings, 8u) << server;
            EXPECT_EQ(lines_with(log, std::string("SRVREADING: ") + server + " read as ").size(), 1u) << server;
        }
        EXPECT_EQ(count_of(log, ", chosen"), 3u) << log;
    }
}

// A correction more uncertain than --max-uncertainty ends the run with 83:
// the reason names the server, how far it may be off and the option, and
// gives the values measured ready to type, as for a server that does not
// answer. srv2 answers every request after 300 ms, so its correction may be
// off by some 150 ms.
TEST(ClockCorrection, TooUncertainCorrectionIsRefused)
{
    TempInstall inst;
    ApiDaemon d1(inst, "srv1", 0, env_for("x"));
    ASSERT_GT(d1.port(), 0);
    SessionServer slow(live_reply(inst.key(), "srv2", -1500), [](int) { return Step{300}; });
    inst.write_conf(alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, slow.address()}}));
    add_test_alerts(inst);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char *ready;  // the start of the ready line
    };
    const Case cases[] = {
        {{"-c", "now", "--max-uncertainty", "100"}, 83, "ready to type, with these values: -c 0,"},
        {{"-c", "now", "--max-uncertainty", "100ms", "--convert-zones"}, 83, "ready to type, with these values: -c 0,"},
        {{"-c", "+1s,now", "--max-uncertainty", "1m"}, 0, nullptr},
        {{"-c", "+1s,now", "--max-uncertainty", "50"}, 83, "ready to type, with these values: -c +1000,"},
        {{"-c", "now"}, 0, nullptr},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        inst.write_file("log/alttrace.log", "");
        std::vector<std::string> args = c.args;
        args.push_back("--print");
        RunResult r = run(inst, "vekalttrace", args, as_host("srv1"));
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        std::vector<std::string> reasons = r.reasons();
        ASSERT_FALSE(reasons.empty()) << r.err;
        std::string log = inst.log("alttrace");
        if (c.exit_code == 0) {
            long long u = uncertainty_of(reasons[0], "srv2");
            EXPECT_GE(u, 150) << reasons[0];
            EXPECT_LE(u, 250) << reasons[0];
            EXPECT_EQ(lines_with(log, c.args.size() > 2 ? "max_uncertainty        : 60000 ms"
                                                         : "max_uncertainty        : 250 ms")
                          .size(),
                      1u)
                << log;
            continue;
        }
        EXPECT_EQ(r.fixed_err(), GETTMCORR);
        EXPECT_EQ(r.out, "");
        static const std::regex refused("^the correction of srv2 may be off by " + plus_minus_re() +
                                        "([0-9]+) ms, more than "
                                        "--max-uncertainty ([0-9]+) ms allows: its fastest clock answer took "
                                        "([0-9]+)\\.[0-9] ms to come back, this host's [0-9]+\\.[0-9] ms; run again "
                                        "when the servers and the network are less busy, or raise --max-uncertainty$");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(reasons[0], m, refused)) << r.err;
        EXPECT_GE(std::stoll(m[1].str()), 150);
        EXPECT_LT(std::stoll(m[2].str()), std::stoll(m[1].str()));
        EXPECT_GE(std::stoll(m[3].str()), 300);
        ASSERT_EQ(reasons.size(), 3u) << r.err;
        EXPECT_EQ(reasons[1].find("the "), 0u) << reasons[1];
        EXPECT_EQ(reasons[2].substr(0, strlen(c.ready)), c.ready) << reasons[2];
        // The value measured, however uncertain, is what the ready line offers.
        std::vector<std::string> items = ready_items(reasons[2]);
        ASSERT_EQ(items.size(), 2u) << reasons[2];
        long long offered = std::stoll(items[1]) - std::stoll(items[0] == "0" ? "0" : items[0]);
        EXPECT_LE(std::llabs(offered - 1500), std::stoll(m[1].str())) << reasons[2];
        EXPECT_EQ(lines_with(log, "time correction value of srv2 too uncertain(").size(), 1u) << log;
        EXPECT_EQ(count_of(log, "SRVTIME: "), 2u);
    }

    // Several servers too uncertain share one line, and the ready value
    // still follows it.
    SessionServer slow3(live_reply(inst.key(), "srv3", 2000), [](int) { return Step{300}; });
    inst.write_conf(
        alttrace_conf({{"srv1", 0, d1.address()}, {"srv2", 1, slow.address()}, {"srv3", 2, slow3.address()}}));
    RunResult r = run(inst, "vekalttrace", {"-c", "now", "--max-uncertainty", "100", "--print"}, as_host("srv1"));
    EXPECT_EQ(r.exit_code, 83) << r.err;
    std::vector<std::string> reasons = r.reasons();
    ASSERT_EQ(reasons.size(), 3u) << r.err;
    static const std::regex both("^the corrections of srv2 \\(" + plus_minus_re() +
                                 "[0-9]+ ms, its fastest answer in [0-9]+\\.[0-9] ms\\) and srv3 \\(" +
                                 plus_minus_re() + "[0-9]+ ms, its fastest answer in [0-9]+\\.[0-9] ms\\) may "
                                 "be off by more than --max-uncertainty 100 ms allows, this host's fastest clock "
                                 "answer taking [0-9]+\\.[0-9] ms; run again when the servers and the network are "
                                 "less busy, or raise --max-uncertainty$");
    EXPECT_TRUE(std::regex_match(reasons[0], both)) << reasons[0];
    EXPECT_EQ(ready_items(reasons[2]).size(), 3u) << reasons[2];
}
