// What only the Windows build has, over the programs of a Windows build run
// under Wine (a Linux build configured with VEK_TEST_WINDOWS_BIN): the ANSI
// code page of the locale, CR LF line ends that the import reads back, the
// single-instance guard as a named mutex of the installation, the node
// manager's mutex left by a killed holder, an export file that another
// program holds open, the temporary files that killed exports leave, and
// the trace log's escaping of typed values and its bounded rotation lock.
// What Windows processes must hold, vektest_win holds
// (tests/support/win/vektest_win.cpp). On Linux each test says why it is
// skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"

using namespace vektest;

#define VEK_WINDOWS_ONLY()                                                                                     \
    do {                                                                                                       \
        if (!on_wine)                                                                                          \
            GTEST_SKIP() << "Windows only: runs over the programs of a Windows build (VEK_TEST_WINDOWS_BIN)"; \
    } while (0)

namespace {

std::string conf2() { return conf_xml({{"a", 0, ""}, {"b", 1, ""}}); }

// vektest_win holding something until the object goes (or kill()).
class Holder {
public:
    Holder(const TempInstall &inst, const std::vector<std::string> &args, const std::string &out = "holder.out")
        : out_(made(inst, out)), child_(inst, "vektest_win", args, options(out_))
    {
    }
    ~Holder() { kill(); }
    // True once it says it holds; false when it ended or took too long.
    bool holding()
    {
        return wait_until([&] { return read_path(out_).find("held") != std::string::npos || child_.done(); },
                          30000) &&
               read_path(out_).find("held") != std::string::npos;
    }
    // What it said after "held " on its line; empty before it holds.
    std::string said() const
    {
        std::string text = read_path(out_);
        size_t at = text.find("held ");
        if (at == std::string::npos)
            return "";
        size_t end = text.find('\n', at);
        return text.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
    }
    // Ends the Windows process as a crash would; what it held is let go.
    void kill()
    {
        if (!killed_) {
            child_.kill(SIGTERM);
            child_.wait(30000);
            killed_ = true;
        }
    }

private:
    static std::string made(const TempInstall &inst, const std::string &rel)
    {
        inst.write_file(rel, "");
        return inst.path(rel);
    }
    static ChildOptions options(const std::string &out)
    {
        ChildOptions o;
        o.stdout_path = out;
        return o;
    }
    std::string out_;
    Child child_;
    bool killed_ = false;
};

} // namespace

// A typed value with a line feed and a made-up line after it forges no line
// of either command's trace log: its control characters show as \xNN, as
// they do on Linux.
TEST(Windows, TypedValuesForgeNoLineOfTheTraceLogs)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf2());
    const std::string forged = "x\n2026/12/16 08:00:00.000 [1] ERROR forged (f.cpp:1) y\x1b[2J";
    EXPECT_EQ(run(inst, "vekalttrace", {"--bogus" + forged}).exit_code, 16);
    EXPECT_NE(run(inst, "veknpsimu", {"-s", forged}).exit_code, 0);
    for (const std::string module : {"alttrace", "npsimu"}) {
        SCOPED_TRACE(module);
        // As the file holds it, CR LF line ends included.
        const std::string log = read_path_raw(inst.path("log/" + module + ".log"));
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.find("x\\x0a2026/12/16 08:00:00.000 [1] ERROR forged (f.cpp:1) y\\x1b[2J"), std::string::npos)
            << log;
        // Every line is one of the log's own: its time stamp, then the pid.
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << "a line without its CR LF";
            const std::string line = log.substr(at, end - at);
            EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
            EXPECT_FALSE(line.rfind("2026/12/16 08:00:00.000 [1] ", 0) == 0) << "a forged line: " << line;
            at = end + 2;
        }
    }
}

