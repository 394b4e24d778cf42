// The frame of vekalttrace: initialisation, the output pipeline, the result
// and termination.

#include "alttrace/alttrace.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "altio/altio_alert.h"
#include "altio/altio_filter.h"
#include "altio/altio_format.h"
#include "altio/altio_import.h"
#include "altio/altio_sort.h"
#include "alttrace/alttrace_conf.h"
#include "alttrace/alttrace_getopt.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "alttrace/alttrace_srvtime.h"
#include "alttrace/alttrace_tcv.h"
#include "base/base.h"
#include "pfspec/pfspec.h"
#include "vekalertlog.h"
#include "vekapicl.h"
#include "vekxml.h"

int alttrace_init_step = 0;

namespace {

// Exports are written through a large stdio buffer: a million alerts are
// several hundred megabytes.
constexpr size_t OUTPUT_BUFFER = 1 << 20;

struct result_row {
    int32_t code;
    const char *name;
    const char *message;  // printed on standard error, null for none
    int exit_code;        // -1: the code itself
    const char *help;     // what the exit code means, for the help; null: listed with another row
};

constexpr const char *INTERNAL_MESSAGE = "Internal error. Check if memory or OS resources are sufficient.\n";

constexpr result_row result_table[] = {
    {CMD_SUCCESS, "CMD_SUCCESS", "Command succeeded.\n", 0, "success, the help and the lists included"},
    {CMD_ERR_ROOT, "CMD_ERR_ROOT", "Log in as Administrator.\n", 2, "not run by root"},
    {CMD_ERR_OPTION, "CMD_ERR_OPTION", "Invalid option.\n", 16,
     "an invalid option or value, or one the configuration does not allow"},
    {CMD_ERR_INIT, "CMD_ERR_INIT",
     "Initialization error.\nCheck if memory or OS resources are sufficient.\n", 80,
     "the installation, the configuration or the trace log is unusable"},
    {CMD_ERR_GETALERT, "CMD_ERR_GETALERT", "Failed to get alert logs.\n", 82,
     "the alerts could not be read (alert log, or a file of -i without a csv header)"},
    {CMD_ERR_GETTMCORR, "CMD_ERR_GETTMCORR", "Failed to get data for time correction.\n", 83,
     "-c now: a server's clock could not be read"},
    {CMD_ERR_INPUTFILE, "CMD_ERR_INPUTFILE", "Failed to import the file.\n", 84,
     "the file of -i cannot be read or its header is not a csv export's"},
    {CMD_ERR_OUTPUTFILE, "CMD_ERR_OUTPUTFILE", "Failed to export the file.\n", 85,
     "the output could not be written whole"},
    {CMD_ERR_RESTART, "CMD_ERR_RESTART", "This command is already run.\n", 251,
     "another vekalttrace is running"},
    {CMD_HELP, "CMD_HELP", nullptr, 0, nullptr},
    {CMD_ERR_INTERNAL, "CMD_ERR_INTERNAL", INTERNAL_MESSAGE, 255, "an internal error, such as no memory"},
    {CMD_HELP_SORT, "CMD_HELP_SORT", nullptr, 0, nullptr},
    {CMD_HELP_FORMAT, "CMD_HELP_FORMAT", nullptr, 0, nullptr},
};

const result_row unknown_result = {-1, "unknown_code", INTERNAL_MESSAGE, -1, nullptr};

// The rest of the help after the usage line: the options from the parser's
// table, the exit codes from the result table, the files and the environment.
void print_help(FILE *stream)
{
    fputs("\nOptions:\n", stream);
    alttrace_print_options(stream);
    fputs("\nExit codes:\n", stream);
    for (const auto &row : result_table)
        if (row.help != nullptr)
            fprintf(stream, "  %-4d %s\n", row.exit_code, row.help);
    fputs("\nFiles, under the installation directory ($VEK_INSTALL_PATH, else /opt/vek):\n"
          "  etc/vek.conf             the cluster configuration: servers, priorities, settings\n"
          "  etc/policy/*.xml         default values, looked up after vek.conf\n"
          "  alert/alertlog.db        the alert log that is read\n"
          "  log/alttrace.log         the trace log (rotated to alttrace.log.1)\n"
          "  log/alttrace.EXT         the default output file (EXT: the format's extension)\n"
          "  run/lock/                the lock that keeps a second run out\n"
          "\nEnvironment:\n"
          "  VEK_INSTALL_PATH         the installation directory\n"
          "  VEK_HOSTNAME             this host's server name, for -c now (default: the host name)\n"
          "  TZ                       the local time zone\n"
          "  LC_ALL, LC_CTYPE         the code page of the alert messages\n"
          "\nSee vekalttrace(1) for the details.\n",
          stream);
}

// The platform's answers of the administrator check and the single-instance
// guard as the command's result codes.
int32_t result_of_platform(int ret)
{
    switch (ret) {
    case PFSPEC_OK: return CMD_SUCCESS;
    case PFSPEC_ERR_NOT_ADMIN: return CMD_ERR_ROOT;
    case PFSPEC_ERR_RUNNING: return CMD_ERR_RESTART;
    default: return CMD_ERR_INTERNAL;
    }
}

const result_row &find_result(int32_t code)
{
    for (const auto &row : result_table)
        if (row.code == code)
            return row;
    return unknown_result;
}

// ---- the library steps ------------------------------------------------------
//
// Initialisation brings the cluster libraries up in the order of this table
// and counts the rows done in alttrace_init_step; termination undoes them
// backwards from the row reached. Each row's start writes its own failure
// line and each undo its own lines, under the names the trace log has always
// shown for them: those of the loops that ran the steps.

constexpr char STEP_START_LOG[] = "run_library_steps";
constexpr char STEP_UNDO_LOG[] = "alttrace_term";

int start_xml_init(const char *type)
{
    int ret = xmllib_init(type);
    if (ret != 0) {
        ALT_LOG_AS(STEP_START_LOG, VEKLOG_ERROR, "xmllib_init(%s) failed(0x%08x)", type, static_cast<unsigned>(ret));
        alttrace_reason("the configuration library did not start (result %d)", ret);
    }
    return ret;
}

// The reason for a configuration or policy file that did not load: its path
// and the system error, or what is malformed in it.
void reason_load_failure(const char *what)
{
    xmllib_failure failure{};
    if (xmllib_get_last_failure(&failure) != XMLLIB_OK) {
        alttrace_reason("%s could not be loaded", what);
    } else if (failure.sys_errno != 0) {
        alttrace_reason("cannot read %s: %s%s", failure.path[0] != '\0' ? failure.path : what,
                        strerror(failure.sys_errno),
                        failure.sys_errno == ENOENT ? " (is VEK_INSTALL_PATH right?)" : "");
    } else if (failure.path[0] != '\0') {
        alttrace_reason("%s: %s", failure.path, failure.what);
    } else {
        alttrace_reason("%s could not be loaded: %s", what, failure.what);
    }
}

void undo_xml_init(const char *)
{
    int ret = xmllib_term();
    if (ret != 0)
        ALT_LOG_AS(STEP_UNDO_LOG, VEKLOG_WARN, "xmllib_term() failed(0x%08x) ignore.", static_cast<unsigned>(ret));
}

int start_policy(const char *type)
{
    int ret = xmllib_load_policy(type);
    if (ret != 0) {
        ALT_LOG_AS(STEP_START_LOG, VEKLOG_ERROR, "xmllib_load_policy(%s) failed(0x%08x)", type,
                   static_cast<unsigned>(ret));
        reason_load_failure("a policy file");
    }
    return ret;
}

void undo_policy(const char *type)
{
    int ret = xmllib_unload_policy(type);
    if (ret != 0)
        ALT_LOG_AS(STEP_UNDO_LOG, VEKLOG_WARN, "xmllib_unload_policy(%s) failed(0x%08x) ignore.", type,
                   static_cast<unsigned>(ret));
}

int start_config(const char *)
{
    int ret = xmllib_load_config(0);
    if (ret != 0) {
        ALT_LOG_AS(STEP_START_LOG, VEKLOG_ERROR, "xmllib_load_config() failed(0x%08x)", static_cast<unsigned>(ret));
        reason_load_failure("the configuration etc/vek.conf");
    }
    return ret;
}

void undo_config(const char *)
{
    int ret = xmllib_unload_config();
    if (ret != 0)
        ALT_LOG_AS(STEP_UNDO_LOG, VEKLOG_WARN, "xmllib_unload_config() failed(0x%08x) ignore.",
                   static_cast<unsigned>(ret));
}

// Reopens the trace log with the configured level and size. It cannot fail:
// a log that does not reopen leaves the handle null and the run goes on
// without a trace.
int step_log_reopen(const char *)
{
    int32_t level = ALTTRACE_LOG_LEVEL_DEFAULT;
    int32_t size = ALTTRACE_LOG_SIZE_DEFAULT;
    get_log_level_size(&level, &size);
    ALT_INFO("logsize: %d, loglevel: %d", size, level);
    alttrace_log_open(level, size);
    return 0;
}

int start_alert_log(const char *)
{
    int ret = alert_log_lib_init(alttrace_log_handle);
    if (ret != 0) {
        ALT_LOG_AS(STEP_START_LOG, VEKLOG_ERROR, "alert_log_lib_init() failed(%d)", ret);
        alttrace_reason("the alert log library did not start (result %d)", ret);
    }
    return ret;
}

struct library_step {
    const char *name;                // what the row brings up
    const char *type;                // the configuration type it is for, null where none
    int (*start)(const char *type);  // 0, or non-zero after its failure line
    // The detail line that announces the undo (the policies are named by
    // their constants, as the log always has), and the undo itself; null
    // where there is none. The alert log library has no termination call,
    // but the line that announces one is kept: readers of the trace log look
    // for it. The log reopened with its settings stays open.
    const char *undo_line;
    void (*undo)(const char *type);
};

constexpr std::array<library_step, 7> LIBRARY_STEPS = {{
    {"configuration library", VEK_TYPE_ALTTRACE, start_xml_init, "xmllib_term() starting...", undo_xml_init},
    {"policy all", VEK_TYPE_ALL, start_policy, "xmllib_unload_policy(VEK_TYPE_ALL) starting...", undo_policy},
    {"policy webalert", VEK_TYPE_WEBALERT, start_policy, "xmllib_unload_policy(VEK_TYPE_WEBALERT) starting...",
     undo_policy},
    {"policy alttrace", VEK_TYPE_ALTTRACE, start_policy, "xmllib_unload_policy(VEK_TYPE_ALTTRACE) starting...",
     undo_policy},
    {"configuration", nullptr, start_config, "xmllib_unload_config() starting...", undo_config},
    {"trace log level and size", nullptr, step_log_reopen, nullptr, nullptr},
    {"alert log library", nullptr, start_alert_log, "alert_log_lib_term() starting...", nullptr},
}};
constexpr int INIT_STEPS = static_cast<int>(LIBRARY_STEPS.size());

// Runs the rows from the one reached onwards; a failure leaves the counter
// at the failed row.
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
    for (; alttrace_init_step < INIT_STEPS; ++alttrace_init_step) {
        const library_step &row = LIBRARY_STEPS[static_cast<size_t>(alttrace_init_step)];
        if (row.start(row.type) != 0)
            return CMD_ERR_INIT;
    }
    return CMD_SUCCESS;
}

