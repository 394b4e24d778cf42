// Cluster API client: reads the servers' clocks from their API daemons.
#pragma once

#include <cstddef>

struct srvtimeinfo {
    char srvname[256];
    char srvtime[272];
};
static_assert(sizeof(srvtimeinfo) == 528);
static_assert(offsetof(srvtimeinfo, srvname) == 0);
static_assert(offsetof(srvtimeinfo, srvtime) == 256);

int apicl_init(const char *module);
int apicl_settout(int seconds);
// Asks every configured server (/root/server@NAME/api) at once. 0 only when
// every server answered with its name and a valid time string.
int apiclw_srvtimeinfo_get(const char *hostname, int flag, srvtimeinfo *array, int *size);
int apicl_term(const char *module);
