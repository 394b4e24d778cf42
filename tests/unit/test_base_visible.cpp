// The one rule that shows text from outside in reason lines and trace logs
// (base_visible.h): C0, DEL and C1 controls as \xNN, the direction controls
// as \u202e where asked, quotes where asked, nothing else touched, and a cut
// that never splits an escape. Runs on Linux and, in the Windows build,
// under Wine, whose ANSI code page is 1252: there the rule's code-page half
// is tested, on Linux in locales of code pages that localedef builds.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "base/base_visible.h"
#include "unit_install.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::string shown(const std::string &text, unsigned flags, size_t limit = 4096)
{
    std::string out(limit, '\0');
    out.resize(base_visible_put(out.data(), 0, limit, text.data(), text.size(), flags));
    return out;
}

struct Case {
    const char *what;
    std::string text;
    unsigned flags;
    std::string expected;
};

template <size_t N>
void check(const Case (&cases)[N])
{
    for (const Case &c : cases)
        EXPECT_EQ(shown(c.text, c.flags), c.expected) << c.what;
}

// Bytes below 0x80 are the same in every codeset the commands run in.
TEST(BaseVisible, ControlsOfEveryCodesetAndQuotes)
{
    const Case cases[] = {
        {"plain text", "node2: Disk /data", 0, "node2: Disk /data"},
        {"C0 controls, TAB and DEL", std::string("a\tb\nc\r\x1b[2J\x7f\x01") + std::string(1, '\0') + "z", 0,
         "a\\x09b\\x0ac\\x0d\\x1b[2J\\x7f\\x01\\x00z"},
        {"quotes and backslashes stay", "C:\\dir \"x\"", 0, "C:\\dir \"x\""},
        {"quoted: escaped", "C:\\dir \"x\"", BASE_VISIBLE_QUOTED, "C:\\\\dir \\\"x\\\""},
        {"the escapes' own look is no escape", "\\x1b", 0, "\\x1b"},
    };
    check(cases);
}

TEST(BaseVisible, CutBeforeAnEscapeThatDoesNotFit)
{
    EXPECT_EQ(shown("ab\x1b" "cd", 0, 5), "ab");
    EXPECT_EQ(shown("ab\x1b" "cd", 0, 6), "ab\\x1b");
    EXPECT_EQ(shown("ab\"", BASE_VISIBLE_QUOTED, 3), "ab");
    EXPECT_EQ(shown("abc", 0, 0), "");
    // From where the buffer is already filled.
    char buf[8] = {'x', 'y'};
    EXPECT_EQ(base_visible_put(buf, 2, sizeof buf, "\x1b" "\x1b", 2, 0), 6u);
    EXPECT_EQ(std::string(buf, 6), "xy\\x1b");
}

// In UTF-8 (the C locale counts) the C1 controls are U+0080-U+009F, two
// bytes each; the direction controls three. Ill-formed bytes are no
// characters and stay as they are.
TEST(BaseVisible, Utf8C1AndDirectionControls)
{
#ifdef _WIN32
    if (GetACP() != CP_UTF8)
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not UTF-8";
#else
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
#endif
    ASSERT_TRUE(base_os_codeset_is_utf8());
    const unsigned bidi = BASE_VISIBLE_BIDI;
    const Case cases[] = {
        {"CSI and OSC as characters", "\xc2\x9b" "2J \xc2\x9d" "0;t\xc2\x9c", 0,
         "\\xc2\\x9b2J \\xc2\\x9d0;t\\xc2\\x9c"},
        {"the first and last C1", "\xc2\x80\xc2\x9f", 0, "\\xc2\\x80\\xc2\\x9f"},
        {"letters around them stay", "\xc2\xa9 \xc3\xa9\xc2\x85\xe6\x97\xa5", 0,
         "\xc2\xa9 \xc3\xa9\\xc2\\x85\xe6\x97\xa5"},
        {"a lone continuation byte is no C1", "\x9b" "2J \xc2", 0, "\x9b" "2J \xc2"},
        {"direction controls kept without the flag", "a\xe2\x80\xae" "b", 0, "a\xe2\x80\xae" "b"},
        {"RLO", "abc\xe2\x80\xae" "def", bidi, "abc\\u202edef"},
        {"LRE to RLO", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", bidi,
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"LRI to PDI", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", bidi, "\\u2066\\u2067\\u2068\\u2069"},
        {"their neighbours are text", "\xe2\x80\xa6\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", bidi,
         "\xe2\x80\xa6\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"a control cut off", "x\xe2\x80", bidi, "x\xe2\x80"},
    };
    check(cases);
    EXPECT_EQ(shown("a\xc2\x9b", 0, 8), "a");
    EXPECT_EQ(shown("a\xe2\x80\xae", BASE_VISIBLE_BIDI, 6), "a");
    EXPECT_EQ(shown("a\xe2\x80\xae", BASE_VISIBLE_BIDI, 7), "a\\u202e");
}

// In a code page the codeset decides: a byte it decodes to a C1 control
// is one (Latin-1's 0x9B, CSI to an 8-bit terminal), one it prints is text
// (code page 1252's 0x80 euro sign and 0x96 en dash, and its 0x9B, a
// quotation mark).
TEST(BaseVisible, CodePagesDecideWhatIsAControl)
{
    const std::string text = "\x80 \x96 \x9b" "2J \xe9";
#ifdef _WIN32
    if (GetACP() != 1252)
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    ASSERT_FALSE(base_os_codeset_is_utf8());
    EXPECT_EQ(shown(text, BASE_VISIBLE_BIDI), text);
    EXPECT_EQ(shown("a\x1b" "b", 0), "a\\x1bb");
    // The five bytes the page leaves undefined Windows maps to C1 controls.
    EXPECT_EQ(shown("\x81\x8d\x8f\x90\x9d", 0), "\\x81\\x8d\\x8f\\x90\\x9d");
#else
    vektest::UnitInstall inst;
    const std::string dir = inst.path("locale");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    setenv("LOCPATH", dir.c_str(), 1);
    const struct {
        const char *charmap;
        const char *name;
        std::string expected;
    } pages[] = {
        {"CP1252", "en_US.CP1252", text},
        {"ISO-8859-1", "en_US.ISO-8859-1", "\\x80 \\x96 \\x9b2J \xe9"},
    };
    int tried = 0;
    for (const auto &p : pages) {
        std::string cmd = std::string("localedef -i en_US -f ") + p.charmap + " " + dir + "/" + p.name +
                          " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0 || setlocale(LC_CTYPE, p.name) == nullptr) {
            std::cout << "cannot build or use " << p.name << " here\n";
            continue;
        }
        ++tried;
        EXPECT_FALSE(base_os_codeset_is_utf8()) << p.name;
        EXPECT_EQ(shown(text, BASE_VISIBLE_BIDI), p.expected) << p.name;
        // Only where the page is UTF-8 are these two bytes one character.
        EXPECT_EQ(shown("\xc2\x9b", 0), p.expected == text ? "\xc2\x9b" : "\xc2\\x9b") << p.name;
    }
    setlocale(LC_CTYPE, "C");
    unsetenv("LOCPATH");
    if (tried == 0)
        GTEST_SKIP() << "localedef cannot build the code pages' locales here";
#endif
}

} // namespace
