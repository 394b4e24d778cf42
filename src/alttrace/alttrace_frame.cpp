// The frame of vekalttrace: initialisation, the output pipeline, the result
// and termination.

#include "alttrace/alttrace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_correct.h"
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
#include "alttrace/alttrace_zones.h"
#include "base/base.h"
#include "base/base_table.h"
#include "pfspec/pfspec.h"
#include "vekalertlog.h"
#include "vekapicl.h"
#include "vekxml.h"

int alttrace_init_step = 0;

namespace {

// Exports are written through a large stdio buffer: a million alerts are
// several hundred megabytes.
constexpr size_t OUTPUT_BUFFER = 1 << 20;

constexpr const char *INTERNAL_MESSAGE = "Internal error. Check if memory or OS resources are sufficient.\n";

constexpr base_result_row RESULTS[] = {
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
     "the file of -i cannot be read, is no csv export, or no record in it can be read"},
    {CMD_ERR_OUTPUTFILE, "CMD_ERR_OUTPUTFILE", "Failed to export the file.\n", 85,
     "the output could not be written whole"},
    {CMD_ERR_RESTART, "CMD_ERR_RESTART", "This command is already run.\n", 251,
     "another vekalttrace is running"},
    {CMD_HELP, "CMD_HELP", nullptr, 0, nullptr},
    {CMD_ERR_INTERNAL, "CMD_ERR_INTERNAL", INTERNAL_MESSAGE, 255, "an internal error, such as no memory"},
    {CMD_HELP_SORT, "CMD_HELP_SORT", nullptr, 0, nullptr},
    {CMD_HELP_FORMAT, "CMD_HELP_FORMAT", nullptr, 0, nullptr},
};
// One row per code, each with its name.
static_assert(base_table_unique(RESULTS, [](const base_result_row &r) { return r.code; }) &&
                  base_table_unique_names(RESULTS, [](const base_result_row &r) { return r.name; }),
              "a result code has one row");

constexpr base_result_row UNKNOWN_RESULT = {-1, "unknown_code", INTERNAL_MESSAGE, -1, nullptr};

// The rest of the help after the usage line: the options from the parser's
// table, the exit codes from the result table, the files and the environment.
void print_help(FILE *stream)
{
    fputs("\nOptions:\n", stream);
    alttrace_print_options(stream);
    fputs("\nExit codes:\n", stream);
    for (const auto &row : RESULTS)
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
          "  VEKALTTRACE_PAGER        the pager of --print on a terminal, before PAGER (empty or cat: none)\n"
          "  PAGER                    the pager when VEKALTTRACE_PAGER is unset (default less; none on Windows)\n"
          "  LESS                     the pager's options; unset, the pager gets LESS=FRX\n"
          "  COLUMNS                  the width of a terminal that tells none\n"
          "  TERM                     dumb or unset: no pager unless one is named; dumb: no colour unless --color always\n"
          "  NO_COLOR                 set and not empty: no colour unless --color always\n"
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

constexpr auto LIBRARY_STEPS = std::to_array<library_step>({
    {"configuration library", VEK_TYPE_ALTTRACE, start_xml_init, "xmllib_term() starting...", undo_xml_init},
    {"policy all", VEK_TYPE_ALL, start_policy, "xmllib_unload_policy(VEK_TYPE_ALL) starting...", undo_policy},
    {"policy webalert", VEK_TYPE_WEBALERT, start_policy, "xmllib_unload_policy(VEK_TYPE_WEBALERT) starting...",
     undo_policy},
    {"policy alttrace", VEK_TYPE_ALTTRACE, start_policy, "xmllib_unload_policy(VEK_TYPE_ALTTRACE) starting...",
     undo_policy},
    {"configuration", nullptr, start_config, "xmllib_unload_config() starting...", undo_config},
    {"trace log level and size", nullptr, step_log_reopen, nullptr, nullptr},
    {"alert log library", nullptr, start_alert_log, "alert_log_lib_term() starting...", nullptr},
});
// A row the start loop reaches must start something, and each brings up
// something else; an undo is announced by its line.
constexpr bool library_steps_sound()
{
    return base_table_filled(LIBRARY_STEPS,
                             [](const library_step &s) {
                                 return s.name != nullptr && s.start != nullptr &&
                                        (s.undo == nullptr || s.undo_line != nullptr);
                             }) &&
           base_table_unique_names(LIBRARY_STEPS, [](const library_step &s) { return s.name; });
}
static_assert(library_steps_sound(), "every library step names what it starts and starts it, once");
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

// The refusal of a user who is not the administrator.
int refuse_not_admin()
{
    return alttrace_refuse(CMD_ERR_ROOT,
                           "only root may trace the cluster's alerts (you are user id %u); run it as root, "
                           "for instance with sudo",
                           pfspec_user_id());
}

// The refusal of a configuration value that could not be read.
int refuse_config_value(const char *key, int ret)
{
    switch (ret) {
    case XMLLIB_NO_VALUE:
        return alttrace_refuse(CMD_ERR_INIT,
                               "the configuration has no value for %s (vek.conf or the policy files under "
                               "etc/policy)",
                               key);
    case XMLLIB_ERR_INTEGER:
        return alttrace_refuse(CMD_ERR_INIT, "the configuration value of %s is not a whole number of 32 bits", key);
    default:
        return alttrace_refuse(CMD_ERR_INIT, "the configuration value of %s cannot be read (result %d)", key, ret);
    }
}

// The sign of an uncertainty in the code page of the messages; one that
// has no such sign reads it spelt out.
const char *plus_minus() { return pfspec_codeset_is_utf8() ? "\u00b1" : "+/-"; }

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

// ---- initialisation after the options and the library steps ------------------
//
// The steps run in this order, each on what those before it read, and the
// first that fails ends initialisation with its own result code. Their
// lines go to the trace log under the name of the function that did all of
// this before it was a list of steps, as readers of the log know it.

constexpr char AFTER_GUARD_LOG[] = "init_after_guard";

struct mandatory_values {
    int32_t max_server_count = 0;
    int32_t max_record_count = 0;
    int32_t api_timeout = 0;
};

// What the steps share: the run's parameters and the configuration's values.
struct init_run {
    alttrace_params *params;
    mandatory_values conf;
    base_heap_ptr<srvtimeinfo[]> clocks;  // for -c now, until --convert-zones has read them in their zones
    // With "now" in a -c list: one flag per server measured, and the typed
    // value of this host's server, which every measured value is added to.
    std::vector<uint8_t> measured;
    int32_t local_typed = 0;
};

// What messages call the input of -i: "standard input" for "-", else its
// path.
const char *input_name(const alttrace_params *params)
{
    if (params->input_stream != nullptr)
        return altio_import_stream_name(params->input_stream.get());
    return params->input_path.get();
}

// The single-instance guard: a second run is told who holds it.
int take_guard(init_run &)
{
    int ret = result_of_platform(pfspec_is_no_starting());
    if (ret == CMD_ERR_RESTART) {
        long holder = pfspec_guard_holder();
        if (holder > 0)
            return alttrace_refuse(ret, "another vekalttrace is running (pid %ld); run again when it has ended",
                                   holder);
        return alttrace_refuse(ret, "another vekalttrace is running; run again when it has ended");
    }
    if (ret != CMD_SUCCESS) {
        int err = pfspec_guard_error();
        return alttrace_refuse(ret,
                               "the lock that keeps a second run out cannot be made in the installation's "
                               "run/lock folder: %s",
                               err > 0 ? strerror(err) : "unknown error");
    }
    return CMD_SUCCESS;
}

int read_mandatory(init_run &run)
{
    mandatory_values *v = &run.conf;
    alttrace_params *params = run.params;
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
            return refuse_config_value(k.key, ret);
        }
        if (k.negative != nullptr && *k.out < 0) {
            ALT_ERROR(k.negative, *k.out);
            return alttrace_refuse(CMD_ERR_INIT, "the configuration gives %s as %d; it must be 0 or more", k.key,
                                   *k.out);
        }
    }
    ALT_INFO("max_server_count: %d, max_record_count: %d, api_timeout: %d", v->max_server_count,
             v->max_record_count, v->api_timeout);
    return CMD_SUCCESS;
}

