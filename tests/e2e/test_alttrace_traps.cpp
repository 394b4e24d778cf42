// What a new administrator runs into with vekalttrace, through the built
// program: a reader that stops early (a pager, head) on standard output, on
// -o /dev/stdout and on a FIFO; a zone list written with commas; "local" as
// one server's zone.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

const std::string SUCCEEDED = "Command succeeded.\n";

std::string conf(const std::string &extra = "")
{
    return conf_xml({{"srv1", 0, ""}, {"srv2", 1, ""}},
                    "  <alttrace><log><level>16</level></log><apito>1</apito>"
                    "<alert><retry>0</retry><interval>0</interval></alert>" +
                        extra + "</alttrace>\n");
}

RunOptions in_zone(const std::string &zone)
{
    RunOptions opts;
    opts.env = {{"TZ", zone}, {"LC_ALL", "C"}};
    return opts;
}

// A shell line that runs the built vekalttrace with args (each quoted).
std::string command_line(const std::vector<std::string> &args)
{
    std::string line = "'" + bin("vekalttrace") + "'";
    for (const auto &a : args)
        line += " '" + a + "'";
    return line;
}

// The lines of the trace log at level ERROR.
std::vector<std::string> errors_of(const std::string &log) { return lines_with(log, " ERROR "); }

}  // namespace

