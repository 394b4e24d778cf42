// Utility library of the cluster: where the installation lives and which host
// this process plays. Both can be overridden from the environment so that one
// machine can carry several installations and play every server of a cluster.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "vekutil.h"

namespace {

constexpr const char *DEFAULT_INSTALL_PATH = "/opt/vek";

// Copies text with its NUL into buf of size bytes. Returns false, with errno
// ERANGE and buf untouched, when it does not fit whole: a cut path or host
// name would silently name something else.
bool copy_whole(char *buf, size_t size, const char *text)
{
    size_t len = strlen(text);
    if (len >= size) {
        errno = ERANGE;
        return false;
    }
    memcpy(buf, text, len + 1);
    return true;
}

bool is_directory(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int VekutilGetInstallPath(char *buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        errno = EINVAL;
        return 0;
    }
    const char *env = getenv("VEK_INSTALL_PATH");
    if (env != nullptr && *env != '\0' && is_directory(env))
        return copy_whole(buf, size, env) ? 1 : 0;

    struct stat st {};
    if (stat(DEFAULT_INSTALL_PATH, &st) != 0)
        return 0;  // errno from stat
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    return copy_whole(buf, size, DEFAULT_INSTALL_PATH) ? 1 : 0;
}

int VekutilGetHostName(char *buf, size_t size, int, VEKLOG_HANDLE)
{
    if (buf == nullptr || size == 0)
        return EINVAL;
    const char *env = getenv("VEK_HOSTNAME");
    if (env != nullptr && *env != '\0')
        return copy_whole(buf, size, env) ? 0 : ERANGE;

    // gethostname(2) need not terminate a cut name, so ask into a buffer that
    // always has room and copy from there.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return errno ? errno : EIO;
    return copy_whole(buf, size, name) ? 0 : ERANGE;
}