// -m against what the alert log keeps; "-m max" becomes that number.
int check_max_count(init_run &run)
{
    alttrace_params *params = run.params;
    int32_t most = run.conf.max_record_count;
    params->max_record_count = most;
    if (params->max_alert_count == -1)
        params->max_alert_count = most;
    if (params->max_alert_count > most) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR,
                   "invalid -m value(%d). must be specified an integer less than or equal %d",
                   params->max_alert_count, most);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "-m %d (1000 when -m is not given) asks for more alerts than the alert log keeps "
                               "(%d, /root/webalert/main/alertlog/maxrecordcount); give -m %d or less, or -m max",
                               params->max_alert_count, most, most);
    }
    return CMD_SUCCESS;
}

// Without -o, the export goes to the log folder, named after the format.
int name_output_path(init_run &run)
{
    alttrace_params *params = run.params;
    if (params->output_path != nullptr)
        return CMD_SUCCESS;
    const char *ext = altio_get_output_format_ext(params->output_format);
    if (ext == nullptr) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "altio_get_output_format_ext() failed");
        return alttrace_refuse(CMD_ERR_OPTION, "the output format %d has no file name extension",
                               params->output_format);
    }
    params->output_path.reset(get_default_output_path(ext));
    if (params->output_path == nullptr) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "get_default_output_path() failed");
        return alttrace_refuse(CMD_ERR_INIT,
                               "the default output file cannot be named: the installation's log folder is "
                               "unknown (VEK_INSTALL_PATH, else /opt/vek); give -o FILE or --print");
    }
    return CMD_SUCCESS;
}

// The servers: the header of the file of -i, else the configuration's. An
// input that can be read only once is opened here and kept for the records.
// The readers record their own reasons where they know more.
int read_server_list(init_run &run)
{
    alttrace_params *params = run.params;
    if (params->input_path != nullptr) {
        altio_csv_form form = altio_csv_form::none;
        const char *path = params->input_path.get();
        const char *reader = "server_names_create_from_csv";
        if (altio_import_is_stream(path)) {
            reader = "server_names_create_from_stream";
            params->input_stream.reset(altio_import_stream_open(path));
            if (params->input_stream == nullptr) {
                ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "altio_import_stream_open(%s) failed", path);
                return CMD_ERR_INPUTFILE;
            }
            params->server_names.reset(
                server_names_create_from_stream(params->input_stream.get(), run.conf.max_server_count, &form));
        } else {
            params->server_names.reset(server_names_create_from_csv(path, run.conf.max_server_count, &form));
        }
        if (params->server_names == nullptr) {
            ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "%s(%s) failed", reader, path);
            if (!alttrace_has_reason())
                alttrace_reason("%s cannot be read back: it is no csv export of vekalttrace", input_name(params));
            return CMD_ERR_INPUTFILE;
        }
        // A csv2 file names the server of each alert; the configuration
        // gives their order, as for the alert log.
        if (form != altio_csv_form::flat)
            return CMD_SUCCESS;
        params->server_names.reset();
    }
    params->server_names.reset(get_server_names());
    if (params->server_names == nullptr) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "get_server_names() failed");
        if (!alttrace_has_reason())
            alttrace_reason("the servers of the configuration (/root/server) cannot be read");
        return CMD_ERR_INIT;
    }
    return CMD_SUCCESS;
}

// Holds the names of --server against the servers just read, before any
// clock is asked: a name the cluster (or the imported file) does not have is
// a typing error, not a filter that keeps nothing.
int resolve_filter_servers(init_run &run)
{
    alttrace_params *params = run.params;
    if (params->filter == nullptr || params->filter->servers == nullptr)
        return CMD_SUCCESS;
    char unknown[256] = {};
    int ret = altio_filter_resolve_servers(params->filter.get(), params->server_names.get(), unknown, sizeof unknown);
    if (ret == -2) {
        ALT_ERROR("altio_filter_resolve_servers() failed(%d)", errno);
        return alttrace_refuse(CMD_ERR_INTERNAL, "out of memory while reading --server");
    }
    if (ret != 0) {
        ALT_ERROR("invalid --server value(%s)", params->filter->servers);
        if (params->input_path != nullptr)
            return alttrace_refuse(CMD_ERR_OPTION, "--server: \"%s\" is not a server of %s, whose servers are %s",
                                   unknown, input_name(params), server_list_text(params->server_names.get()));
        return alttrace_refuse(CMD_ERR_OPTION, "--server: \"%s\" is not a server of the cluster, whose servers are %s",
                               unknown, server_list_text(params->server_names.get()));
    }
    return CMD_SUCCESS;
}

// The process zone and the configured daylight-saving override go to the
// time routines; the configured zone list is taken when --timezone gave none.
int read_zone_settings(init_run &run)
{
    alttrace_params *params = run.params;
    log_timezone();
    set_dst();
    if (params->timezone_raw_value == nullptr)
        get_tznames_from_conf(params, params->server_names->count);
    return CMD_SUCCESS;
}