// Undoes the rows done, the last first, counting the counter down to 0.
void undo_library_steps()
{
    if (alttrace_init_step == 0)
        ALT_LOG_AS(STEP_UNDO_LOG, VEKLOG_WARN, "not initialized. ignore.");
    else if (alttrace_init_step > INIT_STEPS)
        ALT_LOG_AS(STEP_UNDO_LOG, VEKLOG_ERROR, "unknown step(%d)", alttrace_init_step);
    for (; alttrace_init_step > 0 && alttrace_init_step <= INIT_STEPS; --alttrace_init_step) {
        const library_step &row = LIBRARY_STEPS[static_cast<size_t>(alttrace_init_step - 1)];
        if (row.undo_line != nullptr)
            ALT_LOG_AS(STEP_UNDO_LOG, VEKLOG_DETAIL, "%s", row.undo_line);
        if (row.undo != nullptr)
            row.undo(row.type);
    }
}

// The reason of a user who is not the administrator.
void reason_not_admin()
{
    alttrace_reason("only root may trace the cluster's alerts (you are user id %u); run it as root, "
                    "for instance with sudo",
                    pfspec_user_id());
}

// The reason for a configuration value that could not be read.
void reason_config_value(const char *key, int ret)
{
    switch (ret) {
    case XMLLIB_NO_VALUE:
        alttrace_reason("the configuration has no value for %s (vek.conf or the policy files under etc/policy)",
                        key);
        break;
    case XMLLIB_ERR_INTEGER:
        alttrace_reason("the configuration value of %s is not a whole number of 32 bits", key);
        break;
    default:
        alttrace_reason("the configuration value of %s cannot be read (result %d)", key, ret);
        break;
    }
}

