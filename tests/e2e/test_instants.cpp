// Times as instants: three servers on UTC, Europe/Berlin and America/New_York
// raise alerts every 10 minutes across both changes of daylight saving time
// of 2026, in July and in December, each stamping them with its own wall
// clock (node2's running 1.5 s late, node3's 250 ms early). The judge of
// every output is Python's zoneinfo, which knows the true instant of each
// alert from its message.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apid_fixture.h"
#include "testenv.h"

using namespace vektest;

namespace {

const char *const ZONES = "UTC#Europe/Berlin#America/New_York";
const char *const CLOCK_ERRORS = "0,+1500,-250";

// The alerts in the order the servers raised them: every 10 minutes of the
// spans given (UTC), node1, node2, node3 at each tick, each stamped with its
// own clock in its zone. The message names the true instant.
const char GENERATE[] = R"py(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
servers = [("node1", "UTC", 0), ("node2", "Europe/Berlin", -1500), ("node3", "America/New_York", 250)]
n = 0
for span in sys.argv[1:]:
    start, hours = span.split("+")
    t = datetime.fromisoformat(start).replace(tzinfo=timezone.utc)
    end = t + timedelta(hours=int(hours))
    while t < end:
        for name, zone, skew in servers:
            local = (t + timedelta(milliseconds=skew)).astimezone(ZoneInfo(zone))
            raw = local.strftime("%Y/%m/%d %H:%M:%S.") + "%03d" % (local.microsecond // 1000)
            print(name, raw, "Tick %d at %s" % (n, t.strftime("%Y-%m-%dT%H:%M:%S.000Z")), sep="\t")
            n += 1
        t += timedelta(minutes=10)
)py";

// Both changes in Europe and America, a July and a December morning.
const std::vector<std::string> YEAR_SPANS = {"2026-03-07T22:00+30", "2026-03-28T22:00+30", "2026-07-01T10:00+3",
                                             "2026-10-24T22:00+30", "2026-10-31T22:00+30", "2026-12-16T07:00+3"};

RunOptions in_zone(const std::string &tz, const std::string &host = "node1")
{
    RunOptions opts;
    opts.env = {{"TZ", tz}, {"VEK_HOSTNAME", host}};
    opts.timeout_sec = 120;
    return opts;
}

std::vector<AlertRow> generated(const TempInstall &inst, const std::vector<std::string> &spans)
{
    std::vector<std::string> args = {"-c", GENERATE};
    args.insert(args.end(), spans.begin(), spans.end());
    RunResult r = run(inst, "/usr/bin/python3", args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<AlertRow> rows;
    std::istringstream is(r.out);
    for (std::string line; std::getline(is, line);) {
        std::istringstream ls(line);
        AlertRow row;
        std::getline(ls, row.server, '\t');
        std::getline(ls, row.time, '\t');
        std::getline(ls, row.message, '\t');
        row.module = "vektick";
        rows.push_back(row);
    }
    return rows;
}

std::string three_servers_conf()
{
    return conf_xml({{"node1", 0, ""}, {"node2", 1, ""}, {"node3", 2, ""}},
                    "  <webalert><main><alertlog><maxrecordcount>100000</maxrecordcount></alertlog></main>"
                    "</webalert>\n  <alttrace><log><level>16</level></log></alttrace>\n");
}

// The judge of one output: argv is the format, the zone the times are
// written in, the form (classic, iso) and whether they are written in UTC;
// standard input the output. It reads the records as the format's peer reads
// them (csv, json) or by the layout (tsv, txt, md), takes each alert's true
// instant from its message, and prints "ok N TWICE" when the alerts come in
// the order of their instants and every Time is that instant in the zone and
// form asked for (TWICE: the times written that the zone shows twice), else
// what is wrong.
const char JUDGE[] = R"py(
import csv, io, json, re, sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
fmt, zone, form, utc = sys.argv[1:5]
text = sys.stdin.read()
tick = re.compile(r"Tick (\d+) at (\S+)")
def instant(message):
    m = tick.search(message)
    return int(m.group(1)), datetime.strptime(m.group(2), "%Y-%m-%dT%H:%M:%S.000Z").replace(tzinfo=timezone.utc)
records = []  # (time text or None, message)
if fmt in ("csv", "csv2"):
    rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    head = rows[0]
    for r in rows[1:]:
        msg = r[6] if fmt == "csv2" else "".join(r[5:])
        records.append((r[1], msg))
elif fmt in ("tsv", "tsv2"):
    for line in text.splitlines()[1:]:
        f = line.split("\t")
        records.append((f[1], f[6] if fmt == "tsv2" else "".join(f[5:])))
elif fmt == "json":
    for line in text.splitlines():
        o = json.loads(line)
        records.append((o["Time"], o["Message"]))
elif fmt == "md":
    for line in text.splitlines()[4:]:
        f = [c.strip() for c in line.split("|")]
        records.append((f[1], "".join(f[5:])))
elif fmt == "txt":
    for line in text.splitlines()[2:-1]:
        m = re.match(r"  (\S+) +(.*)$" if form == "iso" else r"  (\S+ \S+) +(.*)$", line)
        records.append((m.group(1), m.group(2)))
else:  # txt2, txt3: the order alone
    for line in text.splitlines():
        if "Tick" in line:
            records.append((None, line))
z = timezone.utc if utc == "1" else ZoneInfo(zone)
previous, twice, bad = None, 0, []
for time, message in records:
    n, at = instant(message)
    if previous is not None and at < previous:
        bad.append("Tick %d out of order" % n)
    previous = at
    local = at.astimezone(z)
    folded = local.replace(fold=1 - local.fold)
    shown_twice = utc != "1" and folded.utcoffset() != local.utcoffset() and \
        folded.astimezone(timezone.utc).astimezone(z).replace(tzinfo=None) == local.replace(tzinfo=None)
    twice += shown_twice
    if time is None:
        continue
    if form == "iso":
        got = datetime.fromisoformat(time.replace("Z", "+00:00"))
        zulu = utc == "1" or zone == "UTC"
        if got != at or got.utcoffset() != local.utcoffset() or zulu != time.endswith("Z"):
            bad.append("Tick %d: %s is not %s" % (n, time, local.isoformat(timespec="milliseconds")))
    else:
        want = local.strftime("%Y/%m/%d %H:%M:%S.") + "%03d" % (local.microsecond // 1000)
        if time != want:
            bad.append("Tick %d: %s, not %s" % (n, time, want))
print("ok %d %d" % (len(records), twice) if not bad else "; ".join(bad[:5]))
)py";

struct Verdict {
    bool ok = false;
    int records = 0;
    int twice = 0;
    std::string text;
};

Verdict judged(const TempInstall &inst, const std::string &format, const std::string &zone, const std::string &form,
               bool utc, const std::string &output)
{
    RunOptions opts;
    opts.stdin_text = output;
    RunResult r = run(inst, "/usr/bin/python3", {"-c", JUDGE, format, zone, form, utc ? "1" : "0"}, opts);
    Verdict v;
    v.text = r.out + r.err;
    std::istringstream is(r.out);
    std::string word;
    is >> word >> v.records >> v.twice;
    v.ok = r.exit_code == 0 && word == "ok";
    return v;
}

bool has_reason(const RunResult &r, const std::string &text)
{
    for (const auto &line : r.reasons())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> converting(std::vector<std::string> more)
{
    std::vector<std::string> args = {"-m", "max", "--convert-zones", "--timezone", ZONES, "-c", CLOCK_ERRORS,
                                     "--print"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// One installation with the year's alerts, made once for the tests below.
class Instants : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        inst_ = new TempInstall;
        inst_->write_conf(three_servers_conf());
        rows_ = new std::vector<AlertRow>(generated(*inst_, YEAR_SPANS));
        add_alerts(*inst_, *rows_);
    }
    static void TearDownTestSuite()
    {
        delete rows_;
        delete inst_;
    }
    static TempInstall *inst_;
    static std::vector<AlertRow> *rows_;
};
TempInstall *Instants::inst_ = nullptr;
std::vector<AlertRow> *Instants::rows_ = nullptr;

}  // namespace

// Every format, with the command in each of the three zones and in both time
// forms: the alerts in the order of their true instants, every Time that
// instant as zoneinfo shows it, and in the classic form the line that counts
// the times the command's zone shows twice.
TEST_F(Instants, EveryOutputFollowsTheTrueInstants)
{
    const TempInstall &inst = *inst_;
    const size_t alerts = rows_->size();
    for (const char *zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        for (const char *form : {"classic", "iso"}) {
            for (const char *format : {"csv", "csv2", "tsv", "tsv2", "json", "txt", "md", "txt2", "txt3"}) {
                SCOPED_TRACE(std::string(zone) + " " + form + " " + format);
                RunResult r = run(inst, "vekalttrace", converting({"--time-format", form, "--format", format}),
                                  in_zone(zone));
                ASSERT_EQ(r.exit_code, 0) << r.err;
                Verdict v = judged(inst, format, zone, form, false, r.out);
                EXPECT_TRUE(v.ok) << v.text;
                EXPECT_EQ(static_cast<size_t>(v.records), alerts);
                bool line = has_reason(r, "alerts written at times that " + std::string(zone) + " shows twice");
                // Zoneinfo finds 18 ticks of 3 alerts in the repeated hour of
                // Berlin and of New York, none in UTC's.
                EXPECT_EQ(v.twice, std::string(zone) == "UTC" ? 0 : 36) << v.text;
                EXPECT_EQ(line, std::string(form) == "classic" && v.twice > 0) << r.err;
                if (line) {
                    EXPECT_TRUE(has_reason(r, "36 alerts written at times that " + std::string(zone) +
                                                  " shows twice (the hour its clocks are put back), which the times "
                                                  "as written cannot tell apart; --time-format iso writes each with "
                                                  "its UTC offset"))
                        << r.err;
                }
            }
        }
    }
    // In UTC, in both forms: no hour shown twice, "Z" in the ISO form.
    for (const char *form : {"classic", "iso"}) {
        SCOPED_TRACE(std::string("--utc ") + form);
        RunResult r = run(inst, "vekalttrace", converting({"--utc", "--time-format", form, "--format", "json"}),
                          in_zone("Europe/Berlin"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        Verdict v = judged(inst, "json", "UTC", form, true, r.out);
        EXPECT_TRUE(v.ok) << v.text;
        EXPECT_FALSE(has_reason(r, "alerts written at times")) << r.err;
        EXPECT_TRUE(has_reason(r, "and written in UTC; the command runs in Europe/Berlin")) << r.err;
    }
}

// The repeated hour decided by each server's order: from the alert log (its
// numbers), from an export sorted by instant (the file's order), and
// undecided from an export sorted by wall-clock text, whose order in that
// hour says nothing.
TEST_F(Instants, TheServersOrderDecidesTheRepeatedHour)
{
    const TempInstall &inst = *inst_;
    const std::string decided_node2 = "node2: 12 alerts at times Europe/Berlin shows twice (the hour its clocks are "
                                      "put back): 6 read as the first of the two and 6 as the second, as the order "
                                      "node2 raised them in tells";
    const std::string decided_node3 = "node3: 12 alerts at times America/New_York shows twice (the hour its clocks "
                                      "are put back): 6 read as the first of the two and 6 as the second, as the "
                                      "order node3 raised them in tells";
    RunResult log = run(inst, "vekalttrace", converting({"--format", "json"}), in_zone("UTC"));
    ASSERT_EQ(log.exit_code, 0) << log.err;
    EXPECT_TRUE(has_reason(log, decided_node2)) << log.err;
    EXPECT_TRUE(has_reason(log, decided_node3)) << log.err;
    EXPECT_FALSE(has_reason(log, "node1:")) << log.err;

    // An export sorted by instant keeps each server's order.
    RunResult exported = run(inst, "vekalttrace", converting({"-o", inst.path("by-instant.csv")}), in_zone("UTC"));
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    std::vector<std::string> again = converting({"--format", "json"});
    again.insert(again.begin(), {"-i", inst.path("by-instant.csv")});
    RunResult imported = run(inst, "vekalttrace", again, in_zone("UTC"));
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_TRUE(has_reason(imported, decided_node2)) << imported.err;
    EXPECT_EQ(imported.out, log.out);

    // A plain export sorts by the servers' wall-clock texts: both passes of
    // the hour interleave, no step back is left, and nothing decides.
    RunResult plain = run(inst, "vekalttrace", {"-m", "max", "-o", inst.path("by-text.csv")}, in_zone("UTC"));
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    again = converting({"--format", "json"});
    again.insert(again.begin(), {"-i", inst.path("by-text.csv")});
    RunResult undecided = run(inst, "vekalttrace", again, in_zone("UTC"));
    ASSERT_EQ(undecided.exit_code, 0) << undecided.err;
    EXPECT_TRUE(has_reason(undecided, "node2: 12 alerts at times Europe/Berlin shows twice (the hour its clocks are "
                                      "put back), which nothing tells apart: read as the first of the two"))
        << undecided.err;
    EXPECT_FALSE(judged(inst, "json", "UTC", "classic", false, undecided.out).ok);
}

// The export in both forms read back with the same options gives the same
// file; the ISO form's offsets decide the repeated hour even where the
// file's order would not.
TEST_F(Instants, BothFormsReadBackToTheSameFile)
{
    const TempInstall &inst = *inst_;
    for (const char *form : {"classic", "iso"}) {
        SCOPED_TRACE(form);
        const std::string a = inst.path(std::string("a-") + form + ".csv");
        const std::string b = inst.path(std::string("b-") + form + ".csv");
        RunResult first = run(inst, "vekalttrace", converting({"--time-format", form, "-o", a}), in_zone("Europe/Berlin"));
        ASSERT_EQ(first.exit_code, 0) << first.err;
        std::vector<std::string> args = converting({"--time-format", form, "-o", b});
        args.insert(args.begin(), {"-i", a});
        RunResult second = run(inst, "vekalttrace", args, in_zone("Europe/Berlin"));
        ASSERT_EQ(second.exit_code, 0) << second.err;
        EXPECT_EQ(read_path(b), read_path(a));
        EXPECT_TRUE(judged(inst, "csv", "Europe/Berlin", form, false, read_path(b)).ok);
    }
    // Shuffled, a file's order tells nothing; the ISO Time of each record
    // still does.
    std::string text = read_path(inst.path("a-iso.csv"));
    std::vector<std::string> lines;
    std::istringstream is(text);
    for (std::string line; std::getline(is, line);)
        lines.push_back(line);
    std::string shuffled = lines[0] + "\n";
    for (size_t step = 0; step < 7; ++step)
        for (size_t i = 1 + step; i < lines.size(); i += 7)
            shuffled += lines[i] + "\n";
    inst.write_file("shuffled.csv", shuffled);
    std::vector<std::string> args = converting({"--time-format", "iso", "--format", "json"});
    args.insert(args.begin(), {"-i", inst.path("shuffled.csv")});
    RunResult r = run(inst, "vekalttrace", args, in_zone("Europe/Berlin"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Verdict v = judged(inst, "json", "Europe/Berlin", "iso", false, r.out);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_TRUE(has_reason(r, "6 read as the first of the two and 6 as the second")) << r.err;
}

// A RawTime saved with its UTC offset is that instant, whatever the file's
// order: node2's two 02:30 of the night Berlin's clocks go back, listed in
// the wrong order, come out an hour apart, the second first read.
TEST_F(Instants, ARawTimeWithItsOffsetIsThatInstant)
{
    const TempInstall &inst = *inst_;
    inst.write_file("offsets.csv",
                    "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:node1\",\"Message:node2\","
                    "\"Message:node3\"\n"
                    "\"Information\",\"\",\"2026-10-25T02:30:00.000+01:00\",\"m\",\"1\",,\"later\",\n"
                    "\"Information\",\"\",\"2026-10-25T02:30:00.000+02:00\",\"m\",\"1\",,\"earlier\",\n"
                    "\"Information\",\"\",\"2026-10-25 02:40:00\",\"m\",\"1\",,\"alone\",\n");
    RunResult r = run(inst, "vekalttrace",
                      {"-i", inst.path("offsets.csv"), "--convert-zones", "--timezone", ZONES, "--utc", "--format",
                       "tsv2", "--print"},
                      in_zone("UTC"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "Information\t2026/10/25 00:30:00.000\t2026/10/25 02:30:00.000\tnode2\tm\t1\tearlier\n"
              "Information\t2026/10/25 00:40:00.000\t2026/10/25 02:40:00.000\tnode2\tm\t1\talone\n"
              "Information\t2026/10/25 01:30:00.000\t2026/10/25 02:30:00.000\tnode2\tm\t1\tlater\n");
    // The order of the file contradicts the offsets, and decides nothing.
    EXPECT_TRUE(has_reason(r, "node2: 3 alerts at times Europe/Berlin shows twice (the hour its clocks are put "
                              "back): 1 read as the first of the two and 1 as the second, as the UTC offsets of "
                              "node2's records in the file tell; 1 that nothing tells apart read as the first"))
        << r.err;
}

// A window given as instants keeps exactly their span, across the hour the
// clocks are put back; one in wall-clock times of that hour covers it whole,
// and says so. Without --convert-zones the window compares texts, as always.
TEST_F(Instants, WindowsByInstant)
{
    const TempInstall &inst = *inst_;
    struct Case {
        const char *since;
        const char *until;
        int kept;  // alerts
        const char *line;
    } cases[] = {
        // 00:50Z to 01:20Z: 4 ticks (00:50, 01:00, 01:10, 01:20) of 3 servers.
        {"2026-10-25T00:50Z", "2026-10-25T01:20Z", 12, nullptr},
        {"2026-10-25T02:50+02:00", "2026-10-25T02:20+01:00", 12, nullptr},
        {"@1792889400", "@1792891200", 12, nullptr},
        // From the first 02:30 (00:30Z) to the second 02:40 (01:40Z): 8 ticks.
        {"2026/10/25 02:30", "2026/10/25 02:40", 24,
         "--since 2026/10/25 02:30 is a time that Europe/Berlin shows twice (the hour its clocks are put back): "
         "taken at its first occurrence (2026-10-25T02:30:00.000+02:00)"},
        // From 01:00 summer time (23:00Z) to the second 02:10 (01:10Z): 14 ticks.
        {"2026-10-25T01:00", "2026-10-25 02:10", 42,
         "--until 2026-10-25 02:10 is a time that Europe/Berlin shows twice (the hour its clocks are put back): "
         "taken at its second occurrence (2026-10-25T02:10:00.000+01:00)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.since) + " " + c.until);
        RunResult r = run(inst, "vekalttrace", converting({"--since", c.since, "--until", c.until, "--format", "json"}),
                          in_zone("Europe/Berlin"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(count_of(r.out, "\n"), static_cast<size_t>(c.kept)) << r.out;
        EXPECT_TRUE(judged(inst, "json", "Europe/Berlin", "classic", false, r.out).ok);
        if (c.line != nullptr) {
            EXPECT_TRUE(has_reason(r, c.line)) << r.err;
        }
    }
    // In the zone the bounds are read in: --utc reads wall-clock bounds in UTC.
    RunResult utc = run(inst, "vekalttrace",
                        converting({"--utc", "--since", "2026-10-25 00:50", "--until", "2026-10-25 01:20", "--format",
                                    "json"}),
                        in_zone("Europe/Berlin"));
    ASSERT_EQ(utc.exit_code, 0) << utc.err;
    EXPECT_EQ(count_of(utc.out, "\n"), 12u);
    // Without --convert-zones the instants become wall-clock texts of the
    // command's zone, and this window ends before it starts.
    RunResult plain = run(inst, "vekalttrace",
                          {"-m", "max", "--since", "2026-10-25T00:50Z", "--until", "2026-10-25T01:20Z", "--print"},
                          in_zone("Europe/Berlin"));
    EXPECT_EQ(plain.exit_code, 16);
    EXPECT_TRUE(has_reason(plain, "--since 2026/10/25 02:50:00.000 is after --until 2026/10/25 02:20:00.000"))
        << plain.err;
}

// The time forms and UTC name instants, which only converted times are.
TEST_F(Instants, TimeFormsNeedConvertedZones)
{
    const TempInstall &inst = *inst_;
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--time-format", "iso", "--print"}, "--time-format iso needs --convert-zones"},
        {{"--utc", "-c", "0,0,0", "--print"}, "--utc needs --convert-zones"},
        {{"--convert-zones", "--time-format", "ISO8601", "--print"}, "--time-format \"ISO8601\" is not a time form"},
        {{"--convert-zones", "--time-format"}, "--time-format needs a value"},
    };
    for (const auto &c : cases) {
        RunResult r = run(inst, "vekalttrace", c.args, in_zone("UTC"));
        EXPECT_EQ(r.exit_code, 16);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.fixed_err(), "Invalid option.\nUsage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n");
        EXPECT_TRUE(has_reason(r, c.reason)) << r.err;
    }
    // classic is what a run writes without the option.
    RunResult with = run(inst, "vekalttrace", converting({"--time-format", "classic", "--format", "csv"}),
                         in_zone("UTC"));
    RunResult without = run(inst, "vekalttrace", converting({"--format", "csv"}), in_zone("UTC"));
    EXPECT_EQ(with.out, without.out);
}

// Outside --convert-zones the times stay wall-clock texts, ordered as
// written; the lines say when those texts name two instants. The server's
// order still decides a raw time of the repeated hour that a correction
// shifts: node2's second 02:40 moved by 30 minutes is 03:10, not the second
// 02:10.
TEST_F(Instants, PlainRunsSayWhenTheirTextsMislead)
{
    const TempInstall &inst = *inst_;
    RunResult raw = run(inst, "vekalttrace", {"-m", "max", "--format", "tsv2", "--print"}, in_zone("Europe/Berlin"));
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    // In the command's zone, the servers' own clocks of the hour 02:00 to
    // 03:00 on 25 October: node2's 12 of both passes, and 6 each of node1's
    // UTC clock and node3's New York clock, which read that hour once.
    EXPECT_TRUE(has_reason(raw, "24 alerts written at wall-clock times that their zone shows twice (the hour the "
                                "clocks are put back): such a time names two instants, and those alerts may stand "
                                "out of the order they happened in; --convert-zones orders and writes every time by "
                                "its instant"))
        << raw.err;

    RunResult shifted = run(inst, "vekalttrace",
                            {"-m", "max", "-c", "0,+30m,0", "--timezone", ZONES, "--format", "tsv2", "--print"},
                            in_zone("UTC"));
    ASSERT_EQ(shifted.exit_code, 0) << shifted.err;
    std::map<std::string, std::string> time_of;
    std::istringstream is(shifted.out);
    for (std::string line; std::getline(is, line);) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string field; std::getline(ls, field, '\t');)
            f.push_back(field);
        if (f.size() >= 7)
            time_of[f[6].substr(0, f[6].find(" at "))] = f[1];
    }
    // Tick 1201: node2 at 01:40Z, its clock 02:39:58.500 winter time.
    EXPECT_EQ(time_of["Tick 1201"], "2026/10/25 03:09:58.500") << shifted.out.substr(0, 300);
    // Tick 1183: node2 at 00:40Z, 02:39:58.500 summer time, 30 minutes on.
    EXPECT_EQ(time_of["Tick 1183"], "2026/10/25 02:09:58.500");
    EXPECT_TRUE(has_reason(shifted, "node2: 12 alerts at times Europe/Berlin shows twice (the hour its clocks are put "
                                    "back): 6 read as the first of the two and 6 as the second"))
        << shifted.err;
    EXPECT_TRUE(has_reason(shifted, "alerts written at wall-clock times that their zone shows twice")) << shifted.err;

    // With the daylight-saving override set the override decides, as always.
    TempInstall fixed;
    fixed.write_conf(conf_xml({{"node1", 0, ""}, {"node2", 1, ""}, {"node3", 2, ""}},
                              "  <alttrace><time><dst>1</dst></time></alttrace>\n"));
    add_alerts(fixed, {{"node2", "2026/10/25 02:40:00.000", "second"}, {"node2", "2026/10/25 02:50:00.000", "first"}});
    RunResult overridden =
        run(fixed, "vekalttrace", {"-c", "0,+30m,0", "--timezone", ZONES, "--format", "tsv2", "--print"},
            in_zone("UTC"));
    ASSERT_EQ(overridden.exit_code, 0) << overridden.err;
    EXPECT_NE(overridden.out.find("2026/10/25 02:10:00.000\t2026/10/25 02:40:00.000"), std::string::npos)
        << overridden.out;
    EXPECT_FALSE(has_reason(overridden, "as the order node2 raised them in tells")) << overridden.err;
}

// A correction measured in January from daemons that keep the servers' zones
// puts the July alerts of Berlin and New York an hour off against UTC's, and
// a line says so; typed values get the line of the differences they span.
TEST(InstantsSeasons, CorrectionsOfOneDayAndTheAlertsOfAnother)
{
    using namespace std::chrono;
    TempInstall inst;
    const long long now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const long long shift = 1768478400000LL - now_ms;  // the clocks read 2026/01/15 12:00 UTC
    ApiDaemon n1(inst, "node1", shift, {{"TZ", "UTC"}});
    ApiDaemon n2(inst, "node2", shift, {{"TZ", "Europe/Berlin"}});
    ApiDaemon n3(inst, "node3", shift, {{"TZ", "America/New_York"}});
    ASSERT_GT(n1.port(), 0);
    ASSERT_GT(n2.port(), 0);
    ASSERT_GT(n3.port(), 0);
    inst.write_conf(conf_xml({{"node1", 0, n1.address()}, {"node2", 1, n2.address()}, {"node3", 2, n3.address()}},
                             "  <alttrace><apito>5</apito><time><timezones>" + std::string(ZONES) +
                                 "</timezones></time></alttrace>\n"));
    // 18 ticks in July and 18 in December.
    add_alerts(inst, generated(inst, {"2026-07-01T10:00+3", "2026-12-16T07:00+3"}));
    RunResult now = run(inst, "vekalttrace", {"-c", "now", "--format", "csv", "--print"}, in_zone("UTC"));
    ASSERT_EQ(now.exit_code, 0) << now.err;
    EXPECT_TRUE(has_reason(now, "node2 (Europe/Berlin against UTC): 18 alerts raised while the zones were 1 h "
                                "further apart than today are 1 h off with these corrections; --convert-zones "
                                "converts them exactly"))
        << now.err;
    EXPECT_TRUE(has_reason(now, "node3 (America/New_York against UTC): 18 alerts raised while the zones were 1 h "
                                "closer together than today are 1 h off with these corrections"))
        << now.err;
    // The outputs are those of the same corrections typed.
    RunResult converted = run(inst, "vekalttrace", {"--convert-zones", "-c", "now", "--print"}, in_zone("UTC"));
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    EXPECT_FALSE(has_reason(converted, "are 1 h off")) << converted.err;

    RunResult typed = run(inst, "vekalttrace", {"-c", "0,-1h,+5h", "--format", "csv", "--print"}, in_zone("UTC"));
    ASSERT_EQ(typed.exit_code, 0) << typed.err;
    EXPECT_TRUE(has_reason(typed, "node2 (Europe/Berlin against UTC): its alerts span days on which the zones differ "
                                  "by different amounts: 2 h ahead (18 alerts), 1 h ahead (18 alerts); a typed "
                                  "correction holds for one of them only; --convert-zones converts them exactly"))
        << typed.err;
    EXPECT_TRUE(has_reason(typed, "node3 (America/New_York against UTC): its alerts span days on which the zones "
                                  "differ by different amounts: 4 h behind (18 alerts), 5 h behind (18 alerts)"))
        << typed.err;
}
