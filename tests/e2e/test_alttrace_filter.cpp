// The filter options of vekalttrace through the built program, on one small
// alert log of three servers: each option alone and combined, bounds exactly
// on an alert's time, a window on the corrected times, alerts that cannot be
// placed, an empty result in every format, relative times against the
// clock, the note on -m, the trace log, and every refusal with its reason.
//
// The outputs are compared with tests/expected/filter/. After a deliberate
// change of an output, rewrite them with
//   VEK_UPDATE_EXPECTED=1 build/tests/test_alttrace_filter
// and read the difference before committing it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

const std::string USAGE = "Usage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n";
const std::string INVALID = "Invalid option.\n" + USAGE;
const std::string SUCCEEDED = "Command succeeded.\n";

std::string conf()
{
    return conf_xml({{"node1", 0, ""}, {"node2", 1, ""}, {"node3", 2, ""}},
                    "  <alttrace><alert><retry>0</retry><interval>0</interval></alert><apito>1</apito></alttrace>\n");
}

// A failover minute told by three servers, with what the filter must tell
// apart: two dates, bounds that fall on alerts, every type and one code the
// command does not know, quotes in messages, a server outside the cluster and
// a time that cannot be read (both left out by the writers).
const std::vector<AlertRow> &fixture_alerts()
{
    static const std::vector<AlertRow> rows = {
        {"node1", "2026/12/15 23:59:58.500", "Heartbeat with node2 established.", "3", "vekhb", "1101"},
        {"node2", "2026/12/16 00:00:00.000", "Node manager started monitoring resources.", "3", "veknm", "2201"},
        {"node3", "2026/12/16 08:00:59.999", "Periodic check 100 passed.", "3", "vekmon", "5001"},
        {"node2", "2026/12/16 08:01:00.000", "Disk latency on /data above 500 ms.", "2", "vekdisk", "3105"},
        {"node2", "2026/12/16 08:01:01.900", "I/O error on /data (EIO). Resource group \"db\" degraded.", "1",
         "vekdisk", "3106"},
        {"node1", "2026/12/16 08:01:02.300", "Heartbeat from node2 late by 1200 ms.", "2", "vekhb", "1102"},
        {"node2", "2026/12/16 08:01:02.400", "Resource \"db\" failed. Stopping resource group.", "1", "veknm", "2210"},
        {"node1", "2026/12/16 08:01:02.800", "Takeover of resource group \"db\" started.", "3", "veknm", "2220"},
        {"node3", "2026/12/16 08:01:02.950", "Heartbeat from node2 late by 1400 ms.", "2", "vekhb", "1102"},
        {"node1", "2026/12/16 08:01:04.100", "Resource group \"db\" online on node1.", "3", "veknm", "2221"},
        {"node1", "2026/12/16 08:01:05.000", "A type this command does not know.", "9", "vekmon", "5002"},
        {"node3", "2026/12/16 08:02:00.000", "Daily alert summary sent.", "3", "vekalert", "4001"},
        {"nodeX", "2026/12/16 08:01:02.000", "I/O error on a server outside the cluster.", "1", "vekdisk", "3106"},
        {"node2", "garbage", "Disk check with no usable time.", "1", "vekdisk", "3107"},
    };
    return rows;
}

// The lines that say what the correction left out of a run that read the
// fixture's server outside the cluster and its unreadable time; html lists
// them apart instead.
std::vector<std::string> left_out_lines(const std::string &format)
{
    bool html = format == "html";
    return {std::string("1 alert of a server not in the configuration ") +
                (html ? "is listed as not placed on the timeline" : "was left out") + ": \"nodeX\" 1",
            std::string("1 alert ") + (html ? "is listed as not placed on the timeline" : "was left out") +
                ", since its time is no valid time (the first: \"garbage\" of node2); a valid time is "
                "YYYY/MM/DD hh:mm:ss.mmm with every field in its calendar range"};
}

class AlttraceFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst_.write_conf(conf());
        add_alerts(inst_, fixture_alerts());
    }

    RunResult alttrace(std::vector<std::string> args, const std::string &zone = "UTC")
    {
        RunOptions opts;
        opts.env = {{"TZ", zone}, {"LC_ALL", "C"}};
        return run(inst_, "vekalttrace", args, opts);
    }

    TempInstall inst_;
};

std::string ext_of(const std::string &format)
{
    if (format == "csv2")
        return "csv";
    if (format == "tsv2")
        return "tsv";
    if (format == "txt2" || format == "txt3" || format == "log" || format == "summary")
        return "txt";
    return format;
}

const char *const FORMATS[] = {"csv", "csv2", "tsv", "tsv2", "txt", "txt2", "txt3", "md", "json", "html", "log", "summary"};

struct FilterCase {
    const char *name;               // of the expected file, with the format's extension
    std::vector<std::string> args;  // --print and the format are added
    const char *format;
    const char *kept;               // the line that tells what was kept
    int written;
};

