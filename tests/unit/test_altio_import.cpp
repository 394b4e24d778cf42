// Import of exported csv files: field extraction, the header, the records,
// refused files, hostile input and the round trip through the csv writer.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altio/altio_alert.h"
#include "altio/altio_format.h"
#include "altio/altio_writer.h"
#include "altio/altio_import.h"
#include "altio/altio_sort.h"
#include "altshared/alttrace_log.h"
#include "testenv.h"

namespace {

const std::string HEADER_FIXED = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"";

std::string header(const std::vector<std::string> &servers, const std::string &eol = "\n")
{
    std::string h = HEADER_FIXED;
    for (const auto &s : servers)
        h += ",\"Message:" + s + "\"";
    return h + eol;
}

// A record line as the csv writer puts it out: the message in column `column`
// of `columns`, the other columns empty.
std::string record(const std::string &type, const std::string &raw, const std::string &module,
                   const std::string &event, int column, int columns, const std::string &msg,
                   const std::string &eol = "\n")
{
    std::string r = "\"" + type + "\",\"" + raw + "\",\"" + raw + "\",\"" + module + "\",\"" + event + "\"";
    for (int j = 0; j < columns; ++j) {
        r += ",";
        if (j == column)
            r += "\"" + msg + "\"";
    }
    return r + eol;
}

std::string raw_time(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "2024/05/01 10:%02d:%02d.%03d", (i / 60) % 60, i % 60, i % 1000);
    return buf;
}

struct names_deleter {
    void operator()(server_names *n) const { server_names_free(n); }
};
using names_ptr = std::unique_ptr<server_names, names_deleter>;

struct alerts_deleter {
    void operator()(alert_record *a) const { free(a); }
};
using alerts_ptr = std::unique_ptr<alert_record, alerts_deleter>;

// Each test gets its own installation, so that the trace log it reads holds
// its own lines only.
class ImportTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 100000000), 0);
    }
    void TearDown() override
    {
        alttrace_log_close();
    }

    std::string file(const std::string &name, const std::string &content)
    {
        inst_.write_file("data/" + name, content);
        return inst_.path("data/" + name);
    }
    std::string log() const { return inst_.log("alttrace"); }
    std::vector<std::string> errors() const { return vektest::lines_with(log(), " ERROR "); }

    names_ptr names_of(const std::vector<std::string> &servers)
    {
        names_ptr list(server_names_create());
        EXPECT_NE(list, nullptr);
        list->names = static_cast<char **>(calloc(servers.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < servers.size(); ++i)
            list->names[i] = strdup(servers[i].c_str());
        list->count = static_cast<int32_t>(servers.size());
        return list;
    }

    alerts_ptr import(const std::string &path, const server_names *names, int32_t max, int32_t *count)
    {
        return alerts_ptr(altio_raw_alerts_get_from_csv(max, count, path.c_str(), names));
    }

    vektest::ActiveInstall inst_;
};

// ---------------------------------------------------------------------------
// Field extraction

struct field_case {
    const char *name;
    std::string text;
    size_t size;
    const char *value;
    int used;
};

