// What the toolkit asks of the system: processes known by pid and start, the
// names of writers' temporary files, and reading a descriptor to its end.
// The sweep itself is tested where its users stand (the export and the
// registry).

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/base.h"
#include "base/base_linux.h"
#include "base/base_temp.h"
#include "testenv.h"

namespace {

TEST(BaseProcess, LookupTellsTheStartAndWhetherTheProcessEnded)
{
    base_process_info self;
    ASSERT_TRUE(base_process_lookup(getpid(), &self));
    EXPECT_EQ(std::to_string(self.start), vektest::start_of(getpid()));
    EXPECT_FALSE(self.ended);
    EXPECT_EQ(base_own_start(), self.start);

    base_process_info gone;
    EXPECT_FALSE(base_process_lookup(vektest::dead_pid(), &gone));

    // Ended but not yet collected: it is there, and says it ended.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    siginfo_t info {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    base_process_info zombie;
    EXPECT_TRUE(base_process_lookup(child, &zombie));
    EXPECT_TRUE(zombie.ended);
    EXPECT_EQ(std::to_string(zombie.start), vektest::start_of(child));
    waitpid(child, nullptr, 0);
}

// A child forked after its parent asked for its own start names its files
// with its own start, not the parent's: another writer would take the
// parent's start under the child's pid for a dead writer's.
TEST(BaseProcess, OwnStartIsAskedAgainInAForkedChild)
{
    const unsigned long long parent = base_own_start();
    ASSERT_NE(parent, 0u);
    // Starts are counted in clock ticks (100 a second): the child must start
    // a few ticks later to tell the two apart.
    usleep(50000);
    int code = vektest::in_child([parent] {
        const std::string own = vektest::start_of(getpid());
        if (own == std::to_string(parent))
            return 2;
        return std::to_string(base_own_start()) == own ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(base_own_start(), parent);
}

TEST(BaseTempName, WriterAndNumberBetweenPrefixAndSuffix)
{
    char name[128];
    ASSERT_TRUE(base_temp_name(name, sizeof name, {".pre.", ".tmp"}, 7));
    const std::string expected =
        ".pre." + std::to_string(getpid()) + "." + std::to_string(base_own_start()) + ".7.tmp";
    EXPECT_EQ(name, expected);
    // One byte short of the terminator: refused, and nothing half-named.
    EXPECT_TRUE(base_temp_name(name, expected.size() + 1, {".pre.", ".tmp"}, 7));
    EXPECT_FALSE(base_temp_name(name, expected.size(), {".pre.", ".tmp"}, 7));
    EXPECT_STREQ(name, "");
}

// Reads to the end through short reads, stops at the size given, and
// reports a failed read with what came before it.
TEST(BaseReadAll, ReadsUpToTheEndOrTheSize)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    base_fd rd(fds[0]);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(fds[0]);
        // Three writes, each of which the reader may get alone.
        for (const char *piece : {"ab", "cd", "ef"}) {
            if (!base_write_all(fds[1], piece, 2))
                _exit(1);
            usleep(20000);
        }
        _exit(0);
    }
    close(fds[1]);
    char buf[16] = {};
    size_t got = 99;
    ASSERT_TRUE(base_read_all(rd.get(), buf, 4, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, got), "abcd");
    ASSERT_TRUE(base_read_all(rd.get(), buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), "ef");  // the end of the file
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    got = 99;
    errno = 0;
    EXPECT_FALSE(base_read_all(-1, buf, sizeof buf, &got));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(got, 0u);
}

} // namespace
