// The pager of --print on a terminal, through the built program on a
// pseudo-terminal: which outputs go to it and which not, which pager is
// started and with what, the guard released while it is open, and the lines
// on standard error after it has ended, never into its screen.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

const std::string SUCCEEDED = "Command succeeded.";

std::string conf()
{
    return conf_xml({{"srv1", 0, ""}, {"srv2", 1, ""}},
                    "  <alttrace><log><level>16</level></log><apito>1</apito>"
                    "<alert><retry>0</retry><interval>0</interval></alert></alttrace>\n");
}

// A pager that records how it was started and what it was given into the
// installation's folder, shows a line of its own, and stays open until the
// test lets it end: what a person reading in less looks like to the command.
const char PAGER_SCRIPT[] = R"(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/pager.args"
printf '%s\n' "${LESS-(unset)}" > "$dir/pager.less"
cat > "$dir/pager.in"
echo PAGER-SHOWN
while [ ! -e "$dir/pager.release" ]; do sleep 0.02; done
echo PAGER-END
)";

// The terminal's text as a program wrote it: each CR LF the terminal made of
// a line feed read as that line feed again.
std::string as_written(const std::string &shown)
{
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i)
        if (!(shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n'))
            out += shown[i];
    return out;
}

class AlttracePager : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst_.write_conf(conf());
        std::vector<AlertRow> rows;
        for (int i = 0; i < 40; ++i) {
            char t[32];
            snprintf(t, sizeof t, "2026/12/16 08:00:%02d.000", i);
            rows.push_back({i % 2 == 0 ? "srv1" : "srv2", t, "Alert number " + std::to_string(i) + " of the night."});
        }
        add_alerts(inst_, rows);
        inst_.write_file("pager.sh", PAGER_SCRIPT);
        chmod(inst_.path("pager.sh").c_str(), 0755);
        // A less of the test's own ahead in PATH, to see whether the default
        // pager is started.
        inst_.write_file("bin/less", "#!/bin/sh\necho started > \"$(dirname \"$0\")/../less.started\"\ncat\n");
        chmod(inst_.path("bin/less").c_str(), 0755);
    }

    // The environment of a person at a terminal that can page: the test's
    // own variables of the pager are cleared in this process, so that the
    // children see only what a case gives them.
    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const
    {
        std::map<std::string, std::string> e = {{"TZ", "UTC"},
                                                {"LC_ALL", "C"},
                                                {"TERM", "xterm"},
                                                {"PATH", inst_.path("bin") + ":/usr/bin:/bin"}};
        for (auto &[k, v] : more)
            e[k] = v;
        return e;
    }

    // Starts vekalttrace with standard output and error on term.
    std::unique_ptr<Child> start(const PseudoTerminal &term, const std::vector<std::string> &args,
                                 const std::map<std::string, std::string> &environment) const
    {
        ChildOptions opts;
        opts.env = environment;
        opts.stdout_path = term.path();
        opts.stderr_to_stdout = true;
        return std::make_unique<Child>(inst_, "vekalttrace", args, opts);
    }

    // Runs vekalttrace on a terminal of rows and columns to its end; what the
    // terminal showed into shown.
    RunResult on_terminal(int rows, int columns, const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &environment, std::string &shown) const
    {
        PseudoTerminal term(rows, columns);
        EXPECT_TRUE(term.ok());
        std::unique_ptr<Child> cmd = start(term, args, environment);
        term.read_until([&](const std::string &) { return cmd->done(); }, 60000);
        term.drain();
        shown = as_written(term.shown());
        return cmd->wait();
    }

    ScopedEnv no_pager_{"PAGER", nullptr};
    ScopedEnv no_own_pager_{"VEKALTTRACE_PAGER", nullptr};
    ScopedEnv no_less_{"LESS", nullptr};
    TempInstall inst_;
};

const std::vector<std::string> LONG = {"--format", "txt", "--print"};
const std::vector<std::string> SHORT = {"--format", "txt", "--print", "-m", "3"};

}  // namespace

