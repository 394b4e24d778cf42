// Whole exports through the built vekalttrace: alerts from a real SQLite
// alert log, corrected, sorted and written in the delimited and JSON forms;
// the export file's modes, its replacement whole or not at all, and
// standard output given as a path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testenv.h"
#include "testfs.h"

using namespace vektest;

namespace {

// The shared times lie on one day in ascending order, so their order as text is also their order
// in time. They use slashes and three-digit milliseconds, the layout the program accepts;
// add_fixture spells one time with dashes to have it refused. T3 and T4 are absent because the
// fixture's two dropped alerts sit at those seconds.
const std::string T0 = "2026/03/01 10:00:00.000";
const std::string T1 = "2026/03/01 10:00:01.000";
const std::string T2 = "2026/03/01 10:00:02.000";
const std::string T5 = "2026/03/01 10:00:05.000";

// extra goes inside the <alttrace> element.
std::string conf3(const std::string &extra = "")
{
    // Three servers in a fixed order. The tests rely on it: the columns Message:srv1 to
    // Message:srv3, the values of -c and the zones of --timezone are matched to servers by
    // position. extra is pasted in just before the closing tag, so it must be whole child
    // elements, such as the time element of the zone test.
    return conf_xml({{"srv1", 0, ""}, {"srv2", 1, ""}, {"srv3", 2, ""}},
                    "  <alttrace><log><level>16</level></log><apito>1</apito>"
                    "<alert><retry>2</retry><interval>20</interval></alert>" +
                        extra + "</alttrace>\n");
}

// Quotes, a CR LF, a TAB and a backslash, an unknown server, an invalid time
// and a non-ASCII message, in the order the alert service raised them.
void add_fixture(const TempInstall &inst)
{
    // Six rows go in and four come out: srv9 is not in conf3 and the dashed time does not parse,
    // so both are dropped and only named in the trace log. SRV2 still counts as srv2, and type 9
    // has no word of its own, so it is exported as the bare number. A change here changes the
    // expected texts of several tests.
    add_alerts(inst, {
                         {"srv1", T0, "say \"hi\"", "1", "modA", "1001"},
                         {"SRV2", T1, "line1\r\nline2", "2", "modB", "2002"},
                         {"srv3", T2, "tab\there\\back", "3", "modC", "3003"},
                         {"srv9", "2026/03/01 10:00:03.000", "unknown server", "1", "modD", "4004"},
                         {"srv1", "2026-03-01 10:00:04.000", "bad time", "1", "modE", "5005"},
                         {"srv2", T5, "caf\xc3\xa9", "9", "modF", "6006"},
                     });
}

RunResult export_as(const TempInstall &inst, const std::string &format, std::vector<std::string> extra = {})
{
    // With --print the export arrives in the result's out, which the tests use as the reference
    // for what a file should hold. The extra words follow the format, so a caller adds options
    // such as -c or -m without repeating it.
    std::vector<std::string> args = {"--print", "--format", format};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions opts;
    // Locale and time zone are pinned so that the result does not depend on the machine running
    // the test.
    opts.env = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    return run(inst, "vekalttrace", args, opts);
}

}  // namespace

