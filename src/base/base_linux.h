// What more than one layer needs of Linux, below all of them: what is known
// of another process (through /proc). It is also the Linux side of the
// sweep of writers' temporary files (base_temp.h). It includes nothing of
// the project, and nothing in it knows whose files it names.
#pragma once

#include <cstddef>

// ---- processes --------------------------------------------------------------

// What the system tells of a process that exists.
struct base_process_info {
    // When it started, in the system's own units (clock ticks since boot):
    // a pid that is used again belongs to a process with another start.
    unsigned long long start = 0;
    // It has ended and only waits for its parent to collect it.
    bool ended = false;
    // Its controlling terminal in the kernel's encoding of a device number
    // (major in bits 8-19, minor in bits 0-7 and 20-31); 0 without one.
    unsigned long long tty = 0;
};

// Fills *info for process pid. False when there is no such process or the
// system cannot say (no /proc), *info then untouched.
bool base_process_lookup(long pid, base_process_info *info);

// The start of the calling process as base_process_lookup gives it; 0 when
// the system cannot say. Asked once per process, again in a forked child.
unsigned long long base_own_start();
