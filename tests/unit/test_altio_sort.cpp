// The sorted alert list: order detection, the six comparisons and their
// reversal property, the name lookups and the --list-sort text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_sort.h"
#include "altshared/alttrace_log.h"
#include "alert_list.h"
#include "testenv.h"
#include "vektime/vektime.h"

namespace {

// "2024/05/01 10:MM:SS.000" for a number of seconds below an hour.
std::string time_at(int seconds)
{
    // The fields are zero-padded to a fixed width, so comparing two of these strings as text gives
    // their time order. Minutes wrap at 60: 99 gives 10:01:39, but 3600 would give 10:00:00 again
    // and break an ascending series.
    char buf[32];
    snprintf(buf, sizeof buf, "2024/05/01 10:%02d:%02d.000", seconds / 60 % 60, seconds % 60);
    return buf;
}

// Entry i gets times[i], so the raw position the sort reports leads straight back to the time that
// was put in. The default server is one of the names in SortTest, which keeps the entries from
// being skipped.
std::vector<alert_record> make_alerts(const std::vector<std::string> &times, const char *server = "srv1")
{
    std::vector<alert_record> alerts(times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        snprintf(alerts[i].server_name, sizeof alerts[i].server_name, "%s", server);
        snprintf(alerts[i].raw_time, sizeof alerts[i].raw_time, "%s", times[i].c_str());
        snprintf(alerts[i].message, sizeof alerts[i].message, "alert %zu", i);
    }
    return alerts;
}

// Runs each test with the trace log open in an installation of its own. inst_ is a member, so it
// exists before SetUp opens the log and is destroyed only after TearDown has closed it.
class SortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test reads a log that was
        // never opened.
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);
    }
    void TearDown() override
    {
        alttrace_log_close();
    }
    // Returns all text logged so far in the test. A test that cares about one call notes the size
    // first and then looks only at what was added.
    std::string log() const { return inst_.log("alttrace"); }

    // Sorts alerts without time correction (corrected time = raw time) and
    // returns the raw positions in list order.
    std::vector<int> sorted_indices(std::vector<alert_record> &alerts, int32_t data_type, int32_t method,
                                    const char *full_name)
    {
        // The list entries point at the alerts inside this store, so it has to live until the list
        // has been checked and freed.
        vektest::StorePtr store = vektest::store_of(alerts);
        sorted_alert *list = altio_sorted_alerts_get(store->alerts(), static_cast<int32_t>(alerts.size()),
                                                     &names_, nullptr, data_type, method, full_name);
        std::vector<int> order;
        if (list == nullptr) {
            // The ASSERT macros return without a value and cannot be used in a function that
            // returns one. The failure is recorded by hand and an empty order goes back, which is
            // why callers check the size before they index it.
            ADD_FAILURE() << "no list";
            return order;
        }
        for (size_t i = 0; i < alerts.size(); ++i) {
            order.push_back(list[i].index);
            EXPECT_EQ(list[i].alert, &store->alerts()[list[i].index]);  // alerts stay
        }
        altio_sorted_alerts_free(list, static_cast<int32_t>(alerts.size()));
        return order;
    }

    vektest::ActiveInstall inst_;
    char srv1_[5] = "srv1";
    char srv2_[5] = "srv2";
    char *name_slots_[2] = {srv1_, srv2_};
    // The count is written by hand and must match the number of entries in name_slots_.
    server_names names_{2, name_slots_};
};

// The expected order for a list that keeps the raw order: 0, 1, 2 for n = 3.
std::vector<int> identity(size_t n)
{
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int>(i);
    return v;
}

// The expected order for a list that is turned round: 2, 1, 0 for n = 3.
std::vector<int> reversed(size_t n)
{
    std::vector<int> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int>(n - 1 - i);
    return v;
}

