// How the stand-in daemons are stopped on Windows, where there is no
// SIGTERM: each running daemon owns a named event of its installation
// ("stop.<daemon>", suffixed from the installation path like every named
// object), and "<daemon> --stop" sets it. Ctrl+C and Ctrl+Break at a console
// set it too. The event is made before the daemon says it runs, so a stop
// that follows that line is never lost.
#pragma once

#include <windows.h>

// Creates the stop event of daemon (for example "veknmd" or
// "vekapid.node1"); false, with a message on standard error, when it cannot
// be made or another running daemon owns it.
bool standin_stop_open(const char *daemon);
// The event, for waits; null before standin_stop_open.
HANDLE standin_stop_event();
// True once a stop was asked for.
bool standin_stop_requested();
// Sets the stop event of a running daemon: 0 when it was set, 1 when no such
// daemon runs (a message on standard error).
int standin_stop_send(const char *daemon);