TEST_F(AlttraceFilter, CasesAgainstTheirExpectedOutputs)
{
    const FilterCase cases[] = {
        {"since", {"--since", "2026/12/16 08:01:02.300"}, "csv2",
         "7 of 14 alerts kept (time from 2026/12/16 08:01:02.300)", 7},
        // Before the first alert of the window; skipped alerts never pass a time bound.
        {"until", {"--until", "2026-12-16T08:01"}, "csv", "4 of 14 alerts kept (time up to 2026/12/16 08:01:00.000)",
         4},
        // Both bounds inclusive, each exactly on an alert's time.
        {"bounds-on-alerts", {"--since", "2026/12/16 08:01:00", "--until", "2026/12/16 08:01:04.100"}, "txt2",
         "7 of 14 alerts kept (time 2026/12/16 08:01:00.000 to 2026/12/16 08:01:04.100)", 7},
        {"around", {"--around", "2026/12/16 08:01:02.400", "--span", "500ms"}, "txt",
         "4 of 14 alerts kept (time 2026/12/16 08:01:01.900 to 2026/12/16 08:01:02.900)", 4},
        {"around-default-span", {"--around", "2026-12-16 08:01:00"}, "txt3",
         "10 of 14 alerts kept (time 2026/12/16 08:00:00.000 to 2026/12/16 08:02:00.000)", 10},
        // csv and tsv keep a message column per server: the file stays importable.
        {"server", {"--server", "node2"}, "tsv", "5 of 14 alerts kept (server node2)", 4},
        {"servers-types", {"--server", "NODE1,node3", "--type", "w,Info"}, "txt3",
         "7 of 14 alerts kept (server NODE1,node3; type warning, information)", 7},
        // The skipped alerts are judged by their fields: kept, but not written.
        {"type-error", {"--type", "error"}, "json", "4 of 14 alerts kept (type error)", 2},
        {"module", {"--module", "VEKDISK"}, "md", "4 of 14 alerts kept (module VEKDISK)", 2},
        {"grep", {"--grep", "\"db\" (failed|online)"}, "csv", "2 of 14 alerts kept (message matching \"\"db\" (failed|online)\")", 2},
        {"grep-case", {"--grep", "^heartbeat"}, "tsv2", "3 of 14 alerts kept (message matching \"^heartbeat\")", 3},
        {"corrected-errors-log", {"-c", "0,+1500,0", "--type", "e"}, "log", "4 of 14 alerts kept (type error)", 2},
        // Only the servers --server selected have rows of their own.
        {"servers-summary", {"--server", "node1,node2", "--since", "2026/12/16 08:01"}, "summary",
         "7 of 14 alerts kept (time from 2026/12/16 08:01:00.000; server node1,node2)", 7},
        {"combined",
         {"--since", "2026/12/16 08:01", "--until", "2026/12/16 08:01:03", "--server", "node1,node2", "--type", "e,w",
          "--module", "vekdisk,vekhb", "--grep", "late|error"},
         "md",
         "3 of 14 alerts kept (time 2026/12/16 08:01:00.000 to 2026/12/16 08:01:03.000; server node1,node2; type "
         "error, warning; module vekdisk,vekhb; message matching \"late|error\")",
         3},
        // The window is on the corrected times: node2's clock runs 1.5 s late.
        {"corrected-window", {"-c", "0,+1500,0", "--since", "2026/12/16 08:01:03", "--until", "2026/12/16 08:01:04.100"},
         "txt2", "3 of 14 alerts kept (time 2026/12/16 08:01:03.000 to 2026/12/16 08:01:04.100)", 3},
        {"server-html", {"--server", "node2", "-c", "0,+1500,0"}, "html", "5 of 14 alerts kept (server node2)", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", c.format, "--print"});
        RunResult r = alttrace(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(sanitizer_report(r.err)) << r.err;
        vektest::expect_file("filter/" + std::string(c.name) + "." + ext_of(c.format), r.out);
        std::vector<std::string> reasons = r.reasons();
        ASSERT_EQ(reasons.size(), 4u) << r.err;
        EXPECT_EQ(reasons[0], c.kept);
        EXPECT_EQ(std::vector<std::string>(reasons.begin() + 1, reasons.begin() + 3), left_out_lines(c.format));
        EXPECT_EQ(reasons[3], std::to_string(c.written) + (c.written == 1 ? " alert" : " alerts") +
                                  " written to standard output");
        // The fixed lines are those of any run: the correction summary and the message.
        std::string fixed = r.fixed_err();
        EXPECT_EQ(fixed.substr(fixed.size() - SUCCEEDED.size()), SUCCEEDED);
    }
}

// The forms added to the filter options select what a form they stand for
// selects: an instant (Z, an offset, @seconds) the wall-clock time the
// command's zone shows at that moment, a bare span milliseconds, and two
// --grep what one pattern for both words does.
TEST_F(AlttraceFilter, NewFormsSelectWhatTheirEquivalentsSelect)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string zone;  // the command's zone for args
        std::vector<std::string> same;  // run in UTC
        const char *kept;
    };
    const Case cases[] = {
        {"instant in UTC, command in Tokyo", {"--since", "2026-12-15T23:01:02.300Z"}, "Asia/Tokyo",
         {"--since", "2026/12/16 08:01:02.300"}, "7 of 14 alerts kept (time from 2026/12/16 08:01:02.300)"},
        {"instant with an offset", {"--since", "2026-12-16T09:01:02.300+01:00"}, "UTC",
         {"--since", "2026/12/16 08:01:02.300"}, "7 of 14 alerts kept (time from 2026/12/16 08:01:02.300)"},
        {"seconds since 1970", {"--until", "@1797408060"}, "UTC", {"--until", "2026/12/16 08:01"},
         "4 of 14 alerts kept (time up to 2026/12/16 08:01:00.000)"},
        {"seconds since 1970, command in New York", {"--until", "@1797408060"}, "America/New_York",
         {"--until", "2026/12/16 03:01"}, "2 of 14 alerts kept (time up to 2026/12/16 03:01:00.000)"},
        {"bare span", {"--around", "2026/12/16 08:01:02.400", "--span", "500"}, "UTC",
         {"--around", "2026/12/16 08:01:02.400", "--span", "500ms"},
         "4 of 14 alerts kept (time 2026/12/16 08:01:01.900 to 2026/12/16 08:01:02.900)"},
        {"span 0", {"--around", "2026/12/16 08:01:02.400", "--span", "0"}, "UTC",
         {"--since", "2026/12/16 08:01:02.400", "--until", "2026/12/16 08:01:02.400"},
         "1 of 14 alerts kept (time 2026/12/16 08:01:02.400 to 2026/12/16 08:01:02.400)"},
        {"mixed units", {"--around", "2026/12/16 08:01:02.400", "--span", "1m30s500ms"}, "UTC",
         {"--since", "2026/12/16 07:59:31.900", "--until", "2026/12/16 08:02:32.900"},
         "10 of 14 alerts kept (time 2026/12/16 07:59:31.900 to 2026/12/16 08:02:32.900)"},
        {"two patterns", {"--grep", "\"db\"", "--grep", "failed|online"}, "UTC",
         {"--grep", "\"db\".*(failed|online)|(failed|online).*\"db\""},
         "2 of 14 alerts kept (message matching \"\"db\"\" and \"failed|online\")"},
        {"two patterns in either order", {"--grep", "failed|online", "--grep", "\"DB\""}, "UTC",
         {"--grep", "\"db\" (failed|online)"},
         "2 of 14 alerts kept (message matching \"failed|online\" and \"\"DB\"\")"},
        {"patterns no message has both of", {"--grep", "heartbeat", "--grep", "takeover"}, "UTC",
         {"--grep", "no such message"}, "0 of 14 alerts kept (message matching \"heartbeat\" and \"takeover\")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "csv2", "--print"});
        std::vector<std::string> same = c.same;
        same.insert(same.end(), {"--format", "csv2", "--print"});
        RunResult r = alttrace(args, c.zone);
        RunResult expected = alttrace(same);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(expected.exit_code, 0) << expected.err;
        EXPECT_EQ(r.out, expected.out);
        ASSERT_FALSE(r.reasons().empty()) << r.err;
        EXPECT_EQ(r.reasons()[0], c.kept);
    }
    // Each pattern of --grep is logged after the parameters, in order.
    std::string before = inst_.log("alttrace");
    ASSERT_EQ(alttrace({"--grep", "db", "--grep", "failed", "--print"}).exit_code, 0);
    std::string log = inst_.log("alttrace").substr(before.size());
    std::vector<std::string> greps = lines_with(log, "filter_grep ");
    ASSERT_EQ(greps.size(), 2u) << log;
    EXPECT_NE(greps[0].find(": db"), std::string::npos);
    EXPECT_NE(greps[1].find(": failed"), std::string::npos);
}

TEST_F(AlttraceFilter, EmptyResultInEveryFormat)
{
    for (const char *format : FORMATS) {
        SCOPED_TRACE(format);
        RunResult r = alttrace({"--grep", "no such message", "--format", format, "--print"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.fixed_err(), SUCCEEDED);
        vektest::expect_file("filter/empty-" + std::string(format) + "." + ext_of(format), r.out);
        std::vector<std::string> expected = left_out_lines(format);
        expected.insert(expected.begin(), "0 of 14 alerts kept (message matching \"no such message\")");
        expected.push_back("0 alerts written to standard output");
        EXPECT_EQ(r.reasons(), expected);
        // No axis of an empty span: no date of the epoch anywhere in the
        // page, its script included.
        EXPECT_EQ(r.out.find("1969"), std::string::npos);
        EXPECT_EQ(r.out.find("1970"), std::string::npos);
    }
}

// A filter that keeps every alert hands the writer a list equal to the
// sorted one: every format writes what it writes without a filter, but for
// the heading of html, which names the filter and counts what it kept.
TEST_F(AlttraceFilter, KeepingEverythingWritesTheUnfilteredOutput)
{
    for (const char *format : FORMATS) {
        SCOPED_TRACE(format);
        RunResult plain = alttrace({"-c", "0,+1500,-9h4m", "--format", format, "--print"});
        RunResult all = alttrace({"-c", "0,+1500,-9h4m", "--grep", ".*", "--format", format, "--print"});
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        ASSERT_EQ(all.exit_code, 0) << all.err;
        if (std::string(format) == "html") {
            size_t body = plain.out.find("</header>");
            ASSERT_NE(body, std::string::npos);
            EXPECT_EQ(all.out.substr(all.out.find("</header>")), plain.out.substr(body));
            EXPECT_EQ(plain.out.find("id=\"filter"), std::string::npos);
            EXPECT_NE(all.out.find("<strong id=\"filter-kept\">14 of 14 alerts kept</strong>"), std::string::npos);
            EXPECT_NE(all.out.find("<td>node2</td><td>5 kept of 5 read</td>"), std::string::npos);
        } else if (std::string(format) == "summary") {
            // The summary says what the filter kept, in the words of the
            // line on standard error, and what it read.
            const std::string count = "Alerts:  12\n";
            const std::string kept = "Alerts:  12 kept of 14 read\nFilter:  message matching \".*\"\n";
            ASSERT_EQ(plain.out.rfind(count, 0), 0u) << plain.out;
            ASSERT_EQ(all.out.rfind(kept, 0), 0u) << all.out;
            EXPECT_EQ(all.out.substr(kept.size()), plain.out.substr(count.size()));
        } else {
            EXPECT_EQ(all.out, plain.out);
        }
        EXPECT_EQ(all.fixed_err(), plain.fixed_err());
        EXPECT_EQ(all.reasons().at(0), "14 of 14 alerts kept (message matching \".*\")");
    }
}

// What a filtered page says of its filter, beside what the expected pages
// show: the words of the line on standard error, converted to UTF-8 and
// escaped, the note on -m when that line has it, and why there is no
// timeline when no alert kept has a place on it.
TEST_F(AlttraceFilter, FilteredPageSaysWhatItShows)
{
    VEK_NOT_UNDER_WINE("the alerts hold UTF-8 text, and Wine's ANSI code page is 1252, never 65001");
    struct Case {
        const char *label;
        std::vector<std::string> args;
        const char *locale;
        std::vector<std::string> shown;  // each in the page
        bool drawn;                      // alerts on the timeline
    } cases[] = {
        {"the note on -m",
         {"-m", "5", "--since", "2026/12/16 08:00"},
         "C",
         {"<strong id=\"filter-kept\">3 of 5 alerts kept</strong> by the filter: <span id=\"filter-words\">time "
          "from 2026/12/16 08:00:00.000</span>.</p>\n<p class=\"filter-hint\" id=\"filter-hint\">Note: the window "
          "starts before the oldest of the 5 alerts read (2026/12/16 08:01:04.100), and the alert log may hold older "
          "ones; give a larger -m, or -m max.</p>\n<p class=\"span\">"},
         true},
        {"markup and UTF-8 in the words",
         {"--grep", "<b>&\"|Daily \xc3\xa9t\xc3\xa9|Daily"},
         "C.UTF-8",
         {"<span id=\"filter-words\">message matching \"&lt;b&gt;&amp;\"|Daily \xc3\xa9t\xc3\xa9|Daily\"</span>",
          "<td>node3</td><td>1 kept of 3 read</td><td>0</td><td>0</td>"},
         true},
        // A byte that is no character of the codeset becomes U+FFFD.
        {"a byte of no character",
         {"--module", "\xff<x>"},
         "C",
         {"<span id=\"filter-words\">module \xef\xbf\xbd&lt;x&gt;</span>"},
         false},
        {"only an alert without a place",
         {"--grep", "no usable time"},
         "C",
         {"<p class=\"note\" id=\"timeline-none\">No timeline: the one alert kept has no place on it (see \"Not "
          "placed on the timeline\").</p>\n<section id=\"timeline\" hidden",
          "<td>node2</td><td>1 kept of 5 read</td><td>1</td><td>0</td>"},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "html", "--print"});
        RunOptions opts;
        opts.env = {{"TZ", "UTC"}, {"LC_ALL", c.locale}};
        RunResult r = run(inst_, "vekalttrace", args, opts);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const auto &piece : c.shown)
            EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
        // The note on -m is the line on standard error, word for word.
        std::vector<std::string> reasons = r.reasons();
        std::string hint;
        for (const std::string &line : reasons)
            if (line.rfind("the window starts before", 0) == 0)
                hint = line;
        bool hinted = !hint.empty();
        EXPECT_EQ(r.out.find("filter-hint\">Note: " + hint) != std::string::npos, hinted) << r.err;
        EXPECT_EQ(r.out.find("id=\"timeline-none\"") == std::string::npos, c.drawn);
    }
}

