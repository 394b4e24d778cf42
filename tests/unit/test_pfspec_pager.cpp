// The pager's rules (pfspec_pager.cpp) over its Linux system calls: when the
// held output is longer than the terminal, counted in the rows a terminal
// shows it in, and where the bytes go.

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "pfspec/pfspec.h"
#include "testenv.h"

namespace {

class PagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst_.write_file("pager.sh", "#!/bin/sh\ncat > \"$(dirname \"$0\")/paged\"\n");
        chmod(inst_.path("pager.sh").c_str(), 0755);
    }

    // Writes text through a pager for a terminal of rows and columns, in a
    // child whose standard output is the file "direct"; the child's exit
    // code tells whether the pager started (1) or not (0).
    int through_pager(const std::string &text, int rows, int columns, bool utf8)
    {
        unlink(inst_.path("paged").c_str());
        const std::string direct = inst_.path("direct");
        const std::string command = inst_.path("pager.sh");
        return vektest::in_child([&] {
            int fd = open(direct.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0)
                return 3;
            pfspec_pager_spec spec;
            spec.command = command.c_str();
            spec.rows = rows;
            spec.columns = columns;
            spec.utf8 = utf8;
            pfspec_pager *pager = pfspec_pager_open(spec);
            if (pager == nullptr)
                return 4;
            FILE *out = pfspec_pager_stream(pager);
            // Byte by byte, so that characters and sequences straddle writes.
            setvbuf(out, nullptr, _IONBF, 0);
            for (char c : text)
                fputc(c, out);
            pfspec_pager_result result;
            if (pfspec_pager_finish(pager, &result) != 0)
                return 5;
            pfspec_pager_free(pager);
            return result.started ? 1 : 0;
        });
    }

    vektest::TempInstall inst_;
};

std::string times(const std::string &piece, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += piece;
    return s;
}

}  // namespace

// A terminal of 4 rows and 10 columns shows 3 rows of output above the
// prompt: an output of 3 rows is written directly, one of 4 goes to the
// pager, whole either way.
TEST_F(PagerTest, OutputLongerThanTheTerminalGoesToThePager)
{
    const struct {
        const char *what;
        std::string text;
        bool utf8;
        int started;
    } cases[] = {
        {"three lines", "a\nb\nc\n", true, 0},
        {"four lines", "a\nb\nc\nd\n", true, 1},
        {"a last line without its line feed", "a\nb\nc", true, 0},
        {"and one more", "a\nb\nc\nd", true, 1},
        {"empty lines take a row", "\n\n\n\n", true, 1},
        {"a line that wraps into three rows", std::string(30, 'x') + "\n", true, 0},
        {"into four", std::string(31, 'x') + "\n", true, 1},
        {"two-byte characters, one cell each", times("\xC3\xA9", 30) + "\n", true, 0},
        {"the same bytes outside UTF-8, a cell each", times("\xC3\xA9", 30) + "\n", false, 1},
        {"wide characters, two cells each", times("\xE6\xBC\xA2", 15) + "\n", true, 0},
        {"one wide character more", times("\xE6\xBC\xA2", 16) + "\n", true, 1},
        {"combining marks take none", times("e\xCC\x81", 30) + "\n", true, 0},
        {"colour sequences take none", times("\x1B[31mx\x1B[0m", 30) + "\n", true, 0},
        {"TABs to the next multiple of 8", "\t\t\t\n", true, 0},
        {"one TAB more", "\t\t\t\t\n", true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(through_pager(c.text, 4, 10, c.utf8), c.started);
        EXPECT_EQ(inst_.read_file(c.started ? "paged" : "direct"), c.text);
        EXPECT_EQ(inst_.read_file(c.started ? "direct" : "paged"), "");
    }
}

// A pager that cannot be started leaves the whole output to standard output,
// and the result says why.
TEST_F(PagerTest, APagerThatCannotBeStartedLeavesTheOutputToStandardOutput)
{
    const std::string direct = inst_.path("direct");
    const std::string text = "1\n2\n3\n4\n5\n";
    int code = vektest::in_child([&] {
        int fd = open(direct.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0)
            return 3;
        pfspec_pager_spec spec;
        spec.command = "  /no/such/pager  -x ";
        spec.rows = 3;
        spec.columns = 80;
        pfspec_pager *pager = pfspec_pager_open(spec);
        if (pager == nullptr)
            return 4;
        fputs(text.c_str(), pfspec_pager_stream(pager));
        pfspec_pager_result result;
        int err = pfspec_pager_finish(pager, &result);
        pfspec_pager_free(pager);
        return err == 0 && !result.started && result.start_error == ENOENT ? 0 : 6;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(inst_.read_file("direct"), text);
}
