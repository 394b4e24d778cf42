// vekalert: adds alerts to the installation's alert log the way the cluster's
// alert service does, for demos, tests and benchmarks. One alert from the
// options, many from a tab-separated file, or N generated ones.
//
// Every run is one transaction: a bad line in a file or a failed write
// leaves the alert log as it was, and a million alerts cost one commit.
// Values reach the database only as bound parameters.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <getopt.h>
#include <iostream>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "vekalertlog.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_DB = 1;
constexpr int EXIT_USAGE = 2;

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr int64_t MAX_GENERATE = 10000000;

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

// One alert as it goes into the alert log.
struct alert_input {
    std::string server;
    std::string module;
    std::string event_id;
    std::string type;
    std::string time;
    std::string message;
};

// ---- time strings ------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

unsigned days_in_month(int64_t y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Parses "YYYY/MM/DD hh:mm:ss.mmm" (years 1 to 9999, a real calendar date)
// into milliseconds since 1970-01-01 00:00 of the same wall clock. False for
// anything else, the marker of an unusable time included.
bool parse_time(const std::string &text, int64_t *ms)
{
    static const char pattern[] = "dddd/dd/dd dd:dd:dd.ddd";
    if (text.size() != sizeof pattern - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i])
            return false;
    }
    auto num = [&](size_t pos, size_t len) {
        unsigned v = 0;
        for (size_t i = pos; i < pos + len; ++i)
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    int64_t y = num(0, 4);
    unsigned mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2),
             msec = num(20, 3);
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 ||
        s > 59)
        return false;
    *ms = ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60000 + s * 1000 + msec;
    return true;
}

// Formats milliseconds since 1970 as a time string; false outside the years
// 1 to 9999.
bool format_time(int64_t ms, std::string *out)
{
    int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    int64_t rest = ms - days * 86400000;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, &y, &m, &d);
    if (y < 1 || y > 9999)
        return false;
    char buf[96];
    snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d.%03d", static_cast<int>(y), m, d,
             static_cast<int>(rest / 3600000), static_cast<int>(rest / 60000 % 60),
             static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
    *out = buf;
    return true;
}

// The local clock now, as the alert service stamps an alert.
std::string now_time()
{
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char buf[96];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(ts.tv_nsec / 1000000));
    return buf;
}

// ---- checks ------------------------------------------------------------

