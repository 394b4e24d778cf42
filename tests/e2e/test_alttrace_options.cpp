// The command line of vekalttrace, through the built program: every option,
// its value words and refusals, with the lines of the trace log.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "alttrace/alttrace_getopt.h"
#include "testenv.h"

using namespace vektest;

namespace {

// Compared byte for byte with the start of the help and with the end of each refusal, so the
// wording and the final newline both count.
const std::string USAGE = "Usage: vekalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n";
// Built from USAGE, which must stay defined above it: constants at namespace scope in one file are
// initialised in the order they are written.
const std::string INVALID = "Invalid option.\n" + USAGE;

// Two servers are configured because the option tables depend on that number: "-c 0,1,2" is
// reported as "max: 2, actual: 3" and "-c 5" as "expected:2, actual:1". Adding a server here
// changes those messages. max_records becomes the upper limit of -m, so the default of 10000 is
// why "-m 10001" is refused.
std::string conf(int max_records = 10000)
{
    // The two priorities have to differ and stay in range, or initialisation fails before the
    // options under test matter.
    return conf_xml({{"srv1", 0, ""}, {"srv2", 1, ""}},
                    "  <webalert><main><alertlog><maxrecordcount>" + std::to_string(max_records) +
                        "</maxrecordcount></alertlog></main></webalert>\n"
                        "  <alttrace><log><level>16</level></log><apito>1</apito></alttrace>\n");
}

// One run and what it must leave behind. An empty log_line or err switches its check off, so a run
// that must write nothing to standard error cannot be described here; tests that need it compare
// r.err themselves.
struct OptionCase {
    std::vector<std::string> args;
    int exit_code;
    std::string log_line;  // must appear in the trace log (empty: nothing to check)
    std::string err;       // expected standard error (empty: not checked)
};

// Runs the program once and compares only what that run added to the trace log, so many cases can
// share one installation without matching each other's lines. This relies on the log only growing
// between the two reads: if it were shorter afterwards, substr() would throw std::out_of_range.
void check(const TempInstall &inst, const OptionCase &c)
{
    // Brackets keep empty arguments and trailing blanks visible in a failure message: {"--color",
    // ""} is shown as [--color][] and "csv " as [csv ].
    std::string label;
    for (const auto &a : c.args)
        label += "[" + a + "]";
    // Has to be read before the run, since its length marks where the new lines begin.
    std::string before = inst.log("alttrace");
    RunResult r = run(inst, "vekalttrace", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << "\n" << r.err;
    std::string log = inst.log("alttrace").substr(before.size());
    if (!c.log_line.empty()) {
        EXPECT_NE(log.find(c.log_line), std::string::npos) << label << " wants: " << c.log_line << "\n" << log;
    }
    // The whole text is compared, not a part of it, so an extra line on standard error fails the
    // case too.
    if (!c.err.empty()) {
        EXPECT_EQ(r.fixed_err(), c.err) << label;
    }
}

}  // namespace

// Each refusal is checked twice: the user sees the same short text for all of them, and only the
// trace log tells which rule was broken. A case that failed for the wrong reason would therefore
// pass on exit code and standard error, but not on its log line.
TEST(AlttraceOptions, InvalidCommandLines)
{
    TempInstall inst;
    inst.write_conf(conf());
    // The str2int codes separate the ways a number can be bad: 2 for no digits ("x"), 3 for text
    // after them ("10x"), 4 for a value beyond 64 bits, 5 and 6 for one step above and below the
    // 32-bit range (2147483648 and -2147483649). The clash of -i with "now" is listed in both
    // orders, because it must be found whichever option comes first.
    const OptionCase cases[] = {
        {{"--sort"}, 16, "--sort value not found", INVALID},
        {{"--sort", "3"}, 16, "invalid --sort value(3)", INVALID},
        {{"--sort", "asc-usor"}, 16, "invalid --sort value(asc-usor)", INVALID},
        {{"-m"}, 16, "-m value not found. must be specified max alert number.", INVALID},
        {{"-m", "0"}, 16, "invalid -m value(0). must be specified an integer greater than 0", INVALID},
        {{"-m", "-5"}, 16, "invalid -m value(-5). must be specified an integer greater than 0", INVALID},
        {{"-m", "2147483648"}, 16, "str2int(2147483648) failed(5)", INVALID},
        {{"-m", "-2147483649"}, 16, "str2int(-2147483649) failed(6)", INVALID},
        {{"-m", "99999999999999999999"}, 16, "str2int(99999999999999999999) failed(4)", INVALID},
        {{"-m", "10x"}, 16, "str2int(10x) failed(3)", INVALID},
        {{"-m", "x"}, 16, "str2int(x) failed(2)", INVALID},
        {{"-c"}, 16, "-c value not found. must be specified time correction values.", INVALID},
        {{"-c", "1w"}, 16, "invalid time correction string found(1w)", INVALID},
        {{"-c", "1h\xc3\xa9"}, 16, "invalid time correction string found(", INVALID},
        {{"--timezone"}, 16, "--timezone value not found. must be specified timezone values.", INVALID},
        {{"--timezone", "UTC"}, 16, "--timezone require -c", INVALID},
        {{"-i"}, 16, "-i value not found. must be specified full-path of input file.", INVALID},
        {{"-o"}, 16, "-o value not found. must be specified full-path of output file.", INVALID},
        {{"--format"}, 16, "--format value not found", INVALID},
        {{"--format", "xml"}, 16, "invalid --format value(xml)", INVALID},
        {{"--format", "csv "}, 16, "invalid --format value(csv )", INVALID},
        {{"--message-width"}, 16, "--message-width value not found. must be specified an integer greater than 0", INVALID},
        {{"--message-width", "0"}, 16,
         "invalid --message-width value(0). must be specified an integer greater than 0", INVALID},
        {{"--message-width", "wide"}, 16, "str2int(wide) failed(2)", INVALID},
        // Widths the text writers cannot lay out are refused here rather than
        // failing in the middle of an export.
        {{"--message-width", "10000"}, 16,
         "invalid --message-width value(10000). must be specified an integer less than or equal 9999", INVALID},
        {{"--format", "md", "--message-width", "6"}, 16, "invalid --message-width value(6) for md.", INVALID},
        {{"--color"}, 16, "--color value not found", INVALID},
        {{"--color", "yes"}, 16, "invalid --color value(yes)", INVALID},
        {{"--color", ""}, 16, "invalid --color value()", INVALID},
        {{"--Help"}, 16, "unknown option(--Help) specified", INVALID},
        {{"-H"}, 16, "unknown option(-H) specified", INVALID},
        {{"-x", "-h"}, 16, "unknown option(-x) specified", INVALID},
        {{"-i", "/tmp/x.csv", "-c", "now"}, 16, "-i and -c now cannot be combined", INVALID},
        {{"-c", "NOW", "-i", "/tmp/x.csv"}, 16, "-i and -c now cannot be combined", INVALID},
        {{"-i", "/tmp/x.csv", "-c", "0,now"}, 16, "-i and -c now cannot be combined", INVALID},
        {{"-c", "Now|+1s", "-i", "/tmp/x.csv"}, 16, "-i and -c now cannot be combined", INVALID},
        {{"-c", "0,nowx"}, 16, "invalid time correction string found(0,nowx)", INVALID},
        {{"-c", "0,+now"}, 16, "invalid time correction string found(0,+now)", INVALID},
        {{"-c", "0,no"}, 16, "invalid time correction string found(0,no)", INVALID},
        {{"-c", "0,now,now"}, 16, "time correction value too much(max: 2, actual: 3)", INVALID},
        {{"-c", "now,"}, 16, "time correction value insufficient(expected:2, actual:1)", INVALID},
        {{"-m", "10001"}, 16, "invalid -m value(10001). must be specified an integer less than or equal 10000", INVALID},
        {{"-c", "0,1,2"}, 16, "time correction value too much(max: 2, actual: 3)", INVALID},
        {{"-c", "5"}, 16, "time correction value insufficient(expected:2, actual:1)", INVALID},
        {{"-c", "1,2", "--timezone", "UTC|UTC|UTC"}, 16, "timezone value too much(max: 2, actual: 3)", INVALID},
    };
    for (const auto &c : cases)
        check(inst, c);
    // Checked once after the loop, which covers every case because they share the installation: a
    // refused command line must not create the default output file.
    EXPECT_FALSE(inst.exists("log/alttrace.csv"));
}

TEST(AlttraceOptions, HelpAndListsReturnAtOnce)
{
    TempInstall inst;
    inst.write_conf(conf());
    // A list ends the run from within initialisation, so the log reports alttrace_init() as failed
    // although the exit code is 0. The word "bogus" after --list-sort is not refused, which shows
    // that parsing stops at the list option.
    const OptionCase cases[] = {
        {{"--list-sort", "bogus"}, 0, "alttrace_init() failed(508)",
         "[Name]\noff\nasc\ndesc\n[Full name]\ndesc-data-asc-sort\ndesc-data-desc-sort\n"
         "asc-data-asc-sort\nasc-data-desc-sort\nasc-usort\ndesc-usort\n"},
        {{"--list-format"}, 0, "alttrace_init() failed(764)", "csv\ncsv2\ntsv\ntsv2\ntxt\ntxt2\ntxt3\nmd\njson\nhtml\nlog\nsummary\n"},
    };
    for (const auto &c : cases)
        check(inst, c);
    // The unknown -x comes after -h and is never reached. In the opposite order, "-x -h" is
    // refused with 16.
    RunResult help = run(inst, "vekalttrace", {"-h", "-x"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.substr(0, USAGE.size()), USAGE);
    EXPECT_EQ(help.err, "");
}

// The help is looked for before the administrator, the installation and
// the trace log, when every option before it is valid; otherwise the run
// goes as any other and reports the first invalid option.
TEST(AlttraceOptions, HelpAfterValidOptionsOnly)
{
    TempInstall inst;
    inst.write_conf(conf());
    // A false help flag covers two outcomes, told apart by the exit code: a refusal (16) and a
    // list (0).
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        bool help;  // the help on standard output, and no trace
    } cases[] = {
        {{"-m", "5", "-c", "0,now", "--timezone", "UTC#local", "--since", "yesterday", "--help"}, 0, true},
        {{"--print", "-o", "-h", "-h"}, 0, true},  // the first -h is the value of -o
        {{"--grep", "a", "--grep", "b", "-h", "--bogus"}, 0, true},
        {{"-m", "0", "-h"}, 16, false},
        {{"--timezone", "UTC,Asia/Tokyo", "-h"}, 16, false},
        {{"--span", "-1m", "--help"}, 16, false},
        {{"--list-format", "-h"}, 0, false},  // a list is a run: on standard error, with its trace
        {{"-o"}, 16, false},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += "[" + a + "]";
        // Adds the arguments to every failure reported until the end of this iteration, so the
        // checks below need not repeat them.
        SCOPED_TRACE(label);
        // Emptying the log first makes its content a direct sign of whether this run wrote a
        // trace; lines from an earlier case would hide the difference. The file itself now exists
        // either way, so its existence proves nothing.
        inst.write_file("log/alttrace.log", "");
        RunResult r = run(inst, "vekalttrace", c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.help) {
            EXPECT_EQ(r.out.substr(0, USAGE.size()), USAGE);
            EXPECT_NE(r.out.find("\nExit codes:\n"), std::string::npos);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(inst.log("alttrace"), "");
        } else {
            // Both refusals and lists leave standard output empty; only the real help may write
            // there.
            EXPECT_EQ(r.out, "");
            EXPECT_NE(inst.log("alttrace"), "");
        }
    }
}

// The help lists every option of the parser's table, each once and in the
// table's order, with its value where it takes one, and the program takes
// every one of them: an option cannot be added without its help. The parser
// knows no option but those of its table.
TEST(AlttraceOptions, HelpListsExactlyTheOptionsOfTheParser)
{
    TempInstall inst;
    inst.write_conf(conf());
    RunResult r = run(inst, "vekalttrace", {"--help"});
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out.substr(0, USAGE.size()), USAGE);
    size_t begin = r.out.find("\nOptions:\n");
    size_t end = r.out.find("\nExit codes:\n");
    // These must be ASSERTs: with npos as the start, the substr() below would throw instead of
    // reporting a missing heading.
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::pair<std::string, bool>> listed;  // name, takes a value
    std::istringstream lines(r.out.substr(begin, end - begin));
    for (std::string line; std::getline(lines, line);) {
        // An option's row starts with exactly two blanks and a dash. Headings and more deeply
        // indented continuation lines are skipped.
        if (line.rfind("  -", 0) != 0)
            continue;
        std::istringstream words(line);
        std::string name, value;
        // For an option without a value, the second word is already the start of its description.
        // Such a description must therefore not begin with a capital or with a word containing
        // "|", or the option is counted as taking a value and the comparison with the table fails.
        words >> name >> value;
        // A value is written in capitals or as words with "|" ("N|min|max").
        bool takes_value = !value.empty() && (isupper(static_cast<unsigned char>(value[0])) || value.find('|') != std::string::npos);
        listed.emplace_back(name, takes_value);
    }
    // insert() returns false in .second for a name already present, which names the duplicate
    // instead of leaving it to be found in the difference of two long vectors.
    std::set<std::string> names;
    for (const auto &[name, takes_value] : listed)
        EXPECT_TRUE(names.insert(name).second) << name << " listed twice";
    std::vector<std::pair<std::string, bool>> table;
    // A null value pointer in the parser's table marks an option that takes no value.
    for (const alttrace_option &o : alttrace_options())
        table.emplace_back(o.name, o.value != nullptr);
    // Guards against an empty or badly shortened table, which an equally short help would match.
    ASSERT_GE(table.size(), 14u);
    // Compares names, value flags and order in one step.
    EXPECT_EQ(listed, table);
    // Each listed option is taken: given with a value where it lists one, it
    // is never an unknown option. The value is a path in the installation,
    // so that -o writes nothing where the test runs.
    for (const auto &[name, takes_value] : listed) {
        std::vector<std::string> args = {name};
        if (takes_value)
            args.push_back(inst.path("x"));
        // The exit code is left unchecked on purpose: a path is no valid value for options such as
        // --format, and that refusal is fine here.
        RunResult one = run(inst, "vekalttrace", args);
        for (const auto &reason : one.reasons())
            EXPECT_EQ(reason.find("unknown option"), std::string::npos) << name;
    }
    for (const char *section : {"Exit codes:", "Files, under", "Environment:", "VEK_INSTALL_PATH"})
        EXPECT_NE(r.out.find(section), std::string::npos) << section;
}

