// The alert tool: alerts added from options, from a TSV file or generated,
// read back through the alert log library.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "testenv.h"
#include "testfs.h"
#include "vekalertlog.h"

namespace {

using vektest::run;
using vektest::RunResult;
using vektest::TempInstall;

// Reads the whole alert log of an installation, newest first.
std::vector<alert_record> read_log(const TempInstall &inst, int page = 5000)
{
    // The log is read by a library call inside the test process, not by a child run, so the
    // library has to find the installation through this process's own environment. The variable
    // must therefore be set before get_alert_by_count is called.
    vektest::ScopedEnv on("VEK_INSTALL_PATH", inst.root().c_str());
    // Only page 0 is fetched, so page must be at least the number of alerts the caller expects.
    // The largest log read back here holds 2500, within the default of 5000.
    std::vector<alert_record> rec(static_cast<size_t>(page));
    int delivered = page, pageno = 0;
    int total = get_alert_by_count(page, &delivered, &pageno, rec.data());
    // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and so
    // compile only in void functions. After a negative total the caller gets an empty vector, and
    // its own size check then fails too.
    EXPECT_GE(total, 0);
    // Only the sign of total matters here. The length comes from delivered, which went in as the
    // capacity of the buffer and came back as the number of records filled.
    rec.resize(total < 0 ? 0 : static_cast<size_t>(delivered));
    return rec;
}

// Milliseconds of a time string counted from 2024/01/01 00:00:00.000, for
// times within 2024.
int64_t ms_in_2024(const std::string &t)
{
    // Days before each month of a leap year: March starts after 31 + 29 = 60. The table is valid
    // for 2024 and would be a day off from March on in a common year.
    static const int before[] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
    EXPECT_EQ(t.substr(0, 5), "2024/");
    int mon = std::stoi(t.substr(5, 2)), day = std::stoi(t.substr(8, 2));
    int64_t days = before[mon - 1] + day - 1;
    // Computed in 64 bits, since a whole leap year is 31622400000 ms. "2024/12/31 23:55:00.000"
    // has 335 + 31 - 1 = 365 full days before it and gives 31622100000, which is 300000 ms short
    // of the new year.
    return (((days * 24 + std::stoi(t.substr(11, 2))) * 60 + std::stoi(t.substr(14, 2))) * 60 +
            std::stoi(t.substr(17, 2))) * 1000 + std::stoi(t.substr(20, 3));
}

// Checks the shape only, not the calendar: month 99 would pass. It serves for times taken from the
// clock, whose exact value a test can't know.
bool is_time_string(const std::string &t)
{
    const std::string pattern = "dddd/dd/dd dd:dd:dd.ddd";
    // Equal lengths are settled first, so the loop can index pattern with positions of t and never
    // run past its end.
    if (t.size() != pattern.size())
        return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (pattern[i] == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != pattern[i])
            return false;
    return true;
}

TEST(VekAlert, OneAlertStoredVerbatim)
{
    TempInstall inst;
    // SQL and format metacharacters must arrive as plain text.
    const std::string message = "x'); DROP TABLE alert; -- \"quoted\", 100% %s %n \\ end";
    // Seven digits are still accepted as an event id; the test of refused input shows eight being
    // turned down.
    RunResult r = run(inst, "vekalert",
                      {"--server", "srv1", "--module", "rm", "--event-id", "1234567", "--type", "2", "--time",
                       "2024/02/29 23:59:59.999", "--message", message});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("added 1 alert(s)"), std::string::npos);

    // An empty message is valid as long as the option is given, while leaving --message out is an
    // error. The capitals in the server name must survive, as the names are compared exactly
    // below.
    r = run(inst, "vekalert", {"--server", "SRV2", "--module", "nm", "--event-id", "1", "--type", "3",
                               "--message", ""});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::vector<alert_record> rec = read_log(inst);
    // Fatal, because the lines below index both records. Number 2, the alert added last, comes
    // first.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].number, 2);
    EXPECT_STREQ(rec[0].server_name, "SRV2");
    EXPECT_STREQ(rec[0].message, "");
    EXPECT_TRUE(is_time_string(rec[0].raw_time)) << rec[0].raw_time;  // defaults to now
    EXPECT_EQ(rec[1].number, 1);
    EXPECT_STREQ(rec[1].server_name, "srv1");
    EXPECT_STREQ(rec[1].module_name, "rm");
    EXPECT_STREQ(rec[1].event_id, "1234567");
    EXPECT_STREQ(rec[1].type, "2");
    EXPECT_STREQ(rec[1].raw_time, "2024/02/29 23:59:59.999");
    EXPECT_EQ(std::string(rec[1].message), message);
}

