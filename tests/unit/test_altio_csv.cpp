// The record reader of the import: its states case by case, records that do
// not depend on where the input's blocks were cut, the caps that bound its
// memory, the line limit of the header search, and Python's csv module as the
// judge of random input.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "altio/altio_csv.h"
#include "testenv.h"

namespace {

// A copy of one record that owns its texts, so records can be kept and compared after the reader
// has moved on.
struct got_record {
    std::vector<std::string> fields;
    std::string quoted;  // one letter per field: Q quoted, U not
    // The full length of each kept field, which exceeds the size of its text when the cap cut it.
    std::vector<uint64_t> lengths;
    // Counts the fields of the record including those past the maximum, so it can be larger than
    // fields.size().
    uint64_t field_count = 0;
    // The line on which the record begins; a quoted field may carry it over several more.
    long long line = 0;
    bool unterminated = false;
    std::string raw;

    // Compares the raw text too. Expected records without one need the raw text of the result
    // cleared first.
    bool operator==(const got_record &) const = default;
};

// Lets the test framework print a record readably when a comparison fails. It takes one letter of
// quoted per field, so the two must have the same length.
std::ostream &operator<<(std::ostream &os, const got_record &r)
{
    os << "line " << r.line << (r.unterminated ? " unterminated" : "") << " [";
    for (size_t i = 0; i < r.fields.size(); ++i) {
        os << (i > 0 ? "|" : "") << r.quoted[i] << ":";
        // Bytes outside printable ASCII are shown in hex, 0xEF as \xef. The unsigned type matters:
        // a negative char would give a wrong index into the digits.
        for (unsigned char c : r.fields[i])
            os << (c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                         : "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) +
                                               std::string(1, "0123456789abcdef"[c & 15]));
    }
    return os << "]";
}

// Keeps every record; stops the reader after stop_after records (0: never).
class collector : public altio_csv_handler {
public:
    bool record(const altio_csv_record &rec) override
    {
        got_record g;
        for (size_t i = 0; i < rec.count; ++i) {
            // Built from pointer and size, so NUL bytes inside a field survive.
            g.fields.emplace_back(rec.fields[i].data, rec.fields[i].size);
            g.quoted += rec.fields[i].quoted ? 'Q' : 'U';
            g.lengths.push_back(rec.fields[i].length);
        }
        g.field_count = rec.field_count;
        g.line = rec.line;
        g.unterminated = rec.unterminated;
        g.raw.assign(rec.raw, rec.raw_size);
        records.push_back(g);
        // Runs while the reader is still inside its call, so a test can change the reader's
        // settings between two records of one block.
        if (on_record)
            on_record(records.size());
        // False tells the reader to stop. With stop_after 1 the first record already makes the
        // size 1, so nothing follows it.
        return stop_after == 0 || records.size() < stop_after;
    }

