// The frame of veknpsimu: entry point, administrator check, options, the
// set-up and release of the cluster libraries, the single-instance mutex,
// the retried notice to the node manager and the result messages.

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/base.h"
#include "base/base_frame.h"
#include "base/base_table.h"
#include "npsimu/npsimu.h"
#include "npsimu/npsimu_reason.h"
#include "pfspec/pfspec.h"
#include "vekshmnm.h"
#include "vekutil.h"
#include "vekxml.h"

VEKLOG_HANDLE npsimu_log_handle = nullptr;
int npsimu_mode = 0;
char **npsimu_target_names = nullptr;
int npsimu_target_count = 0;
int32_t nmnotice_retry = 3;

namespace {

constexpr const char *NPSIMU_MODULE = "npsimu";
constexpr const char *NPSIMU_MUTEX_NAME = "MUTEX_NPSIMU";
constexpr const char *NPSIMU_MSG_INTERNAL =
    "Internal error. Check if memory or OS resources are sufficient.";
constexpr int NPSIMU_RETRY_INTERVAL_MS = 1000;
// Not owned at creation, as the guard is only ever tested for existence.
constexpr int NPSIMU_MUTEX_NOT_OWNED = 0;

// What initialisation obtained, so that termination undoes exactly that:
// the release conditions of NPSIMU_RELEASES.
int npsimu_log_count = 0;
bool npsimu_xml_started = false;
bool npsimu_shm_attached = false;
bool npsimu_sem_attached = false;
vekutil_mutex *npsimu_mutex = nullptr;

// The forms of the command line. The help and the reasons of a refused
// command line are made from this table, so a new form is documented where
// it is added.
constexpr auto NPSIMU_OPTIONS = std::to_array<npsimu_option>({
    {"-s", NPSIMU_SUCCESS, NPSIMU_MODE_SET, true, "-s srvname [srvname ...]",
     "Switch the simulation on: the named servers are marked NP, every other configured server NORMAL. "
     "Each name as configured, letter case included, and once."},
    {"-t", NPSIMU_SUCCESS, NPSIMU_MODE_OFF, false, "-t", "Switch the simulation off for all servers."},
    {"-v", NPSIMU_SUCCESS, NPSIMU_MODE_VIEW, false, "-v",
     "Print the state: ENABLE and one line per server (NP, NORMAL, UNKNOWN, or NONE for a priority outside "
     "the server count), DISABLE, or UNKNOWN."},
    {"-h", NPSIMU_HELP, 0, false, "-h",
     "Print the usage and this help on standard output (also as --help). Needs neither the administrator nor "
     "an installation, and writes no trace log.",
     "--help"},
});

constexpr bool npsimu_options_described()
{
    for (const auto &opt : NPSIMU_OPTIONS)
        if (opt.form == nullptr || opt.form[0] == '\0' || opt.help == nullptr || opt.help[0] == '\0')
            return false;
    return true;
}
static_assert(npsimu_options_described(), "every form of the command line needs its help text");

// Every result code: its message on standard error (codes without a row
// print NPSIMU_MSG_INTERNAL), its exit code, which is the code itself, and
// what it means in the help.
constexpr auto NPSIMU_RESULTS = std::to_array<base_result_row>({
    {NPSIMU_SUCCESS, "NPSIMU_SUCCESS", nullptr, 0, "Success, also after -h."},
    {NPSIMU_ERR_ADMIN, "NPSIMU_ERR_ADMIN", "Log in as Administrator.", 1,
     "Not run by the administrator (root); checked before the options."},
    {NPSIMU_ERR_RESTART, "NPSIMU_ERR_RESTART", "This command is already run.", 2, "Another veknpsimu is running."},
    {NPSIMU_ERR_OPTION, "NPSIMU_ERR_OPTION", "Invalid option.", 4,
     "Invalid option: not exactly one of the forms above."},
    {NPSIMU_ERR_SERVER, "NPSIMU_ERR_SERVER", "Unknown or duplicate server name.", 5,
     "A name after -s is not a configured server, or is given twice; nothing is changed."},
    {NPSIMU_ERR_MUTEX, "NPSIMU_ERR_MUTEX", NPSIMU_MSG_INTERNAL, 80, "The single-instance lock cannot be created."},
    {NPSIMU_ERR_INTERNAL, "NPSIMU_ERR_INTERNAL", NPSIMU_MSG_INTERNAL, 255,
     "Any other failure: configuration, shared memory, registry, or a node manager that is not running. "
     "A new state that was saved stays saved and takes effect when the node manager starts."},
});

constexpr bool npsimu_results_complete()
{
    for (const auto &row : NPSIMU_RESULTS)
        if (row.exit_code != row.code || row.help == nullptr || (row.code != NPSIMU_SUCCESS && row.message == nullptr))
            return false;
    return base_table_unique(NPSIMU_RESULTS, [](const base_result_row &r) { return r.code; }) &&
           base_table_unique_names(NPSIMU_RESULTS, [](const base_result_row &r) { return r.name; });
}
static_assert(npsimu_results_complete(),
              "a result code has one row, exits with itself, says what it means and has a message");

constexpr base_result_row NPSIMU_UNKNOWN_RESULT = {-1, "unknown_code", NPSIMU_MSG_INTERNAL, -1, nullptr};

struct npsimu_help_row {
    const char *key;
    const char *text;
};

constexpr auto NPSIMU_FILE_HELP = std::to_array<npsimu_help_row>({
    {"etc/vek.conf", "Read: the servers (/root/server@NAME) and their priorities, settings."},
    {"etc/policy/npsimu.xml", "Read: the default settings."},
    {"run/shmnm", "The node manager's shared memory: read by -v, written by -s and -t."},
    {"registry/cluster/npsimu", "Written by -s and -t: the state, the count and one flag per priority."},
    {"run/lock/u<uid>/", "The single-instance lock MUTEX_NPSIMU, one per user."},
    {"log/npsimu.log", "The trace log, renamed to npsimu.log.1 at its size."},
});

constexpr auto NPSIMU_KEY_HELP = std::to_array<npsimu_help_row>({
    {"/root/npsimu/retry/nmnotice", "How often a notice the node manager does not take is repeated, 1 s apart "
                                    "(default 3; 0 or less: once only)."},
    {"/root/npsimu/log/level", "Trace-log level: 1 errors, 2 warnings, 4 information, 8 details (default 4)."},
    {"/root/npsimu/log/size", "Trace-log size in bytes before it is renamed (default 1000000)."},
    {"/root/server@NAME/priority", "The server's priority, 0 to the number of servers less one."},
});

constexpr auto NPSIMU_ENV_HELP = std::to_array<npsimu_help_row>({
    {"VEK_INSTALL_PATH", "The installation directory, when it names one; otherwise /opt/vek."},
});

struct npsimu_int_key {
    const char *key;
    int32_t fallback;
};

constexpr npsimu_int_key NPSIMU_KEY_LOG_SIZE = {"/root/npsimu/log/size", 1000000};
constexpr npsimu_int_key NPSIMU_KEY_LOG_LEVEL = {"/root/npsimu/log/level", 4};
constexpr npsimu_int_key NPSIMU_KEY_RETRY = {"/root/npsimu/retry/nmnotice", 3};

// Opens the trace log with this level and size; a failure leaves the log
// closed, which the command tolerates.
void npsimu_log_open(int level, int size)
{
    if (veklog_open(NPSIMU_MODULE, &npsimu_log_handle, level, size, nullptr, nullptr) == 0)
        ++npsimu_log_count;
    else
        npsimu_log_handle = nullptr;
}

// Closes the trace log if one was opened and not closed yet.
void npsimu_log_close()
{
    if (npsimu_log_count == 0)
        return;
    veklog_close(npsimu_log_handle);
    npsimu_log_handle = nullptr;
    --npsimu_log_count;
}

// Reads a 32-bit integer key into *value. The result of the configuration
// library comes back; on any failure *value is the key's fallback and the
// caller logs the failure.
int npsimu_read_int(const npsimu_int_key &key, int32_t *value)
{
    int32_t got = 0;
    int size = sizeof got;
    int rc = xmllib_get_value(key.key, XMLLIB_TYPE_INT, &got, &size);
    *value = rc == XMLLIB_OK ? got : key.fallback;
    return rc;
}

// ---- the steps of initialisation, in order ---------------------------------------
//
// Each start writes its own failure line and returns NPSIMU_ERR_INTERNAL, or 0.
// A step that succeeds sets the flag its release depends on.

int npsimu_start_xml()
{
    int rc = xmllib_init(VEK_TYPE_NPSIMU);
    if (rc != XMLLIB_OK) {
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "xmllib_init(%s) failed.(ret=%d)", VEK_TYPE_NPSIMU, rc);
        return npsimu_refuse(NPSIMU_ERR_INTERNAL, "the configuration library cannot be started (xmllib_init code %d)",
                             rc);
    }
    npsimu_xml_started = true;
    return NPSIMU_SUCCESS;
}

