// Corrected alert times in the three modes: without correction, one zone for
// all servers, and each server in its own zone. Each test sets the zone it
// starts from; the fixture restores the inherited TZ and the override.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_correct.h"
#include "altio/altio_sort.h"
#include "altshared/alttrace_log.h"
#include "alttrace/alttrace_tcv.h"
#include "pfspec/pfspec.h"
#include "testenv.h"
#include "vektime/vektime.h"

namespace {

// Corrected time given to an alert that is left out, together with skip 1. It has the shape of a
// real time, yet fed back in as a raw time it counts as unusable, since month 0 and day 0 do not
// exist.
constexpr const char *MARKER = "0000/00/00 00:00:00.000";

// Pairs time_correction_values_create with its own release call, so a record is released even when
// a failed ASSERT leaves the test early.
struct TcvDeleter {
    void operator()(time_correction_values *v) const { time_correction_values_free(v); }
};
using TcvPtr = std::unique_ptr<time_correction_values, TcvDeleter>;

// Raw alerts, their list and the server list of one run.
struct AlertRun {
    // Declared before list because the entries of list point at alerts held here.
    altio_store store;
    std::vector<sorted_alert> list;
    // Three layers that depend on each other: server_storage owns the names, server_ptrs points
    // into those strings and servers points into server_ptrs. A copy of an AlertRun would still
    // point into the original's vectors, so build each run in place.
    std::vector<std::string> server_storage;
    std::vector<char *> server_ptrs;
    server_names servers{};

    AlertRun(std::vector<std::string> names, const std::vector<std::pair<const char *, const char *>> &raw)
        : server_storage(std::move(names))
    {
        // The pointers are taken once server_storage has its final size. Adding a name later could
        // move the strings, and short ones keep their text inside the string object itself.
        for (auto &n : server_storage)
            server_ptrs.push_back(n.data());
        // Set after the loop, because push_back may move the pointer array while it grows.
        servers.count = static_cast<int32_t>(server_ptrs.size());
        servers.names = server_ptrs.data();
        for (size_t i = 0; i < raw.size(); i++) {
            alert_record r{};
            // A name or time longer than its field is cut and still ends in a null byte, so a test
            // that needs an overlong value would not get it through here.
            snprintf(r.server_name, sizeof r.server_name, "%s", raw[i].first);
            snprintf(r.raw_time, sizeof r.raw_time, "%s", raw[i].second);
            store.add(r);
        }
        list.resize(raw.size());
        // Entries start with a null corrected_time. The failure tests rely on this to tell an
        // entry the run never reached from one it filled or marked.
        memset(list.data(), 0, list.size() * sizeof(sorted_alert));
    }
    altio_alert *alerts() { return store.alerts(); }
    int32_t count() const { return store.count(); }
    // Turns a null time into "(null)", so a comparison with an unfilled entry fails with readable
    // text; building a std::string from null is undefined.
    std::string time(size_t i) const { return list[i].corrected_time ? list[i].corrected_time : "(null)"; }
};

// Gives each test its own installation, an open trace log and UTC as the starting zone. inst_ is a
// member, so it is there before SetUp opens the log and outlives the closing of the log in
// TearDown.
class CorrectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The text is copied before the zone changes, since the pointer from getenv may not
        // survive a change of TZ.
        if (const char *tz = getenv("TZ"))
            saved_tz_ = tz;
        // A known zone for the tests that set none: they compute their expected times in UTC, and
        // the last second of 1969 is a special value only there.
        ASSERT_EQ(vektime_set_tzname("UTC"), 0);
        // Opened at trace level because the tests look for DETAIL lines as well as INFO and ERROR
        // ones.
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);
    }
    void TearDown() override
    {
        // Closed here, while the installation still exists; inst_ goes only after TearDown.
        alttrace_log_close();
        vektime_set_isdst(-1);
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        // Changing TZ alone does not update the C library's zone data. This call makes it read the
        // restored value before the next test runs.
        tzset();
    }

    std::string log() const { return inst_.log("alttrace"); }

    // True when the log holds a line of this level whose message is exactly
    // message (the message follows the "(file:line) " part of the line).
    bool logged(const char *level, const std::string &message) const
    {
        // Including the ") " that precedes the message makes the match exact at its front: asking
        // for "unknown server[srv9]" does not accept "[2] unknown server[srv9]". This is how the
        // tests tell lines with a position from lines without one.
        const std::string tail = ") " + message;
        // lines_with narrows the log to lines containing tail, and the comparison then demands
        // that the line ends with it. The subtraction needs that narrowing, as it would wrap
        // around for a line shorter than tail.
        for (const auto &line : vektest::lines_with(log(), tail))
            if (line.find(std::string(" ") + level + " ") != std::string::npos &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        return false;
    }

    // Every entry i belongs to raw alert i, whatever the mode.
    static void expect_positions(AlertRun &run)
    {
        // Only for runs that succeeded: a run that fails partway leaves entries with a null time,
        // which this check refuses. Left-out alerts must still have an entry, holding the marker.
        for (int32_t i = 0; i < run.count(); i++) {
            EXPECT_EQ(run.list[i].index, i);
            EXPECT_EQ(run.list[i].alert, &run.store.alerts()[i]);
            EXPECT_NE(run.list[i].corrected_time, nullptr);
        }
    }

    // Builds a correction record with one value per server, in the order of the server list.
    // Values are milliseconds: 1500 moves a time by 1.5 seconds. Where zones is shorter than
    // values or holds null, that server's zone name stays as the create call left it.
    static TcvPtr record(std::vector<int32_t> values, std::vector<const char *> zones = {})
    {
        TcvPtr v(time_correction_values_create(static_cast<int32_t>(values.size())));
        for (size_t i = 0; i < values.size(); i++) {
            v->values[i] = values[i];
            // The record gets a heap copy of its own, so the caller's string need not outlive it.
            if (i < zones.size() && zones[i] != nullptr)
                v->tz_names[i] = strdup(zones[i]);
        }
        return v;
    }

    vektest::ActiveInstall inst_;
    // Empty when TZ was not set at all, which TearDown must restore by removing the variable
    // rather than by setting it to an empty text.
    std::optional<std::string> saved_tz_;
};