// The trace log's rotation lock held by a process that does not let go:
// the run waits for it once, for its bound, then writes its lines without
// it and ends as usual, every line in the log, as on Linux (it used to
// wait for ever).
TEST(Windows, TraceLogRotationLockHeldByAStuckProcess)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf_xml({{"a", 0, ""}, {"b", 1, ""}}, "  <alttrace><log><level>16</level></log></alttrace>\n"));
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "one alert"}});
    Holder holder(inst, {"hold-lock", inst.path("log/alttrace.log.lock")});
    ASSERT_TRUE(holder.holding());
    auto start = std::chrono::steady_clock::now();
    RunResult r = run(inst, "vekalttrace", {"--print"});
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("one alert"), std::string::npos);
    std::string log = inst.log("alttrace");
    EXPECT_EQ(lines_with(log, "exit code: 0 (").size(), 1u) << log;
    // One wait of 2 s, not one per line (the run writes dozens at level 16).
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 60000);
}

// Messages are read in the ANSI code page of the locale: code page 932 under
// a Japanese locale, 1252 under an English one; either way json, which is
// UTF-8 whatever the locale, carries them converted.
TEST(Windows, MessagesAreReadInTheLocalesCodePage)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf2());
    // "日本語" in code page 932 (Shift_JIS).
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "\x93\xfa\x96\x7b\x8c\xea"}});
    const struct {
        const char *locale;
        const char *utf8;
    } cases[] = {
        {"ja_JP.UTF-8", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        // The same bytes in code page 1252: left double quote, u acute, en
        // dash, "{", OE, e circumflex.
        {"en_US.UTF-8", "\xe2\x80\x9c\xc3\xba\xe2\x80\x93{\xc5\x92\xc3\xaa"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        RunOptions o;
        o.env["LC_ALL"] = c.locale;
        RunResult r = run(inst, "vekalttrace", {"--format", "json", "--print"}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.raw_out.find(std::string("\"Message\":\"") + c.utf8 + "\"}\r\n"), std::string::npos)
            << testing::PrintToString(r.raw_out);
    }
}

// An export ends every record with CR LF, keeps a line feed inside a quoted
// csv field as it is, and reads back with -i into the same bytes.
TEST(Windows, CrLfExportsReadBackWithImport)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf2());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "line one\nline two"},
                      {"b", "2026/03/01 10:00:01.000", "a \"quote\", a comma"},
                      {"a", "2026/03/01 10:00:02.000", "plain"}});
    for (const char *fmt : {"csv", "csv2"}) {
        SCOPED_TRACE(fmt);
        std::string first = inst.path(std::string("first.") + fmt);
        std::string again = inst.path(std::string("again.") + fmt);
        RunResult r = run(inst, "vekalttrace", {"--format", fmt, "-o", first});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string text = read_path_raw(first);
        EXPECT_EQ(count_of(text, "\r\n"), 4u) << text;  // the header and three records
        EXPECT_NE(text.find("line one\nline two"), std::string::npos) << text;
        EXPECT_EQ(count_of(text, "\n"), 5u) << text;

        r = run(inst, "vekalttrace", {"-i", first, "--format", fmt, "-o", again});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_path_raw(again), text);
    }
}

