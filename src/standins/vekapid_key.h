// vekapid --genkey: creation of the cluster key etc/vek.key.
#pragma once

// Writes 32 fresh random bytes as the installation's cluster key, owner-only
// (0600) whatever the umask, through a temporary file that is synced before
// it takes the key's name, so that a crash leaves the old key or the new one
// and never a short one. An existing key is kept unless force is set. Tells
// what it did on standard output, or why it failed on standard error, and
// returns the exit status: 0 created, 1 not created (an existing key without
// force, no installation, a system error).
int vekapid_genkey(bool force);
