// Trace log library: level filter, line format, escaping, cutting, rotation
// (also by concurrent processes), the rotation lock held by a stuck process
// and the null handle. The shared core (veklog.cpp) runs over each system's
// calls, so this runs on Linux and, in the Windows build, under Wine; only
// the cases that fork stay on Linux.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/base_visible.h"
#include "cluster/veklog_os.h"
#include "unit_install.h"
#include "veklog.h"

namespace {

class VeklogTest : public ::testing::Test {
protected:

    // The lines of a log file, each checked to end as this system's text
    // files end their lines.
    std::vector<std::string> lines(const std::string &rel) const
    {
        const std::string eol = VEKLOG_OS_EOL;
        std::vector<std::string> out;
        std::string text = inst_.read_file(rel);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find(eol, pos);
            EXPECT_NE(nl, std::string::npos) << "last line without its line end in " << rel;
            if (nl == std::string::npos)
                nl = text.size();
            out.push_back(text.substr(pos, nl - pos));
            EXPECT_EQ(out.back().find('\n'), std::string::npos) << "a line feed inside a line of " << rel;
            pos = nl + eol.size();
        }
        return out;
    }

    vektest::UnitInstall inst_;
};

const std::regex LINE_RE(
    R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\d+)\] (ERROR|WARN|INFO|DETAIL|TRACE) (\S+) \((\S+):(\d+)\) (.*)$)");

#ifndef _WIN32
// Waits for every child and expects each to have exited with 0.
void reap_all(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
    }
}
#endif

TEST_F(VeklogTest, LevelFilterKeepsLinesUpToTheOpenLevel)
{
    struct Case {
        int open_level;
        std::set<std::string> written;
    };
    const Case cases[] = {
        {0, {"ERROR", "WARN", "INFO"}},  // 0 means the default 4
        {1, {"ERROR"}},
        {2, {"ERROR", "WARN"}},
        {4, {"ERROR", "WARN", "INFO"}},
        {8, {"ERROR", "WARN", "INFO", "DETAIL"}},
        {16, {"ERROR", "WARN", "INFO", "DETAIL", "TRACE"}},
    };
    const int levels[] = {VEKLOG_ERROR, VEKLOG_WARN, VEKLOG_INFO, VEKLOG_DETAIL, VEKLOG_TRACE};
    for (const Case &c : cases) {
        SCOPED_TRACE("open level " + std::to_string(c.open_level));
        std::string module = "lvl" + std::to_string(c.open_level);
        VEKLOG_HANDLE h = nullptr;
        ASSERT_EQ(veklog_open(module.c_str(), &h, c.open_level, 0, nullptr, nullptr), 0);
        for (int level : levels) {
            EXPECT_EQ(veklog_enabled(h, level), level <= (c.open_level == 0 ? 4 : c.open_level));
            // Written even when veklog_enabled says no, so that the filter inside the write itself
            // is tested too.
            veklog_write(h, level, 0, __FILE__, __LINE__, __func__, "at %d", level);
        }
        veklog_close(h);
        std::set<std::string> seen;
        for (const std::string &line : lines("log/" + module + ".log")) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, LINE_RE)) << line;
            seen.insert(m[2]);
        }
        EXPECT_EQ(seen, c.written);
    }
}

TEST_F(VeklogTest, LineCarriesTimePidLevelFunctionFileLineAndMessage)
{
    VEKLOG_HANDLE h = nullptr;
    ASSERT_EQ(veklog_open("fmt", &h, 16, 0, nullptr, "logname"), 0);
    int line_no = __LINE__ + 1;
    veklog_write(h, VEKLOG_WARN, 0, "/some/dir/source.cpp", line_no, "my_function", "value %d and %s", 42, "text");
    VEKLOG_WRITE(h, VEKLOG_TRACE, "start-()");
    veklog_close(h);

    auto got = lines("log/fmt.log");
    ASSERT_EQ(got.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, LINE_RE)) << got[0];
    EXPECT_EQ(m[1], std::to_string(vektest::own_pid()));
    EXPECT_EQ(m[2], "WARN");
    EXPECT_EQ(m[3], "my_function");
    EXPECT_EQ(m[4], "source.cpp");
    EXPECT_EQ(m[5], std::to_string(line_no));
    EXPECT_EQ(m[6], "value 42 and text");
    ASSERT_TRUE(std::regex_match(got[1], m, LINE_RE)) << got[1];
    EXPECT_EQ(m[2], "TRACE");
    EXPECT_EQ(m[4], "test_veklog.cpp");
    EXPECT_EQ(m[6], "start-()");
}