bool has_control(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Checks an alert against what the alert record can hold; on a refusal
// returns false with the reason in why.
bool check_alert(const alert_input &a, std::string *why)
{
    const alert_record r{};
    if (a.server.empty() || a.server.size() > sizeof r.server_name - 1 || has_control(a.server)) {
        *why = "invalid server name (1 to 64 bytes, no control characters)";
        return false;
    }
    if (a.module.empty() || a.module.size() > sizeof r.module_name - 1 || has_control(a.module)) {
        *why = "invalid module name (1 to 31 bytes, no control characters)";
        return false;
    }
    bool digits = !a.event_id.empty() && a.event_id.size() <= sizeof r.event_id - 1;
    for (char c : a.event_id)
        digits = digits && c >= '0' && c <= '9';
    if (!digits) {
        *why = "invalid event id (1 to 7 decimal digits)";
        return false;
    }
    if (a.type != "1" && a.type != "2" && a.type != "3") {
        *why = "invalid type (1 error, 2 warning, 3 information)";
        return false;
    }
    int64_t ms = 0;
    if (!parse_time(a.time, &ms)) {
        *why = "invalid time (\"YYYY/MM/DD hh:mm:ss.mmm\")";
        return false;
    }
    if (a.message.size() > sizeof r.message - 1 || a.message.find('\0') != std::string::npos) {
        *why = "invalid message (at most 511 bytes, no NUL)";
        return false;
    }
    return true;
}

// Range-checked decimal conversion that refuses empty text and trailing junk.
bool parse_int64(const char *text, int64_t min, int64_t max, int64_t *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// ---- the alert log -----------------------------------------------------

struct db_closer {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct stmt_finalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};

// The alert log opened for writing, inside one transaction that commit()
// ends; destroyed without a commit, nothing is added.
class alert_writer {
public:
    // Opens (creating when needed) the database and starts the transaction.
    bool open(std::string *why)
    {
        char path[4096] = {};
        int err = alert_log_db_path(path, sizeof path);
        if (err != 0) {
            *why = std::string("no alert log path: ") + strerror(err);
            return false;
        }
        path_ = path;
        std::string dir = path_.substr(0, path_.rfind('/'));
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot create " + dir + ": " + strerror(errno);
            return false;
        }
        sqlite3 *raw = nullptr;
        int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        db_.reset(raw);
        if (rc != SQLITE_OK)
            return fail("open", rc, why);
        sqlite3_busy_timeout(db_.get(), BUSY_TIMEOUT_MS);
        // IMMEDIATE takes the write lock now, so the run never fails half way
        // for a lock a reader could not upgrade.
        if ((rc = sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) != SQLITE_OK)
            return fail("begin", rc, why);
        if ((rc = sqlite3_exec(db_.get(), ALERT_LOG_SCHEMA, nullptr, nullptr, nullptr)) != SQLITE_OK)
            return fail("create table", rc, why);
        sqlite3_stmt *stmt = nullptr;
        rc = sqlite3_prepare_v2(db_.get(),
                                "INSERT INTO alert (event_id, type, server_name, module_name, time, message)"
                                " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                -1, &stmt, nullptr);
        insert_.reset(stmt);
        if (rc != SQLITE_OK)
            return fail("prepare", rc, why);
        return true;
    }

    bool add(const alert_input &a, std::string *why)
    {
        sqlite3_stmt *s = insert_.get();
        const std::string *fields[] = {&a.event_id, &a.type, &a.server, &a.module, &a.time, &a.message};
        for (int i = 0; i < 6; ++i) {
            int rc = sqlite3_bind_text(s, i + 1, fields[i]->data(), static_cast<int>(fields[i]->size()),
                                       SQLITE_STATIC);
            if (rc != SQLITE_OK)
                return fail("bind", rc, why);
        }
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            return fail("insert", rc, why);
        ++added_;
        return true;
    }

    bool commit(std::string *why)
    {
        insert_.reset();
        int rc = sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return fail("commit", rc, why);
        return true;
    }

    const std::string &path() const { return path_; }
    int64_t added() const { return added_; }

private:
    bool fail(const char *what, int rc, std::string *why)
    {
        *why = std::string(what) + " " + path_ + ": " +
               (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc));
        return false;
    }

    std::unique_ptr<sqlite3, db_closer> db_;
    std::unique_ptr<sqlite3_stmt, stmt_finalizer> insert_;
    std::string path_;
    int64_t added_ = 0;
};

// ---- input file --------------------------------------------------------

// Undoes the escapes of a field in place; false for an unknown escape or a
// backslash at the end.
bool unescape(std::string *field)
{
    std::string out;
    out.reserve(field->size());
    for (size_t i = 0; i < field->size(); ++i) {
        char c = (*field)[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == field->size())
            return false;
        switch ((*field)[i]) {
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        default: return false;
        }
    }
    *field = std::move(out);
    return true;
}

// Splits a line into the six fields of an alert; false with the reason in
// why for a line of another shape.
bool parse_line(const std::string &line, alert_input *a, std::string *why)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (fields.size() != 6) {
        *why = "expected 6 TAB-separated fields, found " + std::to_string(fields.size());
        return false;
    }
    for (auto &f : fields) {
        if (!unescape(&f)) {
            *why = "invalid escape (\\t, \\n, \\r and \\\\ only)";
            return false;
        }
    }
    a->server = std::move(fields[0]);
    a->module = std::move(fields[1]);
    a->event_id = std::move(fields[2]);
    a->type = std::move(fields[3]);
    a->time = fields[4].empty() ? now_time() : std::move(fields[4]);
    a->message = std::move(fields[5]);
    return check_alert(*a, why);
}

int add_from_stream(std::istream &in, const char *name, alert_writer *w)
{
    std::string line;
    std::string why;
    alert_input a;
    uint64_t lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (!parse_line(line, &a, &why)) {
            fprintf(stderr, "vekalert: %s:%" PRIu64 ": %s\n", name, lineno, why.c_str());
            return EXIT_USAGE;
        }
        if (!w->add(a, &why)) {
            fprintf(stderr, "vekalert: %s\n", why.c_str());
            return EXIT_DB;
        }
    }
    if (in.bad()) {
        fprintf(stderr, "vekalert: cannot read %s\n", name);
        return EXIT_DB;
    }
    return EXIT_OK;
}

// ---- generated alerts --------------------------------------------------

struct alert_template {
    const char *module;
    const char *event_id;
    const char *type;
    const char *text;  // {M} monitor, {G} group, {R} resource, {S} another server, {N} number, {E} error
};