// An output longer than the terminal goes to the pager named by PAGER, which
// is started directly (its words split at blanks, no shell expanding them)
// with LESS=FRX; while it is open the run has let go of the guard, so that a
// second run succeeds; the lines on standard error come only after it has
// ended. It got what the terminal gets without a pager.
TEST_F(AlttracePager, LongOutputGoesToThePagerAndTheGuardIsReleased)
{
    VEK_LINUX_ONLY("a pseudo-terminal");
    // Where a shell that read the pager's command would leave its canary.
    ScopedCwd cwd(inst_.root());
    std::string direct;
    RunResult plain = on_terminal(24, 80, {"--format", "txt", "--print", "--no-pager"}, env(), direct);
    ASSERT_EQ(plain.exit_code, 0) << direct;
    EXPECT_FALSE(inst_.exists("pager.in"));
    const std::string output = direct.substr(0, direct.find(SUCCEEDED));
    ASSERT_GT(count_of(output, "\n"), 24u);

    PseudoTerminal term(24, 80);
    ASSERT_TRUE(term.ok());
    std::unique_ptr<Child> first =
        start(term, LONG, env({{"PAGER", inst_.path("pager.sh") + " 'two words' $HOME $(touch${IFS}ran)"}}));
    ASSERT_TRUE(term.read_until([](const std::string &s) { return s.find("PAGER-SHOWN") != std::string::npos; }))
        << term.shown();
    EXPECT_EQ(inst_.read_file("pager.in"), output);
    EXPECT_EQ(inst_.read_file("pager.args"), "'two\nwords'\n$HOME\n$(touch${IFS}ran)\n");
    EXPECT_EQ(inst_.read_file("pager.less"), "FRX\n");

    // The reader takes its time; another run does not wait for it.
    RunResult second = run(inst_, "vekalttrace", {"--print", "-m", "1"}, RunOptions{env(), false, "", 30});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.fixed_err(), SUCCEEDED + "\n");
    term.drain(300);
    EXPECT_EQ(term.shown().find(SUCCEEDED), std::string::npos) << term.shown();
    EXPECT_FALSE(first->done());

    inst_.write_file("pager.release", "");
    ASSERT_TRUE(term.read_until([&](const std::string &) { return first->done(); }));
    term.drain();
    RunResult r = first->wait();
    EXPECT_EQ(r.exit_code, 0);
    std::string shown = as_written(term.shown());
    // The pager's screen, then the run's closing lines, and nothing else.
    EXPECT_EQ(shown, "PAGER-SHOWN\nPAGER-END\n" + SUCCEEDED + "\nvekalttrace: 40 alerts written to standard output\n");
    std::string log = inst_.log("alttrace");
    EXPECT_EQ(lines_with(log, "the single-instance guard is released").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, ") ended with 0").size(), 1u) << log;
    EXPECT_FALSE(inst_.exists("less.started"));
    // No shell read the command: nothing ran in the folder the run was in.
    EXPECT_FALSE(inst_.exists("ran"));
}

