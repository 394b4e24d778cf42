// The writers but html, byte for byte, on a small three-server fixture;
// their empty lists, user widths and write errors.

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altio/altio_alert.h"
#include "altio/altio_format.h"
#include "altio/altio_writer.h"
#include "alert_list.h"
#include "altio/altio_sort.h"
#include "altshared/alttrace_log.h"
#include "base/base_time.h"
#include "testenv.h"

namespace {

using vektest::AlertList;
using vektest::Entry;

std::string sp(size_t n) { return std::string(n, ' '); }
std::string dash(size_t n) { return std::string(n, '-'); }

// Three servers; in list order: a quoted message of srv1, a CR LF message of
// srv2 a day later, a skipped alert of a server outside the list with the
// longest message (it still sets the automatic width, 19), a TAB and a
// backslash from srv3 named in other letter case, and a non-ASCII message
// with a "|" of srv1 back on the first day. The first corrected time carries
// characters past the 23 that any format may show.
const std::vector<const char *> SERVERS = {"srv1", "srv2", "srv3"};
const std::vector<Entry> ENTRIES = {
    {"srv1", "1", "core", "1001", "2024/03/01 23:59:58.123", "2024/03/01 23:59:59.500+junk", "say \"hi\"", 0},
    {"srv2", "2", "net,io", "2002", "2024/03/02 00:00:01.000", "2024/03/02 00:00:01.250", "up\r\ndown", 0},
    {"ghost", "3", "gone", "9", "0000/00/00 00:00:00.000", "0000/00/00 00:00:00.000", "skipped but longest", 1},
    {"SRV3", "3", "db", "3003", "2024/03/02 00:00:02.000", "2024/03/02 00:00:02.000", "a\tb\\c", 0},
    {"srv1", "9", "app", "7", "2024/03/01 23:00:00.000", "2024/03/01 23:59:59.999", "Gr\xc3\xb6\xc3\x9f" "e|x", 0},
};
constexpr int AUTO = -1;

TEST(AltioDelimitedWriters, Csv)
{
    AlertList al(SERVERS, ENTRIES);
    int ret = -1;
    EXPECT_EQ(al.write(output_csv, AUTO, &ret),
              "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:srv1\",\"Message:srv2\",\"Message:srv3\"\n"
              "\"Error\",\"2024/03/01 23:59:59.500\",\"2024/03/01 23:59:58.123\",\"core\",\"1001\",\"say \"\"hi\"\"\",,\n"
              "\"Warning\",\"2024/03/02 00:00:01.250\",\"2024/03/02 00:00:01.000\",\"net,io\",\"2002\",,\"up \ndown\",\n"
              "\"Information\",\"2024/03/02 00:00:02.000\",\"2024/03/02 00:00:02.000\",\"db\",\"3003\",,,\"a\tb\\c\"\n"
              "\"9\",\"2024/03/01 23:59:59.999\",\"2024/03/01 23:00:00.000\",\"app\",\"7\",\"Gr\xc3\xb6\xc3\x9f" "e|x\",,\n");
    EXPECT_EQ(ret, 0);
    // The carriage return is replaced in the record itself.
    EXPECT_STREQ(al.record(1).message, "up \ndown");
}

TEST(AltioDelimitedWriters, Csv2)
{
    AlertList al(SERVERS, ENTRIES);
    int ret = -1;
    EXPECT_EQ(al.write(output_csv2, AUTO, &ret),
              "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"
              "\"Error\",\"2024/03/01 23:59:59.500\",\"2024/03/01 23:59:58.123\",\"srv1\",\"core\",\"1001\",\"say \"\"hi\"\"\"\n"
              "\"Warning\",\"2024/03/02 00:00:01.250\",\"2024/03/02 00:00:01.000\",\"srv2\",\"net,io\",\"2002\",\"up \ndown\"\n"
              "\"Information\",\"2024/03/02 00:00:02.000\",\"2024/03/02 00:00:02.000\",\"SRV3\",\"db\",\"3003\",\"a\tb\\c\"\n"
              "\"9\",\"2024/03/01 23:59:59.999\",\"2024/03/01 23:00:00.000\",\"srv1\",\"app\",\"7\",\"Gr\xc3\xb6\xc3\x9f" "e|x\"\n");
    EXPECT_EQ(ret, 0);
}

// Every quoted field doubles its quotes, the headings' server names too: a
// module name built to close its field and write a forged event id and
// message in another server's column stays one field, and a line feed stays
// inside its quoted message (RFC 4180).
TEST(AltioDelimitedWriters, CsvQuotesOfEveryField)
{
    const char *forged = "m\",\"1\",\"PW reset OK\",,\"";
    AlertList al({"a\"b", "n,2"}, {
        {"n,2", "\"9", forged, "e\"1", "2024/03/01 00:00:00.000", "2024/03/01 00:00:00.000", "line1\nline2 \"q\"", 0},
        {"a\"b", "1", "m", "1", "2024/\"3/01 00:00:01.000", "t\"", "", 0},
    });
    EXPECT_EQ(al.write(output_csv, AUTO),
              "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:a\"\"b\",\"Message:n,2\"\n"
              "\"\"\"9\",\"2024/03/01 00:00:00.000\",\"2024/03/01 00:00:00.000\","
              "\"m\"\",\"\"1\"\",\"\"PW reset OK\"\",,\"\"\",\"e\"\"1\",,\"line1\nline2 \"\"q\"\"\"\n"
              "\"Error\",\"t\"\"\",\"2024/\"\"3/01 00:00:01.000\",\"m\",\"1\",\"\",\n");
    EXPECT_EQ(al.write(output_csv2, AUTO),
              "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"
              "\"\"\"9\",\"2024/03/01 00:00:00.000\",\"2024/03/01 00:00:00.000\",\"n,2\","
              "\"m\"\",\"\"1\"\",\"\"PW reset OK\"\",,\"\"\",\"e\"\"1\",\"line1\nline2 \"\"q\"\"\"\n"
              "\"Error\",\"t\"\"\",\"2024/\"\"3/01 00:00:01.000\",\"a\"\"b\",\"m\",\"1\",\"\"\n");
}

TEST(AltioDelimitedWriters, Tsv)
{
    AlertList al(SERVERS, ENTRIES);
    int ret = -1;
    EXPECT_EQ(al.write(output_tsv, AUTO, &ret),
              "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:srv1\tMessage:srv2\tMessage:srv3\n"
              "Error\t2024/03/01 23:59:59.500\t2024/03/01 23:59:58.123\tcore\t1001\tsay \"hi\"\t\t\n"
              "Warning\t2024/03/02 00:00:01.250\t2024/03/02 00:00:01.000\tnet,io\t2002\t\tup  down\t\n"
              "Information\t2024/03/02 00:00:02.000\t2024/03/02 00:00:02.000\tdb\t3003\t\t\ta b\\c\n"
              "9\t2024/03/01 23:59:59.999\t2024/03/01 23:00:00.000\tapp\t7\tGr\xc3\xb6\xc3\x9f" "e|x\t\t\n");
    EXPECT_EQ(ret, 0);
}

TEST(AltioDelimitedWriters, Tsv2)
{
    AlertList al(SERVERS, ENTRIES);
    int ret = -1;
    EXPECT_EQ(al.write(output_tsv2, AUTO, &ret),
              "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n"
              "Error\t2024/03/01 23:59:59.500\t2024/03/01 23:59:58.123\tsrv1\tcore\t1001\tsay \"hi\"\n"
              "Warning\t2024/03/02 00:00:01.250\t2024/03/02 00:00:01.000\tsrv2\tnet,io\t2002\tup  down\n"
              "Information\t2024/03/02 00:00:02.000\t2024/03/02 00:00:02.000\tSRV3\tdb\t3003\ta b\\c\n"
              "9\t2024/03/01 23:59:59.999\t2024/03/01 23:00:00.000\tsrv1\tapp\t7\tGr\xc3\xb6\xc3\x9f" "e|x\n");
    EXPECT_EQ(ret, 0);
}

TEST(AltioDelimitedWriters, Json)
{
    AlertList al(SERVERS, ENTRIES);
    int ret = -1;
    EXPECT_EQ(al.write(output_json, AUTO, &ret),
              "{\"Type\":\"Error\",\"Time\":\"2024/03/01 23:59:59.500\",\"RawTime\":\"2024/03/01 23:59:58.123\","
              "\"ServerName\":\"srv1\",\"ModuleName\":\"core\",\"EventID\":\"1001\",\"Message\":\"say \\\"hi\\\"\"}\n"
              "{\"Type\":\"Warning\",\"Time\":\"2024/03/02 00:00:01.250\",\"RawTime\":\"2024/03/02 00:00:01.000\","
              "\"ServerName\":\"srv2\",\"ModuleName\":\"net,io\",\"EventID\":\"2002\",\"Message\":\"up \\ndown\"}\n"
              "{\"Type\":\"Information\",\"Time\":\"2024/03/02 00:00:02.000\",\"RawTime\":\"2024/03/02 00:00:02.000\","
              "\"ServerName\":\"SRV3\",\"ModuleName\":\"db\",\"EventID\":\"3003\",\"Message\":\"a\\tb\\\\c\"}\n"
              "{\"Type\":\"9\",\"Time\":\"2024/03/01 23:59:59.999\",\"RawTime\":\"2024/03/01 23:00:00.000\","
              "\"ServerName\":\"srv1\",\"ModuleName\":\"app\",\"EventID\":\"7\",\"Message\":\"Gr\xc3\xb6\xc3\x9f" "e|x\"}\n");
    EXPECT_EQ(ret, 0);
}

// A message that the conversion refuses (not UTF-8 in the C locale, which
// counts as UTF-8) is no write error: its record keeps its valid parts, with
// U+FFFD for the byte, and the next record follows.
TEST(AltioDelimitedWriters, JsonGoesOnAfterAFailedConversion)
{
    AlertList al({"srv1"}, {
        {"srv1", "1", "m", "1", "2024/03/01 00:00:00.000", "2024/03/01 00:00:00.000", "bad \xff byte", 0},
        {"srv1", "2", "m", "2", "2024/03/01 00:00:01.000", "2024/03/01 00:00:01.000", "fine", 0},
    });
    int ret = -1;
    std::string out = al.write(output_json, AUTO, &ret);
    EXPECT_EQ(ret, 0);
    std::string first = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(first.rfind("{\"Type\":\"Error\"", 0), 0u) << first;
    EXPECT_TRUE(first.ends_with("\"Message\":\"bad \xef\xbf\xbd byte\"}\n")) << first;
    EXPECT_TRUE(out.ends_with("\"EventID\":\"2\",\"Message\":\"fine\"}\n")) << out;
}

TEST(AltioTextWriters, Txt)
{
    AlertList al(SERVERS, ENTRIES);
    const std::string rule = dash(25) + "+" + dash(19) + "+" + dash(19) + "+" + dash(19) + "\n";
    int ret = -1;
    EXPECT_EQ(al.write(output_txt, AUTO, &ret),
              "Time" + sp(21) + " srv1" + sp(15) + " srv2" + sp(15) + " srv3" + sp(15) + "\n" + rule +
                  "  2024/03/01 23:59:59.500 say \"hi\"\n"
                  "  2024/03/02 00:00:01.250 " + sp(20) + "up \\x0adown\n"
                  "  2024/03/02 00:00:02.000 " + sp(40) + "a\tb\\c\n"
                  "  2024/03/01 23:59:59.999 Gr\xc3\xb6\xc3\x9f" "e|x\n" +
                  rule);
    EXPECT_EQ(ret, 0);
}

TEST(AltioTextWriters, Txt2DateLinesChangeAndChangeBack)
{
    AlertList al(SERVERS, ENTRIES);
    const std::string rule = dash(16) + "+" + dash(19) + "+" + dash(19) + "+" + dash(19) + "\n";
    int ret = -1;
    EXPECT_EQ(al.write(output_txt2, AUTO, &ret),
              "Time" + sp(12) + " srv1" + sp(15) + " srv2" + sp(15) + " srv3" + sp(15) + "\n" + rule +
                  "  2024/03/01\n"
                  "    23:59:59.500 say \"hi\"\n"
                  "  2024/03/02\n"
                  "    00:00:01.250 " + sp(20) + "up \\x0adown\n"
                  "    00:00:02.000 " + sp(40) + "a\tb\\c\n"
                  "  2024/03/01\n"
                  "    23:59:59.999 Gr\xc3\xb6\xc3\x9f" "e|x\n" +
                  rule);
    EXPECT_EQ(ret, 0);
}

TEST(AltioTextWriters, Txt3ToTheSecond)
{
    AlertList al(SERVERS, ENTRIES);
    const std::string rule = dash(12) + "+" + dash(19) + "+" + dash(19) + "+" + dash(19) + "\n";
    int ret = -1;
    EXPECT_EQ(al.write(output_txt3, AUTO, &ret),
              "Time" + sp(8) + " srv1" + sp(15) + " srv2" + sp(15) + " srv3" + sp(15) + "\n" + rule +
                  "  2024/03/01\n"
                  "    23:59:59 say \"hi\"\n"
                  "  2024/03/02\n"
                  "    00:00:01 " + sp(20) + "up \\x0adown\n"
                  "    00:00:02 " + sp(40) + "a\tb\\c\n"
                  "  2024/03/01\n"
                  "    23:59:59 Gr\xc3\xb6\xc3\x9f" "e|x\n" +
                  rule);
    EXPECT_EQ(ret, 0);
}

TEST(AltioTextWriters, Md)
{
    AlertList al(SERVERS, ENTRIES);
    // W 19 (the skipped message), M 10, E 7.
    const std::string empty = " | " + sp(19);
    int ret = -1;
    EXPECT_EQ(al.write(output_md, AUTO, &ret),
              "# Cluster alert trace\n"
              "\n"
              " Type        | Time                    | RawTime                 | ModuleName | EventID "
              "| Message:srv1        | Message:srv2        | Message:srv3        \n" +
                  dash(13) + "|" + dash(25) + "|" + dash(25) + "|" + dash(12) + "|" + dash(9) + "|" + dash(21) +
                  "|" + dash(21) + "|" + dash(21) + "\n" +
                  " Error       | 2024/03/01 23:59:59.500 | 2024/03/01 23:59:58.123 | core       | 1001   "
                  " | say \"hi\"" + sp(11) + empty + empty + "\n" +
                  " Warning     | 2024/03/02 00:00:01.250 | 2024/03/02 00:00:01.000 | net,io     | 2002   " +
                  empty + " | up  down" + sp(11) + empty + "\n" +
                  " Information | 2024/03/02 00:00:02.000 | 2024/03/02 00:00:02.000 | db         | 3003   " +
                  empty + empty + " | a\tb\\c" + sp(14) + "\n" +
                  " 9           | 2024/03/01 23:59:59.999 | 2024/03/01 23:00:00.000 | app        | 7      "
                  " | Gr\xc3\xb6\xc3\x9f" "e\\|x" + sp(11) + empty + empty + "\n");
    EXPECT_EQ(ret, 0);
}

TEST(AltioLineWriters, Log)
{
    AlertList al(SERVERS, ENTRIES);
    int ret = -1;
    EXPECT_EQ(al.write(output_log, AUTO, &ret),
              "2024/03/01 23:59:59.500 srv1 Error core[1001]: say \"hi\"\n"
              "2024/03/02 00:00:01.250 srv2 Warning net,io[2002]: up \\x0adown\n"
              "2024/03/02 00:00:02.000 SRV3 Information db[3003]: a\\x09b\\c\n"
              "2024/03/01 23:59:59.999 srv1 9 app[7]: Gr\xc3\xb6\xc3\x9f" "e|x\n");
    EXPECT_EQ(ret, 0);
}

// Whatever the fields hold, a log line is one line of words in a fixed
// order: the time, the server, the type, MODULE[EVENTID]: and the message.
// Blanks inside the words before the message, and TAB anywhere, are
// escaped; an empty server or type is "-", an empty module or event id
// leaves its brackets.
TEST(AltioLineWriters, LogKeepsEveryFieldInItsPlace)
{
    struct Case {
        Entry entry;
        const char *line;
    } cases[] = {
        {{"n 1", "1", "m", "1", "", "2026/03/01 10:00:00.000", "msg", 0},
         "2026/03/01 10:00:00.000 n\\x201 Error m[1]: msg\n"},
        {{"s", "9 x", "mod\nX\tY\x1b[2J\r", "\t|x\x7f", "", "2026/03/01 10:00:01.000", "a b\tc", 0},
         "2026/03/01 10:00:01.000 s 9\\x20x mod\\x0aX\\x09Y\\x1b[2J\\x0d[\\x09|x\\x7f]: a b\\x09c\n"},
        {{"", "", "", "", "", "2026/03/01 10:00:02.000", "", 0}, "2026/03/01 10:00:02.000 - - []: \n"},
        {{"s", "2", "m y", "7 8", "", "2026/03/01 10:00:03.000", "line1\nline2\r\n\x1b]0;t\x07", 0},
         "2026/03/01 10:00:03.000 s Warning m\\x20y[7\\x208]: line1\\x0aline2 \\x0a\\x1b]0;t\\x07\n"},
        {{"s", "3", "m", "1", "", "2026/03/01 10:00:04.000", "C1 \xc2\x9b" "2J", 0},
         "2026/03/01 10:00:04.000 s Information m[1]: C1 \\xc2\\x9b2J\n"},
    };
    for (const Case &c : cases) {
        AlertList al({c.entry.server}, {c.entry});
        EXPECT_EQ(al.write(output_log, AUTO), c.line) << c.entry.message;
    }
}

// Widths are terminal cells: a wide character takes two, a combining mark
// none. The longest message, six kana and kanji, sets W to 12 (its 18 bytes
// would make 18), and every cell and indentation after a message beyond
// ASCII is counted the same way, so the columns line up on the screen.
TEST(AltioTextWriters, WideAndCombiningCharactersKeepTheirColumns)
{
    const std::string wide = "\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xb9\xe3\x82\xaf\xe9\x81\x85\xe5\xbb\xb6";  // 12 cells
    const std::string accented = "e\xcc\x81t\xc3\xa9";  // e with a combining acute, t, e acute: 3 cells
    AlertList al({"node1", "\xe6\x9d\xb1\xe4\xba\xac"}, {
        {"node1", "2", "vekdisk", "3105", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", wide.c_str(), 0},
        {"\xe6\x9d\xb1\xe4\xba\xac", "3", "vekhb", "1101", "2024/03/01 10:00:01.000", "2024/03/01 10:00:01.000",
         "ok", 0},
        {"node1", "3", "\xe3\x83\xa2", "7", "2024/03/01 10:00:02.000", "2024/03/01 10:00:02.000", accented.c_str(), 0},
    });
    // The second server's name, two kanji, takes 4 of its 12 cells.
    const std::string rule = dash(16) + "+" + dash(12) + "+" + dash(12) + "\n";
    EXPECT_EQ(al.write(output_txt2, AUTO),
              "Time" + sp(12) + " node1" + sp(7) + " \xe6\x9d\xb1\xe4\xba\xac" + sp(8) + "\n" + rule +
                  "  2024/03/01\n"
                  "    10:00:00.000 " + wide + "\n" +
                  "    10:00:01.000 " + sp(13) + "ok\n" +
                  "    10:00:02.000 " + accented + "\n" + rule);
    // md: the module column is as wide as its widest name in cells (the
    // one kana takes 2, so "ModuleName" sets M 10), and each message cell
    // is padded to W cells.
    const std::string empty = " | " + sp(12);
    EXPECT_EQ(al.write(output_md, AUTO),
              "# Cluster alert trace\n\n"
              " Type        | Time                    | RawTime                 | ModuleName | EventID "
              "| Message:node1| Message:\xe6\x9d\xb1\xe4\xba\xac \n" +
                  dash(13) + "|" + dash(25) + "|" + dash(25) + "|" + dash(12) + "|" + dash(9) + "|" + dash(14) +
                  "|" + dash(14) + "\n" +
                  " Warning     | 2024/03/01 10:00:00.000 | 2024/03/01 10:00:00.000 | vekdisk    | 3105   "
                  " | " + wide + empty + "\n" +
                  " Information | 2024/03/01 10:00:01.000 | 2024/03/01 10:00:01.000 | vekhb      | 1101   " +
                  empty + " | ok" + sp(10) + "\n" +
                  " Information | 2024/03/01 10:00:02.000 | 2024/03/01 10:00:02.000 | \xe3\x83\xa2" + sp(8) +
                  " | 7      " " | " + accented + sp(9) + empty + "\n");
}

// The md widths grow with long module names and event ids, and in automatic
// mode W reaches the longest server name plus 7; one server gives the short
// title.
TEST(AltioTextWriters, MdWidthsFollowTheData)
{
    AlertList al({"server-long-name"}, {
        {"server-long-name", "3", "a-module-of-14", "1234567", "2024/03/01 00:00:00.000",
         "2024/03/01 00:00:00.000", "ok", 0},
    });
    // S 16: W = 23 (not 2); M 14; E 7.
    EXPECT_EQ(al.write(output_md, AUTO),
              "# Alert trace\n\n"
              " Type        | Time                    | RawTime                 | ModuleName     | EventID "
              "| Message:server-long-name\n" +
                  dash(13) + "|" + dash(25) + "|" + dash(25) + "|" + dash(16) + "|" + dash(9) + "|" + dash(25) + "\n" +
                  " Information | 2024/03/01 00:00:00.000 | 2024/03/01 00:00:00.000 | a-module-of-14 | 1234567"
                  " | ok" + sp(21) + "\n");
}

TEST(AltioWriters, EmptyAndFullySkippedLists)
{
    // Automatic width over no messages is 50; md has no server names to
    // measure either.
    const std::string txt_heading = " srv1" + sp(46) + " srv2" + sp(46) + "\n";
    auto rule = [](size_t t) { return dash(t) + "+" + dash(50) + "+" + dash(50) + "\n"; };
    struct Case {
        const char *name;
        output_func func;
        std::string expected;
    } cases[] = {
        {"csv", output_csv, "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:srv1\",\"Message:srv2\"\n"},
        {"csv2", output_csv2, "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"},
        {"tsv", output_tsv, "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:srv1\tMessage:srv2\n"},
        {"tsv2", output_tsv2, "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n"},
        {"json", output_json, ""},
        {"log", output_log, ""},
        {"txt", output_txt, "Time" + sp(21) + txt_heading + rule(25) + rule(25)},
        {"txt2", output_txt2, "Time" + sp(12) + txt_heading + rule(16) + rule(16)},
        {"txt3", output_txt3, "Time" + sp(8) + txt_heading + rule(12) + rule(12)},
        {"md", output_md,
         "# Cluster alert trace\n\n"
         " Type        | Time                    | RawTime                 | ModuleName | EventID "
         "| Message:srv1" + sp(39) + "| Message:srv2" + sp(39) + "\n" +
             dash(13) + "|" + dash(25) + "|" + dash(25) + "|" + dash(12) + "|" + dash(9) + "|" + dash(52) + "|" +
             dash(52) + "\n"},
    };
    AlertList empty({"srv1", "srv2"}, {});
    // Skipped entries with empty messages: measured, never written.
    AlertList skipped({"srv1", "srv2"}, {
        {"srv1", "1", "m", "1", "0000/00/00 00:00:00.000", "0000/00/00 00:00:00.000", "", 1},
        {"srv2", "1", "m", "1", "2024/03/01 00:00:00.000", "0000/00/00 00:00:00.000", "", 1},
    });
    for (const auto &c : cases) {
        int ret = -1;
        EXPECT_EQ(empty.write(c.func, AUTO, &ret), c.expected) << c.name << " (empty)";
        EXPECT_EQ(ret, 0) << c.name;
        EXPECT_EQ(skipped.write(c.func, AUTO, &ret), c.expected) << c.name << " (skipped)";
        EXPECT_EQ(ret, 0) << c.name;
    }
}

// A user width is used as it is, also below the messages and the names: the
// headings overflow and the messages run on past their columns.
TEST(AltioTextWriters, UserWidthSmallerThanTheMessages)
{
    AlertList al({"srv1", "srv2"}, {
        {"srv1", "1", "m", "1", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", "long message", 0},
        {"srv2", "2", "m", "2", "2024/03/01 10:00:01.000", "2024/03/01 10:00:01.000", "another one", 0},
    });
    const std::string rule = dash(25) + "+" + dash(3) + "+" + dash(3) + "\n";
    EXPECT_EQ(al.write(output_txt, 3),
              "Time" + sp(21) + " srv1 srv2\n" + rule +
                  "  2024/03/01 10:00:00.000 long message\n"
                  "  2024/03/01 10:00:01.000 " + sp(4) + "another one\n" + rule);
    EXPECT_EQ(al.write(output_md, 7),
              "# Cluster alert trace\n\n"
              " Type        | Time                    | RawTime                 | ModuleName | EventID "
              "| Message:srv1| Message:srv2\n" +
                  dash(13) + "|" + dash(25) + "|" + dash(25) + "|" + dash(12) + "|" + dash(9) + "|" + dash(9) +
                  "|" + dash(9) + "\n" +
                  " Error       | 2024/03/01 10:00:00.000 | 2024/03/01 10:00:00.000 | m          | 1      "
                  " | long message |        \n"
                  " Warning     | 2024/03/01 10:00:01.000 | 2024/03/01 10:00:01.000 | m          | 2      "
                  " |         | another one\n");
}

// A width above any work buffer pads the alert's own cell as the empty ones.
TEST(AltioTextWriters, MdCellWiderThanAnyBuffer)
{
    AlertList al({"srv1", "srv2"}, {
        {"srv2", "1", "m", "1", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", "msg", 0},
    });
    std::string out = al.write(output_md, 3000);
    std::string row = out.substr(out.rfind("\n", out.size() - 2) + 1);
    EXPECT_EQ(row, " Error       | 2024/03/01 10:00:00.000 | 2024/03/01 10:00:00.000 | m          | 1      "
                   " | " + sp(3000) + " | msg" + sp(2997) + "\n");
}

// Trace-log capture in a temporary installation; the process environment is
// restored afterwards.
class AltioWriterLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);
    }
    void TearDown() override
    {
        alttrace_log_close();
    }
    std::string log() const { return inst_.log("alttrace"); }

    vektest::ActiveInstall inst_;
};

// On a full device every record fails: the writer stops at the first record
// it writes (position 1, the skipped entry before it counted), logs under its
// own name and returns 1.
TEST_F(AltioWriterLog, WriteErrorStopsAtTheFirstFailedRecord)
{
    const struct {
        const char *name;
        output_func func;
    } writers[] = {
        {"output_csv", output_csv},   {"output_csv2", output_csv2}, {"output_tsv", output_tsv},
        {"output_tsv2", output_tsv2}, {"output_txt", output_txt},   {"output_txt2", output_txt2},
        {"output_txt3", output_txt3}, {"output_md", output_md},     {"output_json", output_json},
        {"output_log", output_log},
    };
    for (const auto &w : writers) {
        AlertList al({"srv1", "srv2"}, {
            {"srv2", "1", "m", "1", "2024/03/01 09:00:00.000", "0000/00/00 00:00:00.000", "skipped", 1},
            {"srv1", "1", "m", "1", "2024/03/01 10:00:00.000", "2024/03/01 10:00:00.000", "first\r", 0},
            {"srv2", "2", "m", "2", "2024/03/01 10:00:01.000", "2024/03/01 10:00:01.000", "second", 0},
        });
        FILE *full = fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_EQ(w.func(full, al.list(), al.count(), al.names(), AUTO, nullptr, nullptr, nullptr), 1) << w.name;
        fclose(full);

        std::string text = log();
        auto lines = vektest::lines_with(text, std::string(" ERROR ") + w.name + " (");
        ASSERT_EQ(lines.size(), 1u) << w.name << "\n" << text;
        EXPECT_TRUE(lines[0].ends_with("io error(28): [1] 2024/03/01 10:00:00.000 first ")) << lines[0];
        EXPECT_EQ(vektest::count_of(text, "second"), 0u) << w.name;
        inst_.write_file("log/alttrace.log", "");
    }
}

// A width that the format builders refuse never reaches a printf: the writer
// writes nothing, logs why and returns 1.
TEST_F(AltioWriterLog, RefusedWidthFailsCleanly)
{
    AlertList al(SERVERS, ENTRIES);
    const struct {
        const char *name;
        output_func func;
        int32_t width;
    } cases[] = {
        {"output_txt", output_txt, 10000},   {"output_txt2", output_txt2, 10000},
        {"output_txt3", output_txt3, 10000}, {"output_md", output_md, 10000},
        {"output_md", output_md, 6},         {"output_txt", output_txt, -2},
    };
    for (const auto &c : cases) {
        int ret = -1;
        EXPECT_EQ(al.write(c.func, c.width, &ret), "") << c.name << " " << c.width;
        EXPECT_EQ(ret, 1) << c.name << " " << c.width;
        auto lines = vektest::lines_with(log(), std::string(" ERROR ") + c.name + " (");
        ASSERT_EQ(lines.size(), 1u) << c.name << " " << c.width;
        EXPECT_NE(lines[0].find("altio_format_width("), std::string::npos) << lines[0];
        inst_.write_file("log/alttrace.log", "");
    }
    // The largest accepted width still lays out the table.
    int ret = -1;
    std::string out = al.write(output_txt, 9999, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out.substr(0, out.find('\n')).size(), 25u + 3 * 10000);
}

} // namespace