// A null correction record selects this mode. The six alerts cover a match, a match in other case,
// an unknown server with a bad time, a known server with a bad time, an unknown server with a good
// time and a wrong last character.
TEST_F(CorrectTest, WithoutCorrectionRawTimesAreCopied)
{
    AlertRun run({"srv1", "srv2"}, {
                                  {"srv1", "2024/05/01 10:00:00.000"},
                                  {"SRV2", "2024/05/01 10:00:01.000"},
                                  {"srv9", "bad"},
                                  {"srv1", "2024/13/01 00:00:00.000"},
                                  {"srv9", "2024/05/01 10:00:02.000"},
                                  {"srv2", "2024/05/01 10:00:03.00x"},
                              });
    ASSERT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(), &run.servers,
                                        nullptr),
              0);
    expect_positions(run);
    EXPECT_EQ(run.time(0), "2024/05/01 10:00:00.000");
    EXPECT_EQ(run.time(1), "2024/05/01 10:00:01.000");  // name matched without regard to case
    // An unknown server and an unusable time have the same effect on the entry; only the log lines
    // tell them apart.
    const int32_t skips[] = {0, 0, 1, 1, 1, 1};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(run.list[i].skip, skips[i]) << i;
    for (int i : {2, 3, 4, 5})
        EXPECT_EQ(run.time(i), MARKER) << i;
    EXPECT_TRUE(logged("ERROR", "[3] invalid timeformat[2024/13/01 00:00:00.000](25)"));  // month 13

    // An unknown server with an invalid time: both lines, one marker entry.
    EXPECT_TRUE(logged("DETAIL", "[2] unknown server[srv9]"));
    EXPECT_TRUE(logged("ERROR", "[2] invalid timeformat[bad](22)"));
    EXPECT_TRUE(logged("DETAIL", "[4] unknown server[srv9]"));
    // The number in brackets depends on how the time fails: 22 for "bad", 24 for the letter among
    // the milliseconds, 25 for a well-formed time with month 13.
    EXPECT_TRUE(logged("ERROR", "[5] invalid timeformat[2024/05/01 10:00:03.00x](24)"));
    EXPECT_TRUE(logged("INFO", "no time correct(0)"));
    // Alerts 2 and 4 both name srv9 and each gets its line, so the message is per alert and not
    // per name.
    EXPECT_EQ(vektest::count_of(log(), "unknown server["), 2u);
}