TEST(AlttraceExport, DelimitedAndJsonFormatsByteForByte)
{
    VEK_NOT_UNDER_WINE("the alerts hold UTF-8 text, and Wine's ANSI code page is 1252, never 65001");
    TempInstall inst;
    inst.write_conf(conf3());
    add_fixture(inst);
    // The same four alerts show how each form treats awkward characters. For the CR LF in the
    // second message, csv turns CR into a blank and keeps LF, tsv turns both into blanks, and json
    // does as csv but writes the LF as \n. Quotes are doubled in csv, left alone in tsv and
    // escaped in json. In csv and tsv a message stands in its own server's column and the other
    // cells stay empty, without quotes; csv2, tsv2 and json name the server instead, in the
    // spelling of the alert.
    struct Case {
        const char *format;
        std::string expected;
    } cases[] = {
        {"csv",
         "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:srv1\",\"Message:srv2\",\"Message:srv3\"\n"
         "\"Error\",\"" + T0 + "\",\"" + T0 + "\",\"modA\",\"1001\",\"say \"\"hi\"\"\",,\n"
         "\"Warning\",\"" + T1 + "\",\"" + T1 + "\",\"modB\",\"2002\",,\"line1 \nline2\",\n"
         "\"Information\",\"" + T2 + "\",\"" + T2 + "\",\"modC\",\"3003\",,,\"tab\there\\back\"\n"
         "\"9\",\"" + T5 + "\",\"" + T5 + "\",\"modF\",\"6006\",,\"caf\xc3\xa9\",\n"},
        {"csv2",
         "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"
         "\"Error\",\"" + T0 + "\",\"" + T0 + "\",\"srv1\",\"modA\",\"1001\",\"say \"\"hi\"\"\"\n"
         "\"Warning\",\"" + T1 + "\",\"" + T1 + "\",\"SRV2\",\"modB\",\"2002\",\"line1 \nline2\"\n"
         "\"Information\",\"" + T2 + "\",\"" + T2 + "\",\"srv3\",\"modC\",\"3003\",\"tab\there\\back\"\n"
         "\"9\",\"" + T5 + "\",\"" + T5 + "\",\"srv2\",\"modF\",\"6006\",\"caf\xc3\xa9\"\n"},
        {"tsv",
         "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:srv1\tMessage:srv2\tMessage:srv3\n"
         "Error\t" + T0 + "\t" + T0 + "\tmodA\t1001\tsay \"hi\"\t\t\n"
         "Warning\t" + T1 + "\t" + T1 + "\tmodB\t2002\t\tline1  line2\t\n"
         "Information\t" + T2 + "\t" + T2 + "\tmodC\t3003\t\t\ttab here\\back\n"
         "9\t" + T5 + "\t" + T5 + "\tmodF\t6006\t\tcaf\xc3\xa9\t\n"},
        {"tsv2",
         "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n"
         "Error\t" + T0 + "\t" + T0 + "\tsrv1\tmodA\t1001\tsay \"hi\"\n"
         "Warning\t" + T1 + "\t" + T1 + "\tSRV2\tmodB\t2002\tline1  line2\n"
         "Information\t" + T2 + "\t" + T2 + "\tsrv3\tmodC\t3003\ttab here\\back\n"
         "9\t" + T5 + "\t" + T5 + "\tsrv2\tmodF\t6006\tcaf\xc3\xa9\n"},
        {"json",
         "{\"Type\":\"Error\",\"Time\":\"" + T0 + "\",\"RawTime\":\"" + T0 +
             "\",\"ServerName\":\"srv1\",\"ModuleName\":\"modA\",\"EventID\":\"1001\",\"Message\":\"say \\\"hi\\\"\"}\n"
             "{\"Type\":\"Warning\",\"Time\":\"" + T1 + "\",\"RawTime\":\"" + T1 +
             "\",\"ServerName\":\"SRV2\",\"ModuleName\":\"modB\",\"EventID\":\"2002\",\"Message\":\"line1 \\nline2\"}\n"
             "{\"Type\":\"Information\",\"Time\":\"" + T2 + "\",\"RawTime\":\"" + T2 +
             "\",\"ServerName\":\"srv3\",\"ModuleName\":\"modC\",\"EventID\":\"3003\",\"Message\":\"tab\\there\\\\back\"}\n"
             "{\"Type\":\"9\",\"Time\":\"" + T5 + "\",\"RawTime\":\"" + T5 +
             "\",\"ServerName\":\"srv2\",\"ModuleName\":\"modF\",\"EventID\":\"6006\",\"Message\":\"caf\xc3\xa9\"}\n"},
    };
    for (const auto &c : cases) {
        RunResult r = export_as(inst, c.format);
        EXPECT_EQ(r.exit_code, 0) << c.format << "\n" << r.err;
        EXPECT_EQ(r.out, c.expected) << c.format;
        EXPECT_EQ(r.fixed_err(), "Command succeeded.\n") << c.format;
    }
    // Read after the five runs, so these lines only have to appear in one of them. The first two
    // account for the two fixture rows missing from every expected text.
    std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("unknown server[srv9]"), std::string::npos);
    EXPECT_NE(log.find("invalid timeformat[2026-03-01 10:00:04.000](23)"), std::string::npos);
    EXPECT_NE(log.find("data type: desc(2) [alertlog]"), std::string::npos);
}