TEST(ImportField, Table)
{
    const std::vector<field_case> cases = {
        {"quoted", "\"abc\",rest", 16, "abc", 6},
        {"unquoted", "abc,rest", 16, "abc", 4},
        {"spaces and tabs outside quotes dropped", " a b\tc ,x", 16, "abc", 8},
        {"spaces and tabs inside quotes kept", "\"a b\tc\",x", 16, "a b\tc", 8},
        {"doubled quotes halved", "\"say \"\"hi\"\"\",x", 16, "say \"hi\"", 13},
        {"comma inside quotes", "\"a,b\",c", 16, "a,b", 6},
        {"text after closing quote used up", "  \"ab\"  x ,y", 16, "ab", 11},
        {"unquoted cut", "abcdef,g", 4, "abc", 7},
        {"quoted cut", "\"abcdef\",g", 4, "abc", 9},
        {"cut on a doubled quote", "\"ab\"\"cd\",x", 4, "ab\"", 9},
        {"quoted comma after the cut", "\"abc\"\"d,e\",f", 4, "abc", 11},
        {"exhausted text", "", 16, "", 0},
        {"last field", "abc", 16, "abc", 3},
        {"empty unquoted field", ",x", 16, "", 1},
        {"empty quoted field", "\"\",x", 16, "", 3},
        {"unterminated quote", "\"open,more", 32, "open,more", 10},
        {"size one", "abc,d", 1, "", 4},
        {"doubled quote at the end", "\"x\"\"", 16, "x\"", 4},
        {"closing quote at the end", "\"x\"", 16, "x", 3},
        {"value of exactly size - 1", "\"abc\",d", 4, "abc", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Canaries past the destination catch a write beyond its size.
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        int used = altio_get_field_value_of_csv_record(buf, c.size, c.text.c_str());
        EXPECT_EQ(used, c.used);
        EXPECT_STREQ(buf, c.value);
        for (size_t i = c.size; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 'Z') << "written past the destination at " << i;
    }
}

TEST(ImportField, MissingArgumentsGiveMinusOne)
{
    char buf[8] = "keep";
    EXPECT_EQ(altio_get_field_value_of_csv_record(nullptr, 8, "a,b"), -1);
    EXPECT_EQ(altio_get_field_value_of_csv_record(buf, 8, nullptr), -1);
    EXPECT_EQ(altio_get_field_value_of_csv_record(buf, 0, "a,b"), -1);
    EXPECT_STREQ(buf, "keep");
}

TEST(ImportField, ConsecutiveFieldsOfALine)
{
    const std::string line = "\"Error\",\"t\",  raw ,\"mod\"\"x\",,\"last\"";
    const char *p = line.c_str();
    std::vector<std::string> got;
    char buf[32];
    for (int i = 0; i < 8; ++i) {
        int used = altio_get_field_value_of_csv_record(buf, sizeof buf, p);
        ASSERT_GE(used, 0);
        p += used;
        got.emplace_back(buf);
    }
    // Fields asked for past the end of the line come back empty.
    EXPECT_EQ(got, (std::vector<std::string>{"Error", "t", "raw", "mod\"x", "", "last", "", ""}));
}

TEST(ImportTypeCode, Table)
{
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"Error", "1"},       {"ERROR", "1"},       {"error", "1"},       {"Warning", "2"}, {"WARNING", "2"},
        {"Information", "3"}, {"INFORMATION", "3"}, {"inFormation", "3"}, {"Info", "-1"},   {"Errors", "-1"},
        {"", "-1"},           {"1", "-1"},          {" Error", "-1"},
    };
    for (const auto &[name, code] : cases)
        EXPECT_STREQ(altio_get_type_code(name), code) << name;
    EXPECT_STREQ(altio_get_type_code(nullptr), "-1");
}

TEST(ImportTrimNewline, Table)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc\n", "abc"},     {"abc\r\n", "abc"},
        {"abc\r", "abc"},     {"abc", "abc"},
        {"abc\n\n", "abc\n"}, {"abc\r\n\r\n", "abc\r\n"},
        {"abc\n\r", "abc\n"}, {"\n", ""},
        {"\r\n", ""},         {"", ""},
    };
    for (const auto &[in, out] : cases) {
        std::string s = in;
        altio_trim_newline(s.data());
        EXPECT_STREQ(s.c_str(), out.c_str()) << "input of " << in.size() << " bytes";
    }
    altio_trim_newline(nullptr);
}

// ---------------------------------------------------------------------------
// Server list from the header

