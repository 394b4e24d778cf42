// The layout of the node manager's shared memory file (<install>/run/shmnm).
// Private to vekshmnm and its tests: commands go through vekshmnm.h only.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

#include "vekshmnm.h"

// "VEKSHMNM" without its NUL; compared byte for byte.
constexpr char SHMNM_MAGIC[8] = {'V', 'E', 'K', 'S', 'H', 'M', 'N', 'M'};
constexpr uint32_t SHMNM_VERSION = 1;
constexpr int SHMNM_BOOT_ID_SIZE = 40;
constexpr const char *SHMNM_FILE_NAME = "shmnm";

// One fixed record, mapped MAP_SHARED by every process. The header fields up
// to `size` never move between versions, so that a file of another version
// is recognised and refused rather than misread.
struct shmnm_area {
    char magic[8];
    uint32_t version;
    uint32_t size;  // sizeof(shmnm_area) of the writer
    // The boot the mutex, the semaphore and the registration belong to. A
    // file left from an earlier boot holds no live owner or waiter, so its
    // synchronisation objects are set up afresh on the first attach.
    char boot_id[SHMNM_BOOT_ID_SIZE];

    // Everything below is read and written under `lock`.
    pthread_mutex_t lock;  // process-shared, robust
    int32_t nm_pid;        // registered node manager, 0 when none
    int32_t dirty;         // set while the simulation state is being written
    uint64_t nm_start;     // its start time in clock ticks after boot, 0 when unknown
    int32_t state;
    int32_t count;
    int32_t flags[SHMNM_MAX_FLAGS];

    sem_t notice;  // process-shared; posted once per notice
};
