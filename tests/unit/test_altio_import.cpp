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
#include "base/base_time.h"
#include "alert_list.h"
#include "testenv.h"

namespace {

// The five headings that stand before the message columns of the per-server form. A record for n
// servers therefore has 5 + n fields, which is where the "8 belong" for three servers and the "6
// belong" for one come from in the reasons checked below. It carries no line end, so that a test
// can append headings of its own, malformed ones included.
const std::string HEADER_FIXED = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"";

// Builds the header line of the per-server form, one quoted heading per server in the order given.
// Names are put in as they are, without doubling quotes, so a test with a quote in a name writes
// its heading by hand. The line end is a parameter because files with LF and with CR LF are both
// read.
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
    // The same text goes into Time and RawTime, so neither column can be told from the other in
    // these records; tests that need them to differ write the line themselves. No quote is doubled
    // here: a caller whose message holds one passes it already doubled.
    std::string r = "\"" + type + "\",\"" + raw + "\",\"" + raw + "\",\"" + module + "\",\"" + event + "\"";
    for (int j = 0; j < columns; ++j) {
        // The comma is written for every column, filled or not, since the number of fields has to
        // stay 5 + columns. Column 1 of 3 gives ,,"msg", after the event id.
        r += ",";
        // A column of -1 matches no j and leaves all message columns empty, which makes a record
        // whose server cannot be known.
        if (j == column)
            r += "\"" + msg + "\"";
    }
    return r + eol;
}

// A time i seconds after ten o'clock, with i used for the milliseconds too, so that neighbouring
// records differ: 1 gives 2024/05/01 10:00:01.001 and 1500 gives 2024/05/01 10:25:00.500. The
// minutes wrap after an hour. The text is 23 characters long, a length some expected values below
// count on.
std::string raw_time(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "2024/05/01 10:%02d:%02d.%03d", (i / 60) % 60, i % 60, i % 1000);
    return buf;
}

// Lists made by names_of and lists read from a file are released through the same function, so one
// pointer type serves both.
struct names_deleter {
    void operator()(server_names *n) const { server_names_free(n); }
};
using names_ptr = std::unique_ptr<server_names, names_deleter>;

// The alerts of an import as records numbered by their position, for
// comparison with records; null when the import failed.
class alerts_ptr {
public:
    // Takes over the store: it is freed before the constructor returns, and the caller must not
    // use it again.
    explicit alerts_ptr(altio_store *store) { reset(store); }
    // The records have to be copied out before the store is freed. What get() hands out afterwards
    // points into this object, so it is valid until the next reset or assignment, and no longer
    // than the object lives.
    void reset(altio_store *store)
    {
        // Success is kept apart from the records, because an import that read nothing and one that
        // failed both leave the vector empty.
        ok_ = store != nullptr;
        records_ = vektest::records_of(store);
        altio_store_free(store);
    }
    // Three answers: null after a failure, the first record after an import with alerts, and the
    // address of a zeroed record after an import without any. The last one is there so that "no
    // alerts" is not mistaken for "failed"; the count tells how many records may be read.
    alert_record *get() { return ok_ ? (records_.empty() ? &none_ : records_.data()) : nullptr; }
    // Lets the tests compare the object with nullptr as if it were a plain pointer. ASSERT_NE
    // needs an unequal operator as well, which C++20 forms from this one.
    bool operator==(std::nullptr_t) const { return !ok_; }

private:
    bool ok_ = false;
    std::vector<alert_record> records_;
    alert_record none_{};
};

// Each test gets its own installation, so that the trace log it reads holds
// its own lines only.
class ImportTest : public ::testing::Test {
  protected:
    // The fixture's members are constructed before this runs, so the installation exists when the
    // log is opened. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        // The log is opened at trace level because many checks look for lines below the error
        // level: the lines on unread records and cut fields appear in tests that also expect
        // errors() to be empty.
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 100000000), 0);
        // Each test is a run of its own, with the limits of one.
        alttrace_log_limits_reset();
    }
    void TearDown() override
    {
        alttrace_log_close();
    }

    // Writes a file below data/ and gives back its full path. Loops over cases use one name again
    // and again, and rely on each write replacing the content of the case before.
    std::string file(const std::string &name, const std::string &content)
    {
        inst_.write_file("data/" + name, content);
        return inst_.path("data/" + name);
    }
    // Reads the log as it stands now, from its beginning. It grows over the cases of a loop, so a
    // test that wants the lines of one step remembers the size before it and takes the rest, or
    // looks at the last line.
    std::string log() const { return inst_.log("alttrace"); }
    std::vector<std::string> errors() const { return vektest::lines_with(log(), " ERROR "); }

    // Builds a configured server list by hand, in the shape the header reader gives: count names
    // in order, followed by a null entry.
    names_ptr names_of(const std::vector<std::string> &servers)
    {
        names_ptr list(server_names_create());
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns one.
        EXPECT_NE(list, nullptr);
        // One entry more than there are names; calloc zeroes it, and it becomes the closing null
        // that count leaves out. The names are duplicated into the list, so the vector passed in
        // may be a temporary.
        list->names = static_cast<char **>(calloc(servers.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < servers.size(); ++i)
            list->names[i] = strdup(servers[i].c_str());
        list->count = static_cast<int32_t>(servers.size());
        return list;
    }

    // The short form for tests that need no report. The count is passed through as a pointer, so a
    // test can set it beforehand and see whether a refused import left it alone.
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
    // The size of the destination as told to the function, closing zero included: 4 leaves room
    // for three characters, 1 for none.
    size_t size;
    const char *value;
    // The bytes of the text used up, with the comma after the field, so that adding it to the text
    // leads to the next field.
    int used;
};

// Checks value and bytes used together, since a wrong second number would shift the fields that
// follow. For "say ""hi""",x the field has 12 bytes and its comma makes 13, while the value is the
// 8 bytes say "hi".
TEST(ImportField, Table)
{
    // The cut cases show that a field too long for its place is still used up whole: "abcdef",g
    // with size 4 stores abc and uses 9 bytes, 8 for the field and 1 for the comma. Were it to
    // stop at the cut, def would turn up as the next field. At the end of the text there is no
    // comma to add, so abc alone uses 3.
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
        // The buffer is larger than any size in the table and filled with a byte none of the
        // values contain, which makes an untouched position recognisable.
        memset(buf, 'Z', sizeof buf);
        int used = altio_get_field_value_of_csv_record(buf, c.size, c.text.c_str());
        EXPECT_EQ(used, c.used);
        EXPECT_STREQ(buf, c.value);
        // Starts at the size, not after the value: bytes between the closing zero and the size
        // belong to the destination and may be changed.
        for (size_t i = c.size; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], 'Z') << "written past the destination at " << i;
    }
}

// Each missing argument gives -1 rather than 0, since 0 already means that the text is used up. A
// size of 0 counts as missing, as not even the closing zero would fit, and the destination keeps
// its content.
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
    // Six fields: quoted ones, one with blanks around it outside quotes, one with a doubled quote,
    // an empty one between two commas and a last one without a comma.
    const std::string line = "\"Error\",\"t\",  raw ,\"mod\"\"x\",,\"last\"";
    const char *p = line.c_str();
    std::vector<std::string> got;
    char buf[32];
    // Two rounds more than there are fields, to step past the end of the line.
    for (int i = 0; i < 8; ++i) {
        int used = altio_get_field_value_of_csv_record(buf, sizeof buf, p);
        // Has to stop the test on -1, because the next line would otherwise move the pointer
        // backwards.
        ASSERT_GE(used, 0);
        // The bytes used include the comma, so the pointer lands on the first byte of the next
        // field. Past the last field 0 is used and it stays on the closing zero.
        p += used;
        got.emplace_back(buf);
    }
    // Fields asked for past the end of the line come back empty.
    EXPECT_EQ(got, (std::vector<std::string>{"Error", "t", "raw", "mod\"x", "", "last", "", ""}));
}

// The whole word has to match, without regard to case: a shortened name, a longer one, a leading
// blank and a code in place of a name all give "-1".
TEST(ImportTypeCode, Table)
{
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"Error", "1"},       {"ERROR", "1"},       {"error", "1"},       {"Warning", "2"}, {"WARNING", "2"},
        {"Information", "3"}, {"INFORMATION", "3"}, {"inFormation", "3"}, {"Info", "-1"},   {"Errors", "-1"},
        {"", "-1"},           {"1", "-1"},          {" Error", "-1"},
    };
    for (const auto &[name, code] : cases)
        EXPECT_STREQ(altio_get_type_code(name), code) << name;
    // A null name gives the code of an unknown type, so callers get a string to copy in this case
    // too.
    EXPECT_STREQ(altio_get_type_code(nullptr), "-1");
}