// "node1, node2, node3": the servers for a reason line.
const char *server_list_text(const server_names *names)
{
    static char text[1024];
    size_t used = 0;
    text[0] = '\0';
    for (int32_t i = 0; names != nullptr && names->names != nullptr && i < names->count; ++i) {
        int n = snprintf(text + used, sizeof text - used, "%s%s", i > 0 ? ", " : "", names->names[i]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof text - used) {
            snprintf(text + sizeof text - 5, 5, "...");
            break;
        }
        used += static_cast<size_t>(n);
    }
    return text;
}

// Holds the names of --server against the servers just read, before any
// clock is asked: a name the cluster (or the imported file) does not have is
// a typing error, not a filter that keeps nothing.
int resolve_filter_servers(alttrace_params *params)
{
    if (params->filter == nullptr || params->filter->servers == nullptr)
        return CMD_SUCCESS;
    char unknown[256] = {};
    int ret = altio_filter_resolve_servers(params->filter, params->server_names, unknown, sizeof unknown);
    if (ret == -2) {
        ALT_ERROR("altio_filter_resolve_servers() failed(%d)", errno);
        alttrace_reason("out of memory while reading --server");
        return CMD_ERR_INTERNAL;
    }
    if (ret != 0) {
        ALT_ERROR("invalid --server value(%s)", params->filter->servers);
        if (params->input_path != nullptr)
            alttrace_reason("--server: \"%s\" is not a server of %s, whose servers are %s", unknown,
                            params->input_path, server_list_text(params->server_names));
        else
            alttrace_reason("--server: \"%s\" is not a server of the cluster, whose servers are %s", unknown,
                            server_list_text(params->server_names));
        return CMD_ERR_OPTION;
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
            reason_config_value(k.key, ret);
            return CMD_ERR_INIT;
        }
        if (k.negative != nullptr && *k.out < 0) {
            ALT_ERROR(k.negative, *k.out);
            alttrace_reason("the configuration gives %s as %d; it must be 0 or more", k.key, *k.out);
            return CMD_ERR_INIT;
        }
    }
    ALT_INFO("max_server_count: %d, max_record_count: %d, api_timeout: %d", v->max_server_count,
             v->max_record_count, v->api_timeout);
    return CMD_SUCCESS;
}