// The guard is a named mutex of the installation: a held one refuses a
// second run with 251, another installation's is another mutex, and a
// guard whose holder died is taken again.
TEST(Windows, TheGuardIsANamedMutexOfTheInstallation)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    TempInstall other;
    inst.write_conf(conf2());
    other.write_conf(conf2());
    {
        Holder holder(inst, {"hold-guard"});
        ASSERT_TRUE(holder.holding());
        RunResult r = run(inst, "vekalttrace", {"--print"});
        EXPECT_EQ(r.exit_code, 251) << r.err;
        EXPECT_EQ(run(other, "vekalttrace", {"--print"}).exit_code, 0);
        holder.kill();
    }
    RunResult r = run(inst, "vekalttrace", {"--print"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A holder of the node manager's mutex killed in the middle: the next
// veknpsimu takes the abandoned mutex, changes the state, and the node
// manager hears of it.
TEST(Windows, NodeManagerMutexOfAKilledHolderIsTakenAgain)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf2());
    Background nm(inst, "veknmd", {});
    ASSERT_TRUE(wait_until([&] { return nm.output().find("state at start") != std::string::npos; }, 30000))
        << nm.output();
    {
        Holder holder(inst, {"hold-shmnm-lock"});
        ASSERT_TRUE(holder.holding());
        holder.kill();
    }
    RunResult r = run(inst, "veknpsimu", {"-s", "b"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run(inst, "veknpsimu", {"-v"});
    EXPECT_EQ(r.out, "ENABLE\n  a (priority:0) : NORMAL\n  b (priority:1) : NP\n");
    EXPECT_TRUE(wait_until([&] { return nm.output().find("notice received") != std::string::npos; }, 30000))
        << nm.output();
    EXPECT_EQ(nm.stop(), 0);
    EXPECT_NE(nm.output().find("node manager stopped"), std::string::npos) << nm.output();
}

// An export file that another program holds open without sharing its
// deletion cannot be replaced: the run ends with 85 and a reason naming the
// file, and the file stays as it was; once let go, it is replaced.
TEST(Windows, AnExportFileHeldOpenByAReaderIsLeftAsItWas)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf2());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "one"}});
    std::string path = inst.path("held.csv");
    inst.write_file("held.csv", "earlier\r\n");
    {
        Holder holder(inst, {"hold-file", path});
        ASSERT_TRUE(holder.holding());
        RunResult r = run(inst, "vekalttrace", {"--format", "csv", "-o", path});
        EXPECT_EQ(r.exit_code, 85) << r.err;
        std::vector<std::string> reasons = r.reasons();
        ASSERT_FALSE(reasons.empty()) << r.err;
        EXPECT_NE(reasons.back().find(path), std::string::npos) << r.err;
        EXPECT_EQ(read_path_raw(path), "earlier\r\n");
        holder.kill();
    }
    RunResult r = run(inst, "vekalttrace", {"--format", "csv", "-o", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_path(path).find("\"one\""), std::string::npos);
}

// The reserved device names are devices in any folder and with any
// extension: written to, never made into files. A named pipe that nobody
// serves is refused with its reason.
TEST(Windows, DeviceNamesAreDevicesAndAPipeWithoutReaderIsRefused)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf2());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "one"}});
    ScopedCwd here(inst.root());
    const struct {
        const char *path;
        int exit_code;
        const char *reason;
    } cases[] = {
        {"NUL", 0, "1 alert written to NUL"},
        {"nul.txt", 0, "1 alert written to nul.txt"},
        {"\\\\.\\pipe\\vektest-nobody-serves", 85,
         "nobody reads the named pipe \\\\.\\pipe\\vektest-nobody-serves: start its reader first; write to another "
         "path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        RunResult r = run(inst, "vekalttrace", {"--format", "csv", "-o", c.path});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        ASSERT_FALSE(r.reasons().empty()) << r.err;
        EXPECT_EQ(r.reasons().back(), c.reason);
    }
    EXPECT_FALSE(inst.exists("NUL"));
    EXPECT_FALSE(inst.exists("nul.txt"));
}