int npsimu_start_config()
{
    int rc = xmllib_load_config(0);
    if (rc != XMLLIB_OK) {
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "xmllib_load_config() failed.(ret=%d)", rc);
        npsimu_reason_xmlload("configuration", rc);
        return NPSIMU_ERR_INTERNAL;
    }
    return NPSIMU_SUCCESS;
}

int npsimu_start_policy()
{
    int rc = xmllib_load_policy(VEK_TYPE_NPSIMU);
    if (rc != XMLLIB_OK) {
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "xmllib_load_policy(%s) failed.(ret=%d)", VEK_TYPE_NPSIMU, rc);
        npsimu_reason_xmlload("policy file", rc);
        return NPSIMU_ERR_INTERNAL;
    }
    return NPSIMU_SUCCESS;
}

// Reopens the log with the configured level and size and reads the retry
// count. A key without a usable value is no failure: its default serves.
int npsimu_start_settings()
{
    int32_t log_size = 0;
    int32_t log_level = 0;
    int rc;
    if ((rc = npsimu_read_int(NPSIMU_KEY_LOG_SIZE, &log_size)) != XMLLIB_OK)
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "xmllib_get_value(%s) failed.(ret=%d)", NPSIMU_KEY_LOG_SIZE.key, rc);
    if ((rc = npsimu_read_int(NPSIMU_KEY_LOG_LEVEL, &log_level)) != XMLLIB_OK)
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "xmllib_get_value(%s) failed.(ret=%d)", NPSIMU_KEY_LOG_LEVEL.key, rc);
    npsimu_log_close();
    npsimu_log_open(log_level, log_size);
    NP_LOG_AS("npsimu_init", VEKLOG_INFO, "logsize: %d, loglevel: %d", log_size, log_level);
    if (log_size < 0)
        NP_LOG_AS("npsimu_init", VEKLOG_WARN, "%s is negative(%d). use the default(%d)", NPSIMU_KEY_LOG_SIZE.key,
                  log_size, NPSIMU_KEY_LOG_SIZE.fallback);

    if ((rc = npsimu_read_int(NPSIMU_KEY_RETRY, &nmnotice_retry)) != XMLLIB_OK)
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "xmllib_get_value(%s) failed.(ret=%d)", NPSIMU_KEY_RETRY.key, rc);
    NP_LOG_AS("npsimu_init", VEKLOG_INFO, "nmnotice retry: %d", nmnotice_retry);
    return NPSIMU_SUCCESS;
}

