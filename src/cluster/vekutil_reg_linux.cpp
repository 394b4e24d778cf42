// The registry's system calls on Linux (vekutil_reg_os.h): every name is
// looked up relative to the descriptor of its folder and never through a
// symbolic link; a replacement is fsync, renameat and an fsync of the
// folder.

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cluster/vekutil_reg_os.h"

namespace {

constexpr const char *REGISTRY_DIR = "registry";

int fd_of(vekreg_os_file f) { return static_cast<int>(f); }

} // namespace

int vekreg_os_open_section(const char *install, const char *section, bool create, vekreg_os_dir *out)
{
    base_fd root(open(install, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return errno;
    if (create && mkdirat(root.get(), REGISTRY_DIR, 0755) != 0 && errno != EEXIST)
        return errno;
    base_fd reg(openat(root.get(), REGISTRY_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (reg.get() < 0)
        return errno;
    if (create && mkdirat(reg.get(), section, 0755) != 0 && errno != EEXIST)
        return errno;
    out->fd.reset(openat(reg.get(), section, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return out->fd.get() < 0 ? errno : 0;
}

base_temp_folder vekreg_os_sweep_folder(const vekreg_os_dir &dir) { return dir.fd.get(); }

int vekreg_os_create(const vekreg_os_dir &dir, const char *name, vekreg_os_file *out)
{
    // Owner-only, whatever the umask: the registry is the administrator's.
    int fd = openat(dir.fd.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    *out = fd;
    return 0;
}

int vekreg_os_write_synced(vekreg_os_file f, const char *text, size_t len)
{
    return base_write_all(fd_of(f), text, len) && fsync(fd_of(f)) == 0 ? 0 : errno;
}

int vekreg_os_close(vekreg_os_file f) { return close(fd_of(f)) != 0 ? errno : 0; }

int vekreg_os_replace(const vekreg_os_dir &dir, const char *from, const char *to)
{
    if (renameat(dir.fd.get(), from, dir.fd.get(), to) != 0)
        return errno;
    return fsync(dir.fd.get()) != 0 ? errno : 0;
}

void vekreg_os_remove(const vekreg_os_dir &dir, const char *name) { unlinkat(dir.fd.get(), name, 0); }

int vekreg_os_open_value(const vekreg_os_dir &dir, const char *name, vekreg_os_file *out, bool *plain,
                         unsigned long long *size)
{
    base_fd fd(openat(dir.fd.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return errno;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return errno;
    *plain = S_ISREG(st.st_mode);
    *size = static_cast<unsigned long long>(st.st_size);
    *out = fd.release();
    return 0;
}

int vekreg_os_read(vekreg_os_file f, char *buf, size_t want, size_t *got)
{
    for (;;) {
        ssize_t n = read(fd_of(f), buf, want);
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}
