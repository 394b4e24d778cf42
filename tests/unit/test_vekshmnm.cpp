// The node manager's shared memory and notice: creation, refusal of files
// that are not ours, the state calls, a holder killed with the lock, and
// the notice with and without a live node manager.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cluster/vekshmnm_area.h"
#include "testenv.h"
#include "vekshmnm.h"

namespace fs = std::filesystem;
using vektest::ActiveInstall;

namespace {

// Waits for pid up to timeout_ms; returns its exit status, 128 + signal, or
// -1 after killing it when it did not end in time (a wedged lock).
int wait_child(pid_t pid, int timeout_ms)
{
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Runs fn in a child process and gives its result (see wait_child).
int in_child(const std::function<int()> &fn, int timeout_ms = 10000)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return wait_child(pid, timeout_ms);
}

// A child that stays alive until released; its pid is what the tests
// register as a node manager. before() runs in it first, and may hold a lock
// or register the child itself.
class Sleeper : public vektest::HeldChild {
public:
    explicit Sleeper(const std::function<void()> &before = {})
        : HeldChild([&before] {
              if (before)
                  before();
              return 'y';
          })
    {
        if (status() != 'y')
            ADD_FAILURE() << "the sleeper did not start";
    }
};

class ShmnmTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        while (shmnm_detach() == SHMNM_OK) {
        }
        while (sem_detach() == SHMNM_OK) {
        }
    }

    std::string shm_path() const { return inst_.path("run/shmnm"); }

    // Maps the file on its own, the way another process would, for tests
    // that reach under the library.
    shmnm_area *map_raw()
    {
        int fd = open(shm_path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        void *p = mmap(nullptr, sizeof(shmnm_area), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<shmnm_area *>(p);
    }

    // Creates the file through one attach and detach.
    void create_file()
    {
        ASSERT_EQ(shmnm_attach(), SHMNM_OK);
        ASSERT_EQ(shmnm_detach(), SHMNM_OK);
    }

    ActiveInstall inst_;
};

TEST_F(ShmnmTest, FirstAttachCreatesAPrivateWholeFileInStateOff)
{
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    struct stat st {};
    ASSERT_EQ(lstat(shm_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), sizeof(shmnm_area));

    int state = 9;
    std::array<int, 3> flags = {7, 7, 7};
    ASSERT_EQ(shmnm_getnpsimu(&state, flags.data(), 3), SHMNM_OK);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(flags, (std::array<int, 3>{0, 0, 0}));

    // No temporary file of the creation stays behind.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(inst_.path("run")))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"shmnm"});
}

TEST_F(ShmnmTest, StateIsSharedBetweenProcessesAndSurvivesDetach)
{
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    const int written[3] = {0, 1, 0};
    ASSERT_EQ(shmnm_setnpsimu(1, written, 3), SHMNM_OK);

    // Another process attaches on its own while this one stays attached,
    // reads, and writes a new state.
    int rc = in_child([] {
        while (shmnm_detach() == SHMNM_OK) {
        }
        if (shmnm_attach() != SHMNM_OK)
            return 10;
        int state = 0;
        int flags[3] = {};
        if (shmnm_getnpsimu(&state, flags, 3) != SHMNM_OK || state != 1 || flags[0] != 0 ||
            flags[1] != 1 || flags[2] != 0)
            return 11;
        const int next[2] = {1, 1};
        return shmnm_setnpsimu(1, next, 2) == SHMNM_OK ? 0 : 12;
    }, 5000);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(shmnm_detach(), SHMNM_OK);

    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    int state = 0;
    int count = -1;
    // Entries past the stored count come back 0, whatever the array held.
    std::array<int, 4> flags = {7, 7, 7, 7};
    ASSERT_EQ(shmnm_readnpsimu(&state, &count, flags.data(), 4), SHMNM_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(flags, (std::array<int, 4>{1, 1, 0, 0}));

    // Switching off stores no flags at all.
    ASSERT_EQ(shmnm_setnpsimu(0, nullptr, 0), SHMNM_OK);
    ASSERT_EQ(shmnm_readnpsimu(&state, &count, flags.data(), 4), SHMNM_OK);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flags, (std::array<int, 4>{0, 0, 0, 0}));
}

TEST_F(ShmnmTest, BadArgumentsAndMissingAttachAreRefusedWithoutChange)
{
    int state = 0;
    int flags[SHMNM_MAX_FLAGS + 1] = {};
    // Before any attach nothing is usable.
    EXPECT_EQ(shmnm_getnpsimu(&state, flags, 1), SHMNM_ERR_NOT_ATTACHED);
    EXPECT_EQ(shmnm_setnpsimu(1, flags, 1), SHMNM_ERR_NOT_ATTACHED);
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_ERR_NOT_ATTACHED);
    EXPECT_EQ(sem_wait_nmnotice(0), SHMNM_ERR_NOT_ATTACHED);
    EXPECT_EQ(shmnm_detach(), SHMNM_ERR_NOT_ATTACHED);
    EXPECT_EQ(sem_detach(), SHMNM_ERR_NOT_ATTACHED);

    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    // The notice calls need their own attach.
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_ERR_NOT_ATTACHED);

    const int kept[2] = {1, 0};
    ASSERT_EQ(shmnm_setnpsimu(1, kept, 2), SHMNM_OK);
    for (int i = 0; i <= SHMNM_MAX_FLAGS; ++i)
        flags[i] = 1;
    struct Case {
        const char *what;
        int state;
        const int *flags;
        int count;
    };
    const Case cases[] = {
        {"count above the flags", 1, flags, SHMNM_MAX_FLAGS + 1},
        {"negative count", 1, flags, -1},
        {"flags missing", 1, nullptr, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shmnm_setnpsimu(c.state, c.flags, c.count), SHMNM_ERR_PARAM) << c.what;
    EXPECT_EQ(shmnm_getnpsimu(nullptr, flags, 1), SHMNM_ERR_PARAM);
    EXPECT_EQ(shmnm_getnpsimu(&state, nullptr, 1), SHMNM_ERR_PARAM);
    EXPECT_EQ(shmnm_getnpsimu(&state, flags, -1), SHMNM_ERR_PARAM);

    int got[2] = {};
    ASSERT_EQ(shmnm_getnpsimu(&state, got, 2), SHMNM_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 0);

    // All 256 flags are kept.
    for (int i = 0; i < SHMNM_MAX_FLAGS; ++i)
        flags[i] = i % 2;
    ASSERT_EQ(shmnm_setnpsimu(1, flags, SHMNM_MAX_FLAGS), SHMNM_OK);
    int all[SHMNM_MAX_FLAGS] = {};
    ASSERT_EQ(shmnm_getnpsimu(&state, all, SHMNM_MAX_FLAGS), SHMNM_OK);
    EXPECT_EQ(all[SHMNM_MAX_FLAGS - 1], 1);
    EXPECT_EQ(all[SHMNM_MAX_FLAGS - 2], 0);
}

