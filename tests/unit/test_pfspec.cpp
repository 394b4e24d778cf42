// Platform services of vekalttrace: administrator check, single-instance
// guard, log directory, string copy, host name, UTF-8 conversion and the
// terminal, with their result codes and trace-log lines.

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "altshared/alttrace_log.h"
#include "pfspec/pfspec.h"
#include "testenv.h"

namespace {

using vektest::in_child;
using vektest::ScopedEnv;

class PfspecTest : public ::testing::Test {
protected:
    // The services write to the log the command hands them, as vekalttrace
    // hands them its trace log.
    void SetUp() override
    {
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);
        pfspec_log_attach(&alttrace_log_handle);
    }
    void TearDown() override
    {
        pfspec_close_mutex();
        pfspec_log_attach(nullptr);
        alttrace_log_close();
    }

    // True when the trace log has a line of this level written by func whose
    // message is exactly msg.
    bool logged(const char *level, const char *func, const std::string &msg) const
    {
        for (const std::string &line : vektest::lines_with(inst_.log("alttrace"), msg)) {
            if (line.find(std::string(" ") + level + " " + func + " (") == std::string::npos)
                continue;
            if (line.size() >= msg.size() + 2 && line.compare(line.size() - msg.size() - 2, 2, ") ") == 0 &&
                line.compare(line.size() - msg.size(), msg.size(), msg) == 0)
                return true;
        }
        return false;
    }

    vektest::ActiveInstall inst_;
};

TEST_F(PfspecTest, AdministratorIsEffectiveUidZero)
{
    int expected = geteuid() == 0 ? 0 : 2;
    EXPECT_EQ(pfspec_is_admin(), expected);
    EXPECT_TRUE(logged("TRACE", "pfspec_is_admin", "start-()"));
    EXPECT_TRUE(logged("TRACE", "pfspec_is_admin", expected ? "end-(ret=0x00000002)" : "end-(ret=0x00000000)"));
    if (geteuid() != 0)
        GTEST_SKIP() << "the refusal of another user needs root to play it";
    // Root's group memberships do not make another user an administrator.
    EXPECT_EQ(in_child([] { return seteuid(65534) == 0 ? pfspec_is_admin() : 99; }), 2);
    EXPECT_TRUE(logged("TRACE", "pfspec_is_admin", "end-(ret=0x00000002)"));
}

// The services know no log of their own: without one handed to them they
// write nothing, and they follow the command's handle when it reopens.
TEST_F(PfspecTest, LinesGoToTheAttachedLogOnly)
{
    pfspec_log_attach(nullptr);
    pfspec_is_admin();
    EXPECT_FALSE(logged("TRACE", "pfspec_is_admin", "start-()"));
    pfspec_log_attach(&alttrace_log_handle);
    ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);  // a new handle behind the same variable
    pfspec_is_admin();
    EXPECT_TRUE(logged("TRACE", "pfspec_is_admin", "start-()"));
}

TEST_F(PfspecTest, SingleInstanceGuardRefusesASecondRun)
{
    pfspec_close_mutex();  // nothing held yet: does nothing
    ASSERT_EQ(pfspec_is_no_starting(), 0);
    EXPECT_TRUE(logged("TRACE", "pfspec_is_no_starting", "end-(ret=0x00000000)"));

    EXPECT_EQ(in_child([] { return pfspec_is_no_starting(); }), 251);
    EXPECT_TRUE(logged("ERROR", "pfspec_is_no_starting", "This command is already run(ret:0xb7)"));
    EXPECT_TRUE(logged("TRACE", "pfspec_is_no_starting", "end-(ret=0x000000fb)"));

    // Asked again in the same run: still held, and the earlier handle is
    // not leaked, so closing frees the guard.
    EXPECT_EQ(pfspec_is_no_starting(), 251);
    pfspec_close_mutex();
    pfspec_close_mutex();
    EXPECT_EQ(in_child([] { return pfspec_is_no_starting(); }), 0);
}

TEST_F(PfspecTest, SingleInstanceGuardThatCannotBeCreated)
{
    // run/ is a file: no lock directory can exist.
    ASSERT_EQ(rmdir(inst_.path("run").c_str()), 0);
    inst_.write_file("run", "not a directory");
    EXPECT_EQ(pfspec_is_no_starting(), 255);
    EXPECT_TRUE(logged("ERROR", "pfspec_is_no_starting", "CreateMutex() failed(ret:0x14)"));  // ENOTDIR
    EXPECT_TRUE(logged("TRACE", "pfspec_is_no_starting", "end-(ret=0x000000ff)"));
}

