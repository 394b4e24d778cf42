// veknpsimu and veknmd end to end: setting, listing and switching off the
// simulation with a node manager running, every refusal, and the notice
// retried against a node manager that is missing or dead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"
#include "vekutil.h"

using vektest::RunOptions;
using vektest::RunResult;
using vektest::TempInstall;

namespace {

const char *const USAGE = "\nUsage:   veknpsimu { -s srvname [ srvname ... ] | -t | -v | -h }\n\n";
const char *const MSG_INTERNAL = "Internal error. Check if memory or OS resources are sufficient.\n\n";
const char *const MSG_SERVER = "Unknown or duplicate server name.\n\n";
const char *const REGISTRY = "registry/cluster/npsimu";

std::string npsimu_conf(const std::vector<vektest::Server> &servers, int retry)
{
    return vektest::conf_xml(servers, "  <npsimu><retry><nmnotice>" + std::to_string(retry) +
                                          "</nmnotice></retry></npsimu>\n");
}

std::string three_servers(int retry) { return npsimu_conf({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}}, retry); }

RunResult npsimu(const TempInstall &inst, const std::vector<std::string> &args, const RunOptions &opts = {})
{
    return vektest::run(inst, "veknpsimu", args, opts);
}

std::string listing(const char *a, const char *b, const char *c)
{
    return std::string("ENABLE\n  a (priority:0) : ") + a + "\n  b (priority:1) : " + b +
           "\n  c (priority:2) : " + c + "\n";
}

// Inode of the registry value, 0 when there is none: every write replaces
// the file, so an unchanged inode means nothing was written.
ino_t registry_inode(const TempInstall &inst)
{
    struct stat st {};
    return stat(inst.path(REGISTRY).c_str(), &st) == 0 ? st.st_ino : 0;
}

// Starts veknmd and waits until it has registered.
void wait_started(const vektest::Background &nmd)
{
    ASSERT_TRUE(vektest::wait_until([&] { return nmd.output().find("node manager started") != std::string::npos; }))
        << nmd.output();
}

bool nm_logged(const TempInstall &inst, const std::string &line)
{
    return vektest::wait_until([&] { return inst.log("veknmd").find("notice received: " + line) != std::string::npos; });
}

