// Outside failures made to happen for real around veknpsimu: a shared-memory
// file that is damaged or of another version, a registry that cannot be
// written, and a node manager that is absent or stalled. Each case checks the
// exit code, the message, the trace-log line and what was (not) written.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cluster/vekshmnm_area.h"
#include "testenv.h"
#include "testfs.h"

using namespace vektest;

namespace {

const std::string INTERNAL = "Internal error. Check if memory or OS resources are sufficient.\n\n";

// Three servers a, b, c; the given number of notice retries; everything logged.
std::string conf3(int nmnotice_retry)
{
    return conf_xml({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}},
                    "  <npsimu><log><level>16</level></log><retry><nmnotice>" + std::to_string(nmnotice_retry) +
                        "</nmnotice></retry></npsimu>\n");
}

RunResult npsimu(const TempInstall &inst, const std::vector<std::string> &args)
{
    return run(inst, "veknpsimu", args);
}

// Patches bytes of the shared-memory file in place.
void patch(const TempInstall &inst, size_t offset, const std::string &bytes)
{
    std::fstream f(inst.path("run/shmnm"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// A shared-memory file that is not whole or not of this version is refused,
// left exactly as it is for whoever wants to look at it, and the command
// works again once it is gone.
TEST(FaultsSharedMemory, DamagedFileIsRefusedAndLeftAlone)
{
    // The area as the programs under test lay it out, read from a file one
    // of them made: the Windows programs keep their locks outside it, and
    // their area is smaller than the Linux one.
    std::string size = std::to_string(sizeof(shmnm_area));
    {
        TempInstall probe;
        probe.write_conf(conf3(0));
        ASSERT_EQ(npsimu(probe, {"-v"}).exit_code, 0);
        const auto made = std::to_string(std::filesystem::file_size(probe.path("run/shmnm")));
        if (on_wine)
            size = made;
        ASSERT_EQ(made, size);
    }
    struct Case {
        const char *what;
        void (*damage)(const TempInstall &);
        int code;           // of shmnm_attach in the log line
        std::string cause;  // what the reason says is wrong with the file
    } cases[] = {
        {"truncated", [](const TempInstall &i) { ASSERT_EQ(truncate(i.path("run/shmnm").c_str(), 100), 0); }, 4,
         "it is 100 bytes long, not " + size},
        {"emptied", [](const TempInstall &i) { ASSERT_EQ(truncate(i.path("run/shmnm").c_str(), 0), 0); }, 4,
         "it is 0 bytes long, not " + size},
        {"grown", [](const TempInstall &i) { ASSERT_EQ(truncate(i.path("run/shmnm").c_str(), 1 << 20), 0); }, 4,
         "it is 1048576 bytes long, not " + size},
        {"other version", [](const TempInstall &i) { patch(i, 8, std::string("\x02\x00\x00\x00", 4)); }, 4,
         "it is of version 2, not 1"},
        {"foreign magic", [](const TempInstall &i) { patch(i, 0, "NOTSHMNM"); }, 4,
         "it does not begin with the node manager's mark (it is some other file)"},
        {"a directory",
         [](const TempInstall &i) {
             std::filesystem::remove(i.path("run/shmnm"));
             mkdir(i.path("run/shmnm").c_str(), 0700);
         },
         3, "it is a directory, not a regular file"},
    };
    for (const auto &c : cases) {
        TempInstall inst;
        inst.write_conf(conf3(0));
        ASSERT_EQ(npsimu(inst, {"-v"}).exit_code, 0) << c.what;
        ASSERT_TRUE(inst.exists("run/shmnm"));
        c.damage(inst);
        auto before = snapshot(inst.path("run"));

        for (std::vector<std::string> args : {std::vector<std::string>{"-v"}, {"-s", "b"}, {"-t"}}) {
            RunResult r = npsimu(inst, args);
            EXPECT_EQ(r.exit_code, 255) << c.what << " " << args[0];
            EXPECT_EQ(r.fixed_err(), INTERNAL) << c.what;
            ASSERT_FALSE(r.reasons().empty()) << c.what;
            EXPECT_EQ(r.reasons()[0],
                      "cannot attach the node manager's shared memory " + inst.program_path("run/shmnm") + ": " + c.cause);
            EXPECT_EQ(r.out, "") << c.what;
        }
        EXPECT_EQ(count_of(inst.log("npsimu"), "shmnm_attach() failed.(ret=" + std::to_string(c.code) + ")"), 3u)
            << c.what << "\n"
            << inst.log("npsimu");
        // Refused before the registry is touched, and the file is as it was.
        EXPECT_FALSE(inst.exists("registry/cluster/npsimu")) << c.what;
        EXPECT_TRUE(snapshot(inst.path("run")) == before) << c.what;

        std::filesystem::remove_all(inst.path("run/shmnm"));
        RunResult r = npsimu(inst, {"-v"});
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.out, "DISABLE\n") << c.what;
    }
}

// A registry that cannot be written stops the set operation before the
// shared memory: the node manager never sees a state the registry lacks.
TEST(FaultsRegistry, UnwritableRegistryLeavesTheSharedMemoryAlone)
{
    VEK_NOT_UNDER_WINE("the Windows runtime words a folder in the way of a file otherwise");
    struct Case {
        const char *what;
        const char *file;  // made a regular file in place of a directory
    } cases[] = {{"registry/cluster is a file", "registry/cluster"}, {"registry is a file", "registry"}};
    for (const auto &c : cases) {
        TempInstall inst;
        inst.write_conf(conf3(0));
        std::filesystem::remove_all(inst.path("registry"));
        inst.write_file(c.file, "not a directory\n");

        RunResult r = npsimu(inst, {"-s", "b"});
        EXPECT_EQ(r.exit_code, 255) << c.what;
        EXPECT_EQ(r.fixed_err(), INTERNAL) << c.what;
        ASSERT_EQ(r.reasons().size(), 1u) << r.err;
        EXPECT_EQ(r.reasons()[0].rfind("cannot write the registry value " + inst.path("registry/cluster/npsimu") +
                                          ": Not a directory",
                                      0),
                  0u)
            << r.err;
        EXPECT_NE(inst.log("npsimu").find("reg_set() failed.(ret:20)"), std::string::npos) << c.what << "\n"
                                                                                          << inst.log("npsimu");
        EXPECT_EQ(inst.log("npsimu").find("shmnm_setnpsimu() success"), std::string::npos) << c.what;
        EXPECT_EQ(inst.read_file(c.file), "not a directory\n") << c.what;

        r = npsimu(inst, {"-v"});
        EXPECT_EQ(r.exit_code, 0) << c.what;
        EXPECT_EQ(r.out, "DISABLE\n") << c.what;
    }
}

// Without a node manager the notice is repeated a second apart and the run
// ends with 255, but the state it wrote stays written in both places.
TEST(FaultsNodeManager, AbsentNodeManagerKeepsTheWrittenState)
{
    TempInstall inst;
    inst.write_conf(conf3(2));
    RunResult r = npsimu(inst, {"-s", "b"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.fixed_err(), INTERNAL);
    ASSERT_EQ(r.reasons().size(), 3u) << r.err;
    EXPECT_EQ(r.reasons()[0], "the node manager is not running (" + inst.program_path("run/shmnm") +
                                 ": no node manager is registered; the notice was tried 3 times, 1 s apart)");
    std::string log = inst.log("npsimu");
    EXPECT_EQ(count_of(log, "sem_set_nmnotice() failed.(ret:7)"), 3u) << log;
    EXPECT_NE(log.find("retry nmnotice(1/2)"), std::string::npos);
    EXPECT_NE(log.find("retry nmnotice(2/2)"), std::string::npos);
    EXPECT_EQ(inst.read_file("registry/cluster/npsimu"), "1 3 0 1 0");
    r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ENABLE\n  a (priority:0) : NORMAL\n  b (priority:1) : NP\n  c (priority:2) : NORMAL\n");
}

// A node manager that is alive but stalled (stopped) takes the notice
// without making the command wait; it reads the state once it runs again.
// One that died is no node manager at all.
TEST(FaultsNodeManager, StalledNodeManagerDoesNotHoldTheCommand)
{
    TempInstall inst;
    inst.write_conf(conf3(0));
    Background nm(inst, "veknmd", {});
    ASSERT_TRUE(wait_until([&] { return nm.output().find("state at start") != std::string::npos; }, 20000))
        << nm.output();

    ASSERT_EQ(kill(nm.pid(), SIGSTOP), 0);
    RunResult r = npsimu(inst, {"-s", "a", "c"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "veknpsimu: now in force: simulation on; NP: a, c; NORMAL: b\n");
    ASSERT_EQ(kill(nm.pid(), SIGCONT), 0);
    EXPECT_TRUE(wait_until(
        [&] { return nm.output().find("notice received: state=1 count=3 flags=1 0 1") != std::string::npos; },
        20000))
        << nm.output();

    EXPECT_EQ(nm.stop(), 0);
    r = npsimu(inst, {"-t"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(inst.read_file("registry/cluster/npsimu"), "0 0");
}

// A process that dies holding the shared memory's state lock, in the middle
// of writing the state, wedges nothing: the next command recovers the lock,
// shows the torn state as unknown rather than as the half-written one, and
// the next set operation writes a whole state again.
TEST(FaultsSharedMemory, HolderKilledInsideTheStateLockWedgesNothing)
{
    VEK_LINUX_ONLY("the Linux layout of the shared memory with its pthread mutex (Windows.NodeManagerMutexOfAKilledHolderIsTakenAgain kills a Windows holder)");
    TempInstall inst;
    inst.write_conf(conf3(0));
    ASSERT_EQ(npsimu(inst, {"-s", "b"}).exit_code, 255);  // written; no node manager to notify
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(inst.path("run/shmnm").c_str(), O_RDWR);
        void *mem = fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(shmnm_area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mem == MAP_FAILED)
            _exit(1);
        auto *area = static_cast<shmnm_area *>(mem);
        if (pthread_mutex_lock(&area->lock) != 0)
            _exit(2);
        area->dirty = 1;  // half way through a write
        area->flags[0] = 1;
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    Child view(inst, "veknpsimu", {"-v"});
    RunResult r = view.wait(30000);
    ASSERT_EQ(r.exit_code, 0) << "exit " << r.exit_code << " (-2: hung on the dead holder's lock)";
    EXPECT_EQ(r.out, "UNKNOWN\n");
    r = npsimu(inst, {"-s", "c"});
    EXPECT_EQ(r.exit_code, 255);
    r = npsimu(inst, {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ENABLE\n  a (priority:0) : NORMAL\n  b (priority:1) : NORMAL\n  c (priority:2) : NP\n");
}