// A reader that closes the pipe before the end took what it wanted: the run
// ends as a success, with the lines of any successful run on standard error,
// one line in the trace log and no failure. Any other write error stays 85.
// The Windows programs meet the closed pipe as errors of their own and end
// the same way; the receivers that only Linux has (/dev/stdout, a FIFO,
// /dev/full) are tried on Linux.
TEST(AlttraceTraps, ReaderThatStopsEarlyEndsTheRunAsASuccess)
{
    TempInstall inst;
    inst.write_conf(conf());
    // Far more than a pipe holds: the reader is gone before the end.
    std::vector<AlertRow> rows;
    for (int i = 0; i < 4000; ++i)
        rows.push_back({i % 2 == 0 ? "srv1" : "srv2", "2026/03/01 10:00:00.000", std::string(300, 'a' + i % 26)});
    add_alerts(inst, rows);
    const std::string fifo = inst.path("reader.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char *what;
        std::string shell;
        const char *written_to;
    } cases[] = {
        {"--print into head", "set -o pipefail; " + command_line({"-m", "max", "-c", "0,0", "--print"}) +
                                  " | head -c 1 >/dev/null",
         "standard output"},
        {"-o /dev/stdout into head",
         "set -o pipefail; " + command_line({"-m", "max", "-o", "/dev/stdout"}) + " | head -c 1 >/dev/null",
         "/dev/stdout"},
        {"a FIFO whose reader stops", "head -c 1 '" + fifo + "' >/dev/null & " +
                                          command_line({"-m", "max", "-o", fifo}) + "; rc=$?; wait; exit $rc",
         nullptr},
    };
    std::vector<Case> all(std::begin(cases), on_wine ? std::begin(cases) + 1 : std::end(cases));
    for (const char *format : {"csv2", "tsv", "tsv2", "txt", "txt2", "txt3", "md", "json", "html", "log"})
        all.push_back({format,
                       "set -o pipefail; " + command_line({"-m", "max", "--format", format, "--print"}) +
                           " | head -n 1 >/dev/null",
                       "standard output"});
    for (const auto &c : all) {
        SCOPED_TRACE(c.what);
        inst.write_file("log/alttrace.log", "");
        RunResult r = run(inst, "/bin/bash", {"-c", c.shell}, in_zone("UTC"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The summary of -c where it was given, then the message and the count.
        std::string fixed = r.fixed_err();
        EXPECT_EQ(fixed.substr(fixed.size() - SUCCEEDED.size()), SUCCEEDED) << r.err;
        EXPECT_EQ(r.err.find("Failed"), std::string::npos) << r.err;
        ASSERT_EQ(r.reasons().size(), 1u) << r.err;
        EXPECT_EQ(r.reasons()[0], "4000 alerts written to " + std::string(c.written_to ? c.written_to : fifo));
        std::string log = inst.log("alttrace");
        EXPECT_EQ(lines_with(log, "closed by its reader; the rest is not written").size(), 1u) << log;
        EXPECT_EQ(errors_of(log), std::vector<std::string>{}) << log;
        EXPECT_NE(log.find("exit code: 0 (CMD_SUCCESS)"), std::string::npos);
    }

    // A device that takes nothing is no reader that stopped: 85.
    if (on_wine)
        return;
    inst.write_file("log/alttrace.log", "");
    RunResult full = run(inst, "vekalttrace", {"-m", "max", "-o", "/dev/full"}, in_zone("UTC"));
    EXPECT_EQ(full.exit_code, 85);
    EXPECT_EQ(full.fixed_err(), "Failed to export the file.\n");
    EXPECT_FALSE(errors_of(inst.log("alttrace")).empty());
    EXPECT_EQ(count_of(inst.log("alttrace"), "closed by its reader"), 0u);
}

// A zone list written with commas reads as one POSIX rule that does not
// parse: the reason names the separator and gives the list with it. A real
// rule with commas is a zone.
TEST(AlttraceTraps, ZoneListWithCommasNamesTheSeparator)
{
    TempInstall inst;
    inst.write_conf(conf());
    RunResult r = run(inst, "vekalttrace", {"-c", "0,0", "--timezone", "UTC,Asia/Tokyo", "--print"}, in_zone("UTC"));
    EXPECT_EQ(r.exit_code, 16);
    ASSERT_EQ(r.reasons().size(), 1u) << r.err;
    EXPECT_EQ(r.reasons()[0],
              "--timezone: \"UTC,Asia/Tokyo\" is no time zone this system knows; the zones of a list are separated "
              "by \"#\" (or \"|\" or blanks), not by commas, which belong to POSIX rules such as "
              "EST5EDT,M3.2.0,M11.1.0: --timezone 'UTC#Asia/Tokyo'");
    EXPECT_NE(inst.log("alttrace").find("unknown timezone(UTC,Asia/Tokyo) specified"), std::string::npos);

    // Its suggestion is taken, and so is a rule with commas.
    for (const char *zones : {"UTC#Asia/Tokyo", "EST5EDT,M3.2.0,M11.1.0"}) {
        RunResult ok = run(inst, "vekalttrace", {"-c", "0,0", "--timezone", zones, "--print"}, in_zone("UTC"));
        EXPECT_EQ(ok.exit_code, 0) << zones << ok.err;
    }
    // The configured list is told the same.
    inst.write_conf(conf("<time><timezones>UTC,Asia/Tokyo</timezones></time>"));
    r = run(inst, "vekalttrace", {"-c", "0,0", "--print"}, in_zone("UTC"));
    EXPECT_EQ(r.exit_code, 80);
    ASSERT_EQ(r.reasons().size(), 1u) << r.err;
    EXPECT_NE(r.reasons()[0].find("separated by \"#\""), std::string::npos) << r.err;
    inst.write_conf(conf());
    // Without a comma the reason stays as it was.
    r = run(inst, "vekalttrace", {"-c", "0,0", "--timezone", "UTC#Asia/Tokio", "--print"}, in_zone("UTC"));
    EXPECT_EQ(r.exit_code, 16);
    EXPECT_EQ(r.reasons().at(0).find("commas"), std::string::npos) << r.err;
}

// "local" stands for the zone the command started in, as the whole list or
// as one server's zone: suggested by the reasons, and accepted wherever they
// suggest it. The command's zone is Berlin's here, and srv2's alert falls on
// the night its clocks went forward, so that the zone its correction crossed
// shows in the result.
TEST(AlttraceTraps, LocalAsOneServersZoneIsTheCommandsZone)
{
    TempInstall inst;
    inst.write_conf(conf());
    add_alerts(inst, {{"srv1", "2025/03/30 01:00:00.000", "one"}, {"srv2", "2025/03/30 01:30:00.000", "two"}});
    auto as_csv2 = [&](std::vector<std::string> args, const std::string &zone = "Europe/Berlin") {
        args.insert(args.end(), {"--format", "csv2", "--print"});
        RunResult r = run(inst, "vekalttrace", args, in_zone(zone));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    };
    std::string berlin = as_csv2({"-c", "0,+1h", "--timezone", "UTC#Europe/Berlin"});
    EXPECT_NE(berlin.find("\"2025/03/30 03:30:00.000\""), std::string::npos) << berlin;
    EXPECT_EQ(as_csv2({"-c", "0,+1h", "--timezone", "UTC#local"}), berlin);
    EXPECT_EQ(as_csv2({"-c", "0,+1h", "--timezone", "UTC local"}), berlin);
    EXPECT_NE(as_csv2({"-c", "0,+1h", "--timezone", "UTC#UTC"}), berlin);
    // With every server local, or the whole value, nothing is set at all.
    EXPECT_EQ(as_csv2({"-c", "0,+1h", "--timezone", "local#local"}), as_csv2({"-c", "0,+1h", "--timezone", "local"}));
    // Converting zones, a local server is read in the command's zone.
    EXPECT_EQ(as_csv2({"--convert-zones", "--timezone", "Asia/Tokyo#local"}),
              as_csv2({"--convert-zones", "--timezone", "Asia/Tokyo#Europe/Berlin"}));

    // The configured list may name it too.
    inst.write_conf(conf("<time><timezones>UTC local</timezones></time>"));
    EXPECT_EQ(as_csv2({"-c", "0,+1h"}), berlin);

    // TZ unset stays unset for a local server (an empty TZ would be UTC).
    inst.write_file("log/alttrace.log", "");
    RunResult r = run(inst, "/bin/bash",
                      {"-c", "unset TZ; exec " + command_line({"-c", "0,+1h", "--timezone", "UTC#local", "--print"})});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string log = inst.log("alttrace");
    EXPECT_EQ(lines_with(log, "[srv2] TZ: -, ").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "[srv1] TZ: UTC, ").size(), 1u) << log;
}
