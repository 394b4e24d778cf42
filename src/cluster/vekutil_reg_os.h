// What the cluster registry asks of the system it runs on.
//
// vekutil_reg.cpp holds what is the same everywhere: which section and
// value names are plain, the order of the atomic replacement (a temporary
// file named after its writer, written whole, synced, renamed over the
// value, the folder synced), the sweep of the temporaries that writers who
// died left behind, and the bounded read of a value. The system's part
// (vekutil_reg_linux.cpp, and win/vekutil_reg.cpp on Windows) opens,
// creates, writes, syncs and renames files. Private to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/base_temp.h"
#ifdef _WIN32
#include <string>
#else
#include "base/base.h"
#endif

#ifdef _WIN32
// The separator the registry's paths are joined with.
constexpr char VEKREG_OS_SEPARATOR = '\\';
// Characters a section or value name may not hold: a separator, or what the
// system refuses in a file name.
constexpr char VEKREG_OS_NAME_STOPS[] = "/\\:*?\"<>|";
// A section's folder, by its path.
struct vekreg_os_dir {
    std::string path;
};
#else
constexpr char VEKREG_OS_SEPARATOR = '/';
constexpr char VEKREG_OS_NAME_STOPS[] = "/";
// A section's folder, open, so that every name is looked up in that very
// folder.
struct vekreg_os_dir {
    base_fd fd;
};
#endif

// An open file of the system: a descriptor, or a HANDLE as its integer.
using vekreg_os_file = intptr_t;

// Opens the folder of section under <install>/registry, creating both
// when create is set; never through a link on Linux. 0 or an errno value
// (ENOENT when they do not exist and create is not set).
int vekreg_os_open_section(const char *install, const char *section, bool create, vekreg_os_dir *out);
// The same folder as the sweep of temporary files takes it.
base_temp_folder vekreg_os_sweep_folder(const vekreg_os_dir &dir);
// Creates name in dir for writing, only when no file has that name, never
// through a link and readable by its owner only: 0 and *out, EEXIST, or
// another errno value.
int vekreg_os_create(const vekreg_os_dir &dir, const char *name, vekreg_os_file *out);
// Writes len bytes whole, then syncs them to the disk; 0 or an errno value.
int vekreg_os_write_synced(vekreg_os_file f, const char *text, size_t len);
// Closes f: 0 or an errno value (a write that only fails then).
int vekreg_os_close(vekreg_os_file f);
// Renames from over to within dir, replacing it in one step, and makes the
// rename last through a crash: 0 or an errno value.
int vekreg_os_replace(const vekreg_os_dir &dir, const char *from, const char *to);
// Removes name from dir; best effort.
void vekreg_os_remove(const vekreg_os_dir &dir, const char *name);
// Opens the value name of dir for reading without following a link, and
// tells whether it is a plain file and its size: 0 or an errno value.
int vekreg_os_open_value(const vekreg_os_dir &dir, const char *name, vekreg_os_file *out, bool *plain,
                         unsigned long long *size);
// Reads at most want bytes into buf: 0 with *got (0 at the end), or an
// errno value.
int vekreg_os_read(vekreg_os_file f, char *buf, size_t want, size_t *got);