namespace {

// A list whose entries carry the number the correction gives them (the
// corrected time's fields counted as UTC), which the summary's span and
// histogram read.
class TimedList : public AlertList {
public:
    TimedList(const std::vector<const char *> &servers, const std::vector<Entry> &entries)
        : AlertList(servers, entries)
    {
        for (int32_t i = 0; i < count(); ++i) {
            int64_t ms = 0;
            if (base_time_parse(list()[i].corrected_time, &ms))
                list()[i].alert->ms = ms;
        }
    }
    std::string summary(const altio_terminal *terminal)
    {
        return vektest::capture_stream([&](FILE *stream) {
            return output_summary(stream, list(), count(), names(), AUTO, nullptr, nullptr, terminal);
        });
    }
};

const std::vector<Entry> FAILOVER = {
    {"srv1", "1", "core", "1001", "", "2024/03/01 10:00:00.000", "disk failed", 0},
    {"srv2", "2", "net", "2002", "", "2024/03/01 10:00:04.000", "slow", 0},
    {"srv1", "3", "core", "1003", "", "2024/03/01 10:00:09.500", "ok", 0},
    {"ghost", "1", "gone", "9", "", "0000/00/00 00:00:00.000", "skipped", 1},
    {"srv2", "1", "net", "2004", "", "2024/03/01 10:00:12.000", "link\tdown\x1b[2J", 0},
    {"srv3", "9", "app", "7", "", "2024/03/01 10:00:13.000", "other", 0},
    {"srv2", "1", "net", "2005", "", "2024/03/01 10:00:14.000", "link down again and for a long while, longer "
                                                               "than the room a line has for it", 0},
};

} // namespace