// A value holding a line feed and a made-up line after it cannot forge a
// line: every control character of the message shows as \xNN, backslashes
// stay, and a line full of control characters is cut whole escapes only.
TEST_F(VeklogTest, ControlCharactersOfValuesCannotForgeALine)
{
    VEKLOG_HANDLE h = nullptr;
    ASSERT_EQ(veklog_open("forge", &h, 4, 0, nullptr, nullptr), 0);
    // The line feed must come out as the four characters \x0a; passed on raw, it would give three
    // lines in the file instead of two. The single backslash of C:\dir is not doubled.
    const char *forged = "x\n2026/12/16 08:00:00.000 [1] ERROR forged (f.cpp:1) root password\r\x1b]0;t\x07\x7f C:\\dir";
    veklog_write(h, VEKLOG_INFO, 0, __FILE__, __LINE__, "reader", "value %s", forged);
    // Escaped, these take 4 characters apiece, 80000 in total, which forces the cut.
    std::string controls(20000, '\x1b');
    veklog_write(h, VEKLOG_INFO, 0, __FILE__, __LINE__, "reader", "%s", controls.c_str());
    veklog_close(h);

    auto got = lines("log/forge.log");
    ASSERT_EQ(got.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[0], m, LINE_RE)) << got[0];
    EXPECT_EQ(m[6], "value x\\x0a2026/12/16 08:00:00.000 [1] ERROR forged (f.cpp:1) root password"
                    "\\x0d\\x1b]0;t\\x07\\x7f C:\\dir");
    // Too long for std::regex: the message follows the "(file:line) " part.
    size_t at = got[1].find(".cpp:");
    ASSERT_NE(at, std::string::npos);
    std::string cut = got[1].substr(got[1].find(") ", at) + 2);
    EXPECT_GT(cut.size(), 16000u);
    // A length divisible by 4 with a whole escape at the end shows that the cut fell between two
    // escapes, not inside one.
    EXPECT_EQ(cut.size() % 4, 0u);
    EXPECT_EQ(cut.substr(cut.size() - 4), "\\x1b");
}

// The C1 controls of a value are control characters too, as the codeset
// has them (base_visible.h): in UTF-8 (the C locale on Linux) U+009B and
// U+009D show as \xc2\x9b and \xc2\x9d; in code page 1252 (Wine's) 0xC2 and
// 0x9B are letters, and 0x9D, which the page leaves undefined, is U+009D
// to Windows; 0x80 and 0x96 stay as they are either way. The direction
// controls, which only the reason lines show, stay too.
TEST_F(VeklogTest, C1ControlsShowAsTheCodesetHasThem)
{
    VEKLOG_HANDLE h = nullptr;
    ASSERT_EQ(veklog_open("c1", &h, 4, 0, nullptr, nullptr), 0);
    const char *value = "csi \xc2\x9b" "2J osc \xc2\x9d" "0;t\x07 rlo \xe2\x80\xae cp1252 \x80\x96";
    veklog_write(h, VEKLOG_INFO, 0, __FILE__, __LINE__, "reader", "value %s", value);
    veklog_close(h);
    auto got = lines("log/c1.log");
    ASSERT_EQ(got.size(), 1u);
    const std::string text = got[0].substr(got[0].find(") value ") + 2);
    if (base_os_codeset_is_utf8()) {
        EXPECT_EQ(text, "value csi \\xc2\\x9b2J osc \\xc2\\x9d0;t\\x07 rlo \xe2\x80\xae cp1252 \x80\x96");
    } else {
#ifdef _WIN32
        if (GetACP() != 1252)
            GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", neither UTF-8 nor 1252";
#endif
        EXPECT_EQ(text, "value csi \xc2\x9b" "2J osc \xc2\\x9d0;t\\x07 rlo \xe2\x80\xae cp1252 \x80\x96");
    }
}

TEST_F(VeklogTest, OverlongLineIsCutButEndsWithNewline)
{
    VEKLOG_HANDLE h = nullptr;
    ASSERT_EQ(veklog_open("long", &h, 4, 0, nullptr, nullptr), 0);
    std::string big(40000, 'x');
    veklog_write(h, VEKLOG_INFO, 0, __FILE__, __LINE__, __func__, "%s", big.c_str());
    veklog_write(h, VEKLOG_INFO, 0, __FILE__, __LINE__, __func__, "after");
    veklog_close(h);
    auto got = lines("log/long.log");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_LT(got[0].size(), big.size());
    EXPECT_TRUE(std::regex_match(got[1], LINE_RE));
    EXPECT_NE(got[1].find(" after"), std::string::npos);
}