// The steps of initialisation after the option parsing and the library
// steps.
int init_after_guard(alttrace_params *params)
{
    int ret = result_of_platform(pfspec_is_no_starting());
    if (ret == CMD_ERR_RESTART) {
        long holder = pfspec_guard_holder();
        if (holder > 0)
            alttrace_reason("another vekalttrace is running (pid %ld); run again when it has ended", holder);
        else
            alttrace_reason("another vekalttrace is running; run again when it has ended");
    } else if (ret != CMD_SUCCESS) {
        int err = pfspec_guard_error();
        alttrace_reason("the lock that keeps a second run out cannot be made in the installation's run/lock "
                        "folder: %s",
                        err > 0 ? strerror(err) : "unknown error");
    }
    if (ret != CMD_SUCCESS)
        return ret;

    mandatory_values conf;
    if ((ret = read_mandatory(params, &conf)) != CMD_SUCCESS)
        return ret;

    if (params->max_alert_count == -1)
        params->max_alert_count = conf.max_record_count;
    if (params->max_alert_count > conf.max_record_count) {
        ALT_ERROR("invalid -m value(%d). must be specified an integer less than or equal %d",
                  params->max_alert_count, conf.max_record_count);
        alttrace_reason("-m %d (1000 when -m is not given) asks for more alerts than the alert log keeps "
                        "(%d, /root/webalert/main/alertlog/maxrecordcount); give -m %d or less, or -m max",
                        params->max_alert_count, conf.max_record_count, conf.max_record_count);
        return CMD_ERR_OPTION;
    }

    if (params->output_path == nullptr) {
        const char *ext = altio_get_output_format_ext(params->output_format);
        if (ext == nullptr) {
            ALT_ERROR("altio_get_output_format_ext() failed");
            alttrace_reason("the output format %d has no file name extension", params->output_format);
            return CMD_ERR_OPTION;
        }
        params->output_path = get_default_output_path(ext);
        if (params->output_path == nullptr) {
            ALT_ERROR("get_default_output_path() failed");
            alttrace_reason("the default output file cannot be named: the installation's log folder is "
                            "unknown (VEK_INSTALL_PATH, else /opt/vek); give -o FILE or --print");
            return CMD_ERR_INIT;
        }
    }

    if (params->input_path != nullptr) {
        altio_csv_form form = altio_csv_form::none;
        params->server_names = server_names_create_from_csv(params->input_path, conf.max_server_count, &form);
        if (params->server_names == nullptr) {
            ALT_ERROR("server_names_create_from_csv(%s) failed", params->input_path);
            if (!alttrace_has_reason())
                alttrace_reason("%s cannot be read back: it is no csv export of vekalttrace", params->input_path);
            return CMD_ERR_INPUTFILE;
        }
        // A csv2 file names the server of each alert; the configuration
        // gives their order, as for the alert log.
        if (form == altio_csv_form::flat) {
            server_names_free(params->server_names);
            params->server_names = nullptr;
        }
    }
    if (params->server_names == nullptr) {
        params->server_names = get_server_names();
        if (params->server_names == nullptr) {
            ALT_ERROR("get_server_names() failed");
            if (!alttrace_has_reason())
                alttrace_reason("the servers of the configuration (/root/server) cannot be read");
            return CMD_ERR_INIT;
        }
    }
    int32_t n = params->server_names->count;

    if ((ret = resolve_filter_servers(params)) != CMD_SUCCESS)
        return ret;

    log_timezone();
    set_dst();
    if (params->timezone_raw_value == nullptr)
        get_tznames_from_conf(params, n);

    if (params->time_correct_required) {
        if (params->time_correct_raw_value != nullptr) {
            time_correction_values *values = get_time_correction_values(params->time_correct_raw_value, n);
            if (values == nullptr) {
                ALT_ERROR("get_time_correction_values(%s, %d) failed", params->time_correct_raw_value, n);
                return CMD_ERR_OPTION;
            }
            if (values->count != n) {
                ALT_ERROR("time correction value insufficient(expected:%d, actual:%d)", n, values->count);
                alttrace_reason("-c has %d value%s but the cluster has %d server%s (%s); give one value per server",
                                values->count, values->count == 1 ? "" : "s", n, n == 1 ? "" : "s",
                                server_list_text(params->server_names));
                time_correction_values_free(values);
                return CMD_ERR_OPTION;
            }
            params->time_correct_values = values;
        } else {
            // Only -c now reads the clocks; reading them for every run would
            // make each one wait the whole time-out for a server that is down.
            base_heap_ptr<srvtimeinfo[]> clocks;
            if (n >= 2) {
                clocks.reset(get_latest_srvtimes(n, conf.api_timeout));
                log_srvtimes(clocks.get(), n);
            }
            params->time_correct_values = get_latest_time_correction_values(params->server_names, clocks.get());
            if (params->time_correct_values == nullptr) {
                ALT_ERROR("get_latest_time_correction_values(%d) failed", n);
                if (!alttrace_has_reason())
                    alttrace_reason("the servers' clocks could not be read; type the corrections instead "
                                    "(-c 0,+1500,...)");
                return CMD_ERR_GETTMCORR;
            }
        }
    }

    if (params->time_correct_values != nullptr && params->timezone_raw_value != nullptr) {
        const char *unknown = nullptr;
        if (strcmp(params->timezone_raw_value, "local") == 0) {
            ALT_INFO("run with local(default) timezone");
        } else if (params->timezone_from_conf &&
                   (unknown = alttrace_first_unknown_zone(params->timezone_raw_value)) != nullptr) {
            // A zone the C library does not know would be read as UTC.
            ALT_ERROR("unknown timezone(%s) in /root/alttrace/time/timezones", unknown);
            alttrace_reason("the configuration's zone \"%s\" (/root/alttrace/time/timezones) is no time zone this "
                            "system knows; %s",
                            unknown, ALTTRACE_ZONE_FORMS);
            return CMD_ERR_INIT;
        } else if (set_tznames_of_time_correction_values(params->time_correct_values,
                                                         params->timezone_raw_value) != 0) {
            ALT_ERROR("set_tznames_of_time_correction_values(%s) failed", params->timezone_raw_value);
            alttrace_reason("%s \"%s\" has not one zone for all servers or one per server (%s)",
                            params->timezone_from_conf ? "the configured zone list" : "--timezone",
                            params->timezone_raw_value, server_list_text(params->server_names));
            return CMD_ERR_OPTION;
        }
    }
    return CMD_SUCCESS;
}

