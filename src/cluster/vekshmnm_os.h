// What the node manager's shared memory asks of the system it runs on.
//
// vekshmnm.cpp holds what is the same everywhere: the reference counts of
// the two attach calls, the argument checks, the reads and writes of the
// state under the lock, the registration of the node manager and the record
// of the last failure. The system's part (vekshmnm_linux.cpp, and
// win/vekshmnm.cpp on Windows) makes and maps the file, and owns the lock,
// the notice and the look at other processes. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/base_printf.h"
#include "vekshmnm.h"
#ifdef _WIN32
#include "cluster/win/vekshmnm_area.h"
#else
#include "cluster/vekshmnm_area.h"
#endif

// The registered node manager's pid as the layout stores it.
using shmnm_stored_pid = decltype(shmnm_area::nm_pid);

// Attempts to map or create the file before giving up on one that keeps
// disappearing in between.
constexpr int SHMNM_ATTACH_TRIES = 8;

// shmnm_os_lock: the lock is held, but its previous holder died holding it.
// Apart from every public code.
constexpr int SHMNM_LOCK_OWNER_DIED = -3;

// ---- given by vekshmnm.cpp to the system's part ----

// Records why the public call in progress fails, with sys_errno 0 when no
// system call failed, and gives code back. The first record of a call
// stands.
int shmnm_fail(int code, int sys_errno, const char *fmt, ...) BASE_PRINTF(3, 4);
// The file's path, shown with the failures of this and later calls.
void shmnm_note_path(const char *fmt, ...) BASE_PRINTF(1, 2);
// SHMNM_OK when a mapped file has our mark, version and layout size;
// otherwise the failure, recorded.
int shmnm_check_header(const shmnm_area *area);
// Replaces a state whose writer did not finish with the torn state.
void shmnm_tear_if_dirty(shmnm_area *area);

// ---- given by the system's part ----

// Maps the file (creating it when missing) into *out. Failures recorded.
int shmnm_os_map(shmnm_area **out);
// Drops the mapping and everything that came with it.
void shmnm_os_unmap(shmnm_area *area);
// Takes the lock within the bounded wait: SHMNM_OK, SHMNM_LOCK_OWNER_DIED
// (held; the caller repairs the state, then calls shmnm_os_lock_repaired),
// or a recorded failure.
int shmnm_os_lock(shmnm_area *area);
int shmnm_os_lock_repaired(shmnm_area *area);
void shmnm_os_unlock(shmnm_area *area);
// True when pid runs and is the process that registered at start.
bool shmnm_os_nm_alive(shmnm_stored_pid pid, uint64_t start);
// The start time of pid as the registration keeps it; 0 when unknown.
uint64_t shmnm_os_process_start(pid_t pid);
// Posts one notice: SHMNM_OK or a recorded failure.
int shmnm_os_post_notice(shmnm_area *area);
// Drops every notice posted so far.
void shmnm_os_drain_notices(shmnm_area *area);
// Waits for a notice: SHMNM_OK, 1 on time-out or signal, or a recorded
// failure.
int shmnm_os_wait_notice(shmnm_area *area, int timeout_ms);
