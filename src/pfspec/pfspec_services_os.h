// What the platform services of pfspec_services.cpp ask of the system:
// pfspec_services_posix.cpp on POSIX systems, win/pfspec_services.cpp on
// Windows. Only the services' own sources include it.
#pragma once

// The separator of a path's components.
#ifdef _WIN32
constexpr char PFSPEC_PATH_SEPARATOR = '\\';
#else
constexpr char PFSPEC_PATH_SEPARATOR = '/';
#endif

// True when the process runs with an administrator's rights in effect.
bool pfspec_os_is_admin();
