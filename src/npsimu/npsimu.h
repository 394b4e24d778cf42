// veknpsimu: shows or switches the node manager's network-partition simulation.
#pragma once

#include <cstdint>
#include <span>

#include "base/base_frame.h"
#include "veklog.h"
#include "veklog_trace.h"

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

// Simulation states as the node manager's shared memory holds them.
enum : int { NPSIMU_STATE_DISABLE = 0, NPSIMU_STATE_ENABLE = 1 };
// Per-server flags, indexed by priority.
enum : int { NPSIMU_FLAG_NORMAL = 0, NPSIMU_FLAG_NP = 1 };

constexpr int NPSIMU_NAME_SLOT = 256;      // one server name, NUL-padded
constexpr int NPSIMU_REGISTRY_SIZE = 1024;  // registry text with its NUL

extern VEKLOG_HANDLE npsimu_log_handle;
// The handle as it is now; what the entry and exit lines of an operation
// write to, since the log is reopened while initialisation runs.
VEKLOG_HANDLE npsimu_log_current();
#define NP_LOG(level, ...) VEKLOG_WRITE(npsimu_log_handle, (level), __VA_ARGS__)
// A line under the name of the operation a step serves, so that the steps of
// initialisation and termination report as those operations always have.
#define NP_LOG_AS(func, level, ...) VEKLOG_WRITE_AS(npsimu_log_handle, (level), (func), __VA_ARGS__)

// "<<<ENTER>>>" and "<<<EXIT>>>" at level 8, without a result.
constexpr veklog_trace_style NPSIMU_TRACE_STYLE = {VEKLOG_DETAIL, "<<<ENTER>>>", "<<<EXIT>>>", nullptr, nullptr};
// Writes the entry line now and the exit line on every way out of the
// operation that declares it, both under that operation's name. An operation
// that closes the log on its way out ends the scope first (np_trace_.end()).
#define NP_TRACE() veklog_trace_scope np_trace_(NPSIMU_TRACE_STYLE, npsimu_log_current, __func__, __FILE__, __LINE__)

// The usage line, printed before the help.
constexpr const char NPSIMU_USAGE[] = "Usage:   veknpsimu { -s srvname [ srvname ... ] | -t | -v | -h }";

// One form of the command line.
struct npsimu_option {
    const char *name;  // compared without regard to case
    int result;        // result of npsimu_ckopt when the form matches
    int mode;          // npsimu_mode it selects, 0 for help
    bool takes_names;  // true: one or more names follow; false: nothing may
    const char *form;  // the whole form, as the help and the reasons show it
    const char *help;  // what the form does, for the help
    const char *alias = nullptr;  // another name of the same form ("--help"), or null
};
// The forms of the command line: the parser, the help and the reasons of a
// refused command line are made from them.
std::span<const npsimu_option> npsimu_options();
// Every result code with its message, exit code and the help's words for
// it; npsimu_result_msg and the help read them from here.
std::span<const base_result_row> npsimu_results();

extern int npsimu_mode;
extern char **npsimu_target_names;
extern int npsimu_target_count;
extern int32_t nmnotice_retry;
extern char *npsimu_node_names;
extern int32_t *npsimu_node_priorities;
extern int32_t npsimu_node_count;

// The whole command: returns the result code, which is also the exit code.
// Its steps run in order until one stops the run (the help, the listing of
// -v) or fails it; the message, the mutex and termination follow on every
// path.
int npsimu_main(int argc, char **argv);
// 0 when the effective user is root, the administrator of this platform;
// 1 for anyone else, members of sudo or wheel included.
int npsimu_checkAdmin();
// Parses the command line: 0 with npsimu_mode (and for -s the targets,
// borrowed from argv) set, 252 for help, 4 for anything else. The option
// must come first and alone, except for the names after -s.
int npsimu_ckopt(int argc, char **argv);
// Whether the command line is the help's form, the one npsimu_ckopt answers
// with 252; it records nothing and writes nothing, so that the help can be
// answered at any point of the run.
bool npsimu_help_asked(int argc, char **argv);
// Writes an empty line, the usage text and an empty line to standard output.
void npsimu_usage();
// Writes the full help to standard output, after the usage: every form of
// the command line with what it does, the exit codes, the files, the
// configuration keys and the environment, from the command's own tables.
void npsimu_help();
// Runs NPSIMU_STEPS in order: 0, or 255 at the first failure; what succeeded
// is recorded for npsimu_term.
int npsimu_init();
// Prints the message of a result code and an empty line on standard error.
void npsimu_result_msg(int code);
// Releases what NPSIMU_RELEASES holds, in its order, each only when its
// condition holds, and last the trace log.
void npsimu_term();
// Builds the node table from the configuration: the names of the servers
// under /root/server in configuration order and the priority of each. 0, or
// 255 with the table absent. A table left from an earlier call is replaced.
int npsimu_getnodeinfo();
// Prints the state in the shared memory on standard output: "ENABLE" with
// one line per server in configuration order, "DISABLE", or "UNKNOWN" for
// any other state. A server whose priority does not index the flags shows
// "NONE". 0, or 255 when the shared memory cannot be read.
int npsimu_printstat();
// Writes the state of -s (on; the servers that the targets name exactly
// are marked NP, the others normal) or -t (off, no flags) to the registry
// and then to the shared memory. 0; 5 when the targets do not name distinct
// configured servers, and 255 when a priority does not index the flags,
// both before anything is written; 255 on a later failure, which may leave
// the registry written and the shared memory not.
int npsimu_setstat();
// Posts the notice to the node manager: 0, or 255 when it was not posted
// or no live node manager is there to take it.
int npsimu_nmnotice();
// The state the last npsimu_setstat wrote, for a reader: "simulation on; NP:
// b; NORMAL: a, c" or "simulation off; no server marked NP". Empty before
// a state was written.
const char *npsimu_state_summary();
// The path of the registry value that keeps the state, for the reasons:
// where the registry library puts it, else where an installation would.
// Written into out (size bytes), which is returned.
const char *npsimu_registry_path(char *out, size_t size);

// Frees the node table and leaves it absent; safe when there is none.
void npsimu_nodeinfo_free();
