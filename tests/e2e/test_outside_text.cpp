// Text of outside origin in what a person reads: C1 control characters
// (CSI U+009B, OSC U+009D) and a right-to-left override that arrive in a
// clock answer, an imported RawTime and an imported server name are shown
// escaped in the reason line and the trace log, as C0 controls always were;
// in code page 1252, whose 0x80 and 0x96 are a euro sign and a dash, those
// bytes stay as they are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "apid_fixture.h"
#include "testenv.h"

using namespace vektest;

namespace {

const char *const CSI = "\xc2\x9b";
const char *const OSC = "\xc2\x9d";
const char *const RLO = "\xe2\x80\xae";

std::string two_servers(const std::string &a_api = "", const std::string &b_api = "")
{
    return conf_xml({{"a", 0, a_api}, {"b", 1, b_api}},
                    "  <alttrace><log><level>16</level></log><apito>2</apito>"
                    "<alert><retry>0</retry><interval>10</interval></alert></alttrace>\n");
}

const std::string HEADER = "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n";

std::string flat_record(const std::string &raw_time, const std::string &server)
{
    return "\"Error\",\"2026/03/01 10:00:00.000\",\"" + raw_time + "\",\"" + server + "\",\"mod\",\"1\",\"msg\"\n";
}

// True when a line after the result message holds text.
bool has_reason(const RunResult &r, const std::string &text)
{
    for (const std::string &line : r.reasons())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

RunOptions in_locale(const std::string &locale)
{
    RunOptions o;
    o.env = {{"LC_ALL", locale}, {"TZ", "UTC"}, {"VEK_HOSTNAME", "a"}};
    return o;
}

// The three ways in: each case runs vekalttrace and names what its reason
// line and its trace log must hold, the C1 controls shown as \xc2\x9b and
// \xc2\x9d and the override as \u202e in the reason line (where the log
// keeps it: the log escapes control characters only).
TEST(OutsideText, C1ControlsAreShownInTheReasonLineAndTheTraceLog)
{
    VEK_NOT_UNDER_WINE("the values are UTF-8, and Wine's ANSI code page is 1252, never 65001");
    const std::string hostile = std::string("x") + CSI + "2J" + OSC + "0;t" + RLO + "y";
    const std::string in_reason = "x\\xc2\\x9b2J\\xc2\\x9d0;t\\u202ey";
    const std::string in_log = std::string("x\\xc2\\x9b2J\\xc2\\x9d0;t") + RLO + "y";

    // A clock answer: b's daemon answers under a name of its own, signed
    // with the cluster key, so that only the name is wrong.
    {
        TempInstall inst;
        FakeServer a(signed_reply(inst.key(), "a", "2026/03/01 10:00:00.000"));
        FakeServer b(signed_reply(inst.key(), hostile, "2026/03/01 10:00:00.000"));
        ASSERT_GT(a.port(), 0);
        ASSERT_GT(b.port(), 0);
        inst.write_conf(two_servers(a.address(), b.address()));
        add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "one"}});
        RunResult r = run(inst, "vekalttrace", {"-c", "now", "--print"}, in_locale("C"));
        EXPECT_EQ(r.exit_code, 83) << r.err;
        EXPECT_TRUE(has_reason(r, "b (" + b.address() + ") could not be asked for its clock: answered as " +
                                      in_reason + ", not as b"))
            << r.err;
        const std::string log = inst.log("alttrace");
        EXPECT_EQ(lines_with(log, "server b (" + b.address() + ") failed(0x0000000b): answered as " + in_log +
                                      ", not as b")
                      .size(),
                  1u)
            << log;
        EXPECT_EQ(r.err.find(CSI), std::string::npos);
        EXPECT_EQ(r.err.find(RLO), std::string::npos);
        EXPECT_EQ(log.find(CSI), std::string::npos);
    }

    // An imported RawTime and an imported server name.
    struct Case {
        const char *what;
        std::string record;
        std::string reason;
        std::string log;
    };
    const Case cases[] = {
        {"RawTime", flat_record("2026/03/01 10:00" + hostile, "a"),
         "its RawTime \"2026/03/01 10:00" + in_reason + "\" is no valid time",
         "record not read. line_no: 2, reason: its RawTime \"2026/03/01 10:00" + in_log + "\""},
        {"server name", flat_record("2026/03/01 10:00:00.000", hostile),
         "its server \"" + in_reason + "\" is not in the configuration",
         "record not read. line_no: 2, reason: its server \"" + in_log + "\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempInstall inst;
        inst.write_conf(two_servers());
        inst.write_file("in.csv", HEADER + c.record + flat_record("2026/03/01 10:00:01.000", "b"));
        RunResult r = run(inst, "vekalttrace", {"-i", inst.path("in.csv"), "--print"}, in_locale("C"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> reasons = r.reasons();
        ASSERT_FALSE(reasons.empty()) << r.err;
        EXPECT_NE(reasons[0].find(c.reason), std::string::npos) << reasons[0];
        EXPECT_EQ(r.err.find(CSI), std::string::npos);
        EXPECT_EQ(r.err.find(OSC), std::string::npos);
        EXPECT_EQ(r.err.find(RLO), std::string::npos);
        const std::string log = inst.log("alttrace");
        EXPECT_EQ(lines_with(log, c.log).size(), 1u) << log;
        EXPECT_EQ(log.find(CSI), std::string::npos);
        EXPECT_EQ(log.find(OSC), std::string::npos);
    }
}

// In code page 1252 the bytes 0x80 and 0x96 are a euro sign and an en
// dash, and 0x9B a quotation mark: none is a control, so an imported
// RawTime keeps them in the reason line and the trace log, where its C0
// control still shows as \x1b. Wine's ANSI code page under an English
// locale is 1252; on Linux the locale is built for the test.
TEST(OutsideText, CodePage1252TextKeepsItsBytes)
{
    TempInstall inst;
    RunOptions opts = in_locale("en_US.UTF-8");
    if (!on_wine) {
        const std::string dir = inst.path("locale");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string cmd = "localedef -i en_US -f CP1252 " + dir + "/en_US.CP1252 >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            GTEST_SKIP() << "cannot build an en_US.CP1252 locale here";
        opts = in_locale("en_US.CP1252");
        opts.env["LOCPATH"] = dir;
    }
    inst.write_conf(two_servers());
    const std::string text = "\x80 \x96 \x9b\x1b";
    inst.write_file("in.csv", HEADER + flat_record("2026/03/01 10:00" + text, "a") +
                                  flat_record("2026/03/01 10:00:01.000", "b"));
    RunResult r = run(inst, "vekalttrace", {"-i", inst.path("in.csv"), "--print"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> reasons = r.reasons();
    ASSERT_FALSE(reasons.empty()) << r.err;
    EXPECT_NE(reasons[0].find("its RawTime \"2026/03/01 10:00\x80 \x96 \x9b\\x1b\" is no valid time"),
              std::string::npos)
        << reasons[0];
    EXPECT_EQ(lines_with(inst.log("alttrace"), "reason: its RawTime \"2026/03/01 10:00\x80 \x96 \x9b\\x1b\"").size(),
              1u)
        << inst.log("alttrace");
}

} // namespace
