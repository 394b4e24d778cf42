// The frame of vekalttrace: initialisation, the output pipeline, the result
// and termination.

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alttrace/altio_alert.h"
#include "alttrace/altio_format.h"
#include "alttrace/altio_import.h"
#include "alttrace/altio_sort.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_log.h"
#include "alttrace/alttrace_tcv.h"
#include "pfspec/pfspec.h"
#include "vekalertlog.h"
#include "vekapicl.h"
#include "vekxml.h"

int alttrace_init_step = 0;

namespace {

constexpr int INIT_STEPS = 7;
constexpr int DEFAULT_LOG_LEVEL = 4;
constexpr int DEFAULT_LOG_SIZE = 1000000;
// Exports are written through a large stdio buffer: a million alerts are
// several hundred megabytes.
constexpr size_t OUTPUT_BUFFER = 1 << 20;

struct result_row {
    int32_t code;
    const char *name;
    const char *message;  // printed on standard error, null for none
    int exit_code;        // -1: the code itself
};

constexpr const char *INTERNAL_MESSAGE = "Internal error. Check if memory or OS resources are sufficient.\n";

constexpr result_row result_table[] = {
    {CMD_SUCCESS, "CMD_SUCCESS", "Command succeeded.\n", 0},
    {CMD_ERR_ROOT, "CMD_ERR_ROOT", "Log in as Administrator.\n", 2},
    {CMD_ERR_OPTION, "CMD_ERR_OPTION", "Invalid option.\n", 16},
    {CMD_ERR_INIT, "CMD_ERR_INIT",
     "Initialization error.\nCheck if memory or OS resources are sufficient.\n", 80},
    {CMD_ERR_GETALERT, "CMD_ERR_GETALERT", "Failed to get alert logs.\n", 82},
    {CMD_ERR_GETTMCORR, "CMD_ERR_GETTMCORR", "Failed to get data for time correction.\n", 83},
    {CMD_ERR_INPUTFILE, "CMD_ERR_INPUTFILE", "Failed to import the file.\n", 84},
    {CMD_ERR_OUTPUTFILE, "CMD_ERR_OUTPUTFILE", "Failed to export the file.\n", 85},
    {CMD_ERR_RESTART, "CMD_ERR_RESTART", "This command is already run.\n", 251},
    {CMD_HELP, "CMD_HELP", nullptr, 0},
    {CMD_ERR_INTERNAL, "CMD_ERR_INTERNAL", INTERNAL_MESSAGE, 255},
    {CMD_HELP_SORT, "CMD_HELP_SORT", nullptr, 0},
    {CMD_HELP_FORMAT, "CMD_HELP_FORMAT", nullptr, 0},
};

const result_row unknown_result = {-1, "unknown_code", INTERNAL_MESSAGE, -1};

const result_row &find_result(int32_t code)
{
    for (const auto &row : result_table)
        if (row.code == code)
            return row;
    return unknown_result;
}

// The counted library steps, in order; the undo table of termination mirrors it.
struct library_step {
    const char *type;  // policy or library type, null where none
    int (*run)(const char *type);
};

int step_log_reopen(const char *)
{
    int32_t level = DEFAULT_LOG_LEVEL;
    int32_t size = DEFAULT_LOG_SIZE;
    get_log_level_size(&level, &size);
    ALT_INFO("logsize: %d, loglevel: %d", size, level);
    alttrace_log_open(level, size);
    return 0;
}

int run_library_steps()
{
    if (alttrace_init_step == INIT_STEPS) {
        ALT_WARN("already initalized.");
        return CMD_SUCCESS;
    }
    if (alttrace_init_step > INIT_STEPS || alttrace_init_step < 0) {
        ALT_ERROR("unknown step(%d)", alttrace_init_step);
        return CMD_ERR_INIT;
    }
    while (alttrace_init_step < INIT_STEPS) {
        int ret = 0;
        switch (alttrace_init_step) {
        case 0:
            if ((ret = xmllib_init(VEK_TYPE_ALTTRACE)) != 0)
                ALT_ERROR("xmllib_init(%s) failed(0x%08x)", VEK_TYPE_ALTTRACE, static_cast<unsigned>(ret));
            break;
        case 1:
        case 2:
        case 3: {
            static const char *const policies[] = {VEK_TYPE_ALL, VEK_TYPE_WEBALERT, VEK_TYPE_ALTTRACE};
            const char *type = policies[alttrace_init_step - 1];
            if ((ret = xmllib_load_policy(type)) != 0)
                ALT_ERROR("xmllib_load_policy(%s) failed(0x%08x)", type, static_cast<unsigned>(ret));
            break;
        }
        case 4:
            if ((ret = xmllib_load_config(0)) != 0)
                ALT_ERROR("xmllib_load_config() failed(0x%08x)", static_cast<unsigned>(ret));
            break;
        case 5:
            ret = step_log_reopen(nullptr);
            break;
        case 6:
            if ((ret = alert_log_lib_init(alttrace_log_handle)) != 0)
                ALT_ERROR("alert_log_lib_init() failed(%d)", ret);
            break;
        }
        if (ret != 0)
            return CMD_ERR_INIT;
        ++alttrace_init_step;
    }
    return CMD_SUCCESS;
}

struct mandatory_values {
    int32_t max_server_count = 0;
    int32_t max_record_count = 0;
    int32_t api_timeout = 0;
};

int read_mandatory(alttrace_params *params, mandatory_values *v)
{
    const struct {
        const char *key;
        int32_t *out;
        const char *negative;  // message when a negative value is refused, or null
    } keys[] = {
        {"/root/all/num/server", &v->max_server_count, nullptr},
        {"/root/webalert/main/alertlog/maxrecordcount", &v->max_record_count, nullptr},
        {"/root/alttrace/alert/retry", &params->alert_retry_count,
         "invalid alert_retry_count value(%d). must be specified an integer greater than or equal 0"},
        {"/root/alttrace/alert/interval", &params->alert_retry_interval,
         "invalid alert_retry_interval value(%d). must be specified an integer greater than or equal 0"},
        {"/root/alttrace/apito", &v->api_timeout, nullptr},
    };
    for (const auto &k : keys) {
        int size = sizeof(int32_t);
        int ret = xmllib_get_value(k.key, XMLLIB_TYPE_INT, k.out, &size);
        if (ret != 0) {
            ALT_ERROR("xmllib_get_value(%s) failed(0x%08x)", k.key, static_cast<unsigned>(ret));
            return CMD_ERR_INIT;
        }
        if (k.negative != nullptr && *k.out < 0) {
            ALT_ERROR(k.negative, *k.out);
            return CMD_ERR_INIT;
        }
    }
    ALT_INFO("max_server_count: %d, max_record_count: %d, api_timeout: %d", v->max_server_count,
             v->max_record_count, v->api_timeout);
    return CMD_SUCCESS;
}

// The steps of initialisation after the option parsing and the library
// steps; srvtimes receives the clocks read, which the caller frees.
int init_after_guard(alttrace_params *params, srvtimeinfo **srvtimes)
{
    int ret = pfspec_is_no_starting();
    if (ret != 0)
        return ret;

    mandatory_values conf;
    if ((ret = read_mandatory(params, &conf)) != CMD_SUCCESS)
        return ret;

    if (params->max_alert_count == -1)
        params->max_alert_count = conf.max_record_count;
    if (params->max_alert_count > conf.max_record_count) {
        ALT_ERROR("invalid -m value(%d). must be specified an integer less than or equal %d",
                  params->max_alert_count, conf.max_record_count);
        return CMD_ERR_OPTION;
    }

    if (params->output_path == nullptr) {
        const char *ext = altio_get_output_format_ext(params->output_format);
        if (ext == nullptr) {
            ALT_ERROR("altio_get_output_format_ext() failed");
            return CMD_ERR_OPTION;
        }
        params->output_path = get_default_output_path(ext);
        if (params->output_path == nullptr) {
            ALT_ERROR("get_default_output_path() failed");
            return CMD_ERR_INIT;
        }
    }

    if (params->input_path != nullptr) {
        params->server_names = server_names_create_from_csv(params->input_path, conf.max_server_count);
        if (params->server_names == nullptr) {
            ALT_ERROR("server_names_create_from_csv(%s) failed", params->input_path);
            return CMD_ERR_INPUTFILE;
        }
    } else {
        params->server_names = get_server_names();
        if (params->server_names == nullptr) {
            ALT_ERROR("get_server_names() failed");
            return CMD_ERR_INIT;
        }
    }
    int32_t n = params->server_names->count;

    log_timezone();
    set_dst();
    if (params->timezone_raw_value == nullptr)
        get_tznames_from_conf(params, n);

    if (n >= 2) {
        *srvtimes = get_latest_srvtimes(n, conf.api_timeout);
        log_srvtimes(*srvtimes, n);
    }

    if (params->time_correct_required) {
        if (params->time_correct_raw_value != nullptr) {
            time_correction_values *values = get_time_correction_values(params->time_correct_raw_value, n);
            if (values == nullptr) {
                ALT_ERROR("get_time_correction_values(%s, %d) failed", params->time_correct_raw_value, n);
                return CMD_ERR_OPTION;
            }
            if (values->count != n) {
                ALT_ERROR("time correction value insufficient(expected:%d, actual:%d)", n, values->count);
                time_correction_values_free(values);
                return CMD_ERR_OPTION;
            }
            params->time_correct_values = values;
        } else {
            params->time_correct_values = get_latest_time_correction_values(params->server_names, *srvtimes);
            if (params->time_correct_values == nullptr) {
                ALT_ERROR("get_latest_time_correction_values(%d) failed", n);
                return CMD_ERR_GETTMCORR;
            }
        }
    }

    if (params->time_correct_values != nullptr && params->timezone_raw_value != nullptr) {
        if (strcmp(params->timezone_raw_value, "local") == 0) {
            ALT_INFO("run with local(default) timezone");
        } else if (set_tznames_of_time_correction_values(params->time_correct_values,
                                                         params->timezone_raw_value) != 0) {
            ALT_ERROR("set_tznames_of_time_correction_values(%s) failed", params->timezone_raw_value);
            return CMD_ERR_OPTION;
        }
    }
    return CMD_SUCCESS;
}

int init_steps(int argc, char **argv, alttrace_params *params, srvtimeinfo **srvtimes)
{
    if (alttrace_log_open(DEFAULT_LOG_LEVEL, DEFAULT_LOG_SIZE) != 0) {
        // The trace log belongs to the administrator, so another user cannot
        // open it: tell that user to log in as one, not that resources ran out.
        return pfspec_is_admin() == CMD_ERR_ROOT ? CMD_ERR_ROOT : CMD_ERR_INIT;
    }
    int ret = pfspec_is_admin();
    if (ret != 0)
        return ret;
    ret = alttrace_getopt(argc, argv, params);
    if (ret != 0) {
        if (ret != CMD_HELP)
            ALT_ERROR("alttrace_getopt() failed(%d)", ret);
        return ret;
    }
    if ((ret = run_library_steps()) != CMD_SUCCESS)
        return ret;
    return init_after_guard(params, srvtimes);
}

// Flushes and, for a file, closes the output stream; a write error that only
// shows here (a small export to a full disk stays in the stdio buffer until
// then) must fail the export as one found after a record does.
int finish_stream(FILE *stream, bool is_file, const char *path)
{
    int ret = CMD_SUCCESS;
    if (fflush(stream) != 0 || ferror(stream)) {
        ALT_ERROR("fflush(%s) failed(%d)", is_file ? path : "stdout", errno);
        ret = CMD_ERR_OUTPUTFILE;
    }
    if (is_file && fclose(stream) != 0 && ret == CMD_SUCCESS) {
        ALT_ERROR("fclose(%s) failed(%d)", path, errno);
        ret = CMD_ERR_OUTPUTFILE;
    }
    return ret;
}

int write_alerts(alttrace_params *params, sorted_alert *list, int32_t count)
{
    FILE *stream = stdout;
    bool is_file = !params->output_stdout_required;
    if (!is_file)
        setvbuf(stdout, nullptr, _IOFBF, OUTPUT_BUFFER);
    if (is_file) {
        if (params->output_path == nullptr) {
            ALT_ERROR("output_path not specified");
            return CMD_ERR_INTERNAL;
        }
        stream = fopen(params->output_path, "w");
        if (stream == nullptr) {
            ALT_ERROR("fopen(%s) failed(%d)", params->output_path, errno);
            return CMD_ERR_OUTPUTFILE;
        }
        setvbuf(stream, nullptr, _IOFBF, OUTPUT_BUFFER);
    }

    int ret = CMD_SUCCESS;
    output_func writer = altio_get_output_format_func(params->output_format);
    if (writer == nullptr) {
        ALT_ERROR("unknown output format(%d)", params->output_format);
        ret = CMD_ERR_OPTION;
    } else {
        const time_correction_values *applied =
            params->time_correct_required ? params->time_correct_values : nullptr;
        int wret = writer(stream, list, count, params->server_names, params->message_width, applied);
        if (wret != 0) {
            ALT_ERROR("output_func() failed(%d)", wret);
            ret = CMD_ERR_OUTPUTFILE;
        }
    }
    int fret = finish_stream(stream, is_file, params->output_path);
    return ret != CMD_SUCCESS ? ret : fret;
}

}  // namespace