    std::vector<got_record> records;
    size_t stop_after = 0;
    // Receives the number of records kept so far, the current one included.
    std::function<void(size_t)> on_record;
};

// 1048576, used as the cap where a test is not about that cap.
constexpr size_t BIG = 1 << 20;

// The records of input fed in pieces of the given sizes (repeated; the whole
// input at once when empty).
std::vector<got_record> read_all(const std::string &input, const std::vector<size_t> &pieces = {},
                                 size_t field_cap = BIG, size_t max_fields = BIG, size_t raw_cap = BIG)
{
    collector c;
    altio_csv_reader reader(c, field_cap, max_fields, raw_cap);
    size_t at = 0;
    size_t k = 0;
    while (at < input.size()) {
        // The sizes are used in turn and start over: 2, 3, 5, 7, then 2 again, with the last piece
        // cut to what is left. A size of 0 would keep the loop from advancing.
        size_t n = pieces.empty() ? input.size() : std::min(pieces[k++ % pieces.size()], input.size() - at);
        EXPECT_TRUE(reader.feed(input.data() + at, n));
        at += n;
    }
    // Needed for input without a line end, whose last record is only complete once the reader
    // learns that nothing follows.
    EXPECT_TRUE(reader.finish());
    return c.records;
}

struct expected_record {
    long long line;
    std::vector<std::string> fields;
    std::string quoted;
    bool unterminated = false;
};

struct machine_case {
    const char *name;
    std::string input;
    std::vector<expected_record> records;
};

const std::vector<machine_case> &machine_cases()
{
    static const std::vector<machine_case> cases = {
        {"plain", "a,b,c\n", {{1, {"a", "b", "c"}, "UUU"}}},
        {"quoted, with a comma and doubled quotes",
         "\"a,b\",\"say \"\"hi\"\"\"\n",
         {{1, {"a,b", "say \"hi\""}, "QQ"}}},
        {"doubled quotes only", "\"\"\"\"\"\"\n", {{1, {"\"\""}, "Q"}}},
        {"CR LF ends records", "a,b\r\nc\r\n", {{1, {"a", "b"}, "UU"}, {2, {"c"}, "U"}}},
        {"a lone CR ends a record", "a\rb\n", {{1, {"a"}, "U"}, {1, {"b"}, "U"}}},
        {"quoted field across lines", "\"x\ny\",z\nw\n", {{1, {"x\ny", "z"}, "QU"}, {3, {"w"}, "U"}}},
        {"CR LF inside quotes of a CR LF file reads as LF", "\"x\r\ny\"\r\nw\r\n\"v\r\n\"\n",
         {{1, {"x\ny"}, "Q"}, {3, {"w"}, "U"}, {4, {"v\n"}, "Q"}}},
        {"CR LF inside quotes of a LF file stays", "a\n\"x\r\ny\"\r\n", {{1, {"a"}, "U"}, {2, {"x\r\ny"}, "Q"}}},
        {"a comment's line end decides", "# c\r\n\"x\r\ny\"\n", {{2, {"x\ny"}, "Q"}}},
        {"an empty line's line end decides", "\n\"x\r\ny\"\r\n", {{2, {"x\r\ny"}, "Q"}}},
        {"a lone CR inside quotes stays", "\"x\ry\"\n", {{1, {"x\ry"}, "Q"}}},
        {"CR CR LF inside quotes", "\"x\r\r\ny\"\n", {{1, {"x\r\ny"}, "Q"}}},
        {"CR before the closing quote", "\"x\r\"\n", {{1, {"x\r"}, "Q"}}},
        {"empty lines are ignored", "\n\r\n\na\n\r\n\n", {{4, {"a"}, "U"}}},
        {"comments at the start of a record", "# c,\"x\n#\na\n# after\n", {{3, {"a"}, "U"}}},
        {"a comment without its line feed", "a\n# last", {{1, {"a"}, "U"}}},
        {"# inside a record is data", "a,#b\n#c,d\n", {{1, {"a", "#b"}, "UU"}}},
        {"# after a line feed inside quotes is data", "\"a\n#b\"\n", {{1, {"a\n#b"}, "Q"}}},
        {"byte-order mark dropped", "\xEF\xBB\xBF\"a\",b\n", {{1, {"a", "b"}, "QU"}}},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# c\na\n", {{2, {"a"}, "U"}}},
        {"a mark past the start is data", "a\n\xEF\xBB\xBF"
                                          "b\n",
         {{1, {"a"}, "U"}, {2, {"\xEF\xBB\xBF"
                                "b"},
                            "U"}}},
        {"part of a mark is data", "\xEF\xBBx\n", {{1, {"\xEF\xBBx"}, "U"}}},
        {"part of a mark, then a quote", "\xEF\"x\n", {{1, {"\xEF\"x"}, "U"}}},
        {"part of a mark at the end", "\xEF\xBB", {{1, {"\xEF\xBB"}, "U"}}},
        {"only the mark", "\xEF\xBB\xBF", {}},
        {"a quote inside an unquoted field", "a\"b,c\n", {{1, {"a\"b", "c"}, "UU"}}},
        {"text after a closing quote", "\"x\"y,z\n", {{1, {"xy", "z"}, "QU"}}},
        {"a blank before a quote", " \"a,b\"\n", {{1, {" \"a", "b\""}, "UU"}}},
        {"blanks kept", "  a  ,\tb\t\n", {{1, {"  a  ", "\tb\t"}, "UU"}}},
        {"empty fields", ",,\n", {{1, {"", "", ""}, "UUU"}}},
        {"quoted empty and unquoted empty", "\"\",\n", {{1, {"", ""}, "QU"}}},
        {"no line end at the end", "a,\"b\"", {{1, {"a", "b"}, "UQ"}}},
        {"a comma at the end", "a,", {{1, {"a", ""}, "UU"}}},
        {"a quote left open", "a,\"b\nc", {{1, {"a", "b\nc"}, "UQ", true}}},
        {"a quote left open after a CR", "\"b\r", {{1, {"b\r"}, "Q", true}}},
        {"a lone quote", "\"", {{1, {""}, "Q", true}}},
        {"closed at the end", "\"b\"", {{1, {"b"}, "Q"}}},
        {"NUL bytes are bytes",
         std::string("a\0b,\"\0\"\n", 8),
         {{1, {std::string("a\0b", 3), std::string(1, '\0')}, "UQ"}}},
        {"empty input", "", {}},
    };
    return cases;
}

// Derives lengths and field_count from the expected texts, which is right only because the table
// is read with caps too large to cut anything.
std::vector<got_record> expected_of(const machine_case &c)
{
    std::vector<got_record> out;
    for (const auto &e : c.records) {
        got_record g;
        g.fields = e.fields;
        g.quoted = e.quoted;
        for (const auto &f : e.fields)
            g.lengths.push_back(f.size());
        g.field_count = e.fields.size();
        g.line = e.line;
        g.unterminated = e.unterminated;
        out.push_back(g);
    }
    return out;
}

// Compares all but the raw text, which the table does not spell out.
void expect_records(std::vector<got_record> got, const std::vector<got_record> &want)
{
    // got is a copy made for this call, so clearing the raw texts leaves the caller's records
    // whole.
    for (auto &g : got)
        g.raw.clear();
    EXPECT_EQ(got, want);
}

TEST(CsvReader, States)
{
    for (const auto &c : machine_cases()) {
        SCOPED_TRACE(c.name);
        expect_records(read_all(c.input), expected_of(c));
    }
}

// Wherever the input is cut, and however small the blocks, the records and
// their texts are the same.
TEST(CsvReader, RecordsDoNotDependOnTheBlocks)
{
    for (const auto &c : machine_cases()) {
        SCOPED_TRACE(c.name);
        auto whole = read_all(c.input);
        // One byte at a time puts a block boundary inside each CR LF, doubled quote and byte-order
        // mark. Raw texts are compared as well, since both sides come from the reader.
        ASSERT_EQ(read_all(c.input, {1}), whole);
        // Two pieces: the first cut bytes, then the rest. Cuts at 0 and at the full size are left
        // out, as they would not divide the input.
        for (size_t cut = 1; cut < c.input.size(); ++cut)
            ASSERT_EQ(read_all(c.input, {cut, c.input.size()}), whole) << "cut at " << cut;
    }

    // The fixed seed gives the same input on each run, so a failure can be repeated.
    std::mt19937 rng(4180);
    const char alphabet[] = "ab,\"\r\n #\xEF\xBB\xBF";
    // Begins with two bytes of the byte-order mark, so the reader starts out undecided between a
    // mark and data.
    std::string input = "\xEF\xBB";
    // Long enough for the largest piece, 65536, to be used more than once. The subtraction leaves
    // out the literal's closing NUL.
    while (input.size() < 200000)
        input += alphabet[rng() % (sizeof alphabet - 1)];
    auto whole = read_all(input);
    // Guards the comparison below against proving little, as it would if an open quote had
    // swallowed most of the input into a few records.
    ASSERT_GT(whole.size(), 1000u);
    for (std::vector<size_t> pieces : {std::vector<size_t>{1}, {2, 3, 5, 7}, {4096}, {65536, 1}}) {
        ASSERT_EQ(read_all(input, pieces), whole) << "pieces of " << pieces[0];
    }
}

TEST(CsvReader, RawTextOfARecord)
{
    // The raw text keeps quotes, doubled quotes and the CR LF inside quotes as they came, but not
    // the line end of the record. The comment between the records must not leak into the next one,
    // and pieces of 3 split the texts across blocks.
    auto got = read_all("\"x\r\ny\",z\r\n# c\nw,\"v\"\"\"\n\"open", {3});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].raw, "\"x\r\ny\",z");
    EXPECT_EQ(got[1].raw, "w,\"v\"\"\"");
    EXPECT_EQ(got[2].raw, "\"open");
    EXPECT_TRUE(got[2].unterminated);

    // Cut to the raw cap.
    got = read_all("abcdef,ghi\n", {2}, BIG, BIG, 4);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw, "abcd");
}

