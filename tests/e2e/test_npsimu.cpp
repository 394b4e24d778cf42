// veknpsimu and veknmd end to end: setting, listing and switching off the
// simulation with a node manager running, every refusal, and the notice
// retried against a node manager that is missing or dead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cluster/vekshmnm_area.h"
#include "npsimu/npsimu.h"
#include "testenv.h"
#include "vekutil.h"

using vektest::RunOptions;
using vektest::RunResult;
using vektest::TempInstall;

namespace {

// Help tests compare this as a prefix of standard output and use its length to find where the help
// text starts, so the leading newline and the closing empty line count.
const char *const USAGE = "\nUsage:   veknpsimu { -s srvname [ srvname ... ] | -t | -v | -h }\n\n";
// Ends with the empty line because it is compared with fixed_err(), which keeps it.
const char *const MSG_INTERNAL = "Internal error. Check if memory or OS resources are sufficient.\n\n";
const char *const MSG_SERVER = "Unknown or duplicate server name.\n\n";
// The same sentence without line ends, for the table of refusals, where "\n\n" is appended to each
// row's message before comparing.
const char *const MSG_INTERNAL_LINE = "Internal error. Check if memory or OS resources are sufficient.";
// Relative to the installation root; the TempInstall calls take it in this form.
const char *const REGISTRY = "registry/cluster/npsimu";
// Expected as the second reason after exit code 4. The first reason names the actual mistake and
// differs from case to case.
const char *const FORMS_REASON =
    "the accepted forms are -s srvname [srvname ...], -t, -v and -h, one of them alone (veknpsimu -h tells more)";
const char *const ADMIN_REASON = "only the administrator (the root user) may run this command; membership of sudo "
                                 "or wheel does not count: run it as root, for example with sudo";

// A process that holds veknpsimu's single-instance mutex until it goes out
// of scope, as a running veknpsimu would.
class MutexHolder : public vektest::HeldChild {
public:
    // The install path is set before the mutex is created, so that the lock lands in the temporary
    // installation, where the veknpsimu under test looks for it.
    explicit MutexHolder(const TempInstall &inst)
        : HeldChild([&inst] {
              setenv("VEK_INSTALL_PATH", inst.root().c_str(), 1);
              vekutil_mutex *m = VekutilCreateMutex(0, "MUTEX_NPSIMU");
              // A handle alone does not count as success: the last error must be 0 as well. The
              // result travels back as one character, which ok() reads through status().
              return m != nullptr && vekutil_last_error() == 0 ? 'y' : 'n';
          })
    {
    }
    bool ok() const { return status() == 'y'; }
};

// The retry count goes in as an extra element after the servers. It counts repeats after the first
// attempt, so 0 means one notice and 3 means up to four. Tests that expect the notice to fail
// mostly use 0 to avoid the one-second waits.
std::string npsimu_conf(const std::vector<vektest::Server> &servers, int retry)
{
    return vektest::conf_xml(servers, "  <npsimu><retry><nmnotice>" + std::to_string(retry) +
                                          "</nmnotice></retry></npsimu>\n");
}

// Priorities follow the order of the names, so the flags in the registry value and in the node
// manager's log read as a, b, c from left to right.
std::string three_servers(int retry) { return npsimu_conf({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}}, retry); }

RunResult npsimu(const TempInstall &inst, const std::vector<std::string> &args, const RunOptions &opts = {})
{
    return vektest::run(inst, "veknpsimu", args, opts);
}

// Expected -v output while the simulation is on, with the arguments in priority order;
// listing("NORMAL", "NP", "NORMAL") matches the state after "-s b". With the simulation off, -v
// prints just "DISABLE".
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
    // Without this wait a following set could run before the registration and end with 255.
    // ASSERT_TRUE needs a function returning void, and its failure leaves this helper, not the
    // calling test.
    ASSERT_TRUE(vektest::wait_until([&] { return nmd.output().find("node manager started") != std::string::npos; }))
        << nmd.output();
}

bool nm_logged(const TempInstall &inst, const std::string &line)
{
    // The node manager writes its log from its own process, possibly after veknpsimu has returned,
    // so the log is polled instead of read once. It is a substring search: the expected text may
    // stop before the end of the logged line.
    return vektest::wait_until([&] { return inst.log("veknmd").find("notice received: " + line) != std::string::npos; });
}