void alttrace_print_usage()
{
    fputs("Usage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n", stderr);
}

int alttrace_init(int argc, char **argv, alttrace_params *params)
{
    ALT_START();
    if (params == nullptr)
        return CMD_ERR_INIT;
    srvtimeinfo *srvtimes = nullptr;
    int ret = init_steps(argc, argv, params, &srvtimes);
    log_params(params);
    free(srvtimes);
    ALT_END_INT(ret);
    return ret;
}

int alttrace_output_alert(alttrace_params *params)
{
    ALT_START();
    if (alttrace_init_step != INIT_STEPS) {
        ALT_END_INT(CMD_ERR_INTERNAL);
        return CMD_ERR_INTERNAL;
    }
    if (params == nullptr) {
        ALT_END_INT(CMD_ERR_OPTION);
        return CMD_ERR_OPTION;
    }

    int ret = CMD_SUCCESS;
    int32_t count = params->max_alert_count;
    alert_record *alerts = nullptr;
    sorted_alert *list = nullptr;
    if (params->input_path != nullptr)
        alerts = altio_raw_alerts_get_from_csv(count, &count, params->input_path, params->server_names);
    else
        alerts = altio_raw_alerts_get(count, &count, params->alert_retry_count, params->alert_retry_interval);
    if (alerts == nullptr) {
        ret = CMD_ERR_GETALERT;
    } else {
        int32_t data_type = altio_get_data_type(alerts, count, params->input_path == nullptr);
        list = altio_sorted_alerts_get(alerts, count, params->server_names,
                                       params->time_correct_required ? params->time_correct_values : nullptr,
                                       data_type, params->sort_method, params->sort_method_full_name);
        if (list == nullptr)
            ret = CMD_ERR_GETALERT;
        else
            ret = write_alerts(params, list, count);
    }
    if (ret == CMD_SUCCESS && params->time_correct_required)
        show_time_correction_values(params->server_names, params->time_correct_values);

    altio_sorted_alerts_free(list, count);
    free(alerts);
    ALT_END_INT(ret);
    return ret;
}