int init_steps(int argc, char **argv, alttrace_params *params)
{
    if (alttrace_log_open(ALTTRACE_LOG_LEVEL_DEFAULT, ALTTRACE_LOG_SIZE_DEFAULT) != 0) {
        int err = errno;
        // The trace log belongs to the administrator, so another user cannot
        // open it: tell that user to log in as one, not that resources ran out.
        if (pfspec_is_admin() == PFSPEC_ERR_NOT_ADMIN) {
            reason_not_admin();
            return CMD_ERR_ROOT;
        }
        char dir[1024] = {};
        if (pfspec_get_veklogdir(dir, sizeof dir) != PFSPEC_LOGDIR_OK)
            alttrace_reason("no installation directory: VEK_INSTALL_PATH names none and /opt/vek does not exist");
        else
            alttrace_reason("cannot write the trace log %s/alttrace.log: %s; the folder must exist and be "
                            "writable by root",
                            dir, strerror(err));
        return CMD_ERR_INIT;
    }
    int ret = result_of_platform(pfspec_is_admin());
    if (ret == CMD_ERR_ROOT)
        reason_not_admin();
    if (ret != CMD_SUCCESS)
        return ret;
    ret = alttrace_getopt(argc, argv, params);
    if (ret != 0) {
        if (ret != CMD_HELP)
            ALT_ERROR("alttrace_getopt() failed(%d)", ret);
        return ret;
    }
    if ((ret = run_library_steps()) != CMD_SUCCESS)
        return ret;
    return init_after_guard(params);
}