const alert_template TEMPLATES[] = {
    {"rm", "1", "3", "Monitoring {M} has started."},
    {"rm", "9", "1", "Monitoring {M} has detected an error. ({N} : {E})"},
    {"rm", "15", "2", "Monitoring {M} has detected a warning. ({N} : {E})"},
    {"rc", "10", "3", "The group {G} is being started."},
    {"rc", "11", "3", "The group {G} has been started."},
    {"rc", "12", "1", "Failed to start the group {G}."},
    {"rc", "31", "1", "Failed to start the resource {R}. (Return code: {N})"},
    {"rc", "60", "2", "The group {G} is being moved to server {S}."},
    {"nm", "1", "3", "The server {S} has been started."},
    {"nm", "3", "2", "Heartbeat \"lankhb1\" from server {S} timed out ({N} ms)."},
    {"apisv", "1", "3", "There was a request to move group {G} to server {S} from the WebUI (IP=10.0.0.{N})."},
    {"diskw", "71", "2", "Disk usage of /var/lib/{R} reached {N}%, over the threshold of 90%."},
    {"mm", "901", "1", "Message monitor: failed to write alert, \"{R}\", errno {N}; will retry."},
    {"logcmd", "1", "3", "Backup job 'daily', finished: db1, db2 saved; 0 errors."},
};
const char *const MONITORS[] = {"userw", "ipw1", "diskw1", "mdw1", "genw-db", "psw-httpd"};
const char *const GROUPS[] = {"failover1", "failover-db", "web", "mgmt"};
const char *const RESOURCES[] = {"fip1", "disk1", "exec-db", "md1", "vip-web"};
const char *const ERRORS[] = {"Timeout", "Device not found", "Ping could not reach target",
                              "Permission denied"};

template <size_t N>
const char *pick(const char *const (&list)[N], std::mt19937 &rng)
{
    return list[rng() % N];
}

// Fills the placeholders of a template; server is the raising server's
// position, so that {S} names one of the others when there are others.
std::string expand(const char *text, const std::vector<std::string> &servers, size_t server,
                   std::mt19937 &rng)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        if (p[0] != '{' || p[1] == '\0' || p[2] != '}') {
            out.push_back(*p);
            continue;
        }
        switch (p[1]) {
        case 'M': out += pick(MONITORS, rng); break;
        case 'G': out += pick(GROUPS, rng); break;
        case 'R': out += pick(RESOURCES, rng); break;
        case 'E': out += pick(ERRORS, rng); break;
        case 'N': out += std::to_string(rng() % 1000); break;
        case 'S': {
            size_t other = server;
            if (servers.size() > 1)
                other = (server + 1 + rng() % (servers.size() - 1)) % servers.size();
            out += servers[other];
            break;
        }
        default: out.append(p, 3); break;
        }
        p += 2;
    }
    return out;
}

struct generate_options {
    int64_t count = 0;
    std::vector<std::string> servers;
    const char *start = nullptr;
    int64_t step = 1000;
    int64_t skew = 0;
    int64_t seed = 1;
};

bool split_servers(const char *list, std::vector<std::string> *out)
{
    std::string s = list;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        out->push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    alert_record r{};
    for (const auto &name : *out)
        if (name.empty() || name.size() > sizeof r.server_name - 1 || has_control(name))
            return false;
    return true;
}

int generate(const generate_options &g, alert_writer *w)
{
    int64_t start_ms = 0;
    std::string why;
    if (g.start != nullptr) {
        if (!parse_time(g.start, &start_ms)) {
            fprintf(stderr, "vekalert: invalid --start time (\"YYYY/MM/DD hh:mm:ss.mmm\")\n");
            return EXIT_USAGE;
        }
    } else {
        parse_time(now_time(), &start_ms);
        start_ms -= (g.count - 1) * g.step;
    }
    std::mt19937 rng(static_cast<uint32_t>(g.seed));
    alert_input a;
    for (int64_t k = 0; k < g.count; ++k) {
        size_t server = rng() % g.servers.size();
        const alert_template &t = TEMPLATES[rng() % (sizeof TEMPLATES / sizeof TEMPLATES[0])];
        int64_t ms = start_ms + k * g.step + static_cast<int64_t>(server) * g.skew;
        if (!format_time(ms, &a.time)) {
            fprintf(stderr, "vekalert: generated times leave the years 1 to 9999\n");
            return EXIT_USAGE;
        }
        a.server = g.servers[server];
        a.module = t.module;
        a.event_id = t.event_id;
        a.type = t.type;
        a.message = expand(t.text, g.servers, server, rng);
        if (!w->add(a, &why)) {
            fprintf(stderr, "vekalert: %s\n", why.c_str());
            return EXIT_DB;
        }
    }
    return EXIT_OK;
}

