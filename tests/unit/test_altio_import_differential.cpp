// Differential tests of the import's fast paths against a reference. The
// field scanner's runs must give what the byte-by-byte rules give; that
// reference is written out here, on purpose, as the scanner worked before it
// was made fast: it is the yardstick, not a dead copy, and stays while the
// fast path does. The records passed over under -m, which the import reads
// with its fields cut short, must leave exactly the records a whole read
// would give. And a time in the exports' form, which the import reads at
// fixed places, must read as the time strings' own reader reads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_import.h"
#include "base/base_time.h"
#include "testenv.h"

namespace {

// ---- the field scanner ------------------------------------------------------

// The field rules byte by byte: quotes open and close, a doubled quote inside
// stands for one, blanks outside quotes are dropped, a comma outside ends the
// field, the value is cut at size - 1 characters.
int ref_field(char *dst, size_t size, const char *text)
{
    const size_t last = size - 1;
    size_t len = 0;
    bool quoted = false;
    bool complete = last == 0;
    dst[0] = '\0';
    const char *p = text;
    for (; *p != '\0'; ++p) {
        char c = *p;
        if (!quoted) {
            if (c == ' ' || c == '\t')
                continue;
            if (c == ',') {
                dst[len] = '\0';
                return static_cast<int>(p - text + 1);
            }
            if (c == '"') {
                quoted = true;
                continue;
            }
        } else if (c == '"') {
            if (complete) {
                quoted = false;
                continue;
            }
            if (p[1] != '"') {
                dst[len] = '\0';
                complete = true;
                quoted = false;
                continue;
            }
            ++p;
        }
        if (complete)
            continue;
        dst[len++] = c;
        if (len == last) {
            dst[len] = '\0';
            complete = true;
        }
    }
    dst[len] = '\0';
    return static_cast<int>(p - text);
}

TEST(ImportDifferential, FieldRunsInsideQuotesFollowTheByteRules)
{
    std::mt19937 rng(1893);
    const char alphabet[] = "\"\"\",, \tab";
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        size_t len = rng() % 24;
        for (size_t i = 0; i < len; ++i)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        size_t size = round % 5 == 0 ? 2048 : 1 + rng() % 8;
        std::vector<char> expected(size, 'x');
        std::vector<char> actual(size, 'x');
        int want = ref_field(expected.data(), size, text.c_str());
        int got = altio_get_field_value_of_csv_record(actual.data(), size, text.c_str());
        ASSERT_EQ(got, want) << "[" << text << "] size " << size;
        ASSERT_STREQ(actual.data(), expected.data()) << "[" << text << "] size " << size;
    }
}

// ---- passing over records ---------------------------------------------------

// Keeps each alert as one line of text.
class text_sink final : public altio_import_sink {
public:
    bool reserve(int32_t) override { return true; }
    bool take(const altio_import_alert &a) override
    {
        auto s = [](altio_text t) { return std::string(t.data, t.size); };
        alerts.push_back(std::string(a.type) + "|" + s(a.raw_time) + "|" + s(a.server_name) + "|" +
                         s(a.module_name) + "|" + s(a.event_id) + "|" + s(a.message));
        return true;
    }
    void forget() override { alerts.clear(); }
    std::vector<std::string> alerts;
};

// A file of a few megabytes whose records straddle the reader's blocks:
// messages of every length with quotes, commas, line feeds and CR LF inside
// their quotes, fields longer than their place, records that cannot be read
// (a column too many, none filled, two filled, a time that is none), more
// headers, comments, empty lines, NUL bytes, and a last record without its
// line feed.
std::string make_file(std::mt19937 &rng)
{
    const std::string hdr =
        "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:srv1\",\"Message:srv2\"";
    std::string f = "\xEF\xBB\xBF# exported\n" + hdr + "\n";
    const char *types[] = {"Error", "Warning", "Information", "Bogus"};
    int n = 0;
    while (f.size() < 3u * 1024 * 1024) {
        unsigned kind = rng() % 40;
        char raw[32];
        snprintf(raw, sizeof raw, "2024/01/01 %02d:%02d:%02d.%03d", n / 3600 % 24, n / 60 % 60, n % 60, n % 1000);
        std::string head = std::string("\"") + types[rng() % 4] + "\",\"" + raw + "\",\"" + raw + "\",\"mod\",\"" +
                           std::to_string(n % 100000000) + "\",";
        if (kind == 0) {
            f += "# comment " + std::to_string(n) + "\n";
        } else if (kind == 1) {
            f += rng() % 2 ? "\n" : "\r\n";
        } else if (kind == 2) {
            f += hdr + "\r\n";
        } else if (kind == 3) {
            const char *bad[] = {"\"x\",,\n", ",\n", "\"a\",\"b\"\n", "\"\",\"\"\n"};
            f += head + bad[rng() % 4];
        } else if (kind == 4) {
            f += "\"Error\",\"t\",\"2024/13/01 00:00\",\"m\",\"1\",\"x\",\n";
        } else if (kind == 5) {
            f += head + "\"" + std::string(2000 + rng() % 4000, rng() % 2 ? 'L' : ',') + "\",\n";
        } else {
            std::string msg;
            size_t len = rng() % 520;
            for (size_t i = 0; i < len; ++i) {
                unsigned c = rng() % 60;
                msg += c == 0   ? std::string("\"\"")
                       : c == 1 ? std::string(",")
                       : c == 2 ? std::string("\n")
                       : c == 3 ? std::string("\r\n")
                                : std::string(1, static_cast<char>('a' + c % 26));
            }
            if (rng() % 200 == 0)
                msg += std::string(1, '\0') + "after a NUL";
            f += head + (rng() % 2 ? "\"" + msg + "\"," : ",\"" + msg + "\"");
            f += rng() % 5 == 0 ? "\r\n" : "\n";
        }
        ++n;
    }
    f += "\"Error\",\"t\",\"2024/01/01 00:00:00.000\",\"m\",\"9\",\"last\",";
    return f;
}