int npsimu_start_shm()
{
    int rc = shmnm_attach();
    if (rc != SHMNM_OK) {
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "shmnm_attach() failed.(ret=%d)", rc);
        npsimu_reason_shmnm("cannot attach", rc);
        return NPSIMU_ERR_INTERNAL;
    }
    npsimu_shm_attached = true;
    return NPSIMU_SUCCESS;
}

int npsimu_start_sem()
{
    int rc = sem_attach();
    if (rc != SHMNM_OK) {
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "sem_attach() failed.(ret=%d)", rc);
        npsimu_reason_shmnm("cannot attach the notice semaphore in", rc);
        return NPSIMU_ERR_INTERNAL;
    }
    npsimu_sem_attached = true;
    return NPSIMU_SUCCESS;
}

struct npsimu_step {
    const char *name;  // what the step brings up
    int (*start)();
};

constexpr auto NPSIMU_STEPS = std::to_array<npsimu_step>({
    {"configuration library", npsimu_start_xml},
    {"configuration", npsimu_start_config},
    {"policy npsimu", npsimu_start_policy},
    {"trace log level and size, notice retries", npsimu_start_settings},
    {"node manager's shared memory", npsimu_start_shm},
    {"node manager's semaphore", npsimu_start_sem},
});

// ---- what termination releases, in this order ------------------------------------
//
// Not the reverse of start-up: the configuration goes first, as it always
// has, and the node table, which the command reads after initialisation,
// goes last. Each release writes its own lines; failures are passed over.