// A file that is not a whole file of ours makes the attach fail and is
// left exactly as it was: never reinitialised, never crashed on.
TEST_F(ShmnmTest, ForeignOrDamagedFilesAreRefusedAndLeftAlone)
{
    struct Case {
        const char *what;
        std::function<void(const std::string &path)> damage;
        int expected;
    };
    auto patch = [](const std::string &path, size_t offset, const void *bytes, size_t len) {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes, len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
        close(fd);
    };
    const std::vector<Case> cases = {
        {"truncated", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 100), 0); }, SHMNM_ERR_FORMAT},
        {"empty", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }, SHMNM_ERR_FORMAT},
        {"longer", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), sizeof(shmnm_area) + 8), 0); },
         SHMNM_ERR_FORMAT},
        {"wrong magic",
         [&](const std::string &p) { patch(p, offsetof(shmnm_area, magic), "XXXXXXXX", 8); },
         SHMNM_ERR_FORMAT},
        {"other version",
         [&](const std::string &p) {
             uint32_t v = SHMNM_VERSION + 1;
             patch(p, offsetof(shmnm_area, version), &v, sizeof v);
         },
         SHMNM_ERR_FORMAT},
        {"other owner", [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); },
         SHMNM_ERR_FORMAT},
        {"symbolic link",
         [](const std::string &p) {
             std::string target = p + ".target";
             ASSERT_EQ(rename(p.c_str(), target.c_str()), 0);
             ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
         },
         SHMNM_ERR_SYSTEM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(inst_.path("run"));
        fs::create_directories(inst_.path("run"));
        create_file();
        c.damage(shm_path());
        std::string before = inst_.read_file("run/shmnm");
        struct stat st_before {};
        ASSERT_EQ(lstat(shm_path().c_str(), &st_before), 0);

        EXPECT_EQ(shmnm_attach(), c.expected);
        EXPECT_EQ(sem_attach(), c.expected);
        EXPECT_EQ(shmnm_detach(), SHMNM_ERR_NOT_ATTACHED);

        struct stat st_after {};
        ASSERT_EQ(lstat(shm_path().c_str(), &st_after), 0);
        EXPECT_EQ(st_after.st_ino, st_before.st_ino);
        EXPECT_EQ(inst_.read_file("run/shmnm"), before);
    }
}