// Milliseconds of the day of a trace-log line ("YYYY/MM/DD hh:mm:ss.mmm ...").
long log_millis(const std::string &line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (line.size() < 23 || sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

TEST(NpsimuE2E, SetListAndSwitchOffWithTheNodeManagerRunning)
{
    TempInstall inst;
    inst.write_conf(three_servers(1));
    vektest::Background nmd(inst, "veknmd", {});
    wait_started(nmd);

    RunResult r = npsimu(inst, {"-s", "b"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
    EXPECT_TRUE(nm_logged(inst, "state=1 count=3 flags=0 1 0")) << inst.log("veknmd");

    r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, listing("NORMAL", "NP", "NORMAL"));
    EXPECT_EQ(r.err, "");

    r = npsimu(inst, {"-t"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(inst.read_file(REGISTRY), "0 0");
    EXPECT_TRUE(nm_logged(inst, "state=0 count=0 flags=")) << inst.log("veknmd");
    r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "DISABLE\n");

    // Options in upper case act the same.
    r = npsimu(inst, {"-S", "a", "b", "c"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(inst.read_file(REGISTRY), "1 3 1 1 1");
    EXPECT_TRUE(nm_logged(inst, "state=1 count=3 flags=1 1 1")) << inst.log("veknmd");
    r = npsimu(inst, {"-V"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, listing("NP", "NP", "NP"));

    // Each set was one notice, taken at the first try.
    EXPECT_EQ(vektest::count_of(inst.log("veknmd"), "notice received:"), 3u);
    std::string log = inst.log("npsimu");
    EXPECT_EQ(vektest::count_of(log, "sem_set_nmnotice() success.(ret:0)"), 3u);
    EXPECT_EQ(vektest::count_of(log, "retry nmnotice"), 0u);
    EXPECT_EQ(vektest::count_of(log, "shmnm_setnpsimu() success.(ret:0)"), 3u);

    EXPECT_EQ(nmd.stop(), 0);
    EXPECT_NE(inst.log("veknmd").find("node manager stopped"), std::string::npos);
    // Once it has gone, a notice finds nobody.
    r = npsimu(inst, {"-t"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, MSG_INTERNAL);
}

// Names that do not pick distinct configured servers end with 5 and write
// neither the registry nor the shared memory.
TEST(NpsimuE2E, UnknownOrDuplicateNamesChangeNothing)
{
    TempInstall inst;
    inst.write_conf(three_servers(0));

    // Before any state exists.
    RunResult r = npsimu(inst, {"-s", "b", "b"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.err, MSG_SERVER);
    EXPECT_FALSE(inst.exists(REGISTRY));
    EXPECT_EQ(npsimu(inst, {"-v"}).out, "DISABLE\n");

    // Without a node manager the notice fails, but the state is written.
    r = npsimu(inst, {"-s", "b"});
    ASSERT_EQ(r.exit_code, 255);
    ASSERT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
    const ino_t inode = registry_inode(inst);

    const std::vector<std::vector<std::string>> refused = {
        {"-s", "b", "b"}, {"-s", "B"}, {"-s", "x"}, {"-s", "a", "x"}, {"-s", "a", "b", "c", "a"}, {"-s", ""},
    };
    for (const auto &args : refused) {
        SCOPED_TRACE(args.back());
        r = npsimu(inst, args);
        EXPECT_EQ(r.exit_code, 5);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, MSG_SERVER);
        EXPECT_EQ(registry_inode(inst), inode);
        EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
        EXPECT_EQ(npsimu(inst, {"-v"}).out, listing("NORMAL", "NP", "NORMAL"));
    }
    EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "unknown or duplicate server name"), refused.size() + 1);
}

TEST(NpsimuE2E, InvalidCommandLinesEndWith4BeforeAnythingIsSetUp)
{
    TempInstall inst;
    inst.write_conf(three_servers(0));
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-s"}, {"-t", "x"}, {"-v", "x"}, {"-h", "x"}, {"-H", "-v"}, {"-x"}, {"s"}, {"-sb"},
        {"--s", "b"}, {"b", "-s"}, {"-"}, {""}, {"-tv"}, {"-v", "-t"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0] + " ...");
        RunResult r = npsimu(inst, args);
        EXPECT_EQ(r.exit_code, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Invalid option.\n\n");
    }
    EXPECT_FALSE(inst.exists("run/shmnm"));
    EXPECT_FALSE(inst.exists(REGISTRY));
}

TEST(NpsimuE2E, HelpPrintsTheUsageOnStandardOutput)
{
    TempInstall inst;
    inst.write_conf(three_servers(0));
    for (const char *opt : {"-h", "-H"}) {
        SCOPED_TRACE(opt);
        RunResult r = npsimu(inst, {opt});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, USAGE);
        EXPECT_EQ(r.err, "");
    }
}

// The administrator check comes first: a plain user gets 1 whatever the
// command line says.
TEST(NpsimuE2E, NonAdministratorGets1EvenForHelp)
{
    TempInstall inst;
    inst.write_conf(three_servers(0));
    RunOptions nobody;
    nobody.as_nobody = true;
    const std::vector<std::vector<std::string>> cases = {{"-h"}, {"-v"}, {"-s", "b"}, {"-x"}, {}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
        RunResult r = npsimu(inst, args, nobody);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Log in as Administrator.\n\n");
    }
    EXPECT_FALSE(inst.exists(REGISTRY));
}

// While another run holds "MUTEX_NPSIMU", a run ends with 2 and leaves the
// state alone; once it is released, runs work again.
TEST(NpsimuE2E, SecondRunWhileTheMutexIsHeldGets2)
{
    TempInstall inst;
    inst.write_conf(three_servers(0));
    int ready[2];
    int hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        close(hold[1]);
        setenv("VEK_INSTALL_PATH", inst.root().c_str(), 1);
        vekutil_mutex *m = VekutilCreateMutex(0, "MUTEX_NPSIMU");
        char c = m != nullptr && vekutil_last_error() == 0 ? 1 : 0;
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 1);

    for (const std::vector<std::string> &args : {std::vector<std::string>{"-v"}, {"-s", "b"}, {"-t"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = npsimu(inst, args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "This command is already run.\n\n");
    }
    EXPECT_FALSE(inst.exists(REGISTRY));
    EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "This command is already run(ret:0xb7)"), 3u);

    close(hold[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    RunResult r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "DISABLE\n");
}

// Without a node manager a set notifies 1 + retry times, one second apart,
// and ends with 255; the new state stays written.
TEST(NpsimuE2E, NoticeIsRetriedOneSecondApartAndTheStateStays)
{
    TempInstall inst;
    inst.write_conf(three_servers(3));
    RunResult r = npsimu(inst, {"-s", "b"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, MSG_INTERNAL);

    std::string log = inst.log("npsimu");
    std::vector<std::string> failed = vektest::lines_with(log, "sem_set_nmnotice() failed.(ret:");
    ASSERT_EQ(failed.size(), 4u) << log;
    for (const auto &line : failed)
        EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
    std::vector<std::string> retries = vektest::lines_with(log, "retry nmnotice(");
    ASSERT_EQ(retries.size(), 3u);
    for (size_t i = 0; i < retries.size(); ++i) {
        EXPECT_NE(retries[i].find("INFO"), std::string::npos);
        EXPECT_NE(retries[i].find("retry nmnotice(" + std::to_string(i + 1) + "/3)"), std::string::npos)
            << retries[i];
    }
    for (size_t i = 1; i < failed.size(); ++i) {
        long gap = log_millis(failed[i]) - log_millis(failed[i - 1]);
        if (gap < 0)
            gap += 24L * 3600 * 1000;  // across midnight
        EXPECT_GE(gap, 990) << failed[i - 1] << "\n" << failed[i];
    }

    EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
    r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, listing("NORMAL", "NP", "NORMAL"));
}

// A node manager killed without unregistering counts as gone; a new one
// takes its place, and a second live one is refused.
TEST(NpsimuE2E, DeadNodeManagerIsReplacedAndALiveOneIsExclusive)
{
    TempInstall inst;
    inst.write_conf(three_servers(0));
    {
        vektest::Background killed(inst, "veknmd", {});
        wait_started(killed);
        ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
        // Not reaped until the end of this scope: a zombie is no node manager.
        RunResult r = npsimu(inst, {"-s", "a"});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(inst.read_file(REGISTRY), "1 3 1 0 0");
    }

    vektest::Background nmd(inst, "veknmd", {});
    wait_started(nmd);
    RunResult second = vektest::run(inst, "veknmd", {});
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_NE(second.err.find("another node manager is running (pid " + std::to_string(nmd.pid()) + ")"),
              std::string::npos)
        << second.err;

    RunResult r = npsimu(inst, {"-s", "c"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(nm_logged(inst, "state=1 count=3 flags=0 0 1")) << inst.log("veknmd");
    EXPECT_EQ(nmd.stop(), 0);
}

// A priority that does not index the flags (too large or negative) shows
// "NONE" and makes -s fail before anything is written.
TEST(NpsimuE2E, PriorityOutsideTheServerCount)
{
    struct Case {
        const char *what;
        int priority;
        const char *logged;
    };
    const Case cases[] = {
        {"too large", 3, "server priority is too large.(priority=3, srvnum=3)"},
        {"negative", -1, "server priority is negative.(priority=-1, srvnum=3)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempInstall inst;
        inst.write_conf(three_servers(0));
        ASSERT_EQ(npsimu(inst, {"-s", "b"}).exit_code, 255);  // written, nobody notified
        const ino_t inode = registry_inode(inst);

        inst.write_conf(npsimu_conf({{"a", 0, ""}, {"b", 1, ""}, {"c", c.priority, ""}}, 0));
        RunResult r = npsimu(inst, {"-s", "a"});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.err, MSG_INTERNAL);
        EXPECT_EQ(registry_inode(inst), inode);
        EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
        EXPECT_EQ(vektest::count_of(inst.log("npsimu"), c.logged), 1u);
        EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "sem_set_nmnotice()"), 1u);  // only the first run's

        r = npsimu(inst, {"-v"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "ENABLE\n  a (priority:0) : NORMAL\n  b (priority:1) : NP\n  c (priority:" +
                             std::to_string(c.priority) + ") : NONE\n");
    }
}

TEST(NpsimuE2E, MissingKeysAreLoggedOnceEachAndTheDefaultsServe)
{
    TempInstall inst;
    inst.write_file("etc/policy/npsimu.xml", "<?xml version=\"1.0\"?>\n<root/>\n");
    inst.write_conf(vektest::conf_xml({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}}));
    RunResult r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "DISABLE\n");

    std::string log = inst.log("npsimu");
    for (const char *key : {"/root/npsimu/log/size", "/root/npsimu/log/level", "/root/npsimu/retry/nmnotice"}) {
        std::vector<std::string> lines =
            vektest::lines_with(log, std::string("xmllib_get_value(") + key + ") failed.(ret=4)");
        ASSERT_EQ(lines.size(), 1u) << key;
        EXPECT_NE(lines[0].find(" ERROR "), std::string::npos);
    }
    EXPECT_EQ(vektest::count_of(log, "logsize: 1000000, loglevel: 4"), 1u);
    EXPECT_EQ(vektest::count_of(log, "nmnotice retry: 3"), 1u);
}

TEST(NpsimuE2E, ConfigurationWithoutServersEndsWith255)
{
    TempInstall inst;
    inst.write_conf(vektest::conf_xml({}));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-v"}, {"-t"}, {"-s", "a"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = npsimu(inst, args);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, MSG_INTERNAL);
    }
    EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "server name buffer size is 0"), 3u);
    EXPECT_FALSE(inst.exists(REGISTRY));
}

} // namespace