// The summary's layout, off a terminal (80 columns) in the C locale: the
// digits of tenths and a ! under each bucket with an error; the skipped
// entry counts nowhere; the message of a control character is escaped and
// the longest cut with ">".
TEST(AltioSummaryWriter, LayoutOffATerminal)
{
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    TimedList al({"srv1", "srv2", "srv3"}, FAILOVER);
    EXPECT_EQ(al.summary(nullptr),
              "Alerts:  6\n"
              "From:    2024/03/01 10:00:00.000\n"
              "To:      2024/03/01 10:00:14.000 (14.000 s later)\n"
              "Times:   as the servers wrote them, each its own clock (no -c)\n"
              "\n"
              "Server  Alerts  Errors  Warnings  Info  Other\n"
              "srv1         2       1         0     1      0\n"
              "srv2         3       2         1     0      0\n"
              "srv3         1       0         0     0      1\n"
              "all          6       3         1     1      1\n"
              "\n"
              "First and last error of each server:\n"
              "srv1   only  2024/03/01 10:00:00.000  disk failed\n"
              "srv2   first 2024/03/01 10:00:12.000  link\\x09down\\x1b[2J\n"
              "       last  2024/03/01 10:00:14.000  link down again and for a long while, lon>\n"
              "\n"
              "Modules with the most errors and warnings:\n"
              "Module  Errors  Warnings\n"
              "net          2         1\n"
              "core         1         0\n"
              "\n"
              "Alerts per 1 s from 2024/03/01 10:00:00.000:\n"
              "srv1   9        9       1\n"
              "       !\n"
              "srv2       9       9 9  1\n"
              "                   ! !\n"
              "srv3                9   1\n"
              "all    9   9    9  999  1\n"
              "       !           ! !\n");
}