// One line end is taken off at most, whatever follows or precedes it: "abc\r\n\r\n" loses its last
// pair and keeps the first. In "abc\n\r" the two bytes are no CR LF pair, so the CR goes and the
// LF stays.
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
        // The function trims in place, so it needs a writable copy of the input.
        std::string s = in;
        altio_trim_newline(s.data());
        // The size is reported instead of the text, as line ends are hard to see in a failure
        // message.
        EXPECT_STREQ(s.c_str(), out.c_str()) << "input of " << in.size() << " bytes";
    }
    // There is nothing to compare here; the check is that the call returns.
    altio_trim_newline(nullptr);
}

// ---------------------------------------------------------------------------
// Server list from the header

TEST_F(ImportTest, HeaderGivesServerNamesInOrder)
{
    struct header_case {
        const char *name;
        std::string text;
        std::vector<std::string> servers;
    };
    // The expected names are the decoded ones: quotes halved, commas and line breaks inside quotes
    // kept, blanks inside an unquoted heading kept. A byte-order mark must not become part of the
    // first heading, or the header would not be recognised.
    const std::vector<header_case> cases = {
        {"LF", "# exported\n\n" + header({"srv2", "Srv1", "node three"}), {"srv2", "Srv1", "node three"}},
        {"CR LF", "# exported\r\n\r\n" + header({"srv2", "Srv1"}, "\r\n"), {"srv2", "Srv1"}},
        {"byte-order mark", "\xEF\xBB\xBF" + header({"a"}), {"a"}},
        // As a spreadsheet or Python's csv module saves it.
        {"unquoted headings", "Type,Time,RawTime,ModuleName,EventID,Message:a,Message:b c\r\n", {"a", "b c"}},
        {"quotes and commas in names", HEADER_FIXED + ",\"Message:say \"\"hi\"\", x\",\"Message:,\"\n",
         {"say \"hi\", x", ","}},
        {"a heading over two lines", HEADER_FIXED + ",\"Message:two\nlines\"\n", {"two\nlines"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A record with as many columns as there are servers follows the header, so that a heading
        // spread over two lines has to end where it does and not run into the next record.
        std::string path = file("h.csv", c.text + record("Error", raw_time(1), "m", "1", 0,
                                                           static_cast<int>(c.servers.size()), "x"));
        // Set to another value than the one expected, so that a call which leaves it unset is
        // noticed.
        altio_csv_form form = altio_csv_form::none;
        names_ptr list(server_names_create_from_csv(path.c_str(), 8, &form));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(form, altio_csv_form::per_server);
        ASSERT_EQ(list->count, static_cast<int32_t>(c.servers.size()));
        for (size_t i = 0; i < c.servers.size(); ++i)
            EXPECT_EQ(std::string(list->names[i]), c.servers[i]);
        // The entry after the last name is null, so the list can be walked without its count as
        // well.
        EXPECT_EQ(list->names[c.servers.size()], nullptr);
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImportTest, HeaderRefusals)
{
    // The message is a part of the error line expected, and max the number of servers allowed in
    // the call.
    struct refusal {
        const char *name;
        std::string text;
        int32_t max;
        std::string message;
    };
    // Used twice: with a maximum of 2 it is refused, with 3 it is accepted, so the limit itself is
    // still allowed. The logged line comes without its line end, hence the substring one shorter
    // in the table.
    const std::string three = header({"a", "b", "c"});
    // In all cases the five fixed headings are right, so the file counts as a csv export and what
    // follows them is judged strictly: a wrong heading there fails the call with a logged error,
    // where a file without any such header gives an empty list.
    const std::vector<refusal> cases = {
        {"heading without a name", HEADER_FIXED + ",\"Message:a\",\"Message:\"\n", 8,
         "unexpected token found. token: Message:"},
        {"empty heading", HEADER_FIXED + ",\"Message:a\",,\"Message:b\"\n", 8, "unexpected token found. token: "},
        {"heading of another column", HEADER_FIXED + ",\"Message:a\",\"Note\"\n", 8,
         "unexpected token found. token: Note"},
        {"name longer than a field is kept", HEADER_FIXED + ",\"Message:" + std::string(5000, 'n') + "\"\n", 8,
         "unexpected token found. token: Message:nnnn"},
        {"more columns than allowed", three, 2,
         "too much token. token_count: 3, max_server_count: 2, line: " + three.substr(0, three.size() - 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file("r.csv", c.text);
        EXPECT_EQ(server_names_create_from_csv(path.c_str(), c.max), nullptr);
        // The log still holds the errors of the cases before, so the last line is the one this
        // case wrote.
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

TEST_F(ImportTest, HeaderMustBeginOnOneOfTheFirstElevenLines)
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

    // A record that begins on line 10 and runs over line 12 is judged
    // whole; the header after it begins too late.
    std::string spanning = file("span.csv", std::string(9, '\n') + "\"a\n\n\nb\"\n" + header({"a"}));
    EXPECT_EQ(server_names_create_from_csv(spanning.c_str(), 8), nullptr);
    std::string header_spanning =
        file("hspan.csv", std::string(10, '\n') + HEADER_FIXED + ",\"Message:a\n\nb\"\n" + "x\n");
    list.reset(server_names_create_from_csv(header_spanning.c_str(), 8));
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->names[0], "a\n\nb");
}

TEST_F(ImportTest, FileWithoutACsvHeaderGivesAnEmptyList)
{
    // The header of the flat form: the server stands in a column of each record, so there are no
    // names to gain from the headings. The list is empty as for an unknown file, and the form is
    // what tells the two apart.
    const std::string flat = "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n";
    const std::vector<std::pair<std::string, altio_csv_form>> cases = {
        {"", altio_csv_form::none},
        {"# only a comment\n\nplain\n", altio_csv_form::none},
        // A header inside a quoted field is no header.
        {"\"x\n" + header({"a"}) + "\"\n", altio_csv_form::none},
        {flat, altio_csv_form::flat},
        {"\xEF\xBB\xBF" "Type,Time,RawTime,ServerName,ModuleName,EventID,Message\r\n", altio_csv_form::flat},
    };
    for (const auto &[text, want] : cases) {
        std::string path = file("none.csv", text);
        // Starts as the one form that no case expects.
        altio_csv_form form = altio_csv_form::per_server;
        names_ptr list(server_names_create_from_csv(path.c_str(), 8, &form));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(form, want);
    }
}

// A missing path and a maximum below 1 are refused, as are a file that cannot be opened and one
// that cannot be read. All give null, so an empty list stays reserved for a file that was read and
// has no server headings.
TEST_F(ImportTest, HeaderArgumentErrors)
{
    std::string path = file("h.csv", header({"a"}));
    EXPECT_EQ(server_names_create_from_csv(nullptr, 8), nullptr);
    EXPECT_EQ(server_names_create_from_csv(path.c_str(), 0), nullptr);
    EXPECT_EQ(server_names_create_from_csv(path.c_str(), -1), nullptr);
    std::string missing = inst_.path("data/missing.csv");
    EXPECT_EQ(server_names_create_from_csv(missing.c_str(), 8), nullptr);
    // 2 is ENOENT on Linux.
    EXPECT_FALSE(vektest::lines_with(log(), "fopen(" + missing + ") failed(2)").empty());
    // A directory opens but cannot be read.
    EXPECT_EQ(server_names_create_from_csv(inst_.path("log").c_str(), 8), nullptr);
    // 21 is EISDIR on Linux. Without the check after reading, a directory would look like an empty
    // file and give an empty list.
    EXPECT_FALSE(vektest::lines_with(log(), "fgets(" + inst_.path("log") + ") failed(21)").empty());
}

TEST_F(ImportTest, LongServerNameIsKeptWholeInTheList)
{
    // Two lengths for two limits: 70 is past the 64 bytes an alert keeps of a server name, and
    // 4000 is still accepted in a heading, where the 5000 of the refusals above are not.
    std::string name(70, 's');
    std::string longest(4000, 'l');
    std::string path =
        file("n.csv", header({"a", name, longest}) + record("Error", raw_time(1), "m", "1", 1, 3, "hello"));
    names_ptr list(server_names_create_from_csv(path.c_str(), 8));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    EXPECT_EQ(std::string(list->names[1]), name);
    EXPECT_EQ(std::string(list->names[2]), longest);

    int32_t count = -1;
    altio_import_report report;
    // The list is passed on as it was read from the file, so the record is matched by its column
    // and the long name is cut when the alert is stored, not before.
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(10, &count, path.c_str(), list.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(alerts.get()[0].server_name), name.substr(0, 64));
    EXPECT_STREQ(alerts.get()[0].message, "hello");
    // A server name that does not fit counts as a cut like one of the record's own fields.
    EXPECT_EQ(report.cut, 1);
    EXPECT_STREQ(report.cut_what, "its server name holds 70 bytes, 64 are kept");
}

// ---------------------------------------------------------------------------
// Records

TEST_F(ImportTest, RecordFieldsAndServerOfTheFilledColumn)
{
    // By line: 1 the comment, 2 the header, 3 empty, 4 to 7 the records that are read, 8 the
    // record without a column, 9 the line that is no record. The first record has different texts
    // in Time and RawTime, which shows that raw_time is filled from the latter.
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
    altio_import_report report;
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(1000, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    // Six records are in the file and two of them cannot be read.
    ASSERT_EQ(count, 4);
    const alert_record *a = alerts.get();

    // Numbers are given to the alerts in file order, starting at 0.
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
    // A type that is not known does not keep a record out; it is stored with the code "-1".
    EXPECT_STREQ(a[3].type, "-1");
    EXPECT_EQ(a[3].number, 3);

    // Bytes after every text field stay zero, as in records from the alert log.
    for (int i = 0; i < count; ++i) {
        // The record is looked at byte by byte, because a string comparison stops at the closing
        // zero and would not show leftovers of a longer text behind it.
        const auto *bytes = reinterpret_cast<const unsigned char *>(&a[i]);
        for (size_t off = offsetof(alert_record, reserved); off < offsetof(alert_record, raw_time); ++off)
            ASSERT_EQ(bytes[off], 0);
        for (size_t off = offsetof(alert_record, message) + strlen(a[i].message); off < sizeof(alert_record);
             ++off)
            ASSERT_EQ(bytes[off], 0) << "record " << i << " offset " << off;
    }

    // The record without a filled column and the line that is no record
    // are counted, logged and left out.
    EXPECT_EQ(report.form, altio_csv_form::per_server);
    // The count covers both records, while the line and the reason are those of the first one.
    EXPECT_EQ(report.unread, 2);
    EXPECT_EQ(report.unread_line, 8);
    EXPECT_STREQ(report.unread_why, "no message column is filled, so its server is not known");
    EXPECT_EQ(vektest::lines_with(log(), "record not read. line_no: 8, reason: no message column is filled").size(),
              1u);
    EXPECT_EQ(vektest::lines_with(log(), "record not read. line_no: 9, reason: it has 1 fields where 8 belong, "
                                         "record: a line of its own")
                  .size(),
              1u);
    // These numbers are of records found, not of alerts made: the two unread ones are among the 6.
    // The line after it in the log gives the split of 4 read and 2 not read.
    EXPECT_FALSE(vektest::lines_with(log(),
                                     "csv_record_num: 6, required_alert_num: 1000, actual_alert_num: 6, "
                                     "skip_num: 0")
                     .empty());
    EXPECT_FALSE(vektest::lines_with(log(), "csv_form: csv, read: 4, not_read: 2, cut: 0").empty());
    // Leaving out single records is no error, so the import succeeds and nothing is logged at that
    // level.
    EXPECT_TRUE(errors().empty());
}

// Which column a record belongs to: the one with text or quoted and empty; a
// column left empty without quotes is no column.
TEST_F(ImportTest, MessageColumns)
{
    // With a server given, message is the text expected in the alert; with a null server it is the
    // reason expected in the report.
    struct column_case {
        const char *name;
        std::string columns;  // the text after EventID
        const char *server;   // null: not read
        const char *message;
    };
    // Three columns belong after the event id, so two commas are right: ,"x" has one and makes 5 +
    // 2 = 7 fields, ,"x",, has three and makes 9. The number of fields is what is reported there,
    // even though just one column has text. In the other refusals the number counts columns with
    // text and quoted empty ones together, and the wording changes to "quoted and empty" where
    // none has text.
    const std::vector<column_case> cases = {
        {"text in the second", ",\"x\",", "b", "x"},
        {"unquoted text", ",x y,", "b", "x y"},
        {"quoted and empty: an empty message", ",,\"\"", "c", ""},
        // A quoted empty column holds a message of its own, so a record with
        // one beside text names two servers.
        {"text beside a quoted empty column", "\"\",\"x\",", nullptr,
         "2 message columns are filled, so its server is not known"},
        {"text beside quoted empty columns", "\"\",\"x\",\"\"", nullptr,
         "3 message columns are filled, so its server is not known"},
        {"all empty", ",,", nullptr, "no message column is filled, so its server is not known"},
        {"two with text", "\"x\",,\"y\"", nullptr, "2 message columns are filled, so its server is not known"},
        {"two quoted and empty", "\"\",,\"\"", nullptr,
         "2 message columns are quoted and empty, so its server is not known"},
        {"a column too many", ",\"x\",,", nullptr, "it has 9 fields where 8 belong"},
        {"a column too few", ",\"x\"", nullptr, "it has 7 fields where 8 belong"},
    };
    names_ptr names = names_of({"a", "b", "c"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The line ends in the comma after the event id, so the case supplies the message columns
        // and the commas between them.
        std::string line = "\"Error\",\"" + raw_time(1) + "\",\"" + raw_time(1) + "\",\"m\",\"1\"," + c.columns;
        std::string path = file("c.csv", header({"a", "b", "c"}) + line + "\n");
        int32_t count = -1;
        altio_import_report report;
        alerts_ptr alerts(altio_raw_alerts_get_from_csv(10, &count, path.c_str(), names.get(), &report));
        ASSERT_NE(alerts, nullptr);
        if (c.server != nullptr) {
            ASSERT_EQ(count, 1);
            EXPECT_STREQ(alerts.get()[0].server_name, c.server);
            EXPECT_STREQ(alerts.get()[0].message, c.message);
            EXPECT_EQ(report.unread, 0);
        } else {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(report.unread, 1);
            EXPECT_EQ(report.unread_line, 2);
            EXPECT_STREQ(report.unread_why, c.message);
        }
    }
}

TEST_F(ImportTest, UnreadRecords)
{
    const std::string t = raw_time(1);
    struct unread_case {
        const char *name;
        std::string line;
        std::string why;
    };
    // The time too long has seven digits put behind a text that already ends in .001, which makes
    // ten digits of a second where nine are the most that is read. The one too short is cut after
    // the minutes, as 2024/05/01 10:00.
    const std::vector<unread_case> cases = {
        {"impossible shape of a time", record("Error", "2024.05.01 10:00:00.000", "m", "1", 0, 1, "x"),
         "its RawTime \"2024.05.01 10:00:00.000\" is no valid time"},
        {"a time too long", record("Error", t + "4567890", "m", "1", 0, 1, "x"),
         "its RawTime \"" + t + "4567890\" is no valid time"},
        {"a time too short", record("Error", t.substr(0, 16), "m", "1", 0, 1, "x"),
         "its RawTime \"" + t.substr(0, 16) + "\" is no valid time"},
        {"a date of unknown order", record("Error", "05/01/2024 10:00", "m", "1", 0, 1, "x"), "date order unknown"},
        {"an empty line of blanks", "   \n", "it has 1 fields where 6 belong"},
        {"a quote open to the end", "\"Error\",\"" + t + "\",\"" + t + "\",\"m\",\"1\",\"open\nto the end",
         "a quoted field that begins in it is not closed before the end of the file"},
    };
    names_ptr names = names_of({"a"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file("u.csv", header({"a"}) + record("Error", t, "m", "1", 0, 1, "before") + c.line);
        int32_t count = -1;
        altio_import_report report;
        alerts_ptr alerts(altio_raw_alerts_get_from_csv(10, &count, path.c_str(), names.get(), &report));
        ASSERT_NE(alerts, nullptr);
        EXPECT_EQ(count, 1);
        EXPECT_STREQ(alerts.get()[0].message, "before");
        EXPECT_EQ(report.unread, 1);
        EXPECT_EQ(report.unread_line, 3);
        EXPECT_EQ(std::string(report.unread_why), c.why);
    }

    // Records before the header have no columns to be read by.
    std::string path = file("early.csv", record("Error", t, "m", "1", 0, 1, "early") + header({"a"}) +
                                             record("Error", t, "m", "2", 0, 1, "late"));
    // The same record is put before and after the header. The early one is counted as unread
    // instead of being matched to columns announced later.
    int32_t count = -1;
    altio_import_report report;
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(10, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(alerts.get()[0].message, "late");
    EXPECT_EQ(report.unread, 1);
    EXPECT_STREQ(report.unread_why, "it comes before the file's header");
}

// The forms of Time and RawTime: the exports' own, and those a spreadsheet
// or Python saves again. RawTime is stored in the exports' form, so that the
// writers and the time correction read it as ever; an offset gives the
// instant the record names, RawTime's before Time's. A date whose day and
// month could be either way round is not guessed.
struct time_form_case {
    std::string raw;
    std::string time;     // the Time beside it
    std::string stored;   // the RawTime stored; empty: the record is not read
    std::string instant;  // the instant given, as a UTC time string; empty: none
    uint8_t flags;
    std::string why;      // of a record not read
};

// A case whose Time repeats its RawTime. With an offset in both, the flag expected is RawTime's
// alone, as Time's offset is not needed then.
time_form_case reads(const std::string &raw, const std::string &stored, const std::string &instant = "",
                     uint8_t flags = 0)
{
    return {raw, raw, stored, instant, flags, ""};
}

// A case where the two differ, to see which one gives the instant. With RawTime 07:50:06Z and Time
// 09:50:06+01:00, which is 08:50:06 in UTC, the instant is 07:50:06.
time_form_case reads_beside(const std::string &raw, const std::string &time, const std::string &stored,
                            const std::string &instant = "", uint8_t flags = 0)
{
    return {raw, time, stored, instant, flags, ""};
}

// The empty stored time marks the case as one that must not be read. Without a reason of its own
// it expects the general one, which quotes the RawTime as it stands in the file.
time_form_case refused(const std::string &raw, const std::string &why = "")
{
    return {raw, raw, "", "", 0, why.empty() ? "its RawTime \"" + raw + "\" is no valid time" : why};
}

TEST_F(ImportTest, TimeForms)
{
    const std::string S = "2026/12/16 07:50:06.000";  // a stored time
    // Digits past the milliseconds are dropped and not rounded: .999999999 is stored as .999, so
    // no second is carried over. An instant is the wall clock minus its offset, and may fall on
    // another day: 00:00:00 on 1 March 1890 with +00:53:28 is 23:06:32 on 28 February. An offset
    // in Time that is out of range, such as +24:00, gives no instant, yet the record is read.
    const std::vector<time_form_case> cases = {
        // The exports' form, and its fields as spreadsheets and Python write them.
        reads("2026/12/16 07:50:06.123", "2026/12/16 07:50:06.123"),
        reads("2026-12-16 07:50:06.123", "2026/12/16 07:50:06.123"),
        reads("2026-12-16T07:50:06.123", "2026/12/16 07:50:06.123"),
        reads("2026-12-16 07:50:06", S),
        reads("2026/12/16 07:50:06", S),
        reads("2026-12-16 07:50:06.5", "2026/12/16 07:50:06.500"),
        reads("2026-12-16 07:50:06.05", "2026/12/16 07:50:06.050"),
        reads("2026-12-16T07:50:06.123000", "2026/12/16 07:50:06.123"),
        reads("2026-12-16 07:50:06.123456789", "2026/12/16 07:50:06.123"),
        reads("2026-12-16T07:50:06.999999999", "2026/12/16 07:50:06.999"),
        reads("2024-02-29 23:59:59", "2024/02/29 23:59:59.000"),
        reads("0001-01-01 00:00:00", "0001/01/01 00:00:00.000"),
        reads("9999-12-31T23:59:59.999", "9999/12/31 23:59:59.999"),
        // An offset: the wall clock as written is stored, the instant given.
        reads("2026-12-16T07:50:06.123Z", "2026/12/16 07:50:06.123", "2026/12/16 07:50:06.123", ALTIO_HINT_RAW),
        reads("2026-12-16t07:50:06z", S, S, ALTIO_HINT_RAW),
        reads("2026-12-16T08:50:06.123+01:00", "2026/12/16 08:50:06.123", "2026/12/16 07:50:06.123",
              ALTIO_HINT_RAW),
        reads("2026-12-16T02:50:06-05:00", "2026/12/16 02:50:06.000", S, ALTIO_HINT_RAW),
        reads("2026-12-15T22:20:06-09:30", "2026/12/15 22:20:06.000", S, ALTIO_HINT_RAW),
        reads("2026-12-16T13:20:06+0530", "2026/12/16 13:20:06.000", S, ALTIO_HINT_RAW),
        reads("2026-12-16T09:50:06+02", "2026/12/16 09:50:06.000", S, ALTIO_HINT_RAW),
        reads("2026-12-16T07:50:06-00:00", S, S, ALTIO_HINT_RAW),
        reads("1890-03-01T00:00:00+00:53:28", "1890/03/01 00:00:00.000", "1890/02/28 23:06:32.000",
              ALTIO_HINT_RAW),
        reads("2026-01-01T00:30:00.5+01:00", "2026/01/01 00:30:00.500", "2025/12/31 23:30:00.500", ALTIO_HINT_RAW),
        reads("2026/12/16 08:50:06.123+01:00", "2026/12/16 08:50:06.123", "2026/12/16 07:50:06.123",
              ALTIO_HINT_RAW),
        // Time is read for its offset only, and never keeps a record out.
        reads_beside(S, "2026-12-16T08:50:06.250+01:00", S, "2026/12/16 07:50:06.250", ALTIO_HINT_TIME),
        reads_beside(S, "2026/12/16 07:50:06.250Z", S, "2026/12/16 07:50:06.250", ALTIO_HINT_TIME),
        reads_beside("2026-12-16T07:50:06Z", "2026-12-16T09:50:06.000+01:00", S, S, ALTIO_HINT_RAW),
        reads_beside(S, "2026/12/16 07:50:06.250", S),
        reads_beside(S, "16.12.2026 08:50", S),
        reads_beside(S, "", S),
        reads_beside(S, "2026-12-16T08:50:06+24:00", S),
        reads_beside(S, "2026-13-16T08:50:06+01:00", S),
        // Day and month either way round: not guessed.
        refused("12/16/2026 7:50", "date order unknown"),
        refused("16.12.2026 07:50", "date order unknown"),
        refused("16/12/2026", "date order unknown"),
        refused("16-12-2026 07:50:06", "date order unknown"),
        refused("1/2/2026 07:50:06", "date order unknown"),
        refused("26-12-16 07:50:06", "date order unknown"),
        refused("16.12.26T07:50", "date order unknown"),
        // No time of the calendar, or no form read.
        refused("2026/16/12 07:50:06.000"),
        refused("2026-13-01 00:00:00"),
        refused("2026-00-01 00:00:00"),
        refused("2026-02-29 00:00:00"),
        refused("2026-04-31 00:00:00"),
        refused("0000-12-16 07:50:06"),
        refused("2026-12-16 24:00:00"),
        refused("2026-12-16 07:60:00"),
        refused("2026-12-16 07:50:60"),
        refused("2026-12-16 07:50"),
        refused("2026-12-16"),
        refused("2026-12-16 7:50:06"),
        refused("2026-1-16 07:50:06"),
        refused("2026-12/16 07:50:06"),
        refused("2026.12.16 07:50:06"),
        refused("2026-12-16  07:50:06"),
        refused("2026-12-16_07:50:06"),
        refused("2026-12-16 07:50:06."),
        refused("2026-12-16 07:50:06.1234567890"),
        refused("2026-12-16 07:50:06,123"),
        refused("2026-12-16 07:50:06 "),
        refused(" 2026-12-16 07:50:06"),
        refused("2026-12-16T07:50:06+24:00"),
        refused("2026-12-16T07:50:06+01:60"),
        refused("2026-12-16T07:50:06+01:00:60"),
        refused("2026-12-16T07:50:06+1"),
        refused("2026-12-16T07:50:06+010"),
        refused("2026-12-16T07:50:06+01:0"),
        refused("2026-12-16T07:50:06+0100:00"),
        refused("2026-12-16T07:50:06+01:00:00:00"),
        refused("2026-12-16T07:50:06 +01:00"),
        refused("2026-12-16T07:50:06ZZ"),
        refused("2026-12-16T07:50:06UTC"),
        refused("2026/12/16 07:50:06.12x"),
        refused(""),
    };
    names_ptr names = names_of({"a"});
    for (const auto &c : cases) {
        // Each case runs through both csv forms, since a time must be read alike in either.
        for (bool flat : {false, true}) {
            SCOPED_TRACE("RawTime [" + c.raw + "], Time [" + c.time + "]" + (flat ? " in csv2" : " in csv"));
            std::string line = "\"Error\",\"" + c.time + "\",\"" + c.raw + "\",";
            // The flat form has the server between RawTime and the module name; in the other one
            // the server follows from the column of the message.
            line += flat ? "\"a\",\"m\",\"1\",\"x\"\n" : "\"m\",\"1\",\"x\"\n";
            std::string path = file("t.csv", (flat ? "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\","
                                                     "\"EventID\",\"Message\"\n"
                                                   : header({"a"})) +
                                                 line);
            altio_import_report report;
            // The store is kept here instead of being turned into records, because the instant and
            // the flags are read from its alerts. No count is asked for, so null is passed and the
            // store's own count is used.
            std::unique_ptr<altio_store, decltype(&altio_store_free)> store(
                altio_raw_alerts_get_from_csv(10, nullptr, path.c_str(), names.get(), &report), altio_store_free);
            ASSERT_NE(store, nullptr);
            if (c.stored.empty()) {
                EXPECT_EQ(store->count(), 0);
                EXPECT_EQ(report.unread, 1);
                EXPECT_EQ(std::string(report.unread_why), c.why);
                // There is no alert to look at in a refused case.
                continue;
            }
            ASSERT_EQ(store->count(), 1) << report.unread_why;
            EXPECT_EQ(report.unread, 0);
            const altio_alert &a = store->alerts()[0];
            // Built from pointer and size, so the comparison covers exactly the bytes the alert
            // claims as its time.
            EXPECT_EQ(std::string(a.raw_time(), a.raw_time_size()), c.stored);
            // Without an offset the record names no instant, and the alert has to say so instead
            // of taking the wall clock for UTC.
            int64_t instant = ALTIO_NO_TIME;
            if (!c.instant.empty()) {
                ASSERT_TRUE(base_time_parse(c.instant.c_str(), &instant));
            }
            EXPECT_EQ(a.ms, instant);
            EXPECT_EQ(a.flags, c.flags);
        }
    }
}

TEST_F(ImportTest, FieldsAreCutToTheirPlaces)
{
    // Each length is over the room of its field: 40 bytes for 31, 600 for 511, and 9 and 8 digits
    // of the event id for 7.
    std::string module(40, 'm');
    std::string raw = "2024/05/01 10:00:00.123";
    std::string message(600, 'x');
    std::string path =
        file("cut.csv", header({"a"}) + record("Error", raw, "m", "7", 0, 1, "y") +
                            record("Error", raw, module, "123456789", 0, 1, message) +
                            record("Error", raw, "m", "12345678", 0, 1, "z"));
    names_ptr names = names_of({"a"});
    int32_t count = 0;
    altio_import_report report;
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(10, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::string(alerts.get()[1].module_name), module.substr(0, 31));
    // The time beside the cut fields is kept whole, so a cut in one field does not reach into its
    // neighbour.
    EXPECT_EQ(std::string(alerts.get()[1].raw_time), raw);
    EXPECT_STREQ(alerts.get()[1].event_id, "1234567");
    EXPECT_EQ(std::string(alerts.get()[1].message), message.substr(0, 511));
    EXPECT_STREQ(alerts.get()[2].event_id, "1234567");

    // Each record is counted once, each field logged.
    EXPECT_EQ(report.cut, 2);
    EXPECT_EQ(report.cut_line, 3);
    EXPECT_STREQ(report.cut_what, "its ModuleName holds 40 bytes, 31 are kept");
    for (const char *line : {"field cut. line_no: 3, field: ModuleName, length: 40, kept: 31",
                             "field cut. line_no: 3, field: EventID, length: 9, kept: 7",
                             "field cut. line_no: 3, field: message, length: 600, kept: 511",
                             "field cut. line_no: 4, field: EventID, length: 8, kept: 7"})
        EXPECT_EQ(vektest::lines_with(log(), line).size(), 1u) << line;
}

TEST_F(ImportTest, KeepsTheLastRecordsPastTheMaximum)
{
    std::string text = header({"a", "b"});
    for (int i = 1; i <= 1500; ++i) {
        // A comment, an empty line and a repeated header come before every hundredth record. None
        // of them may be counted as a record, or the number skipped would be wrong and the window
        // would move.
        if (i % 100 == 0)
            text += "# checkpoint " + std::to_string(i) + "\n\n" + header({"a", "b"});
        // Every seventh message runs over two lines.
        std::string msg = "msg " + std::to_string(i) + (i % 7 == 0 ? "\nsecond line" : "");
        // Even numbers go to the first server and odd ones to the second, so the server can be
        // worked out again from the number when checking.
        text += record("Information", raw_time(i), "m", std::to_string(i), i % 2, 2, msg);
    }
    std::string path = file("many.csv", text);
    names_ptr names = names_of({"a", "b"});
    int32_t count = 0;
    alerts_ptr alerts = import(path, names.get(), 1000, &count);
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 1000);
    for (int k = 0; k < 1000; ++k) {
        const alert_record &a = alerts.get()[k];
        // 1500 records less the 1000 asked for leaves 500 to skip, so the first one kept is number
        // 501 of the file. The alerts are numbered from 0 all the same. Messages over two lines
        // check that records are skipped, not lines.
        int i = 501 + k;
        ASSERT_EQ(a.number, k);
        ASSERT_EQ(std::string(a.event_id), std::to_string(i));
        ASSERT_EQ(std::string(a.message), "msg " + std::to_string(i) + (i % 7 == 0 ? "\nsecond line" : ""));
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
    // The count is written, not left at 1000 from the import before.
    EXPECT_EQ(count, 0);
}

// The trace-log lines of the record count and about single records, in
// their order, without the time stamp and the process id: level, function,
// source position and text.
std::vector<std::string> record_lines(const std::string &log)
{
    std::vector<std::string> out;
    // The function name picks the lines of the importer from a log that other code writes to as
    // well.
    for (const std::string &line : vektest::lines_with(log, "altio_raw_alerts_get_from_csv"))
        for (const char *needle : {"record not read.", "field cut.", "csv_record_num:"})
            if (line.find(needle) != std::string::npos)
                out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

// A file that fits within the maximum is read in one pass and one past it in
// two; the trace log tells the same either way: the record count first, then
// one line per record left out or cut, each as the two passes write it,
// within the limit of such lines, and no line is written twice.
TEST_F(ImportTest, RecordLinesFollowTheCountInOneOrTwoPasses)
{
    std::string text = header({"a", "b"}) + record("Information", raw_time(1), "m", "1", 0, 2, "passed over") +
                       "a line of its own\n" +
                       record("Warning", raw_time(2), std::string(40, 'M'), "2", 1, 2, "module cut") +
                       record("Error", raw_time(3), "m", "3", 0, 2, "kept");
    std::string path = file("lines.csv", text);
    names_ptr names = names_of({"a", "b"});
    int32_t count = 0;

    // The maximum equals the number of records, which is the largest file still read in one pass.
    // Three alerts come of it, as the maximum counts the unread record too.
    alerts_ptr alerts = import(path, names.get(), 4, &count);
    ASSERT_NE(alerts, nullptr);
    EXPECT_EQ(count, 3);
    std::string one = log();
    // Checked first because find gives the largest value when nothing is found, and the comparison
    // after it would then hold for a missing line.
    ASSERT_NE(one.find("record not read. line_no: 3"), std::string::npos);
    EXPECT_LT(one.find("csv_record_num: 4, required_alert_num: 4, actual_alert_num: 4, skip_num: 0"),
              one.find("record not read. line_no: 3"));
    EXPECT_LT(one.find("record not read. line_no: 3"),
              one.find("field cut. line_no: 4, field: ModuleName, length: 40, kept: 31"));

    // One less than there are records, so the first is passed over and the second pass runs. The
    // last three records give two alerts, the unread line being one of them.
    alerts = import(path, names.get(), 3, &count);
    ASSERT_NE(alerts, nullptr);
    EXPECT_EQ(count, 2);
    // The log was not emptied, so the lines of the second import are those after the length it had
    // before.
    std::string two = log().substr(one.size());
    std::vector<std::string> in_one = record_lines(one);
    std::vector<std::string> in_two = record_lines(two);
    // One line for the count, one for the unread record and one for the cut field. A line written
    // in both passes would make four.
    ASSERT_EQ(in_one.size(), 3u);
    ASSERT_EQ(in_two.size(), 3u);
    EXPECT_NE(in_two[0].find("csv_record_num: 4, required_alert_num: 3, actual_alert_num: 3, skip_num: 1"),
              std::string::npos);
    // The texts are equal down to the source position, so both ways have to log through the same
    // statement.
    EXPECT_EQ(in_one[1], in_two[1]);
    EXPECT_EQ(in_one[2], in_two[2]);
    EXPECT_LT(two.find("csv_record_num:"), two.find("record not read."));

    // Three thousand records that cannot be read: the pass writes the lines
    // its limit leaves room for (the first hundred of the run, less those
    // written above) and counts the others, after the record count still.
    std::string bad = header({"a", "b"});
    // Each line gets its own number and 600 bytes more, so the messages differ from one another
    // and are long.
    for (int i = 0; i < 3000; ++i)
        bad += "not a record " + std::to_string(i) + std::string(600, 'x') + "\n";
    bad += record("Error", raw_time(4), "m", "4", 1, 2, "the one alert");
    std::string many = file("many-bad.csv", bad);
    size_t before = log().size();
    alerts = import(many, names.get(), 5000, &count);
    ASSERT_NE(alerts, nullptr);
    EXPECT_EQ(count, 1);
    // The line with the number of messages left out is written by this call, so it has to come
    // before the log is read.
    alttrace_log_limits_flush();
    std::string three = log().substr(before);
    // The full stop in the searched text keeps the closing line out of the count, since that one
    // goes on with a colon.
    const size_t written = vektest::lines_with(three, "record not read.").size();
    // A range and not a fixed number: earlier imports in this test have already used some of the
    // hundred. The number left out is then worked out from what was written, so the two must add
    // up to 3000.
    EXPECT_GT(written, 90u);
    EXPECT_LE(written, 100u);
    EXPECT_EQ(vektest::lines_with(three, "record not read: " + std::to_string(3000 - written) +
                                             " more lines of this kind left out")
                  .size(),
              1u)
        << three;
    EXPECT_EQ(vektest::lines_with(three, "csv_record_num: 3001, required_alert_num: 5000, actual_alert_num: 3001, "
                                         "skip_num: 0")
                  .size(),
              1u);
    EXPECT_LT(three.find("csv_record_num:"), three.find("record not read."));
}

// A file with a header and nothing after it is a valid export of no alerts, so the import succeeds
// with 0, unlike a file without a header, which is refused.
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

// A file saved again by a spreadsheet or on Windows: a byte-order mark, CR LF
// at every line end (inside quoted fields too), quotes only where needed.
TEST_F(ImportTest, SavedAgainElsewhereReadsTheSame)
{
    std::vector<std::string> servers = {"a", "b", "c"};
    std::string ours = "# comment\n" + header(servers);
    std::string saved =
        "\xEF\xBB\xBF# comment\r\nType,Time,RawTime,ModuleName,EventID,Message:a,Message:b,Message:c\r\n";
    // Builds the same twenty alerts twice. Every fourth has a message with a line break, a comma
    // and quotes, which needs quoting in both files; the others stand without quotes in the saved
    // one.
    for (int i = 0; i < 20; ++i) {
        std::string msg = i % 4 == 0 ? "two\nlines, and \"quotes\"" : "m " + std::to_string(i);
        std::string doubled = i % 4 == 0 ? "two\nlines, and \"\"quotes\"\"" : msg;
        ours += record("Warning", raw_time(i), "mod", std::to_string(i), i % 3, 3, doubled);
        std::string cols;
        for (int j = 0; j < 3; ++j) {
            cols += ",";
            // Inside the quoted field the saved file has CR LF where ours has LF. The reader has
            // to turn it into LF, or the stored messages would differ by a byte.
            if (j == i % 3)
                cols += i % 4 == 0 ? "\"two\r\nlines, and \"\"quotes\"\"\"" : msg;
        }
        // The times stand here without quotes, and the blank between date and time has to survive
        // that.
        saved += "Warning," + raw_time(i) + "," + raw_time(i) + ",mod," + std::to_string(i) + cols + "\r\n";
    }
    names_ptr names = names_of(servers);
    int32_t n_ours = 0, n_saved = 0;
    alerts_ptr from_ours = import(file("ours.csv", ours), names.get(), 100, &n_ours);
    alerts_ptr from_saved = import(file("saved.csv", saved), names.get(), 100, &n_saved);
    ASSERT_NE(from_ours, nullptr);
    ASSERT_NE(from_saved, nullptr);
    ASSERT_EQ(n_ours, 20);
    ASSERT_EQ(n_saved, 20);
    // Whole records are compared, with the bytes behind each text, so the two files must lead to
    // identical memory and not just to equal strings.
    EXPECT_EQ(memcmp(from_ours.get(), from_saved.get(), 20 * sizeof(alert_record)), 0);
    EXPECT_STREQ(from_saved.get()[4].message, "two\nlines, and \"quotes\"");
    // Record 4 is in column 4 % 3 = 1, the second server, and has one of the two-line messages.
    EXPECT_STREQ(from_saved.get()[4].server_name, "b");
}

TEST_F(ImportTest, Csv2RecordsNameTheirServers)
{
    const std::string t = raw_time(1);
    // The server is a field of its own here, and an empty message is still a message, because
    // there is no choice of columns to settle.
    auto flat = [&t](const std::string &server, const std::string &msg) {
        return "\"Information\",\"" + t + "\",\"" + t + "\",\"" + server + "\",\"mod\",\"1\",\"" + msg + "\"\n";
    };
    std::string text = "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n" +
                       flat("srv2", "first") + flat("SRV1", "") + flat("node9", "not configured") +
                       flat(std::string(70, 's'), "long") + flat("srv1", "two\nlines");
    std::string path = file("flat.csv", text);
    names_ptr names = names_of({"srv1", "srv2"});
    int32_t count = -1;
    altio_import_report report;
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(100, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(report.form, altio_csv_form::flat);
    EXPECT_STREQ(alerts.get()[0].server_name, "srv2");
    EXPECT_STREQ(alerts.get()[0].message, "first");
    // The name as the file has it: the list matches it without regard to case.
    EXPECT_STREQ(alerts.get()[1].server_name, "SRV1");
    EXPECT_STREQ(alerts.get()[1].message, "");
    EXPECT_STREQ(alerts.get()[2].message, "two\nlines");
    // The name of 70 bytes is refused as unknown and not cut to fit: the server has to be found in
    // the list before anything is stored.
    EXPECT_EQ(report.unread, 2);
    EXPECT_EQ(report.unread_line, 4);
    EXPECT_STREQ(report.unread_why, "its server \"node9\" is not in the configuration (/root/server)");
    EXPECT_EQ(vektest::lines_with(log(), "record not read. line_no: 5, reason: its server \"sss").size(), 1u);
}

TEST_F(ImportTest, OtherFormatsAreRefused)
{
    const std::string raw = raw_time(1);
    // The tab-separated and json texts are proper exports of alerts in other formats, so what
    // refuses them is the missing csv header and not damaged data. One heading too many also makes
    // the flat header unknown.
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"tsv",
         "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:a\nError\t" + raw + "\t" + raw + "\tm\t1\tx\n"},
        {"tsv2", "Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n"
                 "Error\t" +
                     raw + "\t" + raw + "\ta\tm\t1\tx\n"},
        {"json", "{\"Type\":\"Error\",\"Time\":\"" + raw + "\",\"RawTime\":\"" + raw +
                     "\",\"ServerName\":\"a\",\"ModuleName\":\"m\",\"EventID\":\"1\",\"Message\":\"x\"}\n"},
        {"csv2 header with a column more",
         "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\",\"X\"\n"},
        {"empty file", ""},
    };
    names_ptr names = names_of({"a"});
    for (const auto &[name, text] : cases) {
        SCOPED_TRACE(name);
        std::string path = file("other.csv", text);
        names_ptr list(server_names_create_from_csv(path.c_str(), 8));
        ASSERT_NE(list, nullptr);
        // The header reader leaves the decision to its caller by giving an empty list; the
        // importer is the one that logs the error.
        EXPECT_EQ(list->count, 0);
        // A value the importer would not produce here, to show that a refused file leaves the
        // count untouched.
        int32_t count = 77;
        EXPECT_EQ(import(path, names.get(), 1000, &count), nullptr);
        EXPECT_EQ(count, 77);
        auto lines = errors();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("unsupported file specified"), std::string::npos);
    }
}

// Failures that come before any record is read give null and leave the count as it was.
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
    // The open succeeded, so the failure shows up in the stream's error state after the first
    // read. If it were not looked at, the directory would pass for a file with no records.
    EXPECT_FALSE(vektest::lines_with(log(), "ferror() found(21) after record count").empty());
}

// A sink that keeps what it is given, and fails when told to.
class vector_sink final : public altio_import_sink {
public:
    // Notes the number announced and answers as the test asked, so that a sink out of room can be
    // played through.
    bool reserve(int32_t count) override
    {
        reserved = count;
        return !fail_reserve;
    }
    bool take(const altio_import_alert &a) override
    {
        // The texts come as pointer and size, so they are copied by size into a string that
        // outlives the call.
        auto s = [](altio_text t) { return std::string(t.data, t.size); };
        // One string per alert, its fields joined by bars, which lets a whole import be compared
        // with a plain list.
        taken.push_back(std::string(a.type) + "|" + s(a.raw_time) + "|" + s(a.server_name) + "|" + s(a.module_name) +
                        "|" + s(a.event_id) + "|" + s(a.message));
        // The alert is kept before the answer is worked out. With fail_after at 1 the first alert
        // is in the list and the call still fails; a negative value means no failure.
        return fail_after < 0 || static_cast<int>(taken.size()) < fail_after;
    }
    // The limit in take counts the alerts held, so it starts afresh after this.
    void forget() override { taken.clear(); }

    // -1 stands for "not yet called", as 0 is a number that could be announced.
    int32_t reserved = -1;
    bool fail_reserve = false;
    int fail_after = -1;
    std::vector<std::string> taken;
};

TEST_F(ImportTest, SinkGetsEachAlertAndMayFail)
{
    std::string path = file("s.csv", header({"a", "b"}) + record("Error", raw_time(1), "m1", "1", 1, 2, "one") +
                                         record("Warning", raw_time(2), "m2", "2", 0, 2, "two") +
                                         record("Error", raw_time(3), "m3", "3", 0, 2, "three"));
    names_ptr names = names_of({"a", "b"});
    vector_sink sink;
    EXPECT_TRUE(altio_import_csv(2, path.c_str(), names.get(), sink, nullptr));
    // The number announced is that of the records to come after skipping: 3 in the file, 2 asked
    // for.
    EXPECT_EQ(sink.reserved, 2);
    EXPECT_EQ(sink.taken, (std::vector<std::string>{"2|" + raw_time(2) + "|a|m2|2|two",
                                                    "1|" + raw_time(3) + "|a|m3|3|three"}));

    vector_sink refusing;
    // A sink that cannot make room ends the import before the first alert is handed over.
    refusing.fail_reserve = true;
    EXPECT_FALSE(altio_import_csv(10, path.c_str(), names.get(), refusing, nullptr));
    EXPECT_TRUE(refusing.taken.empty());

    vector_sink failing;
    // The file has three records, so one alert taken shows that the import stops at the first
    // refusal and does not go on to the next record.
    failing.fail_after = 1;
    EXPECT_FALSE(altio_import_csv(10, path.c_str(), names.get(), failing, nullptr));
    EXPECT_EQ(failing.taken.size(), 1u);
}

// Time minus RawTime per server, for telling a corrected file.
TEST_F(ImportTest, ShiftsOfTheTimeColumn)
{
    // Unlike the general helper, this one takes Time and RawTime apart, since their difference is
    // what is measured.
    auto rec = [](const std::string &time, const std::string &raw, int column) {
        std::string r = "\"Error\",\"" + time + "\",\"" + raw + "\",\"m\",\"1\"";
        for (int j = 0; j < 4; ++j)
            r += j == column ? ",\"x\"" : ",";
        return r + "\n";
    };
    std::string path = file("shift.csv", header({"a", "b", "c", "d"}) +
                                             rec("2024/05/01 10:00:01.500", "2024/05/01 10:00:00.000", 0) +
                                             rec("2024/05/02 00:00:00.500", "2024/05/01 23:59:59.000", 0) +
                                             rec("2024/05/01 01:00:00.000", "2024/05/01 02:00:00.000", 1) +
                                             rec("2024/05/01 01:00:00.000", "2024/05/01 02:00:01.000", 1) +
                                             rec("2024/13/01 01:00:00.000", "2024/05/01 02:00:00.000", 1) +
                                             // Other forms count by the digits of their wall
                                             // clocks, an offset of Time's or RawTime's aside.
                                             rec("2024-05-01 10:00:01.5", "2024/05/01 10:00:00.000", 3) +
                                             rec("2024-05-01T10:00:01.500+09:00", "2024/05/01 10:00:00.000", 3) +
                                             rec("2024/05/01 10:00:01.500", "2024-05-01T10:00:00-05:00", 3) +
                                             rec("2024-05-01T10:00:01.500Z", "2024-05-01T10:00:00+01:00", 3) +
                                             rec("01.05.2024 10:00:09", "2024/05/01 10:00:00.000", 3));
    names_ptr names = names_of({"a", "b", "c", "d"});
    vector_sink sink;
    altio_import_report report;
    ASSERT_TRUE(altio_import_csv(10, path.c_str(), names.get(), sink, &report));
    // One entry per server of the list, in its order, including the server without records.
    ASSERT_EQ(report.shifts.size(), 4u);
    // Both differences are 1500 ms: 10:00:01.500 less 10:00:00.000, and 00:00:00.500 less
    // 23:59:59.000 of the day before. The second one goes wrong if the dates are not taken into
    // account.
    EXPECT_EQ(report.shifts[0].alerts, 2);
    EXPECT_EQ(report.shifts[0].first, 1500);
    EXPECT_TRUE(report.shifts[0].same);
    // A Time that is no time of the calendar is left out of the count.
    EXPECT_EQ(report.shifts[1].alerts, 2);
    // The first difference is minus one hour, or -3600000 ms. The second is a second more,
    // -3601000, and that clears the mark that all are the same.
    EXPECT_EQ(report.shifts[1].first, -3600000);
    EXPECT_FALSE(report.shifts[1].same);
    EXPECT_EQ(report.shifts[2].alerts, 0);
    // Five records belong to this server. The one whose Time has its day in front is not counted,
    // while the others all differ by 1500 ms on their wall clocks: 10:00:01.500+09:00 against
    // 10:00:00.000 counts as 1500, not as nine hours less.
    EXPECT_EQ(report.shifts[3].alerts, 4);
    EXPECT_EQ(report.shifts[3].first, 1500);
    EXPECT_TRUE(report.shifts[3].same);
    // A Time that cannot be used drops out of this count alone; its alert is imported.
    EXPECT_EQ(report.unread, 0);
}

// ---------------------------------------------------------------------------
// Hostile input: nothing may be read or written outside a buffer (run under
// AddressSanitizer), and memory stays bounded.

TEST_F(ImportTest, LongFieldsAreCutNotSplit)
{
    names_ptr names = names_of({"a"});
    std::string long_msg(5000, 'L');
    // A message that repeats quote, comma, quote, doubled as the writer
    // doubles them: one field all the same.
    std::string marked;
    // Seven bytes per turn, so the loop ends at 4501. Read back, each turn gives the five bytes
    // x","y, and the decoded message is still far longer than the place for it.
    while (marked.size() < 4500)
        marked += "x\"\",\"\"y";
    std::string text = header({"a"}) + record("Error", raw_time(1), "m", "1", 0, 1, long_msg) +
                       record("Error", raw_time(2), "m", "2", 0, 1, marked) +
                       record("Error", raw_time(3), "m", "3", 0, 1, "short");
    std::string path = file("long.csv", text);
    int32_t count = 0;
    altio_import_report report;
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(1000, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::string(alerts.get()[0].message), long_msg.substr(0, 511));
    // The first twelve bytes are two whole turns and the start of a third. A reader that took
    // quote, comma, quote for a field boundary would have ended the message after the first x.
    EXPECT_EQ(std::string(alerts.get()[1].message).substr(0, 12), "x\",\"yx\",\"yx\"");
    EXPECT_STREQ(alerts.get()[2].message, "short");
    EXPECT_EQ(report.cut, 2);
    // Too long is a cut and no reason to leave a record out; if a long field had been split, its
    // record would have had too many fields.
    EXPECT_EQ(report.unread, 0);
    EXPECT_TRUE(errors().empty());
}

TEST_F(ImportTest, OneMegabyteLine)
{
    names_ptr names = names_of({"a", "b"});
    std::string huge(1 << 20, 'q');
    // Puts quote, comma, quote in place of three bytes every 7000 bytes. The first stands at 3000,
    // well behind the 511 bytes a message keeps.
    for (size_t i = 3000; i < huge.size(); i += 7000)
        huge.replace(i, 3, "\",\"");
    std::string quoted_huge = huge;
    // Doubles each quote. The step of two goes past the pair just made; a step of one would find
    // the moved quote again and never end.
    for (size_t i = 0; (i = quoted_huge.find('"', i)) != std::string::npos; i += 2)
        quoted_huge.insert(i, 1, '"');
    // The raw line's quotes open and close fields of their own: a record
    // of many fields.
    std::string text = header({"a", "b"}) + record("Error", raw_time(1), "m", "1", 1, 2, quoted_huge) + huge +
                       "\"\n" + record("Warning", raw_time(2), "m", "2", 0, 2, "after");
    std::string path = file("huge.csv", text);

    // The maximum equals the number of servers, and the long lines after the header have no
    // bearing on it.
    names_ptr list(server_names_create_from_csv(path.c_str(), 2));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2);

    int32_t count = 0;
    altio_import_report report;
    // The maximum is far above the three records in the file, so all are read and none is passed
    // over.
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(1000000, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(alerts.get()[0].server_name, "b");
    EXPECT_EQ(std::string(alerts.get()[0].message), huge.substr(0, 511));
    EXPECT_STREQ(alerts.get()[1].message, "after");
    EXPECT_STREQ(alerts.get()[1].server_name, "a");
    EXPECT_EQ(report.unread, 1);
    EXPECT_EQ(report.unread_line, 3);
    // Five fixed fields and two message columns make seven. The number found is left open, as it
    // depends on how many separators went into the line.
    EXPECT_NE(std::string(report.unread_why).find(" fields where 7 belong"), std::string::npos) << report.unread_why;
    EXPECT_TRUE(errors().empty());

    // With a small maximum the records are passed over just as they were
    // counted.
    alerts.reset(altio_raw_alerts_get_from_csv(1, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(alerts.get()[0].message, "after");
    EXPECT_TRUE(errors().empty());
}

// A NUL byte ends every field of a record, as it ends the C string of one:
// the field is read up to it, and the record counts as one with a field cut,
// each such field logged with its reason. What follows a NUL in a time, a
// type or a csv2 server's name is no part of it either.
TEST_F(ImportTest, NulBytesEndTheirFieldsAndAreCountedAsCuts)
{
    // Built by length, because a string made from the literal would end before its first byte.
    const std::string nul(1, '\0');
    const std::string raw = raw_time(1);
    struct Case {
        const char *name;
        bool flat;
        std::string record;  // after the header
        // The time is a pointer into the string above, which has to outlive the table.
        const char *type, *raw_time, *module, *event_id, *server, *message;  // what is read
        std::vector<std::string> logged;  // the "field cut." lines, after "line_no: 2, field: "
    } cases[] = {
        {"message", false, record("Error", raw, "m", "1", 0, 1, "mes" + nul + "sage"), "1", raw.c_str(), "m", "1",
         "a", "mes", {"message, length: 8, kept: 3, reason: NUL byte"}},
        {"type and module", false, record("Warning" + nul + "x", raw, "m" + nul + "x", "2", 0, 1, "ok"), "2",
         raw.c_str(), "m", "2", "a", "ok",
         {"Type, length: 9, kept: 7, reason: NUL byte", "ModuleName, length: 3, kept: 1, reason: NUL byte"}},
        {"an unknown type before the NUL", false, record("Err" + nul + "or", raw, "m" + nul + "x", "2", 0, 1, "x"),
         "-1", raw.c_str(), "m", "2", "a", "x",
         {"Type, length: 6, kept: 3, reason: NUL byte", "ModuleName, length: 3, kept: 1, reason: NUL byte"}},
        {"a message of a NUL alone", false, record("Error", raw, "m", "3", 0, 1, nul), "1", raw.c_str(), "m", "3",
         "a", "", {"message, length: 1, kept: 0, reason: NUL byte"}},
        {"RawTime, and Time after it", false,
         "\"Error\",\"" + raw + nul + "zzz\",\"" + raw + nul + "\",\"m\",\"4\",\"ok\"\n", "1", raw.c_str(), "m",
         "4", "a", "ok",
         {"Time, length: 27, kept: 23, reason: NUL byte", "RawTime, length: 24, kept: 23, reason: NUL byte"}},
        {"a NUL past the place, which the cut to it leaves out", false,
         record("Error", raw, "m", "12345678" + nul, 0, 1, "ok"), "1", raw.c_str(), "m", "1234567", "a", "ok",
         {"EventID, length: 9, kept: 7"}},
        {"csv2 server name", true,
         "\"Error\",\"" + raw + "\",\"" + raw + "\",\"a" + nul + "junk\",\"m\",\"5\",\"ok\"\n", "1", raw.c_str(),
         "m", "5", "a", "ok", {"ServerName, length: 6, kept: 1, reason: NUL byte"}},
    };
    names_ptr names = names_of({"a"});
    const std::string flat_header = "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case logs cuts on the same line number, so the lines of this case are told apart
        // by where the log ended before it.
        const size_t log_before = log().size();
        std::string path = file("nul.csv", (c.flat ? flat_header : header({"a"})) + c.record);
        int32_t count = 0;
        altio_import_report report;
        alerts_ptr alerts(altio_raw_alerts_get_from_csv(10, &count, path.c_str(), names.get(), &report));
        ASSERT_NE(alerts, nullptr);
        ASSERT_EQ(count, 1);
        const alert_record &a = alerts.get()[0];
        EXPECT_STREQ(a.type, c.type);
        EXPECT_STREQ(a.raw_time, c.raw_time);
        EXPECT_STREQ(a.module_name, c.module);
        EXPECT_STREQ(a.event_id, c.event_id);
        EXPECT_STREQ(a.server_name, c.server);
        EXPECT_STREQ(a.message, c.message);
        EXPECT_EQ(report.unread, 0);
        // Two fields may end at a NUL in one record, and it still counts once.
        EXPECT_EQ(report.cut, 1);
        // The case with the NUL in ninth place is an ordinary cut: the event id keeps 7 bytes, so
        // the NUL lies in the part left out anyway and is not the reason.
        EXPECT_EQ(report.cut_nul, c.logged[0].find("NUL") != std::string::npos ? 1 : 0);
        EXPECT_EQ(report.cut_line, 2);
        std::vector<std::string> logged;
        for (const std::string &line : vektest::lines_with(log().substr(log_before), "field cut. line_no: 2, field: "))
            logged.push_back(line.substr(line.find("field: ") + 7));
        // The complete list is compared, so a line too many, one missing and a changed order all
        // show. Fields are logged in the order of the columns.
        EXPECT_EQ(logged, c.logged);
    }

    // The first cut of the first record is the one named.
    std::string path = file("nuls.csv", header({"a"}) + record("Error", raw, "m", "1", 0, 1, "mes" + nul + "sage") +
                                            record("Error", raw, std::string(40, 'm'), "2", 0, 1, "x"));
    int32_t count = 0;
    altio_import_report report;
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(10, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    // cut counts both records and cut_nul just the one that ended at a NUL, so the second number
    // is part of the first.
    EXPECT_EQ(report.cut, 2);
    EXPECT_EQ(report.cut_nul, 1);
    EXPECT_STREQ(report.cut_what, "its message has a NUL byte after 3 of its 8 bytes, and is kept up to it");
}

TEST_F(ImportTest, NulBytesInLinesAndHeadings)
{
    names_ptr names = names_of({"a"});
    std::string raw = raw_time(1);
    std::string text = header({"a"});
    text += record("Error", raw, "m", "1", 0, 1, "ok");
    // A line of NUL bytes only: one field.
    text += std::string(3000, '\0') + "\n";
    text += record("Warning", raw, "m", "3", 0, 1, "ok");
    std::string path = file("nul.csv", text);

    int32_t count = 0;
    altio_import_report report;
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(1000, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(alerts.get()[1].event_id, "3");
    EXPECT_EQ(report.unread, 1);
    EXPECT_EQ(report.unread_line, 3);

    // A NUL inside a heading makes it no "Message:NAME" heading.
    std::string hpath =
        file("nulhdr.csv", HEADER_FIXED + std::string(",\"Message:a\",\"Mess\0age:b\"\n", 26));
    EXPECT_EQ(server_names_create_from_csv(hpath.c_str(), 8), nullptr);
    // The token is logged as a C string and so ends where the NUL stands.
    EXPECT_FALSE(vektest::lines_with(log(), "unexpected token found. token: Mess").empty());
    // The length is given because the literal has a NUL in it. Read as a C string this heading
    // would pass as that of server a; it is refused instead, so no name is shortened without
    // notice.
    std::string npath = file("nulname.csv", HEADER_FIXED + std::string(",\"Message:a\0b\"\n", 15));
    EXPECT_EQ(server_names_create_from_csv(npath.c_str(), 8), nullptr);
}

// An open quote runs on over the lines after it, as RFC 4180 reads it: the
// record it swallows is counted with it, and reading goes on after it.
TEST_F(ImportTest, AQuoteLeftOpen)
{
    names_ptr names = names_of({"a", "b"});
    std::string raw = raw_time(1);
    std::string text = header({"a", "b"}) + record("Warning", raw, "m", "1", 0, 2, "first") + "\"Error\",\"" +
                       raw + "\",\"" + raw + "\",\"m\",\"2\",\"never closed, at all\n" +
                       record("Warning", raw, "m", "3", 1, 2, "swallowed") +
                       record("Warning", raw, "m", "4", 1, 2, "last");
    std::string path = file("quote.csv", text);
    int32_t count = 0;
    altio_import_report report;
    alerts_ptr alerts(altio_raw_alerts_get_from_csv(1000, &count, path.c_str(), names.get(), &report));
    ASSERT_NE(alerts, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(alerts.get()[0].message, "first");
    EXPECT_STREQ(alerts.get()[1].message, "last");
    EXPECT_STREQ(alerts.get()[1].server_name, "b");
    EXPECT_EQ(report.unread, 1);
    EXPECT_EQ(report.unread_line, 3);
}

// ---------------------------------------------------------------------------
// Round trip through the csv writer

struct source_alert {
    const char *type;
    // An index into the list of server names, not a name.
    int server;
    const char *module;
    const char *event;
    const char *message;
};

// Starts from a zeroed record, so nothing undefined stands behind the texts. snprintf keeps each
// text within its array and closes it. The times are seven seconds apart, so each alert has its
// own.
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
    // The entries of the list below point into this store and into the alerts passed in, so both
    // have to stay until the writer is done.
    vektest::StorePtr store = vektest::store_of(alerts);
    std::vector<sorted_alert> list(alerts.size());
    for (size_t i = 0; i < alerts.size(); ++i)
        list[i] = sorted_alert{static_cast<int32_t>(i), 0, alerts[i].raw_time, &store->alerts()[i]};
    FILE *fp = fopen(path.c_str(), "w");
    EXPECT_NE(fp, nullptr);
    // EXPECT lets the function go on, so it has to leave by itself. The empty text makes the
    // caller's check fail.
    if (fp == nullptr)
        return "";
    EXPECT_EQ(output_csv(fp, list.data(), static_cast<int32_t>(list.size()), names, -1, nullptr, nullptr, nullptr),
              0);
    // Closing writes out what is still buffered; the file is read back right after.
    fclose(fp);
    // Read in binary mode, so that the comparison of two exports covers their bytes as they are.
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
    // As long as a message can be while still being kept whole. One byte more and the text read
    // back would differ from the source.
    const std::string longest(511, 'z');
    // Texts that are lost easily on the way: quotes and commas, blanks at both ends, a tab, quotes
    // alone, and values that fill their field. The type "-1" has to come back as itself, so the
    // name the writer gives an unknown type must not be read as a known one.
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

    // The import below uses the names from the file, not the ones used for writing, so the header
    // has to carry them through unchanged.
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

    // Copied into a vector because the exporter takes one.
    std::vector<alert_record> again(imported.get(), imported.get() + count);
    std::string second = export_csv(again, read_names.get(), inst_.path("second.csv"));
    // Comparing the two files catches what the field checks do not look at, such as the order of
    // columns, the quoting and the line ends.
    EXPECT_EQ(second, first);
    EXPECT_TRUE(errors().empty());
}

}  // namespace