// Milliseconds of the day of a trace-log line ("YYYY/MM/DD hh:mm:ss.mmm ...").
long log_millis(const std::string &line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    // The date and its space take 11 characters and "hh:mm:ss.mmm" another 12, hence the minimum
    // of 23. A shorter line, or one where not all four numbers are read, gives -1.
    if (line.size() < 23 || sscanf(line.c_str() + 11, "%d:%d:%d.%d", &h, &m, &s, &ms) != 4)
        return -1;
    // For example 00:01:02.003 gives ((0 * 60 + 1) * 60 + 2) * 1000 + 3 = 62003. The value starts
    // again at 0 at midnight, which callers taking differences must allow for.
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

TEST(NpsimuE2E, SetListAndSwitchOffWithTheNodeManagerRunning)
{
    TempInstall inst;
    // One retry is configured, yet the log is later checked to show that none was used.
    inst.write_conf(three_servers(1));
    vektest::Background nmd(inst, "veknmd", {});
    wait_started(nmd);

    RunResult r = npsimu(inst, {"-s", "b"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The summary of a set goes to standard error and standard output stays empty; the listing of
    // -v is the other way round.
    EXPECT_EQ(r.err, "veknpsimu: now in force: simulation on; NP: b; NORMAL: a, c\n");
    // The value holds the state, the number of flags, then one flag per priority. Server b has
    // priority 1, so the second of the three flags is set.
    EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
    // The notice must bring the node manager the same state, count and flags as the registry
    // value.
    EXPECT_TRUE(nm_logged(inst, "state=1 count=3 flags=0 1 0")) << inst.log("veknmd");

    r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, listing("NORMAL", "NP", "NORMAL"));
    EXPECT_EQ(r.err, "");

    r = npsimu(inst, {"-t"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "veknpsimu: now in force: simulation off; no server marked NP\n");
    // Switching off stores a count of 0 and no flags, instead of three flags set to 0.
    EXPECT_EQ(inst.read_file(REGISTRY), "0 0");
    EXPECT_TRUE(nm_logged(inst, "state=0 count=0 flags=")) << inst.log("veknmd");
    r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "DISABLE\n");

    // Options in upper case act the same.
    r = npsimu(inst, {"-S", "a", "b", "c"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With every server marked, the NORMAL list is not left empty but reads "none".
    EXPECT_EQ(r.err, "veknpsimu: now in force: simulation on; NP: a, b, c; NORMAL: none\n");
    EXPECT_EQ(inst.read_file(REGISTRY), "1 3 1 1 1");
    EXPECT_TRUE(nm_logged(inst, "state=1 count=3 flags=1 1 1")) << inst.log("veknmd");
    r = npsimu(inst, {"-V"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, listing("NP", "NP", "NP"));

    // Each set was one notice, taken at the first try.
    EXPECT_EQ(vektest::count_of(inst.log("veknmd"), "notice received:"), 3u);
    // Six runs have written to this log, three sets and three listings. Counts of 3 below
    // therefore also show that -v neither sends a notice nor writes the shared memory.
    std::string log = inst.log("npsimu");
    EXPECT_EQ(vektest::count_of(log, "sem_set_nmnotice() success.(ret:0)"), 3u);
    EXPECT_EQ(vektest::count_of(log, "retry nmnotice"), 0u);
    EXPECT_EQ(vektest::count_of(log, "shmnm_setnpsimu() success.(ret:0)"), 3u);

    // The node manager must end by itself with 0 and log that it stopped, so the next set meets
    // one that has gone in an orderly way.
    EXPECT_EQ(nmd.stop(), 0);
    EXPECT_NE(inst.log("veknmd").find("node manager stopped"), std::string::npos);
    // Once it has gone, a notice finds nobody.
    r = npsimu(inst, {"-t"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.fixed_err(), MSG_INTERNAL);
    ASSERT_FALSE(r.reasons().empty());
    // rfind with position 0 tests for a prefix; what follows the parenthesis is left open here and
    // compared in full in the table of refusals.
    EXPECT_EQ(r.reasons()[0].rfind("the node manager is not running (", 0), 0u) << r.err;
}

// Names that do not pick distinct configured servers end with 5 and write
// neither the registry nor the shared memory.
TEST(NpsimuE2E, UnknownOrDuplicateNamesChangeNothing)
{
    TempInstall inst;
    // No retries, so the one set below that has nobody to notify fails without waiting.
    inst.write_conf(three_servers(0));

    // Before any state exists.
    RunResult r = npsimu(inst, {"-s", "b", "b"});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.fixed_err(), MSG_SERVER);
    // The refusal must not create the value as a side effect. The listing on the next line shows
    // that a missing value reads as simulation off.
    EXPECT_FALSE(inst.exists(REGISTRY));
    EXPECT_EQ(npsimu(inst, {"-v"}).out, "DISABLE\n");

    // Without a node manager the notice fails, but the state is written.
    r = npsimu(inst, {"-s", "b"});
    // These are assertions because the rest of the test measures against exactly this state.
    ASSERT_EQ(r.exit_code, 255);
    ASSERT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
    // Content alone could not reveal a rewrite: if "-s b b" were wrongly taken as "-s b", it would
    // store the very same "1 3 0 1 0". The inode would change.
    const ino_t inode = registry_inode(inst);

    // The cases include a name differing in letter case, a valid name followed by an unknown one,
    // all servers followed by a repeat, and an empty name. The valid names that come first must
    // not be applied on their own.
    const std::vector<std::vector<std::string>> refused = {
        {"-s", "b", "b"}, {"-s", "B"}, {"-s", "x"}, {"-s", "a", "x"}, {"-s", "a", "b", "c", "a"}, {"-s", ""},
    };
    for (const auto &args : refused) {
        SCOPED_TRACE(args.back());
        r = npsimu(inst, args);
        EXPECT_EQ(r.exit_code, 5);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.fixed_err(), MSG_SERVER);
        // back() on an empty vector is undefined, so the test stops here if no reason was printed.
        ASSERT_FALSE(r.reasons().empty());
        EXPECT_EQ(r.reasons().back(), "nothing was changed");
        EXPECT_EQ(registry_inode(inst), inode);
        EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
        EXPECT_EQ(npsimu(inst, {"-v"}).out, listing("NORMAL", "NP", "NORMAL"));
    }
    // Six refusals in the loop and the one made before any state existed give 7. The count is
    // taken before the comma cases below run.
    EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "unknown or duplicate server name"), refused.size() + 1);

    // Names run together with commas are one name: the reason says how
    // -s takes several.
    for (const std::string &list : {std::string("a,b"), std::string("a,,c,")}) {
        SCOPED_TRACE(list);
        r = npsimu(inst, {"-s", list});
        EXPECT_EQ(r.exit_code, 5);
        std::string spaced = list;
        // Each comma becomes one space and none are merged, so for "a,,c," the suggested command
        // ends in "a  c " with the double and the trailing space.
        std::replace(spaced.begin(), spaced.end(), ',', ' ');
        // The whole list is compared, so no further reason may appear beside these two.
        EXPECT_EQ(r.reasons(), (std::vector<std::string>{"no server named \"" + list +
                                                             "\"; the names after -s are separated by spaces, not "
                                                             "commas: veknpsimu -s " + spaced,
                                                         "nothing was changed"}));
        EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
    }
}

TEST(NpsimuE2E, InvalidCommandLinesEndWith4BeforeAnythingIsSetUp)
{
    TempInstall inst;
    inst.write_conf(three_servers(0));
    // Among these are a second argument after an option that takes none, a help that is not alone,
    // a name joined to its option, two options in one, and an empty argument.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-s"}, {"-t", "x"}, {"-v", "x"}, {"-h", "x"}, {"-H", "-v"}, {"--help", "-v"}, {"-x"}, {"s"}, {"-sb"},
        {"--s", "b"}, {"b", "-s"}, {"-"}, {""}, {"-tv"}, {"-v", "-t"},
    };
    for (const auto &args : cases) {
        // The first case has no arguments, so args[0] may be read only after the check for empty.
        SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0] + " ...");
        RunResult r = npsimu(inst, args);
        EXPECT_EQ(r.exit_code, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.fixed_err(), "Invalid option.\n\n");
        // Exactly two reasons are required before the second is read. The first depends on the
        // mistake, and its wording is checked in the table of refusals.
        ASSERT_EQ(r.reasons().size(), 2u) << r.err;
        EXPECT_EQ(r.reasons()[1], FORMS_REASON);
    }
    // Neither file exists after all the runs: the command line is judged before the shared memory
    // or the registry value is created.
    EXPECT_FALSE(inst.exists("run/shmnm"));
    EXPECT_FALSE(inst.exists(REGISTRY));
}