// Times in one direction with runs of equal times: the property must hold
// for the ties too, and the sort must cross the small-input threshold of
// the library's introsort.
std::vector<std::string> ordered_times(size_t n, bool ascending, unsigned seed)
{
    // A fixed seed gives the same series on every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::vector<std::string> times;
    // The second grows by at most one per entry, so it never exceeds n. With n below 3600 time_at
    // does not wrap and the series stays ordered.
    int t = 0;
    for (size_t i = 0; i < n; ++i) {
        if (rng() % 3 == 0)
            ++t;  // two out of three steps repeat the time
        times.push_back(time_at(t));
    }
    if (!ascending)
        std::reverse(times.begin(), times.end());
    return times;
}

// ---- the ordering property ----------------------------------------------

TEST_F(SortTest, OrderedInputSortedTheOtherWayIsExactlyReversed)
{
    // The order is reversed exactly when the sort direction differs from that of the data. Ties
    // must follow too: for descending seconds 2, 2, 1 the ascending sort takes position 2 first,
    // then the equal pair with the larger position first, giving 2, 1, 0.
    struct Case {
        const char *full_name;
        bool input_ascending;
        int32_t data_type;
        int32_t method;
        bool expect_reversed;
    } cases[] = {
        {"desc-data-asc-sort", false, ALTIO_DATA_DESC, ALTIO_SORT_ASC, true},
        {"desc-data-desc-sort", false, ALTIO_DATA_DESC, ALTIO_SORT_DESC, false},
        {"asc-data-asc-sort", true, ALTIO_DATA_ASC, ALTIO_SORT_ASC, false},
        {"asc-data-desc-sort", true, ALTIO_DATA_ASC, ALTIO_SORT_DESC, true},
    };
    // One size on each side of that threshold, which is 16 in libstdc++.
    for (size_t n : {size_t{7}, size_t{600}}) {
        for (const auto &cs : cases) {
            // The seed is the same for all cases, so for one n the descending times are the
            // ascending ones read backwards.
            std::vector<alert_record> alerts = make_alerts(ordered_times(n, cs.input_ascending, 7));
            std::vector<int> want = cs.expect_reversed ? reversed(n) : identity(n);
            size_t before = log().size();
            // Chosen by data type and method, as after order detection ...
            EXPECT_EQ(sorted_indices(alerts, cs.data_type, cs.method, nullptr), want) << cs.full_name << " n=" << n;
            // The search starts at the noted size because the log keeps growing: in the round with
            // 600 entries the same name is already there from the round with 7.
            EXPECT_NE(log().find(std::string("sort method full name: ") + cs.full_name, before), std::string::npos);
            // ... and by the full name, whatever the data type says.
            EXPECT_EQ(sorted_indices(alerts, ALTIO_DATA_UNKNOWN, ALTIO_SORT_ASC, cs.full_name), want)
                << cs.full_name << " by name, n=" << n;
        }
    }
}

TEST_F(SortTest, AllEqualTimesFromTheAlertLog)
{
    std::vector<alert_record> alerts = make_alerts(std::vector<std::string>(20, time_at(5)));
    // With all times equal only the tie-break on the raw position is left. For descending data it
    // puts the larger position first when sorting ascending and the smaller first when sorting
    // descending.
    EXPECT_EQ(sorted_indices(alerts, ALTIO_DATA_DESC, ALTIO_SORT_ASC, nullptr), reversed(20));
    EXPECT_EQ(sorted_indices(alerts, ALTIO_DATA_DESC, ALTIO_SORT_DESC, nullptr), identity(20));
}

