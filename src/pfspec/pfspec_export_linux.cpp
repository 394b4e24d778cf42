// The export's system calls on Linux (pfspec_export_os.h): the walk holds
// every folder by an O_PATH descriptor and looks at each name without
// following it, so that no link can be swapped in between the check and
// the use; the temporary file is unnamed (O_TMPFILE) where the file system
// allows it, named into the folder by linkat once complete; descriptor
// links of /proc and FIFOs, sockets and devices are written directly.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/base.h"
#include "base/base_linux.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_export_os.h"

namespace {

constexpr mode_t NEW_EXPORT_MODE = 0600;

int failed(pfspec_export_status *st, int err) { return pfspec_export_failed(st, "fopen", err); }

bool on_procfs(int fd)
{
    struct statfs sfs {};
    return fstatfs(fd, &sfs) == 0 && static_cast<unsigned long>(sfs.f_type) == PROC_SUPER_MAGIC;
}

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

// What seen is when it is neither a regular file nor a folder.
const char *special_kind(const struct stat &seen)
{
    return S_ISFIFO(seen.st_mode)   ? "a FIFO"
           : S_ISSOCK(seen.st_mode) ? "a socket"
           : S_ISCHR(seen.st_mode)  ? "a character device"
           : S_ISBLK(seen.st_mode)  ? "a block device"
                                    : "a special file";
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
    const char *what = special_kind(seen);
    return pfspec_export_refused(st,
                                 "refused to write to %s: %s owned by %s, neither by %s nor the controlling terminal",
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
            return pfspec_export_refused(st, "nobody reads the FIFO %s: start its reader first", shown.c_str());
        return failed(st, errno);
    }
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failed(st, errno);
    *out = std::move(fd);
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

} // namespace

int pfspec_os_walk_root(const std::string &path, size_t *skip, std::string *where, pfspec_os_folder *cur)
{
    bool absolute = pfspec_os_absolute(path);
    *skip = 0;
    *where = absolute ? "/" : "";
    cur->fd.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return cur->fd.get() < 0 ? errno : 0;
}

bool pfspec_os_absolute(const std::string &text) { return !text.empty() && text[0] == '/'; }

int pfspec_os_look(const pfspec_os_folder &cur, const std::string &name, pfspec_os_kind *kind, pfspec_os_found *found)
{
    found->fd.reset(openat(cur.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (found->fd.get() < 0) {
        if (errno != ENOENT)
            return errno;
        *kind = pfspec_os_kind::missing;
        return 0;
    }
    if (fstat(found->fd.get(), &found->st) != 0)
        return errno;
    const mode_t mode = found->st.st_mode;
    *kind = S_ISLNK(mode)   ? pfspec_os_kind::link
            : S_ISDIR(mode) ? pfspec_os_kind::folder
            : S_ISREG(mode) ? pfspec_os_kind::file
                            : pfspec_os_kind::other;
    return 0;
}

int pfspec_os_enter(const pfspec_os_folder &, const std::string &, pfspec_os_found &&found, pfspec_os_folder *next)
{
    next->fd = std::move(found.fd);
    return 0;
}

int pfspec_os_parent(pfspec_os_folder *cur)
{
    cur->fd.reset(openat(cur->fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return cur->fd.get() < 0 ? errno : 0;
}

int pfspec_os_read_link(const pfspec_os_folder &, const std::string &, const pfspec_os_found &found,
                        std::string *target)
{
    char text[PATH_MAX];
    ssize_t n = readlinkat(found.fd.get(), "", text, sizeof text);
    if (n < 0)
        return errno;
    if (static_cast<size_t>(n) >= sizeof text)
        return ENAMETOOLONG;
    target->assign(text, static_cast<size_t>(n));
    return 0;
}

bool pfspec_os_owner_is_caller(const pfspec_os_found &found) { return found.st.st_uid == geteuid(); }

bool pfspec_os_owner_is_system(const pfspec_os_found &found) { return found.st.st_uid == 0; }

std::string pfspec_os_owner_text(const pfspec_os_found &found, bool with_name)
{
    if (with_name)
        return owner_shown(found.st.st_uid);
    return "uid " + std::to_string(static_cast<unsigned>(found.st.st_uid));
}

std::string pfspec_os_trusted_owners()
{
    if (geteuid() == 0)
        return "not by root";
    return "neither by root nor by uid " + std::to_string(static_cast<unsigned>(geteuid()));
}

const char *pfspec_os_link_noun() { return "a symbolic link"; }

// A folder in which any user may create entries but only remove his own:
// where another user can plant a link or a file under a name root will use.
bool pfspec_os_shared_folder(const pfspec_os_folder &cur)
{
    struct stat st {};
    return fstat(cur.fd.get(), &st) == 0 && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

int pfspec_os_open_device(const char *, pfspec_os_direct *, pfspec_export_status *) { return -1; }

bool pfspec_os_names_device(const char *) { return false; }

std::string pfspec_os_kind_text(const pfspec_os_found &found) { return special_kind(found.st); }

// Reopens the entry the walk holds (O_PATH) through its descriptor link:
// the same inode whatever the name holds by now. A FIFO swapped in under a
// hard link cannot be: the inode is the regular file's.
int pfspec_os_open_read(const pfspec_os_folder &, const std::string &, const pfspec_os_found &found,
                        pfspec_os_file *out)
{
    char again[64];
    snprintf(again, sizeof again, "/proc/self/fd/%d", found.fd.get());
    base_fd fd(open(again, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return errno;
    struct stat now {};
    if (fstat(fd.get(), &now) != 0)
        return errno;
    if (!S_ISREG(now.st_mode) || now.st_dev != found.st.st_dev || now.st_ino != found.st.st_ino)
        return -1;
    *out = fd.release();
    return 0;
}

FILE *pfspec_os_read_stream(pfspec_os_file f)
{
    FILE *stream = fdopen(static_cast<int>(f), "rb");
    if (stream == nullptr) {
        int err = errno;
        close(static_cast<int>(f));
        errno = err;
    }
    return stream;
}

// A descriptor's link in /proc (/dev/stdout ends there) names an open file,
// not a path. The caller's own descriptor (its standard output, a shell's
// redirection) is written through as inherited: never reopened, so never
// truncated, and a ">>" keeps appending. Another process's descriptor names
// an open file that cannot be renamed over: it is judged by its owner as
// any target, then opened, a regular file truncated as fopen would.
int pfspec_os_open_link_end(const pfspec_os_folder &cur, const std::string &name, const std::string &shown,
                            pfspec_os_direct *out, pfspec_export_status *st)
{
    const int dirfd = cur.fd.get();
    if (!on_procfs(dirfd))
        return -1;
    int own = own_descriptor(dirfd, name);
    if (own >= 0) {
        int flags = fcntl(own, F_GETFL);
        if (flags < 0)
            return failed(st, errno);
        if ((flags & O_ACCMODE) == O_RDONLY)
            return failed(st, EBADF);
        int dup = fcntl(own, F_DUPFD_CLOEXEC, 0);
        if (dup < 0)
            return failed(st, errno);
        out->file = dup;
        return PFSPEC_EXPORT_OK;
    }
    base_fd target(openat(dirfd, name.c_str(), O_PATH | O_CLOEXEC));
    struct stat seen {};
    if (target.get() < 0 || fstat(target.get(), &seen) != 0)
        return failed(st, errno);
    if (S_ISDIR(seen.st_mode))
        return failed(st, EISDIR);
    int extra = 0;
    if (S_ISREG(seen.st_mode)) {
        if (seen.st_uid != geteuid())
            return pfspec_export_refused(st,
                                         "refused to write to %s: a file owned by %s; an export never replaces or "
                                         "writes another user's file",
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
    out->file = fd.release();
    return PFSPEC_EXPORT_OK;
}

// Opens a target that is neither a regular file nor a directory, without
// following a link swapped in since it was looked at.
int pfspec_os_open_other(const pfspec_os_folder &cur, const std::string &name, const pfspec_os_found &found,
                         const std::string &shown, pfspec_os_direct *out, pfspec_export_status *st)
{
    const struct stat &seen = found.st;
    int ret = judge_special(seen, shown, st);
    if (ret != PFSPEC_EXPORT_OK)
        return ret;
    base_fd fd;
    ret = open_special(cur.fd.get(), name.c_str(), O_NOFOLLOW, seen, shown, &fd, st);
    if (ret != PFSPEC_EXPORT_OK)
        return ret == PFSPEC_EXPORT_FAILED && st->error == ELOOP ? -1 : ret;
    struct stat now {};
    if (fstat(fd.get(), &now) != 0)
        return failed(st, errno);
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)
        return -1;
    out->file = fd.release();
    return PFSPEC_EXPORT_OK;
}

int pfspec_os_check_replaceable(const pfspec_os_found &, const std::string &, pfspec_export_status *)
{
    return PFSPEC_EXPORT_OK;
}

FILE *pfspec_os_stream(pfspec_os_file f)
{
    FILE *stream = fdopen(static_cast<int>(f), "w");
    if (stream == nullptr) {
        int err = errno;
        close(static_cast<int>(f));
        errno = err;
    }
    return stream;
}

void pfspec_os_keep(const pfspec_os_found &found, pfspec_os_kept *kept)
{
    kept->had_target = true;
    kept->mode = found.st.st_mode & 0777;
    kept->uid = found.st.st_uid;
    kept->gid = found.st.st_gid;
}

int pfspec_os_target_folder(pfspec_os_folder &&walked, pfspec_os_folder *out)
{
    out->fd.reset(openat(walked.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return out->fd.get() < 0 ? errno : 0;
}

base_temp_folder pfspec_os_sweep_folder(const pfspec_os_folder &dir) { return dir.fd.get(); }

int pfspec_os_create_unnamed(const pfspec_os_folder &dir, pfspec_os_file *out)
{
    int fd = openat(dir.fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, NEW_EXPORT_MODE);
    if (fd < 0)
        return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? ENOTSUP : errno;
    *out = fd;
    return 0;
}

int pfspec_os_create_named(const pfspec_os_folder &dir, const char *name, pfspec_os_file *out)
{
    int fd = openat(dir.fd.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, NEW_EXPORT_MODE);
    if (fd < 0)
        return errno;
    *out = fd;
    return 0;
}

// The replaced file's owner and group, then its permission bits (set-id
// bits are not carried over).
int pfspec_os_pass_on(FILE *stream, const pfspec_os_kept &kept, const char **call)
{
    int fd = fileno(stream);
    if (kept.had_target && fchown(fd, kept.uid, kept.gid) != 0) {
        int err = errno;
        struct stat now {};
        if (fstat(fd, &now) != 0 || now.st_uid != kept.uid || now.st_gid != kept.gid) {
            *call = "fchown";
            return err;
        }
    }
    if (fchmod(fd, kept.mode) != 0) {
        *call = "fchmod";
        return errno;
    }
    return 0;
}

int pfspec_os_sync(FILE *stream) { return fsync(fileno(stream)) != 0 ? errno : 0; }

int pfspec_os_name_unnamed(const pfspec_os_folder &dir, FILE *stream, const char *name)
{
    int fd = fileno(stream);
    int ret = linkat(fd, "", dir.fd.get(), name, AT_EMPTY_PATH);
    // Linking by descriptor needs CAP_DAC_READ_SEARCH; /proc does not.
    if (ret != 0 && (errno == ENOENT || errno == EPERM)) {
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        ret = linkat(AT_FDCWD, proc, dir.fd.get(), name, AT_SYMLINK_FOLLOW);
    }
    return ret != 0 ? errno : 0;
}

int pfspec_os_replace(const pfspec_os_folder &dir, const char *temp, const std::string &name, bool)
{
    return renameat(dir.fd.get(), temp, dir.fd.get(), name.c_str()) != 0 ? errno : 0;
}

int pfspec_os_sync_folder(const pfspec_os_folder &dir) { return fsync(dir.fd.get()) != 0 ? errno : 0; }

void pfspec_os_remove(const pfspec_os_folder &dir, const char *name) { unlinkat(dir.fd.get(), name, 0); }
