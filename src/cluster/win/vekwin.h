// What the Windows implementation of the cluster libraries shares: the
// installation's suffix of named objects and local time through the zone
// reader. The handle owner, the error map and the look at other processes
// are base_win's, shared with the platform layer. Private to src/cluster/win.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <windows.h>

#include "base/base_win.h"

// Writes into out the name of a kernel object of this installation:
// "vek.", 16 hex digits of a hash of the installation's full path (so that
// installations side by side, as the tests make them, never share an
// object), ".", then name with every byte but letters, digits, "_" and "-"
// written as "%XX". Names with the "Global\" prefix keep it. False, with
// errno, when there is no installation or the name does not fit.
bool vekwin_object_name(const char *name, char *out, size_t size);

// The local time of t (seconds since 1970) in the zone of TZ, read through
// the zone files of the installation (share\zoneinfo, or TZDIR): the
// process's one zone of base_win_zone.
bool vekwin_localtime(int64_t t, struct tm *out);