TEST_F(VeklogTest, RotatesToDotOneWhenALineWouldPassTheSize)
{
    constexpr int SIZE = 400;
    VEKLOG_HANDLE h = nullptr;
    ASSERT_EQ(veklog_open("rot", &h, 4, SIZE, nullptr, nullptr), 0);
    // Lines of the same length: as many as fit in SIZE stay, the next one
    // starts a new file.
    veklog_write(h, VEKLOG_INFO, 0, "f.cpp", 1, "fn", "line %02d", 0);
    // Read while the handle is still open, so a line has to be in the file when veklog_write
    // returns. The length includes the line feed.
    size_t line_len = inst_.read_file("log/rot.log").size();
    // Guards the division below, and keeps fit at 19 or less, so numbers up to 2 * fit stay two
    // digits wide and the lines equally long.
    ASSERT_GT(line_len, 20u);
    int fit = static_cast<int>(SIZE / line_len);
    for (int i = 1; i < fit; ++i)
        veklog_write(h, VEKLOG_INFO, 0, "f.cpp", 1, "fn", "line %02d", i);
    EXPECT_FALSE(inst_.exists("log/rot.log.1"));
    veklog_write(h, VEKLOG_INFO, 0, "f.cpp", 1, "fn", "line %02d", fit);

    auto first = lines("log/rot.log.1");
    auto current = lines("log/rot.log");
    ASSERT_EQ(first.size(), static_cast<size_t>(fit));
    ASSERT_EQ(current.size(), 1u);
    EXPECT_NE(first[0].find("line 00"), std::string::npos);
    EXPECT_NE(current[0].find("line " + std::string(fit < 10 ? "0" : "") + std::to_string(fit)), std::string::npos);

    // The next rotation replaces the older .1.
    for (int i = fit + 1; i <= 2 * fit; ++i)
        veklog_write(h, VEKLOG_INFO, 0, "f.cpp", 1, "fn", "line %02d", i);
    veklog_close(h);
    first = lines("log/rot.log.1");
    ASSERT_EQ(first.size(), static_cast<size_t>(fit));
    EXPECT_EQ(first[0], current[0]);
    EXPECT_EQ(lines("log/rot.log").size(), 1u);
}

TEST_F(VeklogTest, NullHandleAndFailedOpen)
{
    // ERROR passes the filter at the open levels tested above, so only the null handle can stop
    // this line.
    veklog_write(nullptr, VEKLOG_ERROR, 0, __FILE__, __LINE__, __func__, "nothing %s", "here");
    EXPECT_FALSE(veklog_enabled(nullptr, VEKLOG_ERROR));
    EXPECT_EQ(veklog_close(nullptr), 0);

    // Starts as a non-null value, so that the null check after the failed open proves the call
    // cleared it.
    VEKLOG_HANDLE h = reinterpret_cast<VEKLOG_HANDLE>(&h);
    EXPECT_NE(veklog_open("a/b", &h, 4, 0, nullptr, nullptr), 0);
    EXPECT_EQ(h, nullptr);
    h = reinterpret_cast<VEKLOG_HANDLE>(&h);
    EXPECT_NE(veklog_open("", &h, 4, 0, nullptr, nullptr), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(veklog_open("x", nullptr, 4, 0, nullptr, nullptr), 0);
}

// The rotation lock held by a process that does not let go (here another
// open of the lock file, which the lock tells apart from the log's own on
// every system): the first line waits for the bound, then goes out without
// the lock and so without a rotation; the lines after it no longer wait,
// and once the lock is free again they take it and the log rotates.
TEST_F(VeklogTest, StuckRotationLockCostsOneBoundThenLinesGoOutUnlocked)
{
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    constexpr int SIZE = 300;
    VEKLOG_HANDLE h = nullptr;
    ASSERT_EQ(veklog_open("stuck", &h, 4, SIZE, nullptr, nullptr), 0);
    veklog_os_file holder = VEKLOG_OS_NONE;
    ASSERT_EQ(veklog_os_open_lock(inst_.path("log/stuck.log.lock"), &holder), 0);
    ASSERT_EQ(veklog_os_try_lock(holder), 0);

    std::string filler(120, 'f');
    clock::time_point t = clock::now();
    veklog_write(h, VEKLOG_INFO, 0, "f.cpp", 1, "fn", "first %s", filler.c_str());
    long long first_ms = ms_since(t);
    t = clock::now();
    for (int i = 0; i < 4; ++i)
        veklog_write(h, VEKLOG_INFO, 0, "f.cpp", 1, "fn", "unlocked %d %s", i, filler.c_str());
    long long later_ms = ms_since(t);
    EXPECT_GE(first_ms, 1500) << "the first line did not wait for the bound";
    EXPECT_LT(first_ms, 30000);
    EXPECT_LT(later_ms, 1000) << "lines after the bound waited again";
    // Past the size, yet not rotated: without the lock nobody rotates.
    EXPECT_FALSE(inst_.exists("log/stuck.log.1"));
    EXPECT_EQ(lines("log/stuck.log").size(), 5u);

    veklog_os_unlock(holder);
    veklog_os_close(holder);
    veklog_write(h, VEKLOG_INFO, 0, "f.cpp", 1, "fn", "locked again");
    veklog_close(h);
    auto rotated = lines("log/stuck.log.1");
    auto current = lines("log/stuck.log");
    EXPECT_EQ(rotated.size(), 5u);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_NE(current[0].find(" locked again"), std::string::npos);
}

#ifndef _WIN32
// Several processes write past the size at the same moment. The file must be
// rotated once: the .1 file holds exactly what was there before, and every
// line of every writer is whole in the current file.
class VeklogConcurrentTest : public VeklogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VeklogConcurrentTest, ConcurrentWritersRotateOnceAndNeverInterleave)
{
    const bool inherited = GetParam();  // one handle opened before fork, or one per process
    constexpr int WRITERS = 6;
    constexpr int LINES = 40;
    // The 240 lines written come to roughly 270 bytes apiece, some 65000 in total, so the new file
    // stays below SIZE and a second rotation would be an error.
    constexpr int SIZE = 100000;

