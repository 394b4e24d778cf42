// The layout of the node manager's shared memory file on Windows
// (<install>\run\shmnm). Private to vekshmnm: commands go through
// vekshmnm.h only.
#pragma once

#include <cstdint>

#include "vekshmnm.h"

// Another mark than on other systems: the layouts differ.
constexpr char SHMNM_MAGIC[8] = {'V', 'E', 'K', 'S', 'H', 'M', 'N', 'W'};
constexpr uint32_t SHMNM_VERSION = 1;
constexpr const char *SHMNM_FILE_NAME = "shmnm";

// Plain data only: Windows has no process-shared mutex or semaphore inside
// memory, so the lock and the notice are named objects beside the file.
struct shmnm_area {
    char magic[8];
    uint32_t version;
    uint32_t size;
    uint32_t nm_pid;    // registered node manager, 0 when none
    int32_t dirty;      // set while the simulation state is being written
    uint64_t nm_start;  // its creation time (GetProcessTimes), 0 when unknown
    int32_t state;
    int32_t count;
    int32_t flags[SHMNM_MAX_FLAGS];
};
