// Correction values: the -c list, values in days/hours/minutes/seconds, zone
// lists, the system-wide decision, the summary and the text form. Messages are
// read back from the trace log of a temporary installation.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altshared/alttrace_log.h"
#include "alttrace/alttrace_tcv.h"
#include "testenv.h"

namespace {

// Each test gets its own temporary installation and an open trace log. Tests that check messages
// call new_log() to drop what earlier steps wrote, run the call under test, then read new_log()
// again for its lines alone.
class TcvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes googletest skip the test body, so no test reads a log that
        // was never opened. TearDown still runs in that case.
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);
    }
    void TearDown() override
    {
        alttrace_log_close();
    }

    // The trace log written since the previous call.
    std::string new_log()
    {
        // The whole log is read again and cut at seen_, so it may only grow within a test: were it
        // shorter than seen_, substr would throw. With nothing new the result is an empty string.
        std::string all = inst_.log("alttrace");
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    // True when text holds a line of this level that ends with message.
    static bool has_line(const std::string &text, const char *level, const std::string &message)
    {
        // The level must stand between blanks and the message must end the line, so a longer
        // message that merely contains the expected text does not pass. The size check comes
        // before the subtraction, which would otherwise wrap around for a short line.
        for (const auto &line : vektest::lines_with(text, message))
            if (line.find(std::string(" ") + level + " ") != std::string::npos &&
                line.size() >= message.size() &&
                line.compare(line.size() - message.size(), message.size(), message) == 0)
                return true;
        return false;
    }

    // Members are destroyed after TearDown, so the log is closed before the installation that
    // holds it goes away.
    vektest::ActiveInstall inst_;
    size_t seen_ = 0;
};

// Lets a failed ASSERT leave a test without leaking the record. unique_ptr does not call the
// deleter for a null pointer, so a refused list can be held as well.
struct TcvDeleter {
    void operator()(time_correction_values *v) const { time_correction_values_free(v); }
};
using TcvPtr = std::unique_ptr<time_correction_values, TcvDeleter>;

// Copies exactly count entries and dereferences v, so callers check for null first. The length of
// the result therefore also checks count.
std::vector<int32_t> values_of(const time_correction_values *v)
{
    return std::vector<int32_t>(v->values, v->values + v->count);
}

