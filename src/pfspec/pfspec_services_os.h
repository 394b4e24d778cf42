// What the shared platform services ask of the system: pfspec_services.cpp
// asks pfspec_services_linux.cpp on Linux and win/pfspec_services.cpp on
// Windows; pfspec_env.cpp asks the zone files of each (pfspec_tz.cpp,
// win/pfspec_tz.cpp), and pfspec_terminal.cpp the terminal's calls of the
// same two files. Only the platform services' own sources include it.
#pragma once

#include <cstdint>
#include <cstdio>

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