TEST_F(ImportTest, HeaderGivesServerNamesInOrder)
{
    for (const char *eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
        std::string path = file("h.csv", "# exported\n\n" + header({"srv2", "Srv1", "node three"}, eol) +
                                             record("Error", raw_time(1), "m", "1", 0, 3, "x", eol));
        names_ptr list(server_names_create_from_csv(path.c_str(), 8));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count, 3);
        EXPECT_STREQ(list->names[0], "srv2");
        EXPECT_STREQ(list->names[1], "Srv1");
        EXPECT_STREQ(list->names[2], "node three");
        EXPECT_EQ(list->names[3], nullptr);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImportTest, HeaderRefusals)
{
    struct refusal {
        const char *name;
        std::string text;
        int32_t max;
        std::string message;
    };
    const std::string three = header({"a", "b", "c"});
    const std::vector<refusal> cases = {
        {"heading without any quote", HEADER_FIXED + ",\"Message:a\",Message:b\n", 8,
         "last double quotation not found. token: Message:b"},
        {"heading without a name", HEADER_FIXED + ",\"Message:a\",\"Message:\"\n", 8,
         "unexpected token found. token: \"Message:\""},
        {"empty heading", HEADER_FIXED + ",\"Message:a\",,\"Message:b\"\n", 8,
         "last double quotation not found. token: "},
        {"more columns than allowed", three, 2,
         "too much token. token_count: 3, max_server_count: 2, line: " + three.substr(0, three.size() - 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file("r.csv", c.text);
        EXPECT_EQ(server_names_create_from_csv(path.c_str(), c.max), nullptr);
        auto lines = errors();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.message), std::string::npos) << lines.back();
    }
    // Exactly as many columns as allowed is fine.
    std::string path = file("ok.csv", three);
    names_ptr list(server_names_create_from_csv(path.c_str(), 3));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 3);
}

TEST_F(ImportTest, HeaderMustBeAmongTheFirstElevenLines)
{
    std::string comments;
    for (int i = 0; i < 10; ++i)
        comments += "# comment " + std::to_string(i) + "\n";
    std::string on11 = file("on11.csv", comments + header({"a"}));
    names_ptr list(server_names_create_from_csv(on11.c_str(), 8));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 1);

    std::string on12 = file("on12.csv", comments + "# one more\n" + header({"a"}));
    EXPECT_EQ(server_names_create_from_csv(on12.c_str(), 8), nullptr);
    EXPECT_TRUE(errors().empty()) << "a late header fails without a message";
}

TEST_F(ImportTest, HeaderlessFileGivesAnEmptyList)
{
    for (const auto &text : {std::string(""), std::string("# only a comment\n\nplain\n"),
                             std::string("\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\","
                                         "\"EventID\",\"Message\"\n")}) {
        std::string path = file("none.csv", text);
        names_ptr list(server_names_create_from_csv(path.c_str(), 8));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, 0);
    }
}

TEST_F(ImportTest, HeaderArgumentErrors)
{
    std::string path = file("h.csv", header({"a"}));
    EXPECT_EQ(server_names_create_from_csv(nullptr, 8), nullptr);
    EXPECT_EQ(server_names_create_from_csv(path.c_str(), 0), nullptr);
    EXPECT_EQ(server_names_create_from_csv(path.c_str(), -1), nullptr);
    std::string missing = inst_.path("data/missing.csv");
    EXPECT_EQ(server_names_create_from_csv(missing.c_str(), 8), nullptr);
    EXPECT_FALSE(vektest::lines_with(log(), "fopen(" + missing + ") failed(2)").empty());
}

TEST_F(ImportTest, HeaderLongerThanTheBufferIsRefusedSafely)
{
    // One allowed server gives a buffer of 351 bytes; the name does not fit,
    // so the heading arrives cut and has no closing quote after the name.
    std::string path = file("long.csv", header({std::string(1000, 'n')}));
    EXPECT_EQ(server_names_create_from_csv(path.c_str(), 1), nullptr);
    EXPECT_FALSE(vektest::lines_with(log(), "unexpected token found").empty());
}

