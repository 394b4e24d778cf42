// The frame of veknpsimu: entry point, administrator check, options, the
// set-up and release of the cluster libraries, the single-instance mutex,
// the retried notice to the node manager and the result messages.

#include <array>
#include <cstdio>

#include "base/base.h"
#include "npsimu/npsimu.h"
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
constexpr const char *NPSIMU_USAGE = "Usage:   veknpsimu { -s srvname [ srvname ... ] | -t | -v | -h }";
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

struct npsimu_option {
    const char *name;   // compared without regard to case
    int result;         // result of npsimu_ckopt when the form matches
    int mode;           // npsimu_mode it selects, 0 for help
    bool takes_names;   // true: one or more names follow; false: nothing may
};

constexpr std::array<npsimu_option, 4> NPSIMU_OPTIONS = {{
    {"-s", NPSIMU_SUCCESS, NPSIMU_MODE_SET, true},
    {"-t", NPSIMU_SUCCESS, NPSIMU_MODE_OFF, false},
    {"-v", NPSIMU_SUCCESS, NPSIMU_MODE_VIEW, false},
    {"-h", NPSIMU_HELP, 0, false},
}};

struct npsimu_message {
    int code;
    const char *text;
};

// Codes without a row here print NPSIMU_MSG_INTERNAL.
constexpr std::array<npsimu_message, 4> NPSIMU_MESSAGES = {{
    {NPSIMU_ERR_ADMIN, "Log in as Administrator."},
    {NPSIMU_ERR_RESTART, "This command is already run."},
    {NPSIMU_ERR_OPTION, "Invalid option."},
    {NPSIMU_ERR_SERVER, "Unknown or duplicate server name."},
}};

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
        return NPSIMU_ERR_INTERNAL;
    }
    npsimu_xml_started = true;
    return NPSIMU_SUCCESS;
}

int npsimu_start_config()
{
    int rc = xmllib_load_config(0);
    if (rc != XMLLIB_OK) {
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "xmllib_load_config() failed.(ret=%d)", rc);
        return NPSIMU_ERR_INTERNAL;
    }
    return NPSIMU_SUCCESS;
}

int npsimu_start_policy()
{
    int rc = xmllib_load_policy(VEK_TYPE_NPSIMU);
    if (rc != XMLLIB_OK) {
        NP_LOG_AS("npsimu_init", VEKLOG_ERROR, "xmllib_load_policy(%s) failed.(ret=%d)", VEK_TYPE_NPSIMU, rc);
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
        return NPSIMU_ERR_INTERNAL;
    }
    npsimu_sem_attached = true;
    return NPSIMU_SUCCESS;
}

struct npsimu_step {
    const char *name;  // what the step brings up
    int (*start)();
};

constexpr std::array<npsimu_step, 6> NPSIMU_STEPS = {{
    {"configuration library", npsimu_start_xml},
    {"configuration", npsimu_start_config},
    {"policy npsimu", npsimu_start_policy},
    {"trace log level and size, notice retries", npsimu_start_settings},
    {"node manager's shared memory", npsimu_start_shm},
    {"node manager's semaphore", npsimu_start_sem},
}};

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

constexpr std::array<npsimu_release, 4> NPSIMU_RELEASES = {{
    {"configuration", npsimu_xml_held, npsimu_release_xml},
    {"node manager's semaphore", npsimu_sem_held, npsimu_release_sem},
    {"node manager's shared memory", npsimu_shm_held, npsimu_release_shm},
    {"node table", npsimu_always, npsimu_nodeinfo_free},
}};

} // namespace

npsimu_trace::npsimu_trace(const char *func, const char *file, int line)
    : func_(func), file_(file), line_(line)
{
    if (veklog_enabled(npsimu_log_handle, VEKLOG_DETAIL))
        veklog_write(npsimu_log_handle, VEKLOG_DETAIL, 0, file_, line_, func_, "<<<ENTER>>>");
}

