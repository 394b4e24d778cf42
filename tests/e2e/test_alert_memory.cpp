// The memory of a run grows with the bytes of its alerts, not with a fixed
// record per alert: a run of many alerts, from the alert log and from an
// import, stays within what their texts and a small index need. Measured as
// the peak resident set of the command (getrusage of the child), never timed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

constexpr int ALERTS = 100000;
const std::vector<std::string> SERVERS = {"node1", "node2", "node3"};

std::string time_of(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "2026/03/%02d %02d:%02d:%02d.%03d", 1 + i / 86400, i / 3600 % 24, i / 60 % 60, i % 60,
             i % 1000);
    return buf;
}

// The alerts of a case; *bytes receives the bytes of their texts with a
// terminator each, what any store of them has to hold.
std::vector<AlertRow> alerts_of(int count, size_t message_size, size_t *bytes)
{
    std::vector<AlertRow> rows;
    rows.reserve(static_cast<size_t>(count));
    *bytes = 0;
    for (int i = 0; i < count; ++i) {
        AlertRow r;
        r.server = SERVERS[static_cast<size_t>(i) % SERVERS.size()];
        r.time = time_of(i);
        std::string number = std::to_string(i) + " ";
        r.message = number + std::string(message_size > number.size() ? message_size - number.size() : 0, 'm');
        *bytes += r.server.size() + r.time.size() + r.message.size() + r.type.size() + r.module.size() +
                  r.event_id.size() + 6;
        rows.push_back(std::move(r));
    }
    return rows;
}

// The alerts as a csv export of the three servers.
std::string csv_of(const std::vector<AlertRow> &rows)
{
    std::string text = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"";
    for (const auto &s : SERVERS)
        text += ",\"Message:" + s + "\"";
    text += "\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const AlertRow &r = rows[i];
        text += "\"Information\",\"" + r.time + "\",\"" + r.time + "\",\"" + r.module + "\",\"" + r.event_id + "\"";
        for (const auto &s : SERVERS)
            text += s == r.server ? ",\"" + r.message + "\"" : ",";
        text += "\n";
    }
    return text;
}

// Runs vekalttrace with args, its output thrown away, and returns its peak
// resident set in bytes; 0 when it did not run or did not exit with 0.
size_t peak_of(const TempInstall &inst, const std::vector<std::string> &args)
{
    std::string program = bin("vekalttrace");
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid < 0)
        return 0;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(127);
        setenv("VEK_INSTALL_PATH", inst.root().c_str(), 1);
        setenv("TZ", "UTC", 1);
        setenv("LC_ALL", "C", 1);
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

TEST(AlertMemory, ManyAlertsStayWithinTheMemoryOfTheirBytes)
{
    if (UNDER_ASAN)
        GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make the resident set no measure of the run";

    // Per alert, beyond its texts: the store's entry, the sorted list's entry
    // and room to spare; a fixed 680-byte record per alert exceeds it in
    // every case.
    constexpr size_t PER_ALERT = 128;
    struct Case {
        const char *source;
        size_t message_size;
    } cases[] = {
        {"log", 20},
        {"log", 400},
        {"import", 20},
        {"import", 400},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(std::string(cs.source) + ", messages of " + std::to_string(cs.message_size) + " bytes");
        TempInstall inst;
        inst.write_conf(conf_xml({{"node1", 0, ""}, {"node2", 1, ""}, {"node3", 2, ""}},
                                 "  <webalert><main><alertlog><maxrecordcount>" + std::to_string(ALERTS) +
                                     "</maxrecordcount></alertlog></main></webalert>\n"));
        size_t few_bytes = 0;
        size_t bytes = 0;
        std::vector<AlertRow> few = alerts_of(10, cs.message_size, &few_bytes);
        std::vector<AlertRow> many = alerts_of(ALERTS, cs.message_size, &bytes);
        std::vector<std::string> args = {"-m", std::to_string(ALERTS), "--format", "json", "--print"};

        // The same run over ten alerts is the floor: the program, its
        // libraries and its fixed buffers.
        size_t floor = 0;
        size_t peak = 0;
        if (std::string(cs.source) == "log") {
            add_alerts(inst, few);
            floor = peak_of(inst, args);
            ASSERT_EQ(unlink(inst.path("alert/alertlog.db").c_str()), 0);
            add_alerts(inst, many);
            peak = peak_of(inst, args);
        } else {
            inst.write_file("few.csv", csv_of(few));
            inst.write_file("many.csv", csv_of(many));
            std::vector<std::string> import = args;
            import.insert(import.begin(), {"-i", inst.path("few.csv")});
            floor = peak_of(inst, import);
            import[1] = inst.path("many.csv");
            peak = peak_of(inst, import);
        }
        ASSERT_GT(floor, 0u);
        ASSERT_GT(peak, 0u);
        size_t grown = peak > floor ? peak - floor : 0;
        size_t allowed = bytes + bytes / 8 + ALERTS * PER_ALERT;
        EXPECT_LE(grown, allowed) << "peak " << peak / 1024 << " KiB over a floor of " << floor / 1024 << " KiB for "
                                  << bytes / 1024 << " KiB of alert texts";
        // A fixed record per alert would need this much.
        EXPECT_LT(allowed, static_cast<size_t>(ALERTS) * 680);
    }
}

}  // namespace