// A record without zone names selects one correction for all servers in the zone already in force.
// The values still differ per server and are found by the server's place in the list.
TEST_F(CorrectTest, SystemWideWithoutZonesShiftsEachServerByItsValue)
{
    AlertRun run({"srv1", "srv2"}, {
                                  {"srv2", "2024/05/01 10:00:00.000"},
                                  {"srv1", "2024/05/01 10:00:00.000"},
                                  {"Srv2", "2024/05/01 23:59:59.000"},
                                  {"srv1", "2024/13/01 00:00:00.000"},
                                  {"srv2", "2024/13/01 00:00:00.000"},
                                  {"other", "2024/05/01"},
                              });
    TcvPtr values = record({0, 1500});
    ASSERT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(), &run.servers,
                                        values.get()),
              0);
    expect_positions(run);
    // srv2 is second in the list, so values[1] applies although its alert comes first:
    // 10:00:00.000 plus 1500 ms.
    EXPECT_EQ(run.time(0), "2024/05/01 10:00:01.500");
    EXPECT_EQ(run.time(1), "2024/05/01 10:00:00.000");
    // The shift carries through to the date: 23:59:59.000 plus 1.5 seconds is 00:00:00.500 on the
    // next day.
    EXPECT_EQ(run.time(2), "2024/05/02 00:00:00.500");
    // Month 13 is left out, whatever the correction: none copies it, none
    // normalises it.
    for (int i : {3, 4, 5})
        EXPECT_EQ(run.time(i), MARKER) << i;
    const int32_t skips[] = {0, 0, 0, 1, 1, 1};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(run.list[i].skip, skips[i]) << i;

    // This mode's lines carry no position; no zone was set, so none is logged.
    EXPECT_TRUE(logged("DETAIL", "unknown server[other]"));
    EXPECT_TRUE(logged("ERROR", "invalid timeformat[2024/05/01](22)"));
    EXPECT_TRUE(logged("INFO", "system wide time correct(0)"));
    // "] TZ: " is the part shared by the lines that report a zone, whatever label stands in the
    // brackets, so counting it counts the zones logged.
    EXPECT_EQ(vektest::count_of(log(), "] TZ: "), 0u);
    // The zone from SetUp is still in force, so the run did not touch it.
    EXPECT_STREQ(pfspec_tz_describe(false).tz, "UTC");
}

TEST_F(CorrectTest, SystemWideWithOneZoneCorrectsInThatZone)
{
    // One hour after 01:30 on the night Berlin moves its clocks forward.
    AlertRun run({"srv1", "srv2"}, {
                                  {"srv1", "2024/03/31 01:30:00.000"},
                                  {"srv2", "2024/03/31 01:30:00.000"},
                              });
    // Both servers name the same zone, which makes this a system-wide run and not a
    // server-specific one: the zone is set and logged once, under the label "ALL SERVER".
    TcvPtr values = record({3600000, 0}, {"Europe/Berlin", "Europe/Berlin"});
    ASSERT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(), &run.servers,
                                        values.get()),
              0);
    expect_positions(run);
    // 01:30 CET plus one hour would read 02:30, but the clocks jump from 02:00 to 03:00, so the
    // elapsed hour ends at 03:30 CEST.
    EXPECT_EQ(run.time(0), "2024/03/31 03:30:00.000");
    EXPECT_EQ(run.time(1), "2024/03/31 01:30:00.000");

    EXPECT_EQ(vektest::count_of(log(), "] TZ: "), 1u);
    // timezone counts seconds west of UTC in standard time, so Berlin, one hour east, gives -3600.
    // Summer time shows only in tzname(1) and daylight.
    auto zone_lines = vektest::lines_with(log(), ") [ALL SERVER] TZ: Europe/Berlin, tzname(0): CET, "
                                                 "tzname(1): CEST, timezone: -3600, daylight: 1");
    ASSERT_EQ(zone_lines.size(), 1u) << log();
    EXPECT_NE(zone_lines[0].find(" INFO "), std::string::npos);
    EXPECT_TRUE(logged("INFO", "system wide time correct(0)"));
    EXPECT_STREQ(pfspec_tz_describe(false).tz, "Europe/Berlin");  // the zone stays in force
}