// -h prints the usage block exactly as it always has, then the help, and
// leaves no trace: it needs neither the administrator nor an installation.
TEST(NpsimuE2E, HelpPrintsTheUsageOnStandardOutput)
{
    VEK_LINUX_ONLY("uid 65534 among its cases");
    TempInstall inst;
    inst.write_conf(three_servers(0));
    RunOptions nobody;
    nobody.as_nobody = true;
    RunOptions nowhere;
    // The path names a directory inside the temporary installation that this test does not create,
    // so the command finds no configuration there.
    nowhere.env = {{"VEK_INSTALL_PATH", inst.path("none")}};
    for (const char *opt : {"-h", "-H", "--help", "--HELP"}) {
        // The twelve runs cross four spellings with three situations: the plain run, an ordinary
        // user, and an install path that leads nowhere.
        for (const RunOptions &opts : {RunOptions{}, nobody, nowhere}) {
            SCOPED_TRACE(std::string(opt) + (opts.as_nobody ? " as nobody" : opts.env.empty() ? "" : " nowhere"));
            RunResult r = npsimu(inst, {opt}, opts);
            EXPECT_EQ(r.exit_code, 0);
            // substr(0, n) accepts output shorter than n, so a missing or cut usage block shows as
            // a failed comparison, not as an exception.
            EXPECT_EQ(r.out.substr(0, std::string(USAGE).size()), USAGE);
            EXPECT_GT(r.out.size(), std::string(USAGE).size());
            EXPECT_EQ(r.err, "");
        }
    }
    // Checked once after all the runs, since a trace left by any one of them would still be there.
    EXPECT_FALSE(inst.exists("run/shmnm"));
    EXPECT_FALSE(inst.exists("log/npsimu.log"));
}

// The administrator check comes first for every other command line: a plain
// user gets 1 whatever it says, a help that is not alone included.
TEST(NpsimuE2E, NonAdministratorGets1AllButTheHelp)
{
    VEK_LINUX_ONLY("uid 65534 (under Wine every user is an administrator)");
    TempInstall inst;
    inst.write_conf(three_servers(0));
    RunOptions nobody;
    nobody.as_nobody = true;
    // For the administrator "-h x", "-x" and an empty command line end with 4. Getting 1 here
    // shows that the user is checked before the command line is judged.
    const std::vector<std::vector<std::string>> cases = {{"-h", "x"}, {"-v"}, {"-s", "b"}, {"-x"}, {}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
        RunResult r = npsimu(inst, args, nobody);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.fixed_err(), "Log in as Administrator.\n\n");
        EXPECT_EQ(r.reasons(), std::vector<std::string>{ADMIN_REASON});
    }
    EXPECT_FALSE(inst.exists(REGISTRY));
}

// While another run holds "MUTEX_NPSIMU", a run ends with 2 and leaves the
// state alone; once it is released, runs work again.
TEST(NpsimuE2E, SecondRunWhileTheMutexIsHeldGets2)
{
    VEK_LINUX_ONLY("the test holds the Linux mutex itself");
    TempInstall inst;
    inst.write_conf(three_servers(0));
    // The holder has to own the mutex before the first run starts, and ok() confirms that it does.
    MutexHolder holder(inst);
    ASSERT_TRUE(holder.ok());

    // The first element spells out its type, from which the type of the other braced lists is
    // deduced.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-v"}, {"-s", "b"}, {"-t"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = npsimu(inst, args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        // The whole of standard error is compared. The pid has to be the holder's, so the message
        // points to the process that is really in the way.
        EXPECT_EQ(r.err, "This command is already run.\n\nveknpsimu: another veknpsimu is running (pid " +
                             std::to_string(holder.pid()) + "); run the command again once it has ended\n");
    }
    EXPECT_FALSE(inst.exists(REGISTRY));
    // One trace line for each of the three refused runs.
    EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "This command is already run(ret:0xb7)"), 3u);

    // The holder is released while still in scope, so the -v that was refused above can be
    // repeated. It prints "DISABLE" because the refused "-s b" stored nothing.
    holder.release();
    RunResult r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "DISABLE\n");
}