// After a clock reading that failed: what was measured of the servers that
// answered, as the run would have used it, and a -c value ready to type.
void explain_unread_clocks(const init_run &run, const time_correction_values *typed)
{
    const alttrace_params *params = run.params;
    const server_names *names = params->server_names.get();
    std::vector<std::string> zones;
    std::vector<const char *> zone_of;
    const char *convert_to = nullptr;
    if (params->convert_zones) {
        if (!alttrace_zone_list(params->timezone_raw_value.get(), names->count, &zones))
            return;
        for (const std::string &zone : zones)
            zone_of.push_back(zone.c_str());
        convert_to = pfspec_tz_command_name();
    }
    explain_answered_clocks(names, run.measured.empty() ? nullptr : run.measured.data(),
                            typed != nullptr ? typed->values : nullptr, convert_to != nullptr ? zone_of.data() : nullptr,
                            convert_to);
}

// The measured corrections' uncertainties into the record, and the run
// refused when one of them may be off by more than --max-uncertainty: a
// correction that may be that far wrong could reorder the alerts in
// silence. measured: one flag per server, null for every server (-c now);
// typed: the values of a -c list, for the ready value of the refusal.
int check_uncertainty(init_run &run, time_correction_values *values, const uint8_t *measured,
                      const time_correction_values *typed)
{
    alttrace_params *params = run.params;
    const server_names *names = params->server_names.get();
    const int32_t n = names->count;
    std::vector<int32_t> uncertainty;
    if (n < 2 || !measured_uncertainties(names, &uncertainty))
        return CMD_SUCCESS;
    values->uncertainty = static_cast<int32_t *>(malloc(static_cast<size_t>(n) * sizeof(int32_t)));
    if (values->uncertainty == nullptr) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "malloc(%zu) failed(%d)", static_cast<size_t>(n) * sizeof(int32_t),
                   errno);
        return alttrace_refuse(CMD_ERR_INTERNAL, "out of memory while measuring the servers' clocks");
    }
    const int32_t local = alttrace_local_server(names);
    std::vector<int32_t> refused;
    for (int32_t k = 0; k < n; ++k) {
        bool is_measured = measured == nullptr || measured[k] != 0;
        values->uncertainty[k] = is_measured ? uncertainty[static_cast<size_t>(k)] : -1;
        // This host's own correction is 0 whatever its clock showed; its
        // uncertainty is in every other one.
        if (!is_measured || k == local || values->uncertainty[k] <= params->max_uncertainty_ms)
            continue;
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "time correction value of %s too uncertain(%d ms, max %d ms)",
                   names->names[k], values->uncertainty[k], params->max_uncertainty_ms);
        refused.push_back(k);
    }
    if (refused.empty())
        return CMD_SUCCESS;
    auto trip_text = [](const char *name) {
        int32_t us = std::max(measured_round_trip_us(name), 0);
        char text[32];
        snprintf(text, sizeof text, "%d.%d ms", us / 1000, us % 1000 / 100);
        return std::string(text);
    };
    const std::string own = trip_text(names->names[local]);
    if (refused.size() == 1) {
        int32_t k = refused.front();
        alttrace_reason("the correction of %s may be off by %s%d ms, more than --max-uncertainty %d ms allows: its "
                        "fastest clock answer took %s to come back, this host's %s; run again when the servers and "
                        "the network are less busy, or raise --max-uncertainty",
                        names->names[k], plus_minus(), values->uncertainty[k], params->max_uncertainty_ms,
                        trip_text(names->names[k]).c_str(), own.c_str());
    } else {
        // One line for them all, so that the ready value still follows.
        std::string which;
        for (size_t i = 0; i < refused.size(); ++i) {
            int32_t k = refused[i];
            char piece[400];
            snprintf(piece, sizeof piece, "%s%s (%s%d ms, its fastest answer in %s)",
                     i == 0 ? "" : i + 1 == refused.size() ? " and " : ", ", names->names[k], plus_minus(),
                     values->uncertainty[k], trip_text(names->names[k]).c_str());
            which += piece;
        }
        alttrace_reason("the corrections of %s may be off by more than --max-uncertainty %d ms allows, this host's "
                        "fastest clock answer taking %s; run again when the servers and the network are less busy, "
                        "or raise --max-uncertainty",
                        which.c_str(), params->max_uncertainty_ms, own.c_str());
    }
    explain_unread_clocks(run, typed);
    return CMD_ERR_GETTMCORR;
}

// "now" for some servers of a -c list: their clocks are read, as with -c
// now, and each measured correction is added to the typed value of this
// host's server, so that every value is relative to that server's corrected
// clock. The typed values of the others stay as they are.
int measure_listed(init_run &run, time_correction_values *values)
{
    alttrace_params *params = run.params;
    std::unique_ptr<time_correction_values, decltype(&time_correction_values_free)> typed(
        values, &time_correction_values_free);
    const server_names *names = params->server_names.get();
    int32_t n = names->count;
    if (n >= 2) {
        run.clocks.reset(get_latest_srvtimes(n, run.conf.api_timeout));
        log_srvtimes(run.clocks.get(), n);
    }
    std::unique_ptr<time_correction_values, decltype(&time_correction_values_free)> measured(
        get_latest_time_correction_values(names, run.clocks.get()), &time_correction_values_free);
    if (!measured) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "get_latest_time_correction_values(%d) failed", n);
        if (!run.clocks)
            explain_unread_clocks(run, typed.get());
        if (!alttrace_has_reason())
            alttrace_reason("the servers' clocks could not be read; type the corrections instead "
                            "(-c 0,+1500,...)");
        return CMD_ERR_GETTMCORR;
    }
    int32_t local = alttrace_local_server(names);
    if (local < 0) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "myhostname not found in server_names(%d)", n);
        return alttrace_refuse(CMD_ERR_GETTMCORR, "this host is none of the cluster's servers (%s); -c now needs "
                                                  "its clock as the reference",
                               server_list_text(names));
    }
    run.local_typed = run.measured[static_cast<size_t>(local)] != 0 ? 0 : typed->values[local];
    for (int32_t k = 0; k < n; ++k) {
        if (run.measured[static_cast<size_t>(k)] == 0)
            continue;
        int64_t value = static_cast<int64_t>(run.local_typed) + measured->values[k];
        if (value < INT32_MIN || value > INT32_MAX) {
            ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "time correction value of %s out of range(%lld ms)",
                       names->names[k], static_cast<long long>(value));
            return alttrace_refuse(CMD_ERR_GETTMCORR,
                                   "the correction of %s, measured and added to the %d ms typed for %s, is beyond "
                                   "about 24 days, the most a correction can be",
                                   names->names[k], run.local_typed, names->names[local]);
        }
        typed->values[k] = static_cast<int32_t>(value);
    }
    if (int ret = check_uncertainty(run, typed.get(), run.measured.data(), typed.get()); ret != CMD_SUCCESS)
        return ret;
    params->time_correct_values.reset(typed.release());
    return CMD_SUCCESS;
}