TEST_F(SortTest, UnknownOrderIsSortedPlainly)
{
    std::mt19937 rng(3);
    std::vector<std::string> times;
    // 300 entries share 50 possible seconds, so there must be ties. The rows used for unknown data
    // compare equal times as 0 and promise no order among them, so the test asks only for
    // monotonic times and a complete set of positions.
    for (int i = 0; i < 300; ++i)
        times.push_back(time_at(static_cast<int>(rng() % 50)));
    std::vector<alert_record> alerts = make_alerts(times);
    for (int32_t method : {ALTIO_SORT_ASC, ALTIO_SORT_DESC}) {
        std::vector<int> order = sorted_indices(alerts, ALTIO_DATA_UNKNOWN, method, nullptr);
        ASSERT_EQ(order.size(), times.size());
        std::vector<int> seen(times.size(), 0);
        for (size_t i = 0; i < order.size(); ++i) {
            // Counts how often each raw position turns up. A lost or doubled entry leaves a 0 or a
            // 2, which the neighbour comparison alone could miss.
            ++seen[static_cast<size_t>(order[i])];
            if (i > 0) {
                const std::string &prev = times[static_cast<size_t>(order[i - 1])];
                const std::string &cur = times[static_cast<size_t>(order[i])];
                EXPECT_TRUE(method == ALTIO_SORT_ASC ? prev <= cur : prev >= cur) << i;
            }
        }
        EXPECT_EQ(seen, std::vector<int>(times.size(), 1));  // a permutation
    }
    EXPECT_NE(log().find("sort method full name: asc-usort"), std::string::npos);
    EXPECT_NE(log().find("sort method full name: desc-usort"), std::string::npos);
}

TEST_F(SortTest, MethodAndFullNameDecideWhetherAndHowToSort)
{
    std::vector<alert_record> alerts = make_alerts({time_at(3), time_at(1), time_at(2), time_at(1)});
    // "off" keeps the raw order whatever full name is stored.
    EXPECT_EQ(sorted_indices(alerts, ALTIO_DATA_DESC, ALTIO_SORT_OFF, "desc-usort"), identity(4));
    // A full name decides the direction: desc-usort under the method "asc".
    std::vector<int> newest_first = sorted_indices(alerts, ALTIO_DATA_DESC, ALTIO_SORT_ASC, "DESC-USORT");
    ASSERT_EQ(newest_first.size(), 4u);
    // Raw position 0 holds second 3 and position 2 holds second 2. Positions 1 and 3 share second
    // 1, and desc-usort does not order ties, so their places are not checked.
    EXPECT_EQ(newest_first[0], 0);
    EXPECT_EQ(newest_first[1], 2);

    // An unknown method is a warning and leaves the raw order.
    size_t before = log().size();
    EXPECT_EQ(sorted_indices(alerts, ALTIO_DATA_DESC, 7, nullptr), identity(4));
    // Only the text added since the noted size is searched, so the count of one applies to this
    // single call.
    std::vector<std::string> warn = vektest::lines_with(log().substr(before), "unknown sort method");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find(" WARN altio_sorted_alerts_get "), std::string::npos);
    EXPECT_NE(warn[0].find("unknown sort method(7). default to ALTIO_SORT_OFF method"), std::string::npos);

    // No row for a data type outside the table: the requested direction is
    // kept with the plain comparison, and a warning tells so.
    before = log().size();
    std::vector<int> fallback = sorted_indices(alerts, 9, ALTIO_SORT_DESC, nullptr);
    ASSERT_EQ(fallback.size(), 4u);
    // The same first two positions as with desc-usort by name, since the fallback uses that
    // comparison.
    EXPECT_EQ(fallback[0], 0);
    EXPECT_EQ(fallback[1], 2);
    EXPECT_EQ(vektest::lines_with(log().substr(before), "default to desc-usort").size(), 1u);
}

TEST_F(SortTest, SkippedEntriesTakePartWithTheMarkerTime)
{
    // Entry 0 stays valid, entry 1 gets a server that is not in names_, and entry 2 gets a time
    // that cannot be parsed. The last two stay in the list but are flagged as skipped.
    std::vector<alert_record> alerts = make_alerts({time_at(3), time_at(2), time_at(1)});
    snprintf(alerts[1].server_name, sizeof alerts[1].server_name, "%s", "unknown-server");
    snprintf(alerts[2].raw_time, sizeof alerts[2].raw_time, "%s", "not a time");
    vektest::StorePtr store = vektest::store_of(alerts);
    sorted_alert *list = altio_sorted_alerts_get(store->alerts(), 3, &names_, nullptr, ALTIO_DATA_DESC,
                                                 ALTIO_SORT_ASC, nullptr);
    ASSERT_NE(list, nullptr);
    // Equal marker times of a descending input, sorted ascending: reversed.
    EXPECT_EQ(list[0].index, 2);
    // The marker sorts below the real time, so both skipped entries come before entry 0. Between
    // them the tie-break puts the larger raw position first, hence 2, 1, 0.
    EXPECT_EQ(list[1].index, 1);
    EXPECT_EQ(list[2].index, 0);
    EXPECT_STREQ(list[0].corrected_time, VEKTIME_INVALID_STR);
    EXPECT_NE(list[0].skip, 0);
    EXPECT_NE(list[1].skip, 0);
    EXPECT_EQ(list[2].skip, 0);
    // Without time correction a valid entry shows its raw time as the corrected one.
    EXPECT_EQ(std::string(list[2].corrected_time), time_at(3));
    altio_sorted_alerts_free(list, 3);
}

