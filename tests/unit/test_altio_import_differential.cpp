// Differential tests of the import's fast paths against a reference: the
// plain rules they stand in for. Files read in large blocks must give the
// pieces fgets gives with the same line buffer, and the field scanner's runs
// must give what the byte-by-byte rules give. Both references are written
// out here, on purpose, as the import worked before it was made fast: they
// are the yardstick, not dead copies, and stay while the fast paths do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_import.h"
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

// ---- reading in blocks ---------------------------------------------------------

// The import as it read with fgets: count the record pieces, keep the last
// max of them, fill each record from its fields. Pieces are judged as the
// import judges them.
bool ref_is_record(const char *line)
{
    return line[0] != '#' &&
           strncmp(line, "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:", 56) != 0 &&
           strstr(line, "\",\"") != nullptr;
}

std::vector<alert_record> ref_import(const std::string &path, int32_t max, const server_names &names)
{
    size_t size = std::max<size_t>(2048, 269 * static_cast<size_t>(names.count) + 82);
    std::vector<char> buf(size);
    FILE *fp = fopen(path.c_str(), "r");
    EXPECT_NE(fp, nullptr);
    if (fp == nullptr)
        return {};
    long long records = 0;
    while (fgets(buf.data(), static_cast<int>(size), fp) != nullptr)
        records += ref_is_record(buf.data()) ? 1 : 0;
    long long keep = std::min<long long>(records, max);
    long long skip = records - keep;
    std::vector<alert_record> out(static_cast<size_t>(keep));
    rewind(fp);
    for (long long skipped = 0; skipped < skip && fgets(buf.data(), static_cast<int>(size), fp) != nullptr;)
        skipped += ref_is_record(buf.data()) ? 1 : 0;
    std::vector<char> field(2048);
    size_t stored = 0;
    while (fgets(buf.data(), static_cast<int>(size), fp) != nullptr) {
        if (!ref_is_record(buf.data()))
            continue;
        altio_trim_newline(buf.data());
        alert_record &r = out.at(stored);
        r.number = static_cast<int32_t>(stored++);
        const char *p = buf.data();
        char type[16] = {};
        p += ref_field(type, sizeof type, p);
        p += ref_field(field.data(), field.size(), p);
        p += ref_field(r.raw_time, sizeof r.raw_time, p);
        p += ref_field(r.module_name, sizeof r.module_name, p);
        p += ref_field(r.event_id, sizeof r.event_id, p);
        snprintf(r.type, sizeof r.type, "%s", altio_get_type_code(type));
        for (int32_t j = 0; j < names.count; ++j) {
            field[0] = '\0';
            p += ref_field(field.data(), field.size(), p);
            if (field[0] == '\0')
                continue;
            snprintf(r.message, sizeof r.message, "%.511s", field.data());
            snprintf(r.server_name, sizeof r.server_name, "%.64s", names.names[j]);
            break;
        }
    }
    fclose(fp);
    return out;
}

// A file of a few megabytes, so that lines and pieces of every kind straddle
// the reader's block boundaries: records with messages of every length
// (quotes, commas, carriage returns), lines longer than the line buffer with
// and without record marks in their later pieces, comments, empty lines, CR
// LF ends, NUL bytes, and a last line without its line feed.
std::string make_file(std::mt19937 &rng)
{
    std::string f = "# exported\n\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:srv1\","
                    "\"Message:srv2\"\n";
    const char *types[] = {"Error", "Warning", "Information", "Bogus"};
    int n = 0;
    while (f.size() < 3u * 1024 * 1024) {
        unsigned kind = rng() % 40;
        if (kind == 0) {
            f += "# comment " + std::to_string(n) + "\n";
        } else if (kind == 1) {
            f += rng() % 2 ? "\n" : "\r\n";
        } else if (kind == 3) {
            // Not records: a quote and a comma without the quote after them.
            const char *others[] = {"\"abc\",def\n", "x\",y\n", "\",\n", "\"\n", "plain text\n", ",\"\n"};
            f += others[rng() % 6];
        } else if (kind == 4) {
            // Record lines right at the buffer's limit: 2047 bytes and the
            // line feed fill a piece exactly, one byte more spills over.
            std::string line = "\"Warning\",\"t\",\"2024/01/01 00:00:00.000\",\"m\",\"2\",\"";
            size_t total = 2045 + rng() % 6;
            line += std::string(total - line.size() - 5, 'w');
            line += "\",\"\"\n";
            f += line;
        } else if (kind == 2) {
            // Longer than the 2048-byte buffer: later pieces with or without marks.
            f += "\"Error\",\"x\",\"2024/01/01 00:00:00.000\",\"m\",\"1\",\"";
            f += std::string(2000 + rng() % 4000, rng() % 2 ? 'L' : ',');
            f += rng() % 2 ? "\",\"tail\",\"\"\n" : "\"\n";
        } else {
            std::string msg;
            size_t len = rng() % 520;
            for (size_t i = 0; i < len; ++i) {
                unsigned c = rng() % 60;
                msg += c == 0 ? std::string("\"\"") : c == 1 ? std::string(",") : c == 2 ? std::string("\r")
                                                                                   : std::string(1, 'a' + c % 26);
            }
            if (rng() % 200 == 0)
                msg += std::string(1, '\0') + "after a NUL";
            char head[256];
            snprintf(head, sizeof head, "\"%s\",\"2024/01/01 00:00:%02d.000\",\"2024/01/01 00:%02d:%02d.%03d\",\"mod\",\"%d\",",
                     types[rng() % 4], n % 60, n / 60 % 60, n % 60, n % 1000, n % 100);
            f += head;
            f += rng() % 2 ? "\"" + msg + "\"," : ",\"" + msg + "\"";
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

TEST_F(ImportDifferentialTest, BlocksGiveThePiecesOfFgets)
{
    std::mt19937 rng(2025);
    inst_.write_file("big.csv", make_file(rng));
    const std::string path = inst_.path("big.csv");
    char srv1[] = "srv1";
    char srv2[] = "srv2";
    char *list[] = {srv1, srv2};
    server_names names{2, list};

    for (int32_t max : {1000000, 5000, 1}) {
        std::vector<alert_record> expected = ref_import(path, max, names);
        int32_t count = -1;
        alert_record *alerts = altio_raw_alerts_get_from_csv(max, &count, path.c_str(), &names);
        ASSERT_NE(alerts, nullptr) << max;
        ASSERT_EQ(count, static_cast<int32_t>(expected.size())) << max;
        int differ = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            if (memcmp(&alerts[i], &expected[i], sizeof(alert_record)) != 0 && ++differ <= 3) {
                ADD_FAILURE() << "max " << max << ", record " << i << ": [" << alerts[i].message << "] ["
                              << expected[i].message << "]";
            }
        }
        free(alerts);
    }
}

} // namespace
