// The demo on one machine (scripts/demo.sh), over the programs of this
// build and into the test's own folder: the ports its daemons take, and a
// daemon that cannot start.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "testenv.h"

using namespace vektest;

namespace {

// A TCP port of 127.0.0.1 held by a listening socket of the test for as long
// as the object lives; port 0 asks the system for a free one.
class HeldPort {
public:
    explicit HeldPort(int port = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            if (fd_ >= 0)
                close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    int port() const { return port_; }  // 0 when it could not be held

private:
    int fd_ = -1;
    int port_ = 0;
};

RunResult demo(const TempInstall &inst, std::map<std::string, std::string> env)
{
    env["VEK_DEMO_BIN"] = std::string(VEK_BIN_DIR);
    env["VEK_DEMO_DIR"] = inst.path("demo");
    RunOptions opts;
    opts.env = env;
    opts.timeout_sec = 120;
    return run(inst, "/bin/bash", {std::string(VEK_SOURCE_DIR) + "/scripts/demo.sh"}, opts);
}

}  // namespace

// Without VEK_DEMO_PORTS the daemons take ports the system picks, so that a
// program holding the ports the demo once had fixed (29101 to 29103) takes
// nothing from it: the whole story runs, its clocks measured.
TEST(Demo, RunsOnThePortsTheSystemPicks)
{
    VEK_LINUX_ONLY("the demo is a shell script over the Linux programs");
    if (geteuid() != 0)
        GTEST_SKIP() << "the demo runs as root";
    TempInstall inst;
    HeldPort old_first(29101);  // may be held by someone else already: either way it is taken
    RunResult r = demo(inst, {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("== API daemons: node1 127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("127.0.0.1:29101"), std::string::npos) << r.out;
    // node3's clock, measured within a millisecond or so of its offset.
    EXPECT_NE(r.err.find("node3: -3264000"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("notice received: state=1 count=3 flags=0 1 0"), std::string::npos) << r.out;
    EXPECT_TRUE(inst.exists("demo/alttrace.html"));
}

// A port of VEK_DEMO_PORTS that is taken: the demo stops before any command,
// with the daemon's own words and what to do.
TEST(Demo, StopsBeforeAnyCommandWhenADaemonDoesNotStart)
{
    VEK_LINUX_ONLY("the demo is a shell script over the Linux programs");
    if (geteuid() != 0)
        GTEST_SKIP() << "the demo runs as root";
    TempInstall inst;
    HeldPort taken;
    ASSERT_GT(taken.port(), 0);
    const std::string first = std::to_string(taken.port());
    RunResult r = demo(inst, {{"VEK_DEMO_PORTS", first + ",0,0"}});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("VEK_DEMO_PORTS=\"" + first + ",0,0\" is not three ports"), std::string::npos) << r.err;

    r = demo(inst, {{"VEK_DEMO_PORTS", first + ",1,2"}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "demo: the API daemon of node1 (vekapid --listen 127.0.0.1:" + first +
                         ") did not start; it said:\n  vekapid: bind 127.0.0.1:" + first +
                         " failed: Address already in use\ndemo: no command was run; free its port, or give others "
                         "with VEK_DEMO_PORTS=P1,P2,P3 (unset, the demo picks free ones)\n");
    EXPECT_EQ(r.out.find("vekalttrace"), std::string::npos) << r.out;
    EXPECT_FALSE(inst.exists("demo/log/alttrace.log"));
    EXPECT_FALSE(inst.exists("demo/log/vekapid-node2.out"));

    // A folder that holds anything but an earlier demo is left as it was.
    inst.write_file("mine/keep.txt", "mine");
    RunOptions opts;
    opts.env = {{"VEK_DEMO_BIN", std::string(VEK_BIN_DIR)}, {"VEK_DEMO_DIR", inst.path("mine")}};
    r = run(inst, "/bin/bash", {std::string(VEK_SOURCE_DIR) + "/scripts/demo.sh"}, opts);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("holds files of no earlier demo"), std::string::npos) << r.err;
    EXPECT_EQ(inst.read_file("mine/keep.txt"), "mine");
}