bool npsimu_xml_held() { return npsimu_xml_started; }
bool npsimu_sem_held() { return npsimu_sem_attached; }
bool npsimu_shm_held() { return npsimu_shm_attached; }
bool npsimu_always() { return true; }

void npsimu_release_xml()
{
    int rc;
    NP_LOG_AS("npsimu_term", VEKLOG_DETAIL, "xmllib_unload_policy(%s) starting...", VEK_TYPE_NPSIMU);
    if ((rc = xmllib_unload_policy(VEK_TYPE_NPSIMU)) != XMLLIB_OK)
        NP_LOG_AS("npsimu_term", VEKLOG_ERROR, "xmllib_unload_policy(%s) failed.(ret=%d)", VEK_TYPE_NPSIMU, rc);
    NP_LOG_AS("npsimu_term", VEKLOG_DETAIL, "xmllib_unload_config() starting...");
    if ((rc = xmllib_unload_config()) != XMLLIB_OK)
        NP_LOG_AS("npsimu_term", VEKLOG_ERROR, "xmllib_unload_config() failed.(ret=%d)", rc);
    NP_LOG_AS("npsimu_term", VEKLOG_DETAIL, "xmllib_term() starting...");
    if ((rc = xmllib_term()) != XMLLIB_OK)
        NP_LOG_AS("npsimu_term", VEKLOG_ERROR, "xmllib_term() failed.(ret=%d)", rc);
    npsimu_xml_started = false;
}

void npsimu_release_sem()
{
    NP_LOG_AS("npsimu_term", VEKLOG_DETAIL, "sem_detach() starting...");
    int rc = sem_detach();
    if (rc != SHMNM_OK)
        NP_LOG_AS("npsimu_term", VEKLOG_ERROR, "sem_detach() failed.(ret=%d)", rc);
    npsimu_sem_attached = false;
}

void npsimu_release_shm()
{
    NP_LOG_AS("npsimu_term", VEKLOG_DETAIL, "shmnm_detach() starting...");
    int rc = shmnm_detach();
    if (rc != SHMNM_OK)
        NP_LOG_AS("npsimu_term", VEKLOG_ERROR, "shmnm_detach() failed.(ret=%d)", rc);
    npsimu_shm_attached = false;
}

struct npsimu_release {
    const char *name;
    bool (*held)();   // the release condition
    void (*release)();
};

constexpr auto NPSIMU_RELEASES = std::to_array<npsimu_release>({
    {"configuration", npsimu_xml_held, npsimu_release_xml},
    {"node manager's semaphore", npsimu_sem_held, npsimu_release_sem},
    {"node manager's shared memory", npsimu_shm_held, npsimu_release_shm},
    {"node table", npsimu_always, npsimu_nodeinfo_free},
});

// ---- reasons of the frame's own steps ---------------------------------------------

// Why the single-instance lock could not be made, from the errno value the
// mutex call left.
int npsimu_refuse_mutex(int err)
{
    char dir[PATH_MAX];
    npsimu_install_file("run/lock", dir, sizeof dir);
    const char *hint = "";
    if (err == ELOOP)
        hint = " (a symbolic link stands in place of a lock file or directory; it is never followed)";
    else if (err == EPERM)
        hint = " (the per-user lock directory belongs to another user or is open to others)";
    else if (err == EINVAL)
        hint = " (something other than a regular file stands in place of a lock file)";
    return npsimu_refuse(NPSIMU_ERR_MUTEX, "cannot create the single-instance lock %s under %s: %s%s",
                         NPSIMU_MUTEX_NAME, dir, strerror(err), hint);
}

