// What the trace log asks of the system it runs on.
//
// veklog.cpp holds what is the same everywhere: the line and its escaping,
// the cut of an overlong line, the level filter, when the file is rotated,
// and the bounded wait for the rotation lock with what happens once the
// bound has passed. The system's part (veklog_linux.cpp, and win/veklog.cpp
// on Windows) opens, writes, renames and locks files and tells the time.
// Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// An open file of the system: a descriptor, or a HANDLE as its integer.
// VEKLOG_OS_NONE (-1, which INVALID_HANDLE_VALUE also is) is none.
using veklog_os_file = intptr_t;
constexpr veklog_os_file VEKLOG_OS_NONE = -1;

#ifdef _WIN32
// The separator the log's paths are joined with.
constexpr char VEKLOG_OS_SEPARATOR = '\\';
// What ends a line: text files end their lines with CR LF here.
constexpr char VEKLOG_OS_EOL[] = "\r\n";
// Characters a module name may not hold, since it becomes a file name.
constexpr char VEKLOG_OS_NAME_STOPS[] = "/\\:";
// The characters after which a source path's last name begins.
constexpr char VEKLOG_OS_SOURCE_SEPARATORS[] = "/\\";
#else
constexpr char VEKLOG_OS_SEPARATOR = '/';
constexpr char VEKLOG_OS_EOL[] = "\n";
constexpr char VEKLOG_OS_NAME_STOPS[] = "/";
constexpr char VEKLOG_OS_SOURCE_SEPARATORS[] = "/";
#endif

// Creates the folder dir unless it exists: 0 or an errno value.
int veklog_os_make_dir(const std::string &dir);
// Opens (creating) the log file at path for appending only, never through a
// link, shared so that another process may rename it away: 0 and *out, or
// an errno value.
int veklog_os_open_log(const std::string &path, veklog_os_file *out);
// Opens (creating) the companion file whose lock serialises rotations.
int veklog_os_open_lock(const std::string &path, veklog_os_file *out);
// Closes f: 0 or an errno value.
int veklog_os_close(veklog_os_file f);
// True when the file at path is the one f has open; *size is then, and
// when the file at path can be looked at otherwise too, its size (else 0).
bool veklog_os_is_current(veklog_os_file f, const std::string &path, long long *size);
// The size of the file f has open, 0 when it cannot be told.
long long veklog_os_size(veklog_os_file f);
// Renames from to to, replacing to: true on success.
bool veklog_os_rename(const std::string &from, const std::string &to);
// One write of len bytes at the end of the file: a line goes out whole.
void veklog_os_append(veklog_os_file f, const char *line, size_t len);
// Tries the exclusive lock of lock without waiting: 0 locked, 1 held by
// another, -1 failed. unlock drops it.
int veklog_os_try_lock(veklog_os_file lock);
void veklog_os_unlock(veklog_os_file lock);
// The calling process's id.
long veklog_os_pid();
// The wall clock in the process's zone, and its milliseconds.
void veklog_os_now(struct tm *local, int *ms);
// The error state a caller may read right after a line is written (errno,
// and the system's own last error where there is one), kept across it.
struct veklog_os_errors {
    int err;
    unsigned long system;
};
veklog_os_errors veklog_os_errors_keep();
void veklog_os_errors_put_back(const veklog_os_errors &kept);
