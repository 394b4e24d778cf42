// vekalttrace as a whole: result codes, messages, the single-instance guard
// and the order of initialisation and termination in the trace log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testenv.h"
#include "vekutil.h"

using namespace vektest;

namespace {

const std::string USAGE = "Usage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n";
const std::string INIT_ERROR = "Initialization error.\nCheck if memory or OS resources are sufficient.\n";

// Everything logged, a fast retry, one server: the frame's own behaviour
// without clocks to read.
std::string verbose_conf(const std::vector<Server> &servers = {{"srv1", 0, ""}})
{
    return conf_xml(servers, "  <alttrace><log><level>16</level></log>"
                             "<alert><retry>1</retry><interval>10</interval></alert></alttrace>\n");
}

RunResult alttrace(const TempInstall &inst, const std::vector<std::string> &args, const RunOptions &opts = {})
{
    return run(inst, "vekalttrace", args, opts);
}

}  // namespace

// The help goes to standard output, so that a pager shows it, and leaves no
// trace: no log line, no log file.
TEST(AlttraceFrame, HelpGoesToStandardOutputWithoutATrace)
{
    TempInstall inst;
    inst.write_conf(verbose_conf());
    for (const char *opt : {"-h", "--help"}) {
        RunResult r = alttrace(inst, {opt});
        EXPECT_EQ(r.exit_code, 0) << opt;
        // The usage line first, unchanged, then the full help.
        EXPECT_EQ(r.out.substr(0, USAGE.size()), USAGE) << opt;
        EXPECT_NE(r.out.find("\nOptions:\n  -h "), std::string::npos) << opt;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(inst.exists("log/alttrace.log"));
}

TEST(AlttraceFrame, HelpNeedsNoInstallation)
{
    TempInstall inst;  // no vek.conf at all
    RunResult r = alttrace(inst, {"-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.substr(0, USAGE.size()), USAGE);
    // No installation at all: VEK_INSTALL_PATH names none, and /opt/vek is
    // not looked at for the help.
    RunOptions nowhere;
    nowhere.env = {{"VEK_INSTALL_PATH", inst.path("none")}};
    r = alttrace(inst, {"--help"}, nowhere);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, USAGE.size()), USAGE);
    EXPECT_EQ(r.err, "");
}

// Any user may read the help; every other run of a user who is not the
// administrator is refused, an invalid option before -h included.
TEST(AlttraceFrame, NonAdministratorIsRefusedAllButTheHelp)
{
    VEK_LINUX_ONLY("uid 65534 (under Wine every user is an administrator)");
    TempInstall inst;
    inst.write_conf(verbose_conf());
    // Whether or not the unprivileged user can open the administrator's
    // trace log, the answer is the same.
    for (mode_t log_mode : {0755, 0777}) {
        chmod(inst.path("log").c_str(), log_mode);
        for (std::vector<std::string> args :
             {std::vector<std::string>{}, {"--bogus"}, {"--bogus", "-h"}, {"--list-sort"}}) {
            RunOptions opts;
            opts.as_nobody = true;
            RunResult r = alttrace(inst, args, opts);
            EXPECT_EQ(r.exit_code, 2) << log_mode;
            EXPECT_EQ(r.fixed_err(), "Log in as Administrator.\n") << log_mode;
            EXPECT_EQ(r.out, "");
        }
        RunOptions opts;
        opts.as_nobody = true;
        RunResult help = alttrace(inst, {"-c", "0", "-h"}, opts);
        EXPECT_EQ(help.exit_code, 0) << log_mode;
        EXPECT_EQ(help.out.substr(0, USAGE.size()), USAGE);
        EXPECT_EQ(help.err, "");
    }
    EXPECT_FALSE(inst.exists("log/alttrace.csv"));
}

TEST(AlttraceFrame, BrokenConfigurationIsAnInitialisationError)
{
    struct Case {
        const char *what;
        std::string conf;  // empty: no vek.conf
        std::string log_line;
    } cases[] = {
        {"missing vek.conf", "", "xmllib_load_config() failed("},
        {"malformed vek.conf", "<root><server name=\"a\"><priority>0</priority></root", "xmllib_load_config() failed("},
        {"no server", conf_xml({}), "get_server_names() failed"},
        {"priority out of range", conf_xml({{"a", 0, ""}, {"b", 2, ""}}), "/root/server@b/priority is invalid(2)"},
        {"priority repeated", conf_xml({{"a", 0, ""}, {"b", 0, ""}}), "get_server_names() failed"},
        {"priority not a number", conf_xml({}, "<server name=\"a\"><priority>x1</priority></server>"),
         "xmllib_get_value(/root/server@a/priority) failed("},
        {"negative retry interval", conf_xml({{"a", 0, ""}}, "<alttrace><alert><interval>-1</interval></alert></alttrace>"),
         "invalid alert_retry_interval value(-1). must be specified an integer greater than or equal 0"},
        {"negative retry count", conf_xml({{"a", 0, ""}}, "<alttrace><alert><retry>-2</retry></alert></alttrace>"),
         "invalid alert_retry_count value(-2). must be specified an integer greater than or equal 0"},
        {"non-numeric api time-out", conf_xml({{"a", 0, ""}}, "<alttrace><apito>ten</apito></alttrace>"),
         "xmllib_get_value(/root/alttrace/apito) failed("},
        {"server name of 300 characters", conf_xml({{std::string(300, 'n'), 0, ""}}), "get_server_names() failed"},
    };
    for (const auto &c : cases) {
        TempInstall inst;
        if (!c.conf.empty())
            inst.write_conf(c.conf);
        inst.write_file("log/alttrace.csv", "keep me");
        RunResult r = alttrace(inst, {});
        EXPECT_EQ(r.exit_code, 80) << c.what;
        EXPECT_EQ(r.fixed_err(), INIT_ERROR) << c.what;
        EXPECT_NE(inst.log("alttrace").find(c.log_line), std::string::npos) << c.what << "\n" << inst.log("alttrace");
        EXPECT_EQ(inst.read_file("log/alttrace.csv"), "keep me") << c.what;
    }
}

TEST(AlttraceFrame, MissingMandatoryKeyIsAnInitialisationError)
{
    TempInstall inst;
    inst.write_conf(verbose_conf());
    inst.write_file("etc/policy/alttrace.xml",
                    "<root><alttrace><alert><retry>1</retry><interval>1</interval></alert></alttrace></root>");
    RunResult r = alttrace(inst, {});
    EXPECT_EQ(r.exit_code, 80);
    EXPECT_EQ(r.fixed_err(), INIT_ERROR);
    EXPECT_NE(inst.log("alttrace").find("xmllib_get_value(/root/alttrace/apito) failed(0x00000004)"), std::string::npos);
}

TEST(AlttraceFrame, MissingPolicyStopsInitialisation)
{
    TempInstall inst;
    inst.write_conf(verbose_conf());
    std::remove(inst.path("etc/policy/webalert.xml").c_str());
    RunResult r = alttrace(inst, {});
    EXPECT_EQ(r.exit_code, 80);
    EXPECT_EQ(r.fixed_err(), INIT_ERROR);
    std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("xmllib_load_policy(webalert) failed("), std::string::npos);
    EXPECT_NE(log.find("exit code: 80 (CMD_ERR_INIT)"), std::string::npos);
}

