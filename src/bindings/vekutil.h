// Utility library of the cluster: installation path, host name, named
// mutexes and the cluster registry.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "veklog.h"

constexpr int VEKUTIL_ERROR_ALREADY_EXISTS = 183;

// VEK_INSTALL_PATH wins when it names an existing directory; otherwise the
// fixed default must exist. Returns non-zero on success, 0 with errno set:
// EINVAL for a null or empty buffer, ERANGE when the path does not fit,
// ENOENT or ENOTDIR when no installation directory exists.
int VekutilGetInstallPath(char *buf, size_t size);
// VEK_HOSTNAME wins when it is set and not empty. The flag and the log handle
// are accepted for the callers' sake and change nothing here. Returns 0 on
// success, else an errno value: EINVAL for a null or empty buffer, ERANGE when
// the name does not fit whole, or the error of gethostname(2).
int VekutilGetHostName(char *buf, size_t size, int flag, VEKLOG_HANDLE log);

// Named mutex, held while any process keeps a handle to it. Names with the
// "Global\" prefix are one per installation, others one per user id.
struct vekutil_mutex;
// Creates or opens the named mutex. The flag is accepted for the callers'
// sake; ownership means nothing for a mutex that is never waited on. Returns
// a handle with vekutil_last_error() 0 when no other handle existed, or
// VEKUTIL_ERROR_ALREADY_EXISTS when one did (another process or this one),
// or when another creator of the name has been inside its creation for more
// than 2 s (a process stopped there; creating never waits longer).
// Returns null on failure with an errno value in vekutil_last_error():
// EINVAL for a null or empty name or a lock path that is no regular file,
// ENAMETOOLONG for a name too long, ELOOP for a symbolic link planted in
// place of a lock file, EPERM for a per-user directory of another owner.
vekutil_mutex *VekutilCreateMutex(int flag, const char *name);
int vekutil_last_error();
// Drops the handle: its shared lock goes with the descriptor. Null is
// accepted and ignored.
void VekutilCloseMutex(vekutil_mutex *mutex);
// Detail call: the pid of a live process other than the caller that holds a
// handle to the named mutex, so that a refusal can name who holds it. The
// first creator of a mutex records its pid in the lock file, and the kernel's
// list of file locks (/proc/locks) tells which processes hold it now: the
// recorded pid when it is among them, else one of them. A holder that died
// holds nothing and is never reported, even when its pid is still recorded.
// Without /proc/locks the recorded pid is reported while a process of that
// pid lives. With no holder, a creator stuck inside its creation is
// reported. 0 when nobody else holds the mutex or the holder cannot be told
// (a null or malformed name, no lock file, a file that cannot be read).
// Creates nothing and changes no lock.
pid_t vekutil_mutex_holder(const char *name);

// Registry: the value of section S and name N is the file
// <install>/registry/S/N, replaced atomically. Section and name must be plain
// file names (no "/", not "." or "..", not starting with "."). Results are 0
// or an errno value.
int reg_init(const char *module);
// Stores the text in value (up to its NUL, at most size bytes) as the value
// of section and name, replacing any older value atomically. The type and the
// flags are accepted for the callers' sake and change nothing. Returns 0, or
// an errno value: EINVAL for a missing value, a negative size or a section or
// name that is not a plain name; the error of the failed step otherwise, in
// which case the old value stays as it was.
int reg_set(const char *section, const char *name, int type, int size,
            const char *value, int flags);
// Reads the value of section and name into buf, NUL-terminated. Returns 0, or
// an errno value: EINVAL for bad arguments, ENOENT for a missing value, ERANGE
// when the text and its NUL do not fit in size bytes (buf then holds the empty
// text), EFBIG for a value that is no registry text.
int reg_get(const char *section, const char *name, char *buf, size_t size);
// Nothing to release; kept for the callers' symmetry. 0, or EINVAL for a
// missing module name.
int reg_term(const char *module);
// Detail call: the full path of the file that holds the value of section and
// name (<install>/registry/S/N), for messages; touches nothing. 0, or an
// errno value: EINVAL for names reg_set would refuse or a null or empty
// buffer, ERANGE when the path does not fit, or the error of finding the
// installation directory.
int reg_value_path(const char *section, const char *name, char *buf, size_t size);