npsimu_trace::~npsimu_trace()
{
    if (veklog_enabled(npsimu_log_handle, VEKLOG_DETAIL))
        veklog_write(npsimu_log_handle, VEKLOG_DETAIL, 0, file_, line_, func_, "<<<EXIT>>>");
}

int npsimu_main(int argc, char **argv)
{
    npsimu_log_open(0, 0);
    int ret = NPSIMU_SUCCESS;
    do {
        if (npsimu_checkAdmin() != NPSIMU_SUCCESS) {
            ret = NPSIMU_ERR_ADMIN;
            break;
        }
        ret = npsimu_ckopt(argc, argv);
        if (ret == NPSIMU_HELP) {
            npsimu_usage();
            ret = NPSIMU_SUCCESS;
            break;
        }
        if (ret != NPSIMU_SUCCESS) {
            ret = NPSIMU_ERR_OPTION;
            break;
        }
        if ((ret = npsimu_init()) != NPSIMU_SUCCESS)
            break;
        for (int i = 1; i < argc; ++i)
            NP_LOG(VEKLOG_INFO, "arg[%d]: %s", i, argv[i]);

        // The guard is only ever tested for existence, never waited on.
        npsimu_mutex = VekutilCreateMutex(NPSIMU_MUTEX_NOT_OWNED, NPSIMU_MUTEX_NAME);
        int err = vekutil_last_error();
        if (npsimu_mutex == nullptr) {
            NP_LOG(VEKLOG_ERROR, "CreateMutex() failed(ret:0x%lx)", static_cast<unsigned long>(err));
            ret = NPSIMU_ERR_MUTEX;
            break;
        }
        if (err == VEKUTIL_ERROR_ALREADY_EXISTS) {
            NP_LOG(VEKLOG_ERROR, "This command is already run(ret:0x%lx)", static_cast<unsigned long>(err));
            ret = NPSIMU_ERR_RESTART;
            break;
        }

        if ((ret = npsimu_getnodeinfo()) != NPSIMU_SUCCESS)
            break;
        if (npsimu_mode == NPSIMU_MODE_VIEW) {
            ret = npsimu_printstat();
            break;
        }
        if ((ret = npsimu_setstat()) != NPSIMU_SUCCESS)
            break;
        // The state is written whatever becomes of the notice; only the
        // notice is repeated.
        ret = npsimu_nmnotice();
        // A 64-bit counter, so that the largest retry count cannot overflow it.
        for (int64_t i = 1; ret != NPSIMU_SUCCESS && i <= nmnotice_retry; ++i) {
            NP_LOG(VEKLOG_INFO, "retry nmnotice(%d/%d)", static_cast<int>(i), nmnotice_retry);
            pfspec_sleep_ms(NPSIMU_RETRY_INTERVAL_MS);
            ret = npsimu_nmnotice();
        }
    } while (false);

    if (ret != NPSIMU_SUCCESS)
        npsimu_result_msg(ret);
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
    if (argc >= 2 && argv != nullptr && argv[1] != nullptr) {
        for (const auto &opt : NPSIMU_OPTIONS) {
            if (!base_equal_nocase(argv[1], opt.name))
                continue;
            if (opt.takes_names ? argc > 2 : argc == 2) {
                npsimu_mode = opt.mode;
                if (opt.takes_names) {
                    npsimu_target_names = argv + 2;
                    npsimu_target_count = argc - 2;
                }
                ret = opt.result;
            }
            break;
        }
    }
    return ret;
}

void npsimu_usage()
{
    printf("\n%s\n\n", NPSIMU_USAGE);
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
    const char *text = NPSIMU_MSG_INTERNAL;
    for (const auto &msg : NPSIMU_MESSAGES)
        if (msg.code == code)
            text = msg.text;
    fprintf(stderr, "%s\n", text);
    fprintf(stderr, "\n");
}

void npsimu_term()
{
    NP_LOG(VEKLOG_DETAIL, "<<<ENTER>>>");
    for (const npsimu_release &r : NPSIMU_RELEASES)
        if (r.held())
            r.release();
    NP_LOG(VEKLOG_DETAIL, "<<<EXIT>>>");
    npsimu_log_close();
}