TEST_F(TcvTest, TotalMsOfDhms)
{
    // Codes in the table: 2 for an empty text, 4 for a misplaced or repeated character, 5 for
    // blanks only, 6 when no unit was read, 7 when one number does not fit, 8 when the sum does
    // not fit, 9 for digits left after the last unit.
    struct Case {
        const char *text;
        int code;
        int32_t ms;              // expected value when code is 0
        const char *message;     // expected level-1 line, or null
    };
    // The first row is 86400000 + 7200000 + 180000 + 4000 + 5 = 93784005. A sign covers the whole
    // text, so -1h30m is -(3600000 + 1800000). The limits are those of int32_t, one millisecond
    // further down than up: 647ms is the last that fits above, 648ms below. 2147483647d passes the
    // check of the single number and fails only on the sum, which needs 64 bits to be reported as
    // 185542587100800000.
    const Case cases[] = {
        {"1d2h3m4s5ms", 0, 93784005, nullptr},
        {"5ms4s3m2h1d", 0, 93784005, nullptr},
        {"-1h30m", 0, -5400000, nullptr},
        {"1D2H", 0, 93600000, nullptr},
        {"1d2h", 0, 93600000, nullptr},
        {" +1h ", 0, 3600000, nullptr},
        {"\t-2s", 0, -2000, nullptr},
        {"1m 2s", 0, 62000, nullptr},
        {"1MS", 0, 1, nullptr},
        {"7mS", 0, 7, nullptr},
        {"1d5", 9, 0, "digits after the last unit found(5)"},  // refused, not read as 1d
        {"-4m30", 9, 0, "digits after the last unit found(30)"},
        {"+1h30", 9, 0, "digits after the last unit found(30)"},
        {"24d20h31m23s647ms", 0, 2147483647, nullptr},
        {"-24d20h31m23s648ms", 0, INT32_MIN, nullptr},
        {"", 2, 0, nullptr},
        {"1h2h", 4, 0, "already hour found(1,h)"},
        {"1d2D", 4, 0, "already day found(1,D)"},
        {"1m2m", 4, 0, "already minute found(1,m)"},
        {"3s2s", 4, 0, "already second found(3,s)"},
        {"1ms2ms", 4, 0, "already millisecond found(1,m)"},
        {"1x", 4, 0, "invalid char found(x): 1x"},
        {"1h2x", 4, 0, "invalid char found(x): 1"},  // the copy is cut at the h
        {"1mx", 4, 0, "invalid char found(m,x): 1mx"},
        {"1sm", 4, 0, "invalid char found(s,m): 1sm"},
        {"1 h", 4, 0, "invalid char found( ): 1 h"},
        {"+-1h", 4, 0, "sign already found(0:1): +-1h"},
        {"-+1h", 4, 0, "sign already found(1:0): -+1h"},
        {"1h-2m", 4, 0, "sign already found(0:1): 1"},
        {"x1h", 4, 0, "unknown char found(x): x1h"},
        {"h", 4, 0, "unknown char found(h): h"},
        {"   ", 5, 0, "invalid sign(   )"},
        {"+", 6, 0, "invalid value(+)"},
        {"5", 6, 0, "invalid value(5)"},
        {"2147483648d", 7, 0, "day str2int(2147483648) failed(5)"},
        {"99999999999999999999h", 7, 0, "hour str2int(99999999999999999999) failed(4)"},
        {"2147483648m", 7, 0, "minute str2int(2147483648) failed(5)"},
        {"2147483648s", 7, 0, "second str2int(2147483648) failed(5)"},
        {"2147483648ms", 7, 0, "millisecond str2int(2147483648) failed(5)"},
        {"24d20h31m23s648ms", 8, 0, "total millisecond overflow(2147483648)"},
        {"-24d20h31m23s649ms", 8, 0, "total millisecond underflow(-2147483649)"},
        {"2147483647d", 8, 0, "total millisecond overflow(185542587100800000)"},
    };
    for (const auto &c : cases) {
        // 4242 is no row's result, so finding it afterwards shows that a refused text left the
        // output untouched.
        int32_t ms = 4242;
        EXPECT_EQ(get_total_ms_of_dhms(c.text, &ms), c.code) << '"' << c.text << '"';
        EXPECT_EQ(ms, c.code == 0 ? c.ms : 4242) << '"' << c.text << '"';
        // Read on every pass, even for rows that check no message, so that one row's lines cannot
        // satisfy the next row.
        std::string log = new_log();
        if (c.message != nullptr) {
            EXPECT_TRUE(has_line(log, "ERROR", c.message)) << c.text << "\n" << log;
        } else if (c.code == 0) {
            // The row with the empty text has neither a message nor code 0, so nothing is asserted
            // about its log.
            EXPECT_EQ(vektest::count_of(log, " ERROR "), 0u) << c.text << "\n" << log;
        }
    }
    int32_t ms = 0;
    EXPECT_EQ(get_total_ms_of_dhms(nullptr, &ms), 1);
    EXPECT_EQ(get_total_ms_of_dhms("1h", nullptr), 1);
}