// Flushes the output stream; a write error that only shows here (a small
// export to a full disk stays in the stdio buffer until then) must fail the
// export as one found after a record does.
int flush_stream(FILE *stream, const char *shown, const char *named)
{
    if (fflush(stream) != 0 || ferror(stream)) {
        int err = errno;
        ALT_ERROR("fflush(%s) failed(%d)", shown, err);
        if (!alttrace_has_reason())
            alttrace_reason("writing %s failed: %s", named, strerror(err));
        return CMD_ERR_OUTPUTFILE;
    }
    return CMD_SUCCESS;
}

int run_writer(alttrace_params *params, FILE *stream, sorted_alert *list, int32_t count, const char *named)
{
    output_func writer = altio_get_output_format_func(params->output_format);
    if (writer == nullptr) {
        ALT_ERROR("unknown output format(%d)", params->output_format);
        alttrace_reason("the output format %d is unknown (vekalttrace --list-format)", params->output_format);
        return CMD_ERR_OPTION;
    }
    const time_correction_values *applied = params->time_correct_required ? params->time_correct_values : nullptr;
    errno = 0;
    int wret = writer(stream, list, count, params->server_names, params->message_width, applied);
    if (wret != 0) {
        int err = errno;
        ALT_ERROR("output_func() failed(%d)", wret);
        if (!alttrace_has_reason())
            alttrace_reason("writing %s failed: %s", named,
                            err != 0 ? strerror(err) : "the writer could not lay the alerts out");
        return CMD_ERR_OUTPUTFILE;
    }
    return CMD_SUCCESS;
}