// Two different zone names select the server-specific mode. The same raw time and the same
// correction must then give different results for the two servers.
TEST_F(CorrectTest, ServerSpecificZones)
{
    AlertRun run({"srv1", "srv2"}, {
                                  {"srv2", "2024/03/31 01:30:00.000"},
                                  {"srv1", "2024/03/31 01:30:00.000"},
                                  {"nobody", "2024/03/31 01:30:00.000"},
                                  {"SRV1", "2024/03/31 01:59:59.999"},
                                  {"srv2", "2024/03/31 01:30:00,000"},
                                  {"srv2", "2024/03/31 00:00:00.000"},
                              });
    TcvPtr values = record({3600000, 3600000}, {"Europe/Berlin", "UTC"});
    ASSERT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(), &run.servers,
                                        values.get()),
              0);
    expect_positions(run);
    EXPECT_EQ(run.time(0), "2024/03/31 02:30:00.000");  // UTC has no change that night
    EXPECT_EQ(run.time(1), "2024/03/31 03:30:00.000");  // Berlin skips 02:00 to 03:00
    EXPECT_EQ(run.time(2), MARKER);
    // One hour after 01:59:59.999 falls in the skipped hour and reads 03:59:59.999; the
    // milliseconds pass through unchanged.
    EXPECT_EQ(run.time(3), "2024/03/31 03:59:59.999");
    EXPECT_EQ(run.time(4), MARKER);
    EXPECT_EQ(run.time(5), "2024/03/31 01:00:00.000");
    const int32_t skips[] = {0, 0, 1, 0, 1, 0};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(run.list[i].skip, skips[i]) << i;

    EXPECT_TRUE(logged("DETAIL", "[2] unknown server[nobody]"));
    EXPECT_TRUE(logged("ERROR", "[4] invalid timeformat[2024/03/31 01:30:00,000](23)"));
    std::string text = log();
    size_t first = text.find(") [srv1] TZ: Europe/Berlin, tzname(0): CET");
    size_t second = text.find(") [srv2] TZ: UTC, tzname(0): UTC");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    // Zones are taken in the order of the server list, not of the alerts: srv1's zone is logged
    // first although alert 0 belongs to srv2.
    EXPECT_LT(first, second);
    // One line for each server of the list; the unknown server "nobody" adds none.
    EXPECT_EQ(vektest::count_of(text, "] TZ: "), 2u);
    EXPECT_TRUE(logged("INFO", "server specific time correct(0)"));
    EXPECT_STREQ(pfspec_tz_describe(false).tz, "UTC");  // the last server's zone stays in force
}