TEST_F(TcvTest, CorrectionListSeparatorsAndLimits)
{
    const std::vector<int32_t> expected = {0, -500, 3600000};
    // Commas, bars, colons and blanks all separate, and a run of them counts as one:
    // "0,,-500,,+1h" gives three values, not five. Separators at either end add no empty value.
    for (const char *text : {"0,-500,+1h", "0|-500|+1h", "0:-500:+1h", "0 -500 +1h", "0,,-500,,+1h",
                             ",0 |: -500,+1h|"}) {
        TcvPtr v(get_time_correction_values(text, 3));
        ASSERT_NE(v, nullptr) << text;
        EXPECT_EQ(values_of(v.get()), expected) << text;
        // A list of values sets no zones, but the tz_names array must exist with a null for each
        // entry.
        for (int i = 0; i < v->count; i++)
            EXPECT_EQ(v->tz_names[i], nullptr);
    }

    // A plain number is milliseconds; units are read only when that fails, so
    // a unit token leaves str2int's own line behind.
    new_log();
    TcvPtr plain(get_time_correction_values("5", 1));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(values_of(plain.get()), std::vector<int32_t>{5});
    EXPECT_EQ(vektest::count_of(new_log(), " ERROR "), 0u);

    // Fewer values than servers: the record says how many were read.
    TcvPtr fewer(get_time_correction_values("1s,2s", 3));
    // A short list is accepted with count lowered to 2, unlike a short zone list, which is refused
    // unless it holds a single name.
    ASSERT_NE(fewer, nullptr);
    EXPECT_EQ(values_of(fewer.get()), (std::vector<int32_t>{1000, 2000}));

    // Drops the str2int lines that "1s,2s" has just left at ERROR level.
    new_log();
    EXPECT_EQ(get_time_correction_values("1,2,3,4", 3), nullptr);
    EXPECT_TRUE(has_line(new_log(), "ERROR", "time correction value too much(max: 3, actual: 4)"));

    EXPECT_EQ(get_time_correction_values("1,1h2h", 2), nullptr);
    std::string log = new_log();
    // Only the start of the line is compared, as the rest carries the reason of the failure. The
    // item "1" before it is a plain number and adds no such line.
    EXPECT_EQ(vektest::lines_with(log, "strtoll(1h2h) failed(").size(), 1u) << log;
    EXPECT_TRUE(has_line(log, "ERROR", "already hour found(1,h)")) << log;
    // The summary line gives the codes of both attempts: 3 from the plain number, 4 from the
    // units, the latter being the code for a repeated unit in TotalMsOfDhms.
    EXPECT_TRUE(has_line(log, "ERROR", "str2int(ret:3), get_ms_from_dhms(ret:4) failed(1h2h)")) << log;

    EXPECT_EQ(get_time_correction_values(nullptr, 3), nullptr);
    EXPECT_EQ(get_time_correction_values("1", 0), nullptr);
}

// "now" as an item of a -c list stands for a measured server: the character
// check takes the whole word only, and the reading flags it, without a line
// in the log; a reading that is not asked for flags refuses it as before.
TEST_F(TcvTest, NowItemsOfAList)
{
    // The word is taken in either case and between any of the separators, but a sign, a digit or a
    // letter joined to it refuses the whole list. A null text has a code of its own.
    struct Check {
        const char *text;
        int code;
    } checks[] = {
        {"0,now,now", TCCHARS_OK}, {"NOW|+1s:Now", TCCHARS_OK}, {"now 0", TCCHARS_OK}, {",,now,,", TCCHARS_OK},
        {"0,nowx", TCCHARS_REFUSED}, {"0,+now", TCCHARS_REFUSED}, {"0,no", TCCHARS_REFUSED},
        {"0,1now", TCCHARS_REFUSED}, {"0,now5", TCCHARS_REFUSED}, {"0,nnow", TCCHARS_REFUSED},
        {"0,w", TCCHARS_REFUSED}, {"1w", TCCHARS_REFUSED}, {nullptr, TCCHARS_NULL},
    };
    for (const auto &c : checks)
        EXPECT_EQ(check_time_correction_chars(c.text), c.code) << (c.text ? c.text : "(null)");

    new_log();
    // Must hold one flag for each server. Starting from zeros, the 0 expected in the middle shows
    // that a plain value is not flagged.
    uint8_t measured[3] = {};
    TcvPtr v(get_time_correction_values("NOW,+1s,now", 3, measured));
    ASSERT_NE(v, nullptr);
    // A measured server's value is 0, the same as a correction of zero, so only the flags tell the
    // two apart.
    EXPECT_EQ(values_of(v.get()), (std::vector<int32_t>{0, 1000, 0}));
    EXPECT_EQ(std::vector<uint8_t>(measured, measured + 3), (std::vector<uint8_t>{1, 0, 1}));
    // Only the unit value leaves str2int's line, as it always has.
    std::string log = new_log();
    EXPECT_EQ(vektest::count_of(log, " ERROR "), 1u) << log;
    EXPECT_EQ(vektest::lines_with(log, "strtoll(+1s) failed(").size(), 1u) << log;

    // Without the array for flags, "now" is read like any other item: it is neither a number nor a
    // text with units, so the whole list is refused.
    EXPECT_EQ(get_time_correction_values("0,now", 2), nullptr);
    EXPECT_TRUE(has_line(new_log(), "ERROR", "str2int(ret:2), get_ms_from_dhms(ret:4) failed(now)"));
}