// Why the run ends with 255 after the state was written: the node manager
// did not take the notice. The state stays, so say where and how to undo it.
void npsimu_reason_not_notified(int64_t tries)
{
    shmnm_failure f;
    bool told = shmnm_get_last_failure(&f) == SHMNM_OK;
    if (!told || f.path[0] == '\0')
        npsimu_install_file("run/shmnm", f.path, sizeof f.path);
    const char *shm = f.path;
    char reg[PATH_MAX];
    npsimu_registry_path(reg, sizeof reg);

    const char *times = tries == 1 ? "once" : nullptr;
    char count[64];
    if (times == nullptr) {
        snprintf(count, sizeof count, "%lld times, 1 s apart", static_cast<long long>(tries));
        times = count;
    }
    if (told && f.code == SHMNM_ERR_NO_NM)
        npsimu_reason("the node manager is not running (%s: %s; the notice was tried %s)", shm, f.what, times);
    else if (told)
        npsimu_reason("the node manager was not notified (%s: %s%s; the notice was tried %s)", shm, f.what,
                      npsimu_errno_text(f), times);
    else
        npsimu_reason("the node manager was not notified (the notice was tried %s)", times);
    npsimu_reason("the new state (%s) is saved in %s and %s and takes effect when the node manager starts",
                  npsimu_state_summary(), reg, shm);
    if (npsimu_mode == NPSIMU_MODE_SET)
        npsimu_reason("to undo it, run veknpsimu -t");
    else
        npsimu_reason("to switch the simulation on again, run veknpsimu -s with the servers to mark");
}

// ---- the help -----------------------------------------------------------------

constexpr int HELP_WIDTH = 79;
constexpr int HELP_TEXT_COLUMN_MAX = 30;

// A help table on standard output: its rows with the texts in one column,
// just right of the longest key that fits.
void npsimu_help_table(std::span<const npsimu_help_row> rows)
{
    int column = 0;
    for (const auto &row : rows) {
        int width = 2 + static_cast<int>(strlen(row.key)) + 2;
        if (width <= HELP_TEXT_COLUMN_MAX && width > column)
            column = width;
    }
    for (const auto &row : rows)
        base_help_row(stdout, row.key, row.text, column, HELP_WIDTH);
}

// The exit codes of the result table, for the help.
void npsimu_exit_help()
{
    std::array<char[12], NPSIMU_RESULTS.size()> keys{};
    std::array<npsimu_help_row, NPSIMU_RESULTS.size()> rows{};
    size_t n = 0;
    for (const auto &result : NPSIMU_RESULTS) {
        if (result.help == nullptr)
            continue;
        snprintf(keys[n], sizeof keys[n], "%d", result.exit_code);
        rows[n] = {keys[n], result.help};
        ++n;
    }
    npsimu_help_table(std::span<const npsimu_help_row>(rows.data(), n));
}

// The form whose option argv[1] names, letter case aside; null for none.
const npsimu_option *npsimu_find_option(const char *arg)
{
    for (const auto &opt : NPSIMU_OPTIONS)
        if (base_equal_nocase(arg, opt.name) || (opt.alias != nullptr && base_equal_nocase(arg, opt.alias)))
            return &opt;
    return nullptr;
}

// "-s srvname [srvname ...], -t, -v and -h", from the option table.
const char *npsimu_forms_text()
{
    static char text[256];
    size_t used = 0;
    for (size_t i = 0; i < NPSIMU_OPTIONS.size(); ++i) {
        const char *sep = i == 0 ? "" : (i + 1 == NPSIMU_OPTIONS.size() ? " and " : ", ");
        int n = snprintf(text + used, sizeof text - used, "%s%s", sep, NPSIMU_OPTIONS[i].form);
        if (n < 0 || static_cast<size_t>(n) >= sizeof text - used)
            break;
        used += static_cast<size_t>(n);
    }
    return text;
}

// ---- the steps of a run, in order -----------------------------------------------
//
// Each step goes on to the next, stops the run with a result code (the help,
// the listing of -v) or fails it with one. The lines they write go to the
// trace log under the name of npsimu_main, which ran them all before they
// were steps.