TEST_F(SortTest, EmptyAndMissingInput)
{
    altio_alert one{};
    sorted_alert *list = altio_sorted_alerts_get(&one, 0, &names_, nullptr, ALTIO_DATA_DESC, ALTIO_SORT_ASC, nullptr);
    // Zero alerts still give a list that is not null, so a caller can take null as failure and
    // never as "nothing to show". Missing alerts or missing server names are such failures.
    EXPECT_NE(list, nullptr);
    altio_sorted_alerts_free(list, 0);
    EXPECT_EQ(altio_sorted_alerts_get(nullptr, 1, &names_, nullptr, ALTIO_DATA_DESC, ALTIO_SORT_ASC, nullptr), nullptr);
    EXPECT_EQ(altio_sorted_alerts_get(&one, 1, nullptr, nullptr, ALTIO_DATA_DESC, ALTIO_SORT_ASC, nullptr), nullptr);
    // Freeing a null list must do nothing, even when the count given is not zero.
    altio_sorted_alerts_free(nullptr, 3);
}

// ---- the comparisons ----------------------------------------------------

TEST(SortCompare, RowsOrderTimesThenIndex)
{
    char early[] = "2024/05/01 10:00:00.000";
    char late[] = "2024/05/01 10:00:00.001";
    // The alert pointers stay null, so these comparisons must get by with the time and the index
    // and may not look into the record.
    sorted_alert a{3, 0, early, nullptr};
    sorted_alert b{5, 0, early, nullptr};  // same time, larger index
    sorted_alert c{1, 0, late, nullptr};   // later time, smaller index
    struct Case {
        const char *full_name;
        int equal_sign;  // sign of compare(a, b)
        int time_sign;   // sign of compare(a, c)
    } cases[] = {
        {"desc-data-asc-sort", 1, -1}, {"desc-data-desc-sort", -1, 1}, {"asc-data-asc-sort", -1, -1},
        {"asc-data-desc-sort", 1, 1},  {"asc-usort", 0, -1},           {"desc-usort", 0, 1},
    };
    // Only the sign of a comparison matters, so any positive value becomes 1 and any negative
    // value -1 before it is checked.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto &cs : cases) {
        // A full name is enough to find the comparison, even with the method "off". It is
        // altio_sorted_alerts_get that keeps the raw order for "off".
        altio_compare_func f = altio_get_compare_func(cs.full_name, ALTIO_DATA_ANY, ALTIO_SORT_OFF);
        ASSERT_NE(f, nullptr) << cs.full_name;
        EXPECT_EQ(sign(f(&a, &b)), cs.equal_sign) << cs.full_name;
        // Swapping the arguments must flip the sign. A comparison that broke this would not be a
        // valid ordering, and std::sort has undefined behaviour with one.
        EXPECT_EQ(sign(f(&b, &a)), -cs.equal_sign) << cs.full_name;
        // For asc-data-asc-sort the index alone would put c first, as 1 is below 3. The expected
        // -1 therefore shows that the time is compared before the index.
        EXPECT_EQ(sign(f(&a, &c)), cs.time_sign) << cs.full_name;
        EXPECT_EQ(f(&a, &a), 0) << cs.full_name;
    }
    // Bytes compare as unsigned: a high byte sorts after ASCII.
    char high[] = "\xe9";
    // As an unsigned byte this is 233 and sorts after the digit "2", which is 50. As a signed char
    // it would be -23 and sort before it.
    sorted_alert h{0, 0, high, nullptr};
    EXPECT_LT(altio_get_compare_func("asc-usort", 0, 0)(&a, &h), 0);
}

