// veknmd: the node manager of one installation (VEK_INSTALL_PATH), played
// in the foreground. It registers its pid in the node manager's shared
// memory, waits for the notices that veknpsimu posts and, for each one,
// writes the simulation state it then reads to its trace log
// (log/veknmd.log) and to standard output. SIGTERM or SIGINT end it (on
// Windows "veknmd --stop", which sets its stop event); it then unregisters,
// so that a notice fails again until the next one starts.
//
// Exit codes: 0 after a clean stop, 1 when the shared memory cannot be used,
// 2 when another live node manager is registered.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "veklog.h"
#include "vekshmnm.h"
#ifdef _WIN32
#include "standins/win/standin_stop.h"
#endif

namespace {

constexpr int NMD_EXIT_OK = 0;
constexpr int NMD_EXIT_FAILURE = 1;
constexpr int NMD_EXIT_BUSY = 2;
// How long one wait lasts, so that a stop request that slips in just before
// a wait is seen soon.
constexpr int NMD_WAIT_MS = 500;
// Room for SHMNM_MAX_FLAGS values of up to 11 characters and their spaces.
constexpr size_t NMD_FLAGS_TEXT = SHMNM_MAX_FLAGS * 12 + 1;

#ifdef _WIN32
bool nmd_stopping() { return standin_stop_requested(); }
#else
volatile sig_atomic_t nmd_stop = 0;
bool nmd_stopping() { return nmd_stop != 0; }
#endif
VEKLOG_HANDLE nmd_log = nullptr;

#define NMD_LOG(level, ...) VEKLOG_WRITE(nmd_log, (level), __VA_ARGS__)

#ifndef _WIN32
void nmd_on_signal(int) { nmd_stop = 1; }

// Installs the stop handlers without SA_RESTART, so that a signal ends the
// current wait at once.
void nmd_install_signals()
{
    struct sigaction sa {};
    sa.sa_handler = nmd_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}
#endif

// Writes a line to the trace log and standard output. The failures go to
// standard error as well, for whoever started the daemon.
void nmd_fail(const char *what, int rc)
{
    NMD_LOG(VEKLOG_ERROR, "%s failed.(ret=%d)", what, rc);
    fprintf(stderr, "veknmd: %s failed.(ret=%d)\n", what, rc);
}

// Reads the simulation state and reports it with the given prefix.
void nmd_report_state(const char *prefix)
{
    int state = 0;
    int count = 0;
    int flags[SHMNM_MAX_FLAGS] = {};
    int rc = shmnm_readnpsimu(&state, &count, flags, SHMNM_MAX_FLAGS);
    if (rc != SHMNM_OK) {
        nmd_fail("shmnm_readnpsimu()", rc);
        return;
    }
    char text[NMD_FLAGS_TEXT] = {};
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        int n = snprintf(text + used, sizeof text - used, "%s%d", i == 0 ? "" : " ", flags[i]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof text - used)
            break;
        used += static_cast<size_t>(n);
    }
    NMD_LOG(VEKLOG_INFO, "%s: state=%d count=%d flags=%s", prefix, state, count, text);
    printf("%s: state=%d count=%d flags=%s\n", prefix, state, count, text);
    fflush(stdout);
}

// Waits for notices until a stop is requested. 0 after a stop, 1 when
// waiting fails.
int nmd_serve()
{
    while (!nmd_stopping()) {
        int rc = sem_wait_nmnotice(NMD_WAIT_MS);
        if (rc == 0) {
            nmd_report_state("notice received");
        } else if (rc != 1) {
            nmd_fail("sem_wait_nmnotice()", rc);
            return NMD_EXIT_FAILURE;
        }
    }
    return NMD_EXIT_OK;
}

// Attaches, registers, serves and releases in reverse order.
int nmd_run()
{
    int rc = shmnm_attach();
    if (rc != SHMNM_OK) {
        nmd_fail("shmnm_attach()", rc);
        return NMD_EXIT_FAILURE;
    }
    int ret = NMD_EXIT_OK;
    rc = sem_attach();
    if (rc != SHMNM_OK) {
        nmd_fail("sem_attach()", rc);
        ret = NMD_EXIT_FAILURE;
    } else {
        const pid_t self = getpid();
        rc = shmnm_register_nm(self);
        if (rc == SHMNM_ERR_BUSY) {
            pid_t other = 0;
            shmnm_get_nm(&other);
            NMD_LOG(VEKLOG_ERROR, "another node manager is running (pid %d)", static_cast<int>(other));
            fprintf(stderr, "veknmd: another node manager is running (pid %d)\n", static_cast<int>(other));
            ret = NMD_EXIT_BUSY;
        } else if (rc != SHMNM_OK) {
            nmd_fail("shmnm_register_nm()", rc);
            ret = NMD_EXIT_FAILURE;
        } else {
            NMD_LOG(VEKLOG_INFO, "node manager started (pid %d)", static_cast<int>(self));
            printf("node manager started (pid %d)\n", static_cast<int>(self));
            nmd_report_state("state at start");
            ret = nmd_serve();
            if ((rc = shmnm_unregister_nm(self)) != SHMNM_OK)
                nmd_fail("shmnm_unregister_nm()", rc);
            NMD_LOG(VEKLOG_INFO, "node manager stopped (pid %d)", static_cast<int>(self));
            printf("node manager stopped (pid %d)\n", static_cast<int>(self));
            fflush(stdout);
        }
        sem_detach();
    }
    shmnm_detach();
    return ret;
}

} // namespace

#ifdef _WIN32
int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--stop") == 0)
        return standin_stop_send("veknmd") == 0 ? NMD_EXIT_OK : NMD_EXIT_FAILURE;
    if (argc != 1) {
        fprintf(stderr, "usage: veknmd [--stop]   (runs for the installation of VEK_INSTALL_PATH; --stop ends "
                        "the one that runs)\n");
        return NMD_EXIT_FAILURE;
    }
    if (!standin_stop_open("veknmd"))
        return NMD_EXIT_BUSY;
#else
int main(int argc, char **)
{
    if (argc != 1) {
        fprintf(stderr, "usage: veknmd   (runs for the installation of VEK_INSTALL_PATH)\n");
        return NMD_EXIT_FAILURE;
    }
    nmd_install_signals();
#endif
    // Without a log the daemon still serves; standard output shows the same.
    if (veklog_open("veknmd", &nmd_log, 0, 0, nullptr, nullptr) != 0)
        nmd_log = nullptr;
    int ret = nmd_run();
    veklog_close(nmd_log);
    return ret;
}
