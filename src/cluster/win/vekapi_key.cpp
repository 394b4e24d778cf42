// The cluster key's file on Windows: a plain file, never reached through a
// link (a reparse point), owned by the user who reads it (or, for an
// elevated administrator, by the Administrators, who own what such a process
// makes), whose access list lets nobody else read or write it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sodium.h>
#include <string>

#include <aclapi.h>
#include <windows.h>

#include "base/base_win.h"
#include "cluster/vekapi_proto.h"
#include "cluster/win/vekwin.h"

// Reads the cluster key from path into key->bytes and returns VEKAPI_KEY_OK only once each check
// has passed. The path is opened once, and the tests of attributes, owner, access list and size,
// then the read itself, all use that one handle, so they judge the same file even if the path
// changes meanwhile. The bytes gather in a local buffer and reach the caller last, so a failure
// leaves a non-null key all zero. Each failure has its own code, and the order of the tests
// decides which one a file with several faults gets.
int vekapi_key_load(const char *path, vekapi_key *key, char *reason, size_t reason_size)
{
    // Cleared before the null key test, because that return writes no message and the caller would
    // otherwise read stale text.
    if (reason != nullptr && reason_size > 0)
        reason[0] = '\0';
    if (key == nullptr)
        return VEKAPI_KEY_NO_PATH;
    // Wiped ahead of the path test, so that even an empty path leaves no earlier key behind.
    sodium_memzero(key->bytes, sizeof key->bytes);
    if (path == nullptr || *path == '\0')
        return vekapi_key_failure(VEKAPI_KEY_NO_PATH, reason, reason_size,
                                  "no installation directory holds the cluster key %s", VEKAPI_KEY_FILE);

    // Sharing for reading only makes the open fail while another process holds the file open for
    // writing, and keeps new writers out until the handle closes. READ_CONTROL is what lets
    // GetSecurityInfo read the owner and list below. Backup semantics let a folder open, so that
    // it is reported as VEKAPI_KEY_NOT_FILE, not as unreadable.
    std::wstring wide = base_win_wide(path);
    // The link itself is opened, never what it points to.
    base_win_handle file(CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        DWORD err = GetLastError();
        // Other errors, such as a denied access or a sharing violation, mean that something may be
        // there, so they are not reported as a missing key.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return vekapi_key_failure(VEKAPI_KEY_MISSING, reason, reason_size,
                                      "the cluster key %s is missing; create it with vekapid --genkey and copy it "
                                      "to every server",
                                      path);
        return vekapi_key_failure(VEKAPI_KEY_UNREADABLE, reason, reason_size,
                                  "the cluster key %s cannot be opened (%s); make it a file of the user who runs "
                                  "the command, closed to everyone else",
                                  path, strerror(base_win_errno(err)));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
        return vekapi_key_failure(VEKAPI_KEY_UNREADABLE, reason, reason_size, "the cluster key %s cannot be read (%s)",
                                  path, strerror(base_win_errno(GetLastError())));
    // Tested before the directory bit, since a link to a folder carries both attributes and would
    // otherwise be reported as VEKAPI_KEY_NOT_FILE.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return vekapi_key_failure(VEKAPI_KEY_LINK, reason, reason_size,
                                  "the cluster key %s is a symbolic link, which is never followed; put the key "
                                  "file itself there",
                                  path);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file.get()) != FILE_TYPE_DISK)
        return vekapi_key_failure(VEKAPI_KEY_NOT_FILE, reason, reason_size,
                                  "the cluster key %s is not a regular file; remove it and copy the cluster's key "
                                  "file there, or create one with vekapid --genkey",
                                  path);

    // After the call owner and dacl point into sd, so only sd is freed and neither may be used
    // after that.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD err = GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &sd);
    if (err != ERROR_SUCCESS)
        return vekapi_key_failure(VEKAPI_KEY_UNREADABLE, reason, reason_size,
                                  "the owner and access list of the cluster key %s cannot be read (%s)", path,
                                  strerror(base_win_errno(err)));
    bool mine = base_win_owner_is_caller(owner);
    bool open = base_win_acl_open(dacl, owner);
    std::string owner_text = base_win_sid_text(owner);
    LocalFree(sd);
    // Tested before the owner, so a file that fails both is reported as open, with the advice to
    // make a new key.
    if (open)
        return vekapi_key_failure(VEKAPI_KEY_OPEN, reason, reason_size,
                                  "the cluster key %s is open to other users (its access list lets others read or "
                                  "write it); leave its owner alone in the list (icacls %s /inheritance:r /grant:r "
                                  "%%USERNAME%%:F), and make a new key with vekapid --genkey --force for every "
                                  "server if others may have read it",
                                  path, path);
    if (!mine)
        return vekapi_key_failure(VEKAPI_KEY_OWNER, reason, reason_size,
                                  "the cluster key %s belongs to %s, not to the user who uses it; take it over "
                                  "(icacls %s /setowner %%USERNAME%%)",
                                  path, owner_text.c_str(), path);
    // Widened before the shift, as a DWORD has only 32 bits: high 1 and low 5 give 4294967301, not
    // 5.
    unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size != VEKAPI_KEY_BYTES)
        return vekapi_key_failure(VEKAPI_KEY_SIZE, reason, reason_size,
                                  "the cluster key %s holds %llu bytes, not %zu; create a new key with vekapid "
                                  "--genkey --force and copy it to every server",
                                  path, size, VEKAPI_KEY_BYTES);

    // Exactly the bytes of the key and then the end: a file that grew since
    // it was measured is not taken half.
    unsigned char buf[VEKAPI_KEY_BYTES + 1];
    DWORD got = 0;
    DWORD total = 0;
    // One read may return less than asked, so it repeats until the end of the file or a full
    // buffer. The spare byte shows excess: a file one byte too long ends with total at
    // VEKAPI_KEY_BYTES + 1.
    while (total < sizeof buf) {
        if (!ReadFile(file.get(), buf + total, static_cast<DWORD>(sizeof buf - total), &got, nullptr)) {
            // The error is taken before the wipe, since later calls may overwrite it.
            int e = base_win_errno(GetLastError());
            sodium_memzero(buf, sizeof buf);
            return vekapi_key_failure(VEKAPI_KEY_UNREADABLE, reason, reason_size,
                                      "the cluster key %s cannot be read (%s)", path, strerror(e));
        }
        if (got == 0)
            break;
        total += got;
    }
    if (total != VEKAPI_KEY_BYTES) {
        sodium_memzero(buf, sizeof buf);
        return vekapi_key_failure(VEKAPI_KEY_SIZE, reason, reason_size,
                                  "the cluster key %s changed while it was read; copy the cluster's key file there "
                                  "again",
                                  path);
    }
    memcpy(key->bytes, buf, VEKAPI_KEY_BYTES);
    // sodium_memzero is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    sodium_memzero(buf, sizeof buf);
    return VEKAPI_KEY_OK;
}
