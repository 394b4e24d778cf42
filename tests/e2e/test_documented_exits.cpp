// Every exit code that a manual page lists under EXIT STATUS is provoked here
// by a real run of its program, and every run here ends with a code its page
// lists: a code documented but never seen, or seen but not documented, fails.
// The table holds one row or more per documented code, each a small fixture
// that makes the program end with that code.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "apid_fixture.h"
#include "testenv.h"
#include "vekutil.h"

using namespace vektest;

namespace {

// The codes tagged under EXIT STATUS (".TP" then ".B <code>") of a page.
std::set<int> documented_codes(const std::string &page)
{
    // Pages are read as roff source from the source tree, so the test compares against the text in
    // the repository and not against an installed page.
    std::string roff = read_path(std::string(VEK_SOURCE_DIR) + "/man/" + page + ".1");
    std::set<int> codes;
    std::istringstream in(roff);
    bool in_section = false;
    std::string previous;
    // The loop's step copies each line to previous, so a code counts only directly after ".TP".
    // Within the section, ".TP" followed by ".B 251" yields 251, as substr(3) drops ".B ". The
    // next ".SH" line ends the section. std::stoi throws on a tag that does not start with a
    // number, so the section may tag nothing but codes this way.
    for (std::string line; std::getline(in, line); previous = line) {
        if (line.rfind(".SH ", 0) == 0)
            in_section = line == ".SH EXIT STATUS";
        else if (in_section && previous == ".TP" && line.rfind(".B ", 0) == 0)
            codes.insert(std::stoi(line.substr(3)));
    }
    return codes;
}

// A process that holds a named mutex of the installation while it lives, as
// a running command would.
class HeldMutex : public HeldChild {
public:
    HeldMutex(const TempInstall &inst, const char *name)
        : HeldChild([&inst, name] {
              // The installation has to be set before the mutex is taken, so that the name is
              // claimed in the same installation the row's run uses.
              setenv("VEK_INSTALL_PATH", inst.root().c_str(), 1);
              return VekutilCreateMutex(0, name) != nullptr ? 'y' : 'n';
          })
    {
        // A constructor cannot use the fatal ASSERT macros, so this records the failure and goes
        // on; the row's run still follows.
        if (status() != 'y')
            ADD_FAILURE() << "the mutex " << name << " could not be taken";
    }
};

const std::string T0 = "2026/12/16 08:00:00.000";

std::string one_server() { return conf_xml({{"srv1", 0, ""}}); }
std::string three_servers() { return conf_xml({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}}); }