TEST_F(ImportTest, LongServerNameIsKeptWholeInTheList)
{
    std::string name(70, 's');
    std::string path =
        file("n.csv", header({"a", name}) + record("Error", raw_time(1), "m", "1", 1, 2, "hello"));
    names_ptr list(server_names_create_from_csv(path.c_str(), 8));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(std::string(list->names[1]), name);

    int32_t count = -1;
    alerts_ptr alerts = import(path, list.get(), 10, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(alerts.get()[0].server_name), name.substr(0, 64));
    EXPECT_STREQ(alerts.get()[0].message, "hello");
}

// ---------------------------------------------------------------------------
// Records

TEST_F(ImportTest, RecordFieldsAndServerOfTheFilledColumn)
{
    std::string text = "# alttrace export\n" + header({"srv1", "srv2", "srv3"}) + "\n" +
                       "\"Warning\",\"2024/05/01 12:00:00.000\",\"2024/05/01 11:59:58.123\",\"vekmon\","
                       "\"4711\",,\"disk \"\"C\"\" is, full\",\n" +
                       record("ERROR", raw_time(2), "modA", "1", 0, 3, "first") +
                       record("information", raw_time(3), "modB", "2", 2, 3, "third") +
                       record("Notice", raw_time(4), "modC", "3", 0, 3, "unknown type") +
                       record("Error", raw_time(5), "modD", "4", -1, 3, "") + "a line of its own\n";
    std::string path = file("r.csv", text);
    names_ptr names = names_of({"srv1", "srv2", "srv3"});

    int32_t count = -1;
    alerts_ptr alerts = import(path, names.get(), 1000, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 5);
    const alert_record *a = alerts.get();

    EXPECT_EQ(a[0].number, 0);
    EXPECT_STREQ(a[0].type, "2");
    EXPECT_STREQ(a[0].raw_time, "2024/05/01 11:59:58.123");
    EXPECT_STREQ(a[0].module_name, "vekmon");
    EXPECT_STREQ(a[0].event_id, "4711");
    EXPECT_STREQ(a[0].server_name, "srv2");
    EXPECT_STREQ(a[0].message, "disk \"C\" is, full");

    EXPECT_EQ(a[1].number, 1);
    EXPECT_STREQ(a[1].type, "1");
    EXPECT_STREQ(a[1].server_name, "srv1");
    EXPECT_STREQ(a[1].message, "first");
    EXPECT_STREQ(a[2].type, "3");
    EXPECT_STREQ(a[2].server_name, "srv3");
    EXPECT_STREQ(a[2].message, "third");
    EXPECT_STREQ(a[3].type, "-1");
    EXPECT_EQ(a[4].number, 4);
    EXPECT_STREQ(a[4].server_name, "");
    EXPECT_STREQ(a[4].message, "");
    EXPECT_STREQ(a[4].raw_time, raw_time(5).c_str());

    // Bytes after every text field stay zero, as in records from the alert log.
    for (int i = 0; i < count; ++i) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(&a[i]);
        for (size_t off = offsetof(alert_record, reserved); off < offsetof(alert_record, raw_time); ++off)
            ASSERT_EQ(bytes[off], 0);
        for (size_t off = offsetof(alert_record, message) + strlen(a[i].message); off < sizeof(alert_record);
             ++off)
            ASSERT_EQ(bytes[off], 0) << "record " << i << " offset " << off;
    }
    EXPECT_FALSE(vektest::lines_with(log(),
                                     "csv_record_num: 5, required_alert_num: 1000, actual_alert_num: 5, "
                                     "skip_num: 0")
                     .empty());
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImportTest, FieldsAreCutToTheirPlaces)
{
    std::string module(40, 'm');
    std::string raw = "2024/05/01 10:00:00.123";
    std::string message(600, 'x');
    std::string path =
        file("cut.csv", header({"a"}) + record("Error", raw + "456", module, "123456789", 0, 1, message) +
                            record("Error", raw, "m", "7", 0, 1, "y"));
    names_ptr names = names_of({"a"});
    int32_t count = 0;
    alerts_ptr alerts = import(path, names.get(), 10, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(alerts.get()[0].module_name), module.substr(0, 31));
    EXPECT_EQ(std::string(alerts.get()[0].raw_time), raw);
    EXPECT_STREQ(alerts.get()[0].event_id, "1234567");
    EXPECT_EQ(std::string(alerts.get()[0].message), message.substr(0, 511));
    EXPECT_EQ(std::string(alerts.get()[1].raw_time), raw);
}

