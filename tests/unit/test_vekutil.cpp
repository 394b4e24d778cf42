// Utility library: installation path, host name, named mutexes and the
// registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"
#include "vekutil.h"

namespace {

using vektest::in_child;
using vektest::ScopedEnv;

// Creates the mutex and reports what the creation said: 0 new, 183 existed,
// 100 + errno on failure.
int create_status(const char *name)
{
    vekutil_mutex *m = VekutilCreateMutex(1, name);
    int err = vekutil_last_error();
    VekutilCloseMutex(m);
    return m == nullptr ? 100 + err : err;
}

std::vector<std::string> dir_entries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

class VekutilTest : public ::testing::Test {
protected:
    vektest::ActiveInstall inst_;
};

// ---- installation path and host name ----

TEST_F(VekutilTest, InstallPathComesFromTheEnvironmentWhenItIsADirectory)
{
    char buf[1024];
    ASSERT_NE(VekutilGetInstallPath(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), inst_.root());

    // Exactly the path and its NUL fit; one byte less does not.
    size_t need = inst_.root().size() + 1;
    memset(buf, 'z', sizeof buf);
    errno = 0;
    EXPECT_EQ(VekutilGetInstallPath(buf, need - 1), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_NE(VekutilGetInstallPath(buf, need), 0);
    errno = 0;
    EXPECT_EQ(VekutilGetInstallPath(nullptr, 10), 0);
    EXPECT_EQ(errno, EINVAL);

    // Not a directory, or not set: the default, which must exist.
    struct stat st {};
    bool default_exists = stat("/opt/vek", &st) == 0 && S_ISDIR(st.st_mode);
    for (const char *value : {inst_.path("etc/vek.conf-missing").c_str(), "", static_cast<const char *>(nullptr)}) {
        ScopedEnv env("VEK_INSTALL_PATH", value);
        errno = 0;
        int ok = VekutilGetInstallPath(buf, sizeof buf);
        if (default_exists) {
            EXPECT_NE(ok, 0);
            EXPECT_STREQ(buf, "/opt/vek");
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

TEST_F(VekutilTest, HostNameFromTheEnvironmentOrTheMachine)
{
    char buf[256];
    {
        ScopedEnv env("VEK_HOSTNAME", "node7.example.com");
        ASSERT_EQ(VekutilGetHostName(buf, sizeof buf, 1, nullptr), 0);
        EXPECT_STREQ(buf, "node7.example.com");  // cutting the domain is the caller's business
        EXPECT_EQ(VekutilGetHostName(buf, 5, 1, nullptr), ERANGE);
        EXPECT_EQ(VekutilGetHostName(nullptr, 5, 1, nullptr), EINVAL);
    }
    char machine[256] = {};
    ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
    for (const char *value : {"", static_cast<const char *>(nullptr)}) {
        ScopedEnv env("VEK_HOSTNAME", value);
        ASSERT_EQ(VekutilGetHostName(buf, sizeof buf, 1, nullptr), 0);
        EXPECT_STREQ(buf, machine);
    }
}

// ---- named mutex ----

TEST_F(VekutilTest, SecondCreationWhileHeldReportsAlreadyExists)
{
    const char *name = "Global\\VEKTEST_MUTEX";
    vekutil_mutex *first = VekutilCreateMutex(1, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vekutil_last_error(), 0);

    // Another process, and this one again, see it held.
    EXPECT_EQ(in_child([&] { return create_status(name); }), VEKUTIL_ERROR_ALREADY_EXISTS);
    vekutil_mutex *second = VekutilCreateMutex(1, name);
    ASSERT_NE(second, nullptr) << "a handle is returned also when it existed";
    EXPECT_EQ(vekutil_last_error(), VEKUTIL_ERROR_ALREADY_EXISTS);

    // It exists while any handle is open.
    VekutilCloseMutex(first);
    EXPECT_EQ(in_child([&] { return create_status(name); }), VEKUTIL_ERROR_ALREADY_EXISTS);
    VekutilCloseMutex(second);
    EXPECT_EQ(in_child([&] { return create_status(name); }), 0);
    EXPECT_EQ(create_status(name), 0);
    VekutilCloseMutex(nullptr);
}

TEST_F(VekutilTest, KilledHolderLeavesNoStaleLock)
{
    const char *name = "MUTEX_NPSIMU";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        vekutil_mutex *m = VekutilCreateMutex(1, name);
        char c = m != nullptr && vekutil_last_error() == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'y');

    EXPECT_EQ(create_status(name), VEKUTIL_ERROR_ALREADY_EXISTS);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(create_status(name), 0);
}

// A child that creates the mutex and holds it until released; status() is
// 'n' when its creation found the mutex new, 'e' when it existed, 'f' when
// the creation failed.
class Holder : public vektest::HeldChild {
public:
    explicit Holder(const char *name)
        : HeldChild([name] {
              vekutil_mutex *m = VekutilCreateMutex(1, name);
              return m == nullptr ? 'f' : vekutil_last_error() == 0 ? 'n' : 'e';
          })
    {
    }
};

// The holder of a mutex is a live process other than the caller that holds
// a handle: the first creator while it lives, then whoever still holds one;
// a pid left in the lock file by a holder that died is never reported.
TEST_F(VekutilTest, HolderIsALiveProcessThatHoldsTheMutex)
{
    for (const char *name : {"MUTEX_NPSIMU", "Global\\VEKTEST_HOLDER"}) {
        SCOPED_TRACE(name);
        // Never created: nobody, and nothing is made by asking.
        EXPECT_EQ(vekutil_mutex_holder(name), 0);
        EXPECT_FALSE(inst_.exists("run/lock"));

        Holder first(name);
        ASSERT_EQ(first.status(), 'n');
        EXPECT_EQ(vekutil_mutex_holder(name), first.pid());

        // A handle of the caller's own does not make the caller the holder.
        vekutil_mutex *mine = VekutilCreateMutex(1, name);
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(vekutil_last_error(), VEKUTIL_ERROR_ALREADY_EXISTS);
        EXPECT_EQ(vekutil_mutex_holder(name), first.pid());

        // The first holder dies while a second one holds on: the second is
        // told, although the lock file still names the first.
        Holder second(name);
        ASSERT_EQ(second.status(), 'e');
        first.kill9();
        EXPECT_EQ(vekutil_mutex_holder(name), second.pid());

        // Only the caller holds it: nobody else.
        second.kill9();
        EXPECT_EQ(vekutil_mutex_holder(name), 0);
        VekutilCloseMutex(mine);
        EXPECT_EQ(vekutil_mutex_holder(name), 0);

        // A new first creator replaces the recorded pid.
        Holder third(name);
        ASSERT_EQ(third.status(), 'n');
        EXPECT_EQ(vekutil_mutex_holder(name), third.pid());
        third.kill9();
        EXPECT_EQ(vekutil_mutex_holder(name), 0);
        std::filesystem::remove_all(inst_.path("run"));
    }
    EXPECT_EQ(vekutil_mutex_holder(nullptr), 0);
    EXPECT_EQ(vekutil_mutex_holder(""), 0);
    EXPECT_EQ(vekutil_mutex_holder("Global\\"), 0);
}

// A holder found through the lock file can only be a process that holds it:
// a pid planted in the file is not believed.
TEST_F(VekutilTest, HolderIsNotTakenFromTheFileAlone)
{
    const char *name = "Global\\VEKTEST_PLANTED";
    Holder sleeper("Global\\VEKTEST_OTHER");  // alive, but holds another mutex
    ASSERT_EQ(sleeper.status(), 'n');
    vekutil_mutex *m = VekutilCreateMutex(1, name);
    ASSERT_NE(m, nullptr);
    VekutilCloseMutex(m);
    inst_.write_file("run/lock/VEKTEST_PLANTED.lock", std::to_string(sleeper.pid()) + "\n");
    EXPECT_EQ(vekutil_mutex_holder(name), 0);
}

// Many processes create the same mutex at the same moment: exactly one of
// them may find it new, in every round.
TEST_F(VekutilTest, ConcurrentCreatorsSeeExactlyOneNew)
{
    constexpr int ROUNDS = 8;
    constexpr int CREATORS = 5;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string name = "Global\\RACE" + std::to_string(round);
        int go[2], done[2], report[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(done), 0);
        ASSERT_EQ(pipe(report), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < CREATORS; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                close(done[1]);
                close(report[0]);
                char c;
                if (read(go[0], &c, 1) != 0)
                    _exit(1);
                vekutil_mutex *m = VekutilCreateMutex(1, name.c_str());
                c = m == nullptr ? 'f' : vekutil_last_error() == 0 ? 'n' : 'e';
                if (write(report[1], &c, 1) != 1)
                    _exit(1);
                // Hold the handle until every creator has reported.
                if (read(done[0], &c, 1) != 0)
                    _exit(1);
                _exit(0);
            }
            pids.push_back(pid);
        }
        close(go[0]);
        close(done[0]);
        close(report[1]);
        close(go[1]);  // start them all
        std::string got;
        char c;
        while (got.size() < CREATORS && read(report[0], &c, 1) == 1)
            got += c;
        close(done[1]);
        close(report[0]);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
        ASSERT_EQ(got.size(), static_cast<size_t>(CREATORS));
        EXPECT_EQ(std::count(got.begin(), got.end(), 'n'), 1) << got;
        EXPECT_EQ(std::count(got.begin(), got.end(), 'e'), CREATORS - 1) << got;
    }
}

TEST_F(VekutilTest, GlobalNamesArePerInstallationOthersPerUser)
{
    mode_t old_umask = umask(0);
    vekutil_mutex *global = VekutilCreateMutex(1, "Global\\SHARED");
    vekutil_mutex *mine = VekutilCreateMutex(1, "SHARED");
    umask(old_umask);
    ASSERT_NE(global, nullptr);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(vekutil_last_error(), 0) << "the global and the per-user name are different mutexes";

    // Lock files and the per-user directory are closed to others.
    struct stat st {};
    ASSERT_EQ(stat(inst_.path("run/lock/SHARED.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string user_dir = "run/lock/u" + std::to_string(geteuid());
    ASSERT_EQ(stat(inst_.path(user_dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(inst_.path(user_dir + "/SHARED.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    if (geteuid() != 0)
        GTEST_SKIP() << "the per-user case needs root to play another user";
    // Another user has a mutex of the same plain name of its own. The
    // installation's administrator prepares that user's directory.
    std::string other_dir = inst_.path("run/lock/u65534");
    ASSERT_EQ(mkdir(other_dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(other_dir.c_str(), 65534, 65534), 0);
    int as_other = in_child([] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 99;
        vekutil_mutex *m = VekutilCreateMutex(1, "SHARED");
        int first = m == nullptr ? 100 + vekutil_last_error() : vekutil_last_error();
        int second = create_status("SHARED");
        // The global one is root's lock file: refused, not taken.
        int global_status = create_status("Global\\SHARED");
        VekutilCloseMutex(m);
        return first == 0 && second == VEKUTIL_ERROR_ALREADY_EXISTS && global_status == 100 + EACCES ? 0 : 1;
    });
    EXPECT_EQ(as_other, 0);
    VekutilCloseMutex(global);
    VekutilCloseMutex(mine);
}

TEST_F(VekutilTest, PerUserDirectoryOfAnotherOwnerIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a directory to another user";
    ASSERT_EQ(mkdir(inst_.path("run/lock").c_str(), 0755), 0);
    std::string dir = inst_.path("run/lock/u0");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(create_status("PLANTED"), 100 + EPERM);
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(create_status("PLANTED"), 100 + EPERM);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    EXPECT_EQ(create_status("PLANTED"), 0);
}

TEST_F(VekutilTest, PlantedSymlinkIsNotFollowed)
{
    ASSERT_EQ(mkdir(inst_.path("run/lock").c_str(), 0755), 0);
    std::string target = inst_.path("victim");
    ASSERT_EQ(symlink(target.c_str(), inst_.path("run/lock/EVIL.lock").c_str()), 0);
    EXPECT_EQ(create_status("Global\\EVIL"), 100 + ELOOP);
    EXPECT_FALSE(inst_.exists("victim"));

    // A lock directory replaced by a link is refused as well.
    ASSERT_EQ(mkdir(inst_.path("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(rename(inst_.path("run/lock").c_str(), inst_.path("run/old").c_str()), 0);
    ASSERT_EQ(symlink(inst_.path("elsewhere").c_str(), inst_.path("run/lock").c_str()), 0);
    EXPECT_GE(create_status("Global\\X"), 100);
    EXPECT_TRUE(dir_entries(inst_.path("elsewhere")).empty());
}

TEST_F(VekutilTest, NamesAreEncodedAndCannotLeaveTheLockDirectory)
{
    struct Case {
        const char *name;
        const char *file;  // under run/lock; null: refused
        int error;
    };
    const std::string too_long = "Global\\" + std::string(241, 'x');
    const Case cases[] = {
        {"Global\\../../escape", "%2E%2E%2F%2E%2E%2Fescape.lock", 0},
        {"Global\\a/b", "a%2Fb.lock", 0},
        {"Global\\a%2Fb", "a%252Fb.lock", 0},  // distinct from the one above
        {"Global\\.", "%2E.lock", 0},
        {"Global\\", nullptr, EINVAL},
        {"", nullptr, EINVAL},
        {too_long.c_str(), nullptr, ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vekutil_mutex *m = VekutilCreateMutex(1, c.name);
        if (c.file == nullptr) {
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(vekutil_last_error(), c.error);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(vekutil_last_error(), 0) << "names must not share a lock file";
            EXPECT_TRUE(inst_.exists(std::string("run/lock/") + c.file));
        }
        VekutilCloseMutex(m);
    }
    EXPECT_EQ(VekutilCreateMutex(1, nullptr), nullptr);
    EXPECT_EQ(vekutil_last_error(), EINVAL);
    EXPECT_FALSE(inst_.exists("escape.lock"));
    EXPECT_FALSE(inst_.exists("run/escape.lock"));
    struct stat st {};
    EXPECT_NE(stat((inst_.root() + "/../escape.lock").c_str(), &st), 0);
}

// ---- registry ----
// What every system shares is in test_vekutil_reg.cpp; here what needs
// Linux: links, another user's file, a live writer and a concurrent reader.

TEST_F(VekutilTest, RegistryDoesNotFollowPlantedLinks)
{
    ASSERT_EQ(mkdir(inst_.path("outside").c_str(), 0755), 0);
    ASSERT_EQ(symlink(inst_.path("outside").c_str(), inst_.path("registry/cluster").c_str()), 0);
    EXPECT_NE(reg_set("cluster", "npsimu", 2, 4, "1 0", 0), 0);
    EXPECT_TRUE(dir_entries(inst_.path("outside")).empty());

    ASSERT_EQ(mkdir(inst_.path("registry/sec").c_str(), 0755), 0);
    inst_.write_file("secret", "do not read");
    ASSERT_EQ(symlink(inst_.path("secret").c_str(), inst_.path("registry/sec/val").c_str()), 0);
    char buf[64];
    EXPECT_EQ(reg_get("sec", "val", buf, sizeof buf), ELOOP);
    EXPECT_STREQ(buf, "");
}

// The next writer of a value removes the temporary files that writers of
// that value left when they died. A writer is its pid and its start, so a
// file does not outlive its writer just because a later process got the
// pid; files named before the start was in the name go by the pid alone.
TEST_F(VekutilTest, RegistryRemovesTemporaryFilesOfDeadWriters)
{
    const pid_t dead = vektest::dead_pid();
    vektest::HeldChild writer([] { return 'y'; });
    const pid_t live = writer.pid();
    const std::string live_start = vektest::start_of(live);
    const std::string own_start = vektest::start_of(getpid());
    ASSERT_FALSE(live_start.empty());
    ASSERT_FALSE(own_start.empty());

    // ".PID.START.N.VALUE.tmp", and the older ".VALUE.PID.N.tmp".
    auto temp = [](pid_t pid, const std::string &start, int n, const std::string &value) {
        return "." + std::to_string(pid) + "." + start + "." + std::to_string(n) + "." + value + ".tmp";
    };
    auto old_temp = [](pid_t pid, int n, const std::string &value) {
        return "." + value + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp";
    };
    struct Case {
        const char *what;
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"a dead writer's", temp(dead, "12345", 0, "npsimu"), true},
        {"a reused pid's: the pid lives, but started at another time", temp(live, "1", 1, "npsimu"), true},
        {"a live writer's", temp(live, live_start, 2, "npsimu"), false},
        {"this process's own", temp(getpid(), own_start, 3, "npsimu"), false},
        {"an older dead writer's", old_temp(dead, 4, "npsimu"), true},
        {"an older writer's whose pid lives", old_temp(live, 5, "npsimu"), false},
        {"another value's", temp(dead, "12345", 6, "other"), false},
        {"the value with one more dotted number's", temp(dead, "12345", 7, "npsimu.1"), false},
        {"an older one of the value with more dotted numbers", old_temp(dead, 8, "npsimu.9"), false},
        {"a name of neither form", "." + std::to_string(dead) + ".12345.npsimu.tmp", false},
        {"another user's", temp(dead, "12345", 9, "npsimu"), false},
    };
    for (const Case &c : cases)
        inst_.write_file("registry/cluster/" + c.name, "partial");
    ASSERT_EQ(chown(inst_.path("registry/cluster/" + cases[10].name).c_str(), 65534, 65534), 0);

    ASSERT_EQ(reg_set("cluster", "npsimu", 2, 4, "1 0", 0), 0);
    EXPECT_EQ(inst_.read_file("registry/cluster/npsimu"), "1 0");
    for (const Case &c : cases)
        EXPECT_EQ(inst_.exists("registry/cluster/" + c.name), !c.removed) << c.what << ": " << c.name;

    // Once the live writer is gone too, its files go with the next write.
    writer.kill9();
    ASSERT_EQ(reg_set("cluster", "npsimu", 2, 4, "0 0", 0), 0);
    EXPECT_FALSE(inst_.exists("registry/cluster/" + cases[2].name));
    EXPECT_FALSE(inst_.exists("registry/cluster/" + cases[5].name));
    EXPECT_TRUE(inst_.exists("registry/cluster/" + cases[3].name));
}

// A reader running beside a writer sees one whole value or the other, never
// a mix or an empty file.
TEST_F(VekutilTest, RegistryReplacesAtomically)
{
    const std::string long_text(3000, 'L');
    const std::string short_text = "short";
    ASSERT_EQ(reg_set("cluster", "npsimu", 2, 4096, short_text.c_str(), 0), 0);

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0; i < 100; ++i) {
            const std::string &t = i % 2 ? short_text : long_text;
            if (reg_set("cluster", "npsimu", 2, 4096, t.c_str(), 0) != 0)
                _exit(1);
        }
        _exit(0);
    }
    int bad = 0, reads = 0, status = 0;
    char buf[4096];
    while (waitpid(writer, &status, WNOHANG) == 0) {
        ASSERT_EQ(reg_get("cluster", "npsimu", buf, sizeof buf), 0);
        ++reads;
        if (buf != short_text && buf != long_text)
            ++bad;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    EXPECT_EQ(dir_entries(inst_.path("registry/cluster")), std::vector<std::string>{"npsimu"});
}

} // namespace
