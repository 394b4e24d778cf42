// The administrator check and the user id on Linux.

#include <sys/types.h>
#include <unistd.h>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_services_os.h"

// Membership of sudo or wheel does not count: that is the Linux form of an
// administrator without elevation.
bool pfspec_os_is_admin() { return geteuid() == 0; }

unsigned pfspec_user_id() { return static_cast<unsigned>(geteuid()); }