// The export file goes through the platform's export: written beside the
// target and renamed over it only once complete, never through a planted
// link (pfspec.h has the rules). A failure leaves the earlier file as it was.
int write_alerts_to_file(alttrace_params *params, sorted_alert *list, int32_t count)
{
    const char *path = params->output_path;
    pfspec_export_status status;
    pfspec_export *opened = nullptr;
    int pret = pfspec_export_open(path, 0, &opened, &status);
    if (pret == PFSPEC_EXPORT_REFUSED) {
        ALT_ERROR("export refused: %s", status.reason);
        alttrace_reason("%s; write to another path", status.reason);
        return CMD_ERR_OUTPUTFILE;
    }
    if (pret != PFSPEC_EXPORT_OK) {
        ALT_ERROR("%s(%s) failed(%d)", status.call, path, status.error);
        alttrace_reason("cannot create %s: %s", path, strerror(status.error));
        return CMD_ERR_OUTPUTFILE;
    }
    pfspec_export_ptr exp(opened);
    FILE *stream = pfspec_export_stream(exp.get());
    setvbuf(stream, nullptr, _IOFBF, OUTPUT_BUFFER);
    int ret = run_writer(params, stream, list, count, path);
    int fret = flush_stream(stream, path, path);
    if (ret != CMD_SUCCESS || fret != CMD_SUCCESS)
        return ret != CMD_SUCCESS ? ret : fret;  // the owner drops the unfinished export
    if (pfspec_export_commit(exp.release(), &status) != PFSPEC_EXPORT_OK) {
        ALT_ERROR("%s(%s) failed(%d)", status.call, path, status.error);
        alttrace_reason("writing %s failed: %s; the earlier file is left as it was", path, strerror(status.error));
        return CMD_ERR_OUTPUTFILE;
    }
    return CMD_SUCCESS;
}

// The entries of the sorted list that the filter keeps, as a list of their
// own for the writer; the sorted list keeps its corrected times.
int filter_alerts(const alttrace_params *params, const sorted_alert *list, int32_t count,
                  base_heap_ptr<sorted_alert[]> *kept, altio_filter_result *found)
{
    size_t room = count > 0 ? static_cast<size_t>(count) : 1;
    kept->reset(static_cast<sorted_alert *>(malloc(room * sizeof(sorted_alert))));
    if (!*kept) {
        int err = errno;
        ALT_ERROR("malloc(%zu(%d, %zu)) failed(%d)", room * sizeof(sorted_alert), count, sizeof(sorted_alert), err);
        alttrace_reason("no memory to filter %d alerts; give a smaller -m", count);
        return CMD_ERR_INTERNAL;
    }
    *found = altio_filter_apply(params->filter, list, count, params->server_names, kept->get());
    ALT_INFO("filter kept %d of %d alerts", found->kept, count);
    return CMD_SUCCESS;
}

// The lines of a filtered run that succeeded: how many alerts were kept and,
// when the window may reach alerts that -m did not read, that a larger -m
// would read them.
void reason_filtered(const alttrace_params *params, int32_t count, const altio_filter_result &found)
{
    const altio_filter *filter = params->filter;
    char described[768];
    altio_filter_describe(filter, described, sizeof described);
    alttrace_reason("%d of %d alert%s kept (%s)", found.kept, count, count == 1 ? "" : "s", described);
    // The alert log gives its newest alerts and a file its last records: when
    // -m was filled, older alerts may exist, and a window that starts before
    // the oldest alert read may be missing some.
    bool filled = count > 0 && count == params->max_alert_count;
    bool starts_before =
        filter->since[0] == '\0' || found.oldest == nullptr || strcmp(filter->since, found.oldest) < 0;
    if (altio_filter_has_window(filter) && filled && starts_before)
        alttrace_reason("the window starts before the oldest of the %d alerts read (%s), and %s may hold older "
                        "ones; give a larger -m, or -m max",
                        count, found.oldest != nullptr ? found.oldest : "none has a usable time",
                        params->input_path != nullptr ? params->input_path : "the alert log");
}

int write_alerts(alttrace_params *params, sorted_alert *list, int32_t count)
{
    if (!params->output_stdout_required) {
        if (params->output_path == nullptr) {
            ALT_ERROR("output_path not specified");
            alttrace_reason("no output file was named; give -o FILE or --print");
            return CMD_ERR_INTERNAL;
        }
        return write_alerts_to_file(params, list, count);
    }
    setvbuf(stdout, nullptr, _IOFBF, OUTPUT_BUFFER);
    int ret = run_writer(params, stdout, list, count, "standard output");
    int fret = flush_stream(stdout, "stdout", "standard output");
    return ret != CMD_SUCCESS ? ret : fret;
}

}  // namespace

void alttrace_print_usage()
{
    fputs("Usage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n", stderr);
}

int alttrace_init(int argc, char **argv, alttrace_params *params)
{
    ALT_TRACE();
    if (params == nullptr)
        return CMD_ERR_INIT;
    int ret = init_steps(argc, argv, params);
    log_params(params);
    ALT_RETURN(ret);
}

