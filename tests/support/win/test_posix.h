// The few POSIX calls the portable unit tests make, for their Windows build
// (forced in by tests/CMakeLists.txt on Windows only). An empty value
// removes the variable on Windows: setenv("TZ", "", 1) cannot be told from
// unsetenv there.
#pragma once

#include <cerrno>
#include <cstdlib>

inline int setenv(const char *name, const char *value, int overwrite)
{
    if (!overwrite && getenv(name) != nullptr)
        return 0;
    int rc = _putenv_s(name, value);
    if (rc != 0)
        errno = rc;
    return rc == 0 ? 0 : -1;
}

inline int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

#include <ctime>

inline time_t timegm(struct tm *tm) { return static_cast<time_t>(_mkgmtime64(tm)); }
