// Bounded waits of the cluster layer: a lock another process holds is waited
// for up to a fixed time, never for ever, so that a holder that is stopped or
// stuck cannot stall every later run. Only the layer's own sources include it.
#pragma once

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/file.h>

// How long the layer waits for the node manager's shared memory (its file
// lock and its state mutex), held by others only for a few reads and writes.
constexpr int VEKLOCK_SHMNM_WAIT_MS = 5000;
// How long a trace-log line waits for the rotation lock, held by other
// writers for one write or one rotation.
constexpr int VEKLOCK_LOG_WAIT_MS = 2000;
// How long a named mutex's creator waits for the creation lock, held by
// another creator for a few system calls.
constexpr int VEKLOCK_MUTEX_WAIT_MS = 2000;

// The monotonic clock wait_ms from now.
inline timespec veklock_deadline(int wait_ms)
{
    timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

// flock(fd, op) (LOCK_SH or LOCK_EX) waiting at most wait_ms: 0, or -1 with
// errno, EWOULDBLOCK when the lock was still held at the end. flock(2) has
// no time-out of its own, so the lock is tried without blocking in steps
// that grow from 1 ms to 50 ms.
inline int veklock_flock_within(int fd, int op, int wait_ms)
{
    const timespec until = veklock_deadline(wait_ms);
    long step_ns = 1000000L;
    for (;;) {
        if (flock(fd, op | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return -1;
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) {
            errno = EWOULDBLOCK;
            return -1;
        }
        timespec pause {0, step_ns};
        nanosleep(&pause, nullptr);
        if (step_ns < 50000000L)
            step_ns *= 2;
    }
}
