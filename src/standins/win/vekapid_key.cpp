// Creates the cluster key on Windows: a new file whose access list names
// its owner alone (no inherited entries), written whole under a temporary
// name and then moved to its place. The same file must then be copied to
// every server; the daemons and the commands refuse it when others may read
// it.

#include "standins/vekapid_key.h"

#include <cstdio>
#include <cstring>
#include <sodium.h>
#include <string>

#include <windows.h>

#include <sddl.h>

#include "base/base_win.h"
#include "cluster/vekapi_proto.h"

namespace {

constexpr int GENKEY_OK = 0;
constexpr int GENKEY_FAILED = 1;

int failed(const char *what, const char *path, DWORD err)
{
    fprintf(stderr, "vekapid: cannot create the cluster key %s: %s failed (error %lu)\n", path, what, err);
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

// "D:P(A;;FA;;;<the caller's SID>)": full access for the caller, nothing
// inherited, nobody else.
std::string owner_only_sddl()
{
    HANDLE token = nullptr;
    std::string sddl;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return sddl;
    unsigned char buf[256];
    DWORD len = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len))
        sddl = "D:P(A;;FA;;;" + base_win_sid_text(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid) + ")";
    CloseHandle(token);
    return sddl;
}

} // namespace

int vekapid_genkey(bool force)
{
    if (!vekapi_crypto_init()) {
        fprintf(stderr, "vekapid: the cryptographic library could not be started (no source of randomness)\n");
        return GENKEY_FAILED;
    }
    char path[MAX_PATH * 4];
    if (vekapi_key_path(path, sizeof path) != VEKAPI_KEY_OK) {
        fprintf(stderr, "vekapid: no installation directory for the cluster key (set VEK_INSTALL_PATH)\n");
        return GENKEY_FAILED;
    }
    std::string dir(path);
    size_t cut = dir.find_last_of("/\\");
    dir.resize(cut == std::string::npos ? 0 : cut);
    if (!dir.empty() && !CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return failed("CreateDirectory", dir.c_str(), GetLastError());
    if (!force && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
        return exists(path);

    std::string sddl = owner_only_sddl();
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (sddl.empty() ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor,
                                                              nullptr))
        return failed("the owner-only access list", path, GetLastError());
    std::string tmp = std::string(path) + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    DeleteFileA(tmp.c_str());
    HANDLE h = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD err = GetLastError();
    LocalFree(sa.lpSecurityDescriptor);
    if (h == INVALID_HANDLE_VALUE)
        return failed("CreateFile", path, err);
    unsigned char key[VEKAPI_KEY_BYTES];
    randombytes_buf(key, sizeof key);
    DWORD written = 0;
    bool ok = WriteFile(h, key, sizeof key, &written, nullptr) && written == sizeof key && FlushFileBuffers(h);
    err = GetLastError();
    sodium_memzero(key, sizeof key);
    ok = CloseHandle(h) && ok;
    if (!ok) {
        DeleteFileA(tmp.c_str());
        return failed("WriteFile", path, err);
    }
    // Without --force the new key takes the name only if it is still free.
    DWORD flags = MOVEFILE_WRITE_THROUGH | (force ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExA(tmp.c_str(), path, flags)) {
        err = GetLastError();
        DeleteFileA(tmp.c_str());
        if (!force && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS))
            return exists(path);
        return failed("MoveFileEx", path, err);
    }
    printf("vekapid: created the cluster key %s (its owner alone may read it); copy this file to every server of "
           "the cluster and restart their vekapid\n",
           path);
    return GENKEY_OK;
}
