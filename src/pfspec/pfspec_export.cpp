// Export files on POSIX systems (Linux): the path is walked one component at
// a time through descriptors, so that every symbolic link is judged on the
// link itself and no link can be swapped in between the check and the use;
// the export is then written to a temporary file in the target's folder and
// renamed over the target (see pfspec.h for the rules).

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <new>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/base.h"
#include "base/base_posix.h"
#include "base/base_temp.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_log.h"

struct pfspec_export {
    FILE *stream = nullptr;
    bool replace = false;   // through a temporary file; else written directly
    bool unnamed = false;   // the temporary file has no name yet (O_TMPFILE)
    base_fd dir;            // the target's folder, open for reading (replace only)
    std::string name;       // the target's name in dir
    std::string temp;       // the temporary file's name while it has one
    bool had_target = false;
    mode_t mode = 0600;     // what the file gets: the replaced file's bits, else 0600
    uid_t uid = 0;
    gid_t gid = 0;
};

namespace {

constexpr int MAX_LINKS = 40;
constexpr mode_t NEW_EXPORT_MODE = 0600;

int failed(pfspec_export_status *st, const char *call, int err)
{
    st->call = call;
    st->error = err;
    return PFSPEC_EXPORT_FAILED;
}

int refused(pfspec_export_status *st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int refused(pfspec_export_status *st, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(st->reason, sizeof st->reason, fmt, ap);
    va_end(ap);
    st->call = "";
    st->error = 0;
    return PFSPEC_EXPORT_REFUSED;
}

// A path for messages: where followed by name.
std::string joined(const std::string &where, const std::string &name)
{
    if (where.empty())
        return name;
    return where.back() == '/' ? where + name : where + "/" + name;
}

// Puts the components of path in front of todo, in their order.
void push_components(std::deque<std::string> &todo, const char *path)
{
    std::deque<std::string> parts;
    const char *p = path;
    while (*p != '\0') {
        const char *slash = strchr(p, '/');
        size_t len = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
        if (len > 0)
            parts.emplace_back(p, len);
        p += len;
        if (*p == '/')
            ++p;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

bool on_procfs(int fd)
{
    struct statfs sfs {};
    return fstatfs(fd, &sfs) == 0 && static_cast<unsigned long>(sfs.f_type) == PROC_SUPER_MAGIC;
}

// A folder in which any user may create entries but only remove his own:
// where another user can plant a link or a file under a name root will use.
bool shared_folder(int dirfd)
{
    struct stat st {};
    return fstat(dirfd, &st) == 0 && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// The protected-symlinks rule for the link shown, found in folder dirfd with
// the status lnk: PFSPEC_EXPORT_OK when it may be followed.
int judge_link(int dirfd, const struct stat &lnk, const std::string &shown, pfspec_export_status *st)
{
    bool trusted = trusted_owner(lnk.st_uid);
    bool shared = shared_folder(dirfd);
    if (trusted && !shared)
        return PFSPEC_EXPORT_OK;
    unsigned owner = static_cast<unsigned>(lnk.st_uid);
    if (!trusted && shared)
        return refused(st, "refused to follow %s: a symbolic link owned by uid %u in a world-writable sticky folder",
                       shown.c_str(), owner);
    if (shared)
        return refused(st, "refused to follow %s: a symbolic link in a world-writable sticky folder",
                       shown.c_str());
    if (geteuid() == 0)
        return refused(st, "refused to follow %s: a symbolic link owned by uid %u, not by root", shown.c_str(), owner);
    return refused(st, "refused to follow %s: a symbolic link owned by uid %u, neither by root nor by uid %u",
                   shown.c_str(), owner, static_cast<unsigned>(geteuid()));
}

// Where the walk of a path ends.
struct walk_end {
    enum { NEW, REGULAR, DIRECT } kind = NEW;
    base_fd dir;        // the folder of the target (O_PATH)
    std::string where;  // that folder as a path, for messages
    std::string name;   // the target's name in it
    struct stat st {};  // the regular file's status
    base_fd direct;     // the descriptor of a target written directly
};

// "uid 65534 (nobody)", or "uid 65534" for an id without a name.
std::string owner_shown(uid_t uid)
{
    std::string shown = "uid " + std::to_string(static_cast<unsigned>(uid));
    struct passwd pw {};
    struct passwd *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
        shown += std::string(" (") + found->pw_name + ")";
    return shown;
}

// The device number of the caller's controlling terminal; false without one.
bool controlling_terminal(dev_t *out)
{
    base_process_info self;
    if (!base_process_lookup(static_cast<long>(getpid()), &self) || self.tty == 0)
        return false;
    unsigned long long tty = self.tty;
    *out = makedev(static_cast<unsigned>((tty >> 8) & 0xfff),
                   static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00)));
    return true;
}

// Whether the caller may have root's output written into what seen
// describes (neither a regular file nor a folder): only what belongs to the
// caller, or the caller's controlling terminal, which under sudo belongs to
// the user who logged in. PFSPEC_EXPORT_OK or a refusal.
int judge_special(const struct stat &seen, const std::string &shown, pfspec_export_status *st)
{
    if (seen.st_uid == geteuid())
        return PFSPEC_EXPORT_OK;
    dev_t tty = 0;
    if (S_ISCHR(seen.st_mode) && controlling_terminal(&tty) && seen.st_rdev == tty)
        return PFSPEC_EXPORT_OK;
    const char *what = S_ISFIFO(seen.st_mode)  ? "a FIFO"
                       : S_ISSOCK(seen.st_mode) ? "a socket"
                       : S_ISCHR(seen.st_mode)  ? "a character device"
                       : S_ISBLK(seen.st_mode)  ? "a block device"
                                                : "a special file";
    return refused(st, "refused to write to %s: %s owned by %s, neither by %s nor the controlling terminal",
                   shown.c_str(), what, owner_shown(seen.st_uid).c_str(), owner_shown(geteuid()).c_str());
}

// Opens fd_path (a name in dirfd, or a /proc descriptor link when dirfd is
// AT_FDCWD) for a direct write. A FIFO is opened without waiting for a
// reader, so that one nobody reads fails at once; its descriptor then blocks
// as any other. ENXIO for a FIFO without a reader is a refusal.
int open_special(int dirfd, const char *fd_path, int extra, const struct stat &seen, const std::string &shown,
                 base_fd *out, pfspec_export_status *st)
{
    base_fd fd(openat(dirfd, fd_path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | extra));
    if (fd.get() < 0) {
        if (errno == ENXIO && S_ISFIFO(seen.st_mode))
            return refused(st, "nobody reads the FIFO %s: start its reader first", shown.c_str());
        return failed(st, "fopen", errno);
    }
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failed(st, "fopen", errno);
    *out = std::move(fd);
    return PFSPEC_EXPORT_OK;
}

// Opens a target that is neither a regular file nor a directory, without
// following a link swapped in since it was looked at. PFSPEC_EXPORT_OK with
// end.direct set; -1 when the name now holds another file, for the caller to
// look again.
int open_direct(int dirfd, const std::string &name, const struct stat &seen, const std::string &shown,
                walk_end &end, pfspec_export_status *st)
{
    int ret = judge_special(seen, shown, st);
    if (ret != PFSPEC_EXPORT_OK)
        return ret;
    base_fd fd;
    ret = open_special(dirfd, name.c_str(), O_NOFOLLOW, seen, shown, &fd, st);
    if (ret != PFSPEC_EXPORT_OK)
        return ret == PFSPEC_EXPORT_FAILED && st->error == ELOOP ? -1 : ret;
    struct stat now {};
    if (fstat(fd.get(), &now) != 0)
        return failed(st, "fopen", errno);
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)
        return -1;
    end.kind = walk_end::DIRECT;
    end.direct = std::move(fd);
    return PFSPEC_EXPORT_OK;
}

// The descriptor number when dirfd is the caller's own descriptor folder
// (/proc/self/fd, which /dev/fd, /dev/stdout and /dev/stderr lead to) and
// name a number in it; -1 otherwise.
int own_descriptor(int dirfd, const std::string &name)
{
    struct stat here {};
    if (fstat(dirfd, &here) != 0)
        return -1;
    bool own = false;
    for (const char *mine : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat st {};
        if (stat(mine, &st) == 0 && st.st_dev == here.st_dev && st.st_ino == here.st_ino)
            own = true;
    }
    if (!own)
        return -1;
    base_num_error err = BASE_NUM_OK;
    long long n = base_strtonum(name.c_str(), 0, INT_MAX, &err);
    return err == BASE_NUM_OK ? static_cast<int>(n) : -1;
}

// The end of a path that is a descriptor link of /proc. The caller's own
// descriptor (its standard output, a shell's redirection) is written through
// as inherited: never reopened, so never truncated, and a ">>" keeps
// appending. Another process's descriptor names an open file that cannot be
// renamed over: it is judged by its owner as any target, then opened, a
// regular file truncated as fopen would.
int open_proc_link(int dirfd, const std::string &name, const std::string &shown, walk_end &end,
                   pfspec_export_status *st)
{
    int own = own_descriptor(dirfd, name);
    if (own >= 0) {
        int flags = fcntl(own, F_GETFL);
        if (flags < 0)
            return failed(st, "fopen", errno);
        if ((flags & O_ACCMODE) == O_RDONLY)
            return failed(st, "fopen", EBADF);
        base_fd dup(fcntl(own, F_DUPFD_CLOEXEC, 0));
        if (dup.get() < 0)
            return failed(st, "fopen", errno);
        end.kind = walk_end::DIRECT;
        end.direct = std::move(dup);
        return PFSPEC_EXPORT_OK;
    }
    base_fd target(openat(dirfd, name.c_str(), O_PATH | O_CLOEXEC));
    struct stat seen {};
    if (target.get() < 0 || fstat(target.get(), &seen) != 0)
        return failed(st, "fopen", errno);
    if (S_ISDIR(seen.st_mode))
        return failed(st, "fopen", EISDIR);
    int extra = 0;
    if (S_ISREG(seen.st_mode)) {
        if (seen.st_uid != geteuid())
            return refused(st, "refused to write to %s: a file owned by %s; an export never replaces or writes "
                               "another user's file",
                           shown.c_str(), owner_shown(seen.st_uid).c_str());
        extra = O_TRUNC;
    } else {
        int ret = judge_special(seen, shown, st);
        if (ret != PFSPEC_EXPORT_OK)
            return ret;
    }
    char again[64];
    snprintf(again, sizeof again, "/proc/self/fd/%d", target.get());
    base_fd fd;
    int ret = open_special(AT_FDCWD, again, extra, seen, shown, &fd, st);
    if (ret != PFSPEC_EXPORT_OK)
        return ret;
    end.kind = walk_end::DIRECT;
    end.direct = std::move(fd);
    return PFSPEC_EXPORT_OK;
}

// Walks path one component at a time, judging every symbolic link on the
// way, to the entry the export is for.
int walk(const char *path, walk_end &end, pfspec_export_status *st)
{
    if (path == nullptr || *path == '\0')
        return failed(st, "fopen", ENOENT);
    // A name ending in "/" is a folder, which cannot be written.
    if (path[strlen(path) - 1] == '/')
        return failed(st, "fopen", EISDIR);

    std::string where = path[0] == '/' ? "/" : "";
    base_fd cur(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0)
        return failed(st, "fopen", errno);
    std::deque<std::string> todo;
    push_components(todo, path);
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        bool last = todo.empty();
        if (c == "." || c == "..") {
            if (last)
                return failed(st, "fopen", EISDIR);
            if (c == "..") {
                cur.reset(openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (cur.get() < 0)
                    return failed(st, "fopen", errno);
                where = joined(where, "..");
            }
            continue;
        }
        base_fd fd(openat(cur.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == ENOENT && last) {
                end.kind = walk_end::NEW;
                end.dir = std::move(cur);
                end.where = where;
                end.name = c;
                return PFSPEC_EXPORT_OK;
            }
            return failed(st, "fopen", errno);
        }
        struct stat fst {};
        if (fstat(fd.get(), &fst) != 0)
            return failed(st, "fopen", errno);

        if (S_ISLNK(fst.st_mode)) {
            if (++links > MAX_LINKS)
                return failed(st, "fopen", ELOOP);
            std::string shown = joined(where, c);
            int ret = judge_link(cur.get(), fst, shown, st);
            if (ret != PFSPEC_EXPORT_OK)
                return ret;
            // A descriptor's link in /proc (/dev/stdout ends there) names an
            // open file, not a path.
            if (last && on_procfs(cur.get()))
                return open_proc_link(cur.get(), c, shown, end, st);
            char target[PATH_MAX];
            ssize_t n = readlinkat(fd.get(), "", target, sizeof target);
            if (n < 0)
                return failed(st, "fopen", errno);
            if (static_cast<size_t>(n) >= sizeof target)
                return failed(st, "fopen", ENAMETOOLONG);
            target[n] = '\0';
            if (n == 0)
                return failed(st, "fopen", ENOENT);
            if (last && target[n - 1] == '/')
                return failed(st, "fopen", EISDIR);
            if (target[0] == '/') {
                cur.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (cur.get() < 0)
                    return failed(st, "fopen", errno);
                where = "/";
            }
            push_components(todo, target);
            if (todo.empty())  // a link to "/"
                return failed(st, "fopen", EISDIR);
            continue;
        }
        if (!last) {
            if (!S_ISDIR(fst.st_mode))
                return failed(st, "fopen", ENOTDIR);
            cur = std::move(fd);
            where = joined(where, c);
            continue;
        }
        if (S_ISDIR(fst.st_mode))
            return failed(st, "fopen", EISDIR);
        if (S_ISREG(fst.st_mode)) {
            // Whoever owns the file would own the export, or read it
            // through another name of the same file: in any folder.
            if (fst.st_uid != geteuid())
                return refused(st, "refused to replace %s: a file owned by %s; an export never replaces or writes "
                                   "another user's file",
                               joined(where, c).c_str(), owner_shown(fst.st_uid).c_str());
            end.kind = walk_end::REGULAR;
            end.dir = std::move(cur);
            end.where = where;
            end.name = c;
            end.st = fst;
            return PFSPEC_EXPORT_OK;
        }
        int ret = open_direct(cur.get(), c, fst, joined(where, c), end, st);
        if (ret != -1)
            return ret;
        // Something else took the name meanwhile: look at it again.
        if (++links > MAX_LINKS)
            return failed(st, "fopen", ELOOP);
        todo.push_front(c);
    }
    return failed(st, "fopen", EISDIR);  // only "." and ".." steps
}

// The names of the temporary files: ".vekalttrace.PID.START.N.tmp".
constexpr base_temp_form TEMP_FORM = {".vekalttrace.", ".tmp"};

// Removes the temporary files that exports killed in this folder left
// behind: regular files of this user, named by the pattern, whose writer is
// gone. Best effort: what cannot be listed or removed waits for the next.
void sweep_stale_temporaries(int dirfd, const std::string &where)
{
    base_sweep_temporaries(dirfd, TEMP_FORM, nullptr, [&where](const char *name, long pid) {
        PF_LOG_AS("sweep_stale_temporaries", VEKLOG_INFO,
                  "removed %s, left by an export that did not finish (pid %ld)", joined(where, name).c_str(), pid);
    });
}

std::string temp_name()
{
    static unsigned counter = 0;
    char name[96];
    base_temp_name(name, sizeof name, TEMP_FORM, counter++);
    return name;
}

// Creates the temporary file in exp->dir: unnamed where the file system
// allows it, so that a writer killed on the way leaves nothing; else with a
// name of the pattern, created exclusively. Returns its descriptor or -1.
int create_temp(pfspec_export *exp, unsigned flags)
{
    if ((flags & PFSPEC_EXPORT_NAMED_TEMP) == 0) {
        int fd = openat(exp->dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, NEW_EXPORT_MODE);
        if (fd >= 0) {
            exp->unnamed = true;
            return fd;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_name();
        int fd = openat(exp->dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        NEW_EXPORT_MODE);
        if (fd >= 0) {
            exp->temp = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed temporary file a name of the pattern, from which it is
// renamed over the target (no call links a file over an existing name).
bool name_unnamed(pfspec_export *exp, int fd)
{
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_name();
        int ret = linkat(fd, "", exp->dir.get(), name.c_str(), AT_EMPTY_PATH);
        // Linking by descriptor needs CAP_DAC_READ_SEARCH; /proc does not.
        if (ret != 0 && (errno == ENOENT || errno == EPERM))
            ret = linkat(AT_FDCWD, proc, exp->dir.get(), name.c_str(), AT_SYMLINK_FOLLOW);
        if (ret == 0) {
            exp->temp = name;
            exp->unnamed = false;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

} // namespace

int pfspec_export_open(const char *path, unsigned flags, pfspec_export **out, pfspec_export_status *status)
{
    pfspec_export_status ignored;
    pfspec_export_status *st = status != nullptr ? status : &ignored;
    *st = pfspec_export_status{};
    if (out == nullptr)
        return failed(st, "fopen", EINVAL);
    *out = nullptr;

    walk_end end;
    int ret = walk(path, end, st);
    if (ret != PFSPEC_EXPORT_OK)
        return ret;

    pfspec_export_ptr exp(new (std::nothrow) pfspec_export);
    if (!exp)
        return failed(st, "fopen", ENOMEM);
    int fd = -1;
    if (end.kind == walk_end::DIRECT) {
        fd = end.direct.release();
    } else {
        exp->replace = true;
        exp->name = end.name;
        exp->dir.reset(openat(end.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (exp->dir.get() < 0)
            return failed(st, "fopen", errno);
        if (end.kind == walk_end::REGULAR) {
            exp->had_target = true;
            exp->mode = end.st.st_mode & 0777;
            exp->uid = end.st.st_uid;
            exp->gid = end.st.st_gid;
        }
        sweep_stale_temporaries(exp->dir.get(), end.where);
        fd = create_temp(exp.get(), flags);
        if (fd < 0)
            return failed(st, "fopen", errno);
    }
    exp->stream = fdopen(fd, "w");
    if (exp->stream == nullptr) {
        int err = errno;
        close(fd);
        return failed(st, "fopen", err);
    }
    *out = exp.release();
    return PFSPEC_EXPORT_OK;
}

FILE *pfspec_export_stream(pfspec_export *exp) { return exp != nullptr ? exp->stream : nullptr; }

bool pfspec_export_replaces(const pfspec_export *exp) { return exp != nullptr && exp->replace; }

int pfspec_export_commit(pfspec_export *exp, pfspec_export_status *status)
{
    pfspec_export_status ignored;
    pfspec_export_status *st = status != nullptr ? status : &ignored;
    *st = pfspec_export_status{};
    pfspec_export_ptr owner(exp);
    if (exp == nullptr || exp->stream == nullptr)
        return failed(st, "fclose", EINVAL);

    FILE *stream = exp->stream;
    if (fflush(stream) != 0 || ferror(stream))
        return failed(st, "fflush", errno);
    if (!exp->replace) {
        exp->stream = nullptr;
        if (fclose(stream) != 0)
            return failed(st, "fclose", errno);
        return PFSPEC_EXPORT_OK;
    }

    int fd = fileno(stream);
    // The replaced file's owner and group, then its permission bits (set-id
    // bits are not carried over); synced after both, so that they last too.
    if (exp->had_target && fchown(fd, exp->uid, exp->gid) != 0) {
        int err = errno;
        struct stat now {};
        if (fstat(fd, &now) != 0 || now.st_uid != exp->uid || now.st_gid != exp->gid)
            return failed(st, "fchown", err);
    }
    if (fchmod(fd, exp->mode) != 0)
        return failed(st, "fchmod", errno);
    if (fsync(fd) != 0)
        return failed(st, "fsync", errno);
    if (exp->unnamed && !name_unnamed(exp, fd))
        return failed(st, "link", errno);
    exp->stream = nullptr;
    if (fclose(stream) != 0)
        return failed(st, "fclose", errno);
    if (renameat(exp->dir.get(), exp->temp.c_str(), exp->dir.get(), exp->name.c_str()) != 0)
        return failed(st, "rename", errno);
    exp->temp.clear();
    // The rename is done; the folder's sync makes it last through a crash.
    if (fsync(exp->dir.get()) != 0)
        return failed(st, "fsync", errno);
    return PFSPEC_EXPORT_OK;
}

void pfspec_export_abort(pfspec_export *exp)
{
    if (exp == nullptr)
        return;
    if (exp->stream != nullptr)
        fclose(exp->stream);
    if (exp->replace && !exp->temp.empty())
        unlinkat(exp->dir.get(), exp->temp.c_str(), 0);
    delete exp;
}