// The detail call tells the file and what was wrong with it after a refused
// attach, why a notice found nobody, and nothing after a call that worked.
TEST_F(ShmnmTest, LastFailureTellsTheFileAndTheCause)
{
    shmnm_failure f;
    EXPECT_EQ(shmnm_get_last_failure(nullptr), SHMNM_ERR_PARAM);
    struct Case {
        const char *what;
        std::function<void(const std::string &path)> damage;
        int code;
        int sys_errno;
        std::string cause;
    };
    const std::string size = std::to_string(sizeof(shmnm_area));
    const std::vector<Case> cases = {
        {"truncated", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 100), 0); }, SHMNM_ERR_FORMAT, 0,
         "it is 100 bytes long, not " + size},
        {"other owner", [](const std::string &p) { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); },
         SHMNM_ERR_FORMAT, 0, "it belongs to uid 65534, not to uid " + std::to_string(geteuid())},
        {"other version",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_RDWR);
             uint32_t v = SHMNM_VERSION + 1;
             ASSERT_EQ(pwrite(fd, &v, sizeof v, offsetof(shmnm_area, version)), static_cast<ssize_t>(sizeof v));
             close(fd);
         },
         SHMNM_ERR_FORMAT, 0,
         "it is of version " + std::to_string(SHMNM_VERSION + 1) + ", not " + std::to_string(SHMNM_VERSION)},
        {"foreign file",
         [](const std::string &p) {
             std::string x(sizeof(shmnm_area), 'x');
             int fd = open(p.c_str(), O_WRONLY);
             ASSERT_EQ(write(fd, x.data(), x.size()), static_cast<ssize_t>(x.size()));
             close(fd);
         },
         SHMNM_ERR_FORMAT, 0, "it does not begin with the node manager's mark (it is some other file)"},
        {"directory",
         [](const std::string &p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         },
         SHMNM_ERR_SYSTEM, EISDIR, "it is a directory, not a regular file"},
        {"symbolic link",
         [](const std::string &p) {
             ASSERT_EQ(rename(p.c_str(), (p + ".target").c_str()), 0);
             ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
         },
         SHMNM_ERR_SYSTEM, ELOOP, "it is a symbolic link, which is never followed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(inst_.path("run"));
        fs::create_directories(inst_.path("run"));
        create_file();
        EXPECT_EQ(shmnm_get_last_failure(&f), SHMNM_NO_DETAIL) << "the detach worked";
        c.damage(shm_path());
        EXPECT_EQ(sem_attach(), c.code);
        ASSERT_EQ(shmnm_get_last_failure(&f), SHMNM_OK);
        EXPECT_EQ(std::string(f.path), shm_path());
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.sys_errno, c.sys_errno);
        EXPECT_EQ(std::string(f.what), c.cause);
    }

    // The notice: nobody registered, then a node manager that died.
    fs::remove_all(inst_.path("run"));
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    ASSERT_EQ(sem_attach(), SHMNM_OK);
    EXPECT_EQ(shmnm_get_last_failure(&f), SHMNM_NO_DETAIL);
    EXPECT_STREQ(f.what, "");
    ASSERT_EQ(sem_set_nmnotice(), SHMNM_ERR_NO_NM);
    ASSERT_EQ(shmnm_get_last_failure(&f), SHMNM_OK);
    EXPECT_EQ(f.code, SHMNM_ERR_NO_NM);
    EXPECT_STREQ(f.what, "no node manager is registered");
    EXPECT_EQ(std::string(f.path), shm_path());
    {
        Sleeper nm;
        ASSERT_EQ(shmnm_register_nm(nm.pid()), SHMNM_OK);
        EXPECT_EQ(sem_set_nmnotice(), SHMNM_OK);
        EXPECT_EQ(shmnm_get_last_failure(&f), SHMNM_NO_DETAIL);
        const pid_t dead = nm.pid();
        nm.kill9();
        ASSERT_EQ(sem_set_nmnotice(), SHMNM_ERR_NO_NM);
        ASSERT_EQ(shmnm_get_last_failure(&f), SHMNM_OK);
        EXPECT_EQ(std::string(f.what),
                  "the node manager registered as pid " + std::to_string(dead) + " is no longer running");
    }
    // Calls out of order are failures too.
    EXPECT_EQ(shmnm_setnpsimu(0, nullptr, -1), SHMNM_ERR_PARAM);
    ASSERT_EQ(shmnm_get_last_failure(&f), SHMNM_OK);
    EXPECT_EQ(f.code, SHMNM_ERR_PARAM);
    ASSERT_EQ(shmnm_detach(), SHMNM_OK);
    EXPECT_EQ(shmnm_detach(), SHMNM_ERR_NOT_ATTACHED);
    ASSERT_EQ(shmnm_get_last_failure(&f), SHMNM_OK);
    EXPECT_STREQ(f.what, "it is not attached");
}