TEST(VekAlert, TsvFileWithEscapesCommentsAndCrLf)
{
    TempInstall inst;
    // Two levels of escaping meet here. "\t" in the literal is a real TAB that separates fields,
    // while "\\t" puts a backslash and a t into the file for the tool to decode. The comment line
    // and the empty line yield no alert, the first alert ends in CR LF, and the last one leaves
    // both time and message empty.
    inst.write_file("in.tsv",
                    "# server\tmodule\tevent\ttype\ttime\tmessage\n"
                    "srv1\trm\t9\t1\t2024/03/01 10:00:00.000\tfirst\\tcol\\nline two\\\\ done\r\n"
                    "\n"
                    "srv2\tnm\t3\t2\t2024/03/01 10:00:01.000\tsecond; with 'quotes' and \"more\"\n"
                    "srv3\tapisv\t20\t3\t\t\n");
    RunResult r = run(inst, "vekalert", {"--file", inst.path("in.tsv")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("added 3 alert(s)"), std::string::npos) << r.out;

    // The same lines again from standard input.
    vektest::RunOptions opts;
    // Taken from the file just loaded, so both runs get one input and must store the same three
    // alerts.
    opts.stdin_text = inst.read_file("in.tsv");
    r = run(inst, "vekalert", {"--file", "-"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::vector<alert_record> rec = read_log(inst);
    ASSERT_EQ(rec.size(), 6u);
    // Records 0 to 2 come from the standard input run and 3 to 5 from the file run, each in
    // reverse line order. The order is that of adding, not of the alert times: srv3 of the first
    // run carries the current time, yet sits at index 3, behind the 2024 alerts of the second run.
    for (size_t base : {size_t{0}, size_t{3}}) {
        EXPECT_STREQ(rec[base + 0].server_name, "srv3");
        EXPECT_STREQ(rec[base + 0].message, "");
        // The time field was empty, so the tool filled in the current time and only its form can
        // be checked.
        EXPECT_TRUE(is_time_string(rec[base + 0].raw_time));
        EXPECT_STREQ(rec[base + 1].message, "second; with 'quotes' and \"more\"");
        EXPECT_STREQ(rec[base + 1].type, "2");
        // The escapes have become a real TAB, a newline and one backslash, and the CR of the line
        // ending is not part of the message.
        EXPECT_STREQ(rec[base + 2].message, "first\tcol\nline two\\ done");
        EXPECT_STREQ(rec[base + 2].raw_time, "2024/03/01 10:00:00.000");
        EXPECT_STREQ(rec[base + 2].event_id, "9");
        EXPECT_STREQ(rec[base + 2].module_name, "rm");
    }
}

TEST(VekAlert, BadInputIsRefusedAndAddsNothing)
{
    TempInstall inst;
    // One good alert goes in first, so the final check compares with a known content. An empty log
    // could also mean that nothing was ever read.
    ASSERT_EQ(run(inst, "vekalert",
                  {"--server", "s", "--module", "m", "--event-id", "1", "--type", "1", "--message", "kept"})
                  .exit_code,
              0);
    // Valid except for the missing message. Cases built on it through with() add a message and one
    // fault, so the refusal can be put down to that fault.
    const std::vector<std::string> one = {"--server", "srv1", "--module", "rm", "--event-id", "1", "--type", "1"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = one;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // The exit code is the same for every case, so the expected fragment of the error text is what
    // shows that the intended check refused the input and not some other one.
    struct Case {
        const char *label;
        std::vector<std::string> args;
        const char *message;  // part of the error text
    } cases[] = {
        {"type 4", {"--server", "s", "--module", "m", "--event-id", "1", "--type", "4", "--message", "m"}, "type"},
        {"type word", {"--server", "s", "--module", "m", "--event-id", "1", "--type", "error", "--message", "m"}, "type"},
        {"event id too long", {"--server", "s", "--module", "m", "--event-id", "12345678", "--type", "1", "--message", "m"}, "event id"},
        {"event id not digits", {"--server", "s", "--module", "m", "--event-id", "12a", "--type", "1", "--message", "m"}, "event id"},
        {"empty server", {"--server", "", "--module", "m", "--event-id", "1", "--type", "1", "--message", "m"}, "server"},
        {"server too long", {"--server", std::string(65, 's'), "--module", "m", "--event-id", "1", "--type", "1", "--message", "m"}, "server"},
        {"module too long", {"--server", "s", "--module", std::string(32, 'm'), "--event-id", "1", "--type", "1", "--message", "m"}, "module"},
        {"message too long", with({"--message", std::string(512, 'x')}), "message"},
        {"no 30 February", with({"--message", "m", "--time", "2024/02/30 00:00:00.000"}), "time"},
        {"marker time", with({"--message", "m", "--time", "0000/00/00 00:00:00.000"}), "time"},
        {"time without ms", with({"--message", "m", "--time", "2024/02/01 00:00:00"}), "time"},
        {"missing message", one, "--message"},
        {"missing value", {"--server"}, "missing value"},
        {"unknown option", with({"--message", "m", "--colour"}), "invalid option"},
        {"stray argument", with({"--message", "m", "extra"}), "unexpected argument"},
        {"nothing", {}, "nothing to add"},
        {"modes combined", {"--file", "x.tsv", "--generate", "5", "--servers", "a"}, "cannot be combined"},
        {"one and generate", with({"--message", "m", "--generate", "5"}), "cannot be combined"},
        {"generate 0", {"--generate", "0", "--servers", "a"}, "--generate"},
        {"generate junk", {"--generate", "5x", "--servers", "a"}, "--generate"},
        {"generate without servers", {"--generate", "5"}, "--servers"},
        {"empty server in list", {"--generate", "5", "--servers", "a,,b"}, "--servers"},
        {"negative step", {"--generate", "5", "--servers", "a", "--step", "-1"}, "--step"},
        {"seed junk", {"--generate", "5", "--servers", "a", "--seed", "12x"}, "--seed"},
        {"bad start", {"--generate", "5", "--servers", "a", "--start", "yesterday"}, "--start"},
        {"missing file", {"--file", "/nonexistent/alerts.tsv"}, "cannot open"},
    };
    // The cases share one installation, since none of them may change it. An alert added by
    // mistake would show up in the count at the end of the test.
    for (const auto &cs : cases) {
        RunResult r = run(inst, "vekalert", cs.args);
        EXPECT_EQ(r.exit_code, 2) << cs.label << ": " << r.err;
        EXPECT_NE(r.err.find(cs.message), std::string::npos) << cs.label << ": " << r.err;
    }

    // A file with a bad line adds none of its lines, the good ones before it
    // included, and names the line.
    struct FileCase {
        const char *label;
        // The text as the file will hold it, after the compiler has resolved the literal.
        // "C:\\temp\\x" becomes C:\temp\x, where \t is a known escape and \x is the one refused;
        // "end\\" leaves a single backslash with nothing after it.
        std::string line;
        const char *message;
    } file_cases[] = {
        {"five fields", "srv2\tnm\t3\t2\tmessage", "expected 6"},
        {"seven fields", "srv2\tnm\t3\t2\t2024/03/01 10:00:00.000\tm\textra", "expected 6"},
        {"unknown escape", "srv2\tnm\t3\t2\t2024/03/01 10:00:00.000\tC:\\temp\\x", "escape"},
        {"trailing backslash", "srv2\tnm\t3\t2\t2024/03/01 10:00:00.000\tend\\", "escape"},
        {"bad type", "srv2\tnm\t3\t9\t2024/03/01 10:00:00.000\tm", "type"},
        {"bad time", "srv2\tnm\t3\t2\t2024/13/01 10:00:00.000\tm", "time"},
    };
    for (const auto &fc : file_cases) {
        // The bad line is always the third: a good alert, a comment, then the case. The expected
        // "bad.tsv:3: " thus also requires that comment lines count in the line number.
        inst.write_file("bad.tsv", "srv1\trm\t1\t1\t2024/03/01 09:00:00.000\tgood\n# note\n" + fc.line + "\n");
        RunResult r = run(inst, "vekalert", {"--file", inst.path("bad.tsv")});
        EXPECT_EQ(r.exit_code, 2) << fc.label;
        EXPECT_NE(r.err.find("bad.tsv:3: "), std::string::npos) << fc.label << ": " << r.err;
        EXPECT_NE(r.err.find(fc.message), std::string::npos) << fc.label << ": " << r.err;
    }

    // Only the alert stored at the start is left, so neither the refused options nor the good
    // first line of each bad file reached the log.
    std::vector<alert_record> rec = read_log(inst);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_STREQ(rec[0].message, "kept");
}

TEST(VekAlert, GeneratedAlertsFollowStartStepAndSkew)
{
    TempInstall inst;
    const std::vector<std::string> servers = {"alpha", "beta", "gamma"};
    const std::vector<std::string> args = {"--generate", "2500", "--servers", "alpha,beta,gamma", "--start",
                                           "2024/12/31 23:55:00.000", "--step", "250", "--skew", "1500",
                                           "--seed", "42"};
    RunResult r = run(inst, "vekalert", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("added 2500 alert(s)"), std::string::npos);

    std::vector<alert_record> rec = read_log(inst);
    ASSERT_EQ(rec.size(), 2500u);
    std::set<std::string> seen_servers, messages, modules, types;
    const int64_t start = ms_in_2024("2024/12/31 23:55:00.000");
    for (const auto &a : rec) {
        // Numbering starts at 1 in a new log, so the first alert has k = 0. Working from the
        // number keeps the check independent of the order in which records are returned.
        int k = a.number - 1;  // position in the order the alerts were raised
        size_t server = 0;
        // The position in the --servers list matters, because the skew is multiplied by it. An
        // unknown name leaves server at 3, and the assertion below stops the test before that
        // value is used.
        while (server < servers.size() && servers[server] != a.server_name)
            ++server;
        ASSERT_LT(server, servers.size()) << a.server_name;
        std::string t = a.raw_time;
        // Alerts run past the new year; count those days on from 2024.
        int64_t ms = t.compare(0, 5, "2025/") == 0 ? ms_in_2024("2024" + t.substr(4)) + 366LL * 86400000
                                                   : ms_in_2024(t);
        // Each alert is a step later than the one before, plus 1500 ms for each place of its
        // server in the list. The last one, k = 2499, is 624750 ms after the start if it comes
        // from alpha, which is 2025/01/01 00:05:24.750; the conversion above gives 324750 +
        // 31622400000, equal to 31622100000 + 624750.
        ASSERT_EQ(ms, start + k * 250LL + static_cast<int64_t>(server) * 1500) << t << " #" << a.number;
        seen_servers.insert(a.server_name);
        messages.insert(a.message);
        modules.insert(a.module_name);
        types.insert(a.type);
        ASSERT_GT(strlen(a.message), 10u);
        ASSERT_GT(strlen(a.event_id), 0u);
    }
    EXPECT_EQ(seen_servers.size(), 3u);
    EXPECT_GE(modules.size(), 4u);
    EXPECT_EQ(types, (std::set<std::string>{"1", "2", "3"}));
    EXPECT_GE(messages.size(), 50u);  // varied, not a few canned lines

    // The same seed gives the same alerts; another seed others.
    TempInstall same, other;
    ASSERT_EQ(run(same, "vekalert", args).exit_code, 0);
    std::vector<std::string> other_args = args;
    // Relies on the seed value being the last element of args.
    other_args.back() = "43";
    ASSERT_EQ(run(other, "vekalert", other_args).exit_code, 0);
    std::vector<alert_record> again = read_log(same), different = read_log(other);
    ASSERT_EQ(again.size(), rec.size());
    ASSERT_EQ(different.size(), rec.size());
    size_t differing = 0;
    for (size_t i = 0; i < rec.size(); ++i) {
        // Compares whole records, including any bytes after the end of a string. That works
        // because read_log starts from value-initialised records, so bytes the library leaves
        // alone don't differ by chance.
        ASSERT_EQ(memcmp(&again[i], &rec[i], sizeof rec[i]), 0) << i;
        // The comparison adds 0 or 1. Some records may coincide under both seeds, so the test asks
        // only that more than half of the 2500 differ.
        differing += memcmp(&different[i], &rec[i], sizeof rec[i]) != 0;
    }
    EXPECT_GT(differing, rec.size() / 2);
}

// An alert's time is a server's wall clock: any real calendar time of the
// years 1 to 9999 is taken as written, and generated times move by plain
// arithmetic whatever the zone of the run, through leap days, the second
// before 1970, a daylight-saving change and a leap second alike.
TEST(VekAlert, TimesAreCalendarTimesWithoutAZone)
{
    // Some rows aim at particular shortcuts. "2024/1/01 00:00:00.0000" has the right total length
    // of 23 with its fields shifted, "+024" would pass a number parser that takes signs, and
    // "1970/01/00" would turn into 1969/12/31 if days were normalised. 1969/12/31 23:59:59 is -1
    // as a Unix time, the value mktime also returns for an error. 1900 and 2100 are not leap
    // years, 2000 and 2400 are.
    const struct {
        const char *time;
        bool accepted;
    } times[] = {
        {"2024/02/29 12:00:00.000", true},  {"2023/02/29 12:00:00.000", false},
        {"1900/02/29 00:00:00.000", false}, {"2000/02/29 00:00:00.000", true},
        {"2100/02/29 00:00:00.000", false}, {"2400/02/29 00:00:00.000", true},
        {"2024/04/30 00:00:00.000", true},  {"2024/04/31 00:00:00.000", false},
        {"2024/00/10 00:00:00.000", false}, {"2024/13/01 00:00:00.000", false},
        {"2024/01/00 00:00:00.000", false}, {"2024/01/01 24:00:00.000", false},
        {"2024/01/01 23:60:00.000", false}, {"2024/01/01 23:59:60.000", false},
        {"0000/01/01 00:00:00.000", false}, {"0001/01/01 00:00:00.000", true},
        {"9999/12/31 23:59:59.999", true},  {"1969/12/31 23:59:59.000", true},
        {"1969/12/31 23:59:59.999", true},  {"1970/01/00 23:59:59.000", false},
        {"2024-01-01 00:00:00.000", false}, {"2024/1/01 00:00:00.0000", false},
        {"2024/01/01 00:00:00.0000", false}, {"+024/01/01 00:00:00.000", false},
    };
    // Each installation holds one alert before the run, so that a refused
    // run can be seen to leave the log as it was.
    auto with_one_alert = [](const TempInstall &inst) {
        return run(inst, "vekalert", {"--server", "k", "--module", "m", "--event-id", "1", "--type", "3", "--time",
                                      "2024/01/01 00:00:00.000", "--message", "kept"})
                   .exit_code == 0;
    };
    for (const auto &t : times) {
        // A new installation for each row, so the count is exactly 2 after an accepted time and 1
        // after a refused one.
        TempInstall inst;
        ASSERT_TRUE(with_one_alert(inst));
        RunResult r = run(inst, "vekalert",
                          {"--server", "s", "--module", "m", "--event-id", "1", "--type", "3", "--time", t.time,
                           "--message", "x"});
        EXPECT_EQ(r.exit_code, t.accepted ? 0 : 2) << t.time << ": " << r.err;
        std::vector<alert_record> rec = read_log(inst);
        ASSERT_EQ(rec.size(), t.accepted ? 2u : 1u) << t.time;
        for (const auto &a : rec) {
            // Number 1 is the alert stored beforehand and must keep its own time; the other must
            // carry the given text unchanged.
            EXPECT_STREQ(a.raw_time, a.number == 1 ? "2024/01/01 00:00:00.000" : t.time);
        }
    }

    // Each run generates three alerts, so a non-empty expected list has three times. In Paris the
    // clock jumps from 02:00 to 03:00 on 2025/03/30, yet 02:00:00 is expected, as no zone rule
    // applies. The "right/" zones count leap seconds, and there too 23:59:59 must be followed by
    // 00:00:00 and not by 23:59:60.
    const struct {
        const char *label;
        const char *zone;
        const char *start;
        const char *step;
        std::vector<std::string> expected;  // empty: refused, nothing added
    } runs[] = {
        {"leap day", "UTC", "2000/02/28 12:00:00.000", "86400000",
         {"2000/02/28 12:00:00.000", "2000/02/29 12:00:00.000", "2000/03/01 12:00:00.000"}},
        {"no leap day in 1900", "UTC", "1900/02/28 12:00:00.000", "86400000",
         {"1900/02/28 12:00:00.000", "1900/03/01 12:00:00.000", "1900/03/02 12:00:00.000"}},
        {"into 1970", "UTC", "1969/12/31 23:59:58.500", "500",
         {"1969/12/31 23:59:58.500", "1969/12/31 23:59:59.000", "1969/12/31 23:59:59.500"}},
        {"out of 1969", "UTC", "1969/12/31 23:59:59.500", "500",
         {"1969/12/31 23:59:59.500", "1970/01/01 00:00:00.000", "1970/01/01 00:00:00.500"}},
        {"daylight saving starts", "Europe/Paris", "2025/03/30 01:59:59.000", "1000",
         {"2025/03/30 01:59:59.000", "2025/03/30 02:00:00.000", "2025/03/30 02:00:01.000"}},
        {"leap second", "right/UTC", "2016/12/31 23:59:59.000", "1000",
         {"2016/12/31 23:59:59.000", "2017/01/01 00:00:00.000", "2017/01/01 00:00:01.000"}},
        {"first year", "UTC", "0001/01/01 00:00:00.000", "0",
         {"0001/01/01 00:00:00.000", "0001/01/01 00:00:00.000", "0001/01/01 00:00:00.000"}},
        {"past year 9999", "UTC", "9999/12/31 23:59:58.000", "1000", {}},
    };
    for (const auto &g : runs) {
        TempInstall inst;
        ASSERT_TRUE(with_one_alert(inst));
        vektest::RunOptions opts;
        // The zone is set for the child run only; the expected strings are literals and need no
        // conversion in the test process.
        opts.env["TZ"] = g.zone;
        RunResult r = run(inst, "vekalert", {"--generate", "3", "--servers", "s", "--start", g.start, "--step", g.step},
                          opts);
        std::vector<alert_record> rec = read_log(inst);
        // The refusal covers the whole run. Starting at 23:59:58 with a step of 1000 ms, the first
        // two alerts would still fit into year 9999 and only the third would leave it, yet none
        // may be stored.
        if (g.expected.empty()) {
            EXPECT_EQ(r.exit_code, 2) << g.label;
            EXPECT_EQ(r.err, "vekalert: generated times leave the years 1 to 9999\n") << g.label;
            EXPECT_EQ(rec.size(), 1u) << g.label;
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << g.label << ": " << r.err;
        ASSERT_EQ(rec.size(), 1 + g.expected.size()) << g.label;
        for (const auto &a : rec) {
            if (a.number > 1) {
                // Generated alerts are numbered from 2, after the one stored beforehand, so number
                // 4 belongs to expected[2]. The test for a number above 1 keeps the index from
                // going below zero.
                EXPECT_EQ(a.raw_time, g.expected[static_cast<size_t>(a.number - 2)]) << g.label << " #" << a.number;
            }
        }
    }
}

TEST(VekAlert, HelpDescribesTheModesAndEscapes)
{
    TempInstall inst;
    RunResult r = run(inst, "vekalert", {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char *part : {"--server", "--file PATH|-", "--generate N", "--servers", "--skew", "--seed",
                             "\\t TAB", "\\\\ backslash", "Exit codes"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    // Asking for help must not create the log as a side effect.
    EXPECT_FALSE(inst.exists("alert/alertlog.db"));
}

}  // namespace

// The alert log holds every alert message: the tool creates it owner-only
// whatever the umask, its folder too, and the journal beside it during a
// write is no wider.
TEST(VekAlert, AlertLogAndItsJournalAreOwnerOnly)
{
    VEK_LINUX_ONLY("file modes");
    TempInstall inst;
    // With the folder gone, the tool has to create it itself, so the mode checked below is the
    // tool's choice and not that of the test setup.
    std::filesystem::remove_all(inst.path("alert"));
    // The child inherits the umask. With 0 no permission bits are masked off, so a mode of 0700 or
    // 0600 can only come from the tool itself.
    mode_t old = umask(0);
    RunResult r = run(inst, "vekalert", {"--server", "srv1", "--module", "m", "--event-id", "1", "--type", "3",
                                         "--message", "first"});
    // Restored before the first assertion that can leave the test, or later tests in this process
    // would run with a umask of 0.
    umask(old);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(vektest::mode_of(inst.path("alert")), 0700);
    EXPECT_EQ(vektest::mode_of(inst.path("alert/alertlog.db")), 0600);
    ASSERT_EQ(read_log(inst).size(), 1u);

    // A large write, caught while its journal exists.
    umask(0);
    // The number of alerts is large so that the write lasts long enough for the polling below to
    // find the journal. The umask needs to be 0 only while the child starts, since the child keeps
    // its own copy.
    vektest::Child writer(inst, "vekalert", {"--generate", "2000000", "--servers", "srv1"});
    umask(old);
    std::string journal = inst.path("alert/alertlog.db-journal");
    // A non-negative mode is taken as the sign that the journal exists. The path is polled because
    // the moment of its creation can't be known from outside the writer.
    ASSERT_TRUE(vektest::wait_until([&] { return vektest::mode_of(journal) >= 0; }, 60000));
    EXPECT_EQ(vektest::mode_of(journal), 0600);
    // The full write isn't needed once the journal has been seen. SIGKILL can't be caught, so the
    // tool gets no chance to tidy up, and the log must still be owner-only after such an end.
    writer.kill(SIGKILL);
    writer.wait();
    EXPECT_EQ(vektest::mode_of(inst.path("alert/alertlog.db")), 0600);
}
