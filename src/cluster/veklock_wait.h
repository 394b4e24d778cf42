// Bounded waits of the cluster layer on Linux: a lock another process holds
// is waited for up to its bound (veklock_bound.h), never for ever, so that a
// holder that is stopped or stuck cannot stall every later run. Only the
// layer's own sources include it.
#pragma once

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/file.h>

#include "cluster/veklock_bound.h"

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