// An exported file keeps every server's message column, so a filtered export
// reads back; its servers are those of its header.
TEST_F(AlttraceFilter, FilteredExportReadsBack)
{
    RunResult exported = alttrace({"--server", "node3", "-o", inst_.path("node3.csv")});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    RunResult back = alttrace({"-i", inst_.path("node3.csv"), "--format", "csv", "--print"});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(back.out, inst_.read_file("node3.csv"));
    RunResult again = alttrace({"-i", inst_.path("node3.csv"), "--server", "node1", "--print"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.reasons().at(0), "0 of 3 alerts kept (server node1)");
}

std::string utc_string(int64_t ms)
{
    time_t sec = static_cast<time_t>(ms / 1000);
    struct tm tm = {};
    gmtime_r(&sec, &tm);
    char out[80];
    snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return out;
}

int64_t clock_ms()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Relative times, "now", "today" and a time of day, against the real clock
// in UTC: the alerts stand a minute or more from every bound that follows
// the clock, and each expected count is computed from the clock read before
// and after the run, so the run may take its time. A bound that moved past an alert between
// the two readings (a run at midnight) skips that case.
TEST(AlttraceFilterClock, RelativeTimesAndTodayFollowTheClock)
{
    TempInstall inst;
    inst.write_conf(conf());
    const int64_t start = clock_ms();
    const int64_t minute = 60000;
    std::vector<std::string> times;
    std::vector<AlertRow> rows;
    for (int64_t offset : {-27 * 60, -3 * 60, -90, -30, -1, 60}) {
        times.push_back(utc_string(start + offset * minute));
        rows.push_back({"node1", times.back(), "alert " + std::to_string(offset)});
    }
    add_alerts(inst, rows);

    // What the bound of the form means for a clock reading, as a time string.
    struct Case {
        std::vector<std::string> args;
        std::string (*low)(int64_t now);   // null: open
        std::string (*high)(int64_t now);  // null: open
    };
    auto today = [](int64_t now) { return utc_string(now).substr(0, 10) + " 00:00:00.000"; };
    auto yesterday = [](int64_t now) { return utc_string(now - 86400000).substr(0, 10) + " 00:00:00.000"; };
    static std::string time_of_day;  // hh:mm of 45 minutes before the test began
    time_of_day = utc_string(start - 45 * minute).substr(11, 5);
    const Case cases[] = {
        {{"--since", "-1h"}, [](int64_t now) { return utc_string(now - 3600000); }, nullptr},
        {{"--since", "-2h", "--until", "now"}, [](int64_t now) { return utc_string(now - 7200000); },
         [](int64_t now) { return utc_string(now); }},
        {{"--around", "-30m", "--span", "10m"}, [](int64_t now) { return utc_string(now - 2400000); },
         [](int64_t now) { return utc_string(now - 1200000); }},
        {{"--until", "-1d2h"}, nullptr, [](int64_t now) { return utc_string(now - 93600000); }},
        {{"--since", "TODAY"}, today, nullptr},
        {{"--since", "Yesterday", "--until", "today"}, yesterday, today},
        {{"--until", time_of_day}, nullptr,
         [](int64_t now) { return utc_string(now).substr(0, 10) + " " + time_of_day + ":00.000"; }},
    };
    size_t undecided = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "csv2", "--print"});
        RunOptions opts;
        opts.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
        int64_t before = clock_ms();
        RunResult r = run(inst, "vekalttrace", args, opts);
        int64_t after = clock_ms();
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto expected = [&](int64_t now) {
            int n = 0;
            for (const auto &t : times)
                n += (c.low == nullptr || t >= c.low(now)) && (c.high == nullptr || t <= c.high(now)) ? 1 : 0;
            return n;
        };
        // A bound that crossed an alert while the run took place has no one
        // answer; such a case is passed over, but never most of them.
        if (expected(before) != expected(after)) {
            ++undecided;
            continue;
        }
        EXPECT_EQ(count_of(r.out, "\n") - 1, static_cast<size_t>(expected(before))) << r.out;
    }
    EXPECT_LE(undecided, 2u);
}

