// Export files through the platform seam: a file is replaced whole or not at
// all, new ones are owner-only, a replaced one keeps its mode, owner and
// group, symbolic links are judged one by one, and what is not a regular
// file is written directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pfspec/pfspec.h"
#include "export_run.h"
#include "testenv.h"
#include "testfs.h"

using namespace vektest;
namespace fs = std::filesystem;

namespace {

// A scratch folder, removed at the end.
struct Scratch {
    std::string dir;
    Scratch()
    {
        std::string tmpl = (fs::temp_directory_path() / "pfexport.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        chmod(dir.c_str(), 0755);
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string &rel) const { return dir + "/" + rel; }
    void write(const std::string &rel, const std::string &text, mode_t mode = 0644) const
    {
        unlink(path(rel).c_str());
        std::ofstream(path(rel), std::ios::binary) << text;
        chmod(path(rel).c_str(), mode);
    }
    // The names in a folder (below dir), sorted.
    std::vector<std::string> names(const std::string &rel = "") const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(rel.empty() ? dir : path(rel)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

using Outcome = vektest::ExportOutcome;
using vektest::export_text;

struct stat stat_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

std::string link_of(const std::string &path)
{
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// Runs fn as uid and gid 65534 in a child; its exit code.
int as_nobody(const std::function<int()> &fn)
{
    return in_child([&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return 126;
        return fn();
    });
}

const std::regex TEMP_NAME(R"(\.vekalttrace\.[0-9]+\.[0-9]+\.[0-9]+\.tmp)");

// How the refusals name uid 65534 and why another user's file is refused.
const std::string NOBODY = "uid 65534 (nobody)";
const std::string THEIRS = "; an export never replaces or writes another user's file";

// What fd reads to its end.
std::string read_fd(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// The content of the file open as fd from offset on, the offset left alone.
std::string read_fd_from(int fd, off_t offset)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

bool no_temporary_file(const Scratch &s, const std::string &rel)
{
    std::vector<std::string> names = s.names(rel);
    return std::none_of(names.begin(), names.end(), [](const std::string &n) { return std::regex_match(n, TEMP_NAME); });
}

}  // namespace

TEST(PfspecExport, NewFileIsOwnerOnlyWhateverTheUmask)
{
    Scratch s;
    for (unsigned flags : {0u, unsigned(PFSPEC_EXPORT_NAMED_TEMP)}) {
        SCOPED_TRACE(flags);
        vektest::ScopedUmask open_umask(0);
        unlink(s.path("new.csv").c_str());
        Outcome o = export_text(s.path("new.csv"), "a,b\n", flags);
        ASSERT_EQ(o.open, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
        EXPECT_TRUE(o.replaced);
        EXPECT_EQ(o.commit, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
        EXPECT_EQ(read_path(s.path("new.csv")), "a,b\n");
        EXPECT_EQ(mode_of(s.path("new.csv")), 0600);
        EXPECT_EQ(s.names(), std::vector<std::string>{"new.csv"});
    }
    // A narrow umask does not make it narrower than 0600 either.
    vektest::ScopedUmask narrow(0277);
    unlink(s.path("new.csv").c_str());
    ASSERT_EQ(export_text(s.path("new.csv"), "x").commit, PFSPEC_EXPORT_OK);
    EXPECT_EQ(mode_of(s.path("new.csv")), 0600);
}

// An administrator who shared a report file keeps sharing it: the new file
// has the old one's permission bits, owner and group.
TEST(PfspecExport, ReplacedFileKeepsItsModeOwnerAndGroup)
{
    Scratch s;
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {{0644, 0, 0}, {0640, 0, 65534}, {0664, 0, 65534}, {0400, 0, 0}, {0600, 0, 0}};
    for (unsigned flags : {0u, unsigned(PFSPEC_EXPORT_NAMED_TEMP)}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(c.mode) + " " + std::to_string(c.uid));
            s.write("report.csv", "old\n", c.mode);
            ASSERT_EQ(chown(s.path("report.csv").c_str(), c.uid, c.gid), 0);
            ino_t old_inode = stat_of(s.path("report.csv")).st_ino;
            Outcome o = export_text(s.path("report.csv"), "new\n", flags);
            ASSERT_EQ(o.commit, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
            struct stat st = stat_of(s.path("report.csv"));
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
            EXPECT_NE(st.st_ino, old_inode);  // a new file took the name
            EXPECT_EQ(read_path(s.path("report.csv")), "new\n");
            EXPECT_EQ(s.names(), std::vector<std::string>{"report.csv"});
        }
    }
}

// Until commit the earlier file is untouched; an abort removes the
// temporary file. A named temporary file is of the documented pattern and
// owner-only while it exists.
TEST(PfspecExport, AbortLeavesTheEarlierFileAndNoTemporaryFile)
{
    Scratch s;
    for (unsigned flags : {0u, unsigned(PFSPEC_EXPORT_NAMED_TEMP)}) {
        SCOPED_TRACE(flags);
        s.write("out.csv", "earlier\n", 0640);
        pfspec_export_status st;
        pfspec_export *exp = nullptr;
        ASSERT_EQ(pfspec_export_open(s.path("out.csv").c_str(), flags, &exp, &st), PFSPEC_EXPORT_OK);
        fputs("half an export", pfspec_export_stream(exp));
        fflush(pfspec_export_stream(exp));
        EXPECT_EQ(read_path(s.path("out.csv")), "earlier\n");
        std::vector<std::string> during = s.names();
        if (flags == 0) {
            EXPECT_EQ(during, std::vector<std::string>{"out.csv"});  // unnamed: nothing to see
        } else {
            ASSERT_EQ(during.size(), 2u);
            EXPECT_TRUE(std::regex_match(during[0], TEMP_NAME)) << during[0];
            EXPECT_EQ(mode_of(s.path(during[0])), 0600);
        }
        pfspec_export_abort(exp);
        EXPECT_EQ(read_path(s.path("out.csv")), "earlier\n");
        EXPECT_EQ(mode_of(s.path("out.csv")), 0640);
        EXPECT_EQ(s.names(), std::vector<std::string>{"out.csv"});
    }
    // The owner aborts an export that was not committed.
    {
        pfspec_export *raw = nullptr;
        pfspec_export_status st;
        ASSERT_EQ(pfspec_export_open(s.path("out.csv").c_str(), PFSPEC_EXPORT_NAMED_TEMP, &raw, &st),
                  PFSPEC_EXPORT_OK);
        pfspec_export_ptr owner(raw);
        fputs("x", pfspec_export_stream(raw));
    }
    EXPECT_EQ(s.names(), std::vector<std::string>{"out.csv"});
    EXPECT_EQ(read_path(s.path("out.csv")), "earlier\n");
}

// A full file system fails the export at a write, the flush or the sync; the
// earlier file stays byte for byte and no temporary file is left.
TEST(PfspecExport, FullFileSystemLeavesTheEarlierFile)
{
    Scratch s;
    std::string mnt = s.path("small");
    fs::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{mnt};
    std::string earlier(100 * 1024, 'e');
    earlier += "\nend of the earlier export\n";
    s.write("small/out.csv", earlier, 0644);
    const std::string big(1 << 20, 'n');
    for (unsigned flags : {0u, unsigned(PFSPEC_EXPORT_NAMED_TEMP)}) {
        SCOPED_TRACE(flags);
        pfspec_export_status st;
        pfspec_export *exp = nullptr;
        ASSERT_EQ(pfspec_export_open((mnt + "/out.csv").c_str(), flags, &exp, &st), PFSPEC_EXPORT_OK);
        FILE *f = pfspec_export_stream(exp);
        bool write_failed = fwrite(big.data(), 1, big.size(), f) != big.size();
        int ret = pfspec_export_commit(exp, &st);
        EXPECT_TRUE(write_failed || ret == PFSPEC_EXPORT_FAILED);
        EXPECT_EQ(ret, PFSPEC_EXPORT_FAILED);
        EXPECT_EQ(st.error, ENOSPC) << st.call;
        EXPECT_EQ(read_path(mnt + "/out.csv"), earlier);
        EXPECT_EQ(mode_of(mnt + "/out.csv"), 0644);
        EXPECT_EQ(s.names("small"), std::vector<std::string>{"out.csv"});
    }
}

// Temporary files of writers that are gone (killed before they renamed) are
// removed by the next export into the folder; a live writer's, another
// user's, and anything that only looks alike are left alone.
TEST(PfspecExport, NextExportRemovesTemporaryFilesOfDeadWriters)
{
    Scratch s;
    // A pid that is certainly gone: a child that has been reaped.
    const pid_t dead = vektest::dead_pid();
    // A live writer: a child that waits, with its real start time.
    vektest::HeldChild writer([] { return 'y'; });
    const pid_t live = writer.pid();
    const std::string start = vektest::start_of(live);
    ASSERT_FALSE(start.empty());

    auto temp = [](long pid, const std::string &st, int n) {
        return ".vekalttrace." + std::to_string(pid) + "." + st + "." + std::to_string(n) + ".tmp";
    };
    const std::string dead_one = temp(dead, "12345", 0);
    const std::string reused_pid = temp(live, "1", 0);  // the pid lives, but started at another time
    const std::string live_one = temp(live, start, 3);
    const std::string foreign = temp(dead, "12345", 1);
    const std::string link_one = temp(dead, "12345", 2);
    const std::string unlike = ".vekalttrace." + std::to_string(dead) + ".tmp";
    for (const auto &n : {dead_one, reused_pid, live_one, foreign, unlike})
        s.write(n, "partial", 0600);
    ASSERT_EQ(chown(s.path(foreign).c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink("/etc/passwd", s.path(link_one).c_str()), 0);

    ASSERT_EQ(export_text(s.path("out.csv"), "x\n").commit, PFSPEC_EXPORT_OK);
    std::vector<std::string> left = {foreign, link_one, live_one, unlike, "out.csv"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(s.names(), left);
    writer.kill9();

    // Once the live writer is gone too, its file goes with the next export.
    ASSERT_EQ(export_text(s.path("out.csv"), "y\n").commit, PFSPEC_EXPORT_OK);
    EXPECT_FALSE(fs::exists(s.path(live_one)));
    EXPECT_TRUE(fs::exists(s.path(foreign)));
}

// The protected-symlinks rule, link by link, whatever the kernel's setting:
// a link is followed only when root or the exporting user owns it and it is
// not in a world-writable sticky folder. A refused link stays as it was, and
// so does what it points to.
TEST(PfspecExport, SymbolicLinksAreJudgedOneByOne)
{
    Scratch s;
    fs::create_directory(s.path("shared"));
    chmod(s.path("shared").c_str(), 01777);
    fs::create_directory(s.path("plain"));
    fs::create_directory(s.path("plain/data"));
    fs::create_directory(s.path("other"));
    auto link_as = [&](const std::string &target, const std::string &rel, uid_t owner) {
        unlink(s.path(rel).c_str());
        EXPECT_EQ(symlink(target.c_str(), s.path(rel).c_str()), 0) << rel;
        EXPECT_EQ(lchown(s.path(rel).c_str(), owner, owner), 0) << rel;
    };
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string path;      // exported to
        int expected;
        std::string written;   // the file that gets the export, when followed
        std::string reason;    // the refusal, when refused
    };
    const std::string secret = s.path("secret");
    const Case cases[] = {
        {"root's link in a plain folder",
         [&] { link_as(secret, "plain/out.csv", 0); }, s.path("plain/out.csv"), PFSPEC_EXPORT_OK, secret, ""},
        {"relative link of root",
         [&] { link_as("../secret", "plain/out.csv", 0); }, s.path("plain/out.csv"), PFSPEC_EXPORT_OK, secret, ""},
        {"chain of root's links",
         [&] {
             link_as(s.path("plain/second"), "plain/out.csv", 0);
             link_as(secret, "plain/second", 0);
         },
         s.path("plain/out.csv"), PFSPEC_EXPORT_OK, secret, ""},
        {"dangling link of root: the file is created where it points",
         [&] { link_as(s.path("plain/data/fresh.csv"), "plain/out.csv", 0); }, s.path("plain/out.csv"),
         PFSPEC_EXPORT_OK, s.path("plain/data/fresh.csv"), ""},
        {"root's link to a folder on the way",
         [&] { link_as(s.path("plain/data"), "plain/to-data", 0); }, s.path("plain/to-data/x.csv"),
         PFSPEC_EXPORT_OK, s.path("plain/data/x.csv"), ""},
        {"another user's link in a plain folder",
         [&] { link_as(secret, "plain/out.csv", 65534); }, s.path("plain/out.csv"), PFSPEC_EXPORT_REFUSED, "",
         "refused to follow " + s.path("plain/out.csv") + ": a symbolic link owned by uid 65534, not by root"},
        {"another user's link in a shared folder",
         [&] { link_as(secret, "shared/out.csv", 65534); }, s.path("shared/out.csv"), PFSPEC_EXPORT_REFUSED, "",
         "refused to follow " + s.path("shared/out.csv") +
             ": a symbolic link owned by uid 65534 in a world-writable sticky folder"},
        {"root's own link in a shared folder",
         [&] { link_as(secret, "shared/out.csv", 0); }, s.path("shared/out.csv"), PFSPEC_EXPORT_REFUSED, "",
         "refused to follow " + s.path("shared/out.csv") + ": a symbolic link in a world-writable sticky folder"},
        {"root's link leading to another user's link",
         [&] {
             link_as(s.path("shared/hop"), "plain/out.csv", 0);
             link_as(secret, "shared/hop", 65534);
         },
         s.path("plain/out.csv"), PFSPEC_EXPORT_REFUSED, "",
         "refused to follow " + s.path("shared/hop") +
             ": a symbolic link owned by uid 65534 in a world-writable sticky folder"},
        {"another user's link to a folder on the way",
         [&] { link_as(s.path("plain/data"), "shared/dir", 65534); }, s.path("shared/dir/out.csv"),
         PFSPEC_EXPORT_REFUSED, "",
         "refused to follow " + s.path("shared/dir") +
             ": a symbolic link owned by uid 65534 in a world-writable sticky folder"},
        {"another user's file in a shared folder",
         [&] {
             s.write("shared/theirs.csv", "theirs\n", 0666);
             EXPECT_EQ(chown(s.path("shared/theirs.csv").c_str(), 65534, 65534), 0);
         },
         s.path("shared/theirs.csv"), PFSPEC_EXPORT_REFUSED, "",
         "refused to replace " + s.path("shared/theirs.csv") + ": a file owned by " + NOBODY + THEIRS},
        {"root's file in a shared folder", [&] { s.write("shared/mine.csv", "mine\n", 0600); },
         s.path("shared/mine.csv"), PFSPEC_EXPORT_OK, s.path("shared/mine.csv"), ""},
        {"a new file in a shared folder", [&] { unlink(s.path("shared/new.csv").c_str()); },
         s.path("shared/new.csv"), PFSPEC_EXPORT_OK, s.path("shared/new.csv"), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s.write("secret", "root only\n", 0600);
        c.make();
        std::string link_before = link_of(c.path);
        Outcome o = export_text(c.path, "exported\n");
        ASSERT_EQ(o.open, c.expected) << o.call << " " << o.error << " " << o.reason;
        if (c.expected == PFSPEC_EXPORT_OK) {
            EXPECT_EQ(o.commit, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
            EXPECT_EQ(read_path(c.written), "exported\n");
        } else {
            EXPECT_EQ(o.reason, c.reason);
            EXPECT_EQ(read_path(secret), "root only\n");
        }
        // A link at the path is never replaced: it still points where it did.
        EXPECT_EQ(link_of(c.path), link_before);
        std::vector<std::string> plain = s.names("plain");
        EXPECT_TRUE(std::none_of(plain.begin(), plain.end(),
                                 [](const std::string &n) { return std::regex_match(n, TEMP_NAME); }));
    }
}

// A path that cannot be exported to fails as fopen would, with its errno.
TEST(PfspecExport, PathsThatCannotBeWrittenFailAsFopenWould)
{
    Scratch s;
    s.write("plain", "a file\n");
    fs::create_directory(s.path("dir"));
    ASSERT_EQ(symlink("loop2", s.path("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", s.path("loop2").c_str()), 0);
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {"", ENOENT},
        {s.path("missing/out.csv"), ENOENT},
        {s.path("plain/out.csv"), ENOTDIR},
        {s.path("dir"), EISDIR},
        {s.path("dir/"), EISDIR},
        {s.path("new/"), EISDIR},
        {s.path("dir/."), EISDIR},
        {s.path("dir/.."), EISDIR},
        {"/", EISDIR},
        {s.path("loop1"), ELOOP},
        {s.path(std::string(300, 'n')), ENAMETOOLONG},
    };
    auto before = snapshot(s.dir);
    for (const auto &c : cases) {
        Outcome o = export_text(c.path, "x");
        EXPECT_EQ(o.open, PFSPEC_EXPORT_FAILED) << c.path;
        EXPECT_EQ(o.call, "fopen") << c.path;
        EXPECT_EQ(o.error, c.error) << c.path << ": " << strerror(o.error);
    }
    EXPECT_TRUE(changes(before, snapshot(s.dir)).empty());
    // Relative paths and ".." walk as the kernel would.
    ScopedCwd cwd(s.path("dir"));
    ASSERT_EQ(export_text("../rel.csv", "r\n").commit, PFSPEC_EXPORT_OK);
    EXPECT_EQ(read_path(s.path("rel.csv")), "r\n");
    ASSERT_EQ(export_text("here.csv", "h\n").commit, PFSPEC_EXPORT_OK);
    EXPECT_EQ(read_path(s.path("dir/here.csv")), "h\n");
}

// Devices and FIFOs of the caller are written directly, as fopen(path, "w")
// would: nothing is renamed over them. A FIFO that nobody reads is refused
// at once instead of waiting for a reader; a socket cannot be opened.
TEST(PfspecExport, WhatIsNoRegularFileIsWrittenDirectly)
{
    Scratch s;
    Outcome null_out = export_text("/dev/null", "gone\n");
    EXPECT_EQ(null_out.open, PFSPEC_EXPORT_OK);
    EXPECT_FALSE(null_out.replaced);
    EXPECT_EQ(null_out.commit, PFSPEC_EXPORT_OK);
    EXPECT_EQ(stat_of("/dev/null").st_rdev, makedev(1, 3));

    // A FIFO with a reader, which then reads at its own pace: the writes
    // wait for it (the descriptor blocks again once open).
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    int reader = open(s.path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string big(1 << 20, 'x');
    std::string got;
    std::thread drain([&] {
        fcntl(reader, F_SETFL, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        got = read_fd(reader);
    });
    Outcome fifo = export_text(s.path("fifo"), big);
    drain.join();
    close(reader);
    EXPECT_FALSE(fifo.replaced);
    EXPECT_EQ(fifo.commit, PFSPEC_EXPORT_OK) << fifo.call << " " << fifo.error;
    EXPECT_EQ(got.size(), big.size());

    // Nobody reads it: refused at once, with the reason.
    Outcome lonely = export_text(s.path("fifo"), "nobody listens\n");
    EXPECT_EQ(lonely.open, PFSPEC_EXPORT_REFUSED);
    EXPECT_EQ(lonely.reason, "nobody reads the FIFO " + s.path("fifo") + ": start its reader first");

    // A socket of the caller cannot be opened, as for fopen.
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.path("sock").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(sock, 1), 0);
    Outcome to_socket = export_text(s.path("sock"), "x\n");
    EXPECT_EQ(to_socket.open, PFSPEC_EXPORT_FAILED);
    EXPECT_EQ(to_socket.error, ENXIO);
    close(sock);
    EXPECT_TRUE(no_temporary_file(s, ""));
}

// The caller's own descriptors reached through /dev/fd, /proc/self/fd and
// /dev/stdout are written through as inherited: the same open file at its
// offset, never reopened or truncated, so an appending redirection (">>")
// keeps what was there; also when the file has no name any more. A
// descriptor open for reading only is refused as fopen would refuse it.
TEST(PfspecExport, OwnDescriptorsAreWrittenAsInherited)
{
    Scratch s;
    for (const char *via : {"/dev/fd/", "/proc/self/fd/"}) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(std::string(via) + (append ? " >>" : " <>"));
            s.write("held.csv", "previous\n", 0644);
            int fd = open(s.path("held.csv").c_str(), append ? (O_RDWR | O_APPEND) : O_RDWR);
            ASSERT_GE(fd, 0);
            ino_t inode = stat_of(s.path("held.csv")).st_ino;
            unlink(s.path("held.csv").c_str());
            Outcome o = export_text(via + std::to_string(fd), "direct\n");
            EXPECT_EQ(o.open, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
            EXPECT_FALSE(o.replaced);
            EXPECT_EQ(o.commit, PFSPEC_EXPORT_OK);
            struct stat st {};
            fstat(fd, &st);
            EXPECT_EQ(st.st_ino, inode);
            EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the inherited descriptor stays open";
            EXPECT_EQ(read_fd_from(fd, 0), append ? "previous\ndirect\n" : "direct\ns\n");
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), append ? 16 : 7) << "the descriptor's offset moved on";
            close(fd);
        }
    }
    // A pipe, the way a shell hands over standard output, through
    // /dev/stdout.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(1);
    ASSERT_EQ(dup2(p[1], 1), 1);
    Outcome piped = export_text("/dev/stdout", "piped\n");
    dup2(saved, 1);
    close(saved);
    close(p[1]);
    EXPECT_EQ(piped.commit, PFSPEC_EXPORT_OK);
    EXPECT_EQ(read_fd(p[0]), "piped\n");
    close(p[0]);

    s.write("readonly.csv", "keep\n", 0644);
    int ro = open(s.path("readonly.csv").c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    Outcome refused = export_text("/proc/self/fd/" + std::to_string(ro), "no\n");
    EXPECT_EQ(refused.open, PFSPEC_EXPORT_FAILED);
    EXPECT_EQ(refused.error, EBADF);
    close(ro);
    EXPECT_EQ(read_path(s.path("readonly.csv")), "keep\n");
}

// Another user's regular file is neither replaced nor written, whatever
// folder it is in and however it came to be at the path: replacing it would
// hand that user the export, writing into it would let every name of it
// read the export. The file stays as it was, nothing is left beside it.
TEST(PfspecExport, AnotherUsersFileIsNeverReplacedOrWritten)
{
    Scratch s;
    fs::create_directory(s.path("open"));
    chmod(s.path("open").c_str(), 0777);
    fs::create_directory(s.path("theirs"));
    ASSERT_EQ(chown(s.path("theirs").c_str(), 65534, 65534), 0);
    fs::create_directory(s.path("plain"));
    struct Case {
        const char *what;
        std::string dir;   // where uid 65534 makes the file
        std::string name;
        bool hard_link;    // the path is a second name of that user's own file
    } cases[] = {
        {"a folder that everybody may write", "open", "out.csv", false},
        {"that user's own folder", "theirs", "out.csv", false},
        {"a hard link to that user's file", "theirs", "link.csv", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = s.path(c.dir + "/" + c.name);
        std::string own = s.path("theirs/own.csv");
        ASSERT_EQ(as_nobody([&] {
                      unlink(path.c_str());
                      if (c.hard_link) {
                          unlink(own.c_str());
                          std::ofstream(own) << "";
                          return link(own.c_str(), path.c_str()) == 0 && chmod(own.c_str(), 0666) == 0 ? 0 : 1;
                      }
                      std::ofstream(path) << "";
                      return chmod(path.c_str(), 0666) == 0 ? 0 : 2;
                  }),
                  0);
        struct stat before = stat_of(path);
        for (unsigned flags : {0u, unsigned(PFSPEC_EXPORT_NAMED_TEMP)}) {
            Outcome o = export_text(path, "root's alerts\n", flags);
            EXPECT_EQ(o.open, PFSPEC_EXPORT_REFUSED);
            EXPECT_EQ(o.reason, "refused to replace " + path + ": a file owned by " + NOBODY + THEIRS);
        }
        struct stat after = stat_of(path);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_size, 0);
        if (c.hard_link) {
            EXPECT_EQ(read_path(own), "");
        }
        EXPECT_TRUE(no_temporary_file(s, c.dir));
    }
    // The same user's FIFO and socket, in a plain and in a shared folder.
    fs::create_directory(s.path("shared"));
    chmod(s.path("shared").c_str(), 01777);
    for (const char *dir : {"open", "shared"}) {
        SCOPED_TRACE(dir);
        std::string fifo = s.path(std::string(dir) + "/fifo");
        ASSERT_EQ(as_nobody([&] { return mkfifo(fifo.c_str(), 0666) == 0 ? 0 : 1; }), 0);
        Outcome o = export_text(fifo, "root's alerts\n");
        EXPECT_EQ(o.open, PFSPEC_EXPORT_REFUSED);
        EXPECT_EQ(o.reason, "refused to write to " + fifo + ": a FIFO owned by " + NOBODY +
                                ", neither by uid 0 (root) nor the controlling terminal");
    }
}

// The caller's file with other names: the rename puts a new file at the
// path, and every other name keeps the old file and its content.
TEST(PfspecExport, HardLinkedFileGetsANewFileOnlyAtThePath)
{
    Scratch s;
    s.write("report.csv", "old\n", 0640);
    ASSERT_EQ(link(s.path("report.csv").c_str(), s.path("copy.csv").c_str()), 0);
    ino_t old_inode = stat_of(s.path("report.csv")).st_ino;
    for (unsigned flags : {0u, unsigned(PFSPEC_EXPORT_NAMED_TEMP)}) {
        Outcome o = export_text(s.path("report.csv"), "new\n", flags);
        ASSERT_EQ(o.commit, PFSPEC_EXPORT_OK) << o.call << " " << o.error;
        EXPECT_EQ(read_path(s.path("report.csv")), "new\n");
        EXPECT_NE(stat_of(s.path("report.csv")).st_ino, old_inode);
        EXPECT_EQ(mode_of(s.path("report.csv")), 0640);
        EXPECT_EQ(read_path(s.path("copy.csv")), "old\n");
        EXPECT_EQ(stat_of(s.path("copy.csv")).st_ino, old_inode);
        EXPECT_EQ(stat_of(s.path("copy.csv")).st_nlink, 1u);
    }
    EXPECT_EQ(s.names(), (std::vector<std::string>{"copy.csv", "report.csv"}));
}

// A terminal is written when it is the caller's controlling terminal, even
// when it belongs to another user (under sudo the terminal is the user's);
// another user's terminal that is not the caller's is refused.
TEST(PfspecExport, ControllingTerminalIsWrittenAnotherUsersTerminalIsNot)
{
    int code = in_child([] {
        int mine = posix_openpt(O_RDWR | O_NOCTTY);
        int other = posix_openpt(O_RDWR | O_NOCTTY);
        if (mine < 0 || other < 0 || grantpt(mine) != 0 || unlockpt(mine) != 0 || grantpt(other) != 0 ||
            unlockpt(other) != 0)
            return 10;
        std::string mine_path = ptsname(mine);
        std::string other_path = ptsname(other);
        if (chown(mine_path.c_str(), 65534, 65534) != 0 || chown(other_path.c_str(), 65534, 65534) != 0)
            return 11;
        // A session of its own with the first terminal as its controlling
        // one, as a login under sudo has.
        if (setsid() < 0)
            return 12;
        int slave = open(mine_path.c_str(), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
            return 13;
        Outcome ok = export_text(mine_path, "to my terminal\n");
        if (ok.commit != PFSPEC_EXPORT_OK)
            return 14;
        char buf[64] = {};
        ssize_t n = read(mine, buf, sizeof buf - 1);
        if (n <= 0 || std::string(buf).find("to my terminal") == std::string::npos)
            return 15;
        Outcome no = export_text(other_path, "not theirs\n");
        if (no.open != PFSPEC_EXPORT_REFUSED ||
            no.reason != "refused to write to " + other_path + ": a character device owned by " + NOBODY +
                             ", neither by uid 0 (root) nor the controlling terminal")
            return 16;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// An unprivileged exporter follows its own links, not root's in another
// user's shared folder, and keeps to the same rules.
TEST(PfspecExport, RulesHoldForAnUnprivilegedExporter)
{
    Scratch s;
    fs::create_directory(s.path("mine"));
    ASSERT_EQ(chown(s.path("mine").c_str(), 65534, 65534), 0);
    int code = as_nobody([&] {
        std::string dir = s.path("mine");
        if (symlink((dir + "/target.csv").c_str(), (dir + "/own-link.csv").c_str()) != 0)
            return 10;
        Outcome o = export_text(dir + "/own-link.csv", "mine\n");
        if (o.commit != PFSPEC_EXPORT_OK || read_path(dir + "/target.csv") != "mine\n")
            return 11;
        struct stat st {};
        if (lstat((dir + "/target.csv").c_str(), &st) != 0 || st.st_uid != 65534 || (st.st_mode & 07777) != 0600)
            return 12;
        return 0;
    });
    EXPECT_EQ(code, 0);
    // root's link in that user's folder is followed by the user too (root
    // owns it), another user's link would not be.
    ASSERT_EQ(symlink((s.path("mine") + "/target.csv").c_str(), s.path("mine/roots-link.csv").c_str()), 0);
    EXPECT_EQ(as_nobody([&] { return export_text(s.path("mine/roots-link.csv"), "again\n").commit; }),
              PFSPEC_EXPORT_OK);
    ASSERT_EQ(symlink((s.path("mine") + "/target.csv").c_str(), s.path("mine/bins-link.csv").c_str()), 0);
    ASSERT_EQ(lchown(s.path("mine/bins-link.csv").c_str(), 2, 2), 0);
    EXPECT_EQ(as_nobody([&] { return export_text(s.path("mine/bins-link.csv"), "no\n").open; }),
              PFSPEC_EXPORT_REFUSED);
    EXPECT_EQ(read_path(s.path("mine/target.csv")), "again\n");
}
