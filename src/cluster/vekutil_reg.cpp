// Cluster registry: the value of section S and name N is the file
// <install>/registry/S/N holding exactly the text stored, on every system
// (not the Windows registry), so that an installation, its tests and its
// documentation read the same everywhere and a value is a file an
// administrator can look at. A value is replaced by writing a temporary
// file beside it, syncing it, renaming it over the old one and syncing the
// folder, so that a reader sees either the old or the new text and a crash
// never leaves a torn value behind; the temporary file of a writer that
// died is removed by the next writer of the value. The files themselves are
// the system's (vekutil_reg_os.h).

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cluster/vekutil_reg_os.h"
#include "vekutil.h"

namespace {

constexpr const char *REGISTRY_DIR = "registry";
// A value larger than this is not registry text; refusing it keeps a damaged
// or planted file from being read without bound.
constexpr size_t MAX_VALUE = 1 << 20;
// The longest file name the systems take, and room for the temporary
// file's decoration around a value's name.
constexpr size_t NAME_MAX_BYTES = 255;
constexpr size_t NAME_LIMIT = NAME_MAX_BYTES - 32;
// Room for the installation path, as the longest a system gives.
constexpr size_t INSTALL_PATH_MAX = 4096;

// A section or value name must be one plain path component: not empty, not
// "." or "..", no separator nor what the system refuses in a name, and not
// hidden, since temporary files start with ".".
bool plain_name(const char *name)
{
    if (name == nullptr || *name == '\0' || *name == '.')
        return false;
    size_t len = strnlen(name, NAME_LIMIT + 1);
    return len <= NAME_LIMIT && strpbrk(name, VEKREG_OS_NAME_STOPS) == nullptr;
}

int open_section(const char *section, bool create, vekreg_os_dir *out)
{
    char install[INSTALL_PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    return vekreg_os_open_section(install, section, create, out);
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
    char install[INSTALL_PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    return 0;
}

int reg_set(const char *section, const char *name, int, int size, const char *value, int)
{
    if (!plain_name(section) || !plain_name(name) || value == nullptr || size < 0)
        return EINVAL;
    size_t len = strnlen(value, static_cast<size_t>(size));

    vekreg_os_dir dir;
    if (int err = open_section(section, true, &dir); err != 0)
        return err;
    // The files of writers that died between creating and renaming them.
    const temp_forms forms(name);
    const base_temp_form old = forms.old();
    base_sweep_temporaries(vekreg_os_sweep_folder(dir), forms.current(), &old, nullptr);

    // The name of the temporary file is unique within this host: the writer
    // and a counter, with an exclusive creation as the last word.
    static std::atomic<unsigned> counter{0};
    char tmp[NAME_MAX_BYTES + 1];
    vekreg_os_file file = -1;
    bool created = false;
    for (int attempt = 0; attempt < 100 && !created; ++attempt) {
        unsigned n = counter.fetch_add(1);
        if (!base_temp_name(tmp, sizeof tmp, forms.current(), n))
            snprintf(tmp, sizeof tmp, ".%s.%lld.%u.tmp", name, base_os_own_pid(), n);
        int err = vekreg_os_create(dir, tmp, &file);
        if (err != 0 && err != EEXIST)
            return err;
        created = err == 0;
    }
    if (!created)
        return EEXIST;

    int err = vekreg_os_write_synced(file, value, len);
    if (int closed = vekreg_os_close(file); closed != 0 && err == 0)
        err = closed;
    if (err == 0)
        err = vekreg_os_replace(dir, tmp, name);
    // After a failed rename the temporary file is still there; after a
    // failed sync of the folder it is the value, and its name is free.
    if (err != 0)
        vekreg_os_remove(dir, tmp);
    return err;
}

int reg_get(const char *section, const char *name, char *buf, size_t size)
{
    if (!plain_name(section) || !plain_name(name) || buf == nullptr || size == 0)
        return EINVAL;
    buf[0] = '\0';
    vekreg_os_dir dir;
    if (int err = open_section(section, false, &dir); err != 0)
        return err;
    vekreg_os_file file = -1;
    bool plain = false;
    unsigned long long bytes = 0;
    if (int err = vekreg_os_open_value(dir, name, &file, &plain, &bytes); err != 0)
        return err;
    int ret = 0;
    if (!plain)
        ret = EINVAL;
    else if (bytes > MAX_VALUE)
        ret = EFBIG;
    // A text that fills buf leaves no room for its NUL.
    size_t used = 0;
    while (ret == 0) {
        if (used == size) {
            ret = ERANGE;
            break;
        }
        size_t got = 0;
        ret = vekreg_os_read(file, buf + used, size - used > MAX_VALUE + 1 ? MAX_VALUE + 1 : size - used, &got);
        if (ret == 0 && got == 0)
            break;
        used += got;
    }
    vekreg_os_close(file);
    buf[ret == 0 ? used : 0] = '\0';
    return ret;
}

int reg_term(const char *module)
{
    return module == nullptr || *module == '\0' ? EINVAL : 0;
}

int reg_value_path(const char *section, const char *name, char *buf, size_t size)
{
    if (!plain_name(section) || !plain_name(name) || buf == nullptr || size == 0)
        return EINVAL;
    char install[INSTALL_PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return errno ? errno : ENOENT;
    const char sep = VEKREG_OS_SEPARATOR;
    int n = snprintf(buf, size, "%s%c%s%c%s%c%s", install, sep, REGISTRY_DIR, sep, section, sep, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return ERANGE;
    }
    return 0;
}