// Without a node manager a set notifies 1 + retry times, one second apart,
// and ends with 255; the new state stays written.
TEST(NpsimuE2E, NoticeIsRetriedOneSecondApartAndTheStateStays)
{
    TempInstall inst;
    // Three retries mean four attempts with three pauses between them, so this run takes about
    // three seconds.
    inst.write_conf(three_servers(3));
    RunResult r = npsimu(inst, {"-s", "b"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.fixed_err(), MSG_INTERNAL);
    ASSERT_FALSE(r.reasons().empty());
    EXPECT_NE(r.reasons()[0].find("; the notice was tried 4 times, 1 s apart)"), std::string::npos) << r.err;

    std::string log = inst.log("npsimu");
    std::vector<std::string> failed = vektest::lines_with(log, "sem_set_nmnotice() failed.(ret:");
    // The sizes of both lists are asserted, since the loops below compare the entries one with
    // another and number them.
    ASSERT_EQ(failed.size(), 4u) << log;
    for (const auto &line : failed)
        EXPECT_NE(line.find(" ERROR "), std::string::npos) << line;
    std::vector<std::string> retries = vektest::lines_with(log, "retry nmnotice(");
    ASSERT_EQ(retries.size(), 3u);
    for (size_t i = 0; i < retries.size(); ++i) {
        EXPECT_NE(retries[i].find("INFO"), std::string::npos);
        // Retries are numbered from 1 while the index starts at 0, so the first entry must read
        // "(1/3)".
        EXPECT_NE(retries[i].find("retry nmnotice(" + std::to_string(i + 1) + "/3)"), std::string::npos)
            << retries[i];
    }
    // Starts at the second failure and compares each with the one before it, which gives three
    // gaps for four attempts.
    for (size_t i = 1; i < failed.size(); ++i) {
        long gap = log_millis(failed[i]) - log_millis(failed[i - 1]);
        // A failure at 23:59:59.500 is 86399500 and the next at 00:00:00.500 is 500. The
        // difference of -86399000 plus the 86400000 of a day gives the true 1000.
        if (gap < 0)
            gap += 24L * 3600 * 1000;  // across midnight
        // The bound is 990 and not 1000, which leaves 10 ms for differences between the pause and
        // the logged times. There is no upper bound, so a slow machine does not fail the test.
        EXPECT_GE(gap, 990) << failed[i - 1] << "\n" << failed[i];
    }

    // The state is written before the notice is sent and is not taken back when all four attempts
    // fail.
    EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
    r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, listing("NORMAL", "NP", "NORMAL"));
}

// A node manager killed without unregistering counts as gone; a new one
// takes its place, and a second live one is refused.
TEST(NpsimuE2E, DeadNodeManagerIsReplacedAndALiveOneIsExclusive)
{
    VEK_LINUX_ONLY("the test registers Linux pids and kills with signals");
    TempInstall inst;
    inst.write_conf(three_servers(0));
    {
        vektest::Background killed(inst, "veknmd", {});
        wait_started(killed);
        // SIGKILL cannot be caught, so the node manager gets no chance to unregister and its entry
        // stays behind in the shared memory.
        ASSERT_EQ(kill(killed.pid(), SIGKILL), 0);
        // Not reaped until the end of this scope: a zombie is no node manager.
        RunResult r = npsimu(inst, {"-s", "a"});
        EXPECT_EQ(r.exit_code, 255);
        // The set fails because nobody takes the notice, but the new state is stored as it is when
        // no node manager was ever started.
        EXPECT_EQ(inst.read_file(REGISTRY), "1 3 1 0 0");
    }

    // Starts in the same installation, on the shared memory left by the killed one, and must be
    // able to register there.
    vektest::Background nmd(inst, "veknmd", {});
    wait_started(nmd);
    // This one runs in the foreground: it has to be refused and end by itself, with the pid of the
    // live node manager in its message.
    RunResult second = vektest::run(inst, "veknmd", {});
    EXPECT_EQ(second.exit_code, 2);
    EXPECT_NE(second.err.find("another node manager is running (pid " + std::to_string(nmd.pid()) + ")"),
              std::string::npos)
        << second.err;

    RunResult r = npsimu(inst, {"-s", "c"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Server c has priority 2, so the third flag is the one set. The live node manager still takes
    // notices after the second one was refused.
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
        // Text expected exactly once in the trace log, counted after the failing -s and before the
        // -v that follows it.
        const char *logged;
    };
    // With three servers the flags have the indexes 0 to 2, so 3 and -1 are the nearest values
    // outside on either side.
    const Case cases[] = {
        {"too large", 3, "server priority is too large.(priority=3, srvnum=3)"},
        {"negative", -1, "server priority is negative.(priority=-1, srvnum=3)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new installation for each case starts with an empty log, which the counts of 1 below
        // depend on.
        TempInstall inst;
        inst.write_conf(three_servers(0));
        ASSERT_EQ(npsimu(inst, {"-s", "b"}).exit_code, 255);  // written, nobody notified
        const ino_t inode = registry_inode(inst);

        // Changes the configuration underneath a state that was stored with valid priorities; just
        // the priority of c differs.
        inst.write_conf(npsimu_conf({{"a", 0, ""}, {"b", 1, ""}, {"c", c.priority, ""}}, 0));
        // Server a has a valid priority itself. The set fails all the same, because one bad
        // priority among the configured servers is enough.
        RunResult r = npsimu(inst, {"-s", "a"});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.fixed_err(), MSG_INTERNAL);
        EXPECT_EQ(registry_inode(inst), inode);
        EXPECT_EQ(inst.read_file(REGISTRY), "1 3 0 1 0");
        // The trace log must name the offending priority and the server count once.
        EXPECT_EQ(vektest::count_of(inst.log("npsimu"), c.logged), 1u);
        EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "sem_set_nmnotice()"), 1u);  // only the first run's

        r = npsimu(inst, {"-v"});
        EXPECT_EQ(r.exit_code, 0);
        // The flags stored earlier, 0 1 0, still serve a and b. No flag belongs to the priority of
        // c, so it is shown as "NONE" and the listing succeeds.
        EXPECT_EQ(r.out, "ENABLE\n  a (priority:0) : NORMAL\n  b (priority:1) : NP\n  c (priority:" +
                             std::to_string(c.priority) + ") : NONE\n");
    }
}