// Processes attaching at the same moment to a file that does not exist yet
// all end up on one file, and its lock keeps every record whole.
TEST_F(ShmnmTest, SimultaneousFirstAttachesShareOneFile)
{
    constexpr int CHILDREN = 6;
    constexpr int ROUNDS = 200;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < CHILDREN; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
            if (shmnm_attach() != SHMNM_OK)
                _exit(10);
            // Each record is the writer's number in every flag, count
            // number + 1: a reader must never see two writers mixed.
            for (int r = 0; r < ROUNDS; ++r) {
                int mine[CHILDREN + 1];
                for (int i = 0; i <= c; ++i)
                    mine[i] = c + 1;
                if (shmnm_setnpsimu(c + 1, mine, c + 1) != SHMNM_OK)
                    _exit(11);
                int state = 0;
                int count = 0;
                int seen[CHILDREN + 1] = {};
                if (shmnm_readnpsimu(&state, &count, seen, CHILDREN + 1) != SHMNM_OK)
                    _exit(12);
                if (count != state)
                    _exit(13);
                for (int i = 0; i <= CHILDREN; ++i)
                    if (seen[i] != (i < count ? state : 0))
                        _exit(14);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // opens the gate for all children at once
    for (pid_t pid : pids)
        EXPECT_EQ(wait_child(pid, 30000), 0);

    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(inst_.path("run")))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"shmnm"});
}