TEST(CsvReader, CapsBoundWhatIsKept)
{
    // Fields are cut to the cap and say how long they were.
    auto got = read_all("abcdef,\"gh\"\"ijk\",x\n", {2}, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields, (std::vector<std::string>{"abc", "gh\"", "x"}));
    EXPECT_EQ(got[0].lengths, (std::vector<uint64_t>{6, 6, 1}));

    // Fields past the maximum are counted, not kept.
    got = read_all("a,b,\"c,d\",e\nf\n", {}, BIG, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].fields, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(got[0].field_count, 4u);
    EXPECT_EQ(got[1].field_count, 1u);

    // A field of a megabyte keeps its cap of bytes.
    std::string huge(1 << 20, 'x');
    // Fed in 4096-byte blocks, so each field spans many of them; the length must go on counting
    // long after the cap of 511 has been reached.
    got = read_all("\"" + huge + "\"," + huge + "\n", {4096}, 511);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fields[0].size(), 511u);
    EXPECT_EQ(got[0].lengths, (std::vector<uint64_t>{huge.size(), huge.size()}));

    // A new cap applies from the next record on.
    collector c;
    altio_csv_reader reader(c, 2, BIG, BIG);
    // The cap is raised from within the handler while the rest of the same block is still unread,
    // so cccc comes out whole although it was fed together with the shortened first record.
    c.on_record = [&reader](size_t n) {
        if (n == 1)
            reader.set_field_cap(BIG);
    };
    std::string input = "aaaa,bbbb\ncccc\n";
    ASSERT_TRUE(reader.feed(input.data(), input.size()));
    ASSERT_TRUE(reader.finish());
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].fields, (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(c.records[1].fields, (std::vector<std::string>{"cccc"}));
}