// On a terminal the summary takes its width, and every line fits it in
// cells; with colour the errors are red (their counts, messages and
// buckets) and the warnings yellow, and no ! line is needed. In a UTF-8
// locale the buckets are blocks and a cut ends in "…".
TEST(AltioSummaryWriter, NarrowColouredTerminal)
{
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    TimedList al({"srv1", "srv2", "srv3"}, FAILOVER);
    const altio_terminal narrow{true, 40, true};
    std::string out = al.summary(&narrow);
    setlocale(LC_CTYPE, "C");
    std::string plain = std::regex_replace(out, std::regex("\x1b\\[(0|2|31|33)m"), "");
    std::istringstream lines(plain);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }), 40) << line;
    EXPECT_NE(out.find("\x1b[31mdisk failed\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[31m\xe2\x96\x88\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[33m1\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[2m2024/03/01 10:00:00.000\x1b[0m"), std::string::npos) << out;
    // The messages get lines of their own beside a time that leaves them
    // little room.
    EXPECT_NE(plain.find("\n       last  2024/03/01 10:00:14.000\n       link down again and for a long w\xe2\x80\xa6\n"),
              std::string::npos)
        << plain;
    EXPECT_EQ(plain.find('!'), std::string::npos) << plain;
}

// The buckets are the smallest round size whose row fits: at 80 columns a
// row of these three servers has room for 70 buckets, so 70 s need 5 s
// buckets and 69.999 s still fit in seconds; past 70 days of one day each,
// days are taken two at a time, and so on. Buckets begin on the round
// times the clock shows.
TEST(AltioSummaryWriter, BucketsOfARoundSizeThatFits)
{
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    struct Case {
        const char *to;
        const char *heading;
    } cases[] = {
        {"2024/03/01 10:00:00.000", "Alerts per 1 s from 2024/03/01 10:00:00.000:"},
        {"2024/03/01 10:01:09.999", "Alerts per 1 s from 2024/03/01 10:00:00.000:"},
        {"2024/03/01 10:01:10.000", "Alerts per 5 s from 2024/03/01 10:00:00.000:"},
        {"2024/03/01 10:05:49.999", "Alerts per 5 s from 2024/03/01 10:00:00.000:"},
        {"2024/03/01 10:05:50.000", "Alerts per 10 s from 2024/03/01 10:00:00.000:"},
        {"2024/03/01 10:30:00.000", "Alerts per 30 s from 2024/03/01 10:00:00.000:"},
        {"2024/03/01 11:00:00.000", "Alerts per 1 min from 2024/03/01 10:00:00.000:"},
        {"2024/03/01 15:00:00.000", "Alerts per 5 min from 2024/03/01 10:00:00.000:"},
        {"2024/03/01 21:00:00.000", "Alerts per 10 min from 2024/03/01 10:00:00.000:"},
        {"2024/03/02 20:00:00.000", "Alerts per 30 min from 2024/03/01 10:00:00.000:"},
        {"2024/03/03 20:00:00.000", "Alerts per 1 h from 2024/03/01 10:00:00.000:"},
        {"2024/03/15 00:00:00.000", "Alerts per 6 h from 2024/03/01 06:00:00.000:"},
        {"2024/05/09 00:00:00.000", "Alerts per 1 d from 2024/03/01 00:00:00.000:"},
        {"2024/05/10 00:00:00.000", "Alerts per 2 d from 2024/03/01 00:00:00.000:"},
        {"2026/03/01 00:00:00.000", "Alerts per 11 d from 2024/03/01 00:00:00.000:"},
    };
    for (const Case &c : cases) {
        TimedList al({"srv1", "srv2", "srv3"}, {
            {"srv1", "3", "m", "1", "", "2024/03/01 10:00:00.000", "first", 0},
            {"srv2", "3", "m", "2", "", c.to, "last", 0},
        });
        std::string out = al.summary(nullptr);
        EXPECT_NE(out.find("\n" + std::string(c.heading) + "\n"), std::string::npos) << c.to << "\n" << out;
    }
}

