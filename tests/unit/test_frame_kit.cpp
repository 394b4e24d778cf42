// What both commands' frames are built from: the help's rows folded to the
// width, the result table's lookup, and the trace scope in each style it is
// written in.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alert_list.h"
#include "base/base_frame.h"
#include "testenv.h"
#include "veklog_trace.h"

namespace {

// Gives base_help_row a stream from capture_stream and returns what it wrote, so a case can
// compare the whole text, padding and newlines included.
std::string help_row(const char *key, const char *text, int column, int width)
{
    return vektest::capture_stream([&](FILE *stream) {
        base_help_row(stream, key, text, column, width);
        return 0;
    });
}

TEST(FrameKit, HelpRowsFoldAtWordsWithinTheWidth)
{
    struct Case {
        const char *what;
        const char *key;
        const char *text;
        int column;
        int width;
        std::string expected;
    };
    // The column counts the two leading blanks and the key, and the width is inclusive. In "  -t
    // one two three" the text starts after 6 characters and ends at 19, so it just fits width 19;
    // " four" would end at 24, so it folds at 19 and stays at 24. Empty text still leaves the key
    // padded to the column.
    const Case cases[] = {
        {"fits", "-v", "Print the state.", 8, 30, "  -v    Print the state.\n"},
        {"a word that would pass the width goes to the next line, under the text", "-t",
         "one two three four", 6, 19, "  -t  one two three\n      four\n"},
        {"a word that ends at the width stays", "-t", "one two three four", 6, 24, "  -t  one two three four\n"},
        {"runs of blanks count as one", "-t", "  one   two  ", 6, 30, "  -t  one two\n"},
        {"a key that reaches the column puts the text on a line of its own", "--a-long-key", "text", 10, 30,
         "  --a-long-key\n          text\n"},
        {"a word longer than the width stands alone", "k", "a abcdefghijklmnopqrstuvwxyz b", 5, 12,
         "  k  a\n     abcdefghijklmnopqrstuvwxyz\n     b\n"},
        {"no text", "k", "", 5, 12, "  k  \n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(help_row(c.key, c.text, c.column, c.width), c.expected) << c.what;
}

TEST(FrameKit, ResultLookupFallsBackForAnUnknownCode)
{
    // 70 stands only in the fourth field, so looking it up shows that the first field alone is
    // matched.
    constexpr base_result_row rows[] = {
        {0, "OK", nullptr, 0, "success"},
        {7, "SEVEN", "Seven.\n", 70, "seven"},
    };
    constexpr base_result_row fallback = {-1, "unknown", "Unknown.\n", -1, nullptr};
    EXPECT_STREQ(base_find_result(rows, 7, fallback).name, "SEVEN");
    EXPECT_STREQ(base_find_result(rows, 0, fallback).name, "OK");
    // Comparing addresses shows that the caller's own fallback comes back by reference, not a
    // copy, so it has to outlive the result.
    EXPECT_EQ(&base_find_result(rows, 70, fallback), &fallback);  // an exit code is no result code
}

// The trace scope writes to whatever log this points at when it writes.
VEKLOG_HANDLE scope_log = nullptr;
VEKLOG_HANDLE current_scope_log() { return scope_log; }

// With the last two fields null the exit line carries no value: a result of 5 is logged as plain
// "<<<EXIT>>>".
constexpr veklog_trace_style ENTER_EXIT = {VEKLOG_DETAIL, "<<<ENTER>>>", "<<<EXIT>>>", nullptr, nullptr};

// done() hands its argument back, so one return statement both records the result and returns it.
int traced_integer(const veklog_trace_style &style, int result)
{
    veklog_trace_scope scope(style, current_scope_log, "traced_integer", __FILE__, __LINE__);
    return scope.done(result);
}

// A pointer result is logged with 16 hex digits, where an int gets 8.
const char *traced_pointer(const veklog_trace_style &style, const char *result)
{
    veklog_trace_scope scope(style, current_scope_log, "traced_pointer", __FILE__, __LINE__);
    return scope.done(result);
}

// done() is never called here, so the closing line can only come from the scope's destructor, and
// it shows no value: "end-()".
void traced_void(const veklog_trace_style &style)
{
    veklog_trace_scope scope(style, current_scope_log, "traced_void", __FILE__, __LINE__);
}

// "LEVEL function text" of each line of the log.
std::vector<std::string> log_lines(const vektest::TempInstall &inst, const std::string &module)
{
    std::vector<std::string> out;
    std::string text = inst.read_file("log/" + module + ".log");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // On a last line without a newline, nl is npos and the length runs past the end, so substr
        // takes whatever is left.
        std::string line = text.substr(pos, nl - pos);
        size_t level = line.find("] ") + 2;
        // The inner find stops at the blank after the level, the outer one at the blank after the
        // function name; the part in parentheses that follows is skipped, since it holds a source
        // position that would change with edits.
        size_t func_end = line.find(' ', line.find(' ', level) + 1);
        size_t text_at = line.find(") ", func_end) + 2;
        out.push_back(line.substr(level, func_end - level) + " " + line.substr(text_at));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST(FrameKit, TraceScopeWritesInTheStyleItIsGiven)
{
    // Has to exist before the log is opened, because the lines are read back from its log
    // directory.
    vektest::ActiveInstall inst;
    ASSERT_EQ(veklog_open("scope16", &scope_log, 16, 0, nullptr, nullptr), 0);
    // -2 as 32 bits in two's complement is 0xfffffffe, the value expected in the end line.
    EXPECT_EQ(traced_integer(VEKLOG_STYLE_START_END, -2), -2);
    traced_pointer(VEKLOG_STYLE_START_END, nullptr);
    traced_void(VEKLOG_STYLE_START_END);
    EXPECT_EQ(traced_integer(ENTER_EXIT, 5), 5);
    veklog_close(scope_log);
    EXPECT_EQ(log_lines(inst, "scope16"), (std::vector<std::string>{
                                              "TRACE traced_integer start-()",
                                              "TRACE traced_integer end-(ret=0xfffffffe)",
                                              "TRACE traced_pointer start-()",
                                              "TRACE traced_pointer end-(ret=0x0000000000000000)",
                                              "TRACE traced_void start-()",
                                              "TRACE traced_void end-()",
                                              "DETAIL traced_integer <<<ENTER>>>",
                                              "DETAIL traced_integer <<<EXIT>>>",
                                          }));

    // At level 8 the lines of level 16 are left out, those of level 8 not.
    ASSERT_EQ(veklog_open("scope8", &scope_log, 8, 0, nullptr, nullptr), 0);
    traced_integer(VEKLOG_STYLE_START_END, 1);
    traced_void(ENTER_EXIT);
    veklog_close(scope_log);
    // Drops the closed handle so that no later scope can write through it.
    scope_log = nullptr;
    EXPECT_EQ(log_lines(inst, "scope8"),
              (std::vector<std::string>{"DETAIL traced_void <<<ENTER>>>", "DETAIL traced_void <<<EXIT>>>"}));
}

} // namespace