// "local" in a zone list is the command's own zone: the entry stays null,
// as for a server without a zone. The quiet reading of a list gives the same.
TEST_F(TcvTest, LocalInAZoneList)
{
    TcvPtr v(time_correction_values_create(3));
    ASSERT_EQ(set_tznames_of_time_correction_values(v.get(), "UTC#local#Asia/Tokyo"), 0);
    EXPECT_STREQ(v->tz_names[0], "UTC");
    EXPECT_EQ(v->tz_names[1], nullptr);
    EXPECT_STREQ(v->tz_names[2], "Asia/Tokyo");
    // A null entry beside named ones counts as a difference, so the servers do not share one zone.
    EXPECT_EQ(time_correction_values_is_system_wide(v.get(), 3), TCV_ZONES_MIXED);
    // A single item goes to all servers, so "local" must also clear the names that the previous
    // call attached.
    ASSERT_EQ(set_tznames_of_time_correction_values(v.get(), " local "), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(v->tz_names[i], nullptr) << i;
    EXPECT_EQ(alttrace_first_unknown_zone("UTC#local"), nullptr);
    // Case matters here, unlike for "now": "Local" is looked up as a zone name and reported as
    // unknown.
    EXPECT_STREQ(alttrace_first_unknown_zone("UTC#Local"), "Local");

    // In this form an empty string takes the place of the null entry. A null text is accepted and
    // means no zones, whereas set_tznames_of_time_correction_values refuses it with 6. Two names
    // for three servers are refused even when they are equal.
    struct Quiet {
        const char *text;
        bool ok;
        std::vector<std::string> zones;
    } lists[] = {
        {nullptr, true, {"", "", ""}},
        {"local", true, {"", "", ""}},
        {"Asia/Tokyo", true, {"Asia/Tokyo", "Asia/Tokyo", "Asia/Tokyo"}},
        {"UTC#local|Asia/Tokyo", true, {"UTC", "", "Asia/Tokyo"}},
        {"UTC#UTC", false, {}},
        {"A B C D", false, {}},
    };
    new_log();
    for (const auto &l : lists) {
        std::vector<std::string> zones;
        EXPECT_EQ(alttrace_zone_list(l.text, 3, &zones), l.ok) << (l.text ? l.text : "(null)");
        if (l.ok) {
            EXPECT_EQ(zones, l.zones) << (l.text ? l.text : "(null)");
        }
    }
    // Covers the whole loop: the refused lists must not log anything either.
    EXPECT_EQ(new_log(), "");
}

TEST_F(TcvTest, CreateAndFree)
{
    EXPECT_EQ(time_correction_values_create(0), nullptr);
    EXPECT_EQ(time_correction_values_create(-1), nullptr);
    // A raw pointer, because the test frees the record itself; a TcvPtr would free it a second
    // time.
    time_correction_values *v = time_correction_values_create(2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 2);
    EXPECT_EQ(values_of(v), (std::vector<int32_t>{0, 0}));
    ASSERT_EQ(set_tznames_of_time_correction_values(v, "UTC"), 0);
    new_log();
    time_correction_values_free(v);
    std::string log = new_log();
    // The order matters: the names go before the array that holds them, and the record goes last,
    // since its pointers are needed to reach the rest.
    const char *steps[] = {"free(values) starting...", "free(tz_names[0]) starting...",
                           "free(tz_names[1]) starting...", "free(tz_names) starting...",
                           "free(target) starting..."};
    size_t pos = 0;
    for (const char *step : steps) {
        // Searching from the previous hit proves the order and not just the presence of the lines.
        size_t at = log.find(step, pos);
        ASSERT_NE(at, std::string::npos) << step << "\n" << log;
        EXPECT_TRUE(has_line(log, "DETAIL", step)) << step;
        pos = at;
    }
    time_correction_values_free(nullptr);
}

TEST_F(TcvTest, ZoneNames)
{
    {
        TcvPtr v(time_correction_values_create(2));
        new_log();
        ASSERT_EQ(set_tznames_of_time_correction_values(v.get(), "Asia/Tokyo"), 0);
        EXPECT_STREQ(v->tz_names[0], "Asia/Tokyo");
        EXPECT_STREQ(v->tz_names[1], "Asia/Tokyo");
        EXPECT_NE(v->tz_names[0], v->tz_names[1]);  // each entry owns its copy
        EXPECT_TRUE(has_line(new_log(), "INFO",
                             "timezone value is unique(Asia/Tokyo). apply this value to all servers"));
        // Attaching again replaces the earlier names.
        ASSERT_EQ(set_tznames_of_time_correction_values(v.get(), "UTC"), 0);
        EXPECT_STREQ(v->tz_names[1], "UTC");
    }
    for (const char *text : {"Asia/Tokyo|Europe/Berlin", "Asia/Tokyo#Europe/Berlin",
                             "Asia/Tokyo Europe/Berlin", " #Asia/Tokyo ||# Europe/Berlin| "}) {
        TcvPtr v(time_correction_values_create(2));
        ASSERT_EQ(set_tznames_of_time_correction_values(v.get(), text), 0) << text;
        EXPECT_STREQ(v->tz_names[0], "Asia/Tokyo");
        EXPECT_STREQ(v->tz_names[1], "Europe/Berlin");
    }

    struct Case {
        int32_t servers;
        const char *text;
        int code;
        const char *message;
    };
    // The number of names must be one or exactly the number of servers. These refusals share code
    // 16 and differ only in the message; null arguments give 6.
    const Case failures[] = {
        {2, "A|B|C", 16, "timezone value too much(max: 2, actual: 3)"},
        {3, "A|B", 16, "timezone value insufficient(expected:3, actual:2)"},
        {2, "# |", 16, "timezone value not found(# |)"},
        {2, "", 16, "timezone value not found()"},
    };
    for (const auto &c : failures) {
        TcvPtr v(time_correction_values_create(c.servers));
        new_log();
        EXPECT_EQ(set_tznames_of_time_correction_values(v.get(), c.text), c.code) << c.text;
        EXPECT_TRUE(has_line(new_log(), "ERROR", c.message)) << c.text;
    }
    TcvPtr v(time_correction_values_create(1));
    EXPECT_EQ(set_tznames_of_time_correction_values(nullptr, "UTC"), 6);
    EXPECT_EQ(set_tznames_of_time_correction_values(v.get(), nullptr), 6);
}

TEST_F(TcvTest, IsSystemWide)
{
    struct Case {
        std::vector<const char *> names;
        int32_t count;
        int expected;
    };
    // Results: 1 when no entry has a zone, 2 when all have the same one, 0 when they differ or
    // only some have one, -1 for a null record or a count of 0.
    const Case cases[] = {
        {{nullptr, nullptr, nullptr}, 3, 1},
        {{"UTC", "UTC", "UTC"}, 3, 2},
        {{"UTC", "Asia/Tokyo", "UTC"}, 3, 0},
        {{"UTC", nullptr, "UTC"}, 3, 0},
        {{nullptr, "UTC", "UTC"}, 3, 0},
        {{"UTC", "UTC", "Asia/Tokyo"}, 2, 2},  // only the first count entries count
        {{"UTC"}, 1, 2},
        {{"UTC", "UTC"}, 0, -1},
    };
    for (const auto &c : cases) {
        TcvPtr v(time_correction_values_create(static_cast<int32_t>(c.names.size())));
        // The record frees its names, so each must be a heap copy and not a literal. The copies
        // also have different addresses, so a result of 2 depends on comparing the text.
        for (size_t i = 0; i < c.names.size(); i++)
            v->tz_names[i] = c.names[i] ? strdup(c.names[i]) : nullptr;
        EXPECT_EQ(time_correction_values_is_system_wide(v.get(), c.count), c.expected);
    }
    EXPECT_EQ(time_correction_values_is_system_wide(nullptr, 2), -1);
}

TEST_F(TcvTest, Summary)
{
    char srv1[] = "srv1";
    char server2[] = "server2";
    char *names_array[] = {srv1, server2};
    server_names names{2, names_array};
    TcvPtr v(time_correction_values_create(2));
    v->values[0] = 0;
    v->values[1] = -3600000;
    testing::internal::CaptureStderr();
    show_time_correction_values(&names, v.get());
    // Names are padded to the longest and numbers are right-aligned to the widest, here the 8
    // characters of -3600000. The part in parentheses appears only from one second up, as
    // get_dhms_str_of_ms returns null below that.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Time correction]\n"
              "srv1   :       +0 ms\n"
              "server2: -3600000 ms (-1 h 0 ms)\n");

    v->values[0] = 1500;
    // The magnitude 2147483648 does not fit in int32_t, so negating the value in 32 bits would
    // overflow.
    v->values[1] = INT32_MIN;
    testing::internal::CaptureStderr();
    show_time_correction_values(&names, v.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Time correction]\n"
              "srv1   :       +1500 ms (+1 s 500 ms)\n"
              "server2: -2147483648 ms (-24 d 20 h 31 m 23 s 648 ms)\n");

    // A name from the configuration with escape sequences and a line feed
    // shows them as \xNN, and the column follows what is shown.
    char forged[] = "a\x1b]0;t\x07\nb";
    // names holds a pointer to names_array, so replacing the element is enough to change what is
    // printed.
    names_array[0] = forged;
    v->values[0] = 1;
    v->values[1] = -2;
    testing::internal::CaptureStderr();
    show_time_correction_values(&names, v.get());
    // The first name is 18 characters wide as shown: two plain letters, the four of ]0;t and four
    // escapes of four each. "server2" has 7 and so needs 11 blanks.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Time correction]\n"
              "a\\x1b]0;t\\x07\\x0ab: +1 ms\n"
              "server2" + std::string(11, ' ') + ": -2 ms\n");
}

