// What the shared platform services ask of the system: pfspec_services.cpp
// asks pfspec_services_linux.cpp on Linux and win/pfspec_services.cpp on
// Windows; pfspec_env.cpp asks the zone files of each (pfspec_tz.cpp,
// win/pfspec_tz.cpp), which in turn read zone files through the shared
// pfspec_tzfile.cpp, and pfspec_terminal.cpp the terminal's calls of the
// same two files. Only the platform services' own sources include it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The separator of a path's components.
#ifdef _WIN32
constexpr char PFSPEC_PATH_SEPARATOR = '\\';
#else
constexpr char PFSPEC_PATH_SEPARATOR = '/';
#endif

// True when the process runs with an administrator's rights in effect.
bool pfspec_os_is_admin();

// The process environment as the C runtime keeps it ("NAME=value"
// entries, null after the last): environ, or _environ on Windows.
char **pfspec_os_environment();

// Whether stream is a terminal (a console on Windows), and the width the
// terminal gives, 0 when it gives none.
bool pfspec_os_is_terminal(FILE *stream);
int32_t pfspec_os_terminal_columns(FILE *stream);
// Makes the terminal of stream read colour codes: true when it does.
bool pfspec_os_terminal_color(FILE *stream);

// ---- given by pfspec_tzfile.cpp to the zones of each system ----

// What pfspec_tz_file_read found at a zone's path.
enum class pfspec_tz_file {
    zone,     // a whole zone file, in *data
    none,     // no file to read there (nothing, a folder), or one that is no zone file at all
    refused,  // a file the conversions must not read: *why says why, for people
};
// Reads the zone file at path whole, reached by the export's walk (every
// link on the way judged by its rule, a regular file at the end), and
// checks it whole (base_tz_check_tzif; with leap_seconds false, files with
// leap seconds are refused too, for conversions that do not count them).
// What the conversions read must come from *data, never from the path
// again, which someone could have changed since.
pfspec_tz_file pfspec_tz_file_read(const char *path, bool leap_seconds, std::vector<unsigned char> *data,
                                   std::string *why);
