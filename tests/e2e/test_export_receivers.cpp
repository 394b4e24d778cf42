// Who may receive root's export: uid 65534 prepares a FIFO, a socket or a
// file of its own at the path root exports to, in a world-writable sticky
// folder, in a folder everybody may write and in its own folder. Each is
// refused with 85 and a reason, at once, the other user reads nothing, and
// the next run is not kept out by the guard. Root's own FIFO and its own
// standard output still get the export, the latter as inherited.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testenv.h"
#include "testfs.h"

using namespace vektest;

namespace {

const std::string EXPORT_FAILED = "Failed to export the file.\n";
const std::string NOBODY = "uid 65534 (nobody)";

std::string conf_ab()
{
    return conf_xml({{"a", 0, ""}, {"b", 1, ""}},
                    "  <alttrace><log><level>16</level></log>"
                    "<alert><retry>0</retry><interval>0</interval></alert></alttrace>\n");
}

bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

// A folder for the attacks, removed at the end; its sub-folders: "sticky"
// (01777), "open" (0777) and "theirs" (uid 65534's own, 0755).
struct Folders {
    std::string dir;
    Folders()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "receivers.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        mkdir(path("sticky").c_str(), 0);
        chmod(path("sticky").c_str(), 01777);
        mkdir(path("open").c_str(), 0);
        chmod(path("open").c_str(), 0777);
        mkdir(path("theirs").c_str(), 0755);
        if (chown(path("theirs").c_str(), 65534, 65534) != 0)
            throw std::runtime_error("chown failed");
    }
    ~Folders() { std::filesystem::remove_all(dir); }
    std::string path(const std::string &rel) const { return dir + "/" + rel; }
};

// A process of uid 65534 that holds a FIFO open for reading, or a socket
// listening, at a path, and on collect() reports how many bytes it read.
class NobodyEnd {
public:
    enum Kind { FIFO_READER, FIFO_NO_READER, SOCKET };
    NobodyEnd(Kind kind, const std::string &path)
    {
        int ready[2], go[2], result[2];
        if (pipe(ready) != 0 || pipe(go) != 0 || pipe(result) != 0)
            abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            close(result[0]);
            char ok = 'y';
            int fd = -1;
            if (!become_nobody()) {
                ok = 'u';
            } else if (kind == SOCKET) {
                fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
                    ok = 's';
            } else if (mkfifo(path.c_str(), 0666) != 0 || chmod(path.c_str(), 0666) != 0) {
                ok = 'f';
            } else if (kind == FIFO_READER && (fd = open(path.c_str(), O_RDONLY | O_NONBLOCK)) < 0) {
                ok = 'r';
            }
            if (write(ready[1], &ok, 1) != 1)
                _exit(1);
            char c;
            while (read(go[0], &c, 1) > 0) {
            }
            long got = 0;
            if (kind == FIFO_READER) {
                char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0)
                    got += n;
            } else if (kind == SOCKET) {
                int conn = accept(fd, nullptr, nullptr);
                got = conn >= 0 ? 1 : 0;
            }
            if (write(result[1], &got, sizeof got) != sizeof got)
                _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        close(result[1]);
        go_ = go[1];
        result_ = result[0];
        if (read(ready[0], &status_, 1) != 1)
            status_ = '?';
        close(ready[0]);
    }
    ~NobodyEnd() { collect(); }
    char status() const { return status_; }
    // Lets the process read what is there and end; the bytes it read (for a
    // socket, 1 when someone connected).
    long collect()
    {
        if (pid_ > 0) {
            close(go_);
            if (read(result_, &got_, sizeof got_) != sizeof got_)
                got_ = -1;
            close(result_);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return got_;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    int result_ = -1;
    char status_ = 0;
    long got_ = 0;
};

class ExportReceivers : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst_.write_conf(conf_ab());
        add_alerts(inst_, {{"a", "2026/03/01 10:00:00.000", "root only alert"}});
    }
    // Runs root's export to path; a run still going after 60 s is killed
    // and shows as -2 (it waited for a reader).
    RunResult export_to(const std::string &path)
    {
        Child c(inst_, "vekalttrace", {"-m", "max", "-o", path});
        return c.wait(60000);
    }
    // The next run is not kept out by a guard left behind.
    void expect_next_run_works()
    {
        RunResult r = run(inst_, "vekalttrace", {"--print"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("root only alert"), std::string::npos);
    }
    void expect_refused(const RunResult &r, const std::string &reason)
    {
        EXPECT_EQ(r.exit_code, 85) << r.err;
        EXPECT_EQ(r.err, EXPORT_FAILED + "vekalttrace: " + reason + "; write to another path\n");
        EXPECT_EQ(lines_with(inst_.log("alttrace"), "export refused: " + reason).size(), 1u);
    }

    TempInstall inst_;
};

}  // namespace

