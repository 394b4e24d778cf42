// Differential tests of the sorted list's fast paths (sorting on keys, lists
// already in order or in reverse order) against a reference: the general sort
// they stand in for, std::sort of the entries with the row's own comparison,
// as the list was sorted before. The reference is kept here on purpose as the
// yardstick of the fast paths. The order must be the same entry for entry,
// also among equal times, where the two rows without a tie-break leave the
// order to the algorithm and an export would otherwise change from one
// version to the next.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_sort.h"
#include "alert_list.h"
#include "vektime/vektime.h"

namespace {

std::string time_at(int seconds, int ms = 0)
{
    char buf[64];
    snprintf(buf, sizeof buf, "2024/05/01 %02d:%02d:%02d.%03d", seconds / 3600 % 24, seconds / 60 % 60,
             seconds % 60, ms);
    return buf;
}

// Raw times of the shapes the sort meets: exported files in any order, the
// alert log's newest-first pages (strictly, or out of order by the servers'
// clock skew), runs of equal times, invalid times that become the marker.
struct Shape {
    const char *name;
    std::vector<std::string> (*make)(int n, std::mt19937 &rng);
};

const Shape SHAPES[] = {
    {"random with many ties",
     [](int n, std::mt19937 &rng) {
         std::vector<std::string> t;
         for (int i = 0; i < n; ++i)
             t.push_back(time_at(static_cast<int>(rng() % 40)));
         return t;
     }},
    {"all equal",
     [](int n, std::mt19937 &) { return std::vector<std::string>(static_cast<size_t>(n), time_at(7)); }},
    {"strictly ascending",
     [](int n, std::mt19937 &) {
         std::vector<std::string> t;
         for (int i = 0; i < n; ++i)
             t.push_back(time_at(i, i % 1000));
         return t;
     }},
    {"strictly descending",
     [](int n, std::mt19937 &) {
         std::vector<std::string> t;
         for (int i = n; i > 0; --i)
             t.push_back(time_at(i));
         return t;
     }},
    {"descending with clock skew",
     [](int n, std::mt19937 &rng) {
         std::vector<std::string> t;
         for (int i = n; i > 0; --i)
             t.push_back(time_at(i + static_cast<int>(rng() % 3), 0));
         return t;
     }},
    {"ascending with ties and invalid times",
     [](int n, std::mt19937 &rng) {
         std::vector<std::string> t;
         for (int i = 0; i < n; ++i)
             t.push_back(rng() % 10 == 0 ? std::string("not a time") : time_at(i / 3));
         return t;
     }},
};

TEST(SortDifferential, OrderIsTheGeneralSortsForEveryRowAndShape)
{
    char server[] = "srv1";
    char *server_list[] = {server};
    server_names names{1, server_list};
    std::mt19937 rng(4711);

    for (const Shape &shape : SHAPES) {
        for (int n : {0, 1, 2, 3, 16, 17, 18, 100, 1000, 20000}) {
            std::vector<std::string> times = shape.make(n, rng);
            // One record at least: an empty list still needs an array.
            std::vector<alert_record> alerts(std::max<size_t>(times.size(), 1));
            for (size_t i = 0; i < times.size(); ++i) {
                snprintf(alerts[i].server_name, sizeof alerts[i].server_name, "srv1");
                snprintf(alerts[i].raw_time, sizeof alerts[i].raw_time, "%s", times[i].c_str());
            }
            vektest::StorePtr store = vektest::store_of(alerts);
            altio_alert *stored = store->alerts();
            for (const auto &row : altio_sort_methods) {
                // The general sort over the entries as the time correction
                // fills them: the raw time, or the marker for an invalid one.
                std::vector<sorted_alert> expected(times.size());
                static char marker[] = VEKTIME_INVALID_STR;
                for (size_t i = 0; i < times.size(); ++i) {
                    bool valid = times[i] != "not a time";
                    expected[i] = {static_cast<int32_t>(i), valid ? 0 : 1, valid ? stored[i].raw_time() : marker,
                                   &stored[i]};
                }
                altio_compare_func compare = row.compare;
                std::sort(expected.begin(), expected.end(), [compare](const sorted_alert &a, const sorted_alert &b) {
                    return compare(&a, &b) < 0;
                });

                sorted_alert *list = altio_sorted_alerts_get(stored, n, &names, nullptr, ALTIO_DATA_ANY,
                                                             ALTIO_SORT_ASC, row.full_name);
                ASSERT_NE(list, nullptr);
                int differ = 0;
                for (size_t i = 0; i < times.size(); ++i) {
                    if (list[i].index != expected[i].index && ++differ <= 3) {
                        ADD_FAILURE() << shape.name << ", " << n << " entries, " << row.full_name
                                      << ": position " << i << " holds entry " << list[i].index
                                      << ", the general sort puts " << expected[i].index << " there";
                    }
                    EXPECT_EQ(list[i].alert, &stored[list[i].index]);
                }
                altio_sorted_alerts_free(list, n);
            }
        }
    }
}

} // namespace
