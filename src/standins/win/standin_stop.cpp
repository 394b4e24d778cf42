// The stop event of the stand-in daemons on Windows (standin_stop.h).

#include "standins/win/standin_stop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cluster/win/vekwin.h"

namespace {

// Null until standin_stop_open succeeds; the handle then stays open for the life of the process,
// which keeps the event's name taken.
HANDLE g_event = nullptr;

BOOL WINAPI on_console_event(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        if (g_event != nullptr)
            SetEvent(g_event);
        // TRUE keeps the default handler from ending the process on Ctrl+C, so the daemon's loop
        // can see the event and finish in order.
        return TRUE;
    }
    return FALSE;
}

bool event_name(const char *daemon, char *out, size_t size)
{
    // Opener and sender both build the name here, so they meet on one event: "veknmd" gives
    // "stop.veknmd".
    std::string name = std::string("stop.") + daemon;
    if (!vekwin_object_name(name.c_str(), out, size)) {
        fprintf(stderr, "%s: no name for the stop event (%s)\n", daemon, strerror(errno));
        return false;
    }
    return true;
}

} // namespace

bool standin_stop_open(const char *daemon)
{
    char name[512];
    if (!event_name(daemon, name, sizeof name))
        return false;
    // Manual reset: once set it stays set, however many waits look at it.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
    if (h == nullptr) {
        fprintf(stderr, "%s: cannot create the stop event (error %lu)\n", daemon, GetLastError());
        return false;
    }
    // CreateEventA also returns a valid handle for an existing event; only the last error, read
    // before another call changes it, tells the two apart.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        fprintf(stderr, "%s: another one runs for this installation (its stop event exists)\n", daemon);
        return false;
    }
    g_event = h;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    return true;
}

HANDLE standin_stop_event() { return g_event; }

// A zero timeout makes this a poll that never blocks.
bool standin_stop_requested() { return g_event != nullptr && WaitForSingleObject(g_event, 0) == WAIT_OBJECT_0; }

int standin_stop_send(const char *daemon)
{
    char name[512];
    if (!event_name(daemon, name, sizeof name))
        return 1;
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (h == nullptr) {
        fprintf(stderr, "%s: none runs for this installation\n", daemon);
        return 1;
    }
    // Success means the stop was signalled, not that the daemon has ended.
    BOOL ok = SetEvent(h);
    CloseHandle(h);
    return ok ? 0 : 1;
}
