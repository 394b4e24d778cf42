// The format registry, field encoding, width builders and output routines.

#include <algorithm>
#include <clocale>
#include <iostream>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "altio/altio_format.h"
#include "altio/altio_escape.h"
#include "altio/altio_writer.h"
#include "altio/altio_sort.h"
#include "alert_list.h"
#include "testenv.h"

namespace {

// Everything fn writes to a stream, as one string.
std::string capture(const std::function<void(FILE *)> &fn)
{
    // open_memstream allocates the buffer and updates data and size at a flush and at the close,
    // so both variables must outlive the stream and the caller has to free the buffer.
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    // A readable marker goes back in place of captured text, so the comparison in the calling test
    // fails and prints what went wrong.
    if (stream == nullptr)
        return "<open_memstream failed>";
    fn(stream);
    // The close must come before data and size are read, since text still held by the stream
    // reaches them only with a flush or a close.
    fclose(stream);
    // The string is built from the size and not from the terminator, which keeps NUL bytes that fn
    // may have written.
    std::string out(data, size);
    free(data);
    return out;
}

TEST(AltioFormatLookup, NamesInAnyCaseAndNothingElse)
{
    struct Case {
        const char *name;
        int32_t id;
    } cases[] = {
        {"csv", 0},  {"CSV", 0},   {"csv2", 1}, {"Tsv", 2},  {"tsv2", 3},   {"txt", 4},
        {"txt2", 5}, {"TXT3", 6},  {"mD", 7},   {"Json", 8}, {"HTML", 9}, {"Log", 10}, {"SUMMARY", 11}, {"", -1},      {"csv ", -1},
        {" csv", -1}, {"cs", -1},  {"csv22", -1}, {"xml", -1}, {nullptr, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(altio_get_output_format(c.name), c.id) << (c.name ? c.name : "(null)");
}

TEST(AltioFormatLookup, ById)
{
    struct Row {
        int32_t id;
        const char *name;
        const char *ext;
        output_func func;
    } rows[] = {
        {0, "csv", ".csv", output_csv},     {1, "csv2", ".csv", output_csv2},
        {2, "tsv", ".tsv", output_tsv},     {3, "tsv2", ".tsv", output_tsv2},
        {4, "txt", ".txt", output_txt},     {5, "txt2", ".txt", output_txt2},
        {6, "txt3", ".txt", output_txt3},   {7, "md", ".md", output_md},
        {8, "json", ".json", output_json},   {9, "html", ".html", output_html},
        {10, "log", ".txt", output_log},     {11, "summary", ".txt", output_summary},
    };
    for (const auto &r : rows) {
        ASSERT_NE(altio_get_output_format_name(r.id), nullptr) << r.id;
        EXPECT_STREQ(altio_get_output_format_name(r.id), r.name);
        EXPECT_STREQ(altio_get_output_format_ext(r.id), r.ext);
        EXPECT_EQ(altio_get_output_format_func(r.id), r.func) << r.id;
        EXPECT_EQ(altio_get_output_format(r.name), r.id);
    }
    // No row has an id past the largest of the registry, or below 0.
    int32_t past = 0;
    for (const altio_output_format &row : altio_output_format_table())
        past = std::max(past, row.id + 1);
    for (int32_t id : {past, -1, past + 90, INT32_MIN}) {
        EXPECT_EQ(altio_get_output_format_name(id), nullptr) << id;
        EXPECT_EQ(altio_get_output_format_ext(id), nullptr) << id;
        EXPECT_EQ(altio_get_output_format_func(id), nullptr) << id;
    }
}

TEST(AltioFormatLookup, ListForListFormat)
{
    EXPECT_EQ(capture([](FILE *f) { altio_print_output_formats(f); }),
              "csv\ncsv2\ntsv\ntsv2\ntxt\ntxt2\ntxt3\nmd\njson\nhtml\nlog\nsummary\n");
    altio_print_output_formats(nullptr);
}

TEST(AltioFieldEncoding, CarriageReturnsBecomeSpacesInPlace)
{
    // Each carriage return becomes one space, so the length stays at six characters and the text
    // can be changed in place. The line feed stays, which is why "\r\n" turns into a space and a
    // line feed.
    char text[] = "a\r\nb\r\r";
    EXPECT_EQ(altio_cr_to_space(text), text);
    EXPECT_STREQ(text, "a \nb  ");
    char none[] = "plain\ttext\n";
    EXPECT_STREQ(altio_cr_to_space(none), "plain\ttext\n");
    EXPECT_EQ(altio_cr_to_space(nullptr), nullptr);
}

TEST(AltioFieldEncoding, TypeNamesByFirstCharacter)
{
    // The first character decides, so "1xyz" is an Error. A code that starts with none of 1, 2 or
    // 3 comes back as its own text: "-1" stays "-1", and the empty code stays empty.
    struct Case {
        const char *code;
        const char *name;
    } cases[] = {
        {"1", "Error"}, {"2", "Warning"}, {"3", "Information"}, {"1xyz", "Error"},
        {"9", "9"},     {"", ""},         {"-1", "-1"},          {"4", "4"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(altio_get_type_name(c.code), c.name) << c.code;
    EXPECT_STREQ(altio_get_type_name(nullptr), "Unknown");
}

// Each encoding on a table of fields: what it writes, and the width it
// gives a padded column: the terminal cells of what it writes, each escape
// as many as its characters, a character beyond ASCII by the table of
// cells (a wide one two, a combining mark none), an ill-formed part one.
// C locale (read as UTF-8).
TEST(AltioFieldEncoding, EveryRuleOnHostileBytes)
{
    using R = altio_field_rule;
    struct Case {
        R rule;
        bool terminal;
        const char *src;
        const char *expected;
        size_t width;
    } cases[] = {
        {R::csv, false, "plain text, \xc3\xa4 \xff", "plain text, \xc3\xa4 \xff", 15},
        {R::csv, false, "m\",\"1\"\n\x1b[2J\t", "m\"\",\"\"1\"\"\n\x1b[2J\t", 15},
        {R::csv, true, "m\"\n\x1b[2J\t\x7f\xc2\x9b\xc2\xa0", "m\"\"\\x0a\\x1b[2J\t\\x7f\\xc2\\x9b\xc2\xa0", 28},
        {R::tsv, false, "a\tb\nc\rd\x1b", "a b c d\x1b", 8},
        {R::tsv, true, "a\tb\nc\x1b\x01", "a b c\\x1b\\x01", 13},
        {R::json, false, "say \"hi\" \\ /", "say \\\"hi\\\" \\\\ /", 15},
        {R::json, false, "\b\f\n\r\t\x01\x1f\x7f", "\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f", 28},
        {R::json, false, "\xc2\x80\xc2\x9f\xc2\xa0\xe2\x80\x93", "\\u0080\\u009f\xc2\xa0\xe2\x80\x93", 14},
        {R::json, false, "bad \xff byte \xc3", "bad \xef\xbf\xbd byte \xef\xbf\xbd", 12},
        {R::json, true, "\x1b", "\\u001b", 6},
        {R::md, false, "a|b *c* _d_ `e` [f](g) ~h~", "a\\|b \\*c\\* \\_d\\_ \\`e\\` \\[f\\](g) \\~h\\~", 37},
        {R::md, false, "vek_module_2 _x_ a__b _", "vek_module_2 \\_x\\_ a\\_\\_b \\_", 28},
        {R::md, false, "<b>&amp;</b>\nx\ry", "&lt;b>&amp;amp;&lt;/b> x y", 26},
        {R::md, false, "\\\\server\\share \\| \\* end\\", "\\\\\\server\\share \\\\\\| \\\\\\* end\\", 30},
        {R::md, false, "\x1b[1m \xc2\x9b \xff", "\x1b\\[1m \xc2\x9b \xef\xbf\xbd", 9},
        {R::md, true, "\x1b[1m\t\xc2\x9b|", "\\x1b\\[1m\t\\xc2\\x9b\\|", 19},
        {R::md, false, "\xe6\x97\xa5|e\xcc\x81", "\xe6\x97\xa5\\|e\xcc\x81", 5},
        {R::text, false, "a\tb\nc\x1b]0;t\x07\x7f\\d", "a\tb\\x0ac\\x1b]0;t\\x07\\x7f\\d", 26},
        {R::text, false, "\xc2\x85\xc2\xa0\xe2\x80\x93\xff\xc2", "\\xc2\\x85\xc2\xa0\xe2\x80\x93\xff\xc2", 12},
        {R::text, false, "\xe6\x97\xa5\x1b\xe6\x9c\xac e\xcc\x81\xe3\x82\x99",
         "\xe6\x97\xa5\\x1b\xe6\x9c\xac e\xcc\x81\xe3\x82\x99", 10},
        {R::text, false, "\xf0\x9f\x98\x80\xe6\x97", "\xf0\x9f\x98\x80\xe6\x97", 3},
        {R::log, false, "a\tb c\nd\x1b \xc2\x9b", "a\\x09b c\\x0ad\\x1b \\xc2\\x9b", 26},
        {R::log_word, false, "m y\tz \xe6\x97\xa5", "m\\x20y\\x09z\\x20\xe6\x97\xa5", 17},
        // The direction controls, which would reverse what the line shows
        // and take no cell, are shown and measured as their escapes in the
        // terminal formats alone; their neighbours are text.
        {R::text, false, "ok\xe2\x80\xae" "deliaf", "ok\\u202edeliaf", 14},
        {R::text, false,
         "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
         "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069", 48},
        {R::text, false, "\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa5\xe2\x80",
         "\xe2\x80\xa6\xe2\x80\xaf\xe2\x81\xa5\xe2\x80", 4},
        {R::json, false, "a\xe2\x80\xae" "b", "a\xe2\x80\xae" "b", 2},
        {R::md, true, "a\xe2\x80\xae" "b", "a\xe2\x80\xae" "b", 2},
        {R::csv, true, "a\xe2\x80\xae" "b", "a\xe2\x80\xae" "b", 2},
    };
    for (const auto &c : cases) {
        altio_field_encoder enc;
        altio_encoder_init(enc, c.rule, c.terminal);
        std::string out = vektest::capture_stream([&](FILE *stream) {
            altio_line line(stream);
            altio_put_field(line, enc, c.src, strlen(c.src));
            return 0;
        });
        EXPECT_EQ(out, c.expected) << "rule " << static_cast<int>(c.rule) << " terminal " << c.terminal
                                   << " src " << c.src;
        EXPECT_EQ(altio_field_width(enc, c.src, strlen(c.src)), c.width) << c.src;
    }
}

// A field longer than its room is cut to the room, the last cell the cut
// mark, never inside a character (a wide one, a letter with its combining
// mark, an ill-formed byte) or an escape (of one byte, or the two of a C1
// control); one that fits is written whole. In C.UTF-8 the mark is "…";
// the C locale, whose texts are read as UTF-8, gets ">" for it.
TEST(AltioFieldEncoding, CutFieldsKeepCharactersAndEscapesWhole)
{
    const std::string ell = "\xe2\x80\xa6";
    const std::string nihongo = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three wide characters
    struct Case {
        const char *locale;
        std::string src;
        size_t room;
        std::string out;
        size_t used;
    } cases[] = {
        {"C.UTF-8", "hello", 5, "hello", 5},
        {"C.UTF-8", "hello", 9, "hello", 5},
        {"C.UTF-8", "hello", 4, "hel" + ell, 4},
        {"C.UTF-8", "hello", 1, ell, 1},
        {"C.UTF-8", "hello", 0, "", 0},
        {"C.UTF-8", nihongo, 6, nihongo, 6},
        {"C.UTF-8", nihongo, 5, "\xe6\x97\xa5\xe6\x9c\xac" + ell, 5},
        {"C.UTF-8", nihongo, 4, "\xe6\x97\xa5" + ell, 3},
        {"C.UTF-8", nihongo, 2, ell, 1},
        {"C.UTF-8", "e\xcc\x81te\xcc\x81", 2, "e\xcc\x81" + ell, 2},
        {"C.UTF-8", "a\x1b" "bc", 6, "a\\x1b" + ell, 6},
        {"C.UTF-8", "a\x1b" "bc", 5, "a" + ell, 2},
        {"C.UTF-8", "\xc2\x9bXY", 9, "\\xc2\\x9b" + ell, 9},
        {"C.UTF-8", "\xc2\x9bXY", 8, ell, 1},
        {"C.UTF-8", "\xff\xfe ok", 3, "\xff\xfe" + ell, 3},
        {"C", "hello", 4, "hel>", 4},
        {"C", nihongo, 5, "\xe6\x97\xa5\xe6\x9c\xac>", 5},
    };
    for (const Case &c : cases) {
        if (setlocale(LC_CTYPE, c.locale) == nullptr)
            GTEST_SKIP() << "no locale " << c.locale;
        altio_field_encoder enc;
        altio_encoder_init(enc, altio_field_rule::text, false);
        size_t used = 0;
        std::string out = vektest::capture_stream([&](FILE *stream) {
            altio_line line(stream);
            used = altio_put_field_cut(line, enc, c.src.c_str(), c.src.size(), c.room);
            return 0;
        });
        EXPECT_EQ(out, c.out) << c.locale << " " << c.src << " in " << c.room;
        EXPECT_EQ(used, c.used) << c.locale << " " << c.src << " in " << c.room;
        std::string padded = vektest::capture_stream([&](FILE *stream) {
            altio_line line(stream);
            altio_put_field_cut_left(line, enc, c.src.c_str(), c.src.size(), c.room);
            return 0;
        });
        EXPECT_EQ(padded, c.out + std::string(c.room - c.used, ' ')) << c.src;
    }
    setlocale(LC_CTYPE, "C");
}

// A field is read up to its NUL or its slot's end, whichever comes first,
// and a null field writes nothing.
TEST(AltioFieldEncoding, BoundedAndNullFields)
{
    altio_field_encoder enc;
    altio_encoder_init(enc, altio_field_rule::json, false);
    std::string out = vektest::capture_stream([&](FILE *stream) {
        altio_line line(stream);
        // 23 is the length of the time up to its milliseconds, so "+junk" and the quote after it
        // are not read although no NUL stands before them.
        altio_put_field(line, enc, "2024/03/01 00:00:00.000+junk\"", 23);
        altio_put_field(line, enc, nullptr, 10);
        // Here the NUL comes before the bound of 8. The escaped field takes three characters, a
        // backslash among them, and three spaces fill it up to the width of 6: padding counts what
        // is written, not what is read.
        altio_put_field_left(line, enc, "a\"", 8, 6);
        return 0;
    });
    EXPECT_EQ(out, "2024/03/01 00:00:00.000a\\\"   ");
}

TEST(AltioWidthFormats, SingleWidthLimits)
{
    // The template is itself a printf format whose output is another format: "%%-%ds" with 25
    // gives "%-25s". Widths from 0 to 9999 are taken; a negative one, one of five digits or a null
    // template gives null.
    struct Case {
        const char *tmpl;
        int width;
        const char *expected; // null: refused
    } cases[] = {
        {"%%-%ds", 25, "%-25s"},
        {" %%-%ds", 50, " %-50s"},
        {"%%-%ds", 0, "%-0s"},
        {"%%-%ds", 9999, "%-9999s"},
        {"%%-%ds", 10000, nullptr},
        {"%%-%ds", -1, nullptr},
        {"%%-%ds", INT32_MIN, nullptr},
        {nullptr, 5, nullptr},
    };
    for (const auto &c : cases) {
        const char *got = altio_format_width(c.tmpl, c.width);
        if (c.expected == nullptr)
            EXPECT_EQ(got, nullptr) << c.width;
        else
            EXPECT_STREQ(got, c.expected) << c.width;
    }
    char text[16];
    // The built text is used as a real format here: width 6 leaves "ab" followed by four spaces.
    snprintf(text, sizeof text, altio_format_width("%%-%ds", 6), "ab");
    EXPECT_STREQ(text, "ab    ");
}

TEST(AltioWidthFormats, LengthEstimateAgainstTheArea)
{
    // 121 + 6 = 127 characters of template: with 99 the estimate is 127, with
    // 999 it reaches 128, though the printed result would still fit.
    std::string tmpl = std::string(121, 'x') + "%%-%ds";
    ASSERT_EQ(tmpl.size(), 127u);
    // Two digits take the place of the two characters of "%d", so the estimate stays at 127. It
    // does not allow for "%%" shrinking to "%", hence the refusal of 999 below.
    const char *got = altio_format_width(tmpl.c_str(), 99);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), std::string(121, 'x') + "%-99s");
    EXPECT_EQ(altio_format_width(tmpl.c_str(), 999), nullptr);

    std::string shorter = std::string(120, 'x') + "%%-%ds";
    // One character less in the template moves the limit by one digit: 126 + 3 - 2 = 127 is taken,
    // 126 + 4 - 2 = 128 is refused.
    EXPECT_NE(altio_format_width(shorter.c_str(), 999), nullptr);
    EXPECT_EQ(altio_format_width(shorter.c_str(), 9999), nullptr);

    // The several-width builder: the template itself must be shorter than 128
    // bytes, and every width adds its digits less 2 to the estimate.
    EXPECT_EQ(altio_format_widths(std::string(128, 'y').c_str(), -1), nullptr);
    // The -1 ends the list of widths, so here there are none and the template comes back
    // unchanged.
    EXPECT_STREQ(altio_format_widths(std::string(127, 'y').c_str(), -1), std::string(127, 'y').c_str());
    std::string four = std::string(100, 'z') + "%%%ds%%%ds%%%ds%%%ds"; // 100 + 20 = 120
    ASSERT_EQ(four.size(), 120u);
    EXPECT_NE(altio_format_widths(four.c_str(), 1000, 1000, 1000, 1, -1), nullptr); // 120+2+2+2-1 = 125
    EXPECT_EQ(altio_format_widths(four.c_str(), 1000, 1000, 1000, 1000, -1), nullptr); // 128
}

TEST(AltioWidthFormats, SeveralWidthsAndTheTwoAreas)
{
    // Both builders return pointers to areas that are used again, so a result holds until the next
    // call of the same builder. A caller that needs two formats at once can take one from each, or
    // copy the first.
    const char *first = altio_format_width("%%-%ds", 25);
    const char *several = altio_format_widths("%%%ds%%.%ds", 2, 23, -1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(several, nullptr);
    EXPECT_NE(first, several);
    EXPECT_STREQ(several, "%2s%.23s");
    EXPECT_STREQ(first, "%-25s"); // the other builder's area is left alone
    EXPECT_STREQ(altio_format_widths(" %%-%ds | %%-%ds | %%-%ds | %%-%ds | %%-%ds ", 11, 23, 23, 10, 7, -1),
                 " %-11s | %-23s | %-23s | %-10s | %-7s ");

    // A builder's next call overwrites its own area, whole: nothing of a
    // longer earlier result survives past the new terminator.
    const char *again = altio_format_width("%%-%ds", 9999);
    EXPECT_EQ(again, first);
    // The variable first still points at the area, which held "%-9999s" before this call. Index 4
    // was a 9 then and must be zero now, one place past the terminator of "%1d".
    altio_format_width("%%%dd", 1);
    EXPECT_STREQ(first, "%1d");
    EXPECT_EQ(first[4], '\0');
}

// A list of entries over records whose fields are set by the test.
struct Fixture {
    // The entries in list point into store, and store is filled from records. The pointers are set
    // only by entries(), so a test adds its records first and asks for the entries afterwards.
    std::vector<alert_record> records;
    altio_store store;
    std::vector<sorted_alert> list;

    void add(const char *server, const char *module, const char *event_id, const char *message, int skip)
    {
        alert_record r{};
        snprintf(r.server_name, sizeof r.server_name, "%s", server);
        snprintf(r.module_name, sizeof r.module_name, "%s", module);
        snprintf(r.event_id, sizeof r.event_id, "%s", event_id);
        snprintf(r.message, sizeof r.message, "%s", message);
        records.push_back(r);
        // The entry's number is its position in the list. Its alert stays null until entries()
        // fills it in.
        list.push_back({static_cast<int32_t>(list.size()), skip, nullptr, nullptr});
    }
    sorted_alert *entries()
    {
        // The store is rebuilt on each call, so calling entries() twice, as the test below does,
        // does not double the alerts. The pointers are set after the last record is in, and a
        // later add() may make the returned array invalid.
        store.clear();
        for (const alert_record &r : records)
            store.add(r);
        for (size_t i = 0; i < list.size(); ++i)
            list[i].alert = &store.alerts()[i];
        return list.data();
    }
};

TEST(AltioFieldLengths, MeasuresEveryEntrySkippedOnesIncluded)
{
    Fixture fx;
    fx.add("srv-long-name", "m", "1", "short", 1);
    fx.add("s", "module-name", "1234567", std::string(511, 'x').c_str(), 1);
    // The value 99 matches no expected length, so a result that was never written shows up.
    size_t server = 99, module = 99, event = 99, message = 99;
    EXPECT_EQ(altio_get_max_field_lengths(fx.entries(), 2, &server, &module, &event, &message), 0);
    EXPECT_EQ(server, 13u);
    EXPECT_EQ(module, 11u);
    EXPECT_EQ(event, 7u);
    EXPECT_EQ(message, 511u);

    // Each out is optional.
    size_t only = 0;
    // A count of 1 leaves the second entry out, so the longest message is "short" with 5
    // characters and not the one with 511.
    EXPECT_EQ(altio_get_max_field_lengths(fx.entries(), 1, nullptr, nullptr, nullptr, &only), 0);
    EXPECT_EQ(only, 5u);

    server = module = event = message = 99;
    EXPECT_EQ(altio_get_max_field_lengths(fx.entries(), 0, &server, &module, &event, &message), 0);
    EXPECT_EQ(server + module + event + message, 0u);
    server = module = event = message = 99;
    // A null list is an error and returns 1, unlike a count of zero, yet the lengths are still set
    // to zero.
    EXPECT_EQ(altio_get_max_field_lengths(nullptr, 2, &server, &module, &event, &message), 1);
    EXPECT_EQ(server + module + event + message, 0u);
}

TEST(AltioOutputRoutines, CharsRulesAndLines)
{
    EXPECT_EQ(capture([](FILE *f) { altio_put_chars('x', 0, f); }), "");
    EXPECT_EQ(capture([](FILE *f) { altio_put_chars('-', 600, f); }), std::string(600, '-'));
    // The first number is how many further columns follow the first one: 25 dashes, then twice a
    // plus sign with 50 dashes. With 0 further columns the last width goes unused, and widths of 0
    // leave the plus signs.
    EXPECT_EQ(capture([](FILE *f) { altio_put_rule(2, 25, 50, f); }),
              std::string(25, '-') + "+" + std::string(50, '-') + "+" + std::string(50, '-') + "\n");
    EXPECT_EQ(capture([](FILE *f) { altio_put_rule(0, 3, 9, f); }), "---\n");
    EXPECT_EQ(capture([](FILE *f) { altio_put_rule(3, 0, 0, f); }), "+++\n");
}

} // namespace

// In a code page the locale's codeset decides what a control is: in
// Latin-1 the byte 0x9B is U+009B (CSI for an 8-bit terminal) and shows as
// \x9b, in Windows-1252 it is a letter (U+203A) and stays, as 0x80 (the euro
// sign) does; json converts both and escapes what is U+0080-U+009F. The
// locales are built for the test with localedef when the machine can.
TEST(AltioFieldEncoding, CodePagesDecideWhatIsAControl)
{
    vektest::TempInstall inst;
    std::string locdir = inst.path("locale");
    if (mkdir(locdir.c_str(), 0755) != 0)
        GTEST_SKIP() << "no folder for the locales";
    // The variable must be set before setlocale looks for the new locales. It is declared after
    // inst, so it is restored before the folder's owner is destroyed.
    vektest::ScopedEnv locpath("LOCPATH", locdir.c_str());
    struct Case {
        const char *charmap;
        const char *name;
        const char *text_out;
        const char *json_out;
    } cases[] = {
        {"ISO-8859-1", "en_US.ISO-8859-1", "\\x9b" "2J \\x85 \xe9 \\x80", "\\u009b2J \\u0085 \xc3\xa9 \\u0080"},
        {"CP1252", "en_US.CP1252", "\x9b" "2J \x85 \xe9 \x80", "\xe2\x80\xba" "2J \xe2\x80\xa6 \xc3\xa9 \xe2\x82\xac"},
    };
    // The literal is split after \x9b because a hex escape takes in each hex digit that follows,
    // and the 2 would become part of it.
    const char *src = "\x9b" "2J \x85 \xe9 \x80";
    for (const auto &c : cases) {
        std::string cmd = std::string("localedef -i en_US -f ") + c.charmap + " " + locdir + "/" + c.name +
                          " >/dev/null 2>&1";
        // A locale that cannot be built or set is noted and passed over, so the other one still
        // gets its turn.
        if (system(cmd.c_str()) != 0 || setlocale(LC_CTYPE, c.name) == nullptr) {
            std::cout << "cannot build or use " << c.name << " here\n";
            continue;
        }
        for (auto [rule, expected] : {std::pair{altio_field_rule::text, c.text_out},
                                      std::pair{altio_field_rule::json, c.json_out}}) {
            altio_field_encoder enc;
            // The encoder is set up after setlocale, and anew for each rule, so it belongs to the
            // locale of this round.
            altio_encoder_init(enc, rule, false);
            std::string out = vektest::capture_stream([&](FILE *stream) {
                altio_line line(stream);
                altio_put_field(line, enc, src, strlen(src));
                return 0;
            });
            EXPECT_EQ(out, expected) << c.name << " rule " << static_cast<int>(rule);
        }
    }
    // The locale holds for the whole process, so it goes back to C for the tests that run
    // afterwards.
    setlocale(LC_CTYPE, "C");
}

// In a code page that has them, as GB18030 has every character, the
// direction controls are shown as in UTF-8: the text rule decodes them with
// the locale. A locale built with localedef when the machine can.
TEST(AltioFieldEncoding, DirectionControlsOfACodePage)
{
    vektest::TempInstall inst;
    std::string locdir = inst.path("locale");
    std::string cmd = "localedef -i zh_CN -f GB18030 " + locdir + "/zh_CN.GB18030 >/dev/null 2>&1";
    if (mkdir(locdir.c_str(), 0755) != 0 || system(cmd.c_str()) != 0)
        GTEST_SKIP() << "cannot build a zh_CN.GB18030 locale here";
    vektest::ScopedEnv locpath("LOCPATH", locdir.c_str());
    if (setlocale(LC_CTYPE, "zh_CN.GB18030") == nullptr)
        GTEST_SKIP() << "the built locale cannot be used";
    // U+202E and U+2066 in GB18030, around two Chinese characters and a
    // byte that is no character.
    const char *src = "\xd6\xd0\x81\x36\xa7\x31\xce\xc4\x81\x36\xac\x32 \xff";
    altio_field_encoder enc;
    altio_encoder_init(enc, altio_field_rule::text, false);
    std::string out = vektest::capture_stream([&](FILE *stream) {
        altio_line line(stream);
        altio_put_field(line, enc, src, strlen(src));
        return 0;
    });
    EXPECT_EQ(out, "\xd6\xd0\\u202e\xce\xc4\\u2066 \xff");
    setlocale(LC_CTYPE, "C");
}

// Widths count cells only where the locale counts as UTF-8; in a code page
// a byte is a cell, as it always was. The same five bytes are "été" (three
// cells) in UTF-8, and five characters of Latin-1; md, which converts them
// to UTF-8 first, measures them the same way.
TEST(AltioFieldEncoding, ACodePageCountsABytePerCell)
{
    const char *src = "\xc3\xa9t\xc3\xa9";
    auto width = [&](altio_field_rule rule) {
        altio_field_encoder enc;
        altio_encoder_init(enc, rule, false);
        return altio_field_width(enc, src, strlen(src));
    };
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(width(altio_field_rule::text), 3u);
    EXPECT_EQ(width(altio_field_rule::md), 3u);

    vektest::TempInstall inst;
    std::string locdir = inst.path("locale");
    std::string cmd = "localedef -i en_US -f ISO-8859-1 " + locdir + "/en_US.ISO-8859-1 >/dev/null 2>&1";
    if (mkdir(locdir.c_str(), 0755) != 0 || system(cmd.c_str()) != 0)
        GTEST_SKIP() << "cannot build an en_US.ISO-8859-1 locale here";
    vektest::ScopedEnv locpath("LOCPATH", locdir.c_str());
    if (setlocale(LC_CTYPE, "en_US.ISO-8859-1") == nullptr)
        GTEST_SKIP() << "the built locale cannot be used";
    EXPECT_EQ(width(altio_field_rule::text), 5u);
    EXPECT_EQ(width(altio_field_rule::md), 5u);
    setlocale(LC_CTYPE, "C");
}