TEST(CsvReader, HandlerStopsTheReader)
{
    collector c;
    c.stop_after = 1;
    altio_csv_reader reader(c, BIG, BIG, BIG);
    std::string input = "a\nb\nc\n";
    EXPECT_FALSE(reader.feed(input.data(), input.size()));
    // A stopped reader stays stopped: feeding again is refused and delivers no record, which the
    // count below confirms.
    EXPECT_FALSE(reader.feed(input.data(), input.size()));
    EXPECT_FALSE(reader.finish());
    EXPECT_EQ(c.records.size(), 1u);
    // Being stopped by the handler must be told apart from reaching the line limit, as feed
    // returns false for both.
    EXPECT_FALSE(reader.stopped_at_line_limit());
}

TEST(CsvReader, LineLimit)
{
    struct limit_case {
        const char *name;
        std::string input;
        size_t records;  // read before the end or the stop
        bool hit;
    };
    const std::vector<limit_case> cases = {
        {"a third line stops", "a\nb\nc\n", 2, true},
        {"two lines end first", "a\nb\n", 2, false},
        {"a record begun on line 2 may run on", "a\n\"b\nc\"\n", 2, false},
        {"but the next one stops", "a\n\"b\nc\"\nd\n", 2, true},
        {"comments and empty lines are lines", "#\n\nx\n", 0, true},
        {"an empty third line stops", "a\nb\n\n", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        collector col;
        altio_csv_reader reader(col, BIG, BIG, BIG);
        reader.set_line_limit(2);
        // finish is reached only if feed was not stopped, so fed is true just when the whole input
        // was read.
        bool fed = reader.feed(c.input.data(), c.input.size()) && reader.finish();
        EXPECT_EQ(fed, !c.hit);
        EXPECT_EQ(reader.stopped_at_line_limit(), c.hit);
        EXPECT_EQ(col.records.size(), c.records);
    }
}

// ---- Python's csv module as the judge ----------------------------------------

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the shift and the index in 0 to 15 for bytes from 0x80 up.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Each file read by Python's csv module (bytes as Latin-1, newline=''), one
// line per record with its fields in hex, files apart by "=". A record of a
// line end alone is an empty line and left out; inside a quoted field of a
// file whose first line ends in CR LF, where Python keeps CR LF, the reader
// reads LF.
const char PY_READER[] = R"(
import csv, io, sys
for path in sys.argv[1:]:
    with open(path, newline='', encoding='latin-1') as f:
        text = f.read()
    lf = text.find('\n')
    crlf = lf > 0 and text[lf - 1] == '\r'
    for rec in csv.reader(io.StringIO(text, newline='')):
        if rec:
            print(' '.join(['x' + (v.replace('\r\n', '\n') if crlf else v).encode('latin-1').hex() for v in rec]))
    print('=')
)";

