// The limit of the trace-log lines that outside input can multiply
// (alttrace_log.h): the first 100 of a kind in a run, then one count line
// per kind where the step ends, and over a long run once an hour at most;
// lines the log would not write are not counted; the platform layer's lines
// go through the same limit. Runs on Linux and, in the Windows build, under
// Wine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "altshared/alttrace_log.h"
#include "pfspec/pfspec.h"
#include "unit_install.h"

namespace {

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

int64_t fake_now = 0;
int64_t fake_clock() { return fake_now; }

class AlttraceLogLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(alttrace_log_open(VEKLOG_INFO, 0), 0);
        fake_now = 0;
        alttrace_log_limits_clock(fake_clock);
        alttrace_log_limits_reset();
    }
    void TearDown() override
    {
        alttrace_log_close();
        alttrace_log_limits_clock(nullptr);
    }
    std::string log() const { return inst_.read_file("log/alttrace.log"); }

    vektest::UnitInstall inst_;
};

constexpr int64_t HOUR_MS = 3600 * 1000;

TEST_F(AlttraceLogLimit, FirstHundredOfAKindThenOneCountLine)
{
    static alttrace_log_limit unread("record not read");
    static alttrace_log_limit cut("field cut");
    static alttrace_log_limit quiet("unknown server");
    for (int i = 0; i < 250; ++i)
        ALT_LOG_LIMITED(unread, "reader", VEKLOG_WARN, "record not read. line_no: %d", i + 2);
    for (int i = 0; i < 3; ++i)
        ALT_LOG_LIMITED(cut, "reader", VEKLOG_WARN, "field cut. line_no: %d", i + 2);
    // A level the log does not write is neither written nor counted.
    for (int i = 0; i < 500; ++i)
        ALT_LOG_LIMITED(quiet, "reader", VEKLOG_DETAIL, "unknown server[x%d]", i);
    alttrace_log_limits_flush();
    // Counted once: a second flush with nothing left out writes nothing.
    alttrace_log_limits_flush();

    const std::string text = log();
    EXPECT_EQ(count_of(text, "record not read. line_no: "), 100u);
    EXPECT_EQ(lines_with(text, "line_no: 101").size(), 1u);  // the lines 2 to 101 of the file
    EXPECT_EQ(lines_with(text, "line_no: 102").size(), 0u);
    EXPECT_EQ(count_of(text, "field cut. line_no: "), 3u);
    EXPECT_EQ(count_of(text, "unknown server"), 0u);
    std::vector<std::string> counts = lines_with(text, "more lines of this kind left out");
    ASSERT_EQ(counts.size(), 1u) << text;
    EXPECT_NE(counts[0].find(" WARN reader (alttrace_log.cpp:"), std::string::npos) << counts[0];
    EXPECT_NE(counts[0].find("record not read: 150 more lines of this kind left out; a run writes the first 100 of "
                             "each kind, then counts the rest"),
              std::string::npos)
        << counts[0];

    // The run's hundred are spent: later lines are counted too.
    ALT_LOG_LIMITED(unread, "reader", VEKLOG_WARN, "record not read. line_no: %d", 999);
    alttrace_log_close();
    EXPECT_EQ(count_of(log(), "record not read: 1 more lines of this kind left out"), 1u) << log();
}

// A run that goes on for hours (one that follows the log) writes a count
// line once an hour at most, when the next line of the kind comes or when
// it asks for the lines due; the hundred are those of the whole run.
TEST_F(AlttraceLogLimit, LongRunCountsOnceAnHour)
{
    static alttrace_log_limit readings("SRVREADING");
    auto line = [](int i) { ALT_LOG_LIMITED(readings, "reader", VEKLOG_INFO, "SRVREADING: %d", i); };
    for (int i = 0; i < 130; ++i)
        line(i);
    fake_now = HOUR_MS - 1;
    line(130);
    alttrace_log_limits_flush(true);  // not an hour yet since the first left out
    EXPECT_EQ(count_of(log(), "left out"), 0u);
    fake_now = HOUR_MS;
    line(131);  // an hour after the first left out: the count goes out with it
    EXPECT_EQ(count_of(log(), "SRVREADING: 32 more lines of this kind left out"), 1u) << log();

    fake_now = HOUR_MS + 10;
    line(132);
    fake_now = 2 * HOUR_MS + 9;
    alttrace_log_limits_flush(true);
    EXPECT_EQ(count_of(log(), "left out"), 1u);
    fake_now = 2 * HOUR_MS + 10;
    alttrace_log_limits_flush(true);
    EXPECT_EQ(count_of(log(), "SRVREADING: 1 more lines of this kind left out"), 1u) << log();
    EXPECT_EQ(count_of(log(), "SRVREADING: "), 100u + 2u);
}

// The platform layer's lines about single messages (a text its codeset
// does not accept, for json and md) are limited by the command's limit.
TEST_F(AlttraceLogLimit, PlatformLinesGoThroughTheSameLimit)
{
    if (!pfspec_codeset_is_utf8())
        GTEST_SKIP() << "the code page takes every byte: no text fails its conversion";
    pfspec_log_attach(&alttrace_log_handle);
    pfspec_log_attach_limit(alttrace_log_admit);
    char out[64];
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ(pfspec_get_utf8msg_from_ansimsg(out, sizeof out, "bad \xff byte"), PFSPEC_UTF8_FIRST);
    alttrace_log_limits_flush();
    pfspec_log_attach_limit(nullptr);
    pfspec_log_attach(nullptr);
    const std::string text = log();
    EXPECT_EQ(count_of(text, "ERROR pfspec_get_utf8msg_from_ansimsg (pfspec_utf8.cpp:"), 100u) << text;
    EXPECT_EQ(count_of(text, "1st MultiByteToWideChar: 20 more lines of this kind left out"), 1u) << text;
}

} // namespace
