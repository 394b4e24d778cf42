// veknpsimu: shows or switches the node manager's network-partition simulation.
#pragma once

#include <cstdint>

#include "veklog.h"

enum : int {
    NPSIMU_SUCCESS = 0,
    NPSIMU_ERR_ADMIN = 1,
    NPSIMU_ERR_RESTART = 2,
    NPSIMU_ERR_OPTION = 4,
    NPSIMU_ERR_SERVER = 5,
    NPSIMU_ERR_MUTEX = 80,
    NPSIMU_HELP = 252,
    NPSIMU_ERR_INTERNAL = 255,
};

enum : int { NPSIMU_MODE_SET = 1, NPSIMU_MODE_OFF = 2, NPSIMU_MODE_VIEW = 3 };

extern VEKLOG_HANDLE npsimu_log_handle;
#define NP_LOG(level, ...) VEKLOG_WRITE(npsimu_log_handle, (level), __VA_ARGS__)

extern int npsimu_mode;
extern char **npsimu_target_names;
extern int npsimu_target_count;
extern int32_t nmnotice_retry;
extern char *npsimu_node_names;
extern int32_t *npsimu_node_priorities;
extern int32_t npsimu_node_count;

int npsimu_main(int argc, char **argv);
int npsimu_checkAdmin();
int npsimu_ckopt(int argc, char **argv);
void npsimu_usage();
int npsimu_init();
void npsimu_result_msg(int code);
void npsimu_term();
int npsimu_getnodeinfo();
int npsimu_printstat();
int npsimu_setstat();
int npsimu_nmnotice();
