// What more than one layer needs of the operating system, below all of
// them: what is known of another process, and the naming and sweeping of
// the temporary files through which a writer replaces a file.
//
// This is the POSIX form (Linux: /proc); the interface names no POSIX type
// but the descriptor of a folder. It includes nothing of the project, and
// nothing in it knows whose files it names.
#pragma once

#include <cstddef>
#include <functional>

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

// ---- temporary files of writers ---------------------------------------------

// How a writer names its temporary files in a folder: prefix, then "P.S.N"
// (its pid, its start, a number of its own), then suffix.
struct base_temp_form {
    const char *prefix;
    const char *suffix;
};

// The next name of form for the calling process, with its own number n, into
// out; false (out empty) when it does not fit in size bytes.
bool base_temp_name(char *out, size_t size, base_temp_form form, unsigned n);

// Called with the name of each file the sweep removed and the pid of the
// writer that left it.
using base_sweep_report = std::function<void(const char *name, long pid)>;

// Removes from folder dirfd the temporary files of form that writers left
// when they died before renaming them: regular files of the calling user
// whose writer (pid and start) is certainly gone. The calling process's own
// files and those of live writers stay, as does anything that only looks
// alike. When pid_only is given, its names "P.N" come from writers that put
// no start in them: those are judged by the pid alone, so they stay while
// any process has that pid. Best effort: what cannot be listed or removed
// waits for a later sweep. removed (when set) hears of each removal.
void base_sweep_temporaries(int dirfd, base_temp_form form, const base_temp_form *pid_only,
                            const base_sweep_report &removed);