// A reader that closed standard output before anything was written (head,
// a pager quit, "| true") took what it wanted: -v, -s and -t end as after a
// successful write, each with its own lines on standard error, and -v says
// so in the trace log.
TEST(NpsimuE2E, ClosedStandardOutputEndsQuietly)
{
    TempInstall inst;
    inst.write_conf(three_servers(0));
    vektest::Background nmd(inst, "veknmd", {});
    wait_started(nmd);
    RunOptions closed;
    closed.stdout_closed = true;
    // The order matters: the first -v runs with the simulation on and the last with it off, so
    // both forms of the listing meet the closed output. The last set leaves the state that is
    // checked after the loop.
    const struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"-s", "b"}, "veknpsimu: now in force: simulation on; NP: b; NORMAL: a, c\n"},
        {{"-v"}, ""},
        {{"-h"}, ""},
        {{"-t"}, "veknpsimu: now in force: simulation off; no server marked NP\n"},
        {{"-v"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Emptied before each run, so that the count below belongs to this run and not to an
        // earlier -v.
        inst.write_file("log/npsimu.log", "");
        RunResult r = npsimu(inst, c.args, closed);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "closed by its reader"), c.args[0] == "-v" ? 1u : 0u)
            << inst.log("npsimu");
    }
    EXPECT_EQ(inst.read_file(REGISTRY), "0 0");
}

// A device that takes nothing is a failure of the listing, which a script
// must not read as shown.
TEST(NpsimuE2E, AListingThatCannotBeWrittenFails)
{
    VEK_LINUX_ONLY("/dev/full");
    TempInstall inst;
    inst.write_conf(three_servers(0));
    // The same listing first succeeds on an ordinary output, so the failure below can be put down
    // to the device.
    ASSERT_EQ(npsimu(inst, {"-v"}).exit_code, 0);
    // The argument after the script becomes $0, which passes the path of the program without
    // quoting it into the script text. exec replaces the shell, so the exit code is the program's
    // own.
    RunResult r = vektest::run(inst, "/bin/sh", {"-c", "exec \"$0\" -v >/dev/full", vektest::bin("veknpsimu")});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.fixed_err(), MSG_INTERNAL);
    // /dev/full refuses each write with ENOSPC, the source of the system text at the end of the
    // reason.
    EXPECT_EQ(r.reasons(), std::vector<std::string>{"writing the state to standard output failed: No space left on device"});
}

TEST(NpsimuE2E, MissingKeysAreLoggedOnceEachAndTheDefaultsServe)
{
    TempInstall inst;
    // This policy file has nothing but its root element, and the configuration below is built
    // without the npsimu element, so none of the three keys can be found.
    inst.write_file("etc/policy/npsimu.xml", "<?xml version=\"1.0\"?>\n<root/>\n");
    inst.write_conf(vektest::conf_xml({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}}));
    RunResult r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "DISABLE\n");

    std::string log = inst.log("npsimu");
    for (const char *key : {"/root/npsimu/log/size", "/root/npsimu/log/level", "/root/npsimu/retry/nmnotice"}) {
        std::vector<std::string> lines =
            vektest::lines_with(log, std::string("xmllib_get_value(") + key + ") failed.(ret=4)");
        // One line per key: a missing key must be logged, and not again each time its value is
        // used. The run still ends with 0.
        ASSERT_EQ(lines.size(), 1u) << key;
        EXPECT_NE(lines[0].find(" ERROR "), std::string::npos);
    }
    // The values that stand in for the missing keys are a log size of 1000000, level 4 and three
    // retries of the notice.
    EXPECT_EQ(vektest::count_of(log, "logsize: 1000000, loglevel: 4"), 1u);
    EXPECT_EQ(vektest::count_of(log, "nmnotice retry: 3"), 1u);
}

TEST(NpsimuE2E, ConfigurationWithoutServersEndsWith255)
{
    TempInstall inst;
    inst.write_conf(vektest::conf_xml({}));
    // Even -t, which names no server, must fail when none is configured.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-v"}, {"-t"}, {"-s", "a"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = npsimu(inst, args);
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.fixed_err(), MSG_INTERNAL);
    }
    // One line from each of the three runs; the registry value must not have been created by the
    // -t or the -s.
    EXPECT_EQ(vektest::count_of(inst.log("npsimu"), "server name buffer size is 0"), 3u);
    EXPECT_FALSE(inst.exists(REGISTRY));
}

} // namespace

namespace {

// Works on its own copy of the text. The search goes on behind the inserted part, so a replacement
// that contains the searched text is not replaced again. The searched text must not be empty, or
// the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Names s0, s1 and so on, with priorities equal to their numbers. For 600 servers the registry
// text is "1 600" plus two characters per flag, 5 + 1200 = 1205, above the limit of 1023. For 300
// it is 605 and fits, so that case gets as far as the 256 flags of the shared memory.
std::string many_servers(int count)
{
    std::vector<vektest::Server> servers;
    for (int i = 0; i < count; ++i)
        servers.push_back({"s" + std::to_string(i), i, ""});
    return npsimu_conf(servers, 0);
}

} // namespace