TEST_F(ImportTest, KeepsTheLastRecordLinesPastTheMaximum)
{
    std::string text = header({"a", "b"});
    for (int i = 1; i <= 1500; ++i) {
        if (i % 100 == 0)
            text += "# checkpoint " + std::to_string(i) + "\n\n";
        text +=
            record("Information", raw_time(i), "m", std::to_string(i), i % 2, 2, "msg " + std::to_string(i));
    }
    std::string path = file("many.csv", text);
    names_ptr names = names_of({"a", "b"});
    int32_t count = 0;
    alerts_ptr alerts = import(path, names.get(), 1000, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 1000);
    for (int k = 0; k < 1000; ++k) {
        const alert_record &a = alerts.get()[k];
        int i = 501 + k;
        ASSERT_EQ(a.number, k);
        ASSERT_EQ(std::string(a.event_id), std::to_string(i));
        ASSERT_EQ(std::string(a.message), "msg " + std::to_string(i));
        ASSERT_STREQ(a.server_name, i % 2 == 0 ? "a" : "b");
    }
    EXPECT_EQ(vektest::lines_with(log(),
                                  "csv_record_num: 1500, required_alert_num: 1000, actual_alert_num: 1000, "
                                  "skip_num: 500")
                  .size(),
              1u);

    // A maximum of 0 skips them all and still gives an array to free.
    alerts = import(path, names.get(), 0, &count);
    ASSERT_NE(alerts, nullptr);
    EXPECT_EQ(count, 0);
}