// One usability test in every mode, the zone conversion included: a time
// with a field out of its calendar range is left out like one of the wrong
// shape, and counted; the test asks no zone, so a time that Berlin skips is
// usable. An alert of an unknown server counts under its name, whatever its
// time.
TEST_F(CorrectTest, EveryModeLeavesOutImpossibleTimesAndCountsThem)
{
    // The position of each row matters: skips is indexed by it, the first row supplies the
    // expected first_bad_time and first_bad_server, and the log checks below name rows 3 and 13.
    const std::vector<std::pair<const char *, const char *>> raw = {
        {"srv1", "2026/13/01 00:00:00.000"},  // month 13
        {"srv1", "2026/01/45 00:00:00.000"},  // day 45
        {"srv2", "2026/01/01 99:00:00.000"},  // hour 99
        {"srv2", "2026/02/30 12:00:00.000"},  // a day February has not
        {"srv2", "2026/01/01 00:60:00.000"},  // minute 60
        {"srv1", "2026/01/01 00:00:60.000"},  // second 60
        {"srv1", "0000/01/01 00:00:00.000"},  // year 0
        {"srv2", MARKER},                     // the marker of an unusable time
        {"srv1", "2024/02/29 23:59:59.999"},  // a leap day
        {"srv2", "2026/03/29 02:30:00.000"},  // in Berlin's spring gap
        {"srv9", "2026/13/01 00:00:00.000"},  // an unknown server with an impossible time
        {"srv9", "2026/01/01 00:00:00.000"},
        {"SRV9", "2026/01/01 00:00:00.000"},  // names are counted byte for byte
        {"srv1", "2026/1/01 00:00:00.000"},   // the wrong shape, counted with them
    };
    // Only rows 8 and 9, the leap day and the time in Berlin's gap, are usable. Rows 10 to 12 are
    // out because of their server, the others because of their time.
    const int32_t skips[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1};
    struct Mode {
        const char *what;
        std::vector<int32_t> values;  // empty: no correction record
        std::vector<const char *> zones;
        bool convert;
    };
    // The shape of the record picks the mode: no record, a record without zones, differing zones,
    // or convert_to set. All five must leave out the same rows.
    const Mode modes[] = {
        {"no correction", {}, {}, false},
        {"one zone, correction 0", {0, 0}, {}, false},
        {"one zone, a nonzero correction", {1000, -1000}, {}, false},
        {"a zone per server", {1000, 0}, {"Europe/Berlin", "UTC"}, false},
        {"zones converted", {0, 0}, {"Europe/Berlin", nullptr}, true},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.what);
        AlertRun run({"srv1", "srv2"}, raw);
        // Stays null for the mode without values, and null is what asks for no correction.
        TcvPtr values;
        if (!m.values.empty()) {
            values = record(m.values, m.zones);
            if (m.convert)
                values->convert_to = "UTC";
        }
        ASSERT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(), &run.servers,
                                            values.get()),
                  0);
        expect_positions(run);
        for (int32_t i = 0; i < run.count(); i++) {
            EXPECT_EQ(run.list[i].skip, skips[i]) << i;
            if (skips[i] != 0) {
                EXPECT_EQ(run.time(static_cast<size_t>(i)), MARKER) << i;
            }
        }
        const altio_left_out &left = altio_time_left_out();
        // Rows 0 to 7 and row 13. Row 10 also has month 13 but belongs to an unknown server, so it
        // counts there and not here. The figure is the same after each mode, which shows that a
        // run does not add to the previous one's count.
        EXPECT_EQ(left.bad_time, 9);
        EXPECT_STREQ(left.first_bad_time, "2026/13/01 00:00:00.000");
        EXPECT_STREQ(left.first_bad_server, "srv1");
        EXPECT_EQ(left.unknown, 3);
        ASSERT_EQ(left.names, 2);
        EXPECT_STREQ(left.servers[0].name, "srv9");
        // Rows 10 and 11. SRV9 in row 12 gets an entry of its own, although server names in the
        // list are matched without regard to case.
        EXPECT_EQ(left.servers[0].alerts, 2);
        EXPECT_STREQ(left.servers[1].name, "SRV9");
        EXPECT_EQ(left.servers[1].alerts, 1);
        EXPECT_EQ(left.other_names, 0);
    }
    // All five modes write to the same log, so these lines need to come from just one of them:
    // those with a position from the modes that print it, the one without from the system-wide
    // mode.
    EXPECT_TRUE(logged("ERROR", "[3] invalid timeformat[2026/02/30 12:00:00.000](25)"));
    EXPECT_TRUE(logged("ERROR", "invalid timeformat[2026/02/30 12:00:00.000](25)"));  // the system-wide line
    EXPECT_TRUE(logged("ERROR", "[13] invalid timeformat[2026/1/01 00:00:00.000](22)"));
}