// Every refusal and failure of veknpsimu, one row each: the exit code, the
// fixed message and its empty line exactly as scripts have always read them,
// and after them the lines that say what was wrong and what to do. In the
// expected lines {root} is the installation, {holder} the pid holding the
// mutex, {area} the size of the shared memory; a line ending in "*" is
// compared up to that mark.
TEST(NpsimuE2E, EveryRefusalAndFailureSaysWhy)
{
    VEK_LINUX_ONLY("uid 65534 and modes among its cases");
    const std::string forms = FORMS_REASON;
    // Written for "-s b" on the default configuration; a row that uses it must leave exactly that
    // state.
    const std::string saved_on = "the new state (simulation on; NP: b; NORMAL: a, c) is saved in "
                                 "{root}/registry/cluster/npsimu and {root}/run/shmnm and takes effect when the "
                                 "node manager starts";
    // Shared by the two rows in which run/shmnm exists but cannot be used.
    const std::string left_alone = "the file is left as it is; when no node manager is running, move it aside and "
                                   "run the command again (a new one is created)";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        // Runs after the default configuration was written, so a row may overwrite or delete it,
        // or put something in the way of the command.
        std::function<void(const TempInstall &)> setup;  // after a configuration of a, b, c was written
        int exit_code;
        // Without the line ends; the loop adds them.
        std::string message;
        std::vector<std::string> reasons;
        // The last three members have defaults, so that most rows can stop after the reasons. Rows
        // are filled by position: one that sets env must give as_nobody and hold_mutex first.
        bool as_nobody = false;
        bool hold_mutex = false;
        std::map<std::string, std::string> env = {};
    };
    // The inner lambda captures the text by value, because it is called long after the parameter
    // of the outer one has gone.
    auto conf = [](const std::string &text) { return [text](const TempInstall &i) { i.write_conf(text); }; };
    auto nothing = [](const TempInstall &) {};
    // Some rows rest on counts. Of six unknown names four are listed, so "2 more" are left. In the
    // malformed XML "<root>" takes 6 bytes and the server tag 17; two more for "</" give byte 25,
    // column 26. The literal with \x9b is split before "2J" because a hex escape would take the 2
    // as a further digit.
    const std::vector<Case> cases = {
        {"not the administrator", {"-v"}, nothing, 1, "Log in as Administrator.", {ADMIN_REASON}, true},
        {"no argument", {}, nothing, 4, "Invalid option.", {"no option given", forms}},
        {"unknown option", {"-x"}, nothing, 4, "Invalid option.", {"unknown option \"-x\"", forms}},
        {"terminal escapes are shown, not sent", {"-x\x1b[2J\"\\"}, nothing, 4, "Invalid option.",
         {"unknown option \"-x\\x1b[2J\\\"\\\\\"", forms}},
        {"C1 and direction controls too", {"-x\xc2\x9b" "2J\xe2\x80\xae"}, nothing, 4, "Invalid option.",
         {"unknown option \"-x\\xc2\\x9b2J\\u202e\"", forms}, false, false, {{"LC_ALL", "C"}}},
        {"a name first", {"b", "-s"}, nothing, 4, "Invalid option.",
         {"the first argument must be the option, not \"b\"", forms}},
        {"-s alone", {"-s"}, nothing, 4, "Invalid option.", {"-s needs at least one server name", forms}},
        {"-T with more", {"-T", "x"}, nothing, 4, "Invalid option.",
         {"-T takes no further argument, but \"x\" follows", forms}},
        {"-v with more", {"-v", "x", "y"}, nothing, 4, "Invalid option.",
         {"-v takes no further argument, but \"x\" and more follow", forms}},
        {"unknown server", {"-s", "node9"}, nothing, 5, "Unknown or duplicate server name.",
         {"no server named \"node9\" (known: a, b, c)", "nothing was changed"}},
        {"letter case", {"-s", "B"}, nothing, 5, "Unknown or duplicate server name.",
         {"no server named \"B\"; names are compared exactly: did you mean \"b\"?", "nothing was changed"}},
        {"named twice", {"-s", "b", "a", "b"}, nothing, 5, "Unknown or duplicate server name.",
         {"server \"b\" is named twice; name each server once", "nothing was changed"}},
        {"many unknown names", {"-s", "u", "v", "w", "x", "y", "z"}, nothing, 5, "Unknown or duplicate server name.",
         {"no server named \"u\" (known: a, b, c)", "no server named \"v\" (known: a, b, c)",
          "no server named \"w\" (known: a, b, c)", "no server named \"x\" (known: a, b, c)",
          "and 2 more names of the same kind", "nothing was changed"}},
        {"a server configured twice", {"-s", "a"}, conf(npsimu_conf({{"a", 0, ""}, {"a", 1, ""}, {"b", 2, ""}}, 0)), 5,
         "Unknown or duplicate server name.",
         {"{root}/etc/vek.conf names a server more than once (servers: a, a, b); give each server its own name",
          "nothing was changed"}},
        {"another run", {"-s", "b"}, nothing, 2, "This command is already run.",
         {"another veknpsimu is running (pid {holder}); run the command again once it has ended"}, false, true},
        {"lock file replaced by a link", {"-v"},
         [](const TempInstall &i) {
             std::filesystem::create_directories(i.path("run/lock/u0"));
             // create_directories leaves the mode to the umask, so it is set explicitly here.
             chmod(i.path("run/lock/u0").c_str(), 0700);
             // Nothing creates the target of the link. The expected message shows that the link
             // itself is refused and not followed. A failed ASSERT_EQ leaves just this lambda.
             ASSERT_EQ(symlink(i.path("elsewhere").c_str(), i.path("run/lock/u0/MUTEX_NPSIMU.lock").c_str()), 0);
         },
         80, MSG_INTERNAL_LINE,
         {"cannot create the single-instance lock MUTEX_NPSIMU under {root}/run/lock: Too many levels of symbolic "
          "links (a symbolic link stands in place of a lock file or directory; it is never followed)"}},
        {"no configuration", {"-v"}, [](const TempInstall &i) { unlink(i.path("etc/vek.conf").c_str()); }, 255,
         MSG_INTERNAL_LINE,
         {"the configuration {root}/etc/vek.conf cannot be opened: No such file or directory (is VEK_INSTALL_PATH "
          "right?)"}},
        {"configuration not XML", {"-v"}, conf("<root><server name=\"a\"></root>"), 255, MSG_INTERNAL_LINE,
         {"the configuration {root}/etc/vek.conf is not well-formed XML: Start-end tags mismatch at line 1, "
          "column 26 (byte 25)"}},
        {"no policy", {"-v"}, [](const TempInstall &i) { unlink(i.path("etc/policy/npsimu.xml").c_str()); }, 255,
         MSG_INTERNAL_LINE,
         {"the policy file {root}/etc/policy/npsimu.xml cannot be opened: No such file or directory (is "
          "VEK_INSTALL_PATH right?)"}},
        {"no installation", {"-v"}, nothing, 255, MSG_INTERNAL_LINE,
         {"the configuration cannot be loaded: no installation directory was found for etc/vek.conf "
          "(VEK_INSTALL_PATH does not name one, and the default does not exist): No such file or directory"},
         false, false, {{"VEK_INSTALL_PATH", "/nonexistent/vek"}}},
        {"shared memory cut short", {"-v"},
         [](const TempInstall &i) { i.write_file("run/shmnm", std::string(100, '\0')); }, 255, MSG_INTERNAL_LINE,
         {"cannot attach the node manager's shared memory {root}/run/shmnm: it is 100 bytes long, not {area}",
          left_alone}},
        {"shared memory is a folder", {"-s", "a"},
         [](const TempInstall &i) { std::filesystem::create_directories(i.path("run/shmnm")); }, 255,
         MSG_INTERNAL_LINE,
         {"cannot attach the node manager's shared memory {root}/run/shmnm: it is a directory, not a regular file",
          left_alone}},
        {"no server", {"-v"}, conf(npsimu_conf({}, 0)), 255, MSG_INTERNAL_LINE,
         {"no server is configured: {root}/etc/vek.conf has no <server name=\"...\"> element under <root>; add one "
          "for each server, with its <priority>"}},
        {"server name too long", {"-v"}, conf(npsimu_conf({{std::string(256, 'n'), 0, ""}}, 0)), 255,
         MSG_INTERNAL_LINE, {"a server name in {root}/etc/vek.conf is 256 bytes or longer; shorten it"}},
        {"no priority", {"-v"},
         conf("<root><server name=\"a\"><priority>0</priority></server><server name=\"b\"/>"
              "<server name=\"c\"><priority>2</priority></server></root>"),
         255, MSG_INTERNAL_LINE,
         {"server \"b\" has no priority: /root/server@b/priority is missing or empty in {root}/etc/vek.conf; give "
          "each server a <priority> from 0 to 2"}},
        {"priority not a number", {"-v"},
         conf("<root><server name=\"a\"><priority>0</priority></server><server name=\"b\"><priority>one"
              "</priority></server><server name=\"c\"><priority>2</priority></server></root>"),
         255, MSG_INTERNAL_LINE,
         {"the priority of server \"b\" (/root/server@b/priority in {root}/etc/vek.conf) is not a whole number from "
          "0 to 2"}},
        {"priority too large", {"-s", "a"}, conf(npsimu_conf({{"a", 0, ""}, {"b", 1, ""}, {"c", 3, ""}}, 0)), 255,
         MSG_INTERNAL_LINE,
         {"server \"c\" has priority 3, but the priorities must number the 3 servers from 0 to 2 "
          "({root}/etc/vek.conf); nothing was changed"}},
        {"priority negative", {"-s", "a"}, conf(npsimu_conf({{"a", 0, ""}, {"b", -1, ""}, {"c", 2, ""}}, 0)), 255,
         MSG_INTERNAL_LINE,
         {"server \"b\" has priority -1, but the priorities must number the 3 servers from 0 to 2 "
          "({root}/etc/vek.conf); nothing was changed"}},
        {"state too long for the registry", {"-s", "s0"}, conf(many_servers(600)), 255, MSG_INTERNAL_LINE,
         {"the state of 600 servers does not fit the 1023 characters of the registry value; nothing was changed"}},
        {"registry is a file", {"-s", "b"},
         [](const TempInstall &i) {
             // The directory has to go first, since a regular file is to take its name.
             std::filesystem::remove_all(i.path("registry"));
             i.write_file("registry", "");
         },
         255, MSG_INTERNAL_LINE,
         {"cannot write the registry value {root}/registry/cluster/npsimu: Not a directory (something other than a "
          "directory, such as a file or a symbolic link, stands where the registry or its section directory "
          "belongs); nothing was changed"}},
        {"registry section is a link", {"-t"},
         [](const TempInstall &i) {
             std::filesystem::create_directories(i.path("elsewhere"));
             // Here the link leads to a real directory, so a write that followed it could succeed.
             // The command must refuse the link all the same.
             ASSERT_EQ(symlink(i.path("elsewhere").c_str(), i.path("registry/cluster").c_str()), 0);
         },
         255, MSG_INTERNAL_LINE,
         {"cannot write the registry value {root}/registry/cluster/npsimu: Not a directory (something other than a "
          "directory, such as a file or a symbolic link, stands where the registry or its section directory "
          "belongs); nothing was changed"}},
        {"more servers than the shared memory holds", {"-s", "s1"}, conf(many_servers(300)), 255, MSG_INTERNAL_LINE,
         {"cannot write the state to the node manager's shared memory {root}/run/shmnm: 300 flags do not fit; it "
          "holds at most 256",
          "the registry value {root}/registry/cluster/npsimu already holds the new state (simulation on; NP: s1; "
          "NORMAL: s0, s2, s3, *"}},
        {"node manager not running, -s", {"-s", "b"}, nothing, 255, MSG_INTERNAL_LINE,
         {"the node manager is not running ({root}/run/shmnm: no node manager is registered; the notice was tried "
          "once)",
          saved_on, "to undo it, run veknpsimu -t"}},
        {"node manager not running, -t", {"-t"}, nothing, 255, MSG_INTERNAL_LINE,
         {"the node manager is not running ({root}/run/shmnm: no node manager is registered; the notice was tried "
          "once)",
          "the new state (simulation off; no server marked NP) is saved in {root}/registry/cluster/npsimu and "
          "{root}/run/shmnm and takes effect when the node manager starts",
          "to switch the simulation on again, run veknpsimu -s with the servers to mark"}},
    };
    struct stat st {};
    // With an install path that does not exist the command falls back to this directory, so the
    // row "no installation" can be tried only where it is absent. Skipping it loses no exit code,
    // as many other rows end with 255.
    const bool default_install = stat("/opt/vek", &st) == 0;
    std::set<int> codes_seen;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env.count("VEK_INSTALL_PATH") && default_install)
            continue;  // the default installation would be found
        TempInstall inst;
        inst.write_conf(three_servers(0));
        c.setup(inst);
        RunOptions opts;
        opts.as_nobody = c.as_nobody;
        opts.env = c.env;
        // Created just for the rows that need it, yet it has to outlive the run and the
        // comparison, which asks for its pid. Being declared after the installation, it is
        // destroyed before it.
        std::unique_ptr<MutexHolder> holder;
        if (c.hold_mutex) {
            holder = std::make_unique<MutexHolder>(inst);
            ASSERT_TRUE(holder->ok());
        }
        RunResult r = npsimu(inst, c.args, opts);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, "");
        // Separates the fixed message from the lines that start with the command name; with stray
        // required to be 0, nothing else may appear on standard error.
        vektest::ReasonSplit split = vektest::split_reasons(r.err, "veknpsimu");
        EXPECT_EQ(split.fixed, c.message + "\n\n") << r.err;
        EXPECT_EQ(split.stray, 0u) << r.err;
        // The loop reads both lists with the same index, so their sizes must agree first. This
        // also catches a reason too many.
        ASSERT_EQ(split.reasons.size(), c.reasons.size()) << r.err;
        for (size_t i = 0; i < c.reasons.size(); ++i) {
            std::string want = replace_all(c.reasons[i], "{root}", inst.root());
            // Rows without a holder do not use the mark, so the "?" does not show up in their
            // expected lines.
            want = replace_all(want, "{holder}", holder ? std::to_string(holder->pid()) : "?");
            // Taken from the structure itself, so the expected size follows when the structure
            // changes.
            want = replace_all(want, "{area}", std::to_string(sizeof(shmnm_area)));
            // The mark itself is cut off on both sides. The row with 300 servers uses it so as not
            // to spell out the long list of NORMAL names.
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(split.reasons[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
            else
                EXPECT_EQ(split.reasons[i], want);
        }
        codes_seen.insert(c.exit_code);
    }
    // Every failing code of the command is walked, and the result table,
    // which the messages and the help come from, has each code walked.
    std::set<int> failing;
    // Code 0 is left out, because the rows above hold nothing but refusals and failures.
    for (const base_result_row &row : npsimu_results())
        if (row.exit_code != 0)
            failing.insert(row.exit_code);
    // The literal set pins the codes of the table, and the next line requires a row for each. Code
    // 80 comes only from the lock file row, 1 only from the ordinary user and 2 only from the held
    // mutex.
    EXPECT_EQ(failing, (std::set<int>{1, 2, 4, 5, 80, 255}));
    EXPECT_EQ(codes_seen, failing);
}