// A FIFO or a socket of uid 65534, with and without its reader, in each kind
// of folder: refused before anything is written, and the reader reads
// nothing.
TEST_F(ExportReceivers, FifoAndSocketOfAnotherUserAreRefused)
{
    VEK_LINUX_ONLY("FIFOs, sockets and other users");
    Folders f;
    for (const char *dir : {"sticky", "open", "theirs"}) {
        for (auto kind : {NobodyEnd::FIFO_READER, NobodyEnd::FIFO_NO_READER, NobodyEnd::SOCKET}) {
            std::string path = f.path(std::string(dir) + "/out-" + std::to_string(kind));
            SCOPED_TRACE(path);
            NobodyEnd end(kind, path);
            ASSERT_EQ(end.status(), 'y');
            RunResult r = export_to(path);
            const char *what = kind == NobodyEnd::SOCKET ? "a socket" : "a FIFO";
            expect_refused(r, "refused to write to " + path + ": " + what + " owned by " + NOBODY +
                                  ", neither by uid 0 (root) nor the controlling terminal");
            EXPECT_EQ(end.collect(), 0) << "the other user got something";
            expect_next_run_works();
        }
    }
}

// A regular file of uid 65534 at the path, in a folder everybody may write,
// in that user's own folder, and as a second name of that user's own file:
// never replaced (which would hand it the export) nor written into.
TEST_F(ExportReceivers, FileOfAnotherUserIsRefusedInAnyFolder)
{
    VEK_LINUX_ONLY("another user's uid (Wine shows such a file as S-1-5-7's)");
    Folders f;
    const std::string own = f.path("theirs/own.csv");
    struct Case {
        std::string path;
        bool hard_link;
    } cases[] = {
        {f.path("open/out.csv"), false},
        {f.path("theirs/out.csv"), false},
        {f.path("sticky/out.csv"), false},
        {f.path("theirs/link.csv"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(in_child([&] {
                      if (!become_nobody())
                          return 1;
                      unlink(c.path.c_str());
                      std::string made = c.hard_link ? own : c.path;
                      unlink(made.c_str());
                      std::ofstream(made) << "";
                      if (chmod(made.c_str(), 0666) != 0)
                          return 2;
                      return c.hard_link && link(own.c_str(), c.path.c_str()) != 0 ? 3 : 0;
                  }),
                  0);
        auto before = snapshot(f.dir);
        RunResult r = export_to(c.path);
        expect_refused(r, "refused to replace " + c.path + ": a file owned by " + NOBODY +
                              "; an export never replaces or writes another user's file");
        EXPECT_TRUE(changes(before, snapshot(f.dir)).empty());
        EXPECT_EQ(read_path(c.path), "");
        expect_next_run_works();
    }
}

// Root's own FIFO: with a reader the export goes through it whole; without
// one the run ends at once with 85 instead of waiting for one.
TEST_F(ExportReceivers, OwnFifoIsWrittenWithAReaderAndRefusedWithout)
{
    VEK_LINUX_ONLY("FIFOs");
    Folders f;
    const std::string fifo = f.path("sticky/roots.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunResult lonely = export_to(fifo);
    expect_refused(lonely, "nobody reads the FIFO " + fifo + ": start its reader first");
    expect_next_run_works();

    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Child c(inst_, "vekalttrace", {"-m", "max", "-o", fifo});
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else if (n == 0 && c.done()) {
            break;
        } else {
            usleep(10000);
        }
    }
    close(reader);
    RunResult r = c.wait(60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(got.find("root only alert"), std::string::npos) << got;
}

// -o /dev/stdout, /proc/self/fd/1 and /dev/fd/1 write to the caller's
// output as the shell opened it: a ">>" redirection keeps what the file held
// and gets the export after it, as --print would write it.
TEST_F(ExportReceivers, OwnStandardOutputIsWrittenAsInherited)
{
    VEK_LINUX_ONLY("/dev/stdout and the descriptors of /proc");
    Folders f;
    RunResult printed = run(inst_, "vekalttrace", {"--print"});
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    for (const char *via : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
        SCOPED_TRACE(via);
        const std::string file = f.path("appended.csv");
        std::ofstream(file) << "kept line\n";
        RunResult r = run(inst_, "/bin/sh", {"-c", "exec \"$0\" -o \"$1\" >> \"$2\"", bin("vekalttrace"), via, file});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_path(file), "kept line\n" + printed.out);
    }
}