// An export in another format than csv, of count alerts, to read back with -i.
std::string other_format_export(const TempInstall &inst, int count)
{
    // The export has one line more than count, for its header: 3 alerts give 4 lines.
    std::vector<AlertRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back({"srv1", T0, "alert " + std::to_string(i)});
    add_alerts(inst, rows);
    // The exporting run has ended, and so given up the guard, before the caller starts the
    // importing run with the returned path.
    RunResult r = run(inst, "vekalttrace", {"--format", "tsv", "-o", inst.path("export.tsv")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return inst.path("export.tsv");
}

RunOptions nobody()
{
    RunOptions o;
    o.as_nobody = true;
    return o;
}

// One case of the table. Page is both the manual page and the key by which the tests choose codes
// and configuration; what only labels a failure. Provoke gets an installation with a configuration
// already written and may change or remove it before its run.
struct Row {
    const char *page;
    int code;
    const char *what;
    std::function<int(const TempInstall &)> provoke;  // the run's exit code
};

// Both tests walk this one table, built on the first call. Several rows may share a code, since
// the codes are compared as sets, and their order does not matter, because each row gets its own
// installation.
const std::vector<Row> &rows()
{
    static const std::vector<Row> table = {
        // vekalttrace
        {"vekalttrace", 0, "export of the alert log",
         [](const TempInstall &i) { return run(i, "vekalttrace", {"--print"}).exit_code; }},
        {"vekalttrace", 2, "not the administrator",
         [](const TempInstall &i) { return run(i, "vekalttrace", {"--print"}, nobody()).exit_code; }},
        {"vekalttrace", 16, "unknown option",
         [](const TempInstall &i) { return run(i, "vekalttrace", {"-x"}).exit_code; }},
        {"vekalttrace", 80, "no configuration",
         [](const TempInstall &i) {
             unlink(i.path("etc/vek.conf").c_str());
             return run(i, "vekalttrace", {"--print"}).exit_code;
         }},
        {"vekalttrace", 82, "alert log that is no database",
         [](const TempInstall &i) {
             // A SQLite database starts with a fixed header, which 8192 times 'x' is not, so the
             // file exists but cannot be read as one.
             i.write_file("alert/alertlog.db", std::string(8192, 'x'));
             return run(i, "vekalttrace", {"--print"}).exit_code;
         }},
        {"vekalttrace", 82, "small export in another format (4 lines)",
         [](const TempInstall &i) {
             return run(i, "vekalttrace", {"-i", other_format_export(i, 3), "--print"}).exit_code;
         }},
        {"vekalttrace", 82, "export in another format of 11 lines",
         [](const TempInstall &i) {
             // Together with the 84 row of 11 alerts this marks the boundary: 10 alerts make 11
             // lines and end with 82, one more makes 12 lines and ends with 84.
             return run(i, "vekalttrace", {"-i", other_format_export(i, 10), "--print"}).exit_code;
         }},
        {"vekalttrace", 83, "-c now with a server that refuses",
         [](const TempInstall &i) {
             // The object must live until the run has ended, as both servers of the replaced
             // configuration point at its address.
             ClosedPort down;
             i.write_conf(conf_xml({{"srv1", 0, down.address()}, {"srv2", 1, down.address()}}));
             RunOptions o;
             o.env = {{"VEK_HOSTNAME", "srv1"}};
             return run(i, "vekalttrace", {"-c", "now", "--print"}, o).exit_code;
         }},
        {"vekalttrace", 84, "missing file to import",
         [](const TempInstall &i) { return run(i, "vekalttrace", {"-i", i.path("none.csv"), "--print"}).exit_code; }},
        {"vekalttrace", 84, "export in another format of 12 lines",
         [](const TempInstall &i) {
             return run(i, "vekalttrace", {"-i", other_format_export(i, 11), "--print"}).exit_code;
         }},
        {"vekalttrace", 85, "output into a missing folder",
         [](const TempInstall &i) { return run(i, "vekalttrace", {"-o", i.path("no/such/out.csv")}).exit_code; }},
        {"vekalttrace", 251, "another run holds the guard",
         [](const TempInstall &i) {
             // The exit code is computed before held is destroyed, so the mutex stays taken for
             // the whole run.
             HeldMutex held(i, "Global\\VEKALTTRACE_MUTEX");
             return run(i, "vekalttrace", {"--print"}).exit_code;
         }},
        {"vekalttrace", 255, "guard lock replaced by a link",
         [](const TempInstall &i) {
             // The parent folder must exist before the link can be made in it. Unlike the 251 row,
             // nobody holds the guard here.
             std::filesystem::create_directories(i.path("run/lock"));
             symlink(i.path("elsewhere").c_str(), i.path("run/lock/VEKALTTRACE_MUTEX.lock").c_str());
             return run(i, "vekalttrace", {"--print"}).exit_code;
         }},

        // veknpsimu
        {"veknpsimu", 0, "state listed", [](const TempInstall &i) { return run(i, "veknpsimu", {"-v"}).exit_code; }},
        {"veknpsimu", 1, "not the administrator",
         [](const TempInstall &i) { return run(i, "veknpsimu", {"-v"}, nobody()).exit_code; }},
        {"veknpsimu", 2, "another run",
         [](const TempInstall &i) {
             HeldMutex held(i, "MUTEX_NPSIMU");
             return run(i, "veknpsimu", {"-v"}).exit_code;
         }},
        {"veknpsimu", 4, "unknown option", [](const TempInstall &i) { return run(i, "veknpsimu", {"-x"}).exit_code; }},
        {"veknpsimu", 5, "unknown server",
         [](const TempInstall &i) { return run(i, "veknpsimu", {"-s", "node9"}).exit_code; }},
        {"veknpsimu", 80, "lock file replaced by a link",
         [](const TempInstall &i) {
             std::filesystem::create_directories(i.path("run/lock/u0"));
             // The mode create_directories gives depends on the umask; chmod fixes it at owner
             // only, whatever the caller's umask is.
             chmod(i.path("run/lock/u0").c_str(), 0700);
             symlink(i.path("elsewhere").c_str(), i.path("run/lock/u0/MUTEX_NPSIMU.lock").c_str());
             return run(i, "veknpsimu", {"-v"}).exit_code;
         }},
        {"veknpsimu", 255, "no node manager to notify",
         [](const TempInstall &i) {
             // This row starts no veknmd, so the notice has no receiver, and zero retries let the
             // run give up without repeating it.
             i.write_conf(conf_xml({{"a", 0, ""}}, "  <npsimu><retry><nmnotice>0</nmnotice></retry></npsimu>\n"));
             return run(i, "veknpsimu", {"-s", "a"}).exit_code;
         }},

        // the stand-ins
        {"vekalert", 0, "one alert added",
         [](const TempInstall &i) {
             return run(i, "vekalert",
                        {"--server", "a", "--module", "m", "--event-id", "1", "--type", "3", "--message", "x"})
                 .exit_code;
         }},
        {"vekalert", 1, "alert log that cannot be opened",
         [](const TempInstall &i) {
             // A folder at the database's path cannot be opened as a database file.
             std::filesystem::create_directories(i.path("alert/alertlog.db"));
             return run(i, "vekalert",
                        {"--server", "a", "--module", "m", "--event-id", "1", "--type", "3", "--message", "x"})
                 .exit_code;
         }},
        {"vekalert", 2, "invalid option",
         [](const TempInstall &i) { return run(i, "vekalert", {"--bogus"}).exit_code; }},
        {"vekapid", 0, "help", [](const TempInstall &i) { return run(i, "vekapid", {"--help"}).exit_code; }},
        {"vekapid", 1, "address taken",
         [](const TempInstall &i) {
             ClosedPort taken;
             return run(i, "vekapid", {"--name", "a", "--listen", taken.address()}).exit_code;
         }},
        {"vekapid", 2, "invalid option", [](const TempInstall &i) { return run(i, "vekapid", {"--bogus"}).exit_code; }},
        {"vekapid", 3, "no cluster key",
         [](const TempInstall &i) {
             unlink(i.path("etc/vek.key").c_str());
             // Port 0 lets the system pick a free port, so a taken address cannot end the run with
             // 1 instead.
             return run(i, "vekapid", {"--name", "a", "--listen", "127.0.0.1:0"}).exit_code;
         }},
        {"veknmd", 0, "stopped by SIGTERM",
         [](const TempInstall &i) {
             Background nmd(i, "veknmd", {});
             // SIGTERM sent before the start message could end the process before it is ready to
             // stop in order, and the code would not be 0.
             EXPECT_TRUE(wait_until([&] { return nmd.output().find("node manager started") != std::string::npos; }));
             return nmd.stop();
         }},
        {"veknmd", 1, "an argument given", [](const TempInstall &i) { return run(i, "veknmd", {"x"}).exit_code; }},
        {"veknmd", 2, "another node manager",
         [](const TempInstall &i) {
             Background nmd(i, "veknmd", {});
             // Without this wait the second node manager could come up first and keep running
             // instead of being turned away.
             EXPECT_TRUE(wait_until([&] { return nmd.output().find("node manager started") != std::string::npos; }));
             return run(i, "veknmd", {}).exit_code;
         }},
    };
    return table;
}

// A page missing from this list would still have its rows run, but their codes would not be
// compared with its EXIT STATUS.
const char *const PAGES[] = {"vekalttrace", "veknpsimu", "vekalert", "vekapid", "veknmd"};

} // namespace

// Starts no program: it only compares the table with the pages, in both directions. That the rows
// really end with their codes is left to the next test.
TEST(DocumentedExits, EveryListedCodeHasARunThatProvokesIt)
{
    for (const char *page : PAGES) {
        SCOPED_TRACE(page);
        std::set<int> documented = documented_codes(page);
        // Catches a page whose layout the reader no longer understands, and says so more plainly
        // than the comparison below would.
        EXPECT_GE(documented.size(), 3u) << "no EXIT STATUS read from the page";
        std::set<int> provoked;
        for (const Row &row : rows())
            if (std::string(row.page) == page)
                provoked.insert(row.code);
        EXPECT_EQ(documented, provoked) << "documented codes without a run here, or runs of undocumented codes";
    }
}

TEST(DocumentedExits, EachRunEndsWithItsCode)
{
    VEK_LINUX_ONLY("uid 65534, modes and signals among its cases");
    for (const Row &row : rows()) {
        SCOPED_TRACE(std::string(row.page) + " " + std::to_string(row.code) + ": " + row.what);
        // A new installation for each row keeps its links, removed files and spoiled databases
        // away from the next one.
        TempInstall inst;
        // Written before provoke, so that a row can overwrite or delete it. The veknpsimu rows
        // name servers such as "a", and "node9" must stay absent from the three; the exports use
        // "srv1".
        inst.write_conf(std::string(row.page) == "veknpsimu" ? three_servers() : one_server());
        // A non-fatal check, so one wrong code does not keep the remaining rows from running.
        EXPECT_EQ(row.provoke(inst), row.code);
    }
}