// Which pager a run takes, and when it takes none: only a long output on a
// terminal that tells its height, VEKALTTRACE_PAGER before PAGER, less when
// neither is set on a terminal that can move its cursor, and none for
// --no-pager, an empty pager or cat. What goes to the terminal directly, or
// to the pager, is what the same run with --no-pager shows.
TEST_F(AlttracePager, WhenAndWhichPagerIsStarted)
{
    VEK_LINUX_ONLY("a pseudo-terminal");
    const std::string pager = inst_.path("pager.sh");
    const std::vector<std::string> wide = {"--format", "txt", "--print", "-m", "3", "--message-width", "300"};
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int rows;
        bool paged;  // the output went to the recording pager
        bool less;   // the default less was started
    } cases[] = {
        {"short output", SHORT, {{"PAGER", pager}}, 24, false, false},
        // 40 alerts between the heading and the closing rule take 43 rows
        // of 120 columns, and the prompt one more.
        {"as long as the terminal less one", LONG, {{"PAGER", pager}}, 44, false, false},
        {"one row longer", LONG, {{"PAGER", pager}}, 43, true, false},
        {"short lines that wrap into more rows", wide, {{"PAGER", pager}}, 24, true, false},
        {"--no-pager", {"--format", "txt", "--print", "--no-pager"}, {{"PAGER", pager}}, 24, false, false},
        {"PAGER=cat", LONG, {{"PAGER", "cat"}}, 24, false, false},
        {"PAGER empty", LONG, {{"PAGER", ""}}, 24, false, false},
        {"PAGER of blanks", LONG, {{"PAGER", "  "}}, 24, false, false},
        {"VEKALTTRACE_PAGER first", LONG, {{"VEKALTTRACE_PAGER", pager}, {"PAGER", "/no/such/pager"}}, 24, true,
         false},
        {"VEKALTTRACE_PAGER empty", LONG, {{"VEKALTTRACE_PAGER", ""}, {"PAGER", pager}}, 24, false, false},
        {"no pager named: less", LONG, {}, 24, false, true},
        {"TERM dumb", LONG, {{"TERM", "dumb"}}, 24, false, false},
        {"TERM dumb, a pager named", LONG, {{"TERM", "dumb"}, {"PAGER", pager}}, 24, true, false},
        {"a terminal of no height", LONG, {{"PAGER", pager}}, 0, false, false},
        {"LESS of its own", LONG, {{"PAGER", pager}, {"LESS", "-S"}}, 24, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> direct = c.args;
        if (std::find(direct.begin(), direct.end(), "--no-pager") == direct.end())
            direct.push_back("--no-pager");
        std::string reference;
        ASSERT_EQ(on_terminal(c.rows, 120, direct, env(c.env), reference).exit_code, 0) << reference;
        for (const char *f : {"pager.in", "pager.less", "less.started"})
            unlink(inst_.path(f).c_str());
        inst_.write_file("pager.release", "");
        std::string shown;
        RunResult r = on_terminal(c.rows, 120, c.args, env(c.env), shown);
        EXPECT_EQ(r.exit_code, 0) << shown;
        EXPECT_EQ(inst_.exists("less.started"), c.less);
        EXPECT_EQ(inst_.exists("pager.in"), c.paged);
        if (c.paged) {
            EXPECT_EQ(inst_.read_file("pager.in"), reference.substr(0, reference.find(SUCCEEDED)));
            EXPECT_EQ(shown, "PAGER-SHOWN\nPAGER-END\n" + reference.substr(reference.find(SUCCEEDED)));
        } else {
            EXPECT_EQ(shown, reference);
        }
    }
    EXPECT_EQ(inst_.read_file("pager.less"), "-S\n");

    // Standard output that is no terminal never goes to a pager.
    unlink(inst_.path("pager.in").c_str());
    RunResult piped = run(inst_, "vekalttrace", LONG, RunOptions{env({{"PAGER", pager}}), false, "", 30});
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_FALSE(inst_.exists("pager.in"));
}

// A pager that cannot be started is said in a line, and the output goes to
// the terminal directly; one that quits before the end (q in less) ends the
// run as a success, its closing lines after it.
TEST_F(AlttracePager, APagerThatFailsOrQuitsEarly)
{
    VEK_LINUX_ONLY("a pseudo-terminal");
    std::string reference;
    ASSERT_EQ(on_terminal(24, 80, {"--format", "txt", "--print", "--no-pager"}, env(), reference).exit_code, 0);
    const std::string output = reference.substr(0, reference.find(SUCCEEDED));

    std::string shown;
    RunResult r = on_terminal(24, 80, LONG, env({{"PAGER", "/no/such/pager -x"}}), shown);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(shown, output + SUCCEEDED +
                         "\nvekalttrace: the pager \"/no/such/pager -x\" could not be started: No such file or "
                         "directory; the output was written without it (--no-pager or PAGER=cat write it so at "
                         "once)\nvekalttrace: 40 alerts written to standard output\n");

    // A pager that reads a little of the output and quits, as after q.
    inst_.write_file("quitter.sh", "#!/bin/sh\nhead -c 10 >/dev/null\necho QUIT\n");
    chmod(inst_.path("quitter.sh").c_str(), 0755);
    std::vector<AlertRow> more;
    for (int i = 0; i < 3000; ++i)
        more.push_back({"srv1", "2026/12/16 09:00:00.000", std::string(200, 'm')});
    add_alerts(inst_, more);
    inst_.write_file("log/alttrace.log", "");
    r = on_terminal(24, 80, {"--format", "txt", "--print", "-m", "3040"}, env({{"PAGER", inst_.path("quitter.sh")}}),
                    shown);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(shown, "QUIT\n" + SUCCEEDED + "\nvekalttrace: 3040 alerts written to standard output\n");
    EXPECT_EQ(lines_with(inst_.log("alttrace"), "closed by its reader").size(), 1u);
}
