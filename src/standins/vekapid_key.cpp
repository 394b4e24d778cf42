// Creates the cluster key. The same file must then be copied to every
// server; the daemons and the commands refuse it unless it stays a regular
// file of its user with mode 0600.

#include "standins/vekapid_key.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "cluster/vekapi_proto.h"

namespace {

constexpr int GENKEY_OK = 0;
constexpr int GENKEY_FAILED = 1;

int failed(const char *what, const char *path)
{
    fprintf(stderr, "vekapid: cannot create the cluster key %s: %s failed (%s)\n", path, what, strerror(errno));
    return GENKEY_FAILED;
}

int exists(const char *path)
{
    fprintf(stderr,
            "vekapid: the cluster key %s exists; keep it, or replace it with vekapid --genkey --force and copy the "
            "new key to every server\n",
            path);
    return GENKEY_FAILED;
}

} // namespace

int vekapid_genkey(bool force)
{
    if (!vekapi_crypto_init()) {
        fprintf(stderr, "vekapid: the cryptographic library could not be started (no source of randomness)\n");
        return GENKEY_FAILED;
    }
    char path[PATH_MAX];
    if (vekapi_key_path(path, sizeof path) != VEKAPI_KEY_OK) {
        fprintf(stderr, "vekapid: no installation directory for the cluster key (set VEK_INSTALL_PATH, or install "
                        "to /opt/vek)\n");
        return GENKEY_FAILED;
    }
    char dir_path[PATH_MAX];
    snprintf(dir_path, sizeof dir_path, "%s", path);
    char *slash = strrchr(dir_path, '/');
    const char *name = path + (slash - dir_path) + 1;
    *slash = '\0';
    if (mkdir(dir_path, 0755) != 0 && errno != EEXIST)
        return failed("mkdir", dir_path);
    base_fd dir(open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return failed("open", dir_path);

    struct stat st {};
    if (!force && fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return exists(path);

    // The writer's pid names the temporary file; one left by a writer that
    // died (the only way the name can be taken) is removed first.
    char tmp[64];
    snprintf(tmp, sizeof tmp, ".%s.%ld.tmp", name, static_cast<long>(getpid()));
    unlinkat(dir.get(), tmp, 0);
    base_fd fd(openat(dir.get(), tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return failed("open", path);
    unsigned char key[VEKAPI_KEY_BYTES];
    randombytes_buf(key, sizeof key);
    bool ok = fchmod(fd.get(), 0600) == 0 && base_write_all(fd.get(), key, sizeof key) && fsync(fd.get()) == 0;
    sodium_memzero(key, sizeof key);
    int close_ret = close(fd.release());
    if (!ok || close_ret != 0) {
        int err = errno;
        unlinkat(dir.get(), tmp, 0);
        errno = err;
        return failed("write", path);
    }
    // Without --force the new key takes the name only if it is still free: a
    // link fails rather than replace a key that appeared meanwhile.
    int placed = force ? renameat(dir.get(), tmp, dir.get(), name) : linkat(dir.get(), tmp, dir.get(), name, 0);
    int err = errno;
    if (!force || placed != 0)
        unlinkat(dir.get(), tmp, 0);
    if (placed != 0) {
        if (!force && err == EEXIST)
            return exists(path);
        errno = err;
        return failed(force ? "rename" : "link", path);
    }
    if (fsync(dir.get()) != 0)
        return failed("fsync", dir_path);
    printf("vekapid: created the cluster key %s (mode 0600); copy this file to every server of the cluster and "
           "restart their vekapid\n",
           path);
    return GENKEY_OK;
}
