// What the Windows platform layer and the Windows cluster libraries both
// ask of the system about owners: who counts as the caller when a file's
// owner is judged, and whether an access list lets anyone else in; and the
// naming and sweeping of the temporary files through which a writer
// replaces a file. The twin of base_posix on Windows, below both layers,
// since the cluster libraries do not link the platform layer.
#pragma once

#include <cstddef>
#include <functional>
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

// ---- temporary files of writers ---------------------------------------------

// How a writer names its temporary files in a folder: prefix, then "P.S.N"
// (its pid, its creation time, a number of its own), then suffix.
struct base_win_temp_form {
    const wchar_t *prefix;
    const wchar_t *suffix;
};

// The next name of form for the calling process, with its own number n.
std::wstring base_win_temp_name(base_win_temp_form form, unsigned n);

// Called with the name of each file the sweep removed and the pid of the
// writer that left it.
using base_win_sweep_report = std::function<void(const std::wstring &name, unsigned long pid)>;

// Removes from folder (a path ending in its separator, or empty for the
// current folder) the temporary files of form that writers left when they
// died before renaming them: plain files owned by the caller whose writer
// is certainly gone, that is no process has its pid any more, or the one
// that has it was created after the writer. A link or any other reparse
// point of that name is never followed nor removed, and neither are
// folders, other users' files, the files of live writers (the calling
// process's own included) and names that only look alike. Best effort: what
// cannot be listed or removed waits for a later sweep. removed (when set)
// hears of each removal.
void base_win_sweep_temporaries(const std::wstring &folder, base_win_temp_form form,
                                const base_win_sweep_report &removed);
