// What the Windows implementation of the cluster libraries shares: the
// installation's suffix of named objects, processes by pid, and local time
// through the zone reader. Private to src/cluster/win.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <windows.h>

// Owner of a kernel handle; closes it unless released. Null and
// INVALID_HANDLE_VALUE both mean none.
class vekwin_handle {
public:
    vekwin_handle() = default;
    explicit vekwin_handle(HANDLE h) : h_(h) {}
    ~vekwin_handle() { reset(); }
    vekwin_handle(vekwin_handle &&other) noexcept : h_(other.release()) {}
    vekwin_handle &operator=(vekwin_handle &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    vekwin_handle(const vekwin_handle &) = delete;
    vekwin_handle &operator=(const vekwin_handle &) = delete;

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

// Writes into out the name of a kernel object of this installation:
// "vek.", 16 hex digits of a hash of the installation's full path (so that
// installations side by side, as the tests make them, never share an
// object), ".", then name with every byte but letters, digits, "_" and "-"
// written as "%XX". Names with the "Global\" prefix keep it. False, with
// errno, when there is no installation or the name does not fit.
bool vekwin_object_name(const char *name, char *out, size_t size);

// True when pid is a running process; with start non-zero, also one
// started at that time (the creation time of GetProcessTimes, in 100 ns
// units), so that a reused pid does not count.
bool vekwin_process_alive(DWORD pid, uint64_t start);
// The creation time of a process, 0 when it cannot be read.
uint64_t vekwin_process_start(DWORD pid);

// The local time of t (seconds since 1970) in the zone of TZ, read through
// the zone files of the installation (share/zoneinfo, or TZDIR); UTC
// without TZ. The zone is read again when TZ changes.
bool vekwin_localtime(int64_t t, struct tm *out);

// errno for a Windows error code of a file or object call.
int vekwin_errno(DWORD err);