TEST(AlttraceExport, DefaultOutputFileIsInTheLogDirectory)
{
    TempInstall inst;
    inst.write_conf(conf3());
    add_fixture(inst);
    // One format per file extension, plus tsv2, which shares the extension of tsv. Without -o and
    // --print nothing may reach standard output, and the file must equal what --print gives for
    // the same format.
    for (const char *format : {"csv", "tsv2", "json", "html"}) {
        RunResult r = run(inst, "vekalttrace", {"--format", format});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::string ext = std::string(format) == "tsv2" ? "tsv" : format;
        EXPECT_EQ(inst.read_file("log/alttrace." + ext), export_as(inst, format).out) << format;
    }
}

// The log format goes to log/alttrace.txt, never into the trace log
// log/alttrace.log beside it, whose lines stay the trace log's own.
TEST(AlttraceExport, LogFormatByDefaultIsNoTraceLog)
{
    TempInstall inst;
    inst.write_conf(conf3());
    add_fixture(inst);
    RunOptions opts;
    opts.env = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    RunResult r = run(inst, "vekalttrace", {"--format", "log"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The path as the program joins it: the log folder, then the file.
    const std::string written = inst.program_path("log") + "/alttrace.txt";
    // The count is of the alerts written, four, not of the six in the alert log.
    EXPECT_EQ(r.reasons().back(), "4 alerts written to " + written);
    // One alert must stay one line here, so the line feed shows as \x0a and the TAB as \x09, while
    // the CR becomes a blank as in the other forms. The backslash of the third message is not
    // doubled.
    EXPECT_EQ(inst.read_file("log/alttrace.txt"),
              T0 + " srv1 Error modA[1001]: say \"hi\"\n" +
              T1 + " SRV2 Warning modB[2002]: line1 \\x0aline2\n" +
              T2 + " srv3 Information modC[3003]: tab\\x09here\\back\n" +
              T5 + " srv2 9 modF[6006]: caf\xc3\xa9\n");
    std::string trace = inst.log("alttrace");
    EXPECT_NE(trace.find("output_path            : " + written), std::string::npos) << trace;
    EXPECT_EQ(trace.find("modA[1001]"), std::string::npos) << trace;
}

TEST(AlttraceExport, EmptyAndMissingAlertLogs)
{
    TempInstall inst;
    inst.write_conf(conf3());
    RunResult r = export_as(inst, "csv");  // no database file at all
    // A missing database counts as an alert log without alerts: the run succeeds and csv still
    // writes its header. json has no header, so its export is empty.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:srv1\",\"Message:srv2\",\"Message:srv3\"\n");
    EXPECT_EQ(export_as(inst, "json").out, "");
    add_alerts(inst, {});  // an empty table
    EXPECT_EQ(export_as(inst, "tsv2").out, "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n");
}

TEST(AlttraceExport, PagingReadsTheNewestAlerts)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::vector<AlertRow> rows;
    // One alert per second from midnight, each message carrying its index: i = 2499 gives
    // 00:41:39, as 41 * 60 + 39 = 2499. The index tells below which end of the log was read.
    for (int i = 0; i < 2500; ++i) {
        char t[32];
        snprintf(t, sizeof t, "2026/03/01 %02d:%02d:%02d.000", i / 3600, i / 60 % 60, i % 60);
        rows.push_back({"srv1", t, "m" + std::to_string(i)});
    }
    add_alerts(inst, rows);
    RunResult r = export_as(inst, "tsv2");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The header and 1000 alerts, the number read when -m is absent. The newest 1000 of 2500 are
    // m1500 to m2499, so m1499 is the first one left out. The TAB and line feed around each
    // searched text make it match a whole cell.
    EXPECT_EQ(count_of(r.out, "\n"), 1001u);
    EXPECT_EQ(r.out.find("\tm1499\n"), std::string::npos);
    EXPECT_NE(r.out.find("\tm1500\n"), std::string::npos);
    EXPECT_NE(r.out.find("\tm2499\n"), std::string::npos);
    // 2500 alerts at 1000 a page need three pages, the last one half full; page 0 is the one with
    // the newest alerts.
    EXPECT_NE(inst.log("alttrace").find(
                  "altnum_eachpage: 1000(actual:1000), curpage: 0(actual: 0), altnum: 2500, pagenum: 3"),
              std::string::npos);
    // min asks for a single alert, which must be the newest and not the oldest.
    r = export_as(inst, "tsv2", {"-m", "min"});
    EXPECT_EQ(r.out, "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n"
                     "Information\t2026/03/01 00:41:39.000\t2026/03/01 00:41:39.000\tsrv1\tvekmod\t1001\tm2499\n");
}

TEST(AlttraceExport, CorrectionsMoveTheAlertsOfTheirServers)
{
    TempInstall inst;
    inst.write_conf(conf3());
    // The first three share one raw time, so only the corrections can set them apart. The fourth
    // is late enough in the day for an hour more to cross midnight.
    add_alerts(inst, {{"srv1", T0, "a"}, {"srv2", T0, "b"}, {"srv3", T0, "c"}, {"srv3", "2026/03/01 23:30:00.250", "d"}});
    // One correction per server, in the order of conf3; a bare number is in milliseconds. srv2
    // goes from 10:00:00.000 to 09:59:59.500 and so moves ahead of srv1, and the last alert of
    // srv3 goes from 23:30:00.250 to 00:30:00.250 of the next day. RawTime keeps the time as
    // logged.
    RunResult r = export_as(inst, "tsv2", {"-c", "0,-500,+1h"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string head = "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n";
    EXPECT_EQ(r.out, head +
                         "Information\t2026/03/01 09:59:59.500\t" + T0 + "\tsrv2\tvekmod\t1001\tb\n"
                         "Information\t" + T0 + "\t" + T0 + "\tsrv1\tvekmod\t1001\ta\n"
                         "Information\t2026/03/01 11:00:00.000\t" + T0 + "\tsrv3\tvekmod\t1001\tc\n"
                         "Information\t2026/03/02 00:30:00.250\t2026/03/01 23:30:00.250\tsrv3\tvekmod\t1001\td\n");
    // The corrections are reported on standard error, apart from the export, so a printed export
    // can be redirected without them. The hour is given in milliseconds and again broken down.
    EXPECT_EQ(r.fixed_err(), "[Time correction]\n"
                     "srv1:       +0 ms\n"
                     "srv2:     -500 ms\n"
                     "srv3: +3600000 ms (+1 h 0 ms)\n"
                     "Command succeeded.\n");
    EXPECT_NE(inst.log("alttrace").find("system wide time correct(0)"), std::string::npos);
}

TEST(AlttraceExport, ZoneListsForAllServersOrEach)
{
    TempInstall inst;
    inst.write_conf(conf3());
    add_alerts(inst, {{"srv1", T0, "a"}, {"srv2", T0, "b"}, {"srv3", T0, "c"}});

    // A single zone stands for the three servers. As the corrections are equal too, the log
    // reports one system wide correction instead of one per server.
    RunResult r = export_as(inst, "tsv2", {"-c", "1h,1h,1h", "--timezone", "Asia/Tokyo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("timezone value is unique(Asia/Tokyo). apply this value to all servers"), std::string::npos);
    EXPECT_NE(log.find("[ALL SERVER] TZ: Asia/Tokyo"), std::string::npos);
    EXPECT_NE(log.find("system wide time correct(0)"), std::string::npos);
    // Each alert shows 11:00 once, in its Time column; RawTime still holds 10:00, so three alerts
    // give three matches and not six.
    EXPECT_EQ(count_of(r.out, "2026/03/01 11:00:00.000"), 3u);

    // Three different zones, separated by two different characters to show that both are accepted.
    // They are assigned by position, as the lines looked for below confirm.
    r = export_as(inst, "tsv2", {"-c", "0,0,1h", "--timezone", "UTC|Asia/Tokyo#Europe/Berlin"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    log = inst.log("alttrace");
    for (const char *line : {"[srv1] TZ: UTC", "[srv2] TZ: Asia/Tokyo", "[srv3] TZ: Europe/Berlin",
                             "server specific time correct(0)", "timezone_values[02]    : Europe/Berlin"})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // Zones configured for the cluster are used when the option is absent.
    inst.write_conf(conf3("<time><timezones>UTC UTC Asia/Tokyo</timezones></time>"));
    r = export_as(inst, "tsv2", {"-c", "0,0,0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(inst.log("alttrace").find("TZ load from vek.conf: \"UTC UTC Asia/Tokyo\""), std::string::npos);

    // Two zones for three servers is an error even though the two are equal: the rule that one
    // value serves all servers holds for a list of one, not for a list of equal ones.
    r = export_as(inst, "tsv2", {"-c", "0,0,0", "--timezone", "UTC|UTC"});
    EXPECT_EQ(r.exit_code, 16);
    EXPECT_NE(inst.log("alttrace").find("timezone value insufficient(expected:3, actual:2)"), std::string::npos);
}

TEST(AlttraceExport, SortingOfEqualCorrectedTimes)
{
    TempInstall inst;
    inst.write_conf(conf3());
    add_alerts(inst, {{"srv1", T0, "first"}, {"srv2", T0, "second"}, {"srv3", T0, "third"},
                      {"srv1", T1, "later"}});
    // Reduces a tsv2 export to its messages in order, each followed by a blank. It looks for the
    // module and event id that add_alerts gives to rows without their own; that text with its
    // three TABs is 13 characters long, so pos then stands at the message, which runs to the end
    // of the line.
    auto messages = [](const std::string &out) {
        std::string seq;
        size_t pos = 0;
        while ((pos = out.find("\tvekmod\t1001\t", pos)) != std::string::npos) {
            pos += 13;
            seq += out.substr(pos, out.find('\n', pos) - pos) + " ";
        }
        return seq;
    };
    // The alert log delivers newest first: ascending order reverses it exactly.
    EXPECT_EQ(messages(export_as(inst, "tsv2").out), "first second third later ");
    // Descending order and no sorting at all give the same sequence, since the alert log already
    // delivers the newest first.
    EXPECT_EQ(messages(export_as(inst, "tsv2", {"-r"}).out), "later third second first ");
    EXPECT_EQ(messages(export_as(inst, "tsv2", {"--sort", "off"}).out), "later third second first ");
    // srv2 moved onto srv1's later alert: equal corrected times still follow the raw order.
    EXPECT_EQ(messages(export_as(inst, "tsv2", {"-c", "0,1s,0"}).out), "first third second later ");
    // Only the first line after the header is compared. The alert at T1 is the single newest one,
    // so its place follows from the times alone, whereas the other three tie at T0.
    std::string out = export_as(inst, "tsv2", {"--sort", "desc-usort"}).out;
    EXPECT_EQ(out.substr(out.find('\n') + 1, out.find('\n', out.find('\n') + 1) - out.find('\n') - 1),
              "Information\t" + T1 + "\t" + T1 + "\tsrv1\tvekmod\t1001\tlater");
}

TEST(AlttraceExport, CorruptAlertLogLeavesTheOutputFileUntouched)
{
    TempInstall inst;
    inst.write_conf(conf3());
    // 8192 bytes of x lack the header of an SQLite file, so the file exists but cannot be read as
    // a database. Unlike the missing file, which is an empty log, this must end the run with an
    // error.
    inst.write_file("alert/alertlog.db", std::string(8192, 'x'));
    // Existing content shows that a failure while reading alerts neither truncates nor replaces
    // the output file.
    inst.write_file("out.csv", "previous export\n");
    RunResult r = run(inst, "vekalttrace", {"-o", inst.path("out.csv")});
    EXPECT_EQ(r.exit_code, 82);
    EXPECT_EQ(r.fixed_err(), "Failed to get alert logs.\n");
    EXPECT_EQ(inst.read_file("out.csv"), "previous export\n");
    std::string log = inst.log("alttrace");
    EXPECT_EQ(lines_with(log, "get_alert_by_count() failed(").size(), 4u);  // three warnings, then retry over
    EXPECT_NE(log.find("retrying...(0/3)"), std::string::npos);
    EXPECT_NE(log.find("retrying...(2/3)"), std::string::npos);
    EXPECT_NE(log.find(") retry over"), std::string::npos);
}

TEST(AlttraceExport, FullDiskIsAnExportFailure)
{
    // Each write to /dev/full fails with ENOSPC, number 28 on Linux, while opening it succeeds.
    // That gives a full disk without filling one.
    VEK_LINUX_ONLY("/dev/full");
    TempInstall inst;
    inst.write_conf(conf3());
    // One small alert: the error only shows when the stream is flushed.
    add_alerts(inst, {{"srv1", T0, "small"}});
    RunResult r = run(inst, "vekalttrace", {"-o", "/dev/full"});
    EXPECT_EQ(r.exit_code, 85);
    EXPECT_EQ(r.fixed_err(), "Failed to export the file.\n");
    EXPECT_NE(inst.log("alttrace").find("fflush(/dev/full) failed(28)"), std::string::npos);

    // Many alerts: the writer finds the error after a record.
    std::vector<AlertRow> rows(3000, AlertRow{"srv2", T1, std::string(500, 'z')});
    add_alerts(inst, rows);
    for (const char *format : {"json", "html"}) {
        // Emptied before each run, so that the lines looked for below can only come from the
        // format under test and not from the one before it.
        inst.write_file("log/alttrace.log", "");
        r = run(inst, "vekalttrace", {"-o", "/dev/full", "-m", "5000", "--format", format});
        EXPECT_EQ(r.exit_code, 85) << format;
        EXPECT_EQ(r.fixed_err(), "Failed to export the file.\n") << format;
        std::string log = inst.log("alttrace");
        EXPECT_NE(log.find("io error(28): ["), std::string::npos) << format;
        EXPECT_NE(log.find("output_func() failed(1)"), std::string::npos) << format;
    }
    // A small page fits the stream's buffer: the error shows when it is flushed.
    TempInstall small;
    // A fresh installation, because the log of the first one now holds 3001 alerts and its page
    // would no longer be small.
    small.write_conf(conf3());
    add_alerts(small, {{"srv1", T0, "small"}});
    r = run(small, "vekalttrace", {"-o", "/dev/full", "--format", "html"});
    EXPECT_EQ(r.exit_code, 85);
    EXPECT_EQ(r.fixed_err(), "Failed to export the file.\n");
}

TEST(AlttraceExport, UnwritableOutputPathIsAnExportFailure)
{
    TempInstall inst;
    inst.write_conf(conf3());
    // The folder does not exist, so opening fails with ENOENT, number 2. No alerts are needed: an
    // export of the header alone has to open its output too. The exit code is the same as for a
    // full disk; only the trace log tells the two apart.
    RunResult r = run(inst, "vekalttrace", {"-o", inst.path("no/such/dir/out.csv")});
    EXPECT_EQ(r.exit_code, 85);
    EXPECT_NE(inst.log("alttrace").find("fopen(" + inst.path("no/such/dir/out.csv") + ") failed(2)"),
              std::string::npos);
}

namespace {

struct stat stat_of(const std::string &path)
{
    struct stat st {};
    // lstat describes a symbolic link itself, not its target, so an output replaced by a link
    // would show. The structure starts zeroed, so a path that is not there gives mode 0 and fails
    // the mode checks.
    lstat(path.c_str(), &st);
    return st;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to be compared with a
    // fixed list. Names beginning with a dot are included, which is what lets the tests notice a
    // leftover temporary file.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// An export holds what the owner-only alert log holds: a new one is 0600
// whatever the umask. A file that is replaced keeps its mode, owner and
// group, so a report the administrator shared stays shared.
TEST(AlttraceExport, NewExportsAreOwnerOnlyAndAReplacedFileKeepsItsMode)
{
    VEK_LINUX_ONLY("file modes");
    TempInstall inst;
    inst.write_conf(conf3());
    add_fixture(inst);
    {
        // A umask of 0 takes no bits away, so a file created in the ordinary way would come out as
        // 0666. Only a program that asks for 0600 itself passes. The block ends the umask before
        // the rest of the test writes its files.
        vektest::ScopedUmask open_umask(0);
        ASSERT_EQ(run(inst, "vekalttrace", {}).exit_code, 0);
        ASSERT_EQ(run(inst, "vekalttrace", {"-o", inst.path("new.csv")}).exit_code, 0);
    }
    EXPECT_EQ(mode_of(inst.path("log/alttrace.csv")), 0600);
    EXPECT_EQ(mode_of(inst.path("new.csv")), 0600);
    const std::string expected = export_as(inst, "csv").out;
    EXPECT_EQ(inst.read_file("new.csv"), expected);

    inst.write_file("shared.csv", "last week's report\n");
    chmod(inst.path("shared.csv").c_str(), 0644);
    // A group other than the one a new file would get shows that the group is carried over. Giving
    // a file to owner 0 and group 65534 takes privileges, so the test stops here when it runs
    // without them.
    ASSERT_EQ(chown(inst.path("shared.csv").c_str(), 0, 65534), 0);
    RunResult r = run(inst, "vekalttrace", {"-o", inst.path("shared.csv")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st = stat_of(inst.path("shared.csv"));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(inst.read_file("shared.csv"), expected);
}

// -o /dev/stdout writes to whatever standard output is, directly: a file
// the shell redirected into (the same file, not one renamed over it), a
// pipe, a terminal.
TEST(AlttraceExport, StandardOutputAsThePathIsWrittenDirectly)
{
    VEK_LINUX_ONLY("/dev/stdout and the descriptors of /proc");
    TempInstall inst;
    inst.write_conf(conf3());
    add_fixture(inst);
    const std::string expected = export_as(inst, "csv").out;
    RunOptions utc;
    utc.env = {{"LC_ALL", "C"}, {"TZ", "UTC"}};

    // Standard output an unnamed file (as run() gives it).
    RunResult r = run(inst, "vekalttrace", {"-o", "/dev/stdout"}, utc);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected);

    // A file the shell redirected into, and a pipe.
    const std::string bin_path = bin("vekalttrace");
    inst.write_file("redirected.csv", "");
    chmod(inst.path("redirected.csv").c_str(), 0644);
    // The inode tells writing into the file from replacing it: the shell's redirection truncates
    // and keeps the same inode, while a file renamed over it would bring its own.
    ino_t inode = stat_of(inst.path("redirected.csv")).st_ino;
    // Without pipefail the pipeline would report the exit code of cat, and a failed export into
    // the pipe would go unnoticed. The && keeps the second export from hiding a failure of the
    // first.
    r = run(inst, "/bin/bash",
            {"-c", "set -o pipefail; '" + bin_path + "' -o /dev/stdout >'" + inst.path("redirected.csv") + "' && '" +
                       bin_path + "' -o /dev/stdout | cat >'" + inst.path("piped.csv") + "'"},
            utc);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(inst.read_file("redirected.csv"), expected);
    EXPECT_EQ(stat_of(inst.path("redirected.csv")).st_ino, inode);
    EXPECT_EQ(mode_of(inst.path("redirected.csv")), 0644);
    EXPECT_EQ(inst.read_file("piped.csv"), expected);
    // Writing directly needs no temporary file, so none may be left in the folder that holds both
    // outputs.
    std::vector<std::string> names = names_in(inst.root());
    EXPECT_TRUE(std::none_of(names.begin(), names.end(),
                             [](const std::string &n) { return n.rfind(".vekalttrace.", 0) == 0; }));

    // A terminal.
    std::string shown;
    RunResult t = vektest::run_on_terminal(inst, {"-o", "/dev/stdout"}, utc.env, shown);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    // The terminal turns each LF into CR LF. There, the line feed inside a
    // message shows as \x0a, so that a message cannot move the cursor; the
    // file and the pipe above keep it.
    std::string unix_text = std::regex_replace(shown, std::regex("\r\n"), "\n");
    std::string on_terminal = expected;
    const std::string in_file = "line1 \nline2";
    size_t lf = on_terminal.find(in_file);
    // Needed before the replace, which throws when its position is npos.
    ASSERT_NE(lf, std::string::npos);
    on_terminal.replace(lf, in_file.size(), "line1 \\x0aline2");
    EXPECT_EQ(unix_text, on_terminal);
}

// A file system that fills up in the middle of an export: 85, and the
// earlier export stays byte for byte, with no temporary file beside it.
TEST(AlttraceExport, FullFileSystemKeepsTheEarlierExport)
{
    VEK_LINUX_ONLY("a small file system mounted by the test");
    TempInstall inst;
    inst.write_conf(conf3());
    std::string mnt = inst.path("small");
    std::filesystem::create_directory(mnt);
    // Mounting takes privileges; without them the test is skipped, not failed.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    // Unmounts on every way out, a failed ASSERT included. It is declared after inst and so
    // destroyed before it, which means the mount is gone by the time inst is. MNT_DETACH lets the
    // unmount go ahead even if something still uses the file system.
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{mnt};
    add_fixture(inst);
    const std::string out = mnt + "/alerts.csv";
    ASSERT_EQ(run(inst, "vekalttrace", {"-o", out}).exit_code, 0);
    const std::string earlier = read_path(out);
    // An empty earlier export would make the comparison after each failure prove little.
    ASSERT_FALSE(earlier.empty());

    // Small exports fail at the final flush, large ones after a record.
    struct Case {
        const char *what;
        int alerts;
        std::string line;
    } cases[] = {
        {"at the flush", 400, "fflush(" + out + ") failed(28)"},
        {"after a record", 3000, "io error(28): ["},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Leave about 100 KiB free, less than either export needs.
        inst.write_file("small/filler", std::string(400 * 1024, 'f'));
        // 400 messages of 500 bytes are 200,000 bytes, about 195 KiB, against the 100 KiB or so
        // left free; 3000 are about 1.5 MB. The rows add up in the alert log from case to case,
        // and -m max has them all read instead of the newest 1000.
        std::vector<AlertRow> rows(static_cast<size_t>(c.alerts), AlertRow{"srv2", T1, std::string(500, 'z')});
        add_alerts(inst, rows);
        RunResult r = run(inst, "vekalttrace", {"-o", out, "-m", "max"});
        EXPECT_EQ(r.exit_code, 85) << r.err;
        EXPECT_EQ(r.fixed_err(), "Failed to export the file.\n");
        EXPECT_EQ(r.reasons(), std::vector<std::string>{"writing " + out + " failed: No space left on device"});
        EXPECT_NE(inst.log("alttrace").find(c.line), std::string::npos) << inst.log("alttrace");
        EXPECT_EQ(read_path(out), earlier);
        // The exact list of names shows both that the earlier export is still there and that the
        // unfinished one left nothing behind, hidden names included.
        EXPECT_EQ(names_in(mnt), (std::vector<std::string>{"alerts.csv", "filler"}));
        // Gives the space back, so that the next case starts again from the earlier export alone.
        unlink(inst.path("small/filler").c_str());
    }
}

// An export killed between naming its temporary file and the rename leaves
// a file of the documented pattern; the next export into that folder
// removes it, and says so in the trace log.
TEST(AlttraceExport, NextExportRemovesATemporaryFileOfAKilledOne)
{
    VEK_LINUX_ONLY("a killed writer told by its Linux pid and its start in /proc");
    TempInstall inst;
    inst.write_conf(conf3());
    add_fixture(inst);
    // The pid in the name must belong to no running process, or the file could be that of an
    // export still at work.
    const pid_t dead = vektest::dead_pid();
    const std::string left = ".vekalttrace." + std::to_string(dead) + ".4242.0.tmp";
    inst.write_file("out/" + left, "a killed export's half");
    chmod(inst.path("out/" + left).c_str(), 0600);
    // The output goes into the folder of the leftover file, since an export clears the folder it
    // writes to.
    RunResult r = run(inst, "vekalttrace", {"-o", inst.path("out/alerts.csv")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(names_in(inst.path("out")), std::vector<std::string>{"alerts.csv"});
    const auto lines = lines_with(inst.log("alttrace"), "removed " + inst.path("out/" + left) +
                                                            ", left by an export that did not finish (pid " +
                                                            std::to_string(dead) + ")");
    // Exactly one line, so the removal is reported once. It is an ASSERT because lines[0] below
    // must exist.
    ASSERT_EQ(lines.size(), 1u) << inst.log("alttrace");
    EXPECT_NE(lines[0].find(" INFO sweep_stale_temporaries ("), std::string::npos) << lines[0];
}