TEST(CsvReader, ReadsAsPythonsCsvModule)
{
    vektest::TempInstall inst;
    std::mt19937 rng(1893);
    // No '#': a comment is ours alone; no NUL: Python refuses it.
    const char alphabet[] = "ab,\"\"\r\n \t\x01\xff";
    std::vector<std::string> inputs;
    for (int i = 0; i < 400; ++i) {
        std::string s;
        // From 0 to 59 bytes, so empty inputs occur and many of the others end with a quote still
        // open.
        size_t len = rng() % 60;
        for (size_t j = 0; j < len; ++j)
            s += alphabet[rng() % (sizeof alphabet - 1)];
        inputs.push_back(s);
    }
    // One long input in addition to the short ones, so that records far from the start of a file
    // are compared too.
    std::string big;
    while (big.size() < 300000)
        big += alphabet[rng() % (sizeof alphabet - 1)];
    inputs.push_back(big);

    std::vector<std::string> args = {"-c", PY_READER};
    std::string ours;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // The number in the name is the index in inputs, and the files are passed in that order,
        // so the n-th block of Python's output belongs to the n-th input.
        std::string name = "in" + std::to_string(i) + ".csv";
        inst.write_file(name, inputs[i]);
        args.push_back(inst.path(name));
        for (const auto &r : read_all(inputs[i], {7})) {
            std::string line;
            // Each field begins with x, so an empty one still shows: the record "a," becomes "x61
            // x".
            for (size_t f = 0; f < r.fields.size(); ++f)
                line += (f > 0 ? " x" : "x") + hex(r.fields[f]);
            ours += line + "\n";
        }
        // Cannot be mistaken for a record, whose line begins with x. It is written even for an
        // input without records, which keeps both outputs in step.
        ours += "=\n";
    }
    vektest::RunResult py = vektest::run(inst, "/usr/bin/python3", args);
    // An exit code of 127 is the usual sign that the program could not be started; the test is
    // then skipped, not failed.
    if (py.exit_code == 127)
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    ASSERT_EQ(py.exit_code, 0) << py.err;

    // Compared file by file, so that a difference names its input.
    std::istringstream want(py.out);
    std::istringstream got(ours);
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string w, g, line;
        // Reads up to the separator and drops it, so each pass takes exactly one file's records
        // from either side.
        while (std::getline(want, line) && line != "=")
            w += line + "\n";
        while (std::getline(got, line) && line != "=")
            g += line + "\n";
        // Stops at the first difference and shows at most 200 bytes of the input in hex, which
        // keeps the message short for the long one.
        ASSERT_EQ(g, w) << "input " << i << ": " << hex(inputs[i].substr(0, 200));
    }
}

}  // namespace