TEST_F(AlttraceFilter, NoteOnMWhenTheWindowMayReachUnreadAlerts)
{
    const char *const NOTE = "the window starts before the oldest of the 5 alerts read (2026/12/16 08:01:04.100), "
                             "and the alert log may hold older ones; give a larger -m, or -m max";
    struct Case {
        std::vector<std::string> args;
        bool note;
    } cases[] = {
        // The 5 newest alerts: the last two cannot be placed, the oldest placed is 08:01:04.100.
        {{"-m", "5", "--since", "2026/12/16 08:00"}, true},
        {{"-m", "5", "--until", "2026/12/16 08:01:30"}, true},  // an open start is before every alert
        {{"-m", "5", "--since", "2026/12/16 08:01:04.100"}, false},
        {{"-m", "20", "--since", "2026/12/16 08:00"}, false},  // the log held fewer: all were read
        {{"-m", "5", "--server", "node1"}, false},             // no window
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        std::vector<std::string> args = c.args;
        args.push_back("--print");
        RunResult r = alttrace(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The newest alerts hold the server outside the cluster and the
        // unreadable time, told before the count written.
        std::vector<std::string> reasons = r.reasons();
        ASSERT_EQ(reasons.size(), c.note ? 5u : 4u) << r.err;
        if (c.note) {
            EXPECT_EQ(reasons[1], NOTE);
        }
        EXPECT_EQ(std::vector<std::string>(reasons.end() - 3, reasons.end() - 1), left_out_lines("txt"));
    }
    // From a file, the file may hold older records.
    ASSERT_EQ(alttrace({"-m", "max", "-o", inst_.path("all.csv")}).exit_code, 0);
    RunResult r = alttrace({"-i", inst_.path("all.csv"), "-m", "3", "--since", "2026/12/16 08:00", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.reasons().size(), 3u) << r.err;
    EXPECT_NE(r.reasons()[1].find("and " + inst_.path("all.csv") + " may hold older ones"), std::string::npos)
        << r.reasons()[1];
}

TEST_F(AlttraceFilter, FiltersAreLoggedAfterTheParameters)
{
    ASSERT_EQ(alttrace({"--print"}).exit_code, 0);
    EXPECT_EQ(inst_.log("alttrace").find("filter_"), std::string::npos);

    std::string before = inst_.log("alttrace");
    RunResult r = alttrace({"--around", "2026/12/16 08:01", "--span", "5s", "--server", "node2", "--type", "E",
                            "--module", "vekdisk", "--grep", "error", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = inst_.log("alttrace").substr(before.size());
    const char *const lines[] = {
        "message_width          : auto(-1)",
        "filter_around          : 2026/12/16 08:01:00.000 (2026/12/16 08:01), span 5000 ms",
        "filter_window          : 2026/12/16 08:00:55.000 to 2026/12/16 08:01:05.000",
        "filter_server          : node2",
        "filter_type            : error (E)",
        "filter_module          : vekdisk",
        "filter_grep            : error",
        "filter kept 1 of 14 alerts",
    };
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " (in this order)\n" << log;
        if (found != std::string::npos)
            at = found;
    }
}

struct Refusal {
    std::vector<std::string> args;
    std::string log_line;  // in the trace log, at level ERROR
    std::string reason;    // the first added line, whole
};

TEST_F(AlttraceFilter, RefusalsSayWhy)
{
    const std::string NO_BOUND = "is not a duration above 0; give milliseconds such as 500, or numbers with units, "
                                 "each unit once, such as 30s, 5m or 1h30m (d, h, m, s, ms)";
    const std::string FORMS = "give YYYY/MM/DD hh:mm[:ss[.mmm]], YYYY-MM-DD[Thh:mm[:ss[.mmm]]], hh:mm[:ss[.mmm]] "
                              "for today, now, today, yesterday, a time relative to now such as -15m, -2h30m or "
                              "-1d, or an instant: ISO 8601 with Z or an offset (2026-12-16T07:01:00Z, "
                              "2026-12-16T08:01+01:00) or @SECONDS since 1970 UTC";
    const Refusal cases[] = {
        {{"--since"}, "--since value not found", "--since needs a value: TIME"},
        {{"--grep"}, "--grep value not found", "--grep needs a value: PATTERN"},
        {{"--since", "tomorrow"}, "invalid --since value(tomorrow)", "--since \"tomorrow\" is not a time; " + FORMS},
        {{"--until", "2026-12-16T08:01+1"}, "invalid --until value(2026-12-16T08:01+1)",
         "--until \"2026-12-16T08:01+1\" is not a time; " + FORMS},
        {{"--until", "2026/02/29 10:00"}, "invalid --until value(2026/02/29 10:00)",
         "--until \"2026/02/29 10:00\" has the form of a time but there is no such date or time of day"},
        {{"--since", "-90"}, "invalid --since value(-90)",
         "--since \"-90\" has no unit; a time relative to now needs one, such as -90s or -90m (d, h, m, s, ms)"},
        {{"--since", "-4m30"}, "invalid --since value(-4m30)",
         "--since \"-4m30\" is not a time relative to now; give a sign and numbers with units, each unit once, such "
         "as -15m, -2h30m or -1d (d, h, m, s, ms)"},
        {{"--around", "-30d"}, "invalid --around value(-30d)",
         "--around \"-30d\" is more than about 24 days from now, the most a relative time can be; give the date "
         "instead"},
        {{"--since", "2026/12/16 09:00", "--until", "2026/12/16 08:00"},
         "--since value(2026/12/16 09:00:00.000) after --until value(2026/12/16 08:00:00.000)",
         "--since 2026/12/16 09:00:00.000 is after --until 2026/12/16 08:00:00.000; no alert could be kept"},
        {{"--span", "5m"}, "--span require --around",
         "--span sets how far the window of --around reaches on either side; add --around TIME, or give the window "
         "with --since and --until"},
        {{"--around", "now", "--until", "now"}, "--around cannot be combined with --since or --until",
         "--around TIME sets both ends of the window (TIME less --span to TIME plus --span); give either --around or "
         "--since and --until"},
        {{"--around", "0001/01/01 00:00:10", "--span", "1m"}, "invalid --around value(0001/01/01 00:00:10)",
         "--around 0001/01/01 00:00:10 with --span 1m reaches beyond the years 1 to 9999"},
        {{"--around", "now", "--span", "-1m"}, "invalid --span value(-1m)",
         "--span \"-1m\" has a sign; give how far the window reaches on either side of --around, without one, such "
         "as 30s, 5m, 1h30m or 500 (milliseconds)"},
        {{"--around", "now", "--span", "+1m"}, "invalid --span value(+1m)",
         "--span \"+1m\" has a sign; give how far the window reaches on either side of --around, without one, such "
         "as 30s, 5m, 1h30m or 500 (milliseconds)"},
        {{"--around", "now", "--span", "90x"}, "invalid --span value(90x)",
         "--span \"90x\" is not a duration; give milliseconds such as 500, or numbers with units, each unit once, "
         "such as 30s, 5m or 1h30m (d, h, m, s, ms)"},
        {{"--around", "now", "--span", "2147483648"}, "invalid --span value(2147483648)",
         "--span \"2147483648\" is beyond about 24 days, the most a span can be; give --since and --until instead"},
        {{"--type", "error,fatal"}, "invalid --type value(error,fatal)",
         "--type: \"fatal\" is not a type; give error, warning or information, or the beginning of one (e, w, i), "
         "separated by commas"},
        {{"--type", "e,"}, "invalid --type value(e,)",
         "--type \"e,\" has an empty type; separate the types by single commas"},
        {{"--server", "node1,,node2"}, "invalid --server value(node1,,node2)",
         "--server \"node1,,node2\" has an empty server name; separate the names by single commas"},
        {{"--module", ""}, "invalid --module value()",
         "--module \"\" has an empty module name; separate the names by single commas"},
        {{"--grep", "(db"}, "invalid --grep value((db)",
         "--grep \"(db\" is not an extended regular expression: missing ): (db"},
        {{"--grep", "(.*)\\1x"}, "invalid --grep value((.*)\\1x)",
         "--grep \"(.*)\\1x\" is not an extended regular expression: invalid escape sequence: \\1"},
        {{"--grep", "(((a{0,32767})))"}, "invalid --grep value((((a{0,32767}))))",
         "--grep \"(((a{0,32767})))\" is not an extended regular expression: invalid repetition size: {0,32767}"},
        {{"--grep", "\\<db\\>"}, "invalid --grep value(\\<db\\>)",
         "--grep \"\\<db\\>\" is not an extended regular expression: invalid escape sequence: \\<"},
        {{"--grep", "db", "--grep-timeout"}, "--grep-timeout value not found", "--grep-timeout needs a value: DURATION"},
        {{"--grep-timeout", "0"}, "invalid --grep-timeout value(0)", "--grep-timeout \"0\" " + NO_BOUND},
        {{"--grep-timeout", "-5s"}, "invalid --grep-timeout value(-5s)", "--grep-timeout \"-5s\" " + NO_BOUND},
        {{"--grep-timeout", "10x"}, "invalid --grep-timeout value(10x)", "--grep-timeout \"10x\" " + NO_BOUND},
        {{"--grep-timeout", "25d"}, "invalid --grep-timeout value(25d)",
         "--grep-timeout \"25d\" is beyond about 24 days, the most it can be"},
        {{"--exclude"}, "--exclude value not found", "--exclude needs a value: PATTERN"},
        {{"--exclude", "Periodic", "--exclude", "(db"}, "invalid --exclude value((db)",
         "--exclude \"(db\" is not an extended regular expression: missing ): (db"},
        {{"--exclude", "(((a{0,32767})))"}, "invalid --exclude value((((a{0,32767}))))",
         "--exclude \"(((a{0,32767})))\" is not an extended regular expression: invalid repetition size: {0,32767}"},
        // Held against the cluster's servers once they are read.
        {{"--server", "node2,node4"}, "invalid --server value(node2,node4)",
         "--server: \"node4\" is not a server of the cluster, whose servers are node1, node2, node3"},
        {{"--server", "nodeX"}, "invalid --server value(nodeX)",
         "--server: \"nodeX\" is not a server of the cluster, whose servers are node1, node2, node3"},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += "[" + a + "]";
        SCOPED_TRACE(label);
        std::string before = inst_.log("alttrace");
        RunResult r = alttrace(c.args);  // no --print: nothing may be written to the default file
        EXPECT_EQ(r.exit_code, 16) << r.err;
        EXPECT_EQ(r.fixed_err(), INVALID);
        ASSERT_FALSE(r.reasons().empty()) << r.err;
        EXPECT_EQ(r.reasons()[0], c.reason);
        std::string log = inst_.log("alttrace").substr(before.size());
        EXPECT_FALSE(lines_with(log, "ERROR").empty());
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        EXPECT_FALSE(inst_.exists("log/alttrace.csv"));
    }
}

// --grep-timeout is read as --span is; alone it asks for no filter, and
// the trace log gives the bound of a run with patterns.
TEST_F(AlttraceFilter, GrepTimeoutIsReadAsASpan)
{
    const struct {
        const char *value;
        const char *logged;
    } cases[] = {{"500", "500 ms"}, {"1m30s", "90000 ms"}, {"2S", "2000 ms"}, {"1d", "86400000 ms"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string before = inst_.log("alttrace");
        RunResult r = alttrace({"--grep", "db", "--grep-timeout", c.value, "--format", "tsv", "--print"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.reasons().at(0), "4 of 14 alerts kept (message matching \"db\")");
        std::string log = inst_.log("alttrace").substr(before.size());
        EXPECT_EQ(lines_with(log, std::string("filter_grep_timeout    : ") + c.logged).size(), 1u) << log;
    }
    RunResult r = alttrace({"--grep-timeout", "30s", "--format", "tsv", "--print"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string &reason : r.reasons())
        EXPECT_EQ(reason.find("kept"), std::string::npos) << reason;
}

// --exclude is grep -v on the messages: the output is the unfiltered one
// without the lines of what it matched, several patterns leave out what any
// of them matches, and with --grep a message must match that and none of
// these.
TEST_F(AlttraceFilter, ExcludeLeavesOutWhatItMatches)
{
    RunResult all = alttrace({"--format", "csv2", "--print"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    auto without = [&](const std::vector<std::string> &dropped) {
        std::istringstream in(all.out);
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            bool drop = false;
            for (const auto &d : dropped)
                drop = drop || line.find(d) != std::string::npos;
            if (!drop)
                kept += line + "\n";
        }
        return kept;
    };
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> dropped;  // texts of the csv2 lines left out
        const char *kept;
    } cases[] = {
        {{"--exclude", "periodic CHECK"}, {"Periodic check"},
         "13 of 14 alerts kept (leaving out messages matching \"periodic CHECK\")"},
        {{"--exclude", "Periodic check [0-9]+ passed", "--exclude", "^heartbeat"},
         {"Periodic check", "\"Heartbeat"},
         "10 of 14 alerts kept (leaving out messages matching \"Periodic check [0-9]+ passed\" or \"^heartbeat\")"},
        {{"--grep", "\"db\"", "--exclude", "failed|online"},
         {"Heartbeat", "Periodic", "Disk", "Node manager", "Resource \"\"db\"\" failed", "online", "Daily",
          "A type", "outside"},
         "2 of 14 alerts kept (message matching \"\"db\"\"; leaving out messages matching \"failed|online\")"},
        {{"--exclude", "."}, {"\"Error\"", "\"Warning\"", "\"Information\"", "\"9\""},
         "0 of 14 alerts kept (leaving out messages matching \".\")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kept);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", "csv2", "--print"});
        RunResult r = alttrace(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, without(c.dropped));
        EXPECT_EQ(r.reasons().at(0), c.kept) << r.err;
    }
    EXPECT_NE(inst_.log("alttrace").find("filter_exclude         : failed|online"), std::string::npos);
}

// A --module value that no alert read has gets a line naming the modules
// there are, the most frequent first; a value that some alert has, none.
TEST_F(AlttraceFilter, ModuleThatMatchesNoAlertReadIsNamed)
{
    RunResult r = alttrace({"--module", "VEKDISK,vekdsk,vekhb", "--format", "txt", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> expected = {
        "7 of 14 alerts kept (module VEKDISK,vekdsk,vekhb)",
        "--module vekdsk matches none of the 14 alerts read, whose modules are vekdisk (4), veknm (4), vekhb (3), "
        "vekmon (2), vekalert (1)"};
    std::vector<std::string> reasons = r.reasons();
    ASSERT_GE(reasons.size(), 2u) << r.err;
    EXPECT_EQ(std::vector<std::string>(reasons.begin(), reasons.begin() + 2), expected);
    EXPECT_EQ(reasons.back(), "5 alerts written to standard output");

    r = alttrace({"--module", "nope,Other", "--type", "e", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.reasons().at(1), "--module nope and Other match none of the 14 alerts read, whose modules are "
                                 "vekdisk (4), veknm (4), vekhb (3), vekmon (2), vekalert (1)")
        << r.err;

    r = alttrace({"--module", "vekdisk", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const auto &line : r.reasons())
        EXPECT_EQ(line.find("--module"), std::string::npos) << line;
}

// The servers of an imported file are those of its header.
TEST_F(AlttraceFilter, ServerOfAnImportIsHeldAgainstItsHeader)
{
    std::string file = inst_.path("two.csv");
    inst_.write_file("two.csv", "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:alpha\","
                                "\"Message:beta\"\n"
                                "\"Error\",\"2026/12/16 08:00:00.000\",\"2026/12/16 08:00:00.000\",\"m\",\"1\",\"x\",\n");
    RunResult r = alttrace({"-i", file, "--server", "node1", "--print"});
    EXPECT_EQ(r.exit_code, 16) << r.err;
    EXPECT_EQ(r.fixed_err(), INVALID);
    ASSERT_FALSE(r.reasons().empty());
    EXPECT_EQ(r.reasons()[0], "--server: \"node1\" is not a server of " + file + ", whose servers are alpha, beta");
    r = alttrace({"-i", file, "--server", "BETA,alpha", "--print"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.reasons().at(0), "1 of 1 alert kept (server BETA,alpha)");
}

}  // namespace