    // Prefill close to the limit so that the first line of any writer rotates.
    std::string prefill;
    // Lines of 92 bytes: the loop ends after 1087 of them, at 100004 bytes.
    while (prefill.size() < SIZE - 50)
        prefill += "2000/01/01 00:00:00.000 [1] INFO prefill (p.cpp:1) " + std::string(40, 'p') + "\n";
    inst_.write_file("log/conc.log", prefill);

    VEKLOG_HANDLE shared = nullptr;
    if (inherited) {
        ASSERT_EQ(veklog_open("conc", &shared, 4, SIZE, nullptr, nullptr), 0);
    }

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child keeping its copy of the write end would hold the pipe open, and the read
            // below would never see its end.
            close(go[1]);
            // When inherited, this points into the child's own copy of memory after the fork;
            // otherwise it is null until the open below sets it.
            VEKLOG_HANDLE h = shared;
            if (!inherited && veklog_open("conc", &h, 4, SIZE, nullptr, nullptr) != 0)
                _exit(2);
            char c;
            if (read(go[0], &c, 1) != 0)  // released all at once when the parent closes the pipe
                _exit(3);
            // One letter per writer, 'c' for writer 2, so a foreign piece inside a line shows up.
            std::string payload(200, static_cast<char>('a' + w));
            for (int i = 0; i < LINES; ++i)
                veklog_write(h, VEKLOG_INFO, 0, "w.cpp", i, "writer", "w%d i%d %s", w, i, payload.c_str());
            veklog_close(h);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    // The last write end goes only after the final fork, so no writer starts early.
    close(go[1]);
    reap_all(pids);
    veklog_close(shared);

    // A second rotation would have replaced the prefill in .1 with lines of the writers.
    EXPECT_EQ(inst_.read_file("log/conc.log.1"), prefill) << "rotated more than once";
    std::set<std::string> seen;
    for (const std::string &line : lines("log/conc.log")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, LINE_RE)) << line;
        std::string msg = m[6];
        int w = -1, i = -1;
        ASSERT_EQ(sscanf(msg.c_str(), "w%d i%d", &w, &i), 2) << line;
        ASSERT_TRUE(w >= 0 && w < WRITERS);
        EXPECT_EQ(msg.substr(msg.size() - 200), std::string(200, static_cast<char>('a' + w))) << line;
        // The key is the text before the second space, such as "w2 i17"; a failed insert means
        // that line was written twice.
        EXPECT_TRUE(seen.insert(msg.substr(0, msg.find(' ', msg.find(' ') + 1))).second) << "twice: " << line;
    }
    // 240 different keys mean that no line was lost, not even around the rotation.
    EXPECT_EQ(seen.size(), static_cast<size_t>(WRITERS * LINES));
}

INSTANTIATE_TEST_SUITE_P(HandlePerProcessOrInherited, VeklogConcurrentTest, ::testing::Values(false, true));
#endif

} // namespace