TEST(SortCompare, ChoosingTheRow)
{
    // Fetches the expected comparison by its full name, so the cases below compare function
    // pointers. What each named comparison does is checked in RowsOrderTimesThenIndex.
    auto row = [](const char *name) { return altio_get_compare_func(name, ALTIO_DATA_ANY, ALTIO_SORT_ASC); };
    struct Case {
        const char *full_name;
        int32_t data_type;
        int32_t method;
        const char *expected;  // row chosen, or null for none
    } cases[] = {
        {nullptr, ALTIO_DATA_DESC, ALTIO_SORT_ASC, "desc-data-asc-sort"},
        {nullptr, ALTIO_DATA_DESC, ALTIO_SORT_DESC, "desc-data-desc-sort"},
        {nullptr, ALTIO_DATA_ASC, ALTIO_SORT_ASC, "asc-data-asc-sort"},
        {nullptr, ALTIO_DATA_ASC, ALTIO_SORT_DESC, "asc-data-desc-sort"},
        {nullptr, ALTIO_DATA_ANY, ALTIO_SORT_ASC, "asc-usort"},
        {nullptr, ALTIO_DATA_UNKNOWN, ALTIO_SORT_DESC, "desc-usort"},
        {"Asc-Data-Desc-Sort", ALTIO_DATA_DESC, ALTIO_SORT_ASC, "asc-data-desc-sort"},
        {"desc-usort", 42, 42, "desc-usort"},
        {nullptr, ALTIO_DATA_DESC, ALTIO_SORT_OFF, nullptr},
        {nullptr, 4, ALTIO_SORT_ASC, nullptr},
        {nullptr, -1, ALTIO_SORT_ASC, nullptr},
        {"desc", ALTIO_DATA_DESC, ALTIO_SORT_ASC, nullptr},
        {"desc-data", ALTIO_DATA_DESC, ALTIO_SORT_ASC, nullptr},
    };
    for (const auto &cs : cases) {
        // A full name that matches no row gives null and does not fall back to the other two
        // arguments: "desc" finds nothing, although descending data with the ascending method has
        // a row when no name is given.
        altio_compare_func got = altio_get_compare_func(cs.full_name, cs.data_type, cs.method);
        altio_compare_func want = cs.expected ? row(cs.expected) : nullptr;
        EXPECT_EQ(got, want) << (cs.full_name ? cs.full_name : "(null)") << " " << cs.data_type << " "
                             << cs.method;
    }
    // Six distinct comparisons.
    for (size_t i = 0; i < altio_sort_methods.size(); ++i)
        for (size_t j = i + 1; j < altio_sort_methods.size(); ++j)
            EXPECT_NE(altio_sort_methods[i].compare, altio_sort_methods[j].compare);
}

// ---- order detection ----------------------------------------------------