// Keeps which servers were measured and the local server's clock as it
// answered, for the lines that tell which alerts a correction measured on
// that day puts off.
void note_measured(init_run &run, std::vector<uint8_t> measured)
{
    alttrace_params *params = run.params;
    params->measured = std::move(measured);
    int32_t local = alttrace_local_server(params->server_names.get());
    const srvtimeinfo *clocks = run.clocks.get();
    for (int32_t i = 0; clocks != nullptr && local >= 0 && i < params->server_names->count; ++i)
        if (strncmp(clocks[i].srvname, params->server_names->names[local], sizeof clocks[i].srvname) == 0)
            params->measured_clock.assign(clocks[i].srvtime, strnlen(clocks[i].srvtime, sizeof clocks[i].srvtime));
}

// The corrections of -c: the values typed, one per server, or with "-c now"
// the servers' clocks, read only then: reading them for every run would make
// each one wait the whole time-out for a server that is down. A list may
// measure some servers ("now") and type the others.
int read_corrections(init_run &run)
{
    alttrace_params *params = run.params;
    int32_t n = params->server_names->count;
    if (!params->time_correct_required)
        return params->convert_zones ? alttrace_zones_values(params, n) : CMD_SUCCESS;
    if (params->time_correct_raw_value != nullptr) {
        run.measured.assign(static_cast<size_t>(n), 0);
        time_correction_values *values =
            get_time_correction_values(params->time_correct_raw_value, n, run.measured.data());
        if (values == nullptr) {
            ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "get_time_correction_values(%s, %d) failed",
                       params->time_correct_raw_value, n);
            return CMD_ERR_OPTION;
        }
        if (values->count != n) {
            int32_t typed = values->count;
            ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "time correction value insufficient(expected:%d, actual:%d)", n,
                       typed);
            time_correction_values_free(values);
            return alttrace_refuse(CMD_ERR_OPTION,
                                   "-c has %d value%s but the cluster has %d server%s (%s); give one value per "
                                   "server",
                                   typed, typed == 1 ? "" : "s", n, n == 1 ? "" : "s",
                                   server_list_text(params->server_names.get()));
        }
        if (std::find(run.measured.begin(), run.measured.end(), 1) != run.measured.end()) {
            int ret = measure_listed(run, values);
            if (ret == CMD_SUCCESS)
                note_measured(run, run.measured);
            return ret;
        }
        run.measured.clear();
        params->time_correct_values.reset(values);
        return CMD_SUCCESS;
    }
    if (n >= 2) {
        run.clocks.reset(get_latest_srvtimes(n, run.conf.api_timeout));
        log_srvtimes(run.clocks.get(), n);
    }
    params->time_correct_values.reset(get_latest_time_correction_values(params->server_names.get(), run.clocks.get()));
    if (params->time_correct_values == nullptr) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "get_latest_time_correction_values(%d) failed", n);
        if (n >= 2 && !run.clocks)
            explain_unread_clocks(run, nullptr);
        if (!alttrace_has_reason())
            alttrace_reason("the servers' clocks could not be read; type the corrections instead "
                            "(-c 0,+1500,...)");
        return CMD_ERR_GETTMCORR;
    }
    if (int ret = check_uncertainty(run, params->time_correct_values.get(), nullptr, nullptr); ret != CMD_SUCCESS)
        return ret;
    note_measured(run, std::vector<uint8_t>(static_cast<size_t>(n), 1));
    return CMD_SUCCESS;
}

// The zone names of --timezone or the configuration, one per server or one
// for all, into the corrections.
int apply_zone_names(init_run &run)
{
    alttrace_params *params = run.params;
    if (params->time_correct_values == nullptr || params->timezone_raw_value == nullptr)
        return CMD_SUCCESS;
    if (strcmp(params->timezone_raw_value.get(), "local") == 0) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_INFO, "run with local(default) timezone");
        return CMD_SUCCESS;
    }
    const char *unknown = nullptr;
    const char *refused = nullptr;
    if (params->timezone_from_conf &&
        (unknown = alttrace_first_unknown_zone(params->timezone_raw_value.get(), &refused)) != nullptr &&
        refused != nullptr) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "timezone(%s) in /root/alttrace/time/timezones refused: %s", unknown,
                   refused);
        return alttrace_refuse(CMD_ERR_INIT,
                               "the configuration's zone \"%s\" (/root/alttrace/time/timezones) is refused: %s",
                               unknown, refused);
    }
    if (unknown != nullptr) {
        // A zone the C library does not know would be read as UTC.
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "unknown timezone(%s) in /root/alttrace/time/timezones", unknown);
        if (strchr(unknown, ',') != nullptr)
            return alttrace_refuse(CMD_ERR_INIT,
                                   "the configuration's zone \"%s\" (/root/alttrace/time/timezones) is no time zone "
                                   "this system knows; the zones of a list are separated by \"#\" (or \"|\" or "
                                   "blanks), not by commas, which belong to POSIX rules",
                                   unknown);
        return alttrace_refuse(CMD_ERR_INIT,
                               "the configuration's zone \"%s\" (/root/alttrace/time/timezones) is no time zone "
                               "this system knows; %s",
                               unknown, ALTTRACE_ZONE_FORMS);
    }
    if (set_tznames_of_time_correction_values(params->time_correct_values.get(), params->timezone_raw_value.get()) !=
        0) {
        ALT_LOG_AS(AFTER_GUARD_LOG, VEKLOG_ERROR, "set_tznames_of_time_correction_values(%s) failed",
                   params->timezone_raw_value.get());
        return alttrace_refuse(CMD_ERR_OPTION, "%s \"%s\" has not one zone for all servers or one per server (%s)",
                               params->timezone_from_conf ? "the configured zone list" : "--timezone",
                               params->timezone_raw_value.get(), server_list_text(params->server_names.get()));
    }
    return CMD_SUCCESS;
}

// With --convert-zones: each server's zone and the command's, and with -c now
// the clocks read again in their own zones.
int prepare_zone_conversion(init_run &run)
{
    if (!run.params->convert_zones)
        return CMD_SUCCESS;
    return alttrace_zones_prepare(run.params, run.clocks.get(), run.measured.empty() ? nullptr : run.measured.data(),
                                  run.local_typed);
}

using init_step = int (*)(init_run &run);

