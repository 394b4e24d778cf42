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

// ---- an input read once ----------------------------------------------------------

// What an import gave: the server list, every alert with its hint, and the
// report, each as text, so that two imports compare as a whole.
struct imported {
    bool names_ok = false;
    bool ok = false;
    std::vector<std::string> names;
    std::vector<std::string> alerts;
    std::string report;
};

std::string report_text(const altio_import_report &r)
{
    std::string t = "form " + std::to_string(static_cast<int>(r.form)) + " read " + std::to_string(r.read) +
                    " unread " + std::to_string(r.unread) + " at " + std::to_string(r.unread_line) + " (" +
                    r.unread_why + ") cut " + std::to_string(r.cut) + " at " + std::to_string(r.cut_line) + " (" +
                    r.cut_what + ") passed over " + std::to_string(r.passed_over) + " shifts";
    for (const auto &s : r.shifts)
        t += " " + std::to_string(s.alerts) + "/" + std::to_string(s.first) + (s.same ? "=" : "~");
    return t;
}

void take_result(imported &out, server_names *names, altio_store *store, const altio_import_report &report)
{
    out.names_ok = names != nullptr;
    for (int32_t i = 0; names != nullptr && i < names->count; ++i)
        out.names.push_back(names->names[i]);
    out.ok = store != nullptr;
    for (int32_t i = 0; store != nullptr && i < store->count(); ++i) {
        const altio_alert &a = store->alerts()[i];
        out.alerts.push_back(std::string(a.type()) + "|" + a.raw_time() + "|" + a.server_name() + "|" +
                             a.module_name() + "|" + a.event_id() + "|" + a.message() + "|" + std::to_string(a.ms) +
                             "|" + std::to_string(a.flags));
    }
    if (store != nullptr)
        out.report = report_text(report);
    altio_store_free(store);
    server_names_free(names);
}

// The import of the file at path, its header read first, as a run reads it.
imported via_file(const std::string &path, int32_t max_servers, int32_t max)
{
    imported out;
    server_names *names = server_names_create_from_csv(path.c_str(), max_servers);
    altio_import_report report;
    altio_store *store =
        names != nullptr ? altio_raw_alerts_get_from_csv(max, nullptr, path.c_str(), names, &report) : nullptr;
    take_result(out, names, store, report);
    return out;
}

// The import of the same bytes as an input that cannot be read again.
imported via_stream(const std::string &bytes, int32_t max_servers, int32_t max)
{
    imported out;
    FILE *fp = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    if (fp == nullptr)
        return out;
    altio_import_stream *stream = altio_import_stream_of(fp, "the pipe");
    server_names *names = server_names_create_from_stream(stream, max_servers);
    altio_import_report report;
    altio_store *store =
        names != nullptr ? altio_raw_alerts_get_from_stream(max, nullptr, stream, names, &report) : nullptr;
    take_result(out, names, store, report);
    altio_import_stream_free(stream);
    fclose(fp);
    return out;
}

// One pass over a stream that keeps its last records must give exactly what
// the two passes over a file of its bytes give: the server list, the alerts
// of the last -m records with their hints, and a report of those records
// alone (left out, cut, shifts, passed over), for -m below and above the
// number of records, so that the window moves over many generations of
// alerts and over records that cannot be read.
TEST_F(ImportDifferentialTest, AStreamReadOnceGivesWhatTheTwoPassesOverItsFileGive)
{
    std::mt19937 rng(3511);
    std::vector<std::pair<std::string, std::string>> files = {{"big", make_file(rng)}};
    // Records before the header, Time columns that differ from RawTime by
    // one amount and then by another, and a csv2 file.
    std::string shifted = "\"Error\",\"x\",\"2024/01/01 00:00:00.000\",\"m\",\"1\",\"before\",\n"
                          "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:srv1\",\"Message:srv2\"\n";
    for (int i = 0; i < 3000; ++i) {
        char raw[32];
        char time[40];
        snprintf(raw, sizeof raw, "2024/01/01 %02d:%02d:%02d.000", i / 3600, i / 60 % 60, i % 60);
        snprintf(time, sizeof time, "2024-01-01T%02d:%02d:%02d.%03d+01:00", (i / 3600 + 1) % 24, i / 60 % 60, i % 60,
                 i < 2000 ? 500 : 250);
        shifted += std::string("\"Warning\",\"") + time + "\",\"" + raw + "\",\"mod\",\"" + std::to_string(i) + "\"," +
                   (i % 7 == 0 ? ",\"on two\"" : i % 2 ? "\"m\"," : ",\"n\"") + "\n";
    }
    files.push_back({"shifted", shifted});
    std::string flat = "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n";
    for (int i = 0; i < 2500; ++i)
        flat += std::string("\"Error\",\"2024/01/01 00:00:00.000\",\"2024/01/01 00:00:") + (i % 60 < 10 ? "0" : "") +
                std::to_string(i % 60) + ".000\",\"" + (i % 3 == 0 ? "srv2" : i % 11 == 0 ? "srv9" : "srv1") +
                "\",\"" + std::string(static_cast<size_t>(i % 40), 'q') + "\",\"7\",\"flat " + std::to_string(i) + "\"\n";
    files.push_back({"flat", flat});

    for (const auto &[name, bytes] : files) {
        inst_.write_file(name + ".csv", bytes);
        const std::string path = inst_.path(name + ".csv");
        for (int32_t max : {INT32_MAX, 5000, 2999, 1234, 1000, 1, 0}) {
            SCOPED_TRACE(name + " -m " + std::to_string(max));
            imported file = via_file(path, 8, max);
            imported stream = via_stream(bytes, 8, max);
            ASSERT_TRUE(file.names_ok && file.ok);
            EXPECT_EQ(stream.names, file.names);
            EXPECT_EQ(stream.ok, file.ok);
            EXPECT_EQ(stream.report, file.report);
            ASSERT_EQ(stream.alerts.size(), file.alerts.size());
            EXPECT_TRUE(stream.alerts == file.alerts);
        }
    }
}

// An input read once refuses what a file refuses, in the same words, and a
// header that does not end within the part of the input that is kept.
TEST_F(ImportDifferentialTest, AStreamIsRefusedAsItsFileIs)
{
    const std::string hdr = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:a\"\n";
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no header", "just text\n"},
        {"header on line 12", std::string(11, '\n') + hdr},
        {"tsv", "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:a\n"},
        {"only a header", hdr},
        {"malformed heading", "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Msg:a\"\n"},
        {"a quote left open", hdr + "\"Error\",\"t\",\"2024/01/01 00:00:00.000\",\"m\",\"1\",\"open\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inst_.write_file("case.csv", c.bytes);
        imported file = via_file(inst_.path("case.csv"), 8, 100);
        imported stream = via_stream(c.bytes, 8, 100);
        EXPECT_EQ(stream.names_ok, file.names_ok);
        EXPECT_EQ(stream.names, file.names);
        EXPECT_EQ(stream.ok, file.ok);
        EXPECT_EQ(stream.report, file.report);
        EXPECT_TRUE(stream.alerts == file.alerts);
    }

    // Eleven lines of comments are all a header may follow; a stream keeps
    // its first 8 MiB to find it.
    std::string endless = "#" + std::string(9u << 20, 'c');
    imported stream = via_stream(endless + "\n" + hdr, 8, 100);
    EXPECT_FALSE(stream.names_ok);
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
