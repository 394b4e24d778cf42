// vekalert: adds alerts to the installation's alert log the way the cluster's
// alert service does, for demos, tests and benchmarks. One alert from the
// options, many from a tab-separated file, or N generated ones; every run is
// one transaction (vekalert_db.h).
//
// This file is the command line: options, modes and their checks. The alert
// and its checks are in vekalert_alert, time strings in vekalert_time, the
// writer in vekalert_db, the file reader in vekalert_file and the generator
// in vekalert_gen.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <iostream>
#include <string>

#include "base/base.h"
#include "standins/vekalert_alert.h"
#include "standins/vekalert_db.h"
#include "standins/vekalert_file.h"
#include "standins/vekalert_gen.h"
#include "standins/vekalert_time.h"

namespace {

// Also written out in USAGE and in the message for a bad count, which must change with it. With
// the largest step main accepts, count times step is 8.64e14 ms, well within the int64_t
// arithmetic of vekalert_gen_add.
constexpr int64_t VEKALERT_MAX_GENERATE = 10000000;

// The limits and defaults here are copies: they come from vekalert_alert_check,
// vekalert_gen_options and the checks in main, and nothing ties them together at build time.
const char USAGE[] =
    "Usage: vekalert --server NAME --module NAME --event-id ID --type 1|2|3\n"
    "                [--time \"YYYY/MM/DD hh:mm:ss.mmm\"] --message TEXT\n"
    "       vekalert --file PATH|-\n"
    "       vekalert --generate N --servers NAME[,NAME...] [--start TIME] [--step MS]\n"
    "                [--skew MS] [--seed N]\n"
    "       vekalert --help\n"
    "\n"
    "Adds alerts to the alert log of the installation (VEK_INSTALL_PATH, else\n"
    "/opt/vek): <install>/alert/alertlog.db, created when missing. Each run adds\n"
    "all of its alerts in one transaction, or none of them.\n"
    "\n"
    "One alert:\n"
    "  --server NAME     server that raised it, 1 to 64 bytes\n"
    "  --module NAME     module that raised it, 1 to 31 bytes\n"
    "  --event-id ID     event id, 1 to 7 decimal digits\n"
    "  --type T          1 error, 2 warning, 3 information\n"
    "  --time TIME       the server's clock, \"YYYY/MM/DD hh:mm:ss.mmm\"; default: now\n"
    "  --message TEXT    the message, at most 511 bytes\n"
    "\n"
    "Many alerts from a file (\"-\" reads standard input):\n"
    "  --file PATH       one alert a line, six fields separated by TABs:\n"
    "                    server, module, event id, type, time, message.\n"
    "                    An empty time means now. Lines may end in LF or CR LF;\n"
    "                    empty lines and lines starting with '#' are skipped.\n"
    "                    Escapes in any field: \\t TAB, \\n LF, \\r CR, \\\\ backslash;\n"
    "                    a backslash before anything else is an error.\n"
    "\n"
    "Generated alerts:\n"
    "  --generate N      N alerts (1 to 10000000), varied messages and types\n"
    "  --servers LIST    comma-separated server names that raise them\n"
    "  --start TIME      time of the first alert; default: now less (N-1) steps\n"
    "  --step MS         milliseconds between alerts (0 or more); default: 1000\n"
    "  --skew MS         clock skew between servers: the i-th server of LIST\n"
    "                    (from 0) stamps its alerts i * MS ms late; default: 0\n"
    "  --seed N          seed of the choice of servers and messages (0 to\n"
    "                    4294967295); the same seed gives the same alerts; default: 1\n"
    "\n"
    "Exit codes: 0 success, 1 the alert log could not be written, 2 invalid\n"
    "options or input (nothing is added).\n";

// Writes *out only on success. The outcome is judged by err alone, as the number returned cannot
// tell a failure from a valid value.
bool vekalert_parse_int64(const char *text, int64_t min, int64_t max, int64_t *out)
{
    base_num_error err = BASE_NUM_OK;
    long long v = base_strtonum(text, min, max, &err);
    if (err != BASE_NUM_OK)
        return false;
    *out = v;
    return true;
}

// Returns the exit code, so that main can print and leave in one statement.
int vekalert_usage_error(const char *text)
{
    fprintf(stderr, "vekalert: %s\nTry 'vekalert --help'.\n", text);
    return VEKALERT_EXIT_USAGE;
}

// The values start above every character code, so they cannot meet 'h', and main can tell by
// optopt < 256 whether a short option was at fault.
enum option_id : int {
    OPT_SERVER = 256, OPT_MODULE, OPT_EVENT_ID, OPT_TYPE, OPT_TIME, OPT_MESSAGE, OPT_FILE,
    OPT_GENERATE, OPT_SERVERS, OPT_START, OPT_STEP, OPT_SKEW, OPT_SEED,
};

// The null flag pointers make getopt_long return the last column. The row of zeros ends the table;
// getopt_long has no other way to find its end.
const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"server", required_argument, nullptr, OPT_SERVER},
    {"module", required_argument, nullptr, OPT_MODULE},
    {"event-id", required_argument, nullptr, OPT_EVENT_ID},
    {"type", required_argument, nullptr, OPT_TYPE},
    {"time", required_argument, nullptr, OPT_TIME},
    {"message", required_argument, nullptr, OPT_MESSAGE},
    {"file", required_argument, nullptr, OPT_FILE},
    {"generate", required_argument, nullptr, OPT_GENERATE},
    {"servers", required_argument, nullptr, OPT_SERVERS},
    {"start", required_argument, nullptr, OPT_START},
    {"step", required_argument, nullptr, OPT_STEP},
    {"skew", required_argument, nullptr, OPT_SKEW},
    {"seed", required_argument, nullptr, OPT_SEED},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Works in stages: collect the options, settle on one mode, check its values, open the input file,
