// Utility library of the cluster: installation path, host name, named
// mutexes and the cluster registry.
#pragma once

#include <cstddef>

#include "veklog.h"

constexpr int VEKUTIL_ERROR_ALREADY_EXISTS = 183;

// Fills buf with VEK_INSTALL_PATH when it names a directory, else /opt/vek.
// Non-zero on success; 0 on failure with the reason in errno.
int VekutilGetInstallPath(char *buf, size_t size);
// Host name: VEK_HOSTNAME when set, else the machine's. 0 on success, else an
// errno value (ERANGE when it does not fit whole). flag and log are not used.
int VekutilGetHostName(char *buf, size_t size, int flag, VEKLOG_HANDLE log);

// Named mutex, held while any process keeps a handle to it. Names with the
// "Global\" prefix are one per installation, others one per user id.
// Returns a handle (also when the mutex already existed, then
// vekutil_last_error() is VEKUTIL_ERROR_ALREADY_EXISTS), or null with the
// reason in vekutil_last_error().
struct vekutil_mutex;
vekutil_mutex *VekutilCreateMutex(int flag, const char *name);
int vekutil_last_error();
void VekutilCloseMutex(vekutil_mutex *mutex);

// Registry: the value of section S and name N is the file
// <install>/registry/S/N, replaced atomically. Section and name must be plain
// file names (no "/", not "." or "..", not starting with "."). Results are 0
// or an errno value.
int reg_init(const char *module);
// Stores the text of value up to its NUL, at most size bytes (the size of the
// buffer). type and flags are not used.
int reg_set(const char *section, const char *name, int type, int size,
            const char *value, int flags);
// Reads the value into buf (NUL-terminated); 0 on success, ENOENT when there
// is none, ERANGE when it does not fit with its NUL.
int reg_get(const char *section, const char *name, char *buf, size_t size);
int reg_term(const char *module);