TEST(AlttraceFrame, SecondRunWhileTheGuardIsHeldIsRefused)
{
    VEK_LINUX_ONLY("the test holds the Linux guard itself (Windows.TheGuardIsANamedMutexOfTheInstallation holds the Windows one)");
    ActiveInstall inst;
    inst.write_conf(verbose_conf());
    vekutil_mutex *held = VekutilCreateMutex(1, "Global\\VEKALTTRACE_MUTEX");
    ASSERT_NE(held, nullptr);
    RunResult r = alttrace(inst, {"--print"});
    EXPECT_EQ(r.exit_code, 251);
    EXPECT_EQ(r.fixed_err(), "This command is already run.\n");
    EXPECT_NE(inst.log("alttrace").find("This command is already run(ret:0xb7)"), std::string::npos);
    // Help still works: the guard follows option parsing.
    EXPECT_EQ(alttrace(inst, {"-h"}).exit_code, 0);
    VekutilCloseMutex(held);

    r = alttrace(inst, {"--print"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(AlttraceFrame, TerminationUndoesTheStepsInReverseOrder)
{
    TempInstall inst;
    inst.write_conf(verbose_conf());
    RunResult r = alttrace(inst, {"--print", "--timezone", "UTC", "-c", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.fixed_err().substr(r.fixed_err().size() - 19), "Command succeeded.\n");
    std::string log = inst.log("alttrace");
    std::vector<std::string> lines = {
        "time_correction_values_free() starting...",
        "server_names_free() starting...",
        "free(output_path) starting...",
        "free(timezone_raw_value) starting...",
        "alert_log_lib_term() starting...",
        "xmllib_unload_config() starting...",
        "xmllib_unload_policy(VEK_TYPE_ALTTRACE) starting...",
        "xmllib_unload_policy(VEK_TYPE_WEBALERT) starting...",
        "xmllib_unload_policy(VEK_TYPE_ALL) starting...",
        "xmllib_term() starting...",
    };
    size_t pos = 0;
    for (const auto &l : lines) {
        size_t at = log.find(l, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << log;
        pos = at;
    }
    // Nothing follows the last line of termination.
    std::string tail = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(tail.find("alttrace_term"), std::string::npos) << tail;
    EXPECT_NE(tail.find("end-(ret=0x00000000)"), std::string::npos) << tail;
    EXPECT_NE(log.find("exit code: 0 (CMD_SUCCESS)"), std::string::npos);
}

TEST(AlttraceFrame, ParametersAreLoggedOnEveryExit)
{
    TempInstall inst;
    inst.write_conf(verbose_conf());
    RunResult r = alttrace(inst, {"-m", "5", "--format", "json", "-r", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = inst.log("alttrace");
    for (const char *line : {"server_names[00]       : srv1", "alert_retry_count      : 1",
                             "alert_retry_interval   : 10 ms", "output_stdout_required : yes(1)",
                             "max_alert_count        : 5", "output_format          : json(8)",
                             "sort_method            : desc(2)", "time_correct_required  : no(0)",
                             "message_width          : auto(-1)", "argv: -m|5|--format|json|-r|--print|",
                             "max_server_count: 32, max_record_count: 10000, api_timeout: 10"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The log folder is joined with the platform's separator, the file name
    // below it with "/" everywhere.
    std::string dir = inst.program_path("log");
    EXPECT_NE(log.find("output_path            : " + dir + "/alttrace.json"), std::string::npos) << log;
}

// A negative trace-log size in the configuration counts as none: the log
// keeps growing to the default size instead of being renamed at every line,
// and a warning says so. veknpsimu reads the same kind of setting.
TEST(AlttraceFrame, NegativeLogSizeIsTheDefault)
{
    TempInstall inst;
    inst.write_conf(conf_xml({{"srv1", 0, ""}}, "  <alttrace><log><level>16</level><size>-5</size></log></alttrace>\n"
                                                "  <npsimu><log><level>16</level><size>-5</size></log></npsimu>\n"));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(alttrace(inst, {"--print"}).exit_code, 0);
    EXPECT_FALSE(inst.exists("log/alttrace.log.1"));
    std::string log = inst.log("alttrace");
    EXPECT_EQ(count_of(log, "/root/alttrace/log/size is negative(-5). use the default(1000000)"), 2u) << log;
    EXPECT_EQ(count_of(log, "logsize: 1000000, loglevel: 16"), 2u) << log;
    EXPECT_GT(count_of(log, "alttrace_term"), 10u);  // whole runs, not the last line of each

    ASSERT_EQ(run(inst, "veknpsimu", {"-v"}).exit_code, 0);
    EXPECT_FALSE(inst.exists("log/npsimu.log.1"));
    log = inst.log("npsimu");
    EXPECT_EQ(count_of(log, "/root/npsimu/log/size is negative(-5). use the default(1000000)"), 1u) << log;
    EXPECT_GT(count_of(log, "<<<EXIT>>>"), 3u) << log;
}