// The help lists every form of the option table and every result code of
// the result table, so that a new form or code cannot be left out of it; the
// walk of the refusals above holds the result table against the codes the
// command returns.
TEST(NpsimuE2E, HelpListsEveryFormAndExitCode)
{
    std::vector<std::string> options;
    for (const npsimu_option &o : npsimu_options())
        options.push_back(o.name);
    std::set<std::string> codes;
    for (const base_result_row &row : npsimu_results())
        codes.insert(std::to_string(row.exit_code));
    // Each form and each exit code of the tables, every exit code its own.
    ASSERT_FALSE(options.empty());
    // The set drops repeats, so equal sizes prove that no two rows of the table share an exit
    // code.
    ASSERT_EQ(codes.size(), npsimu_results().size());

    TempInstall inst;
    RunResult r = npsimu(inst, {"-h"});
    ASSERT_EQ(r.exit_code, 0);
    // The assertion on the exit code comes first, because substr throws when the output is shorter
    // than the usage block.
    std::string help = r.out.substr(std::string(USAGE).size());
    // The sections, each a heading and rows indented by two spaces.
    std::map<std::string, std::vector<std::string>> rows;
    std::string section;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        // Keeps each help line within 79 characters, so that it fits a terminal of 80 columns.
        EXPECT_LE(line.size(), 79u) << line;
        // A line that does not start with a space is a heading, and its name ends at the first
        // space or colon. "Files, in the installation directory ..." is therefore stored as
        // "Files," with its comma, the key used further down.
        if (!line.empty() && line[0] != ' ')
            section = line.substr(0, line.find_first_of(" :"));
        else if (line.size() > 2 && line[2] != ' ')
            rows[section].push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    std::set<std::string> forms(rows["Forms"].begin(), rows["Forms"].end());
    // Equality of the sets works in both directions: a form missing from the help fails, and so
    // does one that the option table does not have.
    EXPECT_EQ(forms, std::set<std::string>(options.begin(), options.end())) << help;
    std::set<std::string> exits(rows["Exit"].begin(), rows["Exit"].end());
    EXPECT_EQ(exits, codes) << help;
    // Just the presence of these files is required, so the help may list more of them.
    for (const char *file : {"etc/vek.conf", "etc/policy/npsimu.xml", "run/shmnm", "registry/cluster/npsimu",
                             "log/npsimu.log"})
        EXPECT_NE(std::find(rows["Files,"].begin(), rows["Files,"].end(), file), rows["Files,"].end()) << file;
    // Compared as a whole list, so a further variable in this section would have to be added here.
    EXPECT_EQ(rows["Environment"], std::vector<std::string>{"VEK_INSTALL_PATH"});
    // The heading must show the path of the installation in use, not a fixed default.
    EXPECT_NE(help.find("Files, in the installation directory " + inst.root() + ":"), std::string::npos);
}
