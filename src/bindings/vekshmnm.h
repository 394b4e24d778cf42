// The node manager's shared memory (vekshmnm) and notice semaphore (veksem).
// Both live in one file, <install>/run/shmnm, mapped shared by every process
// that attaches. One process attaches once for the state calls
// (shmnm_attach) and once for the notice calls (sem_attach); the mapping
// stays until both are detached. Not meant for use from several threads of
// one process at once.
#pragma once

#include <sys/types.h>

constexpr int SHMNM_MAX_FLAGS = 256;

enum : int {
    SHMNM_OK = 0,
    SHMNM_ERR_PARAM = 1,         // null pointer or a count out of range
    SHMNM_ERR_NOT_ATTACHED = 2,  // the matching attach has not been made
    SHMNM_ERR_SYSTEM = 3,        // a system call failed; errno tells which
    SHMNM_ERR_FORMAT = 4,        // the file is truncated, foreign, of another
                                 // version or owner, or not a regular file
    SHMNM_ERR_LOCK = 5,          // the shared mutex cannot be taken
    SHMNM_ERR_BUSY = 6,          // another live node manager is registered
    SHMNM_ERR_NO_NM = 7,         // no live node manager is registered
    SHMNM_ERR_NOT_OWNER = 8,     // unregistering a pid that is not registered
    SHMNM_NO_DETAIL = 9,         // shmnm_get_last_failure: the last call succeeded
};

// Maps the shared memory, creating and initialising the file when it does
// not exist yet. A file that exists but is not ours is refused and left as
// it is. 0 on success.
int shmnm_attach();
int shmnm_detach();
// Reads the state and the first `count` flags into a caller array of
// `count` entries; entries beyond the stored count come back 0.
int shmnm_getnpsimu(int *state, int *flags, int count);
// Stores the state with `count` flags (0 to SHMNM_MAX_FLAGS).
int shmnm_setnpsimu(int state, const int *flags, int count);
// Like shmnm_getnpsimu, and also tells the stored count.
int shmnm_readnpsimu(int *state, int *count, int *flags, int capacity);

int sem_attach();
int sem_detach();
// Posts the notice and returns 0 when a live node manager is registered.
// Without one nothing is posted (a notice nobody waits for would only
// wake a later node manager for nothing) and SHMNM_ERR_NO_NM comes back.
int sem_set_nmnotice();

// For the node manager itself (shmnm_attach and sem_attach made).
// Registers pid; SHMNM_ERR_BUSY when another live node manager is
// registered. Pending notices are dropped: a starting node manager reads
// the state anyway.
int shmnm_register_nm(pid_t pid);
// Clears the registration when pid is the one registered.
int shmnm_unregister_nm(pid_t pid);
// The registered pid in *pid (0 when none or when it is no longer alive).
int shmnm_get_nm(pid_t *pid);
// Waits up to timeout_ms (below 0: without limit) for a notice: 0 got one,
// 1 timed out or interrupted by a signal, other values failures.
int sem_wait_nmnotice(int timeout_ms);

// ---- detail call: why the last call failed -------------------------------------
//
// Adds information for the person at the keyboard; it changes no result and
// no state.

constexpr int SHMNM_FAILURE_PATH = 4096;
constexpr int SHMNM_FAILURE_WHAT = 256;

struct shmnm_failure {
    // Full path of the shared-memory file (<install>/run/shmnm); empty when
    // the installation directory could not be found.
    char path[SHMNM_FAILURE_PATH];
    // errno of the system call that failed; 0 when no system call did.
    int sys_errno;
    // What was wrong, for a reader, to follow the path and a colon: "it is
    // 100 bytes long, not 1176", "it belongs to uid 1000, not to uid 0", "it
    // is of version 2, not 1", "no node manager is registered", "the node
    // manager registered as pid 4711 is no longer running", "opening it
    // failed" (with sys_errno) and the like. Never empty when filled.
    char what[SHMNM_FAILURE_WHAT];
    // The result code of the failed call.
    int code;
};

// Tells why the most recent call of this library (vekshmnm and veksem)
// failed: SHMNM_OK with *out filled when it failed, SHMNM_NO_DETAIL with
// *out cleared when it succeeded or no call was made,
// SHMNM_ERR_PARAM for a null out. Each call replaces what the one before it
// left; this one changes nothing.
int shmnm_get_last_failure(shmnm_failure *out);
