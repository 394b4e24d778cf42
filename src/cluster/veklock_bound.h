// How long the cluster layer waits for a lock another process holds, on
// every system: never for ever, so that a holder that is stopped or stuck
// cannot stall every later run. Only the layer's own sources include it.
#pragma once

// How long the layer waits for the node manager's shared memory (its file
// lock and its state mutex), held by others only for a few reads and writes.
constexpr int VEKLOCK_SHMNM_WAIT_MS = 5000;
// How long a trace-log line waits for the rotation lock, held by other
// writers for one write or one rotation.
constexpr int VEKLOCK_LOG_WAIT_MS = 2000;
// How long a named mutex's creator waits for the creation lock, held by
// another creator for a few system calls.
constexpr int VEKLOCK_MUTEX_WAIT_MS = 2000;