// In the order the command documents its initialisation.
constexpr init_step AFTER_GUARD_STEPS[] = {
    take_guard,       // the single-instance guard
    read_mandatory,   // the configuration values every run needs
    check_max_count,  // -m
    name_output_path,
    read_server_list,
    resolve_filter_servers,  // --server
    read_zone_settings,
    read_corrections,  // -c
    apply_zone_names,  // --timezone or the configured zones
    prepare_zone_conversion,  // --convert-zones
};

// The steps of initialisation after the option parsing and the library
// steps; the first that fails gives the result.
int init_after_guard(alttrace_params *params)
{
    init_run run{params, {}, {}, {}, 0};
    for (init_step step : AFTER_GUARD_STEPS)
        if (int ret = step(run); ret != CMD_SUCCESS)
            return ret;
    return CMD_SUCCESS;
}

int init_steps(int argc, char **argv, alttrace_params *params)
{
    if (alttrace_log_open(ALTTRACE_LOG_LEVEL_DEFAULT, ALTTRACE_LOG_SIZE_DEFAULT) != 0) {
        int err = errno;
        // The trace log belongs to the administrator, so another user cannot
        // open it: tell that user to log in as one, not that resources ran out.
        if (pfspec_is_admin() == PFSPEC_ERR_NOT_ADMIN)
            return refuse_not_admin();
        char dir[1024] = {};
        if (pfspec_get_veklogdir(dir, sizeof dir) != PFSPEC_LOGDIR_OK)
            return alttrace_refuse(CMD_ERR_INIT,
                                   "no installation directory: VEK_INSTALL_PATH names none and /opt/vek does not "
                                   "exist");
        return alttrace_refuse(CMD_ERR_INIT,
                               "cannot write the trace log %s/alttrace.log: %s; the folder must exist and be "
                               "writable by root",
                               dir, strerror(err));
    }
    int ret = result_of_platform(pfspec_is_admin());
    if (ret == CMD_ERR_ROOT)
        return refuse_not_admin();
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

// What the writing steps return, besides the result codes, when the reader
// of a pipe closed it before the end (EPIPE): a reader that stops early (a
// pager quit, head) took what it wanted, and the run ends as a success.
constexpr int32_t READER_GONE = -1;

// Whether a write error is a reader that stopped early, where one may.
bool reader_gone(int err, bool pipe) { return pipe && err == EPIPE; }

// Flushes the output stream; a write error that only shows here (a small
// export to a full disk stays in the stdio buffer until then) must fail the
// export as one found after a record does. pipe: the stream may be a pipe
// whose reader stops early.
int flush_stream(FILE *stream, const char *shown, const char *named, bool pipe)
{
    if (fflush(stream) != 0 || ferror(stream)) {
        int err = pfspec_write_errno();
        if (reader_gone(err, pipe))
            return READER_GONE;
        ALT_ERROR("fflush(%s) failed(%d)", shown, err);
        if (!alttrace_has_reason())
            alttrace_reason("writing %s failed: %s", named, strerror(err));
        return CMD_ERR_OUTPUTFILE;
    }
    return CMD_SUCCESS;
}

int run_writer(alttrace_params *params, FILE *stream, sorted_alert *list, int32_t count,
               const altio_filter_record *filtered, const char *named, bool pipe)
{
    output_func writer = altio_get_output_format_func(params->output_format);
    if (writer == nullptr) {
        ALT_ERROR("unknown output format(%d)", params->output_format);
        return alttrace_refuse(CMD_ERR_OPTION, "the output format %d is unknown (vekalttrace --list-format)",
                               params->output_format);
    }
    const time_correction_values *applied = params->time_correct_required ? params->time_correct_values.get() : nullptr;
    errno = 0;
    int wret = writer(stream, list, count, params->server_names.get(), params->message_width, applied, filtered,
                      &params->terminal);
    if (wret != 0) {
        int err = pfspec_write_errno();
        if (reader_gone(err, pipe))
            return READER_GONE;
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
int write_alerts_to_file(alttrace_params *params, sorted_alert *list, int32_t count,
                         const altio_filter_record *filtered)
{
    const char *path = params->output_path.get();
    pfspec_export_status status;
    pfspec_export *opened = nullptr;
    int pret = pfspec_export_open(path, 0, &opened, &status);
    if (pret == PFSPEC_EXPORT_REFUSED) {
        ALT_ERROR("export refused: %s", status.reason);
        return alttrace_refuse(CMD_ERR_OUTPUTFILE, "%s; write to another path", status.reason);
    }
    if (pret != PFSPEC_EXPORT_OK) {
        ALT_ERROR("%s(%s) failed(%d)", status.call, path, status.error);
        return alttrace_refuse(CMD_ERR_OUTPUTFILE, "cannot create %s: %s", path, strerror(status.error));
    }
    pfspec_export_ptr exp(opened);
    FILE *stream = pfspec_export_stream(exp.get());
    setvbuf(stream, nullptr, _IOFBF, pfspec_stream_buffer(stream, OUTPUT_BUFFER));
    // A terminal named with -o (/dev/stdout on one) shows the output as
    // --print does; a file or a pipe is no terminal.
    alttrace_terminal_fill(params, stream);
    // Written directly, the path is a pipe, a FIFO or a device such as
    // /dev/stdout, whose reader may stop early.
    bool pipe = !pfspec_export_replaces(exp.get());
    int ret = run_writer(params, stream, list, count, filtered, path, pipe);
    int fret = ret == READER_GONE ? READER_GONE : flush_stream(stream, path, path, pipe);
    if (ret == READER_GONE || (ret == CMD_SUCCESS && fret == READER_GONE)) {
        ALT_INFO("%s was closed by its reader; the rest is not written", path);
        return CMD_SUCCESS;  // the owner closes the stream, whose error is the reader's going
    }
    if (ret != CMD_SUCCESS || fret != CMD_SUCCESS)
        return ret != CMD_SUCCESS ? ret : fret;  // the owner drops the unfinished export
    if (pfspec_export_commit(exp.release(), &status) != PFSPEC_EXPORT_OK) {
        ALT_ERROR("%s(%s) failed(%d)", status.call, path, status.error);
        return alttrace_refuse(CMD_ERR_OUTPUTFILE, "writing %s failed: %s; the earlier file is left as it was", path,
                               strerror(status.error));
    }
    return CMD_SUCCESS;
}

// Owner of the sorted list, which is freed with the count it was made with.
class sorted_list {
public:
    sorted_list(sorted_alert *list, int32_t count) : list_(list), count_(count) {}
    ~sorted_list() { altio_sorted_alerts_free(list_, count_); }
    sorted_list(const sorted_list &) = delete;
    sorted_list &operator=(const sorted_list &) = delete;
    sorted_alert *get() const { return list_; }
    explicit operator bool() const { return list_ != nullptr; }

private:
    sorted_alert *list_;
    int32_t count_;
};

// What the writer gets: the sorted list itself or, when a filter option was
// given, a copy of the entries the filter kept and the filter's record.
struct shown_alerts {
    sorted_alert *list;
    int32_t count;
    base_heap_ptr<sorted_alert[]> kept;
    altio_filter_result found = {0, nullptr};
    altio_filter_record record;
    // The line for --module values that no alert read has, or "".
    char modules_unmatched[ALTIO_FILTER_HINT_SIZE] = {};
};

using store_ptr = std::unique_ptr<altio_store, decltype(&altio_store_free)>;

// The alerts of the file of -i, else of the alert log, into *alerts; *count
// is the most to read on entry and the number read on return. A file whose
// records were all judged unreadable fails as a file that cannot be
// imported: an empty output would pass for a quiet cluster. CMD_SUCCESS, or
// the code of the failure (logged).
int read_alerts(const alttrace_params *params, int32_t *count, store_ptr *alerts)
{
    if (params->input_path == nullptr) {
        alerts->reset(altio_raw_alerts_get(*count, count, params->alert_retry_count, params->alert_retry_interval));
        return *alerts ? CMD_SUCCESS : CMD_ERR_GETALERT;
    }
    altio_import_report import;
    int32_t read = *count;
    store_ptr store(params->input_stream != nullptr
                        ? altio_raw_alerts_get_from_stream(*count, &read, params->input_stream.get(),
                                                           params->server_names.get(), &import)
                        : altio_raw_alerts_get_from_csv(*count, &read, params->input_path.get(),
                                                        params->server_names.get(), &import),
                    altio_store_free);
    if (!store)
        return CMD_ERR_GETALERT;
    bool none_read = altio_import_none_read(import);
    if (none_read)
        ALT_ERROR("no record could be read. path: %s, not_read: %lld", params->input_path.get(), import.unread);
    altio_import_explain(import, input_name(params), params->server_names.get(), params->time_correct_required != 0);
    if (none_read)
        return CMD_ERR_INPUTFILE;
    *count = read;
    *alerts = std::move(store);
    return CMD_SUCCESS;
}

// The alerts with their corrected times, in the order the options ask for;
// null (logged) on failure.
sorted_alert *sort_alerts(const alttrace_params *params, altio_store *store, int32_t count)
{
    altio_alert *alerts = store->alerts();
    int32_t data_type = altio_get_data_type(alerts, count, params->input_path == nullptr);
    return altio_sorted_alerts_get(alerts, count, params->server_names.get(),
                                   params->time_correct_required ? params->time_correct_values.get() : nullptr, data_type,
                                   params->sort_method, params->sort_method_full_name, store->order);
}

// The entries of the sorted list that the filter keeps, as a list of their
// own for the writer; the sorted list keeps its corrected times. Without a
// filter option the writer walks the sorted list itself and nothing is copied.
int filter_alerts(const alttrace_params *params, shown_alerts *shown)
{
    if (params->filter == nullptr)
        return CMD_SUCCESS;
    int32_t count = shown->count;
    size_t room = count > 0 ? static_cast<size_t>(count) : 1;
    shown->kept.reset(static_cast<sorted_alert *>(malloc(room * sizeof(sorted_alert))));
    if (!shown->kept) {
        int err = errno;
        ALT_ERROR("malloc(%zu(%d, %zu)) failed(%d)", room * sizeof(sorted_alert), count, sizeof(sorted_alert), err);
        return alttrace_refuse(CMD_ERR_INTERNAL, "no memory to filter %d alerts; give a smaller -m", count);
    }
    shown->found = altio_filter_apply(params->filter.get(), shown->list, count, params->server_names.get(),
                                      shown->kept.get(), &shown->record);
    if (shown->found.grep_timed_out != nullptr) {
        const altio_filter_result &found = shown->found;
        ALT_ERROR("--grep value(%s) ran past --grep-timeout(%d ms) after %d of %d alerts", found.grep_timed_out,
                  params->filter->grep_timeout_ms, found.gone_through, count);
        static_assert(ALTIO_GREP_TIMEOUT_MS % 1000 == 0, "the default is said in seconds");
        char bound[32];
        if (params->grep_timeout_text != nullptr)
            snprintf(bound, sizeof bound, "%.30s", params->grep_timeout_text);
        else
            snprintf(bound, sizeof bound, "%ds (the default)", ALTIO_GREP_TIMEOUT_MS / 1000);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "%s \"%s\" was still matching when --grep-timeout %s ran out, after %d of the "
                               "%d alerts, and nothing was written; give a pattern that is quicker to match (smaller "
                               "repeat counts, fewer alternatives inside them), fewer alerts to match (--since, "
                               "--until, --server, --type, --module, a smaller -m), or a longer --grep-timeout",
                               found.exclude_timed_out ? "--exclude" : "--grep", found.grep_timed_out, bound,
                               found.gone_through, count);
    }
    // A module that no alert read has is more likely a typing error than a
    // quiet module: the line names the modules there are.
    altio_filter_modules_unmatched(params->filter.get(), shown->list, count, shown->modules_unmatched,
                                   sizeof shown->modules_unmatched);
    altio_filter_older_hint(params->filter.get(), shown->found, count, params->max_alert_count,
                            count == params->max_record_count, params->input_path != nullptr ? input_name(params) : nullptr,
                            shown->record.older, sizeof shown->record.older);
    ALT_INFO("filter kept %d of %d alerts", shown->found.kept, count);
    shown->list = shown->kept.get();
    shown->count = shown->found.kept;
    return CMD_SUCCESS;
}

// The lines of a filtered run that succeeded: how many alerts were kept and,
// when the window may reach alerts that -m did not read, that a larger -m
// would read them.
void reason_filtered(const alttrace_params *params, int32_t count, const altio_filter_result &found)
{
    const altio_filter *filter = params->filter.get();
    char described[ALTIO_FILTER_WORDS_SIZE];
    altio_filter_describe(filter, described, sizeof described);
    alttrace_reason("%d of %d alert%s kept (%s)", found.kept, count, count == 1 ? "" : "s", described);
    char older[ALTIO_FILTER_HINT_SIZE];
    if (altio_filter_older_hint(filter, found, count, params->max_alert_count, count == params->max_record_count,
                                params->input_path != nullptr ? input_name(params) : nullptr, older, sizeof older))
        alttrace_reason("%s", older);
}

// What the run could not give: an alert log that does not exist, older
// alerts beyond the configured maximum, and the alerts that the correction
// left out. count is the number read.
void reason_left_out(const alttrace_params *params, int32_t count)
{
    const char *missing = params->input_path == nullptr ? alert_log_last_failure() : "";
    if (count == 0 && missing[0] != '\0')
        alttrace_reason("no alert log (%s): no alert has been raised on this installation yet, or VEK_INSTALL_PATH "
                        "names another installation",
                        missing);
    if (count > 0 && count == params->max_alert_count && count == params->max_record_count)
        alttrace_reason("%d alerts read, the most that /root/webalert/main/alertlog/maxrecordcount allows: %s may "
                        "hold older ones; raise that setting to read them",
                        count, params->input_path != nullptr ? input_name(params) : "the alert log");
    char where[1100];
    if (params->input_path != nullptr)
        snprintf(where, sizeof where, "the header of %.1000s", input_name(params));
    else
        snprintf(where, sizeof where, "the configuration");
    altio_time_explain_left_out(where, params->output_format == ALTIO_FORMAT_HTML);
}

// The pager of a run whose output goes to a terminal, or null when it is
// written directly: VEKALTTRACE_PAGER, else PAGER, else the system's pager
// (less; none on Windows), which a terminal that cannot move its cursor
// (TERM dumb or unset) does not get. A pager named as the empty text, as
// blanks or as cat is none.
const char *pager_command(const alttrace_params *params)
{
    if (!params->output_stdout_required || params->no_pager || !params->terminal.shown)
        return nullptr;
    const char *command = getenv("VEKALTTRACE_PAGER");
    if (command == nullptr)
        command = getenv("PAGER");
    if (command == nullptr) {
        const char *term = getenv("TERM");
        if (term == nullptr || term[0] == '\0' || strcmp(term, "dumb") == 0)
            return nullptr;
        command = pfspec_pager_default();
    }
    if (command == nullptr || command[strspn(command, " \t")] == '\0' || strcmp(command, "cat") == 0)
        return nullptr;
    return command;
}

// Once the pager has the output, this run has nothing left to do that a
// second run could disturb, or be disturbed by: the alerts are read and the
// writers only lay out what is in memory. The guard goes, so that nobody
// waits for the person reading.
void pager_started(void *command, long pid)
{
    ALT_INFO("the output goes to the pager \"%s\" (pid %ld); the single-instance guard is released",
             static_cast<const char *>(command), pid);
    pfspec_close_mutex();
}

struct pager_release {
    void operator()(pfspec_pager *pager) const { pfspec_pager_free(pager); }
};
using pager_ptr = std::unique_ptr<pfspec_pager, pager_release>;

// The pager for this run's output, or null when it is written directly.
pager_ptr open_pager(const alttrace_params *params, const char *command)
{
    if (command == nullptr)
        return pager_ptr();
    pfspec_terminal t = pfspec_terminal_of(stdout);
    if (t.rows <= 0) {
        ALT_INFO("the terminal does not tell its height; no pager");
        return pager_ptr();
    }
    pfspec_pager_spec spec;
    spec.command = command;
    spec.rows = t.rows;
    spec.columns = params->terminal.columns;
    spec.utf8 = pfspec_codeset_is_utf8();
    spec.started = pager_started;
    spec.ctx = const_cast<char *>(command);
    pager_ptr pager(pfspec_pager_open(spec));
    if (!pager)
        ALT_WARN("pfspec_pager_open(%s) failed(%d) ignore.", command, errno);
    return pager;
}

// Waits for the pager to end, and tells what became of it; the result of
// the writing, or of the pager's own writes when the writing succeeded.
int finish_pager(pfspec_pager *pager, const char *command, int ret)
{
    pfspec_pager_result result;
    int err = pfspec_pager_finish(pager, &result);
    if (result.started)
        ALT_INFO("the pager (pid %ld) ended with %d", result.pid, result.exit_status);
    if (result.start_error != 0) {
        ALT_WARN("pager(%s) failed(%d) ignore.", command, result.start_error);
        alttrace_reason("the pager \"%s\" could not be started: %s; the output was written without it (--no-pager "
                        "or PAGER=cat write it so at once)",
                        command, strerror(result.start_error));
    }
    if (ret != CMD_SUCCESS || err == 0)
        return ret;
    if (reader_gone(err, true))
        return READER_GONE;
    ALT_ERROR("fflush(stdout) failed(%d)", err);
    if (!alttrace_has_reason())
        alttrace_reason("writing standard output failed: %s", strerror(err));
    return CMD_ERR_OUTPUTFILE;
}

int write_alerts(alttrace_params *params, sorted_alert *list, int32_t count, const altio_filter_record *filtered)
{
    if (!params->output_stdout_required) {
        if (params->output_path == nullptr) {
            ALT_ERROR("output_path not specified");
            return alttrace_refuse(CMD_ERR_INTERNAL, "no output file was named; give -o FILE or --print");
        }
        return write_alerts_to_file(params, list, count, filtered);
    }
    pfspec_stdout_binary();
    // What the output is shown on decides the pager, and what the writers
    // lay out for it: the pager shows on the same terminal.
    alttrace_terminal_fill(params, stdout);
    const char *command = pager_command(params);
    pager_ptr pager = open_pager(params, command);
    FILE *stream = pager ? pfspec_pager_stream(pager.get()) : stdout;
    setvbuf(stream, nullptr, _IOFBF, pfspec_stream_buffer(stream, OUTPUT_BUFFER));
    int ret = run_writer(params, stream, list, count, filtered, "standard output", true);
    int fret = ret == READER_GONE ? READER_GONE : flush_stream(stream, "stdout", "standard output", true);
    // Every line on standard error comes after this: never into the
    // pager's screen.
    if (pager)
        fret = finish_pager(pager.get(), command, fret);
    if (ret == READER_GONE || (ret == CMD_SUCCESS && fret == READER_GONE)) {
        ALT_INFO("standard output was closed by its reader; the rest is not written");
        return CMD_SUCCESS;
    }
    return ret != CMD_SUCCESS ? ret : fret;
}

// How far each measured correction may be off, on the first line after the
// result message, beside the summary that shows the corrections.
void reason_uncertainty(const alttrace_params *params)
{
    const time_correction_values *values = params->time_correct_values.get();
    const server_names *names = params->server_names.get();
    if (values == nullptr || values->uncertainty == nullptr || names == nullptr)
        return;
    std::string within;
    for (int32_t k = 0; k < names->count && k < values->count; ++k) {
        if (values->uncertainty[k] < 0)
            continue;
        char piece[300];
        snprintf(piece, sizeof piece, "%s%s %s%d ms", within.empty() ? "" : ", ", names->names[k], plus_minus(),
                 values->uncertainty[k]);
        within += piece;
    }
    if (!within.empty())
        alttrace_reason("measured corrections within %s", within.c_str());
}

// What a run that wrote its alerts tells: the corrections applied, what the
// filter kept, and how many alerts went where. count is the number read.
void report_written(const alttrace_params *params, int32_t count, const shown_alerts &shown)
{
    if (params->time_correct_required) {
        show_time_correction_values(params->server_names.get(), params->time_correct_values.get());
        reason_uncertainty(params);
    }
    alttrace_zones_explain(params, shown.list, shown.count);
    alttrace_zones_seasons(params, shown.list, shown.count);
    if (params->filter != nullptr)
        reason_filtered(params, count, shown.found);
    if (shown.modules_unmatched[0] != '\0')
        alttrace_reason("%s", shown.modules_unmatched);
    reason_left_out(params, count);
    int64_t written = 0;
    for (int32_t i = 0; i < shown.count; ++i)
        written += shown.list[i].skip == 0 ? 1 : 0;
    alttrace_reason("%lld alert%s written to %s", static_cast<long long>(written), written == 1 ? "" : "s",
                    params->output_stdout_required ? "standard output" : params->output_path.get());
}

}  // namespace

std::span<const base_result_row> alttrace_results() { return RESULTS; }

void alttrace_print_usage()
{
    fprintf(stderr, "%s\n", ALTTRACE_USAGE);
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

// Read, sort, filter, write and report. The owners free the sorted list
// before the raw alerts it was made from, on every way out.
int alttrace_output_alert(alttrace_params *params)
{
    ALT_TRACE();
    if (alttrace_init_step != INIT_STEPS)
        ALT_RETURN(CMD_ERR_INTERNAL);
    if (params == nullptr)
        ALT_RETURN(CMD_ERR_OPTION);

    int32_t count = params->max_alert_count;
    store_ptr alerts(nullptr, altio_store_free);
    if (int ret = read_alerts(params, &count, &alerts); ret != CMD_SUCCESS)
        ALT_RETURN(ret);
    sorted_list list(sort_alerts(params, alerts.get(), count), count);
    if (!list)
        ALT_RETURN(CMD_ERR_GETALERT);
    shown_alerts shown{list.get(), count, {}, {0, nullptr}, {}, {}};
    if (int ret = filter_alerts(params, &shown); ret != CMD_SUCCESS)
        ALT_RETURN(ret);
    const altio_filter_record *filtered = params->filter != nullptr ? &shown.record : nullptr;
    if (int ret = write_alerts(params, shown.list, shown.count, filtered); ret != CMD_SUCCESS)
        ALT_RETURN(ret);
    report_written(params, count, shown);
    ALT_RETURN(CMD_SUCCESS);
}

void alttrace_terminal_fill(alttrace_params *params, FILE *seen)
{
    pfspec_terminal_info info = pfspec_terminal_describe(seen);
    bool color = false;
    switch (params->color_mode) {
    case ALTTRACE_COLOR_ALWAYS: color = !info.terminal || pfspec_terminal_color(seen); break;
    case ALTTRACE_COLOR_NEVER: break;
    default: color = info.terminal && pfspec_color_allowed() && pfspec_terminal_color(seen); break;
    }
    params->terminal = altio_terminal{info.terminal, info.terminal ? info.columns : 0, color};
    // Only what a terminal or --color changes gets a line, so that the log of
    // an export to a file or a pipe stays as it was.
    if (info.terminal || color)
        ALT_INFO("output shown on a terminal: %s, %d columns, colour %s", info.terminal ? "yes" : "no",
                 params->terminal.columns, color ? "on" : "off");
}

int alttrace_show_result(int32_t code)
{
    ALT_TRACE();
    const base_result_row &row = base_find_result(RESULTS, code, UNKNOWN_RESULT);
    if (row.message != nullptr)
        fputs(row.message, stderr);
    switch (code) {
    case CMD_ERR_OPTION:
        alttrace_print_usage();
        break;
    case CMD_HELP:
        fprintf(stdout, "%s\n", ALTTRACE_USAGE);
        print_help(stdout);
        fflush(stdout);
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

void alttrace_server_names_release::operator()(server_names *names) const { server_names_free(names); }

void alttrace_values_release::operator()(time_correction_values *values) const
{
    time_correction_values_free(values);
}

void alttrace_filter_release::operator()(altio_filter *filter) const { altio_filter_free(filter); }

void alttrace_stream_release::operator()(altio_import_stream *stream) const { altio_import_stream_free(stream); }

void alttrace_params_release(alttrace_params *params)
{
    // In the order, and with the lines, that the trace log has always shown
    // for them.
    auto release = [](auto &owner, const char *line) {
        if (owner != nullptr) {
            ALT_LOG_AS("alttrace_term", VEKLOG_DETAIL, "%s", line);
            owner.reset();
        }
    };
    release(params->time_correct_values, "time_correction_values_free() starting...");
    release(params->server_names, "server_names_free() starting...");
    release(params->filter, "altio_filter_free() starting...");
    release(params->input_stream, "altio_import_stream_free() starting...");
    release(params->input_path, "free(input_path) starting...");
    release(params->output_path, "free(output_path) starting...");
    release(params->timezone_raw_value, "free(timezone_raw_value) starting...");
}

int alttrace_term(alttrace_params *params)
{
    ALT_TRACE();
    if (params != nullptr)
        alttrace_params_release(params);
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
    pfspec_log_attach_limit(alttrace_log_admit);
    // The zone the command starts in is taken before anything can set one:
    // --convert-zones writes the corrected times in it.
    (void)pfspec_tz_command_name();

    // The help needs neither the administrator nor an installation, and
    // leaves no trace: it is answered before the log is opened, on standard
    // output, so that it can be read through a pager.
    if (alttrace_help_first(argc, argv)) {
        fprintf(stdout, "%s\n", ALTTRACE_USAGE);
        print_help(stdout);
        fflush(stdout);
        return 0;
    }

    static alttrace_params params;
    int32_t result = alttrace_init(argc, argv, &params);
    // The lines about single items that their limits left out are counted
    // where the step that wrote them ends.
    alttrace_log_limits_flush();
    if (result != CMD_SUCCESS) {
        ALT_ERROR("alttrace_init() failed(%d)", result);
    } else {
        result = alttrace_output_alert(&params);
        alttrace_log_limits_flush();
        if (result != CMD_SUCCESS)
            ALT_ERROR("alttrace_output_alert() failed(%d)", result);
    }
    int exit_code = alttrace_show_result(result);
    alttrace_term(&params);
    return exit_code;
}