constexpr char NPSIMU_MAIN_LOG[] = "npsimu_main";

struct npsimu_next {
    enum { go, stop, fail } what;
    int code;
};

constexpr npsimu_next NPSIMU_GO = {npsimu_next::go, NPSIMU_SUCCESS};
npsimu_next npsimu_stop(int code) { return {npsimu_next::stop, code}; }
npsimu_next npsimu_fail(int code) { return {npsimu_next::fail, code}; }

struct npsimu_run {
    int argc;
    char **argv;
};

npsimu_next npsimu_step_admin(const npsimu_run &)
{
    if (npsimu_checkAdmin() != NPSIMU_SUCCESS)
        return npsimu_fail(npsimu_refuse(NPSIMU_ERR_ADMIN,
                                         "only the administrator (the root user) may run this command; membership "
                                         "of sudo or wheel does not count: run it as root, for example with sudo"));
    return NPSIMU_GO;
}

// The help's form passes: the help step answers it.
npsimu_next npsimu_step_options(const npsimu_run &run)
{
    int ret = npsimu_ckopt(run.argc, run.argv);
    return ret == NPSIMU_SUCCESS || ret == NPSIMU_HELP ? NPSIMU_GO : npsimu_fail(NPSIMU_ERR_OPTION);
}

// Reads the command line alone, so that it may stand anywhere in the list.
npsimu_next npsimu_step_help(const npsimu_run &run)
{
    if (!npsimu_help_asked(run.argc, run.argv))
        return NPSIMU_GO;
    npsimu_usage();
    npsimu_help();
    return npsimu_stop(NPSIMU_SUCCESS);
}

npsimu_next npsimu_step_init(const npsimu_run &)
{
    int ret = npsimu_init();
    return ret == NPSIMU_SUCCESS ? NPSIMU_GO : npsimu_fail(ret);
}

npsimu_next npsimu_step_log_args(const npsimu_run &run)
{
    for (int i = 1; i < run.argc; ++i)
        NP_LOG_AS(NPSIMU_MAIN_LOG, VEKLOG_INFO, "arg[%d]: %s", i, run.argv[i]);
    return NPSIMU_GO;
}

// The single-instance guard, only ever tested for existence, never waited on.
npsimu_next npsimu_step_guard(const npsimu_run &)
{
    npsimu_mutex = VekutilCreateMutex(NPSIMU_MUTEX_NOT_OWNED, NPSIMU_MUTEX_NAME);
    int err = vekutil_last_error();
    if (npsimu_mutex == nullptr) {
        NP_LOG_AS(NPSIMU_MAIN_LOG, VEKLOG_ERROR, "CreateMutex() failed(ret:0x%lx)", static_cast<unsigned long>(err));
        return npsimu_fail(npsimu_refuse_mutex(err));
    }
    if (err == VEKUTIL_ERROR_ALREADY_EXISTS) {
        NP_LOG_AS(NPSIMU_MAIN_LOG, VEKLOG_ERROR, "This command is already run(ret:0x%lx)",
                  static_cast<unsigned long>(err));
        pid_t holder = vekutil_mutex_holder(NPSIMU_MUTEX_NAME);
        if (holder > 0)
            return npsimu_fail(npsimu_refuse(NPSIMU_ERR_RESTART,
                                             "another veknpsimu is running (pid %ld); run the command again once it "
                                             "has ended",
                                             static_cast<long>(holder)));
        return npsimu_fail(
            npsimu_refuse(NPSIMU_ERR_RESTART, "another veknpsimu is running; run the command again once it has ended"));
    }
    return NPSIMU_GO;
}

npsimu_next npsimu_step_nodes(const npsimu_run &)
{
    int ret = npsimu_getnodeinfo();
    return ret == NPSIMU_SUCCESS ? NPSIMU_GO : npsimu_fail(ret);
}

// -v ends the run with the listing's result.
npsimu_next npsimu_step_view(const npsimu_run &)
{
    if (npsimu_mode != NPSIMU_MODE_VIEW)
        return NPSIMU_GO;
    return npsimu_stop(npsimu_printstat());
}