// A process killed while it holds the shared mutex must not block the
// next one; a write it left half done is not passed on as valid.
TEST_F(ShmnmTest, HolderKilledWithTheLockDoesNotWedgeTheNextCaller)
{
    struct Case {
        const char *what;
        bool mid_write;
        int expected_state;
        std::array<int, 3> expected_flags;
    };
    const Case cases[] = {
        {"killed between writes", false, 1, {0, 1, 0}},
        {"killed in the middle of a write", true, -1, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(shmnm_attach(), SHMNM_OK);
        const int before[3] = {0, 1, 0};
        ASSERT_EQ(shmnm_setnpsimu(1, before, 3), SHMNM_OK);

        shmnm_area *area = map_raw();
        ASSERT_NE(area, nullptr);
        bool mid_write = c.mid_write;
        Sleeper holder([area, mid_write] {
            if (pthread_mutex_lock(&area->lock) != 0)
                _exit(20);
            if (mid_write) {
                area->dirty = 1;
                area->flags[0] = 1;  // the first half of a new state
            }
        });
        holder.kill9();
        munmap(area, sizeof(shmnm_area));

        // In a child, so that a wedged lock fails the test instead of
        // hanging it.
        int rc = in_child([] {
            int state = 0;
            int flags[3] = {};
            if (shmnm_getnpsimu(&state, flags, 3) != SHMNM_OK)
                return 10;
            return shmnm_setnpsimu(state, flags, 3) == SHMNM_OK ? 0 : 11;
        }, 5000);
        ASSERT_EQ(rc, 0);

        int state = 0;
        std::array<int, 3> flags{};
        ASSERT_EQ(shmnm_getnpsimu(&state, flags.data(), 3), SHMNM_OK);
        EXPECT_EQ(state, c.expected_state);
        EXPECT_EQ(flags, c.expected_flags);
        // The lock works normally again.
        const int after[3] = {1, 1, 1};
        EXPECT_EQ(shmnm_setnpsimu(1, after, 3), SHMNM_OK);
        ASSERT_EQ(shmnm_detach(), SHMNM_OK);
    }
}

TEST_F(ShmnmTest, NoticeIsPostedOnlyToALiveRegisteredNodeManager)
{
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    ASSERT_EQ(sem_attach(), SHMNM_OK);

    // Nobody registered: refused, and nothing is left pending.
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_ERR_NO_NM);
    EXPECT_EQ(sem_wait_nmnotice(0), 1);

    ASSERT_EQ(shmnm_register_nm(getpid()), SHMNM_OK);
    pid_t nm = 0;
    ASSERT_EQ(shmnm_get_nm(&nm), SHMNM_OK);
    EXPECT_EQ(nm, getpid());
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_OK);
    EXPECT_EQ(sem_wait_nmnotice(2000), 0);
    EXPECT_EQ(sem_wait_nmnotice(0), 1);  // one notice, taken once

    // Notices pending when a node manager registers are dropped.
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_OK);
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_OK);
    ASSERT_EQ(shmnm_register_nm(getpid()), SHMNM_OK);
    EXPECT_EQ(sem_wait_nmnotice(0), 1);

    EXPECT_EQ(shmnm_unregister_nm(getpid() + 1), SHMNM_ERR_NOT_OWNER);
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_OK);
    EXPECT_EQ(sem_wait_nmnotice(0), 0);
    ASSERT_EQ(shmnm_unregister_nm(getpid()), SHMNM_OK);
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_ERR_NO_NM);
    EXPECT_EQ(sem_wait_nmnotice(0), 1);
}

// A node manager that died without unregistering, reaped or not, counts
// as gone; a live one keeps others from registering.
TEST_F(ShmnmTest, DeadNodeManagerIsNotAliveAndALiveOneIsExclusive)
{
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    ASSERT_EQ(sem_attach(), SHMNM_OK);

    {
        Sleeper nm([] {
            if (shmnm_register_nm(getpid()) != SHMNM_OK)
                _exit(30);
        });
        EXPECT_EQ(shmnm_register_nm(getpid()), SHMNM_ERR_BUSY);
        pid_t holder = 0;
        ASSERT_EQ(shmnm_get_nm(&holder), SHMNM_OK);
        EXPECT_EQ(holder, nm.pid());
        EXPECT_EQ(sem_set_nmnotice(), SHMNM_OK);

        // Killed and not yet reaped: a zombie is no node manager.
        pid_t pid = nm.pid();
        kill(pid, SIGKILL);
        ASSERT_TRUE(vektest::wait_until([pid] {
            siginfo_t info {};
            return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
                   info.si_pid == pid;
        }));
        EXPECT_EQ(sem_set_nmnotice(), SHMNM_ERR_NO_NM);
        nm.kill9();
        EXPECT_EQ(sem_set_nmnotice(), SHMNM_ERR_NO_NM);
        ASSERT_EQ(shmnm_get_nm(&holder), SHMNM_OK);
        EXPECT_EQ(holder, 0);
    }

    // The stale registration does not stand in the way of a new one.
    EXPECT_EQ(shmnm_register_nm(getpid()), SHMNM_OK);
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_OK);
    EXPECT_EQ(shmnm_unregister_nm(getpid()), SHMNM_OK);
}