TEST_F(ImportTest, HeaderWithoutRecordsGivesAnEmptyArray)
{
    std::string path = file("empty.csv", header({"a", "b"}));
    names_ptr names = names_of({"a", "b"});
    int32_t count = -1;
    alerts_ptr alerts = import(path, names.get(), 1000, &count);
    ASSERT_NE(alerts, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(vektest::lines_with(log(),
                                     "csv_record_num: 0, required_alert_num: 1000, actual_alert_num: 0, "
                                     "skip_num: 0")
                     .empty());
}

TEST_F(ImportTest, CrLfFileReadsLikeLfFile)
{
    std::vector<std::string> servers = {"a", "b", "c"};
    std::string lf, crlf;
    for (const char *eol : {"\n", "\r\n"}) {
        std::string text = "# comment" + std::string(eol) + header(servers, eol);
        for (int i = 0; i < 20; ++i)
            text += record("Warning", raw_time(i), "mod", std::to_string(i), i % 3, 3,
                           "m " + std::to_string(i), eol);
        // A last column left empty ends the line right after its comma, and
        // a line with no message at all ends in an empty unquoted field.
        text += record("Error", raw_time(99), "mod", "99", 1, 3, "tail", eol);
        text += record("Error", raw_time(100), "mod", "100", -1, 3, "", eol);
        (eol[0] == '\r' ? crlf : lf) = text;
    }
    names_ptr names = names_of(servers);
    int32_t n_lf = 0, n_crlf = 0;
    alerts_ptr from_lf = import(file("lf.csv", lf), names.get(), 100, &n_lf);
    alerts_ptr from_crlf = import(file("crlf.csv", crlf), names.get(), 100, &n_crlf);
    ASSERT_NE(from_lf, nullptr);
    ASSERT_NE(from_crlf, nullptr);
    ASSERT_EQ(n_lf, 22);
    ASSERT_EQ(n_crlf, 22);
    EXPECT_EQ(memcmp(from_lf.get(), from_crlf.get(), 22 * sizeof(alert_record)), 0);
    EXPECT_STREQ(from_crlf.get()[20].message, "tail");
    EXPECT_STREQ(from_crlf.get()[20].server_name, "b");
    EXPECT_STREQ(from_crlf.get()[21].message, "");
    EXPECT_STREQ(from_crlf.get()[21].server_name, "");
}

TEST_F(ImportTest, OtherFormatsAreRefused)
{
    const std::string raw = raw_time(1);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"csv2", "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"
                 "\"Error\",\"" +
                     raw + "\",\"" + raw + "\",\"a\",\"m\",\"1\",\"x\"\n"},
        {"tsv",
         "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:a\nError\t" + raw + "\t" + raw + "\tm\t1\tx\n"},
        {"tsv2", "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n"
                 "Error\t" +
                     raw + "\t" + raw + "\ta\tm\t1\tx\n"},
        {"json", "{\"Type\":\"Error\",\"Time\":\"" + raw + "\",\"RawTime\":\"" + raw +
                     "\",\"ServerName\":\"a\",\"ModuleName\":\"m\",\"EventID\":\"1\",\"Message\":\"x\"}\n"},
        {"byte-order mark", "\xEF\xBB\xBF" + header({"a"}) + record("Error", raw, "m", "1", 0, 1, "x")},
        {"empty file", ""},
    };
    names_ptr names = names_of({"a"});
    for (const auto &[name, text] : cases) {
        SCOPED_TRACE(name);
        std::string path = file("other.csv", text);
        names_ptr list(server_names_create_from_csv(path.c_str(), 8));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, 0);
        int32_t count = 77;
        EXPECT_EQ(import(path, names.get(), 1000, &count), nullptr);
        EXPECT_EQ(count, 77);
        auto lines = errors();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("unsupported file specified"), std::string::npos);
    }
}

TEST_F(ImportTest, RecordArgumentErrors)
{
    names_ptr names = names_of({"a"});
    int32_t count = 5;
    EXPECT_EQ(import(inst_.path("data/missing.csv"), names.get(), 10, &count), nullptr);
    EXPECT_FALSE(
        vektest::lines_with(log(), "fopen(" + inst_.path("data/missing.csv") + ") failed(2)").empty());
    EXPECT_EQ(altio_raw_alerts_get_from_csv(10, &count, nullptr, names.get()), nullptr);
    EXPECT_EQ(count, 5);
    // A directory opens but cannot be read: the counting pass reports it.
    EXPECT_EQ(import(inst_.path("log"), names.get(), 10, &count), nullptr);
    EXPECT_FALSE(vektest::lines_with(log(), "ferror() found(21) after record count").empty());
}

// ---------------------------------------------------------------------------
// Hostile input: nothing may be read or written outside a buffer (run under
// AddressSanitizer), and both passes must agree on what the lines are.