// Past the names kept, alerts are only counted; a run starts its count afresh.
TEST_F(CorrectTest, UnknownServersBeyondTheNamesKeptAreCounted)
{
    // Three names more than are kept, all filled in before raw takes pointers to their text;
    // adding names afterwards could leave those pointers dangling.
    std::vector<std::string> names;
    for (int k = 0; k < ALTIO_LEFT_OUT_NAMES + 3; ++k)
        names.push_back("x" + std::to_string(k));
    std::vector<std::pair<const char *, const char *>> raw;
    for (const auto &n : names)
        raw.push_back({n.c_str(), "2026/01/01 00:00:00.000"});
    // A second alert for a name already kept must raise that name's count and take no new place.
    raw.push_back({names[0].c_str(), "2026/01/01 00:00:00.000"});
    raw.push_back({"srv1", "2026/01/01 00:00:00.000"});
    AlertRun run({"srv1"}, raw);
    ASSERT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(), &run.servers, nullptr), 0);
    const altio_left_out &left = altio_time_left_out();
    // One alert for each of the ALTIO_LEFT_OUT_NAMES + 3 names, plus the repeated one. srv1 is
    // known and adds nothing.
    EXPECT_EQ(left.unknown, ALTIO_LEFT_OUT_NAMES + 4);
    EXPECT_EQ(left.names, ALTIO_LEFT_OUT_NAMES);
    EXPECT_EQ(left.servers[0].alerts, 2);
    // The three names that found no place. They are still part of the total in unknown.
    EXPECT_EQ(left.other_names, 3);
    EXPECT_EQ(left.bad_time, 0);

    AlertRun clean({"srv1"}, {{"srv1", "2026/01/01 00:00:00.000"}});
    // Calls the mode's function directly, so the fresh start of the count must not depend on going
    // through altio_time_correct_alerts.
    ASSERT_EQ(altio_no_time_correct_alerts(clean.alerts(), clean.list.data(), clean.count(), &clean.servers), 0);
    EXPECT_EQ(altio_time_left_out().unknown, 0);
    EXPECT_EQ(altio_time_left_out().names, 0);
}

TEST_F(CorrectTest, ZoneThatCannotBeSetFailsTheRun)
{
    // A name of 253 characters, which vektime_set_tzname refuses.
    std::string too_long(253, 'Z');
    {
        AlertRun run({"srv1", "srv2"}, {{"srv1", "2024/05/01 10:00:00.000"}});
        // The same bad zone for both servers takes the system-wide path, where the zone is set
        // before the alerts are handled.
        TcvPtr values = record({0, 0}, {too_long.c_str(), too_long.c_str()});
        EXPECT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(),
                                            &run.servers, values.get()),
                  1);
        EXPECT_EQ(run.list[0].corrected_time, nullptr);  // nothing filled before the zone
        EXPECT_TRUE(logged("ERROR", "vektime_set_tzname(" + too_long + ") failed(3)"));
        EXPECT_TRUE(logged("INFO", "system wide time correct(1)"));
    }
    {
        AlertRun run({"srv1", "srv2"}, {
                                      {"srv1", "2024/05/01 10:00:00.000"},
                                      {"srv2", "2024/05/01 10:00:00.000"},
                                      {"srv3", "2024/05/01 10:00:00.000"},
                                  });
        // Different zones take the server-specific path: srv1's zone works and its alert is
        // corrected before srv2's zone fails the run.
        TcvPtr values = record({1000, 1000}, {"UTC", too_long.c_str()});
        EXPECT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(),
                                            &run.servers, values.get()),
                  1);
        // The first server's alerts and the marker stay in the list for its owner.
        EXPECT_EQ(run.time(0), "2024/05/01 10:00:01.000");
        EXPECT_EQ(run.list[1].corrected_time, nullptr);
        // srv3 is in no server list, and its entry is already marked when the second zone fails.
        EXPECT_EQ(run.time(2), MARKER);
        EXPECT_TRUE(logged("INFO", "server specific time correct(1)"));
    }
}

