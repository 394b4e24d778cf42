// The administrator check, the user id and the terminal on Linux.

#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_services_os.h"

// Membership of sudo or wheel does not count: that is the Linux form of an
// administrator without elevation.
bool pfspec_os_is_admin() { return geteuid() == 0; }

unsigned pfspec_user_id() { return static_cast<unsigned>(geteuid()); }

bool pfspec_os_is_terminal(FILE *stream)
{
    int fd = fileno(stream);
    return fd >= 0 && isatty(fd) == 1;
}

int32_t pfspec_os_terminal_columns(FILE *stream)
{
    struct winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

// A Linux terminal reads the codes as they come.
bool pfspec_os_terminal_color(FILE *) { return true; }
