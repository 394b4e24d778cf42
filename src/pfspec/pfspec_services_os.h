// What the shared platform services ask of the system: pfspec_services.cpp
// asks pfspec_services_linux.cpp on Linux and win/pfspec_services.cpp on
// Windows; pfspec_env.cpp asks the zone files of each (pfspec_tz.cpp,
// win/pfspec_tz.cpp). Only the platform services' own sources include it.
#pragma once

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
