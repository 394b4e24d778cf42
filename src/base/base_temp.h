// The temporary files through which a writer replaces a file (the
// registry's values, the exports): how they are named after their writer,
// and the sweep that removes those whose writer died before renaming them.
// The names and the judgment of a writer are the same on every system;
// listing a folder, asking after a process and removing a file are each
// system's (base_linux.cpp, base_win.cpp: the base_os_ calls below).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The highest pid the system gives out: Linux's are ints, Windows' DWORDs.
#ifdef _WIN32
constexpr long long BASE_OS_PID_MAX = 0xFFFFFFFFll;
#else
constexpr long long BASE_OS_PID_MAX = 0x7FFFFFFFll;
#endif

// How a writer names its temporary files in a folder: prefix, then "P.S.N"
// (its pid, its start in the system's own units, a number of its own), then
// suffix.
struct base_temp_form {
    const char *prefix;
    const char *suffix;
};

// The next name of form for the calling process, with its own number n, into
// out; false (out empty) when it does not fit in size bytes.
bool base_temp_name(char *out, size_t size, base_temp_form form, unsigned n);

// Reads "P.S.N" (fields 3) or "P.N" (fields 2) between form's prefix and
// suffix in name; false for any other name.
bool base_temp_parse(const char *name, base_temp_form form, int fields, long long *pid, unsigned long long *start);

// The folder a sweep looks in: a descriptor of it on Linux, its path (ending
// in its separator, or empty for the current folder) on Windows.
#ifdef _WIN32
using base_temp_folder = std::wstring;
#else
using base_temp_folder = int;
#endif

// Called with the name of each file the sweep removed and the pid of the
// writer that left it.
using base_sweep_report = std::function<void(const char *name, long long pid)>;

// Removes from folder the temporary files of form that writers left when
// they died before renaming them: plain files of the calling user whose
// writer (pid and start) is certainly gone. The calling process's own files
// and those of live writers stay, as does anything that only looks alike (a
// link, a folder, another user's file). When pid_only is given, its names
// "P.N" come from writers that put no start in them: those are judged by
// the pid alone, so they stay while any process has that pid. Best effort:
// what cannot be listed or removed waits for a later sweep. removed (when
// set) hears of each removal.
void base_sweep_temporaries(const base_temp_folder &folder, base_temp_form form, const base_temp_form *pid_only,
                            const base_sweep_report &removed);

// ---- what each system gives (base_linux.cpp, base_win.cpp) -----------------

// The calling process's pid and start as temporary names carry them.
long long base_os_own_pid();
unsigned long long base_os_own_start();
// True unless the writer (pid, *start) is certainly gone; with start null
// (a name without one), unless no process has the pid.
bool base_os_writer_alive(long long pid, const unsigned long long *start);
// Calls each with the name of every entry of folder (the system may leave
// out what certainly is no file, such as a link); false when the folder
// cannot be listed.
bool base_os_each_entry(const base_temp_folder &folder, const std::function<void(const char *name)> &each);
// Removes name from folder when it is a plain file of the calling user,
// judged so that nothing put in its place meanwhile is removed: true when
// removed.
bool base_os_remove_own(const base_temp_folder &folder, const char *name);
