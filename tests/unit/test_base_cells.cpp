// Terminal cells by the project's table: the characters of each rule, text
// well and ill formed, cuts that never split a character, and text handed
// over in pieces cut where it may. The same on Windows, which has no
// wcwidth: the test runs there too.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/base_cells.h"

namespace {

// Checks base_cells at three levels: the width of one code point, the cutting of text into units
// with a width each, and the longest prefix that fits a number of cells. TEXTS feeds both unit
// tests: first each case alone, then all of them joined and handed to base_utf8_units in pieces.
// units_of turns the cuts of base_utf8_next into strings, and its result for the whole text is
// what the pieces must reproduce.
TEST(BaseCells, CharactersByTheRules)
{
    const struct {
        char32_t c;
        int cells;
        const char *what;
    } rows[] = {
        {U'a', 1, "ASCII"},
        {U'\t', 1, "a control character (the writers escape them first)"},
        {0x00E9, 1, "e with acute"},
        {0x00AD, 1, "soft hyphen, a format character that is drawn"},
        {0x0300, 0, "the first combining mark"},
        {0x0301, 0, "combining acute"},
        {0x20DD, 0, "combining enclosing circle (Me)"},
        {0x0600, 1, "Arabic number sign, drawn though a format character"},
        {0x200B, 0, "zero width space"},
        {0x200D, 0, "zero width joiner"},
        {0x202E, 0, "right-to-left override"},
        {0xFEFF, 0, "byte order mark"},
        {0x1100, 2, "Hangul choseong, the first wide character"},
        {0x1160, 0, "Hangul jungseong, joining the syllable before it"},
        {0x11FF, 0, "the last Hangul jongseong"},
        {0xAC00, 2, "Hangul syllable"},
        {0x3000, 2, "ideographic space (fullwidth)"},
        {0x3099, 0, "combining kana voiced mark: wide, but it combines"},
        {0x4E00, 2, "CJK ideograph"},
        {0x9FFF, 2, "the end of the CJK block, unassigned but wide by default"},
        {0xFF21, 2, "fullwidth A"},
        {0xFF61, 1, "halfwidth ideographic full stop"},
        {0x2329, 2, "left-pointing angle bracket"},
        {0x00B1, 1, "plus-minus sign, ambiguous: narrow"},
        {0x1F600, 2, "grinning face"},
        {0x1F3FB, 2, "emoji skin tone modifier"},
        {0x2FFFD, 2, "unassigned in plane 2, wide by default"},
        {0x3FFFD, 2, "unassigned in plane 3, wide by default"},
        {0x0378, 1, "unassigned"},
        {0xE000, 1, "private use"},
        {0xE0001, 0, "language tag"},
        {0x10FFFF, 1, "the last code point"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(base_cells_of(r.c), r.cells) << std::hex << static_cast<unsigned>(r.c) << " " << r.what;
    // The widths above hold for this Unicode version. Under a table of another version, rows such
    // as the unassigned U+0378 may need other values.
    EXPECT_STREQ(base_cells_unicode_version(), "15.0.0");
}

// The units of a text as base_utf8_next cuts it, each "bytes:cells".
std::vector<std::string> units_of(const std::string &text)
{
    std::vector<std::string> out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        base_utf8_unit u = base_utf8_next(p, end);
        // A length of 0 means the bytes left are the start of a sequence that the end cuts off.
        // They become one unit of one cell: "x\xe6\x97" gives "1:1", then "2:1". Without this, p
        // would not advance and the loop would never end.
        if (u.len == 0)
            u = {static_cast<size_t>(end - p), 1};
        out.push_back(std::to_string(u.len) + ":" + std::to_string(u.cells));
        p += u.len;
    }
    return out;
}

// cells is the sum over units. An ill-formed start that could still have become a character stays
// together, so e6 97 is one unit of two bytes. In e0 80 af the second byte can never follow the
// first, so each byte is a unit of its own.
const struct TextCase {
    const char *name;
    std::string text;
    size_t cells;
    std::vector<std::string> units;
} TEXTS[] = {
    {"ASCII", "ab c", 4, {"1:1", "1:1", "1:1", "1:1"}},
    {"CJK", "\xe6\x97\xa5\xe6\x9c\xac", 4, {"3:2", "3:2"}},
    {"a letter and its combining mark", "e\xcc\x81", 1, {"1:1", "2:0"}},
    {"an emoji", "\xf0\x9f\x98\x80", 2, {"4:2"}},
    {"a stray byte", "\xff", 1, {"1:1"}},
    {"a lone continuation byte", "\x80x", 2, {"1:1", "1:1"}},
    {"a sequence cut off by the end", "x\xe6\x97", 2, {"1:1", "2:1"}},
    {"a sequence broken by ASCII", "\xe6\x97x", 2, {"2:1", "1:1"}},
    {"an overlong form", "\xc0\xaf", 2, {"1:1", "1:1"}},
    {"an overlong form of three bytes", "\xe0\x80\xaf", 3, {"1:1", "1:1", "1:1"}},
    {"a surrogate", "\xed\xa0\x80", 3, {"1:1", "1:1", "1:1"}},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", 4, {"1:1", "1:1", "1:1", "1:1"}},
    {"C1 control", "\xc2\x9b", 1, {"2:1"}},
};

TEST(BaseCells, UnitsOfWellAndIllFormedText)
{
    for (const auto &c : TEXTS) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base_utf8_cells(c.text.data(), c.text.size()), c.cells);
        EXPECT_EQ(units_of(c.text), c.units);
    }
}