class ImportDifferentialTest : public ::testing::Test {
protected:
    vektest::TempInstall inst_;
};

TEST_F(ImportDifferentialTest, PassingOverRecordsLeavesWhatAWholeReadGives)
{
    std::mt19937 rng(2025);
    inst_.write_file("big.csv", make_file(rng));
    const std::string path = inst_.path("big.csv");
    char srv1[] = "srv1";
    char srv2[] = "srv2";
    char *list[] = {srv1, srv2};
    server_names names{2, list};

    text_sink whole;
    altio_import_report whole_report;
    ASSERT_TRUE(altio_import_csv(INT32_MAX, path.c_str(), &names, whole, &whole_report));
    long long records = static_cast<long long>(whole.alerts.size()) + whole_report.unread;
    ASSERT_GT(whole.alerts.size(), 5000u);
    ASSERT_GT(whole_report.unread, 100);
    ASSERT_GT(whole_report.cut, 100);

    for (int32_t max : {5000, 1234, 1}) {
        text_sink part;
        altio_import_report report;
        ASSERT_TRUE(altio_import_csv(max, path.c_str(), &names, part, &report)) << max;
        // The last max records are judged, the others only counted.
        ASSERT_EQ(static_cast<long long>(part.alerts.size()) + report.unread, std::min<long long>(max, records));
        ASSERT_LE(part.alerts.size(), whole.alerts.size());
        std::vector<std::string> tail(whole.alerts.end() - static_cast<long>(part.alerts.size()), whole.alerts.end());
        ASSERT_TRUE(part.alerts == tail) << "max " << max;
    }
}

// Times of the exports' shape with fields in and out of their ranges, as
// RawTime, each beside a Time 1.5 s later: the import must read exactly those
// that base_time_parse reads, and count each by the same milliseconds.
TEST_F(ImportDifferentialTest, TheExportsFormReadsAsTheTimeStringsReaderReadsIt)
{
    std::mt19937 rng(1582);
    auto pick = [&rng](std::initializer_list<int> edges, int below) {
        return rng() % 3 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(below))
                              : *(edges.begin() + rng() % edges.size());
    };
    std::string text = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:a\"\n";
    std::vector<std::string> readable;
    for (int i = 0; i < 40000; ++i) {
        char raw[64];
        snprintf(raw, sizeof raw, "%04d/%02d/%02d %02d:%02d:%02d.%03d", pick({0, 1, 1600, 1900, 2024, 2100, 9999}, 10000),
                 pick({0, 1, 2, 12, 13, 99}, 14), pick({0, 1, 28, 29, 30, 31, 32, 99}, 33), pick({0, 23, 24, 99}, 25),
                 pick({0, 59, 60, 99}, 61), pick({0, 59, 60, 99}, 61), pick({0, 999}, 1000));
        int64_t ms = 0;
        char later[BASE_TIME_STR_SIZE] = {};
        if (base_time_parse(raw, &ms)) {
            readable.push_back(raw);
            if (!base_time_format(ms + 1500, later))
                later[0] = '\0';
        }
        text += std::string("\"Error\",\"") + later + "\",\"" + raw + "\",\"m\",\"1\",\"x\"\n";
    }
    inst_.write_file("times.csv", text);
    char a[] = "a";
    char *list[] = {a};
    server_names names{1, list};
    text_sink sink;
    altio_import_report report;
    ASSERT_TRUE(altio_import_csv(INT32_MAX, inst_.path("times.csv").c_str(), &names, sink, &report));
    ASSERT_GT(readable.size(), 3000u);
    ASSERT_GT(report.unread, 20000);
    std::vector<std::string> read;
    for (const std::string &line : sink.alerts)
        read.push_back(line.substr(2, BASE_TIME_STR_LEN));
    ASSERT_TRUE(read == readable);
    ASSERT_EQ(report.shifts.size(), 1u);
    EXPECT_GT(report.shifts[0].alerts, 3000);
    EXPECT_EQ(report.shifts[0].first, 1500);
    EXPECT_TRUE(report.shifts[0].same);
}

} // namespace