TEST_F(PfspecTest, LogDirectory)
{
    const std::string expected = inst_.root() + "/log";
    struct Case {
        bool null_out;
        size_t size;
        int result;
        const char *message;
    };
    const Case cases[] = {
        {true, 1024, 1, "invalid parameter"},
        {false, 0, 2, "out_size(0) is insufficient"},
        {false, 1023, 2, "out_size(1023) is insufficient"},
        {false, 1024, 0, nullptr},
        {false, 4096, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> out(4096, 'z');
        EXPECT_EQ(pfspec_get_veklogdir(c.null_out ? nullptr : out.data(), c.size), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(out.data()), expected);
            for (size_t i = expected.size(); i < c.size; ++i)
                ASSERT_EQ(out[i], '\0') << "byte " << i << " not cleared";
        } else {
            EXPECT_EQ(out[0], 'z') << "written on failure";
            EXPECT_TRUE(logged("ERROR", "pfspec_get_veklogdir", c.message));
        }
    }
}

TEST_F(PfspecTest, LogDirectoryWithoutInstallation)
{
    struct stat st {};
    if (stat("/opt/vek", &st) == 0)
        GTEST_SKIP() << "/opt/vek exists on this machine";
    char out[1024];
    memset(out, 'z', sizeof out);
    {
        ScopedEnv env("VEK_INSTALL_PATH", nullptr);
        EXPECT_EQ(pfspec_get_veklogdir(out, sizeof out), 3);
    }
    EXPECT_EQ(out[0], 'z');
    EXPECT_TRUE(logged("ERROR", "pfspec_get_veklogdir", "VekutilGetInstallPath() failed(2)"));
}

