// Every refusal and failure of vekalttrace says why: its exit code, its fixed
// message line unchanged as the first line of standard error (the usage line
// after it where one is printed), and after them a line beginning with
// "vekalttrace: " that names what was wrong. One row per exit path.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"
#include "vekutil.h"

using namespace vektest;

namespace {

// These texts are compared whole with the standard error of a run, so each word, space and line
// feed in them is part of what is tested, and a change to the command's wording has to be made
// here too.
const std::string USAGE = "Usage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n";
// Built from USAGE because a refused option prints both, the message first. The rows that expect
// this text all expect exit code 16.
const std::string INVALID = "Invalid option.\n" + USAGE;
// Expected together with exit code 80, when the configuration, the policy file or the trace log
// cannot be used, before any alert is read.
const std::string INIT = "Initialization error.\nCheck if memory or OS resources are sufficient.\n";
const std::string GETALERT = "Failed to get alert logs.\n";
const std::string GETTMCORR = "Failed to get data for time correction.\n";
const std::string INPUTFILE = "Failed to import the file.\n";
const std::string OUTPUTFILE = "Failed to export the file.\n";

// One time shared by the alerts of most cases. The hour matters in the window case further down:
// "--until 2026/03/01" means midnight, ten hours before this time, so that window keeps none of
// them.
const char *const T0 = "2026/03/01 10:00:00.000";

// Two servers a and b, the alert log keeping at most max_records alerts;
// alttrace goes into the <alttrace> element, extra into <root>.
std::string two_servers(const std::string &alttrace = "<apito>1</apito>", int max_records = 10000,
                        const std::string &extra = "")
{
    // The priorities put a before b, which is the order in which the messages name the servers.
    // With retry at 0 a failed read is tried once, which is why the corrupt alert log is expected
    // to report "1 attempt". A caller that passes its own alttrace text replaces the default, so
    // apito is then absent unless that text gives it.
    return conf_xml({{"a", 0, "127.0.0.1:1"}, {"b", 1, "127.0.0.1:1"}},
                    "  <webalert><main><alertlog><maxrecordcount>" + std::to_string(max_records) +
                        "</maxrecordcount></alertlog></main></webalert>\n"
                        "  <alttrace><alert><retry>0</retry><interval>0</interval></alert>" + alttrace +
                        "</alttrace>\n" + extra);
}

// A csv export of two servers, written by the command itself.
std::string export_of(const TempInstall &inst, const std::string &format)
{
    // The format is the caller's choice: the cases below ask for tsv and json as well as csv. The
    // installation needs a usable configuration at this moment, so a setup that changes it for the
    // case calls this first.
    RunResult r = run(inst, "vekalttrace", {"--format", format, "--print"});
    // EXPECT and not ASSERT, because ASSERT leaves the function with a bare return, which does not
    // compile where a value is returned.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// One row of the failure table. The setup runs before args is called, and args gets the
// installation because a path inside it is known only once the temporary folder exists. The last
// two members have defaults, so that most rows can end at the reason.
struct ReasonCase {
    const char *what;
    std::function<void(TempInstall &)> setup;  // the installation of the row
    std::function<std::vector<std::string>(const TempInstall &)> args;
    int exit_code;
    std::string fixed;   // standard error without the added lines
    std::string reason;  // a piece of the first added line
    // Read only where the row is started through run(); a row that names a stdout_path is started
    // through Child, which is not given this flag.
    bool as_nobody = false;
    std::string stdout_path = "";  // standard output of the run, when not a pipe of the test
};

// The smallest installation that exports without complaint: one alert for each configured server,
// both at the same time. The "2 alerts written" lines expected below count these two, and a setup
// that calls add_alerts afterwards adds to them.
void default_setup(TempInstall &inst)
{
    inst.write_conf(two_servers());
    add_alerts(inst, {{"a", T0, "one"}, {"b", T0, "two"}});
}

// Turns a plain argument list into the function a row needs, for the rows whose arguments name
// nothing inside the installation.
std::function<std::vector<std::string>(const TempInstall &)> fixed_args(std::vector<std::string> args)
{
    // The list is captured by value: the lambda is stored in the table and called long after this
    // function has returned, when a reference to the parameter would dangle.
    return [args](const TempInstall &) { return args; };
}

TEST(AlttraceReasons, EveryFailureSaysWhy)
{
    VEK_LINUX_ONLY("uid 65534, file modes and /dev/full among its cases");
    // The exit code and the fixed text go in pairs: 16 with INVALID, 80 with INIT, 82 with
    // GETALERT, 84 with INPUTFILE and 85 with OUTPUTFILE; only the row for a user other than root
    // has 2 and a message of its own. A row should break one thing only, since just the first
    // added line is searched for its reason.
    const ReasonCase cases[] = {
        {"not root", default_setup, fixed_args({"--print"}), 2, "Log in as Administrator.\n",
         "only root may trace the cluster's alerts (you are user id 65534)", true},
        {"unknown option", default_setup, fixed_args({"--bogus"}), 16, INVALID, "unknown option \"--bogus\""},
        {"control characters are shown, not sent to the terminal", default_setup,
         fixed_args({"--bo\x1b[2Jgus\nx"}), 16, INVALID, "unknown option \"--bo\\x1b[2Jgus\\x0ax\""},
        {"missing value", default_setup, fixed_args({"--print", "-m"}), 16, INVALID, "-m needs a value: N|min|max"},
        {"-m not a number", default_setup, fixed_args({"-m", "ten"}), 16, INVALID, "-m \"ten\" is not a number"},
        {"-m 0", default_setup, fixed_args({"-m", "0"}), 16, INVALID, "-m 0 reads no alert"},
        {"-m too large", default_setup, fixed_args({"-m", "99999999999"}), 16, INVALID, "-m 99999999999 is too large"},
        {"-m above the alert log's maximum", default_setup, fixed_args({"-m", "20000", "--print"}), 16, INVALID,
         "-m 20000 (1000 when -m is not given) asks for more alerts than the alert log keeps (10000"},
        {"the default above the alert log's maximum",
         [](TempInstall &inst) { inst.write_conf(two_servers("", 500)); }, fixed_args({"--print"}), 16, INVALID,
         "give -m 500 or less, or -m max"},
        {"--sort", default_setup, fixed_args({"--sort", "sideways"}), 16, INVALID,
         "--sort \"sideways\" is not a sort method"},
        {"--format", default_setup, fixed_args({"--format", "xml"}), 16, INVALID, "--format \"xml\" is not a format"},
        {"--message-width 0", default_setup, fixed_args({"--message-width", "0"}), 16, INVALID,
         "--message-width 0 is too small"},
        {"--message-width 10000", default_setup, fixed_args({"--message-width", "10000"}), 16, INVALID,
         "--message-width 10000 is too large"},
        {"--message-width for md", default_setup, fixed_args({"--format", "md", "--message-width", "5"}), 16, INVALID,
         "--message-width 5 is too narrow for md"},
        {"--color of another word", default_setup, fixed_args({"--color", "yes"}), 16, INVALID,
         "--color \"yes\" is not a choice of colour; give auto (on a terminal), always or never"},
        {"-c character", default_setup, fixed_args({"-c", "1w"}), 16, INVALID,
         "-c \"1w\" holds a character a correction cannot have"},
        {"-c digits after the unit", default_setup, fixed_args({"-c", "0,-4m30", "--print"}), 16, INVALID,
         "-c value \"-4m30\" has digits after its last unit"},
        {"-c too few values", default_setup, fixed_args({"-c", "0", "--print"}), 16, INVALID,
         "-c has 1 value but the cluster has 2 servers (a, b)"},
        {"-c too many values", default_setup, fixed_args({"-c", "0,0,0", "--print"}), 16, INVALID,
         "-c has more values than the cluster has servers (2)"},
        {"-c beyond 24 days", default_setup, fixed_args({"-c", "0,25d", "--print"}), 16, INVALID,
         "-c value \"25d\" is beyond about 24 days"},
        {"--max-uncertainty 0", default_setup, fixed_args({"-c", "now", "--max-uncertainty", "0"}), 16, INVALID,
         "--max-uncertainty \"0\" allows no uncertainty at all, and every measured clock has some (at least a "
         "millisecond); give 1 ms or more, such as 50 or 1s"},
        {"--max-uncertainty with a sign", default_setup, fixed_args({"--max-uncertainty", "+50"}), 16, INVALID,
         "--max-uncertainty \"+50\" has a sign; give how far a measured correction may be off, without one"},
        {"--max-uncertainty not a duration", default_setup, fixed_args({"--max-uncertainty", "50 ms"}), 16, INVALID,
         "--max-uncertainty \"50 ms\" is not a duration; give milliseconds such as 50, or numbers with units"},
        {"--max-uncertainty beyond 24 days", default_setup, fixed_args({"--max-uncertainty", "25d"}), 16, INVALID,
         "--max-uncertainty \"25d\" is beyond about 24 days, the most it can be"},
        {"-i and -c now", default_setup, fixed_args({"-i", "x.csv", "-c", "now"}), 16, INVALID,
         "-c now measures the clocks of the servers as they are now"},
        {"--timezone without -c", default_setup, fixed_args({"--timezone", "UTC"}), 16, INVALID,
         "--timezone applies to corrected times; add -c"},
        {"--timezone unknown", default_setup, fixed_args({"-c", "0,0", "--timezone", "UTC Asia/Tokio"}), 16,
         INVALID, "--timezone: \"Asia/Tokio\" is no time zone this system knows"},
        {"--timezone count", default_setup, fixed_args({"-c", "0,0", "--timezone", "UTC UTC UTC", "--print"}), 16,
         INVALID, "--timezone \"UTC UTC UTC\" has not one zone for all servers or one per server (a, b)"},
        {"configured zone unknown",
         [](TempInstall &inst) {
             // The same kind of mistake as the unknown --timezone above, but made in the
             // configuration. It is therefore expected as an initialization error with 80, not as
             // an invalid option with 16.
             inst.write_conf(two_servers("<time><timezones>Europe/Berln</timezones></time>"));
         },
         fixed_args({"-c", "0,0", "--print"}), 80, INIT,
         "the configuration's zone \"Europe/Berln\" (/root/alttrace/time/timezones) is no time zone"},
        {"vek.conf missing", [](TempInstall &) {}, fixed_args({"--print"}), 80, INIT,
         "etc/vek.conf: No such file or directory (is VEK_INSTALL_PATH right?)"},
        {"vek.conf malformed", [](TempInstall &inst) { inst.write_conf("<root><server name=\"a\">\n"); },
         fixed_args({"--print"}), 80, INIT, "etc/vek.conf: "},
        {"policy missing",
         [](TempInstall &inst) {
             // The complete default setup comes first, so that the policy file removed next is the
             // only thing missing.
             default_setup(inst);
             unlink(inst.path("etc/policy/webalert.xml").c_str());
         },
         fixed_args({"--print"}), 80, INIT, "etc/policy/webalert.xml: No such file or directory"},
        {"no server", [](TempInstall &inst) { inst.write_conf("<root></root>\n"); }, fixed_args({"--print"}), 80, INIT,
         "the configuration names no server"},
        {"priority twice",
         [](TempInstall &inst) { inst.write_conf(conf_xml({{"a", 0, ""}, {"b", 0, ""}})); }, fixed_args({"--print"}),
         80, INIT, "servers a and b both have priority 0"},
        {"priority out of range",
         [](TempInstall &inst) { inst.write_conf(conf_xml({{"a", 0, ""}, {"b", 5, ""}})); }, fixed_args({"--print"}),
         80, INIT, "server b has priority 5, but 2 servers take the priorities 0 to 1"},
        {"mandatory value not a number",
         [](TempInstall &inst) { inst.write_conf(two_servers("<apito>soon</apito>")); },
         fixed_args({"--print"}), 80, INIT, "the configuration value of /root/alttrace/apito is not a whole number"},
        {"negative retry count",
         [](TempInstall &inst) {
             // Uses conf_xml directly, because two_servers always writes a retry of 0 of its own,
             // and the element would then stand twice in the configuration.
             inst.write_conf(conf_xml({{"a", 0, ""}}, "  <alttrace><alert><retry>-1</retry></alert></alttrace>\n"));
         },
         fixed_args({"--print"}), 80, INIT, "the configuration gives /root/alttrace/alert/retry as -1"},
        {"trace log folder missing",
         [](TempInstall &inst) {
             default_setup(inst);
             // rmdir removes only an empty folder, so this has to come before any run has written
             // a log into it.
             rmdir(inst.path("log").c_str());
             // A plain file takes the folder's name. No log can then be opened beneath it and the
             // folder cannot be made anew, and that holds for root as well, whom file modes would
             // not stop.
             inst.write_file("log", "not a folder");
         },
         fixed_args({"--print"}), 80, INIT, "cannot write the trace log "},
        {"-i missing", default_setup, [](const TempInstall &inst) { return std::vector<std::string>{"-i", inst.path("none.csv")}; },
         84, INPUTFILE, "none.csv: No such file or directory"},
        {"-i a large tsv export",
         [](TempInstall &inst) {
             default_setup(inst);
             std::vector<AlertRow> rows;
             // Twenty alerts on top of the two of default_setup make the larger file the row's
             // name speaks of. It expects 84 with INPUTFILE, while the json export of only two
             // alerts in the next row expects 82 with GETALERT, though the reason is worded alike.
             for (int i = 0; i < 20; ++i)
                 rows.push_back({"a", T0, "m" + std::to_string(i)});
             add_alerts(inst, rows);
             inst.write_file("x.tsv", export_of(inst, "tsv"));
         },
         [](const TempInstall &inst) { return std::vector<std::string>{"-i", inst.path("x.tsv"), "--print"}; }, 84,
         INPUTFILE,
         "x.tsv is not a csv export (its header is tsv); only the csv and csv2 formats can be read back"},
        {"-i a small json export",
         [](TempInstall &inst) {
             default_setup(inst);
             inst.write_file("x.json", export_of(inst, "json"));
         },
         [](const TempInstall &inst) { return std::vector<std::string>{"-i", inst.path("x.json"), "--print"}; }, 82,
         GETALERT, "x.json is not a csv export (its header is json)"},
        {"-i more servers than allowed",
         [](TempInstall &inst) {
             default_setup(inst);
             // The order matters: the export is made while the default configuration stands, so
             // its header names both a and b. Only then is the configuration replaced by one that
             // allows a single server, and reading two names back exceeds it.
             inst.write_file("x.csv", export_of(inst, "csv"));
             inst.write_conf(two_servers("", 10000, "  <all><num><server>1</server></num></all>\n"));
         },
         [](const TempInstall &inst) { return std::vector<std::string>{"-i", inst.path("x.csv"), "--print"}; }, 84,
         INPUTFILE, "the file's header names 2 servers, more than the 1 the configuration allows"},
        {"corrupt alert log",
         [](TempInstall &inst) {
             inst.write_conf(two_servers());
             // One block of the letter x stands where the database should be. The file exists and
             // can be opened, so the run fails on its content and not on a missing alert log,
             // which is no failure at all, as the "no alert log" case further down shows.
             inst.write_file("alert/alertlog.db", std::string(4096, 'x'));
         },
         fixed_args({"--print"}), 82, GETALERT, "the alert log could not be read in 1 attempt ("},
        {"-o in a missing folder", default_setup,
         [](const TempInstall &inst) { return std::vector<std::string>{"-o", inst.path("no/such/x.csv")}; }, 85,
         OUTPUTFILE, "no/such/x.csv: No such file or directory"},
        {"-o on a full device", default_setup, fixed_args({"-o", "/dev/full"}), 85, OUTPUTFILE,
         "writing /dev/full failed: No space left on device"},
        {"--print on a full device", default_setup, fixed_args({"--print"}), 85, OUTPUTFILE,
         "writing standard output failed: No space left on device", false, "/dev/full"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new installation for each row, since some setups remove files or put a file in a
        // folder's place, and the next row must not meet that damage.
        TempInstall inst;
        c.setup(inst);
        RunOptions opts;
        opts.as_nobody = c.as_nobody;
        // Asked for after the setup, once the files that the arguments point to have been written.
        std::vector<std::string> args = c.args(inst);
        RunResult r;
        // Two ways to start the command: through Child when standard output must be a given
        // device, as /dev/full for the failing --print, and through run() otherwise, which
        // collects the output and can change the user.
        if (!c.stdout_path.empty()) {
            ChildOptions child;
            child.stdout_path = c.stdout_path;
            r = Child(inst, "vekalttrace", args, child).wait();
        } else {
            r = run(inst, "vekalttrace", args, opts);
        }
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.fixed_err(), c.fixed) << r.err;
        // front() on an empty vector is undefined, so a run without any reason must stop here.
        // ASSERT ends the whole test, and the rows after this one are then not run.
        ASSERT_FALSE(r.reasons().empty()) << r.err;
        // Only a piece of the line is looked for, which lets a row leave out what differs from run
        // to run, such as the temporary folder ahead of "etc/vek.conf".
        EXPECT_NE(r.reasons().front().find(c.reason), std::string::npos) << r.err;
        // The added lines come after every fixed line: none stands among them.
        EXPECT_EQ(vektest::split_reasons(r.err, "vekalttrace").stray, 0u) << r.err;
    }
}

// A second run is told who holds the guard.
TEST(AlttraceReasons, SecondRunNamesTheRunningOne)
{
    VEK_LINUX_ONLY("the test holds the Linux guard itself");
    ActiveInstall inst;
    default_setup(inst);
    // The test process takes the guard itself, under the name the command uses, in place of a
    // first run that would have to be kept busy. The process named as the holder is therefore this
    // one, and the expected pid is getpid().
    vekutil_mutex *held = VekutilCreateMutex(1, "Global\\VEKALTTRACE_MUTEX");
    // Checked before the run: without the guard held, the command would simply succeed, and the
    // failure would seem to lie in its refusal.
    ASSERT_NE(held, nullptr);
    RunResult r = run(inst, "vekalttrace", {"--print"});
    // Released before the checks, with no assertion between, so that a failing one cannot leave
    // the guard held for later tests in this process.
    VekutilCloseMutex(held);
    EXPECT_EQ(r.exit_code, 251);
    EXPECT_EQ(r.fixed_err(), "This command is already run.\n");
    EXPECT_EQ(r.reasons(), std::vector<std::string>{"another vekalttrace is running (pid " + std::to_string(getpid()) +
                                                    "); run again when it has ended"});
}

// A successful export says how many alerts it wrote, and where.
TEST(AlttraceReasons, SuccessSaysWhatWasWrittenWhere)
{
    TempInstall inst;
    default_setup(inst);
    // A third alert, of a server the configuration does not name. It must be counted as left out
    // and not as written, hence 1 and 2 in the expected lines, not 3.
    add_alerts(inst, {{"nobody-knows", T0, "left out"}});
    RunResult r = run(inst, "vekalttrace", {"--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.fixed_err(), "Command succeeded.\n");
    const std::string unknown =
        "1 alert of a server not in the configuration was left out: \"nobody-knows\" 1";
    // The parentheses around the vector are needed: the preprocessor does not treat braces as
    // grouping, and the comma between the two elements would split the macro's arguments.
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{unknown, "2 alerts written to standard output"}));
    // Without --print or -o the export goes to a file in the log folder, and the last line must
    // name that file in place of standard output.
    r = run(inst, "vekalttrace", {"-c", "0,0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{unknown, "2 alerts written to " + inst.program_path("log") + "/alttrace.csv"}));
    // The heading is 18 characters long with its line feed. It has to open standard error, so the
    // added lines may not come before it.
    EXPECT_EQ(r.err.substr(0, 18), "[Time correction]\n");
}

// Whatever a successful run could not give has its line, before the count of
// what was written, which stays the last: the alerts of servers not in the
// configuration (per name, in the order read, newest first), the alerts
// whose time is impossible, the limit of -m at the configured maximum, and
// an alert log that does not exist. A run that leaves nothing out has none.
TEST(AlttraceReasons, NothingIsLeftOutWithoutAWord)
{
    const std::string BAD_TIME = "; a valid time is YYYY/MM/DD hh:mm:ss.mmm with every field in its calendar range";
    // Unlike a row of the failure table, a row here lists every added line in full, and the whole
    // list is compared. It is a function because some of the lines name paths inside the
    // installation.
    struct Case {
        const char *what;
        std::function<void(TempInstall &)> setup;
        std::function<std::vector<std::string>(const TempInstall &)> args;
        std::function<std::vector<std::string>(const TempInstall &)> reasons;  // all of them, in order
        // A piece that standard output must hold as well. The html rows use it, since there the
        // alerts are not dropped but listed apart, and the lines on standard error alone would not
        // prove that.
        std::string in_output = "";
    };
    auto lines = [](std::vector<std::string> v) {
        return [v](const TempInstall &) { return v; };
    };
    // "node 10" is added first and once, "node9" after it and twice. Reading newest first meets
    // node9 before the other, so the expected line is "node9" 2, "node 10" 1, with 3 in all. The
    // blank in one name shows why the names are quoted.
    auto unknown_servers = [](TempInstall &inst) {
        default_setup(inst);
        add_alerts(inst, {{"node 10", T0, "x"}, {"node9", T0, "y"}, {"node9", T0, "z"}});
    };
    // Three impossible times, but only two are counted as such: the alert of "nowhere" is already
    // counted under its unknown server and must not appear twice. The first one named is that of
    // b, because it was added after that of a and is read before it. February 30 is the finer
    // case, as its day would pass a check against 31.
    auto impossible_times = [](TempInstall &inst) {
        default_setup(inst);
        add_alerts(inst, {{"a", "2026/13/45 99:00:00.000", "month 13"},
                          {"b", "2026/02/30 12:00:00.000", "February 30"},
                          {"nowhere", "2026/01/01 25:00:00.000", "both"}});
    };
    // Four alerts where the configuration lets 3 be read, so one older alert remains unread. Every
    // row on this setup gives -m, because the default of 1000 lies above 3 and would be refused as
    // an invalid option.
    auto at_limit = [](TempInstall &inst) {
        inst.write_conf(two_servers("<apito>1</apito>", 3));
        add_alerts(inst, {{"a", T0, "1"}, {"b", T0, "2"}, {"a", T0, "3"}, {"b", T0, "4"}});
    };
    const std::string limit = "3 alerts read, the most that /root/webalert/main/alertlog/maxrecordcount allows: the "
                              "alert log may hold older ones; raise that setting to read them";
    // The rows about the limit work as a set: its line appears when the number read reaches the
    // maximum, by -m max or by -m 3, and stays away when fewer are read, as with -m 2 of 3 or with
    // -m max finding 2 of 10000. Filters do not change this, since the alerts read are counted and
    // not those kept: the window row keeps 0 of 3 and still has the line.
    const Case cases[] = {
        {"nothing left out", default_setup, fixed_args({"--print"}), lines({"2 alerts written to standard output"})},
        {"servers not in the configuration", unknown_servers, fixed_args({"--print"}),
         lines({"3 alerts of servers not in the configuration were left out: \"node9\" 2, \"node 10\" 1",
                "2 alerts written to standard output"})},
        {"html lists them apart", unknown_servers, fixed_args({"--format", "html", "--print"}),
         lines({"3 alerts of servers not in the configuration are listed as not placed on the timeline: "
                "\"node9\" 2, \"node 10\" 1",
                "2 alerts written to standard output"}),
         "Not placed on the timeline: 3 alerts"},
        {"impossible times", impossible_times, fixed_args({"--print"}),
         lines({"1 alert of a server not in the configuration was left out: \"nowhere\" 1",
                "2 alerts were left out, since their times are no valid time (the first: \"2026/02/30 "
                "12:00:00.000\" of b)" + BAD_TIME,
                "2 alerts written to standard output"})},
        {"impossible times, corrected", impossible_times, fixed_args({"-c", "0,+1s", "--print", "--format", "tsv"}),
         lines({"1 alert of a server not in the configuration was left out: \"nowhere\" 1",
                "2 alerts were left out, since their times are no valid time (the first: \"2026/02/30 "
                "12:00:00.000\" of b)" + BAD_TIME,
                "2 alerts written to standard output"})},
        {"impossible times, zones converted", impossible_times,
         fixed_args({"--convert-zones", "--timezone", "UTC", "--print"}),
         lines({"times read in each server's zone (a UTC, b UTC) and written in UTC, the zone the command runs in",
                "1 alert of a server not in the configuration was left out: \"nowhere\" 1",
                "2 alerts were left out, since their times are no valid time (the first: \"2026/02/30 "
                "12:00:00.000\" of b)" + BAD_TIME,
                "2 alerts written to standard output"})},
        {"an impossible time in html", impossible_times, fixed_args({"--format", "html", "--print"}),
         lines({"1 alert of a server not in the configuration is listed as not placed on the timeline: "
                "\"nowhere\" 1",
                "2 alerts are listed as not placed on the timeline, since their times are no valid time (the "
                "first: \"2026/02/30 12:00:00.000\" of b)" + BAD_TIME,
                "2 alerts written to standard output"}),
         "<td>2026/13/45 99:00:00.000<td>a<td>vekmod<td>1001<td>time not readable"},
        {"-m max at the limit", at_limit, fixed_args({"-m", "max", "--print"}),
         lines({limit, "3 alerts written to standard output"})},
        {"-m of the limit itself", at_limit, fixed_args({"-m", "3", "--print"}),
         lines({limit, "3 alerts written to standard output"})},
        {"-m below the limit", at_limit, fixed_args({"-m", "2", "--print"}),
         lines({"2 alerts written to standard output"})},
        {"-m max not filled", default_setup, fixed_args({"-m", "max", "--print"}),
         lines({"2 alerts written to standard output"})},
        {"-m max at the limit, filtered", at_limit, fixed_args({"-m", "max", "--type", "info", "--print"}),
         lines({"3 of 3 alerts kept (type information)", limit, "3 alerts written to standard output"})},
        {"-m max at the limit, a window", at_limit, fixed_args({"-m", "max", "--until", "2026/03/01", "--print"}),
         lines({"0 of 3 alerts kept (time up to 2026/03/01 00:00:00.000)",
                "the window starts before the oldest of the 3 alerts read (2026/03/01 10:00:00.000), and the "
                "alert log may hold older ones",
                limit, "0 alerts written to standard output"})},
        {"-m max at the limit, imported",
         [](TempInstall &inst) {
             inst.write_conf(two_servers());
             add_alerts(inst, {{"a", T0, "1"}, {"b", T0, "2"}, {"a", T0, "3"}});
             // Exported under the default maximum of 10000 and before the configuration is
             // rewritten to 3. The other way round the export itself would be refused, since
             // export_of gives no -m and the default of 1000 is above 3.
             inst.write_file("x.csv", export_of(inst, "csv"));
             inst.write_conf(two_servers("<apito>1</apito>", 3));
         },
         [](const TempInstall &inst) { return std::vector<std::string>{"-i", inst.path("x.csv"), "-m", "max", "--print"}; },
         [](const TempInstall &inst) {
             // The same message as limit, but it has to name the imported file as the place that
             // may hold older alerts, not the alert log.
             return std::vector<std::string>{"3 alerts read, the most that /root/webalert/main/alertlog/maxrecordcount "
                                             "allows: " + inst.path("x.csv") + " may hold older ones; raise that "
                                             "setting to read them",
                                             "3 alerts written to standard output"};
         }},
        {"no alert log", [](TempInstall &inst) { inst.write_conf(two_servers()); }, fixed_args({"--print"}),
         [](const TempInstall &inst) {
             return std::vector<std::string>{"no alert log (" + inst.path("alert/alertlog.db") +
                                                 ": No such file or directory): no alert has been raised on this "
                                                 "installation yet, or VEK_INSTALL_PATH names another installation",
                                             "0 alerts written to standard output"};
         }},
        {"an empty alert log", [](TempInstall &inst) {
             inst.write_conf(two_servers());
             // An empty list stands for an alert log that exists and holds nothing. That run must
             // not claim the log is missing, which sets this case apart from the one before it.
             add_alerts(inst, {});
         },
         fixed_args({"--print"}), lines({"0 alerts written to standard output"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempInstall inst;
        c.setup(inst);
        RunOptions opts;
        // Fixes the zone the command runs in, which the row with --convert-zones expects to read
        // as UTC in its first line.
        opts.env = {{"TZ", "UTC"}};
        RunResult r = run(inst, "vekalttrace", c.args(inst), opts);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // Only the last 19 characters are compared, the length of the closing line with its line
        // feed, because a run with -c prints its correction heading ahead of it.
        EXPECT_EQ(r.fixed_err().substr(r.fixed_err().size() - 19), "Command succeeded.\n");
        // Equality of the whole list: a missing line, an extra one or a changed order fails, and
        // so the count of what was written is also held to be the last.
        EXPECT_EQ(r.reasons(), c.reasons(inst)) << r.err;
        EXPECT_EQ(vektest::split_reasons(r.err, "vekalttrace").stray, 0u) << r.err;
        if (!c.in_output.empty()) {
            EXPECT_NE(r.out.find(c.in_output), std::string::npos) << r.out;
        }
    }
}

// A failure that follows the read keeps its own reason: what was left out
// is told only after a successful write.
TEST(AlttraceReasons, WhatWasLeftOutNeverHidesAFailure)
{
    VEK_LINUX_ONLY("/dev/full");
    TempInstall inst;
    // No alerts are added, so there is no alert log either. A successful run would report that in
    // a line of its own; here the write fails, and the single expected line shows that the report
    // about the log was held back.
    inst.write_conf(two_servers());
    RunResult r = run(inst, "vekalttrace", {"-o", "/dev/full"});
    EXPECT_EQ(r.exit_code, 85) << r.err;
    EXPECT_EQ(r.reasons(), std::vector<std::string>{"writing /dev/full failed: No space left on device"});
}

} // namespace