TEST(AlttraceOptions, AcceptedValuesReachTheParameters)
{
    TempInstall inst;
    inst.write_conf(conf());
    // Where an option is repeated, the last one wins: "--sort 2 --sort 1" gives asc(1), and of two
    // -i files the second is the one opened. Index 01 is the second server's correction: "-30m" is
    // -30 * 60 * 1000 = -1800000 ms, and "+1d2h" is 26 hours, or 93600000 ms. Value words are
    // matched without regard to case, and " 7" shows that a leading blank is accepted.
    const OptionCase cases[] = {
        {{"--print"}, 0, "sort_method            : asc(1)", ""},
        {{"--print", "-r"}, 0, "sort_method            : desc(2)", ""},
        {{"--print", "--sort", "DESC"}, 0, "sort_method            : desc(2)", ""},
        {{"--print", "--sort", "Disable"}, 0, "sort_method            : off(0)", ""},
        {{"--print", "--sort", "no"}, 0, "sort_method            : off(0)", ""},
        {{"--print", "--sort", "2", "--sort", "1"}, 0, "sort_method            : asc(1)", ""},
        {{"--print", "--sort", "ASC-USORT"}, 0, "sort_method_full_name  : ASC-USORT", ""},
        {{"--print", "-m", "MIN"}, 0, "max_alert_count        : 1", ""},
        {{"--print", "-m", "max"}, 0, "max_alert_count        : 10000", ""},
        {{"--print", "-m", "10000"}, 0, "max_alert_count        : 10000", ""},
        {{"--print", "-m", " 7"}, 0, "max_alert_count        : 7", ""},
        {{"--print", "--format", "Json"}, 0, "output_format          : json(8)", ""},
        {{"--print", "--format", "TXT3"}, 0, "output_format          : txt3(6)", ""},
        {{"--print", "--format", "Html"}, 0, "output_format          : html(9)", ""},
        {{"--print", "--message-width", "AUTO"}, 0, "message_width          : auto(-1)", ""},
        {{"--print", "--message-width", "9999"}, 0, "message_width          : manual(9999)", ""},
        {{"--print", "--color", "Always"}, 0, "color                  : always(1)", ""},
        {{"--print", "--color", "always", "--color", "NEVER"}, 0, "color                  : never(2)", ""},
        {{"--print", "-c", "1h|-30m"}, 0, "time_correct_values[01]: -1800000 ms (-30 m 0 ms)", ""},
        {{"--print", "-c", "0 +1d2h"}, 0, "time_correct_values[01]: 93600000 ms (+1 d 2 h 0 ms)", ""},
        {{"--print", "-c", "0,0", "--timezone", "local"}, 0, "run with local(default) timezone", ""},
        {{"--print", "-i", "/nonexistent/a.csv", "-i", "/nonexistent/b.csv"}, 84,
         "server_names_create_from_csv(/nonexistent/b.csv) failed", ""},
    };
    for (const auto &c : cases)
        check(inst, c);
}