TEST_F(SortTest, DataTypeDetection)
{
    const std::string bad1 = "garbage";
    const std::string bad2 = "2024-05-01 10:00:00.000";
    // 100 ascending records give 99 steps up. The drop from second 99 to second 0 comes at record
    // 101. If it were counted, there would be a step down as well and the result would be unknown.
    std::vector<std::string> asc100_then_desc;
    for (int i = 0; i < 100; ++i)
        asc100_then_desc.push_back(time_at(i));
    for (int i = 0; i < 50; ++i)
        asc100_then_desc.push_back(time_at(0));
    struct Case {
        const char *label;
        std::vector<std::string> times;
        // Zero counts alone do not decide the result. No record or a single one gives unknown,
        // while several records with fewer than two valid times among them give asc.
        int32_t expected;
        const char *counts;  // the tail of the level-4 line
        // One warning for each invalid time that is looked at, so 150 invalid records give 100.
        size_t warnings;
    } cases[] = {
        {"empty", {}, ALTIO_DATA_UNKNOWN, "unknown(3) [fromfile asc: 0, eq: 0, desc: 0]", 0},
        {"one record", {time_at(1)}, ALTIO_DATA_UNKNOWN, "unknown(3) [fromfile asc: 0, eq: 0, desc: 0]", 0},
        {"ascending", {time_at(1), time_at(2), time_at(3)}, ALTIO_DATA_ASC,
         "asc(1) [fromfile asc: 2, eq: 0, desc: 0]", 0},
        {"descending", {time_at(3), time_at(2), time_at(1)}, ALTIO_DATA_DESC,
         "desc(2) [fromfile asc: 0, eq: 0, desc: 2]", 0},
        {"ascending with ties", {time_at(1), time_at(1), time_at(2)}, ALTIO_DATA_ASC,
         "asc(1) [fromfile asc: 1, eq: 1, desc: 0]", 0},
        {"descending with ties", {time_at(2), time_at(2), time_at(1)}, ALTIO_DATA_DESC,
         "desc(2) [fromfile asc: 0, eq: 1, desc: 1]", 0},
        {"all equal", {time_at(4), time_at(4), time_at(4)}, ALTIO_DATA_UNKNOWN,
         "unknown(3) [fromfile asc: 0, eq: 2, desc: 0]", 0},
        {"both ways", {time_at(1), time_at(3), time_at(2)}, ALTIO_DATA_UNKNOWN,
         "unknown(3) [fromfile asc: 1, eq: 0, desc: 1]", 0},
        {"only the first 100 count", asc100_then_desc, ALTIO_DATA_ASC,
         "asc(1) [fromfile asc: 99, eq: 0, desc: 0]", 0},
        {"all invalid", std::vector<std::string>(150, bad1), ALTIO_DATA_ASC,
         "asc(1) [fromfile asc: 0, eq: 0, desc: 0]", 100},
        // An invalid time is passed over entirely: the next valid time is
        // compared with the last valid one.
        {"invalid passed over", {time_at(2), bad1, time_at(3), bad2, time_at(1)}, ALTIO_DATA_UNKNOWN,
         "unknown(3) [fromfile asc: 1, eq: 0, desc: 1]", 2},
        {"one valid among invalid", {bad1, time_at(2), bad2}, ALTIO_DATA_ASC,
         "asc(1) [fromfile asc: 0, eq: 0, desc: 0]", 2},
    };
    for (const auto &cs : cases) {
        std::vector<alert_record> alerts = make_alerts(cs.times);
        size_t before = log().size();
        vektest::StorePtr store = vektest::store_of(alerts);
        // The empty case passes a null pointer together with the count 0, which the detection has
        // to accept.
        const altio_alert *data = alerts.empty() ? nullptr : store->alerts();
        // The last argument tells where the alerts come from: 0 is a file, whose records are
        // examined, and 1 is the alert log.
        EXPECT_EQ(altio_get_data_type(data, static_cast<int32_t>(alerts.size()), 0), cs.expected) << cs.label;
        std::string added = log().substr(before);
        std::vector<std::string> info = vektest::lines_with(added, "data type: ");
        // Exactly one result line per call. The check is fatal because the next lines read
        // info[0].
        ASSERT_EQ(info.size(), 1u) << cs.label;
        EXPECT_NE(info[0].find(" INFO altio_get_data_type "), std::string::npos) << info[0];
        EXPECT_NE(info[0].find(std::string("data type: ") + cs.counts), std::string::npos) << cs.label << ": " << info[0];
        std::vector<std::string> warns = vektest::lines_with(added, "invalid timeformat[");
        EXPECT_EQ(warns.size(), cs.warnings) << cs.label;
        for (const auto &w : warns)
            EXPECT_NE(w.find(" WARN "), std::string::npos) << w;
    }
    std::string text = log();
    // The number in brackets is what vektime_check_str returns for the same text. It is computed
    // here so that the test does not depend on particular codes.
    EXPECT_NE(text.find("invalid timeformat[" + bad1 + "](" + std::to_string(vektime_check_str(bad1.c_str())) +
                        ") ignore."),
              std::string::npos);
    EXPECT_NE(text.find("invalid timeformat[" + bad2 + "](" + std::to_string(vektime_check_str(bad2.c_str())) +
                        ") ignore."),
              std::string::npos);
}