// and only then open the database, add and commit. A refused option thus neither creates the alert
// log nor takes its lock. A new check of options belongs before w.open.
int main(int argc, char **argv)
{
    vekalert_alert one;
    // Records that an option was given, apart from its value. An empty --message therefore counts
    // as present, and an empty --time goes to the check instead of meaning now, unlike an empty
    // time in a file.
    bool has_one[6] = {};  // server, module, event id, type, time, message
    // These point into argv and stay text until the mode is known, so a wrong mix of modes is
    // reported before a bad number. Null means not given.
    const char *file = nullptr;
    const char *count = nullptr;
    const char *servers = nullptr;
    const char *step = nullptr;
    const char *skew = nullptr;
    const char *seed = nullptr;
    vekalert_gen_options g;

    // Silences getopt_long's own messages; the default case below prints the only one.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        // Takes effect as soon as it is reached: later options are not looked at, but an invalid
        // one before it has already ended the run.
        case 'h': fputs(USAGE, stdout); return VEKALERT_EXIT_OK;
        case OPT_SERVER: one.server = optarg; has_one[0] = true; break;
        case OPT_MODULE: one.module = optarg; has_one[1] = true; break;
        case OPT_EVENT_ID: one.event_id = optarg; has_one[2] = true; break;
        case OPT_TYPE: one.type = optarg; has_one[3] = true; break;
        case OPT_TIME: one.time = optarg; has_one[4] = true; break;
        case OPT_MESSAGE: one.message = optarg; has_one[5] = true; break;
        case OPT_FILE: file = optarg; break;
        case OPT_GENERATE: count = optarg; break;
        case OPT_SERVERS: servers = optarg; break;
        case OPT_START: g.start = optarg; break;
        case OPT_STEP: step = optarg; break;
        case OPT_SKEW: skew = optarg; break;
        case OPT_SEED: seed = optarg; break;
        default: {
            // An unknown short option leaves its character in optopt, so "-x" is shown as "-x".
            // For a long option optopt is 0 when unknown or 256 and up when its value is missing,
            // and the word just read, such as "--file", is shown instead.
            std::string bad = optopt != 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                          : std::string(argv[optind - 1]);
            return vekalert_usage_error(("invalid option or missing value: " + bad).c_str());
        }
        }
    }
    // Catches a value left unquoted: --message disk full leaves "full" over.
    if (optind < argc)
        return vekalert_usage_error((std::string("unexpected argument: ") + argv[optind]).c_str());

    bool any_one = false;
    for (bool b : has_one)
        any_one = any_one || b;
    // An option of the generator counts as its mode even without --generate. So --step 5 alone is
    // told that a count is needed, not that there is nothing to add, and --file with --seed is
    // refused instead of ignoring the seed.
    bool gen_only = servers || g.start || step || skew || seed;
    int modes = (any_one ? 1 : 0) + (file ? 1 : 0) + (count || gen_only ? 1 : 0);
    if (modes == 0)
        return vekalert_usage_error("nothing to add");
    if (modes > 1)
        return vekalert_usage_error("one alert, --file and --generate cannot be combined");

    std::string why;
    if (any_one) {
        // In the order of has_one; the null entry is the time, the one field that may be left out.
        static const char *const names[] = {"--server", "--module", "--event-id", "--type", nullptr,
                                            "--message"};
        for (int i = 0; i < 6; ++i)
            if (names[i] != nullptr && !has_one[i])
                return vekalert_usage_error((std::string(names[i]) + " is required for one alert").c_str());
        // Must come before the check, which refuses an alert whose time does not parse.
        if (!has_one[4])
            one.time = vekalert_time_now();
        if (!vekalert_alert_check(one, &why))
            return vekalert_usage_error(why.c_str());
    }
    if (count || gen_only) {
        // The null test covers generator options given without --generate. The options below are
        // parsed only when given; otherwise g keeps its defaults.
        if (count == nullptr || !vekalert_parse_int64(count, 1, VEKALERT_MAX_GENERATE, &g.count))
            return vekalert_usage_error("--generate needs a count of 1 to 10000000");
        // There is no default list. Success also guarantees the one server that vekalert_gen_add
        // needs for its remainder.
        if (servers == nullptr || !vekalert_gen_split_servers(servers, &g.servers))
            return vekalert_usage_error("--servers needs names of 1 to 64 bytes separated by commas");
        if (step && !vekalert_parse_int64(step, 0, 86400000, &g.step))
            return vekalert_usage_error("--step needs 0 to 86400000 milliseconds");
        if (skew && !vekalert_parse_int64(skew, -86400000, 86400000, &g.skew))
            return vekalert_usage_error("--skew needs -86400000 to 86400000 milliseconds");
        // The upper bound keeps the seed whole when vekalert_gen_add narrows it to 32 bits; a
        // larger one would give the same alerts as its low half.
        if (seed && !vekalert_parse_int64(seed, 0, UINT32_MAX, &g.seed))
            return vekalert_usage_error("--seed needs 0 to 4294967295");
    }

    std::ifstream in;
    if (file != nullptr && strcmp(file, "-") != 0) {
        // Binary mode passes the bytes on as they are, also on Windows; vekalert_file_add removes
        // the CR of a CR LF itself. Opening before the database means that a mistyped path leaves
        // no new alert log behind.
        in.open(file, std::ios::binary);
        if (!in) {
            fprintf(stderr, "vekalert: cannot open %s: %s\n", file, strerror(errno));
            return VEKALERT_EXIT_USAGE;
        }
    }

    // From open to commit this run holds the write lock. With standard input that includes the
    // time spent waiting for lines, so a slow producer keeps other writers out.
    vekalert_db w;
    if (!w.open(&why)) {
        fprintf(stderr, "vekalert: %s\n", why.c_str());
        return VEKALERT_EXIT_DB;
    }
    int ret = VEKALERT_EXIT_OK;
    if (any_one) {
        if (!w.add(one, &why)) {
            fprintf(stderr, "vekalert: %s\n", why.c_str());
            ret = VEKALERT_EXIT_DB;
        }
    } else if (file != nullptr) {
        if (strcmp(file, "-") == 0) {
            // Lets std::cin buffer on its own, which makes long input faster. It has to come
            // before the first read from std::cin.
            std::ios::sync_with_stdio(false);
            ret = vekalert_file_add(std::cin, "standard input", &w);
        } else {
            ret = vekalert_file_add(in, file, &w);
        }
    } else {
        ret = vekalert_gen_add(g, &w);
    }
    // The reason is already printed. Destroying w closes the connection with its transaction open,
    // and SQLite rolls back what was added.
    if (ret != VEKALERT_EXIT_OK)
        return ret;
    if (!w.commit(&why)) {
        fprintf(stderr, "vekalert: %s\n", why.c_str());
        return VEKALERT_EXIT_DB;
    }
    // Printed only after the commit, so the count is of alerts that are in the log. A file of
    // comments alone succeeds with 0.
    printf("vekalert: added %" PRId64 " alert(s) to %s\n", w.added(), w.path().c_str());
    return VEKALERT_EXIT_OK;
}