int alttrace_show_result(int32_t code)
{
    ALT_START();
    const result_row &row = find_result(code);
    if (row.message != nullptr)
        fputs(row.message, stderr);
    switch (code) {
    case CMD_ERR_OPTION:
    case CMD_HELP:
        alttrace_print_usage();
        break;
    case CMD_HELP_SORT:
        altio_print_sort_methods(stderr);
        break;
    case CMD_HELP_FORMAT:
        altio_print_output_formats(stderr);
        break;
    default:
        break;
    }
    int exit_code = row.exit_code == -1 ? code : row.exit_code;
    ALT_INFO("exit code: %d (%s)", exit_code, row.name);
    ALT_END_INT(exit_code);
    return exit_code;
}

int alttrace_term(alttrace_params *params)
{
    ALT_START();
    if (params != nullptr) {
        if (params->time_correct_values != nullptr) {
            ALT_DETAIL("time_correction_values_free() starting...");
            time_correction_values_free(params->time_correct_values);
            params->time_correct_values = nullptr;
        }
        if (params->server_names != nullptr) {
            ALT_DETAIL("server_names_free() starting...");
            server_names_free(params->server_names);
            params->server_names = nullptr;
        }
        const struct {
            char **field;
            const char *line;
        } owned[] = {
            {&params->input_path, "free(input_path) starting..."},
            {&params->output_path, "free(output_path) starting..."},
            {&params->timezone_raw_value, "free(timezone_raw_value) starting..."},
        };
        for (const auto &o : owned) {
            if (*o.field != nullptr) {
                ALT_DETAIL("%s", o.line);
                free(*o.field);
                *o.field = nullptr;
            }
        }
    }

    if (alttrace_init_step == 0)
        ALT_WARN("not initialized. ignore.");
    else if (alttrace_init_step > INIT_STEPS)
        ALT_ERROR("unknown step(%d)", alttrace_init_step);
    while (alttrace_init_step > 0 && alttrace_init_step <= INIT_STEPS) {
        int ret = 0;
        switch (alttrace_init_step) {
        case 7:
            ALT_DETAIL("alert_log_lib_term() starting...");
            break;
        case 6:
            break;
        case 5:
            ALT_DETAIL("xmllib_unload_config() starting...");
            if ((ret = xmllib_unload_config()) != 0)
                ALT_WARN("xmllib_unload_config() failed(0x%08x) ignore.", static_cast<unsigned>(ret));
            break;
        case 4:
        case 3:
        case 2: {
            static const struct {
                const char *type;
                const char *line;
            } policies[] = {
                {VEK_TYPE_ALL, "xmllib_unload_policy(VEK_TYPE_ALL) starting..."},
                {VEK_TYPE_WEBALERT, "xmllib_unload_policy(VEK_TYPE_WEBALERT) starting..."},
                {VEK_TYPE_ALTTRACE, "xmllib_unload_policy(VEK_TYPE_ALTTRACE) starting..."},
            };
            const auto &p = policies[alttrace_init_step - 2];
            ALT_DETAIL("%s", p.line);
            if ((ret = xmllib_unload_policy(p.type)) != 0)
                ALT_WARN("xmllib_unload_policy(%s) failed(0x%08x) ignore.", p.type, static_cast<unsigned>(ret));
            break;
        }
        case 1:
            ALT_DETAIL("xmllib_term() starting...");
            if ((ret = xmllib_term()) != 0)
                ALT_WARN("xmllib_term() failed(0x%08x) ignore.", static_cast<unsigned>(ret));
            break;
        }
        --alttrace_init_step;
    }

    pfspec_close_mutex();
    ALT_END_INT(0);
    alttrace_log_close();
    return 0;
}

int alttrace_main(int argc, char **argv)
{
    // Messages are in the code page of the locale the administrator runs in.
    setlocale(LC_CTYPE, "");
    // A reader that goes away (a pager quit early) is a write error to report,
    // not a reason to die silently.
    signal(SIGPIPE, SIG_IGN);

    static alttrace_params params;
    int32_t result = alttrace_init(argc, argv, &params);
    if (result != CMD_SUCCESS) {
        ALT_ERROR("alttrace_init() failed(%d)", result);
    } else {
        result = alttrace_output_alert(&params);
        if (result != CMD_SUCCESS)
            ALT_ERROR("alttrace_output_alert() failed(%d)", result);
    }
    int exit_code = alttrace_show_result(result);
    alttrace_term(&params);
    return exit_code;
}