TEST_F(SortTest, AlertLogIsAlwaysDescending)
{
    // Ascending records: the alert log is not looked at.
    std::vector<alert_record> alerts = make_alerts({time_at(1), time_at(2), "garbage"});
    // The temporary store lives until the end of the full expression, so its alerts are still
    // valid during the call.
    EXPECT_EQ(altio_get_data_type(vektest::store_of(alerts)->alerts(), 3, 1), ALTIO_DATA_DESC);
    EXPECT_EQ(altio_get_data_type(nullptr, 0, 1), ALTIO_DATA_DESC);
    std::string text = log();
    // One line for each of the two calls, the one with null and no records included.
    EXPECT_EQ(vektest::count_of(text, "data type: desc(2) [alertlog]"), 2u);
    // The third record would cause this warning if it were read, so its absence shows that the
    // records were left alone.
    EXPECT_EQ(vektest::count_of(text, "invalid timeformat"), 0u);
    EXPECT_EQ(vektest::count_of(text, "end-(ret=0x00000002)"), 2u);
}

// ---- names and the --list-sort text -------------------------------------

TEST(SortNames, LookupsAndRecognition)
{
    EXPECT_STREQ(altio_get_sort_method_name(0), "off");
    EXPECT_STREQ(altio_get_sort_method_name(1), "asc");
    EXPECT_STREQ(altio_get_sort_method_name(2), "desc");
    // A method number out of range gives null, whereas a data type out of range gives an empty
    // string below. Only the method name needs a null check before it is printed.
    EXPECT_EQ(altio_get_sort_method_name(3), nullptr);
    EXPECT_EQ(altio_get_sort_method_name(-1), nullptr);
    // The position in this array is the data type's number, as in the log texts "asc(1)",
    // "desc(2)" and "unknown(3)".
    const char *types[] = {"any", "asc", "desc", "unknown"};
    for (int i = 0; i < 4; ++i)
        EXPECT_STREQ(altio_get_data_type_name(i), types[i]);
    EXPECT_STREQ(altio_get_data_type_name(4), "");
    EXPECT_STREQ(altio_get_data_type_name(-1), "");

    // Short and full names both count, in any letter case, but the whole text must match: a
    // trailing space, a missing part or an extra suffix is refused, and so is a number in place of
    // a name.
    struct Case {
        const char *text;
        int expected;
    } cases[] = {
        {"off", 1},       {"ASC", 1},        {"Desc", 1},         {"desc-data-asc-sort", 1},
        {"DESC-USORT", 1}, {"asc-Usort", 1},  {"asc-usort ", 0},   {"desc-data", 0},
        {"usort", 0},     {"asc-data-asc-sort-x", 0}, {"", 0},   {"0", 0},
        {"disable", 0},   {nullptr, 0},
    };
    for (const auto &cs : cases)
        EXPECT_EQ(altio_is_sort_method(cs.text), cs.expected) << (cs.text ? cs.text : "(null)");
}

TEST(SortNames, ListSortText)
{
    // The stream is open for writing and reading, and the file vanishes when it is closed.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    altio_print_sort_methods(f);
    // A null stream has to be tolerated. The call comes before the text is read back, so the
    // comparison also shows that nothing was added to f.
    altio_print_sort_methods(nullptr);
    // The C standard requires a repositioning or a flush between writing to a stream and reading
    // from it.
    rewind(f);
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    // The whole text is compared, so adding, renaming or reordering a sort method means changing
    // this string too.
    EXPECT_EQ(text,
              "[Name]\noff\nasc\ndesc\n[Full name]\n"
              "desc-data-asc-sort\ndesc-data-desc-sort\nasc-data-asc-sort\nasc-data-desc-sort\n"
              "asc-usort\ndesc-usort\n");
}

}  // namespace