int alttrace_output_alert(alttrace_params *params)
{
    ALT_TRACE();
    if (alttrace_init_step != INIT_STEPS)
        ALT_RETURN(CMD_ERR_INTERNAL);
    if (params == nullptr)
        ALT_RETURN(CMD_ERR_OPTION);

    int ret = CMD_SUCCESS;
    int32_t count = params->max_alert_count;
    alert_record *alerts = nullptr;
    sorted_alert *list = nullptr;
    altio_import_report import;
    if (params->input_path != nullptr) {
        alerts = altio_raw_alerts_get_from_csv(count, &count, params->input_path, params->server_names, &import);
        if (alerts != nullptr)
            altio_import_explain(import, params->input_path, params->server_names,
                                 params->time_correct_required != 0);
    } else {
        alerts = altio_raw_alerts_get(count, &count, params->alert_retry_count, params->alert_retry_interval);
    }
    if (alerts == nullptr) {
        ret = CMD_ERR_GETALERT;
    } else {
        int32_t data_type = altio_get_data_type(alerts, count, params->input_path == nullptr);
        list = altio_sorted_alerts_get(alerts, count, params->server_names,
                                       params->time_correct_required ? params->time_correct_values : nullptr,
                                       data_type, params->sort_method, params->sort_method_full_name);
        if (list == nullptr)
            ret = CMD_ERR_GETALERT;
    }
    // Without a filter option the writer walks the sorted list itself and
    // nothing is copied.
    sorted_alert *shown = list;
    int32_t shown_count = count;
    base_heap_ptr<sorted_alert[]> kept;
    altio_filter_result found = {0, nullptr};
    if (ret == CMD_SUCCESS && params->filter != nullptr) {
        ret = filter_alerts(params, list, count, &kept, &found);
        shown = kept.get();
        shown_count = found.kept;
    }
    if (ret == CMD_SUCCESS)
        ret = write_alerts(params, shown, shown_count);
    if (ret == CMD_SUCCESS && params->time_correct_required)
        show_time_correction_values(params->server_names, params->time_correct_values);
    if (ret == CMD_SUCCESS && params->filter != nullptr)
        reason_filtered(params, count, found);
    if (ret == CMD_SUCCESS) {
        int64_t written = 0;
        for (int32_t i = 0; i < shown_count; ++i)
            written += shown[i].skip == 0 ? 1 : 0;
        alttrace_reason("%lld alert%s written to %s", static_cast<long long>(written), written == 1 ? "" : "s",
                        params->output_stdout_required ? "standard output" : params->output_path);
    }

    altio_sorted_alerts_free(list, count);
    free(alerts);
    ALT_RETURN(ret);
}

int alttrace_show_result(int32_t code)
{
    ALT_TRACE();
    const result_row &row = find_result(code);
    if (row.message != nullptr)
        fputs(row.message, stderr);
    switch (code) {
    case CMD_ERR_OPTION:
        alttrace_print_usage();
        break;
    case CMD_HELP:
        alttrace_print_usage();
        print_help(stderr);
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
    if (exit_code != 0 && !alttrace_has_reason()) {
        char dir[1024] = {};
        if (pfspec_get_veklogdir(dir, sizeof dir) == PFSPEC_LOGDIR_OK)
            alttrace_reason("the trace log %s/alttrace.log tells what failed", dir);
    }
    alttrace_print_reasons(stderr);
    ALT_INFO("exit code: %d (%s)", exit_code, row.name);
    ALT_RETURN(exit_code);
}

int alttrace_term(alttrace_params *params)
{
    ALT_TRACE();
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
        if (params->filter != nullptr) {
            ALT_DETAIL("altio_filter_free() starting...");
            altio_filter_free(params->filter);
            params->filter = nullptr;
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
    undo_library_steps();
    pfspec_close_mutex();
    // The exit line goes out before the log closes; nothing is written after.
    alt_trace_.done(0);
    alt_trace_.end();
    alttrace_log_close();
    return 0;
}

int alttrace_main(int argc, char **argv)
{
    // Messages are in the code page of the locale the administrator runs in.
    pfspec_use_system_codepage();
    // A reader that goes away (a pager quit early) is a write error to report,
    // not a reason to die silently.
    pfspec_ignore_broken_pipe();
    pfspec_log_attach(&alttrace_log_handle);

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
