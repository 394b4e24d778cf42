// "vekalttrace --convert-zones": each server's times read in its own zone
// and written in the command's, judged by Python's zoneinfo, with typed
// clock errors and with clock errors measured from daemons that keep their
// servers' zones.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "apid_fixture.h"
#include "testenv.h"

using namespace vektest;

namespace {

const char *const ZONES = "UTC#Europe/Berlin#America/New_York";

// ref keeps UTC, ber Europe/Berlin, nyc America/New_York.
const std::map<std::string, std::string> ZONE_OF = {
    {"ref", "UTC"}, {"ber", "Europe/Berlin"}, {"nyc", "America/New_York"}};

std::string alttrace_conf(const std::vector<Server> &servers, const std::string &extra = "")
{
    return conf_xml(servers, "  <alttrace><apito>3</apito><log><level>16</level></log>"
                             "<alert><retry>1</retry><interval>10</interval></alert>" +
                                 extra + "</alttrace>\n");
}

std::vector<Server> three_servers(const std::string &a = "", const std::string &b = "", const std::string &c = "")
{
    return {{"ref", 0, a}, {"ber", 1, b}, {"nyc", 2, c}};
}

RunOptions with_tz(const std::string &tz, const std::string &host = "ref")
{
    RunOptions opts;
    opts.env = {{"TZ", tz}, {"VEK_HOSTNAME", host}};
    opts.timeout_sec = 60;
    return opts;
}

// The alerts of Berlin and New York around both of their changes of 2025:
// the days of the changes (02:00 to 03:00 is skipped in spring and shown
// twice in autumn in Berlin; New York skips 02:00 to 03:00 and repeats 01:00
// to 02:00), the weeks in March and at the turn of October when only one of
// the two has changed, and a day of each season.
std::vector<AlertRow> season_alerts()
{
    const char *days[] = {"2025/01/15", "2025/03/08", "2025/03/09", "2025/03/10", "2025/03/20", "2025/03/29",
                          "2025/03/30", "2025/03/31", "2025/07/01", "2025/10/25", "2025/10/26", "2025/10/27",
                          "2025/10/30", "2025/11/01", "2025/11/02", "2025/11/03", "2025/12/15"};
    const char *times[] = {"00:30:00.000", "01:00:00.000", "01:30:00.125", "01:59:59.999", "02:00:00.000",
                           "02:30:00.500", "02:59:59.999", "03:00:00.000", "03:30:00.001", "12:00:00.000",
                           "23:59:59.999"};
    std::vector<AlertRow> rows;
    int n = 0;
    for (const char *server : {"ber", "nyc"})
        for (const char *day : days)
            for (const char *time : times)
                rows.push_back({server, std::string(day) + " " + time, "alert " + std::to_string(n++)});
    rows.push_back({"ref", "2025/07/01 12:00:00.000", "reference"});
    return rows;
}

struct Row {
    std::string time;
    std::string raw;
    std::string server;
    std::string message;
};

// The records of a tsv2 export.
std::vector<Row> tsv2_rows(const std::string &out)
{
    std::vector<Row> rows;
    std::istringstream is(out);
    std::string line;
    std::getline(is, line);  // header
    while (std::getline(is, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> f;
        std::istringstream ls(line);
        for (std::string field; std::getline(ls, field, '\t');)
            f.push_back(field);
        if (f.size() >= 7)
            rows.push_back({f[1], f[2], f[3], f[6]});
    }
    return rows;
}

// What Python's zoneinfo makes of each raw time: read in the server's zone
// with fold 0 (the offset before a change), moved by the correction and
// written in the command's zone; and whether the zone shows the time twice
// ("twice"), never ("never") or once ("once").
struct Judged {
    std::string time;
    std::string kind;
};

const char JUDGE[] = R"py(
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
for line in sys.stdin:
    zone, raw, corr, out = line.rstrip("\n").split("\t")
    z = ZoneInfo(zone)
    local = datetime.strptime(raw, "%Y/%m/%d %H:%M:%S.%f")
    first = local.replace(tzinfo=z, fold=0).astimezone(timezone.utc)
    second = local.replace(tzinfo=z, fold=1).astimezone(timezone.utc)
    back = first.astimezone(z).replace(tzinfo=None)
    kind = "never" if back != local else ("twice" if first != second else "once")
    t = (first + timedelta(milliseconds=int(corr))).astimezone(ZoneInfo(out))
    print(t.strftime("%Y/%m/%d %H:%M:%S.") + "%03d" % (t.microsecond // 1000), kind)
)py";

std::vector<Judged> judge(const TempInstall &inst, const std::vector<Row> &rows,
                          const std::map<std::string, long long> &corrections, const std::string &command_zone)
{
    std::string input;
    for (const auto &r : rows)
        input += ZONE_OF.at(r.server) + "\t" + r.raw + "\t" + std::to_string(corrections.at(r.server)) + "\t" +
                 command_zone + "\n";
    RunOptions opts;
    opts.stdin_text = input;
    RunResult r = run(inst, "/usr/bin/python3", {"-c", JUDGE}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Judged> judged;
    std::istringstream is(r.out);
    std::string time, day, kind;
    while (is >> day >> time >> kind)
        judged.push_back({day + " " + time, kind});
    EXPECT_EQ(judged.size(), rows.size());
    return judged;
}

// Every corrected time of out equals zoneinfo's; returns the counts of the
// times shown twice and never.
std::pair<int, int> expect_judged(const TempInstall &inst, const std::string &out,
                                  const std::map<std::string, long long> &corrections, const std::string &command_zone,
                                  size_t expected_rows)
{
    std::vector<Row> rows = tsv2_rows(out);
    EXPECT_EQ(rows.size(), expected_rows);
    std::vector<Judged> judged = judge(inst, rows, corrections, command_zone);
    int twice = 0;
    int never = 0;
    size_t wrong = 0;
    for (size_t i = 0; i < rows.size() && i < judged.size(); ++i) {
        twice += judged[i].kind == "twice";
        never += judged[i].kind == "never";
        if (rows[i].time != judged[i].time && wrong++ < 10)
            ADD_FAILURE() << rows[i].server << " " << rows[i].raw << " -> " << rows[i].time << ", zoneinfo "
                          << judged[i].time << " (" << command_zone << ")";
    }
    EXPECT_EQ(wrong, 0u);
    return {twice, never};
}

// The correction the summary shows for a server; LLONG_MIN when missing.
long long summary_value(const std::string &err, const std::string &server)
{
    std::smatch m;
    std::regex re("(^|\\n)" + server + " *: *([+-][0-9]+) ms");
    return std::regex_search(err, m, re) ? std::stoll(m[2].str()) : LLONG_MIN;
}

bool has_reason(const RunResult &r, const std::string &text)
{
    for (const auto &line : r.reasons())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// The system zone's name as the command should give it: the target of
// /etc/localtime from its last "zoneinfo/" on.
std::string system_zone_name()
{
    std::error_code ec;
    std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    size_t at = target.rfind("zoneinfo/");
    if (ec || at == std::string::npos)
        return "/etc/localtime";
    return target.substr(at + 9);
}

}  // namespace

// Typed clock errors, and the command itself in a zone without daylight
// saving time and in one with it: every corrected time is zoneinfo's, and
// the times of the changes follow the rule and are counted.
TEST(ZoneConversion, BerlinAndNewYorkAcrossTheirChangesMatchZoneinfo)
{
    TempInstall inst;
    inst.write_conf(alttrace_conf(three_servers()));
    std::vector<AlertRow> alerts = season_alerts();
    add_alerts(inst, alerts);
    const std::map<std::string, long long> corrections = {{"ref", 0}, {"ber", 1500}, {"nyc", -250}};
    for (const char *command_zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
        SCOPED_TRACE(command_zone);
        RunResult r = run(inst, "vekalttrace",
                          {"--convert-zones", "--timezone", ZONES, "-c", "0,+1500,-250", "--format", "tsv2",
                           "--print"},
                          with_tz(command_zone));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        auto [twice, never] = expect_judged(inst, r.out, corrections, command_zone, alerts.size());
        // Three times of each zone's autumn hour, three of its spring gap.
        EXPECT_EQ(twice, 6);
        EXPECT_EQ(never, 6);
        // Each server raised one alert at each of those times, in the order
        // of its clock: nothing tells which of the two instants they name.
        for (const char *server : {"ber: 3 alerts at times Europe/Berlin", "nyc: 3 alerts at times America/New_York"}) {
            EXPECT_TRUE(has_reason(r, std::string(server) + " shows twice (the hour its clocks are put back), which "
                                                           "nothing tells apart: read as the first of the two"))
                << r.err;
            EXPECT_TRUE(has_reason(r, std::string(server) + " skips (the hour its clocks go forward), read with the "
                                                           "offset before the change"))
                << r.err;
        }
        EXPECT_TRUE(has_reason(r, "times read in each server's zone (ref UTC, ber Europe/Berlin, nyc "
                                  "America/New_York) and written in " +
                                  std::string(command_zone) + ", the zone the command runs in"))
            << r.err;
        EXPECT_NE(r.err.find("[Time correction]\nref:    +0 ms\nber: +1500 ms (+1 s 500 ms)\nnyc:  -250 ms\n"),
                  std::string::npos)
            << r.err;
    }
    std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("[ber] zone: Europe/Berlin"), std::string::npos);
    EXPECT_NE(log.find("[COMMAND] zone: Asia/Tokyo"), std::string::npos);
    EXPECT_NE(log.find("2025/10/26 02:30:00.500 occurs twice in Europe/Berlin: read as the first, which nothing "
                       "told"),
              std::string::npos);
    EXPECT_NE(log.find("2025/03/09 02:30:00.500 does not occur in America/New_York"), std::string::npos);
}

// The rule at the edges, spelled out: the offset before the change.
TEST(ZoneConversion, OverlapAndGapTakeTheOffsetBeforeTheChange)
{
    TempInstall inst;
    inst.write_conf(alttrace_conf(three_servers()));
    add_alerts(inst, {{"ber", "2025/10/26 02:30:00.000", "berlin twice"},
                      {"ber", "2025/03/30 02:30:00.000", "berlin skipped"},
                      {"nyc", "2025/11/02 01:30:00.000", "new york twice"},
                      {"nyc", "2025/03/09 02:30:00.000", "new york skipped"},
                      {"ref", "2025/03/09 07:00:00.000", "reference"}});
    RunResult r = run(inst, "vekalttrace", {"--convert-zones", "--timezone", ZONES, "--format", "tsv2", "--print"},
                      with_tz("UTC"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> got;
    for (const auto &row : tsv2_rows(r.out))
        got[row.message] = row.time;
    // Berlin's 02:30 of the autumn is still summer time (+2); its skipped
    // 02:30 is read on winter time (+1), which is 03:30 summer time.
    EXPECT_EQ(got["berlin twice"], "2025/10/26 00:30:00.000");
    EXPECT_EQ(got["berlin skipped"], "2025/03/30 01:30:00.000");
    // New York's first 01:30 is daylight time (-4); its skipped 02:30 is
    // read on standard time (-5).
    EXPECT_EQ(got["new york twice"], "2025/11/02 05:30:00.000");
    EXPECT_EQ(got["new york skipped"], "2025/03/09 07:30:00.000");
    // The sort follows the instants: the skipped New York time comes after
    // the reference's 07:00 UTC.
    std::vector<Row> rows = tsv2_rows(r.out);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].message, "reference");
    EXPECT_EQ(rows[1].message, "new york skipped");
    EXPECT_EQ(rows[2].message, "berlin skipped");
    EXPECT_TRUE(has_reason(r, "ber: 1 alert at a time Europe/Berlin shows twice (the hour its clocks are put "
                              "back), which nothing tells apart: read as the first of the two"))
        << r.err;
    EXPECT_TRUE(has_reason(r, "nyc: 1 alert at a time America/New_York skips (the hour its clocks go forward), read "
                              "with the offset before the change"))
        << r.err;
}

// Without -c every correction is 0, a correction of 0 still converts (a
// time with a field out of range is left out, as in every mode, and never
// normalised), and the zones are named:
// the command's by TZ, "UTC" for an empty TZ, the system zone's name without
// TZ; never "local".
TEST(ZoneConversion, WithoutCorrectionsTheZonesAloneAreConvertedAndNamed)
{
    VEK_NOT_UNDER_WINE("without TZ the system's zone has its Windows name");
    TempInstall inst;
    inst.write_conf(alttrace_conf(three_servers()));
    add_alerts(inst, {{"ber", "2025/07/01 12:00:00.000", "summer"},
                      {"ber", "2025/13/01 01:00:00.000", "month thirteen"},
                      {"nyc", "2025/12/01 07:00:00.000", "winter"}});

    // A plain run copies the raw times; converted, they move.
    RunResult plain = run(inst, "vekalttrace", {"--format", "tsv2", "--print"}, with_tz("UTC"));
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    RunResult conv = run(inst, "vekalttrace", {"--convert-zones", "--timezone", ZONES, "--format", "tsv2", "--print"},
                         with_tz("UTC"));
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    std::map<std::string, std::string> got;
    for (const auto &row : tsv2_rows(conv.out))
        got[row.message] = row.time;
    EXPECT_EQ(got["summer"], "2025/07/01 10:00:00.000");
    EXPECT_EQ(got.count("month thirteen"), 0u);
    EXPECT_EQ(got["winter"], "2025/12/01 12:00:00.000");
    EXPECT_TRUE(has_reason(conv, "1 alert was left out, since its time is no valid time (the first: "
                                 "\"2025/13/01 01:00:00.000\" of ber)"))
        << conv.err;
    for (const auto &row : tsv2_rows(plain.out))
        EXPECT_EQ(row.time, row.raw);
    EXPECT_NE(conv.err.find("[Time correction]\nref: +0 ms\nber: +0 ms\nnyc: +0 ms\n"), std::string::npos)
        << conv.err;

    // The Zone column of the page and the trace log name the zones used.
    struct Case {
        const char *what;
        const char *tz;  // null: unset
        std::string name;
    };
    const Case cases[] = {
        {"TZ set", "America/Chicago", "America/Chicago"},
        {"TZ empty", "", "UTC"},
        {"TZ unset", nullptr, system_zone_name()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inst.write_file("log/alttrace.log", "");
        ScopedEnv tz("TZ", c.tz);
        RunOptions opts;
        opts.env = {{"VEK_HOSTNAME", "ref"}};
        // ber has a zone of its own, the others are in the command's.
        RunResult r = run(inst, "vekalttrace",
                          {"--convert-zones", "--timezone", "local", "--format", "html", "--print"}, opts);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(count_of(r.out, "<td>" + c.name + "</td>"), 3u) << c.name;
        EXPECT_EQ(r.out.find("<td>local</td>"), std::string::npos);
        EXPECT_NE(r.out.find("Times are read in each server's zone and shown in " + c.name), std::string::npos);
        std::string log = inst.log("alttrace");
        EXPECT_NE(log.find("convert zones to: " + c.name), std::string::npos) << log;
        EXPECT_NE(log.find("timezone_values[00]    : " + c.name + " (the command's zone)"), std::string::npos);
        EXPECT_NE(log.find("[ref] zone: " + c.name + " (the command's zone)"), std::string::npos);
        EXPECT_TRUE(has_reason(r, "and written in " + c.name + ", the zone the command runs in")) << r.err;

        RunResult mixed = run(inst, "vekalttrace",
                              {"--convert-zones", "--timezone", "UTC#Europe/Berlin#America/New_York", "--format",
                               "html", "--print"},
                              opts);
        ASSERT_EQ(mixed.exit_code, 0) << mixed.err;
        EXPECT_NE(mixed.out.find("<td>+0 ms</td><td>Europe/Berlin</td>"), std::string::npos);
        EXPECT_NE(mixed.out.find("<td>+0 ms</td><td>America/New_York</td>"), std::string::npos);
    }
    // Without the option the page names the zone in force, in which the
    // times were shifted, as the command's own.
    RunResult page = run(inst, "vekalttrace", {"-c", "0,0,0", "--format", "html", "--print"}, with_tz("UTC"));
    ASSERT_EQ(page.exit_code, 0) << page.err;
    EXPECT_EQ(count_of(page.out, "<td>local (UTC)</td>"), 3u);
    EXPECT_EQ(page.out.find("<td>local</td>"), std::string::npos);
}

// --timezone needs -c, or --convert-zones; the configured zones serve the
// conversion too, and the override of daylight saving time does not apply.
TEST(ZoneConversion, ConfiguredZonesAndTheOverride)
{
    TempInstall inst;
    inst.write_conf(alttrace_conf(three_servers(), "<time><timezones>" + std::string(ZONES) +
                                                       "</timezones><dst>0</dst></time>"));
    add_alerts(inst, {{"ber", "2025/07/01 12:00:00.000", "summer"}});
    RunResult refused = run(inst, "vekalttrace", {"--timezone", ZONES, "--print"}, with_tz("UTC"));
    EXPECT_EQ(refused.exit_code, 16);

    RunResult r = run(inst, "vekalttrace", {"--convert-zones", "--format", "tsv2", "--print"}, with_tz("UTC"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<Row> rows = tsv2_rows(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].time, "2025/07/01 10:00:00.000");
    EXPECT_TRUE(has_reason(r, "the daylight-saving override /root/alttrace/time/dst (0) does not apply")) << r.err;
    const std::string fixed = r.fixed_err();
    ASSERT_GE(fixed.size(), 19u);
    EXPECT_EQ(fixed.substr(fixed.size() - 19), "Command succeeded.\n") << r.err;
}

// -c now with --convert-zones: daemons that keep the servers' zones, their
// clocks moved into the season opposite to part of the alerts, give the
// clock errors alone, and every corrected time is zoneinfo's with them.
TEST(ZoneConversion, ClockErrorsMeasuredInEitherSeason)
{
    using namespace std::chrono;
    const long long now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const struct {
        const char *season;
        long long at_ms;  // the daemons' clock, UTC
    } seasons[] = {
        {"winter", 1768478400000LL},  // 2026/01/15 12:00 UTC
        {"summer", 1752580800000LL},  // 2025/07/15 12:00 UTC
    };
    std::vector<AlertRow> alerts = season_alerts();
    for (const auto &s : seasons) {
        SCOPED_TRACE(s.season);
        TempInstall inst;
        const long long shift = s.at_ms - now_ms;
        ApiDaemon ref(inst, "ref", shift, {{"TZ", "UTC"}});
        ApiDaemon ber(inst, "ber", shift - 1500, {{"TZ", "Europe/Berlin"}});
        ApiDaemon nyc(inst, "nyc", shift + 250, {{"TZ", "America/New_York"}});
        ASSERT_GT(ref.port(), 0);
        ASSERT_GT(ber.port(), 0);
        ASSERT_GT(nyc.port(), 0);
        inst.write_conf(alttrace_conf(three_servers(ref.address(), ber.address(), nyc.address())));
        add_alerts(inst, alerts);
        RunResult r = run(inst, "vekalttrace",
                          {"--convert-zones", "--timezone", ZONES, "-c", "now", "--format", "tsv2", "--print"},
                          with_tz("UTC"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::map<std::string, long long> measured;
        for (const char *server : {"ref", "ber", "nyc"})
            measured[server] = summary_value(r.err, server);
        // What counts is that no zone difference (hours) is left in them;
        // how close the round trip brings a clock is the business of
        // test_clock_correction, and a loaded machine can be slow to answer.
        EXPECT_EQ(measured["ref"], 0);
        EXPECT_NEAR(measured["ber"], 1500, 1000) << r.err;
        EXPECT_NEAR(measured["nyc"], -250, 1000) << r.err;
        expect_judged(inst, r.out, measured, "UTC", alerts.size());

        // Without the option the same clocks give the zone difference of the
        // day they were read on.
        RunResult plain = run(inst, "vekalttrace", {"-c", "now", "--print"}, with_tz("UTC"));
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        long long berlin_offset = std::string(s.season) == "winter" ? 3600000 : 7200000;
        EXPECT_NEAR(summary_value(plain.err, "ber"), 1500 - berlin_offset, 1000) << plain.err;
    }
}

// A Berlin clock read in the hour that Berlin shows twice is taken at the
// occurrence nearer the local server's clock.
TEST(ZoneConversion, ClockInTheAutumnOverlapIsTakenNearTheLocalClock)
{
    using namespace std::chrono;
    const long long now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const struct {
        const char *which;
        long long at_ms;  // the local server's clock, UTC
    } moments[] = {
        {"first 02:40", 1761439200000LL},   // 2025/10/26 00:40 UTC, 02:40 summer time in Berlin
        {"second 02:40", 1761442800000LL},  // 2025/10/26 01:40 UTC, 02:40 winter time in Berlin
    };
    for (const auto &m : moments) {
        SCOPED_TRACE(m.which);
        TempInstall inst;
        const long long shift = m.at_ms - now_ms;
        ApiDaemon ref(inst, "ref", shift, {{"TZ", "UTC"}});
        ApiDaemon ber(inst, "ber", shift - 1500, {{"TZ", "Europe/Berlin"}});
        ASSERT_GT(ref.port(), 0);
        ASSERT_GT(ber.port(), 0);
        inst.write_conf(alttrace_conf({{"ref", 0, ref.address()}, {"ber", 1, ber.address()}}));
        add_alerts(inst, {{"ber", "2025/10/26 02:40:00.000", "in the overlap"}});
        RunResult r = run(inst, "vekalttrace",
                          {"--convert-zones", "--timezone", "UTC#Europe/Berlin", "-c", "now", "--print"},
                          with_tz("UTC"));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NEAR(summary_value(r.err, "ber"), 1500, 1000) << r.err;
        EXPECT_NE(inst.log("alttrace").find(std::string("(ber) read in Europe/Berlin, the ") +
                                            (m.which[0] == 'f' ? "first" : "second") + " of two"),
                  std::string::npos);
    }
}

// A -c list with now for some servers, converting zones: the servers of now
// get their clock errors measured as instants in their zones, added to the
// typed error of this host's server; the typed ones keep theirs. When a
// server does not answer, the lines after the message give the clock errors
// measured and a -c value to type with --convert-zones.
TEST(ZoneConversion, MixedListAndAMissingServerInTheirZones)
{
    using namespace std::chrono;
    const long long now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const long long shift = 1752580800000LL - now_ms;  // the daemons' clock: 2025/07/15 12:00 UTC
    std::vector<AlertRow> alerts = season_alerts();
    TempInstall inst;
    ApiDaemon ref(inst, "ref", shift, {{"TZ", "UTC"}});
    ApiDaemon ber(inst, "ber", shift - 1500, {{"TZ", "Europe/Berlin"}});
    auto nyc = std::make_unique<ApiDaemon>(inst, "nyc", shift + 250, std::map<std::string, std::string>{
                                                                           {"TZ", "America/New_York"}});
    ASSERT_GT(ref.port(), 0);
    ASSERT_GT(ber.port(), 0);
    ASSERT_GT(nyc->port(), 0);
    const std::string nyc_address = nyc->address();
    inst.write_conf(alttrace_conf(three_servers(ref.address(), ber.address(), nyc_address)));
    add_alerts(inst, alerts);

    RunResult r = run(inst, "vekalttrace",
                      {"--convert-zones", "--timezone", ZONES, "-c", "+100,now,-300", "--format", "tsv2", "--print"},
                      with_tz("UTC"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, long long> measured;
    for (const char *server : {"ref", "ber", "nyc"})
        measured[server] = summary_value(r.err, server);
    EXPECT_EQ(measured["ref"], 100);
    EXPECT_NEAR(measured["ber"], 1600, 1000) << r.err;
    EXPECT_EQ(measured["nyc"], -300);
    expect_judged(inst, r.out, measured, "UTC", alerts.size());

    // nyc's daemon stops: its clock error is the one to type.
    ASSERT_EQ(nyc->process().stop(), 0);
    nyc.reset();
    r = run(inst, "vekalttrace", {"--convert-zones", "--timezone", ZONES, "-c", "now", "--print"}, with_tz("UTC"));
    EXPECT_EQ(r.exit_code, 83);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> reasons = r.reasons();
    ASSERT_EQ(reasons.size(), 4u) << r.err;
    EXPECT_NE(reasons[0].find("nyc (" + nyc_address + ")"), std::string::npos) << r.err;
    std::smatch m;
    const std::string errors = "the clock errors measured for the servers that answered: ref 0 ms (this host), ber ";
    ASSERT_EQ(reasons[2].substr(0, errors.size()), errors) << reasons[2];
    ASSERT_TRUE(std::regex_match(reasons[3], m,
                                 std::regex("ready to type, with X replaced by the clock error of nyc: -c "
                                            "0,([+-][0-9]+),X")))
        << reasons[3];
    // Hours of zone difference would show here; the clock error does not.
    EXPECT_NEAR(std::stoll(m[1].str()), 1500, 1000) << reasons[3];
    EXPECT_NE(reasons[2].find("ber " + m[1].str() + " ms"), std::string::npos) << reasons[2];
}

// A zone named by a path, or the file a name of the zone database
// resolves to, is read whole from the file checked: a FIFO (which the C
// library would wait on for ever), a file cut short or one whose counts and
// transitions lie (which it would read as UTC, nine hours off for Tokyo)
// and a link another user planted are refused at once with 16 and the
// reason, before any time is converted; the system's own link UTC ->
// Etc/UTC, and a whole zone file at a path, are taken, and convert.
TEST(ZoneConversion, ZoneFilesAreReadWholeFromTheFileChecked)
{
    TempInstall inst;
    inst.write_conf(alttrace_conf(three_servers()));
    add_alerts(inst, {{"ber", "2025/07/01 12:00:00.000", "summer"}});
    const std::string tokyo = read_path_raw("/usr/share/zoneinfo/Asia/Tokyo");
    ASSERT_GT(tokyo.size(), 200u);
    // The 64-bit data of the file: after the header of 44 bytes and the
    // 32-bit block its counts give.
    auto count = [&](size_t at) {
        return (size_t{static_cast<unsigned char>(tokyo[at])} << 24) |
               (size_t{static_cast<unsigned char>(tokyo[at + 1])} << 16) |
               (size_t{static_cast<unsigned char>(tokyo[at + 2])} << 8) |
               size_t{static_cast<unsigned char>(tokyo[at + 3])};
    };
    const size_t second = 44 + count(32) * 5 + count(36) * 6 + count(40) + count(28) * 8 + count(24) + count(20);
    ASSERT_EQ(tokyo.compare(second, 4, "TZif"), 0);
    std::string lying = tokyo;  // its first two transitions in the wrong order
    std::swap_ranges(lying.begin() + static_cast<long>(second + 44), lying.begin() + static_cast<long>(second + 52),
                     lying.begin() + static_cast<long>(second + 52));
    inst.write_file("zones/Tokyo", tokyo);
    inst.write_file("zones/cut", tokyo.substr(0, second + 60));
    inst.write_file("zones/lying", lying);

    struct Case {
        const char *what;
        std::string zone;
        const char *reason;  // what the reason line says after the path
    };
    std::vector<Case> cases = {
        {"truncated", inst.path("zones/cut"), "is no whole zone file: it ends after"},
        {"lying", inst.path("zones/lying"), "is no whole zone file: its transitions are not in ascending order"},
    };
    if (!on_wine) {
        ASSERT_EQ(mkfifo(inst.path("zones/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(inst.path("shared").c_str(), 01777), 0);
        ASSERT_EQ(chmod(inst.path("shared").c_str(), 01777), 0);
        ASSERT_EQ(symlink(inst.path("zones/Tokyo").c_str(), inst.path("shared/zone").c_str()), 0);
        ASSERT_EQ(lchown(inst.path("shared/zone").c_str(), 65534, 65534), 0);
        cases.push_back({"FIFO", inst.path("zones/fifo"), ": a FIFO, not a regular file"});
        cases.push_back({"planted link", inst.path("shared/zone"),
                         ": a symbolic link owned by uid 65534 in a world-writable sticky folder"});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inst.write_file("log/alttrace.log", "");
        const auto start = std::chrono::steady_clock::now();
        RunResult r = run(inst, "vekalttrace",
                          {"--convert-zones", "--timezone", "UTC#" + c.zone + "#UTC", "--format", "tsv2", "--print"},
                          with_tz("UTC"));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.exit_code, 16) << r.err;
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(r.out, "");
        std::vector<std::string> reasons = r.reasons();
        ASSERT_FALSE(reasons.empty()) << r.err;
        const std::string said = "--timezone: the zone \"" + c.zone + "\" is refused: ";
        EXPECT_EQ(reasons[0].substr(0, said.size()), said) << reasons[0];
        EXPECT_NE(reasons[0].find(c.reason), std::string::npos) << reasons[0];
        const std::string log = inst.log("alttrace");
        EXPECT_NE(log.find("timezone(" + c.zone + ") refused: "), std::string::npos) << log;
        // Refused while the options were read: no zone was ever set.
        EXPECT_EQ(log.find("convert zones to"), std::string::npos) << log;

        // From the configuration, the same with the configuration's code.
        inst.write_conf(alttrace_conf(three_servers(), "<time><timezones>UTC#" + c.zone + "#UTC</timezones></time>"));
        r = run(inst, "vekalttrace", {"--convert-zones", "--print"}, with_tz("UTC"));
        EXPECT_EQ(r.exit_code, 80) << r.err;
        EXPECT_TRUE(has_reason(r, "the configuration's zone \"" + c.zone + "\" (/root/alttrace/time/timezones) is "
                                  "refused: "))
            << r.err;
        inst.write_conf(alttrace_conf(three_servers()));
    }

    // The system's link and a whole file at a path, which Berlin's summer
    // noon at 10:00 UTC shows in Tokyo as 19:00.
    RunResult r = run(inst, "vekalttrace",
                      {"--convert-zones", "--timezone", "UTC#Europe/Berlin#UTC", "--format", "tsv2", "--print"},
                      with_tz(inst.path("zones/Tokyo")));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(tsv2_rows(r.out).size(), 1u);
    EXPECT_EQ(tsv2_rows(r.out)[0].time, "2025/07/01 19:00:00.000");
    r = run(inst, "vekalttrace",
            {"--convert-zones", "--timezone", "UTC#Europe/Berlin#UTC", "--format", "tsv2", "--print"}, with_tz("UTC"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tsv2_rows(r.out)[0].time, "2025/07/01 10:00:00.000");
    r = run(inst, "vekalttrace",
            {"--convert-zones", "--timezone", "UTC#" + inst.path("zones/Tokyo") + "#UTC", "--format", "tsv2",
             "--print"},
            with_tz("UTC"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // ber's noon read in Tokyo is 03:00 UTC.
    EXPECT_EQ(tsv2_rows(r.out)[0].time, "2025/07/01 03:00:00.000");
    const std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("TZ: " + inst.path("zones/Tokyo") + ","), std::string::npos) << log;
}
