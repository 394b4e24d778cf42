// The node manager's shared memory and notice semaphore.
#pragma once

#include <sys/types.h>

constexpr int SHMNM_MAX_FLAGS = 256;

int shmnm_attach();
int shmnm_detach();
int shmnm_getnpsimu(int *state, int *flags, int count);
int shmnm_setnpsimu(int state, const int *flags, int count);

int sem_attach();
int sem_detach();
// 0 when the notice is posted and a live node manager is registered.
int sem_set_nmnotice();

// For the node manager itself.
int shmnm_register_nm(pid_t pid);
int shmnm_unregister_nm(pid_t pid);
// Waits up to timeout_ms for a notice: 0 got one, 1 timed out, other failure.
int sem_wait_nmnotice(int timeout_ms);
