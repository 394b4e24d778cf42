// The summary of the demo's alerts through the built program, held against
// the json export of the same run by tests/e2e/check_summary.py, which
// computes every count, time, ranking and histogram row again with Python's
// own modules: in a UTF-8 locale and in the C locale, with and without
// corrections, zones converted in ISO 8601, filters, no alert kept, off a
// terminal (80 columns) and on pseudo-terminals of other widths, with colour.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

const std::string RED = "\x1b[31m", RESET = "\x1b[0m";

class SummaryOfTheDemo : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst_.write_conf(conf_xml({{"node1", 0, ""}, {"node2", 1, ""}, {"node3", 2, ""}},
                                  "  <alttrace><alert><retry>0</retry><interval>0</interval></alert></alttrace>\n"));
        // The demo's own alerts: 300 routine checks, then a failover.
        RunResult demo = run(inst_, "/bin/bash", {std::string(VEK_SOURCE_DIR) + "/scripts/demo-alerts.sh"});
        ASSERT_EQ(demo.exit_code, 0) << demo.err;
        inst_.write_file("demo.tsv", demo.out);
        RunResult added = run(inst_, "vekalert", {"--file", inst_.program_path("demo.tsv")});
        ASSERT_EQ(added.exit_code, 0) << added.err;
    }

    RunResult alttrace(std::vector<std::string> args, const std::string &locale, const std::string &zone)
    {
        args.insert(args.begin(), {"-m", "max", "--print"});
        RunOptions opts;
        opts.env = {{"LC_ALL", locale}, {"TZ", zone}};
        RunResult r = run(inst_, "vekalttrace", args, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }

    // Runs the checker on a summary and the json of the same options.
    void holds(const std::string &summary, const std::string &json, int width, const std::string &what)
    {
        inst_.write_file("summary.txt", summary);
        inst_.write_file("export.json", json);
        RunResult c = run(inst_, "/usr/bin/python3",
                          {std::string(VEK_SOURCE_DIR) + "/tests/e2e/check_summary.py", inst_.path("summary.txt"),
                           inst_.path("export.json"), std::to_string(width), "node1,node2,node3"});
        EXPECT_EQ(c.exit_code, 0) << what << "\n" << c.out << c.err << "\n" << summary;
        EXPECT_NE(c.out.find(" 0 checks failed"), std::string::npos) << what << "\n" << c.out << c.err;
    }

    TempInstall inst_;
    ScopedEnv no_color_{"NO_COLOR", nullptr};
    ScopedEnv columns_{"COLUMNS", nullptr};
};

struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *zone;
};

const Case CASES[] = {
    {"as written", {}, "UTC"},
    {"corrected", {"-c", "0,+1500,-9h4m"}, "UTC"},
    {"zones converted, ISO 8601",
     {"--convert-zones", "--timezone", "UTC UTC Asia/Tokyo", "--time-format", "iso"},
     "Europe/Berlin"},
    {"two servers' errors and warnings", {"-c", "0,+1500,-9h4m", "--server", "node2,node3", "--type", "e,w"}, "UTC"},
    {"a window", {"-c", "0,+1500,-9h4m", "--since", "2026/12/16 08:00:30", "--until", "2026/12/16 08:01:05"}, "UTC"},
    {"nothing kept", {"--grep", "no such message"}, "UTC"},
};

} // namespace

// Off a terminal the summary is 80 columns wide: eight blocks in a UTF-8
// locale, the digits of tenths and ! under the errors in the C locale, whose
// summary of ASCII alerts holds no byte beyond ASCII.
TEST_F(SummaryOfTheDemo, HoldsAgainstTheJsonOfTheSameRun)
{
    for (const std::string locale : {"C.UTF-8", "C"}) {
        if (locale != "C" && on_wine)
            continue;  // Wine's ANSI code page is 1252, never 65001
        for (const Case &c : CASES) {
            const std::string what = std::string(c.what) + " in " + locale;
            SCOPED_TRACE(what);
            std::vector<std::string> summary_args = c.args, json_args = c.args;
            summary_args.insert(summary_args.end(), {"--format", "summary"});
            json_args.insert(json_args.end(), {"--format", "json"});
            RunResult s = alttrace(summary_args, locale, c.zone);
            RunResult j = alttrace(json_args, locale, c.zone);
            holds(s.out, j.out, 80, what);
            EXPECT_EQ(s.fixed_err(), j.fixed_err());
            EXPECT_EQ(s.reasons(), j.reasons());
            const bool beyond_ascii = std::any_of(s.out.begin(), s.out.end(), [](char ch) {
                return static_cast<unsigned char>(ch) >= 0x80;
            });
            const bool drawn = s.out.find("Alerts per ") != std::string::npos;
            EXPECT_EQ(beyond_ascii, locale != "C" && drawn) << s.out;
        }
    }
}

// On a terminal the summary takes the terminal's width, and without colour
// holds as it does off one; with colour the errors are red, their buckets
// too, and no ! line is needed.
TEST_F(SummaryOfTheDemo, TakesTheTerminalsWidth)
{
    VEK_NOT_UNDER_WINE("a pseudo-terminal is no Windows console");
    const std::vector<std::string> args = {"-m", "max", "-c", "0,+1500,-9h4m", "--print"};
    RunResult j = alttrace({"-c", "0,+1500,-9h4m", "--format", "json"}, "C.UTF-8", "UTC");
    for (unsigned short width : {50, 120, 200}) {
        SCOPED_TRACE(width);
        std::vector<std::string> plain = args;
        plain.insert(plain.end(), {"--format", "summary", "--color", "never"});
        std::string shown;
        RunResult r = run_on_terminal(inst_, plain, {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}}, shown, width);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        shown = std::regex_replace(shown, std::regex("\r\n"), "\n");
        holds(shown, j.out, width, "a terminal of " + std::to_string(width));
    }
    std::vector<std::string> coloured = args;
    coloured.insert(coloured.end(), {"--format", "summary"});
    std::string shown;
    RunResult r = run_on_terminal(inst_, coloured, {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}, {"TERM", "xterm"}}, shown, 100);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    shown = std::regex_replace(shown, std::regex("\r\n"), "\n");
    EXPECT_NE(shown.find(RED + "I/O error on /data (EIO). Resource group \"db\" degraded." + RESET),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(RED + "\xe2\x96"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('!'), std::string::npos) << shown;
    // The codes take no cell: every line, without them, fits the 100.
    std::istringstream lines(std::regex_replace(shown, std::regex("\x1b\\[(0|2|31|33)m"), ""));
    for (std::string line; std::getline(lines, line);) {
        size_t cells = std::count_if(line.begin(), line.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
        EXPECT_LE(cells, 100u) << line;
    }
}