// An installation path that fits the work buffer but leaves no room for
// "/log" must not give a cut directory.
TEST_F(PfspecTest, LogDirectoryThatWouldNotFitWhole)
{
    std::string deep = inst_.root();
    while (deep.size() < 1020) {
        std::string part(std::min<size_t>(200, 1020 - deep.size() - 1), 'd');
        if (part.empty())
            break;
        deep += "/" + part;
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    ASSERT_GE(deep.size(), 1020u);
    ASSERT_LT(deep.size(), 1024u);
    ScopedEnv env("VEK_INSTALL_PATH", deep.c_str());
    std::vector<char> out(1024, 'z');
    EXPECT_EQ(pfspec_get_veklogdir(out.data(), out.size()), 3);
    EXPECT_EQ(out[0], 'z');
    std::vector<char> big(2048, 'z');
    EXPECT_EQ(pfspec_get_veklogdir(big.data(), big.size()), 0);
    EXPECT_EQ(std::string(big.data()), deep + "/log");
}

TEST(PfspecStrdup, CopiesOrSetsErrno)
{
    const char *text = "server one";
    char *copy = pfspec_strdup(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    free(copy);
    copy = pfspec_strdup("");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "");
    free(copy);
    errno = 0;
    EXPECT_EQ(pfspec_strdup(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// The host name is cached for the life of the process, so every case runs in
// a fresh child.
// A zone is known when it is a POSIX rule within its limits, or a whole
// zone file of the zone database (TZDIR here) or at an absolute path;
// nothing else is, since the C library would read it as UTC. Each limit of
// the rule is tried on both sides. What begins as a zone file but is not a
// whole one, and what is no regular file at the end of links the export
// would follow, is refused with its reason: the C library would read a cut
// file as UTC and wait on a FIFO for ever.
TEST(PfspecTzKnown, RulesWithinTheirLimitsAndWholeZoneFiles)
{
    char dir_template[] = "/tmp/vektest-tzdir.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    auto write = [](const std::string &path, const std::string &bytes) {
        FILE *fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), fp);
        fclose(fp);
    };
    const std::string tokyo = vektest::read_path_raw("/usr/share/zoneinfo/Asia/Tokyo");
    ASSERT_GT(tokyo.size(), 100u);
    auto be32 = [&](const std::string &b, size_t at) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
    };
    // Where the 64-bit data of the version 2 file begins: its header, then
    // the transitions.
    size_t second = 44 + be32(tokyo, 32) * 5 + be32(tokyo, 36) * 6 + be32(tokyo, 40) + be32(tokyo, 28) * 8 +
                    be32(tokyo, 24) + be32(tokyo, 20);
    ASSERT_EQ(tokyo.compare(second, 4, "TZif"), 0);
    ASSERT_GE(be32(tokyo, second + 32), 2u);
    std::string unordered = tokyo;  // the first two 64-bit transitions swapped
    std::swap_ranges(unordered.begin() + static_cast<long>(second + 44),
                     unordered.begin() + static_cast<long>(second + 52),
                     unordered.begin() + static_cast<long>(second + 52));
    std::string overcounting = tokyo;  // claims a thousand transitions more
    overcounting[second + 34] = static_cast<char>(overcounting[second + 34] + 4);

    write(dir + "/Good", tokyo);
    write(dir + "/Cut", tokyo.substr(0, tokyo.size() / 2));
    write(dir + "/Unordered", unordered);
    write(dir + "/Overcounting", overcounting);
    write(dir + "/Headless", "TZif2 and the rest");
    write(dir + "/Huge", "TZif" + std::string(1100000, '\0'));
    write(dir + "/Bad", "not a zone");
    write(dir + "/Short", "TZi");
    ASSERT_EQ(mkdir((dir + "/Area").c_str(), 0755), 0);
    write(dir + "/Area/City", tokyo);
    ASSERT_EQ(mkfifo((dir + "/Fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("Area/City", (dir + "/Link").c_str()), 0);
    // A link another user planted in a folder where anyone may: never
    // followed, whatever it points to.
    const bool root = geteuid() == 0;
    ASSERT_EQ(mkdir((dir + "/shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod((dir + "/shared").c_str(), 01777), 0);
    ASSERT_EQ(symlink("../Good", (dir + "/shared/Planted").c_str()), 0);
    if (root) {
        ASSERT_EQ(lchown((dir + "/shared/Planted").c_str(), 65534, 65534), 0);
    }
    ScopedEnv tzdir("TZDIR", dir.c_str());

    const std::string good_path = dir + "/Good";
    const std::string bad_path = dir + "/Bad";
    const struct {
        const char *name;
        int kind;
        const char *why;  // part of the reason of a refusal
    } cases[] = {
        // POSIX rules.
        {"JST-9", PFSPEC_TZ_RULE, ""},
        {"UTC0", PFSPEC_TZ_RULE, ""},
        {"<+09>-9", PFSPEC_TZ_RULE, ""},
        {"<-0330>3:30", PFSPEC_TZ_RULE, ""},
        {"EST5EDT", PFSPEC_TZ_RULE, ""},
        {"EST5EDT4", PFSPEC_TZ_RULE, ""},
        {"EST5EDT,M3.2.0,M11.1.0", PFSPEC_TZ_RULE, ""},
        {"EST5EDT,M3.2.0/2,M11.1.0/2:00:00", PFSPEC_TZ_RULE, ""},
        {"CET-1CEST,M3.5.0,M10.5.0/3", PFSPEC_TZ_RULE, ""},
        {"XXX3YYY,J1,J365", PFSPEC_TZ_RULE, ""},
        {"XXX3YYY,0,365/167", PFSPEC_TZ_RULE, ""},
        {"AAA24", PFSPEC_TZ_RULE, ""},
        {"AAA25", PFSPEC_TZ_UNKNOWN, ""},
        {"AB5", PFSPEC_TZ_UNKNOWN, ""},
        {"<AB>5", PFSPEC_TZ_UNKNOWN, ""},
        {"EST", PFSPEC_TZ_UNKNOWN, ""},
        {"EST5EDT,M3.2.0", PFSPEC_TZ_UNKNOWN, ""},
        {"EST5EDT,M13.2.0,M11.1.0", PFSPEC_TZ_UNKNOWN, ""},
        {"EST5EDT,M3.6.0,M11.1.0", PFSPEC_TZ_UNKNOWN, ""},
        {"EST5EDT,M3.2.7,M11.1.0", PFSPEC_TZ_UNKNOWN, ""},
        {"XXX3YYY,J366,J1", PFSPEC_TZ_UNKNOWN, ""},
        {"XXX3YYY,J1,J2/168", PFSPEC_TZ_UNKNOWN, ""},
        {"EST5:60", PFSPEC_TZ_UNKNOWN, ""},
        {"EST5EDT,M3.2.0,M11.1.0x", PFSPEC_TZ_UNKNOWN, ""},
        // Names of the zone database and paths.
        {"Good", PFSPEC_TZ_FILE, ""},
        {":Good", PFSPEC_TZ_FILE, ""},
        {"Area/City", PFSPEC_TZ_FILE, ""},
        {"Link", PFSPEC_TZ_FILE, ""},
        {good_path.c_str(), PFSPEC_TZ_FILE, ""},
        {"Bad", PFSPEC_TZ_UNKNOWN, ""},
        {"Short", PFSPEC_TZ_UNKNOWN, ""},
        {"Area", PFSPEC_TZ_UNKNOWN, ""},
        {"Missing", PFSPEC_TZ_UNKNOWN, ""},
        {bad_path.c_str(), PFSPEC_TZ_UNKNOWN, ""},
        {"../Good", PFSPEC_TZ_UNKNOWN, ""},
        {"Area/../Good", PFSPEC_TZ_UNKNOWN, ""},
        {"", PFSPEC_TZ_UNKNOWN, ""},
        {":", PFSPEC_TZ_UNKNOWN, ""},
        {nullptr, PFSPEC_TZ_UNKNOWN, ""},
        // Refused at once, with the reason.
        {"Fifo", PFSPEC_TZ_REFUSED, "/Fifo: a FIFO, not a regular file"},
        {"/dev/zero", PFSPEC_TZ_REFUSED, "refused to read /dev/zero: a character device, not a regular file"},
        {"Cut", PFSPEC_TZ_REFUSED, "/Cut is no whole zone file: it ends within its 64-bit header"},
        {"Unordered", PFSPEC_TZ_REFUSED,
         "/Unordered is no whole zone file: its transitions are not in ascending order"},
        {"Overcounting", PFSPEC_TZ_REFUSED, "/Overcounting is no whole zone file: it ends after"},
        {"Headless", PFSPEC_TZ_REFUSED, "/Headless is no whole zone file: it ends within its header"},
        {"Huge", PFSPEC_TZ_REFUSED, "/Huge holds more than the 1 MiB of any zone file"},
        {root ? "shared/Planted" : "Fifo", PFSPEC_TZ_REFUSED,
         root ? "/shared/Planted: a symbolic link owned by uid 65534 in a world-writable sticky folder" : "a FIFO"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        char why[512] = "unchanged";
        EXPECT_EQ(pfspec_tz_check(c.name, why, sizeof why), c.kind);
        EXPECT_EQ(pfspec_tz_known(c.name), c.kind == PFSPEC_TZ_FILE || c.kind == PFSPEC_TZ_RULE);
        if (*c.why == '\0') {
            EXPECT_STREQ(why, "");
        } else {
            EXPECT_NE(strstr(why, c.why), nullptr) << why;
        }
    }
    std::filesystem::remove_all(dir);
}

// What is converted is what was checked: a zone file is read once, and
// whatever happens at its path afterwards (another zone written over it, a
// FIFO in its place) changes nothing of the zone set by its name, also when
// the C library reads it again after another zone. A refused file and a
// path to no zone file are never set.
TEST(PfspecTzKnown, ZoneFilesAreConvertedFromTheBytesChecked)
{
    char dir_template[] = "/tmp/vektest-tzdir.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string zone = dir + "/zone";
    const std::string tokyo = vektest::read_path_raw("/usr/share/zoneinfo/Asia/Tokyo");
    const std::string berlin = vektest::read_path_raw("/usr/share/zoneinfo/Europe/Berlin");
    auto write = [&](const std::string &bytes) {
        FILE *fp = fopen(zone.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), fp);
        fclose(fp);
    };
    auto offset_now = []() {
        tzset();
        return timezone;
    };
    const char *saved = getenv("TZ");
    const std::string saved_tz = saved != nullptr ? saved : "";

    write(tokyo);
    ASSERT_EQ(pfspec_tz_set(zone.c_str()), 0);
    EXPECT_EQ(offset_now(), -9 * 3600);
    EXPECT_STREQ(pfspec_tz_describe(false).tz, zone.c_str());
    EXPECT_STREQ(pfspec_tz_describe(false).std_name, "JST");

    write(berlin);
    ASSERT_EQ(pfspec_tz_set("UTC"), 0);
    EXPECT_EQ(offset_now(), 0);
    ASSERT_EQ(pfspec_tz_set(zone.c_str()), 0);
    EXPECT_EQ(offset_now(), -9 * 3600);
    ASSERT_EQ(unlink(zone.c_str()), 0);
    ASSERT_EQ(mkfifo(zone.c_str(), 0600), 0);
    ASSERT_EQ(pfspec_tz_set("UTC"), 0);
    ASSERT_EQ(pfspec_tz_set(zone.c_str()), 0);
    EXPECT_EQ(offset_now(), -9 * 3600);

    const std::string cut = dir + "/cut";
    FILE *fp = fopen(cut.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(tokyo.data(), 1, tokyo.size() - 1, fp);
    fclose(fp);
    EXPECT_EQ(pfspec_tz_set(cut.c_str()), EINVAL);
    EXPECT_EQ(pfspec_tz_set((dir + "/missing").c_str()), ENOENT);
    EXPECT_EQ(offset_now(), -9 * 3600);

    if (saved != nullptr)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    std::filesystem::remove_all(dir);
}

// The zone the command started in is taken once per process, so each case
// runs in a process of its own: a death test that runs this program again.
// Its name stays that of the start whatever zone is set later, and setting
// it again puts TZ back as it was, unset included.
TEST(PfspecTzCommandDeathTest, NamedAndPutBackAsItWas)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::error_code ec;
    std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    size_t at = target.rfind("zoneinfo/");
    const std::string system_name = ec || at == std::string::npos ? "/etc/localtime" : target.substr(at + 9);
    const struct {
        const char *tz;  // null: unset
        std::string name;
    } cases[] = {
        {"Asia/Tokyo", "Asia/Tokyo"},
        {":Europe/Berlin", ":Europe/Berlin"},
        {"", "UTC"},
        {nullptr, system_name},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tz != nullptr ? c.tz : "(unset)");
        ScopedEnv tz("TZ", c.tz);
        EXPECT_EXIT(
            {
                auto offsets = [] {
                    long sum = 0;
                    for (time_t t : {static_cast<time_t>(1735732800), static_cast<time_t>(1751371200)}) {
                        struct tm tm {};
                        localtime_r(&t, &tm);
                        sum = sum * 100000 + tm.tm_gmtoff;
                    }
                    return sum;
                };
                const long start = offsets();
                bool ok = pfspec_tz_command_name() == c.name;
                ok = ok && pfspec_tz_set("America/New_York") == 0 && offsets() != start;
                ok = ok && pfspec_tz_command_name() == c.name;
                ok = ok && pfspec_tz_set_command() == 0 && offsets() == start;
                const char *now = getenv("TZ");
                ok = ok && (c.tz == nullptr ? now == nullptr : now != nullptr && strcmp(now, c.tz) == 0);
                fprintf(stderr, "name %s, TZ %s\n", pfspec_tz_command_name(), now != nullptr ? now : "(unset)");
                exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

TEST(PfspecHostname, ShortNameCachedAfterTheFirstSuccess)
{
    struct Case {
        const char *env;    // VEK_HOSTNAME of the first call
        int first;          // its result
        const char *name;   // its name
        const char *later;  // VEK_HOSTNAME of the second call
        int second;
        const char *name2;
    };
    const std::string too_long(300, 'h');
    const Case cases[] = {
        {"alpha.example.com", 0, "alpha", "beta", 0, "alpha"},  // cached: the change is not seen
        {"gamma", 0, "gamma", "delta", 0, "gamma"},
        {too_long.c_str(), 3, "", "delta.x", 0, "delta"},        // a failure is asked again
        {".example.com", 3, "", "epsilon", 0, "epsilon"},       // empty once cut: no name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.env).substr(0, 30));
        int rc = in_child([&] {
            char out[256];
            memset(out, 0, sizeof out);
            setenv("VEK_HOSTNAME", c.env, 1);
            if (pfspec_get_myhostname(out, sizeof out) != c.first || strcmp(out, c.name) != 0)
                return 1;
            setenv("VEK_HOSTNAME", c.later, 1);
            if (pfspec_get_myhostname(out, sizeof out) != c.second || strcmp(out, c.name2) != 0)
                return 2;
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    char small[255];
    EXPECT_EQ(pfspec_get_myhostname(nullptr, 256), 1);
    EXPECT_EQ(pfspec_get_myhostname(small, sizeof small), 2);
}

// ---- conversion to UTF-8 ----

class PfspecUtf8Test : public PfspecTest {
protected:
    void SetUp() override
    {
        PfspecTest::SetUp();
        const char *old = setlocale(LC_CTYPE, nullptr);
        old_locale_ = old ? old : "C";
        ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    }
    void TearDown() override
    {
        setlocale(LC_CTYPE, old_locale_.c_str());
        PfspecTest::TearDown();
    }

    struct Case {
        std::string src;
        size_t size;
        int result;
        std::string out;  // for result 0
    };

    void check(const std::vector<Case> &cases)
    {
        std::vector<char> dst(8192);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.src.substr(0, 20) + " size " + std::to_string(c.size));
            std::fill(dst.begin(), dst.end(), 'z');
            EXPECT_EQ(pfspec_get_utf8msg_from_ansimsg(dst.data(), c.size, c.src.c_str()), c.result);
            if (c.result == 0) {
                EXPECT_EQ(std::string(dst.data()), c.out);
            } else if (c.size > 0) {
                EXPECT_EQ(dst[0], '\0') << "not a terminated text after a failure";
            }
            EXPECT_EQ(dst[c.size], 'z') << "written past size";
        }
    }

    static std::string times(const std::string &s, int n)
    {
        std::string r;
        for (int i = 0; i < n; ++i)
            r += s;
        return r;
    }

    std::string old_locale_;
};

TEST_F(PfspecUtf8Test, PlainCLocaleCountsAsUtf8)
{
    const std::string e_acute = "\xc3\xa9";
    const std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
    check({
        {"", 1, 0, ""},
        {"plain text", 2048, 0, "plain text"},
        {"caf" + e_acute, 6, 0, "caf" + e_acute},
        {"caf" + e_acute, 5, 3, ""},
        {emoji, 5, 0, emoji},
        {"abc", 0, 3, ""},
        {std::string(2047, 'a'), 2048, 0, std::string(2047, 'a')},
        {std::string(2048, 'a'), 8000, 2, ""},
        {times(emoji, 1023), 8000, 0, times(emoji, 1023)},
        {times(emoji, 1023) + "a", 8000, 0, times(emoji, 1023) + "a"},
        {times(emoji, 1024), 8000, 2, ""},
        {times(e_acute, 2047), 4095, 0, times(e_acute, 2047)},
        {times(e_acute, 2047), 4094, 3, ""},
        // Invalid UTF-8 fails the first step.
        {"\xff", 16, 2, ""},
        {"a\x80" "b", 16, 2, ""},
        {"\xc3", 16, 2, ""},                  // cut sequence
        {"\xc0\xaf", 16, 2, ""},              // overlong "/"
        {"\xe0\x80\xaf", 16, 2, ""},          // overlong "/"
        {"\xed\xa0\x80", 16, 2, ""},          // surrogate
        {"\xf4\x90\x80\x80", 16, 2, ""},      // above U+10FFFF
        {"\xf0\x9f\x98", 16, 2, ""},          // cut four-byte sequence
    });
    EXPECT_TRUE(logged("ERROR", "pfspec_get_utf8msg_from_ansimsg", "1st MultiByteToWideChar(\xff, 2048) failed(84)"));
    EXPECT_TRUE(logged("ERROR", "pfspec_get_utf8msg_from_ansimsg", "2nd WideCharToMultiByte(abc, 0) failed(7)"));
    EXPECT_TRUE(logged("ERROR", "pfspec_get_utf8msg_from_ansimsg",
                       "2nd WideCharToMultiByte(caf" + e_acute + ", 5) failed(7)"));

    char dst[8] = "x";
    EXPECT_EQ(pfspec_get_utf8msg_from_ansimsg(nullptr, 8, "a"), 1);
    EXPECT_EQ(pfspec_get_utf8msg_from_ansimsg(dst, 8, nullptr), 1);
    EXPECT_STREQ(dst, "x");
}

TEST_F(PfspecUtf8Test, Utf8LocaleRejectsInvalidBytes)
{
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    check({
        {"caf\xc3\xa9", 16, 0, "caf\xc3\xa9"},
        {"caf\xe9", 16, 2, ""},
    });
}

// A Latin-1 locale is built for the test with localedef, when the machine
// can (no network is needed, only the locale sources).
TEST_F(PfspecUtf8Test, Latin1LocaleIsConverted)
{
    std::string locdir = inst_.path("locale");
    std::string cmd = "localedef -i en_US -f ISO-8859-1 " + locdir + "/en_US.ISO-8859-1 >/dev/null 2>&1";
    if (mkdir(locdir.c_str(), 0755) != 0 || system(cmd.c_str()) != 0)
        GTEST_SKIP() << "cannot build an en_US.ISO-8859-1 locale here";
    ScopedEnv locpath("LOCPATH", locdir.c_str());
    if (setlocale(LC_CTYPE, "en_US.ISO-8859-1") == nullptr)
        GTEST_SKIP() << "the built locale cannot be used";

    const std::string e_acute = "\xc3\xa9";
    check({
        {"caf\xe9", 16, 0, "caf" + e_acute},
        {"\xff\xa0", 16, 0, "\xc3\xbf\xc2\xa0"},
        {"caf\xe9", 5, 3, ""},
        {std::string(2047, '\xe9'), 4095, 0, times(e_acute, 2047)},
        {std::string(2047, '\xe9'), 4094, 3, ""},
        {std::string(2048, '\xe9'), 8000, 2, ""},
    });
    EXPECT_TRUE(logged("ERROR", "pfspec_get_utf8msg_from_ansimsg", "2nd WideCharToMultiByte(caf\xe9, 5) failed(7)"));

    // Back in the C locale the same bytes are invalid UTF-8: the converter
    // follows the locale instead of keeping the Latin-1 descriptor.
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    check({{"caf\xe9", 16, 2, ""}, {"caf\xc3\xa9", 16, 0, "caf\xc3\xa9"}});
    ASSERT_NE(setlocale(LC_CTYPE, "en_US.ISO-8859-1"), nullptr);
    check({{"caf\xe9", 16, 0, "caf" + e_acute}});
}

// A pattern and the messages of a Latin-1 locale are converted to UTF-8
// before they meet: letter case is ignored beyond ASCII, and "." takes one
// character, not one byte of it.
TEST_F(PfspecUtf8Test, RegexMatchesLatin1TextsAsCharacters)
{
    std::string locdir = inst_.path("locale");
    std::string cmd = "localedef -i en_US -f ISO-8859-1 " + locdir + "/en_US.ISO-8859-1 >/dev/null 2>&1";
    if (mkdir(locdir.c_str(), 0755) != 0 || system(cmd.c_str()) != 0)
        GTEST_SKIP() << "cannot build an en_US.ISO-8859-1 locale here";
    ScopedEnv locpath("LOCPATH", locdir.c_str());
    if (setlocale(LC_CTYPE, "en_US.ISO-8859-1") == nullptr)
        GTEST_SKIP() << "the built locale cannot be used";
    struct RegexCase {
        const char *pattern;
        const char *text;
        bool matches;
    } cases[] = {
        {"caf\xe9", "CAF\xc9 au lait", true},
        {"^caf.$", "caf\xe9", true},
        {"^caf..$", "caf\xe9", false},
        {"[\xe0-\xff]", "na\xefve", true},
        {"\xe9t\xe9", "ete", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        pfspec_regex *re = nullptr;
        char err[256] = {};
        ASSERT_EQ(pfspec_regex_compile(c.pattern, &re, err, sizeof err), PFSPEC_REGEX_OK) << err;
        EXPECT_EQ(pfspec_regex_match(re, c.text), c.matches);
        pfspec_regex_free(re);
    }
    // In the C locale the same bytes are no UTF-8: refused.
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    pfspec_regex *re = nullptr;
    char err[256] = {};
    EXPECT_EQ(pfspec_regex_compile("caf\xe9", &re, err, sizeof err), PFSPEC_REGEX_SYNTAX);
    EXPECT_STREQ(err, "invalid UTF-8");
}

// ---- lossy conversion to UTF-8 ----

const std::string FFFD = "\xef\xbf\xbd";

struct LossyCase {
    std::string src;
    size_t size;
    int result;
    std::string out;
};

void check_lossy(const std::vector<LossyCase> &cases)
{
    std::vector<char> dst(8192);
    for (const LossyCase &c : cases) {
        SCOPED_TRACE(c.src.substr(0, 20) + " size " + std::to_string(c.size));
        std::fill(dst.begin(), dst.end(), 'z');
        EXPECT_EQ(pfspec_get_utf8msg_lossy_from_ansimsg(dst.data(), c.size, c.src.c_str()), c.result);
        EXPECT_EQ(std::string(dst.data()), c.out);
        EXPECT_EQ(dst[c.size], 'z') << "written past size";
    }
}

// One U+FFFD per maximal subpart of an ill-formed sequence, the rest kept:
// the bytes a browser would show for the same input.
TEST_F(PfspecUtf8Test, LossyReplacesEachIllFormedSequence)
{
    const std::string e_acute = "\xc3\xa9";
    const std::string emoji = "\xf0\x9f\x98\x80";
    check_lossy({
        {"", 1, 0, ""},
        {"plain text", 2048, 0, "plain text"},
        {"caf" + e_acute + emoji, 16, 0, "caf" + e_acute + emoji},
        {"line\xe2\x80\xa8sep\xe2\x80\xa9", 32, 0, "line\xe2\x80\xa8sep\xe2\x80\xa9"},
        {"\xff", 16, 0, FFFD},
        {"a\x80" "b", 16, 0, "a" + FFFD + "b"},
        {"bad \xff byte, then " + e_acute, 64, 0, "bad " + FFFD + " byte, then " + e_acute},
        {"\xc3", 16, 0, FFFD},                            // cut at the end
        {"\xc3(", 16, 0, FFFD + "("},                     // cut by an ASCII byte
        {"\xc0\xaf", 16, 0, FFFD + FFFD},                 // overlong: two subparts
        {"\xe0\x80\xaf", 16, 0, FFFD + FFFD + FFFD},      // overlong three-byte form
        {"\xed\xa0\x80", 16, 0, FFFD + FFFD + FFFD},      // surrogate
        {"\xf4\x90\x80\x80", 16, 0, FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\xf0\x9f\x98", 16, 0, FFFD},                    // one cut four-byte sequence
        {"\xf0\x9f\x98x\xf0\x9f\x98\x80", 16, 0, FFFD + "x" + emoji},
        {"\xe2\x82\xe2\x82\xac", 16, 0, FFFD + "\xe2\x82\xac"},
        // Every byte of a 511-byte message invalid still fits the writers'
        // 2048-byte buffers, and there is no limit in UTF-16 units.
        {std::string(511, '\xff'), 2048, 0, times(FFFD, 511)},
        {times(emoji, 1500), 8000, 0, times(emoji, 1500)},
        // A result that does not fit ends after the last whole character.
        {"caf" + e_acute, 6, 0, "caf" + e_acute},
        {"caf" + e_acute, 5, 3, "caf"},
        {"a\xff", 4, 3, "a"},
        {"a\xff", 5, 0, "a" + FFFD},
        {"abc", 1, 3, ""},
    });

    char dst[8] = "x";
    EXPECT_EQ(pfspec_get_utf8msg_lossy_from_ansimsg(nullptr, 8, "a"), 1);
    EXPECT_EQ(pfspec_get_utf8msg_lossy_from_ansimsg(dst, 8, nullptr), 1);
    EXPECT_EQ(pfspec_get_utf8msg_lossy_from_ansimsg(dst, 0, "a"), 1);
    EXPECT_STREQ(dst, "x");
    // Nothing goes to the trace log: a replacement is the expected outcome.
    EXPECT_EQ(inst_.log("alttrace").find("pfspec_get_utf8msg_lossy_from_ansimsg"), std::string::npos);
}

// In a codeset converted by iconv, a byte the codeset refuses and a sequence
// cut by the end of the text each become U+FFFD. EUC-JP has both.
TEST_F(PfspecUtf8Test, LossyInAnotherCodeset)
{
    std::string locdir = inst_.path("locale");
    std::string cmd = "localedef -i ja_JP -f EUC-JP " + locdir + "/ja_JP.EUC-JP >/dev/null 2>&1";
    if (mkdir(locdir.c_str(), 0755) != 0 || system(cmd.c_str()) != 0)
        GTEST_SKIP() << "cannot build a ja_JP.EUC-JP locale here";
    ScopedEnv locpath("LOCPATH", locdir.c_str());
    if (setlocale(LC_CTYPE, "ja_JP.EUC-JP") == nullptr)
        GTEST_SKIP() << "the built locale cannot be used";

    const std::string a = "\xe3\x81\x82";  // HIRAGANA LETTER A, EUC-JP A4 A2
    check_lossy({
        {"\xa4\xa2", 16, 0, a},
        {"x\xa4\xa2y", 16, 0, "x" + a + "y"},
        {"\xa4\xa2\xa4", 16, 0, a + FFFD},
        {"\xff\xa4\xa2", 16, 0, FFFD + a},
        {"\xa4\xa2\xa4\xa2", 7, 0, a + a},
        {"\xa4\xa2\xa4\xa2", 6, 3, a},
    });
    // The strict form refuses what the lossy one repairs.
    char dst[16];
    EXPECT_EQ(pfspec_get_utf8msg_from_ansimsg(dst, sizeof dst, "\xff\xa4\xa2"), 2);
}

} // namespace

namespace {

// A pseudo-terminal of rows x columns (0 x 0: one that tells no size), its
// far end opened as a stream, the way a command's standard output is one.
class PseudoTerminal {
public:
    explicit PseudoTerminal(unsigned short columns)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        winsize size{};
        size.ws_row = columns > 0 ? 24 : 0;
        size.ws_col = columns;
        ioctl(master_, TIOCSWINSZ, &size);
        far_ = fopen(ptsname(master_), "w");
    }
    ~PseudoTerminal()
    {
        if (far_ != nullptr)
            fclose(far_);
        if (master_ >= 0)
            close(master_);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;
    FILE *stream() const { return far_; }

private:
    int master_ = -1;
    FILE *far_ = nullptr;
};

} // namespace

// The terminal's own width comes before COLUMNS, which goes stale when the
// window is resized; COLUMNS counts only for a terminal that tells none, and
// only as a number from 1 to 9999. A file or a pipe is no terminal, whatever
// COLUMNS says.
TEST(PfspecTerminal, WidthFromTheTerminalElseFromColumns)
{
    PseudoTerminal wide(132), silent(0);
    if (wide.stream() == nullptr || silent.stream() == nullptr)
        GTEST_SKIP() << "no pseudo-terminal here";
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    struct Case {
        const char *columns;  // null: unset
        FILE *stream;
        bool terminal;
        int32_t width;
    } cases[] = {
        {nullptr, wide.stream(), true, 132},
        {"80", wide.stream(), true, 132},
        {nullptr, silent.stream(), true, 0},
        {"100", silent.stream(), true, 100},
        {"9999", silent.stream(), true, 9999},
        {"10000", silent.stream(), true, 0},
        {"0", silent.stream(), true, 0},
        {"80x", silent.stream(), true, 0},
        {" 80", silent.stream(), true, 0},
        {"", silent.stream(), true, 0},
        {"100", file, false, 0},
        {"100", nullptr, false, 0},
    };
    for (const Case &c : cases) {
        ScopedEnv columns("COLUMNS", c.columns);
        pfspec_terminal_info info = pfspec_terminal_describe(c.stream);
        EXPECT_EQ(info.terminal, c.terminal) << (c.columns ? c.columns : "(unset)");
        EXPECT_EQ(info.columns, c.width) << (c.columns ? c.columns : "(unset)");
    }
    EXPECT_TRUE(pfspec_terminal_color(wide.stream()));
    fclose(file);
}

// Colour is the environment's to forbid: NO_COLOR with any value but the
// empty one (no-color.org), and a terminal that says it is dumb.
TEST(PfspecTerminal, NoColorAndDumbTerminalsForbidColour)
{
    struct Case {
        const char *no_color;  // null: unset
        const char *term;
        bool allowed;
    } cases[] = {
        {nullptr, "xterm-256color", true}, {nullptr, nullptr, true}, {"", "xterm", true},
        {"1", "xterm", false},             {"0", "xterm", false},    {"no", nullptr, false},
        {nullptr, "dumb", false},          {"", "dumb", false},      {nullptr, "dumb-ish", true},
        {nullptr, "DUMB", true},
    };
    for (const Case &c : cases) {
        ScopedEnv no_color("NO_COLOR", c.no_color);
        ScopedEnv term("TERM", c.term);
        EXPECT_EQ(pfspec_color_allowed(), c.allowed)
            << "NO_COLOR=" << (c.no_color ? c.no_color : "(unset)") << " TERM=" << (c.term ? c.term : "(unset)");
    }
}