npsimu_next npsimu_step_set(const npsimu_run &)
{
    int ret = npsimu_setstat();
    return ret == NPSIMU_SUCCESS ? NPSIMU_GO : npsimu_fail(ret);
}

// The state is written whatever becomes of the notice; only the notice is
// repeated.
npsimu_next npsimu_step_notice(const npsimu_run &)
{
    int ret = npsimu_nmnotice();
    int64_t tries = 1;
    // A 64-bit counter, so that the largest retry count cannot overflow it.
    for (int64_t i = 1; ret != NPSIMU_SUCCESS && i <= nmnotice_retry; ++i) {
        NP_LOG_AS(NPSIMU_MAIN_LOG, VEKLOG_INFO, "retry nmnotice(%d/%d)", static_cast<int>(i), nmnotice_retry);
        pfspec_sleep_ms(NPSIMU_RETRY_INTERVAL_MS);
        ret = npsimu_nmnotice();
        ++tries;
    }
    if (ret != NPSIMU_SUCCESS) {
        npsimu_reason_not_notified(tries);
        return npsimu_fail(ret);
    }
    npsimu_reason("now in force: %s", npsimu_state_summary());
    return NPSIMU_GO;
}

using npsimu_run_step = npsimu_next (*)(const npsimu_run &run);

// The trace log, opened with the default level and size until the settings
// give their own. It cannot fail: without a log the run goes on untraced.
npsimu_next npsimu_step_log_open(const npsimu_run &)
{
    npsimu_log_open(0, 0);
    return NPSIMU_GO;
}

// The run, in the order of the command's documented steps. The help step
// reads the command line alone, and comes first: the help needs neither the
// administrator nor an installation, and leaves no trace log.
constexpr npsimu_run_step NPSIMU_RUN_STEPS[] = {
    npsimu_step_help,      // -h: the usage and the help, exit 0
    npsimu_step_log_open,  // the trace log
    npsimu_step_admin,     // the administrator check
    npsimu_step_options,   // the command line
    npsimu_step_init,      // the libraries, the settings, the shared memory
    npsimu_step_log_args,  // the arguments, to the trace log
    npsimu_step_guard,     // the single-instance mutex
    npsimu_step_nodes,     // the servers and their priorities
    npsimu_step_view,      // -v: the listing, exit with its result
    npsimu_step_set,       // -s, -t: the registry, then the shared memory
    npsimu_step_notice,    // the notice to the node manager, retried
};

} // namespace

VEKLOG_HANDLE npsimu_log_current() { return npsimu_log_handle; }

std::span<const npsimu_option> npsimu_options() { return NPSIMU_OPTIONS; }

std::span<const base_result_row> npsimu_results() { return NPSIMU_RESULTS; }

int npsimu_main(int argc, char **argv)
{
    // A reader that closes standard output early (head, a pager quit, a
    // shell's "| true") makes the writes fail rather than end the run with
    // a signal, as for vekalttrace; the listing tells the one from the other.
    pfspec_ignore_broken_pipe();
    const npsimu_run run{argc, argv};
    int ret = NPSIMU_SUCCESS;
    for (npsimu_run_step step : NPSIMU_RUN_STEPS) {
        npsimu_next next = step(run);
        if (next.what != npsimu_next::go) {
            ret = next.code;
            break;
        }
    }

    if (ret != NPSIMU_SUCCESS) {
        npsimu_result_msg(ret);
        if (!npsimu_has_reason()) {
            char log_path[PATH_MAX];
            npsimu_reason("the trace log %s tells more",
                          npsimu_install_file("log/npsimu.log", log_path, sizeof log_path));
        }
    }
    npsimu_print_reasons(stderr);
    if (npsimu_mutex != nullptr) {
        NP_LOG(VEKLOG_DETAIL, "CloseMutex(%s) starting...", NPSIMU_MUTEX_NAME);
        VekutilCloseMutex(npsimu_mutex);
        npsimu_mutex = nullptr;
    }
    npsimu_term();
    return ret;
}

int npsimu_checkAdmin()
{
    NP_TRACE();
    int ret = pfspec_is_admin() == PFSPEC_OK ? NPSIMU_SUCCESS : NPSIMU_ERR_ADMIN;
    return ret;
}

