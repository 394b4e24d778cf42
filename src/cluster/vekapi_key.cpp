// The cluster key's file on POSIX: a regular file, never reached through a
// symbolic link, of the user who reads it, with no access for group or
// others.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "cluster/vekapi_proto.h"

// Loads the key in stages: open the path, check the open file's type, mode, owner and size, read
// it into a local buffer, and only then fill the caller's key. The order means that a failure at
// any stage leaves the key zeroed, with a code for the kind of failure and, when the caller gave a
// buffer, a sentence for the operator.
int vekapi_key_load(const char *path, vekapi_key *key, char *reason, size_t reason_size)
{
    // Emptied first, so a successful load, or a null key, never leaves an older message to be
    // read.
    if (reason != nullptr && reason_size > 0)
        reason[0] = '\0';
    if (key == nullptr)
        return VEKAPI_KEY_NO_PATH;
    // Wiped before the first check, so a caller that ignores the result cannot go on with a key
    // from an earlier load.
    sodium_memzero(key->bytes, sizeof key->bytes);
    if (path == nullptr || *path == '\0')
        return vekapi_key_failure(VEKAPI_KEY_NO_PATH, reason, reason_size,
                           "no installation directory holds the cluster key %s", VEKAPI_KEY_FILE);

    // O_NONBLOCK: a FIFO planted there must not hang the reader; it is
    // refused below as no regular file.
    base_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved at once, since later library calls may change errno before the message is built.
        int err = errno;
        if (err == ENOENT)
            return vekapi_key_failure(VEKAPI_KEY_MISSING, reason, reason_size,
                               "the cluster key %s is missing; create it with vekapid --genkey and copy it to "
                               "every server",
                               path);
        // O_NOFOLLOW makes open fail with ELOOP when the last component of the path is a symbolic
        // link.
        if (err == ELOOP)
            return vekapi_key_failure(VEKAPI_KEY_LINK, reason, reason_size,
                               "the cluster key %s is a symbolic link, which is never followed; put the key file "
                               "itself there (mode 0600)",
                               path);
        return vekapi_key_failure(VEKAPI_KEY_UNREADABLE, reason, reason_size,
                           "the cluster key %s cannot be opened (%s); make it a file of uid %u with mode 0600", path,
                           strerror(err), static_cast<unsigned>(geteuid()));
    }
    // Asks the descriptor, not the path: the file checked here is the one read below, even if the
    // path is replaced in between.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return vekapi_key_failure(VEKAPI_KEY_UNREADABLE, reason, reason_size, "the cluster key %s cannot be read (%s)",
                           path, strerror(errno));
    if (!S_ISREG(st.st_mode))
        return vekapi_key_failure(VEKAPI_KEY_NOT_FILE, reason, reason_size,
                           "the cluster key %s is not a regular file; remove it and copy the cluster's key file "
                           "there, or create one with vekapid --genkey",
                           path);
    // The message shows the set-id and sticky bits too, but the decision rests on the group and
    // other bits alone.
    unsigned perms = static_cast<unsigned>(st.st_mode & 07777);
    if ((st.st_mode & 077) != 0) {
        // The widest exposure is named first: 0644 gives "readable by others", 0640 "readable by
        // its group", and 0620, which grants writing but no reading, falls to the last wording.
        const char *what = (st.st_mode & 004) != 0   ? "readable by others"
                           : (st.st_mode & 040) != 0 ? "readable by its group"
                                                     : "open to its group or others";
        return vekapi_key_failure(VEKAPI_KEY_OPEN, reason, reason_size,
                           "the cluster key %s is %s (mode %04o); run chmod 600 %s, and make a new key with "
                           "vekapid --genkey --force for every server if others may have read it",
                           path, what, perms, path);
    }
    // The effective uid counts, and root gets no exception: a process running as uid 0 refuses a
    // key file owned by another user.
    if (st.st_uid != geteuid())
        return vekapi_key_failure(VEKAPI_KEY_OWNER, reason, reason_size,
                           "the cluster key %s belongs to uid %u, not to uid %u that uses it; run chown %u %s", path,
                           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()),
                           static_cast<unsigned>(geteuid()), path);
    // Refuses a file of the wrong size, an empty one included, before a byte of it is read.
    if (st.st_size != static_cast<off_t>(VEKAPI_KEY_BYTES))
        return vekapi_key_failure(VEKAPI_KEY_SIZE, reason, reason_size,
                           "the cluster key %s holds %lld bytes, not %zu; create a new key with vekapid --genkey "
                           "--force and copy it to every server",
                           path, static_cast<long long>(st.st_size), VEKAPI_KEY_BYTES);

    // Exactly the bytes of the key and then the end: a file that grew since
    // fstat is not taken half.
    unsigned char buf[VEKAPI_KEY_BYTES + 1];
    size_t got = 0;
    if (!base_read_all(fd.get(), buf, sizeof buf, &got)) {
        int err = errno;
        sodium_memzero(buf, sizeof buf);
        return vekapi_key_failure(VEKAPI_KEY_UNREADABLE, reason, reason_size, "the cluster key %s cannot be read (%s)", path,
                           strerror(err));
    }
    // The buffer has one byte more than a key, so a file that grew gives VEKAPI_KEY_BYTES + 1 and
    // one that shrank gives fewer; both are refused.
    if (got != VEKAPI_KEY_BYTES) {
        sodium_memzero(buf, sizeof buf);
        return vekapi_key_failure(VEKAPI_KEY_SIZE, reason, reason_size,
                           "the cluster key %s changed while it was read; copy the cluster's key file there again",
                           path);
    }
    memcpy(key->bytes, buf, VEKAPI_KEY_BYTES);
    // sodium_memzero rather than memset, which the compiler may drop for a buffer that is not used
    // again.
    sodium_memzero(buf, sizeof buf);
    return VEKAPI_KEY_OK;
}