TEST(TcvText, DhmsOfMs)
{
    struct Case {
        int32_t ms;
        const char *text;
    };
    // Units that are zero are left out, but milliseconds are always shown: 86400001 gives "+1 d 1
    // ms". The sign stands once, at the front.
    const Case cases[] = {
        {0, nullptr},
        {999, nullptr},
        {-999, nullptr},
        {1000, "+1 s 0 ms"},
        {-1500, "-1 s 500 ms"},
        {61000, "+1 m 1 s 0 ms"},
        {3600000, "+1 h 0 ms"},
        {93600000, "+1 d 2 h 0 ms"},
        {86400001, "+1 d 1 ms"},
        {INT32_MAX, "+24 d 20 h 31 m 23 s 647 ms"},
        {INT32_MIN, "-24 d 20 h 31 m 23 s 648 ms"},
    };
    for (const auto &c : cases) {
        // The text is compared before the next call, which overwrites it.
        const char *text = get_dhms_str_of_ms(c.ms);
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr) << c.ms;
        else
            EXPECT_STREQ(text, c.text) << c.ms;
    }
    // One buffer serves every call.
    const char *first = get_dhms_str_of_ms(1000);
    // The same address comes back, so first now reads as the second result. A caller that needs
    // two texts at once has to copy the first.
    EXPECT_EQ(get_dhms_str_of_ms(2000), first);
    EXPECT_STREQ(first, "+2 s 0 ms");
}

} // namespace
