// The cluster registry's shared core (vekutil_reg.cpp) over each system's
// file calls: the text stored, the names it refuses, the paths it names,
// the folders it creates and the sweep of dead writers' temporary files.
// Runs on Linux and, in the Windows build, under Wine; what needs Linux
// (links, another user's files, a live writer, a concurrent reader) is in
// test_vekutil.cpp.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster/vekutil_reg_os.h"
#include "unit_install.h"
#include "vekutil.h"

namespace {

namespace fs = std::filesystem;

class VekutilRegTest : public ::testing::Test {
protected:
    std::vector<std::string> entries(const std::string &rel) const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(inst_.path(rel), ec))
            names.push_back(e.path().filename().string());
        return names;
    }
    // The path of a value as the registry joins it.
    std::string value_path(const std::string &section, const std::string &name) const
    {
        const char sep = VEKREG_OS_SEPARATOR;
        return inst_.root() + sep + "registry" + sep + section + sep + name;
    }

    vektest::UnitInstall inst_;
};

TEST_F(VekutilRegTest, StoresExactlyTheTextUpToItsNul)
{
    ASSERT_EQ(reg_init("npsimu"), 0);
    char value[1024] = "1 3 0 1 0";
    ASSERT_EQ(reg_set("cluster", "npsimu", 2, sizeof value, value, 0), 0);
    EXPECT_EQ(inst_.read_file("registry/cluster/npsimu"), "1 3 0 1 0");

    char buf[1024];
    ASSERT_EQ(reg_get("cluster", "npsimu", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1 3 0 1 0");

    // Replacing leaves the new text only, and no temporary file behind.
    ASSERT_EQ(reg_set("cluster", "npsimu", 2, 4, "0 0", 0), 0);
    EXPECT_EQ(inst_.read_file("registry/cluster/npsimu"), "0 0");
    EXPECT_EQ(entries("registry/cluster"), std::vector<std::string>{"npsimu"});

    // A buffer without a NUL is stored up to its size; an empty text is a value.
    ASSERT_EQ(reg_set("cluster", "raw", 2, 3, "abcdef", 0), 0);
    EXPECT_EQ(inst_.read_file("registry/cluster/raw"), "abc");
    ASSERT_EQ(reg_set("cluster", "empty", 2, 1, "", 0), 0);
    ASSERT_EQ(reg_get("cluster", "empty", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    // Reading needs room for the text and its NUL.
    EXPECT_EQ(reg_get("cluster", "raw", buf, 3), ERANGE);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(reg_get("cluster", "raw", buf, 4), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(reg_get("cluster", "missing", buf, sizeof buf), ENOENT);
    EXPECT_EQ(reg_get("nosection", "npsimu", buf, sizeof buf), ENOENT);
    EXPECT_EQ(reg_term("npsimu"), 0);
}

// A folder or an oversized file in a value's place is no registry text.
TEST_F(VekutilRegTest, RefusesWhatIsNoValue)
{
    fs::create_directories(inst_.path("registry/cluster/folder"));
    inst_.write_file("registry/cluster/huge", std::string((1 << 20) + 1, 'h'));
    char buf[64] = "x";
    EXPECT_EQ(reg_get("cluster", "folder", buf, sizeof buf), EINVAL);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(reg_get("cluster", "huge", buf, sizeof buf), EFBIG);
}

TEST_F(VekutilRegTest, ValuePathNamesTheFileAndTouchesNothing)
{
    char buf[4096];
    ASSERT_EQ(reg_value_path("cluster", "npsimu", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), value_path("cluster", "npsimu"));
    EXPECT_FALSE(inst_.exists("registry"));
    const size_t need = value_path("cluster", "npsimu").size() + 1;
    EXPECT_EQ(reg_value_path("cluster", "npsimu", buf, need), 0);
    EXPECT_EQ(reg_value_path("cluster", "npsimu", buf, need - 1), ERANGE);
    EXPECT_STREQ(buf, "");
    for (const char *bad : {"", ".", "..", ".hidden", "a/b"}) {
        EXPECT_EQ(reg_value_path(bad, "npsimu", buf, sizeof buf), EINVAL) << bad;
        EXPECT_EQ(reg_value_path("cluster", bad, buf, sizeof buf), EINVAL) << bad;
    }
    EXPECT_EQ(reg_value_path("cluster", "npsimu", nullptr, 10), EINVAL);
    EXPECT_EQ(reg_value_path("cluster", "npsimu", buf, 0), EINVAL);
}

TEST_F(VekutilRegTest, CreatesItsFolders)
{
    ASSERT_FALSE(inst_.exists("registry"));
    ASSERT_EQ(reg_set("cluster", "npsimu", 2, 1024, "1 1 1", 0), 0);
    EXPECT_EQ(inst_.read_file("registry/cluster/npsimu"), "1 1 1");
}

TEST_F(VekutilRegTest, RefusesNamesThatAreNotPlain)
{
    const char *const bad[] = {"", ".", "..", "a/b", "../x", "/abs", ".hidden", nullptr};
    char buf[64];
    for (const char *name : bad) {
        SCOPED_TRACE(name ? name : "(null)");
        EXPECT_EQ(reg_set(name, "n", 2, 4, "x", 0), EINVAL);
        EXPECT_EQ(reg_set("s", name, 2, 4, "x", 0), EINVAL);
        EXPECT_EQ(reg_get(name, "n", buf, sizeof buf), EINVAL);
        EXPECT_EQ(reg_get("s", name, buf, sizeof buf), EINVAL);
    }
    EXPECT_EQ(reg_set("s", "n", 2, -1, "x", 0), EINVAL);
    EXPECT_EQ(reg_set("s", "n", 2, 4, nullptr, 0), EINVAL);
    EXPECT_EQ(reg_get("s", "n", nullptr, 4), EINVAL);
    EXPECT_EQ(reg_init(nullptr), EINVAL);
    EXPECT_EQ(reg_term(""), EINVAL);
    EXPECT_TRUE(entries("registry").empty());
    EXPECT_FALSE(inst_.exists("x"));
}

// The longest name a value may have still leaves room for the name of its
// temporary file.
TEST_F(VekutilRegTest, StoresValuesOfTheLongestName)
{
    const std::string longest(255 - 32, 'n');
    ASSERT_EQ(reg_set("cluster", longest.c_str(), 2, 4, "1 0", 0), 0);
    char buf[16];
    ASSERT_EQ(reg_get("cluster", longest.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1 0");
    EXPECT_EQ(entries("registry/cluster"), std::vector<std::string>{longest});
    EXPECT_EQ(reg_set("cluster", (longest + "n").c_str(), 2, 4, "1 0", 0), EINVAL);
}

// The next writer of a value removes the temporary files that writers of
// that value left when they died, on every system by the same names: a
// writer is its pid and its start, so a file does not outlive its writer
// because a later process got the pid; files named before the start was in
// the name go by the pid alone.
TEST_F(VekutilRegTest, RemovesTemporaryFilesOfDeadWriters)
{
    // No system gives out a pid this high.
    const long long dead = 2147483000LL;
    const long long self = vektest::own_pid();
    const std::string own_start = std::to_string(base_os_own_start());

    auto temp = [](long long pid, const std::string &start, int n, const std::string &value) {
        return "." + std::to_string(pid) + "." + start + "." + std::to_string(n) + "." + value + ".tmp";
    };
    auto old_temp = [](long long pid, int n, const std::string &value) {
        return "." + value + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
    };
    struct Case {
        const char *what;
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"a dead writer's", temp(dead, "12345", 0, "npsimu"), true},
        {"a reused pid's: the pid lives, but started at another time", temp(self, "1", 1, "npsimu"), true},
        {"this process's own", temp(self, own_start, 3, "npsimu"), false},
        {"an older dead writer's", old_temp(dead, 4, "npsimu"), true},
        {"an older writer's whose pid lives", old_temp(self, 5, "npsimu"), false},
        {"another value's", temp(dead, "12345", 6, "other"), false},
        {"the value with one more dotted number's", temp(dead, "12345", 7, "npsimu.1"), false},
        {"an older one of the value with more dotted numbers", old_temp(dead, 8, "npsimu.9"), false},
        {"a name of neither form", "." + std::to_string(dead) + ".12345.npsimu.tmp", false},
    };
    for (const Case &c : cases)
        inst_.write_file("registry/cluster/" + c.name, "partial");
    fs::create_directories(inst_.path("registry/cluster/" + temp(dead, "12345", 9, "npsimu")));

    ASSERT_EQ(reg_set("cluster", "npsimu", 2, 4, "1 0", 0), 0);
    EXPECT_EQ(inst_.read_file("registry/cluster/npsimu"), "1 0");
    for (const Case &c : cases)
        EXPECT_EQ(inst_.exists("registry/cluster/" + c.name), !c.removed) << c.what << ": " << c.name;
    EXPECT_TRUE(inst_.exists("registry/cluster/" + temp(dead, "12345", 9, "npsimu"))) << "a folder was removed";
}

} // namespace