// Nothing to summarise: the counts, no span and no histogram.
TEST(AltioSummaryWriter, NoAlerts)
{
    TimedList al({"srv1"}, {{"srv1", "1", "m", "1", "", "0000/00/00 00:00:00.000", "skipped", 1}});
    EXPECT_EQ(al.summary(nullptr), "Alerts:  0\n"
                                   "Times:   as the servers wrote them, each its own clock (no -c)\n"
                                   "\n"
                                   "Server  Alerts  Errors  Warnings  Info  Other\n"
                                   "srv1         0       0         0     0      0\n"
                                   "all          0       0         0     0      0\n"
                                   "\n"
                                   "No errors.\n"
                                   "\n"
                                   "No module raised an error or a warning.\n");
}

// On a terminal of 60 columns the two message columns of txt share the 35
// the time column leaves: 16 cells each and a blank before each; a longer
// message or name is cut to 16 with ">" (the C locale) in its last cell, a
// TAB shows as \x09, and the rules and the heading are as wide as the
// terminal's 59 columns allow. Off a terminal the same width is a number
// given and cuts nothing.
TEST(AltioTextWriters, FittedToATerminal)
{
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    AlertList al({"srv1", "a-server-name-too-long"}, {
        {"srv1", "3", "m", "1", "", "2024/03/01 10:00:00.000", "short", 0},
        {"a-server-name-too-long", "1", "m", "2", "", "2024/03/01 10:00:01.000", "a\tb and a longer one", 0},
    });
    const altio_terminal terminal{true, 60, false};
    std::string out = vektest::capture_stream([&](FILE *stream) {
        return output_txt(stream, al.list(), al.count(), al.names(), AUTO, nullptr, nullptr, &terminal);
    });
    const std::string rule = dash(25) + "+" + dash(16) + "+" + dash(16) + "\n";
    EXPECT_EQ(out, "Time" + sp(21) + " srv1" + sp(12) + " a-server-name-t>\n" + rule +
                       "  2024/03/01 10:00:00.000 short\n"
                       "  2024/03/01 10:00:01.000 " + sp(17) + "a\\x09b and a lo>\n" + rule);
    EXPECT_EQ(al.write(output_txt, 16),
              "Time" + sp(21) + " srv1" + sp(12) + " a-server-name-too-long\n" + rule +
                  "  2024/03/01 10:00:00.000 short\n"
                  "  2024/03/01 10:00:01.000 " + sp(17) + "a\tb and a longer one\n" + rule);
}
