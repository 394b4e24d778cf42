// What the Windows platform layer and the Windows cluster libraries both
// ask of the system about owners: who counts as the caller when a file's
// owner is judged, and whether an access list lets anyone else in. The twin
// of base_posix on Windows, below both layers, since the cluster libraries
// do not link the platform layer.
#pragma once

#include <cstddef>
#include <string>

#include <windows.h>

// True when owner is the caller: the user of the process token, or, for an
// elevated administrator (the Administrators group enabled in the token),
// BUILTIN\Administrators, which owns the files such a process makes.
bool base_win_owner_is_caller(PSID owner);

// True when owner is the system itself (LocalSystem) or
// BUILTIN\Administrators: the owners whose links everyone may follow, as
// root's are on other systems.
bool base_win_owner_is_system(PSID owner);

// The SID as text ("S-1-5-32-544"), for messages; "?" when it cannot be
// written.
std::string base_win_sid_text(PSID sid);

// True when the access list lets a SID other than owner, the caller, the
// system and the Administrators read or write: a null list (everyone), or an
// allowing entry for anyone else with read or write rights.
bool base_win_acl_open(PACL dacl, PSID owner);

// A path of the ANSI code page as UTF-16, for the wide calls; empty when it
// cannot be converted.
std::wstring base_win_wide(const char *text);
