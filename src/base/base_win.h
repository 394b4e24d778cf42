// What the Windows platform layer and the Windows cluster libraries both
// ask of the system: the owner of a handle, the one map from the system's
// error codes to errno values, whether a process lives, the process's zone
// through the zone reader, who counts as the caller when a file's owner is
// judged and whether an access list lets anyone else in. It is also the
// Windows side of the sweep of writers' temporary files (base_temp.h).
// The twin of base_linux on Windows, below both layers, since the cluster
// libraries do not link the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <windows.h>

#include "base/base_tzif.h"

// Owner of a kernel handle; closes it unless released. Null and
// INVALID_HANDLE_VALUE both mean none.
class base_win_handle {
public:
    base_win_handle() = default;
    explicit base_win_handle(HANDLE h) : h_(h) {}
    ~base_win_handle() { reset(); }
    base_win_handle(base_win_handle &&other) noexcept : h_(other.release()) {}
    base_win_handle &operator=(base_win_handle &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    base_win_handle(const base_win_handle &) = delete;
    base_win_handle &operator=(const base_win_handle &) = delete;

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release()
    {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr)
    {
        if (valid())
            CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// The errno value of a Windows error code of a file, pipe or object call:
// the one map of both layers, so that a code means the same wherever it is
// met (a closed pipe is EPIPE, which the frame tells from other write
// errors). Codes it does not name are EIO.
int base_win_errno(DWORD err);

// True when pid is a running process; with start non-zero, also one that
// was not created after start (the creation time of GetProcessTimes, in
// 100 ns units), so that a reused pid does not count. A process that exists
// but cannot be opened (another user's) counts as running: only the
// system's answer that there is no such process says it is gone.
bool base_win_process_alive(DWORD pid, unsigned long long start);
// The creation time of a process, 0 when it cannot be read.
unsigned long long base_win_process_start(DWORD pid);

// ---- the process's zone -----------------------------------------------------

// The folder of the zone files: TZDIR when set, else share\zoneinfo of the
// installation at install (empty when there is none).
std::string base_win_zone_folder(const char *install);

// The zone of TZ, read through the zone files, or without TZ the system's
// zone as a rule made from its current settings: one zone for the whole
// process. It is read again when reread is set or TZ changed since it was
// last read; folder (called only then) names the zone files' folder.
// *generation (when given) counts the readings, so that a caller who keeps
// what depends on the zone sees when it was read anew.
const base_tz &base_win_zone(std::string (*folder)(), bool reread, unsigned *generation);

// Makes zone, read from a zone file the caller checked, the zone of the TZ
// value tz_value from now on: base_win_zone takes it for that value instead
// of reading the file by its path again.
void base_win_zone_checked(const std::string &tz_value, const base_tz &zone);

// The local time of t (seconds since 1970) in that zone.
bool base_win_localtime(int64_t t, std::string (*folder)(), struct tm *out);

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
// A UTF-16 text in the ANSI code page; empty when it cannot be converted
// and back without a loss.
std::string base_win_narrow(const std::wstring &text);
