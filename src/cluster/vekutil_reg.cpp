// Cluster registry: the value of section S and name N is the file
// <install>/registry/S/N holding exactly the text stored. A value is replaced
// by writing a temporary file beside it, syncing it, renaming it over the old
// one and syncing the directory, so that a reader sees either the old or the
// new text and a crash never leaves a torn value behind; the temporary file
// of a writer that died is removed by the next writer of the value.

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "base/base.h"
#include "base/base_posix.h"
#include "vekutil.h"

namespace {

constexpr const char *REGISTRY_DIR = "registry";
// A value larger than this is not registry text; refusing it keeps a damaged
// or planted file from being read without bound.
constexpr size_t MAX_VALUE = 1 << 20;

// A section or value name must be one plain path component: not empty, not
// "." or "..", no "/", and not hidden, since temporary files start with ".".
bool plain_name(const char *name)
{
    if (name == nullptr || *name == '\0' || *name == '.')
        return false;
    size_t len = strnlen(name, NAME_MAX + 1);
    return len <= NAME_MAX - 32 && strchr(name, '/') == nullptr;
}

// Opens <install>/registry, or with create its section directory as well,
// creating them when asked. Returns a descriptor of the section directory or
// -1 with errno.
int open_section(const char *section, bool create)
{
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return -1;
    base_fd root(open(install, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return -1;
    if (create && mkdirat(root.get(), REGISTRY_DIR, 0755) != 0 && errno != EEXIST)
        return -1;
    base_fd reg(openat(root.get(), REGISTRY_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (reg.get() < 0)
        return -1;
    if (create && mkdirat(reg.get(), section, 0755) != 0 && errno != EEXIST)
        return -1;
    return openat(reg.get(), section, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The temporary files of value NAME are ".PID.START.N.NAME.tmp": the
// writer comes first, so that no value's file reads as the file of another
// value whose name ends in more dotted numbers. Writers that put no start
// in the name wrote ".NAME.PID.N.tmp", the form a name too long for the
// start still takes; those files are judged by the pid alone.
struct temp_forms {
    std::string suffix;      // ".NAME.tmp"
    std::string old_prefix;  // ".NAME."
    explicit temp_forms(const char *name)
        : suffix(std::string(".") + name + ".tmp"), old_prefix(std::string(".") + name + ".")
    {
    }
    base_temp_form current() const { return {".", suffix.c_str()}; }
    base_temp_form old() const { return {old_prefix.c_str(), ".tmp"}; }
};

} // namespace

// Checks that the installation can be found; the registry keeps no state
// between calls. 0 on success, else an errno value.
int reg_init(const char *module)
{
    if (module == nullptr || *module == '\0')
        return EINVAL;
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    return 0;
}

int reg_set(const char *section, const char *name, int, int size, const char *value, int)
{
    if (!plain_name(section) || !plain_name(name) || value == nullptr || size < 0)
        return EINVAL;
    size_t len = strnlen(value, static_cast<size_t>(size));

    base_fd dir(open_section(section, true));
    if (dir.get() < 0)
        return errno;
    // The files of writers that died between creating and renaming them.
    const temp_forms forms(name);
    const base_temp_form old = forms.old();
    base_sweep_temporaries(dir.get(), forms.current(), &old, nullptr);

    // The name of the temporary file is unique within this host: the writer
    // and a counter, with O_EXCL as the last word.
    static std::atomic<unsigned> counter{0};
    char tmp[NAME_MAX + 1];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned n = counter.fetch_add(1);
        if (!base_temp_name(tmp, sizeof tmp, forms.current(), n))
            snprintf(tmp, sizeof tmp, ".%s.%ld.%u.tmp", name, static_cast<long>(getpid()), n);
        // Owner-only, whatever the umask: the registry is the administrator's.
        fd = openat(dir.get(), tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;

    int err = 0;
    if (!base_write_all(fd, value, len) || fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && renameat(dir.get(), tmp, dir.get(), name) != 0)
        err = errno;
    if (err != 0) {
        unlinkat(dir.get(), tmp, 0);
        return err;
    }
    if (fsync(dir.get()) != 0)
        return errno;
    return 0;
}

int reg_get(const char *section, const char *name, char *buf, size_t size)
{
    if (!plain_name(section) || !plain_name(name) || buf == nullptr || size == 0)
        return EINVAL;
    buf[0] = '\0';
    base_fd dir(open_section(section, false));
    if (dir.get() < 0)
        return errno;
    base_fd fd(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return errno;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (static_cast<unsigned long long>(st.st_size) > MAX_VALUE)
        return EFBIG;

    // A text that fills buf leaves no room for its NUL.
    size_t used = 0;
    if (!base_read_all(fd.get(), buf, size, &used)) {
        int err = errno;
        buf[0] = '\0';
        return err;
    }
    if (used == size) {
        buf[0] = '\0';
        return ERANGE;
    }
    buf[used] = '\0';
    return 0;
}

int reg_term(const char *module)
{
    return module == nullptr || *module == '\0' ? EINVAL : 0;
}

int reg_value_path(const char *section, const char *name, char *buf, size_t size)
{
    if (!plain_name(section) || !plain_name(name) || buf == nullptr || size == 0)
        return EINVAL;
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    int n = snprintf(buf, size, "%s/%s/%s/%s", install, REGISTRY_DIR, section, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return ERANGE;
    }
    return 0;
}