TEST(AlttraceOptions, OutputOptionsOverrideEachOtherInOrder)
{
    TempInstall inst;
    inst.write_conf(conf());
    // A recognisable message makes it possible to see where the export went, to standard output or
    // to the file.
    add_alerts(inst, {{"srv1", "2026/01/02 03:04:05.006", "hello"}});
    std::string file = inst.path("out.csv");

    // --print comes last and cancels the path before it, so the file must not even be created.
    RunResult r = run(inst, "vekalttrace", {"-o", file, "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("hello"), std::string::npos);
    EXPECT_FALSE(inst.exists("out.csv"));

    // With the order reversed the path wins, and standard output has to stay empty.
    r = run(inst, "vekalttrace", {"--print", "-o", file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(inst.read_file("out.csv").find("hello"), std::string::npos);

    // "-o" takes the next argument whatever it looks like.
    r = run(inst, "vekalttrace", {"-o", "-r", "--print"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("output_path            : -r"), std::string::npos);
    EXPECT_NE(log.find("sort_method            : asc(1)"), std::string::npos);
}

// The configured limit of 500 is inclusive: 500 itself is accepted, and the word "max" resolves to
// it rather than to a fixed number.
TEST(AlttraceOptions, MaximumRecordCountLimitsM)
{
    TempInstall inst;
    inst.write_conf(conf(500));
    // The initial 1000 is above the configured maximum too.
    check(inst, {{"--print"}, 16, "invalid -m value(1000). must be specified an integer less than or equal 500", INVALID});
    check(inst, {{"--print", "-m", "max"}, 0, "max_alert_count        : 500", ""});
    // With both texts empty, only the exit code is compared.
    check(inst, {{"--print", "-m", "500"}, 0, "", ""});
}

// A short command line is logged as one "argv:" line with "|" after each argument. The
// 2100-character path must instead switch the log to one line per argument, so that nothing is cut
// off. The closing --print overrides -o in both runs, so these overlong names are never used as
// output files.
TEST(AlttraceOptions, ManyArgumentsAreLoggedOneByOne)
{
    TempInstall inst;
    inst.write_conf(conf());
    std::string big(1500, 'a');
    RunResult r = run(inst, "vekalttrace", {"--print", "--format", "csv", "-o", big, "--print"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(inst.log("alttrace").find("argv: --print|--format|csv|-o|" + big + "|--print|"), std::string::npos);
    std::string bigger(2100, 'b');
    r = run(inst, "vekalttrace", {"--print", "-o", bigger, "--print"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("arg[1]: --print"), std::string::npos);
    // Numbering starts at the program name as 0, which puts --print at 1, -o at 2 and the path at
    // 3.
    EXPECT_NE(log.find("arg[3]: " + bigger), std::string::npos);
}