TEST_F(ImportTest, LinesLongerThanTheBufferAreReadPiecewise)
{
    names_ptr names = names_of({"a"});
    // One server: a buffer of 2048 bytes. The rest of the long message line
    // is a piece without quote-comma-quote, so it is ignored.
    std::string long_msg(5000, 'L');
    // This message repeats the record mark, so its later pieces count as
    // records of their own, in both passes alike.
    std::string marked;
    while (marked.size() < 4500)
        marked += "x\",\"y";
    std::string text = header({"a"}) + record("Error", raw_time(1), "m", "1", 0, 1, long_msg) +
                       record("Error", raw_time(2), "m", "2", 0, 1, marked) +
                       record("Error", raw_time(3), "m", "3", 0, 1, "short");
    std::string path = file("long.csv", text);
    int32_t count = 0;
    alerts_ptr alerts = import(path, names.get(), 1000, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_GE(count, 4);
    EXPECT_EQ(std::string(alerts.get()[0].message), long_msg.substr(0, 511));
    EXPECT_STREQ(alerts.get()[count - 1].message, "short");
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImportTest, OneMegabyteLine)
{
    names_ptr names = names_of({"a", "b"});
    std::string huge(1 << 20, 'q');
    for (size_t i = 3000; i < huge.size(); i += 7000)
        huge.replace(i, 3, "\",\"");
    std::string text = header({"a", "b"}) + record("Error", raw_time(1), "m", "1", 1, 2, huge) + huge + "\n" +
                       record("Warning", raw_time(2), "m", "2", 0, 2, "after");
    std::string path = file("huge.csv", text);

    names_ptr list(server_names_create_from_csv(path.c_str(), 2));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2);

    int32_t count = 0;
    alerts_ptr alerts = import(path, names.get(), 1000000, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_GT(count, 2);
    EXPECT_STREQ(alerts.get()[0].server_name, "b");
    EXPECT_STREQ(alerts.get()[count - 1].message, "after");
    EXPECT_STREQ(alerts.get()[count - 1].server_name, "a");
    EXPECT_TRUE(errors().empty());

    // With a small maximum the pieces are skipped just as they were counted.
    alerts = import(path, names.get(), 1, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(alerts.get()[0].message, "after");
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImportTest, NulBytesEndWhatIsLookedAt)
{
    names_ptr names = names_of({"a"});
    std::string raw = raw_time(1);
    std::string text = header({"a"});
    text += record("Error", raw, "m", "1", 0, 1, std::string("mes\0sage", 8));
    // A NUL before the record mark: this line is not a record.
    text += std::string("\"Error\0\",\"", 10) + raw + "\",\"m\",\"2\",\"x\"\n";
    // A line of NUL bytes only.
    text += std::string(3000, '\0') + "\n";
    text += record("Warning", raw, "m", "3", 0, 1, "ok");
    std::string path = file("nul.csv", text);

    int32_t count = 0;
    alerts_ptr alerts = import(path, names.get(), 1000, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(alerts.get()[0].message, "mes");
    EXPECT_STREQ(alerts.get()[0].server_name, "a");
    EXPECT_STREQ(alerts.get()[1].event_id, "3");
    EXPECT_STREQ(alerts.get()[1].message, "ok");

    // A NUL inside the header stops the heading scan there.
    std::string hpath =
        file("nulhdr.csv", HEADER_FIXED + std::string(",\"Message:a\",\"Mess\0age:b\"\n", 26));
    names_ptr list(server_names_create_from_csv(hpath.c_str(), 8));
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(vektest::lines_with(log(), "unexpected token found. token: \"Mess").empty());
}

TEST_F(ImportTest, UnterminatedQuotes)
{
    names_ptr names = names_of({"a", "b"});
    std::string raw = raw_time(1);
    std::string text = header({"a", "b"}) + "\"Error\",\"" + raw + "\",\"" + raw +
                       "\",\"m\",\"1\",\"never closed, at all\n" + "\"Error,\"" + raw + "\",\"x\n" +
                       record("Warning", raw, "m", "2", 1, 2, "fine");
    std::string path = file("quote.csv", text);
    int32_t count = 0;
    alerts_ptr alerts = import(path, names.get(), 1000, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(alerts.get()[0].message, "never closed, at all");
    EXPECT_STREQ(alerts.get()[0].server_name, "a");
    EXPECT_STREQ(alerts.get()[1].message, "");
    EXPECT_STREQ(alerts.get()[2].message, "fine");
    EXPECT_STREQ(alerts.get()[2].server_name, "b");
}

// ---------------------------------------------------------------------------
// Round trip through the csv writer

struct source_alert {
    const char *type;
    int server;
    const char *module;
    const char *event;
    const char *message;
};

alert_record make_alert(const source_alert &s, const std::vector<std::string> &servers, int i)
{
    alert_record a{};
    a.number = i;
    snprintf(a.type, sizeof a.type, "%s", s.type);
    snprintf(a.server_name, sizeof a.server_name, "%s", servers[static_cast<size_t>(s.server)].c_str());
    snprintf(a.module_name, sizeof a.module_name, "%s", s.module);
    snprintf(a.event_id, sizeof a.event_id, "%s", s.event);
    snprintf(a.raw_time, sizeof a.raw_time, "%s", raw_time(i * 7).c_str());
    snprintf(a.message, sizeof a.message, "%s", s.message);
    return a;
}

// Writes the alerts with the csv writer; the corrected time of each entry is
// its raw time, so that a second export of the imported alerts can match.
std::string export_csv(std::vector<alert_record> &alerts, const server_names *names, const std::string &path)
{
    std::vector<sorted_alert> list(alerts.size());
    for (size_t i = 0; i < alerts.size(); ++i)
        list[i] = sorted_alert{static_cast<int32_t>(i), 0, alerts[i].raw_time, &alerts[i]};
    FILE *fp = fopen(path.c_str(), "w");
    EXPECT_NE(fp, nullptr);
    if (fp == nullptr)
        return "";
    EXPECT_EQ(output_csv(fp, list.data(), static_cast<int32_t>(list.size()), names, -1, nullptr, nullptr), 0);
    fclose(fp);
    FILE *in = fopen(path.c_str(), "rb");
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        text.append(buf, n);
    fclose(in);
    return text;
}

TEST_F(ImportTest, RoundTripThroughTheCsvWriter)
{
    const std::vector<std::string> servers = {"alpha", "Beta-2", "gamma node"};
    const std::string longest(511, 'z');
    const std::vector<source_alert> source = {
        {"1", 0, "vekmon", "100", "plain message"},
        {"2", 1, "vekdisk", "2001", "quoted \"word\" and, comma"},
        {"3", 2, "vek mod", "7", "  leading and trailing spaces  "},
        {"-1", 1, "m,x", "55", "tab\there"},
        {"2", 0, "m;q", "9", "\"\"\"only quotes\"\"\""},
        {"1", 2, "vekmon", "1234567", longest.c_str()},
    };
    std::vector<alert_record> alerts;
    for (size_t i = 0; i < source.size(); ++i)
        alerts.push_back(make_alert(source[i], servers, static_cast<int>(i)));
    names_ptr names = names_of(servers);

    std::string first_path = inst_.path("first.csv");
    std::string first = export_csv(alerts, names.get(), first_path);
    ASSERT_FALSE(first.empty());

    names_ptr read_names(server_names_create_from_csv(first_path.c_str(), 8));
    ASSERT_NE(read_names, nullptr);
    ASSERT_EQ(read_names->count, 3);
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(std::string(read_names->names[j]), servers[static_cast<size_t>(j)]);

    int32_t count = 0;
    alerts_ptr imported = import(first_path, read_names.get(), 1000, &count);
    ASSERT_NE(imported, nullptr);
    ASSERT_EQ(count, static_cast<int32_t>(alerts.size()));
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const alert_record &want = alerts[static_cast<size_t>(i)];
        const alert_record &got = imported.get()[i];
        EXPECT_EQ(got.number, i);
        EXPECT_STREQ(got.type, want.type);
        EXPECT_STREQ(got.raw_time, want.raw_time);
        EXPECT_STREQ(got.module_name, want.module_name);
        EXPECT_STREQ(got.event_id, want.event_id);
        EXPECT_STREQ(got.server_name, want.server_name);
        EXPECT_STREQ(got.message, want.message);
    }

    std::vector<alert_record> again(imported.get(), imported.get() + count);
    std::string second = export_csv(again, read_names.get(), inst_.path("second.csv"));
    EXPECT_EQ(second, first);
    EXPECT_TRUE(errors().empty());
}

}  // namespace