// Handed over split at any byte, or byte by byte, a text gives the units it
// gives whole, each with all its bytes in one place.
TEST(BaseCells, PiecesGiveTheUnitsOfTheWholeText)
{
    std::string all;
    for (const auto &c : TEXTS)
        all += c.text;
    // Taken from the joined text and not from the cases' own lists, because a sequence cut off by
    // its case's end now has the next case's bytes behind it.
    std::vector<std::string> whole = units_of(all);
    // Writes units in the format of units_of, so that the two lists compare directly. Appending
    // len bytes from p also shows that a character split between two feeds arrives in one piece.
    auto collect = [](std::vector<std::string> &out, std::string &bytes) {
        return [&out, &bytes](const unsigned char *p, size_t len, int cells) {
            out.push_back(std::to_string(len) + ":" + std::to_string(cells));
            bytes.append(reinterpret_cast<const char *>(p), len);
            return true;
        };
    };
    // Both ends are included, so the first and the last cut hand over an empty piece.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        std::vector<std::string> got;
        std::string bytes;
        base_utf8_units units;
        EXPECT_TRUE(units.feed(all.data(), cut, collect(got, bytes)));
        EXPECT_TRUE(units.feed(all.data() + cut, all.size() - cut, collect(got, bytes)));
        EXPECT_TRUE(units.finish(collect(got, bytes)));
        ASSERT_EQ(got, whole) << "cut at " << cut;
        ASSERT_EQ(bytes, all) << "cut at " << cut;
    }
    std::vector<std::string> got;
    std::string bytes;
    base_utf8_units units;
    // ch is a copy that lives for one turn of the loop, so the bytes of an unfinished character
    // must be kept by units itself.
    for (char ch : all)
        units.feed(&ch, 1, collect(got, bytes));
    units.finish(collect(got, bytes));
    EXPECT_EQ(got, whole);

    // A handler that says stop ends the feed there.
    int seen = 0;
    base_utf8_units stopping;
    EXPECT_FALSE(stopping.feed(all.data(), all.size(), [&](const unsigned char *, size_t, int) { return ++seen < 3; }));
    EXPECT_EQ(seen, 3);
}

TEST(BaseCells, FitNeverSplitsACharacter)
{
    const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three wide characters
    // The literal is split before b because a hex escape takes every hex digit that follows, and b
    // is one.
    const std::string accented = "ae\xcc\x81" "b";                   // a, e and its combining acute, b
    // cells is the room given; bytes and used are the length and width of the prefix that fits.
    // With room for 5, two wide characters take 6 bytes and 4 cells, and a third would need 6
    // cells.
    const struct {
        const char *name;
        std::string text;
        size_t cells;
        size_t bytes;
        size_t used;
    } rows[] = {
        {"all of it", cjk, 6, 9, 6},
        {"more room than text", cjk, 80, 9, 6},
        {"half of a wide character left over", cjk, 5, 6, 4},
        {"no room for the first", cjk, 1, 0, 0},
        {"the mark stays with its letter", accented, 2, 4, 2},
        {"the mark goes with its letter", accented, 1, 1, 1},
        {"an ill-formed part is one cell", "x\xe6\x97", 2, 3, 2},
        {"nothing", "", 3, 0, 0},
        {"no cells", "abc", 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // No row expects 99, so the rows that expect 0 show that used is written even when nothing
        // fits.
        size_t used = 99;
        EXPECT_EQ(base_utf8_fit(r.text.data(), r.text.size(), r.cells, &used), r.bytes);
        EXPECT_EQ(used, r.used);
    }
}

}  // namespace
