// vekalttrace: result codes, the parameter record and the command frame.
#pragma once

#include <cstdint>

struct server_names;
struct time_correction_values;
struct srvtimeinfo;

enum : int32_t {
    CMD_SUCCESS = 0,
    CMD_ERR_ROOT = 2,
    CMD_ERR_OPTION = 16,
    CMD_ERR_INIT = 80,
    CMD_ERR_GETALERT = 82,
    CMD_ERR_GETTMCORR = 83,
    CMD_ERR_INPUTFILE = 84,
    CMD_ERR_OUTPUTFILE = 85,
    CMD_ERR_RESTART = 251,
    CMD_HELP = 0x0FC,
    CMD_ERR_INTERNAL = 255,
    CMD_HELP_SORT = 0x1FC,
    CMD_HELP_FORMAT = 0x2FC,
};

struct alttrace_params {
    struct server_names *server_names = nullptr;
    char *input_path = nullptr;
    int32_t alert_retry_count = 0;
    int32_t alert_retry_interval = 0;
    char *output_path = nullptr;
    int32_t output_stdout_required = 0;
    int32_t max_alert_count = 1000;
    int32_t output_format = 0;
    int32_t sort_method = 1;
    const char *sort_method_full_name = nullptr;
    int32_t time_correct_required = 0;
    const char *time_correct_raw_value = nullptr;
    time_correction_values *time_correct_values = nullptr;
    char *timezone_raw_value = nullptr;
    int32_t message_width = -1;
};

// Library steps done by initialisation (0 to 7).
extern int alttrace_init_step;

int alttrace_main(int argc, char **argv);
int alttrace_init(int argc, char **argv, alttrace_params *params);
int alttrace_output_alert(alttrace_params *params);
int alttrace_show_result(int32_t code);
int alttrace_term(alttrace_params *params);
void alttrace_print_usage();

// Options.
int alttrace_getopt(int argc, char **argv, alttrace_params *params);
void log_args(int argc, char **argv);
// 0 stored, 2 no digits, 3 trailing characters, 4 range error, 5 above
// INT32_MAX, 6 below INT32_MIN.
int str2int(const char *text, int32_t *value);
// 0 allowed, 1 null, 2 a refused character.
int check_time_correction_chars(const char *text);

// Configuration values and logging set-up.
int get_log_level_size(int32_t *level, int32_t *size);
char **get_server_list(int32_t *count);
server_names *get_server_names();
char *get_default_output_path(const char *ext);
int get_tznames_from_conf(alttrace_params *params, int32_t server_count);
int set_dst();
void log_timezone();
void log_params(const alttrace_params *params);

// Correction from the servers' clocks.
srvtimeinfo *get_latest_srvtimes(int32_t count, int32_t api_timeout);
void log_srvtimes(const srvtimeinfo *srvtimes, int32_t count);
time_correction_values *get_latest_time_correction_values(const server_names *names,
                                                          const srvtimeinfo *srvtimes);
time_correction_values *get_latest_time_correction_values_force(const server_names *names,
                                                                int32_t api_timeout);
