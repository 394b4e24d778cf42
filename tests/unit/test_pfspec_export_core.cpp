// The export's policy (pfspec_export.cpp) over each system's calls: a new
// or replaced file written whole through a temporary file, an abort that
// leaves the earlier file, the paths that fail as fopen would, the walk's
// "." and ".." steps, and the sweep of dead writers' temporaries with the
// trace-log line that names each removal. Runs on Linux and, in the Windows
// build, under Wine; what needs Linux (owners, modes, links, FIFOs, /proc)
// is in test_pfspec_export.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base_temp.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_export_os.h"
#include "export_run.h"
#include "unit_install.h"
#include "veklog.h"

namespace {

namespace fs = std::filesystem;

using Outcome = vektest::ExportOutcome;
using vektest::export_text;

class PfspecExportCore : public ::testing::Test {
protected:
    // A path below the installation as the caller types it, its names
    // joined with the system's separator.
    std::string typed(const std::string &rel) const
    {
        std::string out = inst_.root();
        std::string part;
        for (char c : rel + "/") {
            if (c != '/') {
                part += c;
                continue;
            }
            out += PFSPEC_OS_SEPARATORS[0];
            out += part;
            part.clear();
        }
        return out;
    }
    std::vector<std::string> names(const std::string &rel) const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(inst_.path(rel)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    vektest::UnitInstall inst_;
};

TEST_F(PfspecExportCore, WritesANewFileAndReplacesItWholeThroughATemporaryFile)
{
    fs::create_directories(inst_.path("out"));
    for (unsigned flags : {0u, static_cast<unsigned>(PFSPEC_EXPORT_NAMED_TEMP)}) {
        SCOPED_TRACE(flags);
        fs::remove(inst_.path("out/alerts.csv"));
        Outcome o = export_text(typed("out/alerts.csv"), "first\n", flags);
        ASSERT_EQ(o.open, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
        EXPECT_TRUE(o.replaced);
        EXPECT_EQ(o.commit, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
        EXPECT_EQ(inst_.read_file("out/alerts.csv"), "first\n");

        // While it is written the earlier file stays, beside the temporary
        // file (named after this writer, when it has a name).
        std::vector<std::string> during;
        o = export_text(typed("out/alerts.csv"), "second\n", flags, false, [&] {
            for (const auto &e : fs::directory_iterator(inst_.path("out")))
                during.push_back(e.path().filename().string());
        });
        EXPECT_EQ(o.commit, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
        EXPECT_EQ(inst_.read_file("out/alerts.csv"), "second\n");
        EXPECT_EQ(names("out"), std::vector<std::string>{"alerts.csv"});
        for (const std::string &name : during) {
            if (name == "alerts.csv")
                continue;
            long long pid = 0;
            unsigned long long start = 0;
            ASSERT_TRUE(base_temp_parse(name.c_str(), {".vekalttrace.", ".tmp"}, 3, &pid, &start)) << name;
            EXPECT_EQ(pid, vektest::own_pid());
            EXPECT_EQ(start, base_os_own_start());
        }
        if (flags == PFSPEC_EXPORT_NAMED_TEMP) {
            EXPECT_EQ(during.size(), 2u);
        }

        // An abort leaves the earlier file as it was, and no temporary file.
        o = export_text(typed("out/alerts.csv"), "never\n", flags, true);
        EXPECT_EQ(o.open, PFSPEC_EXPORT_OK);
        EXPECT_EQ(inst_.read_file("out/alerts.csv"), "second\n");
        EXPECT_EQ(names("out"), std::vector<std::string>{"alerts.csv"});
    }
}

// The walk steps through "." and ".." as the system does, and a path that
// cannot name a file fails as fopen would, with nothing written.
TEST_F(PfspecExportCore, WalksDotsAndFailsAsFopenWould)
{
    fs::create_directories(inst_.path("out/sub"));
    inst_.write_file("plain", "");
    Outcome o = export_text(typed("out/sub/../././alerts.csv"), "x\n");
    ASSERT_EQ(o.open, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
    EXPECT_EQ(inst_.read_file("out/alerts.csv"), "x\n");

    struct Case {
        std::string path;
        int error;
    };
    const std::string sep(1, PFSPEC_OS_SEPARATORS[0]);
    const Case cases[] = {
        {"", ENOENT},
        {typed("out/sub") + sep, EISDIR},
        {typed("out/sub"), EISDIR},
        {typed("out/sub/."), EISDIR},
        {typed("out/sub/.."), EISDIR},
        {typed("missing/alerts.csv"), ENOENT},
        {typed("plain/alerts.csv"), ENOTDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        o = export_text(c.path, "y\n");
        EXPECT_EQ(o.open, PFSPEC_EXPORT_FAILED);
        EXPECT_EQ(o.call, "fopen");
        EXPECT_EQ(o.error, c.error);
    }
    EXPECT_EQ(names("out"), (std::vector<std::string>{"alerts.csv", "sub"}));
    EXPECT_TRUE(names("out/sub").empty());
}

// A file read by a name from outside is walked as an export's target is: a
// regular file is read as it is, through "." and ".." too; what is no file
// fails as fopen would, and a device the system reads whatever is there is
// refused before it is opened.
TEST_F(PfspecExportCore, ReadsOnlyARegularFileAtTheEndOfTheWalk)
{
    fs::create_directories(inst_.path("in/sub"));
    inst_.write_file("in/zone", std::string("TZif\0\r\n", 7));
    for (const std::string &path : {typed("in/zone"), typed("in/sub/../zone")}) {
        SCOPED_TRACE(path);
        FILE *f = nullptr;
        pfspec_export_status st;
        ASSERT_EQ(pfspec_read_open(path.c_str(), &f, &st), PFSPEC_EXPORT_OK) << st.call << " " << st.error;
        char buf[16] = {};
        EXPECT_EQ(fread(buf, 1, sizeof buf, f), 7u);
        EXPECT_EQ(std::string(buf, 7), std::string("TZif\0\r\n", 7));
        fclose(f);
    }
    struct Case {
        std::string path;
        int result;
        int error;
    };
    const Case cases[] = {
        {"", PFSPEC_EXPORT_FAILED, ENOENT},
        {typed("in/missing"), PFSPEC_EXPORT_FAILED, ENOENT},
        {typed("in/sub"), PFSPEC_EXPORT_FAILED, EISDIR},
        {typed("in/zone/x"), PFSPEC_EXPORT_FAILED, ENOTDIR},
#ifdef _WIN32
        {"NUL", PFSPEC_EXPORT_REFUSED, 0},
        {"\\\\.\\pipe\\vektest", PFSPEC_EXPORT_REFUSED, 0},
#else
        {"/dev/null", PFSPEC_EXPORT_REFUSED, 0},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        FILE *f = reinterpret_cast<FILE *>(1);
        pfspec_export_status st;
        EXPECT_EQ(pfspec_read_open(c.path.c_str(), &f, &st), c.result);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(st.error, c.error);
        if (c.result == PFSPEC_EXPORT_REFUSED) {
            EXPECT_NE(std::string(st.reason).find("not a regular file"), std::string::npos) << st.reason;
        }
    }
}

// The next export into a folder removes the temporary files that writers
// left when they died, and says so in the trace log under the folder as the
// path names it; the caller's own, those that only look alike and a folder
// of such a name stay.
TEST_F(PfspecExportCore, NextExportRemovesTemporaryFilesOfDeadWriters)
{
    VEKLOG_HANDLE log = nullptr;
    ASSERT_EQ(veklog_open("export", &log, 4, 0, nullptr, nullptr), 0);
    pfspec_log_attach(&log);
    fs::create_directories(inst_.path("out"));
    // No system gives out a pid this high.
    const long long dead = 2147483000LL;
    const long long self = vektest::own_pid();
    auto temp = [](long long pid, const std::string &start, int n) {
        return ".vekalttrace." + std::to_string(pid) + "." + start + "." + std::to_string(n) + ".tmp";
    };
    const std::string dead_one = temp(dead, "12345", 0);
    const std::string reused_pid = temp(self, "1", 1);  // this pid, but started at another time
    const std::string own = temp(self, std::to_string(base_os_own_start()), 2);
    const std::string unlike = ".vekalttrace." + std::to_string(dead) + ".tmp";
    const std::string folder = temp(dead, "12345", 3);
    for (const auto &n : {dead_one, reused_pid, own, unlike})
        inst_.write_file("out/" + n, "partial");
    fs::create_directories(inst_.path("out/" + folder));

    Outcome o = export_text(typed("out/alerts.csv"), "x\n");
    pfspec_log_attach(nullptr);
    veklog_close(log);
    ASSERT_EQ(o.commit, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
    std::vector<std::string> left = {"alerts.csv", folder, own, unlike};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names("out"), left);

    const std::string text = inst_.read_file("log/export.log");
    for (const auto &[name, pid] : {std::pair{dead_one, dead}, std::pair{reused_pid, self}}) {
        const std::string line = "removed " + typed("out/" + name) + ", left by an export that did not finish (pid " +
                                 std::to_string(pid) + ")";
        EXPECT_NE(text.find(" INFO sweep_stale_temporaries ("), std::string::npos) << text;
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

} // namespace