// A file left from an earlier boot keeps its state but forgets the node
// manager registered then: that pid may belong to anybody by now.
TEST_F(ShmnmTest, FileFromAnEarlierBootDropsTheRegistrationKeepsTheState)
{
    Sleeper live;
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    ASSERT_EQ(sem_attach(), SHMNM_OK);
    const int written[2] = {1, 0};
    ASSERT_EQ(shmnm_setnpsimu(1, written, 2), SHMNM_OK);
    ASSERT_EQ(shmnm_register_nm(live.pid()), SHMNM_OK);
    ASSERT_EQ(sem_set_nmnotice(), SHMNM_OK);
    ASSERT_EQ(sem_detach(), SHMNM_OK);
    ASSERT_EQ(shmnm_detach(), SHMNM_OK);

    shmnm_area *area = map_raw();
    ASSERT_NE(area, nullptr);
    std::string current(area->boot_id);
    if (current.empty()) {
        munmap(area, sizeof(shmnm_area));
        GTEST_SKIP() << "this system does not tell its boot id";
    }
    snprintf(area->boot_id, sizeof area->boot_id, "%s", "an-earlier-boot");

    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    ASSERT_EQ(sem_attach(), SHMNM_OK);
    EXPECT_EQ(std::string(area->boot_id), current);
    EXPECT_EQ(sem_set_nmnotice(), SHMNM_ERR_NO_NM);
    EXPECT_EQ(sem_wait_nmnotice(0), 1);  // the old pending notice is gone too
    int state = 0;
    int flags[2] = {};
    ASSERT_EQ(shmnm_getnpsimu(&state, flags, 2), SHMNM_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    munmap(area, sizeof(shmnm_area));
}

// A write cut short by the end of the earlier boot is no state to go on: the
// first attach of the new boot shows it torn, and a whole write follows.
TEST_F(ShmnmTest, WriteCutShortByAnEarlierBootComesBackTorn)
{
    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    const int written[3] = {1, 1, 0};
    ASSERT_EQ(shmnm_setnpsimu(1, written, 3), SHMNM_OK);
    ASSERT_EQ(shmnm_detach(), SHMNM_OK);

    shmnm_area *area = map_raw();
    ASSERT_NE(area, nullptr);
    if (area->boot_id[0] == '\0') {
        munmap(area, sizeof(shmnm_area));
        GTEST_SKIP() << "this system does not tell its boot id";
    }
    snprintf(area->boot_id, sizeof area->boot_id, "%s", "an-earlier-boot");
    area->dirty = 1;
    area->flags[2] = 1;

    ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    int state = 0;
    int count = 7;
    int flags[3] = {9, 9, 9};
    ASSERT_EQ(shmnm_readnpsimu(&state, &count, flags, 3), SHMNM_OK);
    EXPECT_EQ(state, -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(flags[2], 0);
    EXPECT_EQ(area->dirty, 0);

    ASSERT_EQ(shmnm_setnpsimu(0, written, 2), SHMNM_OK);
    ASSERT_EQ(shmnm_readnpsimu(&state, &count, flags, 3), SHMNM_OK);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 1);
    EXPECT_EQ(flags[2], 0);
    munmap(area, sizeof(shmnm_area));
}

} // namespace