// An export that was killed leaves its temporary file beside the target
// (".vekalttrace.PID.START.N.tmp"); the next export into that folder removes
// it and logs the removal. The temporary of an export that still runs stays,
// and so does what only looks like one. A writer is its pid and its
// creation time together: a file named with the pid of a running process
// but an earlier creation time was left by a writer whose pid was given
// again, and goes.
TEST(Windows, NextExportRemovesTheTemporariesOfKilledExportsOnly)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf2());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "one"}});
    ASSERT_EQ(mkdir(inst.path("out").c_str(), 0700), 0);

    std::string killed_name;
    {
        Holder killed(inst, {"hold-temp", inst.path("out")}, "killed.out");
        ASSERT_TRUE(killed.holding());
        killed_name = killed.said();
        killed.kill();
    }
    Holder live(inst, {"hold-temp", inst.path("out")}, "live.out");
    ASSERT_TRUE(live.holding());
    const std::string live_name = live.said();
    // ".vekalttrace." PID "." START ".0.tmp"
    const size_t pid_at = std::string(".vekalttrace.").size();
    const size_t start_at = live_name.find('.', pid_at) + 1;
    const size_t start_end = live_name.find('.', start_at);
    ASSERT_NE(start_end, std::string::npos) << live_name;
    const std::string pid = live_name.substr(pid_at, start_at - 1 - pid_at);
    const unsigned long long start = std::stoull(live_name.substr(start_at, start_end - start_at));
    ASSERT_GT(start, 0u) << live_name;
    const std::string reused = ".vekalttrace." + pid + "." + std::to_string(start - 1) + ".0.tmp";
    inst.write_file("out/" + reused, "an export's half whose pid was given again");
    // Looks alike, but is no temporary of an export: left alone.
    const std::string odd = ".vekalttrace." + pid + ".x.0.tmp";
    inst.write_file("out/" + odd, "");
    const std::string folder = ".vekalttrace.4294967292.1.0.tmp";
    ASSERT_EQ(mkdir(inst.path("out/" + folder).c_str(), 0700), 0);
    // A link of a dead writer's name (Wine shows a link of the host as a
    // reparse point) is neither followed nor removed.
    const std::string link = ".vekalttrace.4294967288.1.0.tmp";
    inst.write_file("victim", "not the export's\n");
    ASSERT_EQ(symlink(inst.path("victim").c_str(), inst.path("out/" + link).c_str()), 0);

    RunResult r = run(inst, "vekalttrace", {"--format", "csv", "-o", inst.path("out/alerts.csv")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(inst.path("out")))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"alerts.csv", live_name, odd, folder, link};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    const std::string log = inst.log("alttrace");
    for (const std::string &gone : {killed_name, reused}) {
        const size_t dot = gone.find('.', pid_at);
        const auto lines = lines_with(log, "removed " + inst.path("out/" + gone) +
                                               ", left by an export that did not finish (pid " +
                                               gone.substr(pid_at, dot - pid_at) + ")");
        ASSERT_EQ(lines.size(), 1u) << gone << "\n" << log;
        EXPECT_NE(lines[0].find(" INFO sweep_stale_temporaries ("), std::string::npos) << lines[0];
    }
    EXPECT_EQ(count_of(log, "left by an export that did not finish"), 2u) << log;
    EXPECT_EQ(inst.read_file("victim"), "not the export's\n");
}

// Every folder on the way to an export is judged as the file itself is: a
// link there is followed only when it belongs to the caller, the system or
// the Administrators. Wine shows a link of the host as a reparse point and
// makes every file the caller's, so what it can show is the followed side:
// the caller's own links to a folder, one leading to the next, take the
// export to the folder at the end and stay links. (A link of another owner
// cannot be made under Wine.)
TEST(Windows, TheCallersOwnLinksToFoldersOnTheWayAreFollowed)
{
    VEK_WINDOWS_ONLY();
    TempInstall inst;
    inst.write_conf(conf2());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "one"}});
    ASSERT_EQ(mkdir(inst.path("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(inst.path("real").c_str(), inst.path("first").c_str()), 0);
    ASSERT_EQ(symlink("first", inst.path("second").c_str()), 0);
    // The temporary of an export killed in the folder at the end: the sweep
    // names the folder it swept as the walk reached it, through the links
    // (Wine shows this machine's root as Z:).
    const std::string dead = ".vekalttrace.4294967292.1.0.tmp";
    inst.write_file("real/" + dead, "");
    std::string reached = "Z:" + inst.path("real") + "/";
    std::replace(reached.begin(), reached.end(), '/', '\\');
    for (const char *via : {"first", "second"}) {
        SCOPED_TRACE(via);
        const std::string path = inst.path(std::string(via) + "/alerts.csv");
        RunResult r = run(inst, "vekalttrace", {"--format", "csv", "-o", path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.reasons().back(), "1 alert written to " + path);
        EXPECT_NE(inst.read_file("real/alerts.csv").find("\"one\""), std::string::npos);
        std::filesystem::remove(inst.path("real/alerts.csv"));
    }
    EXPECT_EQ(lines_with(inst.log("alttrace"), "removed " + reached + dead + ", left by").size(), 1u)
        << inst.log("alttrace");
    EXPECT_FALSE(inst.exists("real/" + dead));
    EXPECT_TRUE(std::filesystem::is_symlink(inst.path("first")));
    EXPECT_TRUE(std::filesystem::is_symlink(inst.path("second")));
    // A file where a folder should be is no folder to walk through.
    inst.write_file("plain", "");
    RunResult r = run(inst, "vekalttrace", {"--format", "csv", "-o", inst.path("plain/alerts.csv")});
    EXPECT_EQ(r.exit_code, 85) << r.err;
    EXPECT_EQ(inst.read_file("plain"), "");
}
