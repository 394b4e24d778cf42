// The Windows cluster layer's shared helpers: object names of the
// installation, local time.

#include "cluster/win/vekwin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vekutil.h"

namespace {

// Builds kernel object names that are tied to one installation, and converts times to local time.
// A name is made by resolving the install path, hashing it and appending the escaped caller's
// name, so processes of one installation arrive at the same name without sharing any state here.
// Local time is left to base_win, which gets zone_folder as a callback.
constexpr const char GLOBAL_PREFIX[] = "Global\\";
constexpr size_t GLOBAL_PREFIX_LEN = sizeof GLOBAL_PREFIX - 1;

// FNV-1a over the full path, letters folded: Windows paths are case-blind.
uint64_t path_hash(const char *path)
{
    uint64_t h = 1469598103934665603ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p != 0; ++p) {
        // Only ASCII letters fold; bytes above 0x7F are hashed as they are.
        unsigned char c = *p >= 'A' && *p <= 'Z' ? static_cast<unsigned char>(*p - 'A' + 'a') : *p;
        if (c == '\\')
            c = '/';
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

// Where the zone reader finds the zone files of this installation.
std::string zone_folder()
{
    char install[MAX_PATH * 4] = {};
    return base_win_zone_folder(VekutilGetInstallPath(install, sizeof install) ? install : nullptr);
}

} // namespace

bool vekwin_object_name(const char *name, char *out, size_t size)
{
    if (name == nullptr || out == nullptr || size == 0) {
        errno = EINVAL;
        return false;
    }
    char install[MAX_PATH * 4] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return false;
    char full[MAX_PATH * 4] = {};
    DWORD n = GetFullPathNameA(install, sizeof full, full, nullptr);
    // Zero means failure, and a value of at least the buffer size means the path did not fit;
    // either way the path is hashed as given.
    if (n == 0 || n >= sizeof full)
        snprintf(full, sizeof full, "%s", install);

    bool global = strncmp(name, GLOBAL_PREFIX, GLOBAL_PREFIX_LEN) == 0;
    const char *base = global ? name + GLOBAL_PREFIX_LEN : name;
    std::string text = global ? GLOBAL_PREFIX : "";
    char head[32];
    snprintf(head, sizeof head, "vek.%016llx.", static_cast<unsigned long long>(path_hash(full)));
    text += head;
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(base); *p != 0; ++p) {
        // "%" is itself escaped, so different names cannot collide: "a b" becomes "a%20b", "a%20b"
        // becomes "a%2520b". A backslash after the prefix becomes "%5C".
        bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_' ||
                     *p == '-' || *p == '.';
        if (plain) {
            text += static_cast<char>(*p);
        } else {
            text += '%';
            text += HEX[*p >> 4];
            text += HEX[*p & 0x0f];
        }
    }
    // MAX_PATH is the limit of a kernel object's name.
    if (text.size() >= size || text.size() >= MAX_PATH) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool vekwin_localtime(int64_t t, struct tm *out) { return base_win_localtime(t, zone_folder, out); }
