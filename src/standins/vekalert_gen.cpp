// The generated alerts look like a cluster's: monitors that start and fail,
// groups that start, fail and move, heartbeats that time out, each from the
// module that would raise it. The draws from the seeded generator are part of
// the output: changing their order or number changes every run after it.

#include "standins/vekalert_gen.h"

#include <cstdio>
#include <random>

#include "standins/vekalert_time.h"

namespace {

// One kind of alert. The three codes are copied into the alert as they stand; only text goes
// through vekalert_gen_expand.
struct vekalert_gen_template {
    const char *module;
    const char *event_id;
    const char *type;
    const char *text;  // {M} monitor, {G} group, {R} resource, {S} another server, {N} number, {E} error
};

// A row is chosen by a draw modulo the number of rows, so adding, removing or moving one changes
// the alerts of every seed. With these 14 rows a draw of 30 takes row 2 (from 0), the "rm"
// warning.
const vekalert_gen_template VEKALERT_GEN_TEMPLATES[] = {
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
const char *const VEKALERT_GEN_MONITORS[] = {"userw", "ipw1", "diskw1", "mdw1", "genw-db", "psw-httpd"};
const char *const VEKALERT_GEN_GROUPS[] = {"failover1", "failover-db", "web", "mgmt"};
const char *const VEKALERT_GEN_RESOURCES[] = {"fip1", "disk1", "exec-db", "md1", "vip-web"};
const char *const VEKALERT_GEN_ERRORS[] = {"Timeout", "Device not found", "Ping could not reach target",
                                           "Permission denied"};

template <size_t N>
const char *vekalert_gen_pick(const char *const (&list)[N], std::mt19937 &rng)
{
    // Takes one draw. The standard fixes the numbers mt19937 yields, so the plain remainder is the
    // same everywhere; the standard distributions may differ between libraries.
    return list[rng() % N];
}

// Fills the placeholders of a template; server is the raising server's
// position, so that {S} names one of the others when there are others.
std::string vekalert_gen_expand(const char *text, const std::vector<std::string> &servers, size_t server,
                                std::mt19937 &rng)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        // The test for the terminator comes before p[2] is read, so a '{' at the very end of a
        // text is copied without reading past it.
        if (p[0] != '{' || p[1] == '\0' || p[2] != '}') {
            out.push_back(*p);
            continue;
        }
        switch (p[1]) {
        case 'M': out += vekalert_gen_pick(VEKALERT_GEN_MONITORS, rng); break;
        case 'G': out += vekalert_gen_pick(VEKALERT_GEN_GROUPS, rng); break;
        case 'R': out += vekalert_gen_pick(VEKALERT_GEN_RESOURCES, rng); break;
        case 'E': out += vekalert_gen_pick(VEKALERT_GEN_ERRORS, rng); break;
        case 'N': out += std::to_string(rng() % 1000); break;
        case 'S': {
            size_t other = server;
            // The offset runs from 1 to size - 1, so it cannot come back to the raising server.
            // With three servers and server 1, remainder 0 gives (1 + 1 + 0) % 3 = 2 and remainder
            // 1 gives 0. A single server names itself and takes no draw.
            if (servers.size() > 1)
                other = (server + 1 + rng() % (servers.size() - 1)) % servers.size();
            out += servers[other];
            break;
        }
        default: out.append(p, 3); break;
        }
        // Together with the loop's own ++p this passes the three characters of the placeholder.
        p += 2;
    }
    return out;
}

}  // namespace

// Names are appended to *out, and stay there on a refusal. An empty list or "a,,b" yields an empty
// name and is refused, so true means that there is at least one server.
bool vekalert_gen_split_servers(const char *list, std::vector<std::string> *out)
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
    for (const auto &name : *out)
        if (!vekalert_alert_server_ok(name))
            return false;
    return true;
}

// Needs at least one server, since the draw for the server is taken modulo their number. The draws
// of an alert come in a fixed order: server, template, then the placeholders from left to right.
int vekalert_gen_add(const vekalert_gen_options &g, vekalert_db *db)
{
    int64_t start_ms = 0;
    std::string why;
    if (g.start != nullptr) {
        if (!vekalert_time_parse(g.start, &start_ms)) {
            fprintf(stderr, "vekalert: invalid --start time (\"YYYY/MM/DD hh:mm:ss.mmm\")\n");
            return VEKALERT_EXIT_USAGE;
        }
    } else {
        vekalert_time_parse(vekalert_time_now(), &start_ms);
        // Puts the last alert at the present time before skew: 5 alerts with a step of 1000 start
        // 4000 ms ago. The times then follow the clock, while the draws still follow the seed
        // alone.
        start_ms -= (g.count - 1) * g.step;
    }
    std::mt19937 rng(static_cast<uint32_t>(g.seed));
    vekalert_alert a;
    for (int64_t k = 0; k < g.count; ++k) {
        size_t server = rng() % g.servers.size();
        const vekalert_gen_template &t =
            VEKALERT_GEN_TEMPLATES[rng() % (sizeof VEKALERT_GEN_TEMPLATES / sizeof VEKALERT_GEN_TEMPLATES[0])];
        // For k = 3, step 1000, server 2 and skew 50 this is start + 3100. A skew larger than the
        // step can make times go back from one alert to the next.
        int64_t ms = start_ms + k * g.step + static_cast<int64_t>(server) * g.skew;
        if (!vekalert_time_format(ms, &a.time)) {
            fprintf(stderr, "vekalert: generated times leave the years 1 to 9999\n");
            return VEKALERT_EXIT_USAGE;
        }
        a.server = g.servers[server];
        a.module = t.module;
        a.event_id = t.event_id;
        a.type = t.type;
        a.message = vekalert_gen_expand(t.text, g.servers, server, rng);
        // No vekalert_alert_check here: the server names passed it when the list was split, and
        // the table's texts stay far below the message limit even with a 64-byte name filled in.
        if (!db->add(a, &why)) {
            fprintf(stderr, "vekalert: %s\n", why.c_str());
            return VEKALERT_EXIT_DB;
        }
    }
    return VEKALERT_EXIT_OK;
}