int usage_error(const char *text)
{
    fprintf(stderr, "vekalert: %s\nTry 'vekalert --help'.\n", text);
    return EXIT_USAGE;
}

enum option_id : int {
    OPT_SERVER = 256, OPT_MODULE, OPT_EVENT_ID, OPT_TYPE, OPT_TIME, OPT_MESSAGE, OPT_FILE,
    OPT_GENERATE, OPT_SERVERS, OPT_START, OPT_STEP, OPT_SKEW, OPT_SEED,
};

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

int main(int argc, char **argv)
{
    alert_input one;
    bool has_one[6] = {};  // server, module, event id, type, time, message
    const char *file = nullptr;
    const char *count = nullptr;
    const char *servers = nullptr;
    const char *step = nullptr;
    const char *skew = nullptr;
    const char *seed = nullptr;
    generate_options g;

    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'h': fputs(USAGE, stdout); return EXIT_OK;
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
            std::string bad = optopt != 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                          : std::string(argv[optind - 1]);
            return usage_error(("invalid option or missing value: " + bad).c_str());
        }
        }
    }
    if (optind < argc)
        return usage_error((std::string("unexpected argument: ") + argv[optind]).c_str());

    bool any_one = false;
    for (bool b : has_one)
        any_one = any_one || b;
    bool gen_only = servers || g.start || step || skew || seed;
    int modes = (any_one ? 1 : 0) + (file ? 1 : 0) + (count || gen_only ? 1 : 0);
    if (modes == 0)
        return usage_error("nothing to add");
    if (modes > 1)
        return usage_error("one alert, --file and --generate cannot be combined");

    std::string why;
    if (any_one) {
        static const char *const names[] = {"--server", "--module", "--event-id", "--type", nullptr,
                                            "--message"};
        for (int i = 0; i < 6; ++i)
            if (names[i] != nullptr && !has_one[i])
                return usage_error((std::string(names[i]) + " is required for one alert").c_str());
        if (!has_one[4])
            one.time = now_time();
        if (!check_alert(one, &why))
            return usage_error(why.c_str());
    }
    if (count || gen_only) {
        if (count == nullptr || !parse_int64(count, 1, MAX_GENERATE, &g.count))
            return usage_error("--generate needs a count of 1 to 10000000");
        if (servers == nullptr || !split_servers(servers, &g.servers))
            return usage_error("--servers needs names of 1 to 64 bytes separated by commas");
        if (step && !parse_int64(step, 0, 86400000, &g.step))
            return usage_error("--step needs 0 to 86400000 milliseconds");
        if (skew && !parse_int64(skew, -86400000, 86400000, &g.skew))
            return usage_error("--skew needs -86400000 to 86400000 milliseconds");
        if (seed && !parse_int64(seed, 0, UINT32_MAX, &g.seed))
            return usage_error("--seed needs 0 to 4294967295");
    }

    std::ifstream in;
    if (file != nullptr && strcmp(file, "-") != 0) {
        in.open(file, std::ios::binary);
        if (!in) {
            fprintf(stderr, "vekalert: cannot open %s: %s\n", file, strerror(errno));
            return EXIT_USAGE;
        }
    }

    alert_writer w;
    if (!w.open(&why)) {
        fprintf(stderr, "vekalert: %s\n", why.c_str());
        return EXIT_DB;
    }
    int ret = EXIT_OK;
    if (any_one) {
        if (!w.add(one, &why)) {
            fprintf(stderr, "vekalert: %s\n", why.c_str());
            ret = EXIT_DB;
        }
    } else if (file != nullptr) {
        if (strcmp(file, "-") == 0) {
            std::ios::sync_with_stdio(false);
            ret = add_from_stream(std::cin, "standard input", &w);
        } else {
            ret = add_from_stream(in, file, &w);
        }
    } else {
        ret = generate(g, &w);
    }
    if (ret != EXIT_OK)
        return ret;
    if (!w.commit(&why)) {
        fprintf(stderr, "vekalert: %s\n", why.c_str());
        return EXIT_DB;
    }
    printf("vekalert: added %" PRId64 " alert(s) to %s\n", w.added(), w.path().c_str());
    return EXIT_OK;
}