// The 1969 time is a valid calendar date, so it passes the usability test and reaches the
// conversion. A refusal there ends the run with 1, whereas an unusable raw time only marks its own
// entry.
TEST_F(CorrectTest, RejectedConversionFailsTheRun)
{
    // The last second of 1969 in UTC is mktime's failure value, which the time
    // routines refuse.
    AlertRun run({"srv1", "srv2"}, {
                                  {"srv1", "2024/05/01 10:00:00.000"},
                                  {"srv2", "1969/12/31 23:59:59.000"},
                                  {"srv1", "2024/05/01 10:00:00.000"},
                              });
    TcvPtr values = record({1500, -250});
    EXPECT_EQ(altio_time_correct_alerts(run.alerts(), run.list.data(), run.count(), &run.servers,
                                        values.get()),
              1);
    EXPECT_EQ(run.time(0), "2024/05/01 10:00:01.500");
    // The run stops at the refused alert: entry 0 keeps its result, while entry 2 stays unfilled
    // although its server and time are good.
    EXPECT_EQ(run.list[1].corrected_time, nullptr);
    EXPECT_EQ(run.list[2].corrected_time, nullptr);
    EXPECT_TRUE(logged("ERROR", "vektime_correct(1969/12/31 23:59:59.000, -250) failed(5)"));
}

TEST_F(CorrectTest, MissingArgumentsAndShortRecords)
{
    AlertRun run({"srv1", "srv2"}, {{"srv1", "2024/05/01 10:00:00.000"}});
    TcvPtr values = record({0, 0});
    altio_alert *a = run.alerts();
    sorted_alert *l = run.list.data();
    // Each call lacks one thing it needs and must return 1 without touching the list, which the
    // check on corrected_time below confirms for all six.
    EXPECT_EQ(altio_time_correct_alerts(nullptr, l, 1, &run.servers, values.get()), 1);
    EXPECT_EQ(altio_time_correct_alerts(a, nullptr, 1, &run.servers, values.get()), 1);
    EXPECT_EQ(altio_time_correct_alerts(a, l, 1, nullptr, values.get()), 1);
    EXPECT_EQ(altio_no_time_correct_alerts(a, l, 1, nullptr), 1);
    // A null record is refused here, while altio_time_correct_alerts takes it as the request for
    // no correction.
    EXPECT_EQ(altio_time_correct_alerts_with_tz(a, l, 1, &run.servers, nullptr, nullptr), 1);
    EXPECT_EQ(altio_time_correct_alerts_with_tzs(a, l, 1, &run.servers, nullptr), 1);
    EXPECT_EQ(run.list[0].corrected_time, nullptr);

    // A record with fewer values than servers would be read past its end.
    TcvPtr one = record({0});
    // Two servers but one value. The run is refused before any alert is handled, even though the
    // only alert belongs to srv1, whose value is there.
    EXPECT_EQ(altio_time_correct_alerts(a, l, 1, &run.servers, one.get()), 1);
    EXPECT_EQ(run.list[0].corrected_time, nullptr);
    EXPECT_TRUE(logged("ERROR", "time correction value insufficient(expected:2, actual:1)"));

    // No alerts at all is no failure.
    EXPECT_EQ(altio_time_correct_alerts(a, l, 0, &run.servers, values.get()), 0);
}

TEST_F(CorrectTest, LogTimezoneWithoutLabel)
{
    ASSERT_EQ(vektime_set_tzname("Asia/Tokyo"), 0);
    // A null label is printed as "-".
    altio_log_timezone(nullptr);
    EXPECT_EQ(vektest::lines_with(log(), ") [-] TZ: Asia/Tokyo, tzname(0): JST, ").size(), 1u) << log();
    // Tokyo is nine hours east of UTC, so the value is -32400. The figure for daylight is left out
    // of the match.
    EXPECT_EQ(vektest::lines_with(log(), "timezone: -32400, daylight: ").size(), 1u);
    // With TZ removed the line shows "-" for the zone. The names after it then depend on the
    // machine's own setting, so the check stops before them. TearDown puts TZ back.
    unsetenv("TZ");
    altio_log_timezone("x");
    EXPECT_EQ(vektest::lines_with(log(), ") [x] TZ: -, tzname(0): ").size(), 1u) << log();
}

} // namespace
