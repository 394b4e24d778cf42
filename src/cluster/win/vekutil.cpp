// Utility library of the cluster on Windows: where the installation lives
// and which host this process plays, overridable from the environment as on
// every system.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "vekutil.h"

namespace {

constexpr const char *DEFAULT_INSTALL_PATH = "C:\\Program Files\\vek";

// Copies text with its NUL into buf; false with errno ERANGE and buf
// untouched when it does not fit whole.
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

// 1 a directory, 0 something else, -1 nothing (errno set).
int directory_state(const char *path)
{
    DWORD attrs = GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        errno = ENOENT;
        return -1;
    }
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
}

} // namespace

int VekutilGetInstallPath(char *buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        errno = EINVAL;
        return 0;
    }
    const char *env = getenv("VEK_INSTALL_PATH");
    if (env != nullptr && *env != '\0' && directory_state(env) == 1)
        return copy_whole(buf, size, env) ? 1 : 0;
    int state = directory_state(DEFAULT_INSTALL_PATH);
    if (state < 0)
        return 0;
    if (state == 0) {
        errno = ENOTDIR;
        return 0;
    }
    return copy_whole(buf, size, DEFAULT_INSTALL_PATH) ? 1 : 0;
}

// The host name is the computer's DNS host name, as gethostname gives it on
// other systems.
int VekutilGetHostName(char *buf, size_t size, int, VEKLOG_HANDLE)
{
    if (buf == nullptr || size == 0)
        return EINVAL;
    const char *env = getenv("VEK_HOSTNAME");
    if (env != nullptr && *env != '\0')
        return copy_whole(buf, size, env) ? 0 : ERANGE;
    char name[256] = {};
    DWORD len = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &len))
        return EIO;
    return copy_whole(buf, size, name) ? 0 : ERANGE;
}