int npsimu_ckopt(int argc, char **argv)
{
    NP_TRACE();
    int ret = NPSIMU_ERR_OPTION;
    char shown[256];
    char extra[256];
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        npsimu_reason("no option given");
    } else {
        const npsimu_option *found = npsimu_find_option(argv[1]);
        npsimu_visible(argv[1], shown, sizeof shown);
        if (found == nullptr) {
            if (argv[1][0] == '-')
                npsimu_reason("unknown option \"%s\"", shown);
            else
                npsimu_reason("the first argument must be the option, not \"%s\"", shown);
        } else if (found->takes_names && argc <= 2) {
            npsimu_reason("%s needs at least one server name", shown);
        } else if (!found->takes_names && argc > 2) {
            npsimu_visible(argv[2], extra, sizeof extra);
            npsimu_reason("%s takes no further argument, but \"%s\"%s", shown, extra,
                          argc > 3 ? " and more follow" : " follows");
        } else {
            npsimu_mode = found->mode;
            if (found->takes_names) {
                npsimu_target_names = argv + 2;
                npsimu_target_count = argc - 2;
            }
            ret = found->result;
        }
    }
    if (ret == NPSIMU_ERR_OPTION)
        npsimu_reason("the accepted forms are %s, one of them alone (veknpsimu -h tells more)",
                      npsimu_forms_text());
    return ret;
}

bool npsimu_help_asked(int argc, char **argv)
{
    if (argc != 2 || argv == nullptr || argv[1] == nullptr)
        return false;
    const npsimu_option *found = npsimu_find_option(argv[1]);
    return found != nullptr && found->result == NPSIMU_HELP;
}

void npsimu_usage()
{
    printf("\n%s\n\n", NPSIMU_USAGE);
    fflush(stdout);
}

void npsimu_help()
{
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        snprintf(install, sizeof install, "%s", "(none found: VEK_INSTALL_PATH, else /opt/vek)");
    printf("Show or switch the node manager's network-partition (NP) simulation. Exactly\n"
           "one form is accepted, the option first; its letter may be upper case.\n");
    printf("\nForms:\n");
    std::array<npsimu_help_row, NPSIMU_OPTIONS.size()> forms{};
    for (size_t i = 0; i < NPSIMU_OPTIONS.size(); ++i)
        forms[i] = {NPSIMU_OPTIONS[i].form, NPSIMU_OPTIONS[i].help};
    npsimu_help_table(forms);
    printf("\nExit status:\n");
    npsimu_exit_help();
    printf("Each code but 0 prints its message and an empty line on standard error, then\n"
           "lines beginning \"veknpsimu: \" that say why and what to do. A successful -s\n"
           "or -t says on such a line what is now in force.\n");
    printf("\nFiles, in the installation directory %s:\n", install);
    npsimu_help_table(NPSIMU_FILE_HELP);
    printf("\nConfiguration keys:\n");
    npsimu_help_table(NPSIMU_KEY_HELP);
    printf("\nEnvironment:\n");
    npsimu_help_table(NPSIMU_ENV_HELP);
    printf("\nSee veknpsimu(1).\n");
    fflush(stdout);
}

int npsimu_init()
{
    NP_TRACE();
    int ret = NPSIMU_SUCCESS;
    for (const npsimu_step &step : NPSIMU_STEPS)
        if ((ret = step.start()) != NPSIMU_SUCCESS)
            break;
    return ret;
}

void npsimu_result_msg(int code)
{
    NP_TRACE();
    const base_result_row &row = base_find_result(NPSIMU_RESULTS, code, NPSIMU_UNKNOWN_RESULT);
    const char *text = row.message != nullptr ? row.message : NPSIMU_MSG_INTERNAL;
    fprintf(stderr, "%s\n", text);
    fprintf(stderr, "\n");
}

void npsimu_term()
{
    NP_TRACE();
    for (const npsimu_release &r : NPSIMU_RELEASES)
        if (r.held())
            r.release();
    // The exit line goes out before the log closes; nothing is written after.
    np_trace_.end();
    npsimu_log_close();
}
