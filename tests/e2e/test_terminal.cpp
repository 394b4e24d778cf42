// What the reading formats do on a terminal, through the built program on
// pseudo-terminals: colour (errors red, warnings yellow, times dim) and only
// there unless asked for, NO_COLOR and TERM=dumb, and a message that holds a
// colour code of its own.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

const std::string RED = "\x1b[31m", YELLOW = "\x1b[33m", DIM = "\x1b[2m", RESET = "\x1b[0m";

std::string conf()
{
    return conf_xml({{"node1", 0, ""}, {"node2", 1, ""}},
                    "  <alttrace><alert><retry>0</retry><interval>0</interval></alert><apito>1</apito></alttrace>\n");
}

// An error, a warning, information, a code the command does not know, and a
// message that carries a colour code and a line feed of its own.
const std::vector<AlertRow> ALERTS = {
    {"node1", "2026/12/16 08:01:00.000", "Heartbeat late.", "2", "vekhb", "1102"},
    {"node2", "2026/12/16 08:01:01.900", "I/O error on /data.", "1", "vekdisk", "3106"},
    {"node1", "2026/12/16 08:01:02.800", "Takeover started.", "3", "veknm", "2220"},
    {"node2", "2026/12/17 00:00:04.100", "Unknown code.", "9", "vekmon", "5002"},
    {"node1", "2026/12/17 00:00:05.000", "fake \x1b[31mred\x1b[0m\nline", "3", "vekx", "1"},
};

// The summary's colours are held by test_summary, beside its layout.
const char *const COLOURED[] = {"txt", "txt2", "txt3", "log"};

// What the terminal showed, its CR LF back to LF.
std::string as_lines(std::string shown) { return std::regex_replace(shown, std::regex("\r\n"), "\n"); }

// The text without the command's own colour codes.
std::string uncoloured(const std::string &text)
{
    return std::regex_replace(text, std::regex("\x1b\\[(0|2|31|33)m"), "");
}

class TerminalOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst_.write_conf(conf());
        add_alerts(inst_, ALERTS);
    }

    // The command's standard output on a pseudo-terminal, as it showed.
    std::string on_terminal(const std::vector<std::string> &args, std::map<std::string, std::string> env = {})
    {
        env.insert({{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}, {"TERM", "xterm"}});
        std::string shown;
        RunResult r = run_on_terminal(inst_, args, env, shown);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return as_lines(shown);
    }

    RunResult piped(const std::vector<std::string> &args, std::map<std::string, std::string> env = {})
    {
        RunOptions opts;
        opts.env = {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}, {"TERM", "xterm"}};
        opts.env.insert(env.begin(), env.end());
        RunResult r = run(inst_, "vekalttrace", args, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }

    TempInstall inst_;
    // The test's own environment must not decide for the command.
    ScopedEnv no_color_{"NO_COLOR", nullptr};
    ScopedEnv columns_{"COLUMNS", nullptr};
};

} // namespace

// On a terminal an error's message is red, a warning's yellow, every time
// dim; with the codes taken out, the output is the pipe's, byte for byte.
TEST_F(TerminalOutput, ColourOnATerminal)
{
    VEK_NOT_UNDER_WINE("a pseudo-terminal is no Windows console");
    for (const char *format : COLOURED) {
        SCOPED_TRACE(format);
        std::string shown = on_terminal({"--format", format, "--print"});
        std::string plain = piped({"--format", format, "--print"}).out;
        EXPECT_EQ(uncoloured(shown), plain);
        EXPECT_NE(shown.find(RED + "I/O error on /data." + RESET), std::string::npos) << shown;
        EXPECT_NE(shown.find(YELLOW + "Heartbeat late." + RESET), std::string::npos) << shown;
        EXPECT_NE(shown.find(DIM), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Takeover started." + RESET), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Unknown code." + RESET), std::string::npos) << shown;
        // Every time is dim, in the form of its format.
        for (const AlertRow &a : ALERTS) {
            std::string f = format, time = f == "txt2" ? a.time.substr(11) : f == "txt3" ? a.time.substr(11, 8) : a.time;
            EXPECT_NE(shown.find(DIM + time + RESET), std::string::npos) << time << "\n" << shown;
        }
        if (std::string(format) == "log") {
            EXPECT_NE(shown.find(DIM + "2026/12/16 08:01:01.900" + RESET + " node2 " + RED + "Error" + RESET +
                                 " vekdisk[3106]: " + RED + "I/O error on /data." + RESET + "\n"),
                      std::string::npos)
                << shown;
        }
        if (std::string(format) == "txt2") {
            EXPECT_NE(shown.find("  " + DIM + "2026/12/17" + RESET + "\n    " + DIM + "00:00:04.100" + RESET),
                      std::string::npos)
                << shown;
        }
    }
}

// A message's own escape character is escaped before any colour is added:
// with the command's codes taken out, no escape character is left, and the
// message's code shows as text.
TEST_F(TerminalOutput, AMessageCannotCarryAColour)
{
    VEK_NOT_UNDER_WINE("a pseudo-terminal is no Windows console");
    for (const char *format : COLOURED) {
        SCOPED_TRACE(format);
        std::string shown = on_terminal({"--format", format, "--print"});
        EXPECT_EQ(uncoloured(shown).find('\x1b'), std::string::npos) << shown;
        EXPECT_NE(shown.find("fake \\x1b[31mred\\x1b[0m\\x0aline"), std::string::npos) << shown;
    }
}

// No colour where the environment or the option says no: NO_COLOR with any
// value but the empty one, TERM=dumb, --color never; the terminal then shows
// what --color never shows. NO_COLOR empty counts as unset, and always
// colours in spite of NO_COLOR.
TEST_F(TerminalOutput, NoColorTermDumbAndTheOption)
{
    VEK_NOT_UNDER_WINE("a pseudo-terminal is no Windows console");
    for (const char *format : COLOURED) {
        SCOPED_TRACE(format);
        const std::vector<std::string> args = {"--format", format, "--print"};
        std::vector<std::string> never = args;
        never.insert(never.end(), {"--color", "never"});
        const std::string plain = on_terminal(never);
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
        EXPECT_EQ(on_terminal(args, {{"NO_COLOR", "1"}}), plain);
        EXPECT_EQ(on_terminal(args, {{"NO_COLOR", "0"}}), plain);
        EXPECT_EQ(on_terminal(args, {{"TERM", "dumb"}}), plain);
        EXPECT_NE(on_terminal(args, {{"NO_COLOR", ""}}), plain);
        std::vector<std::string> always = args;
        always.insert(always.end(), {"--color", "ALWAYS"});
        std::string forced = on_terminal(always, {{"NO_COLOR", "1"}});
        EXPECT_NE(forced.find(RED), std::string::npos) << forced;
        EXPECT_EQ(uncoloured(forced), plain);
    }
}

// Through a pipe and into a file the output keeps its bytes: no colour with
// auto (the default) or never, whatever the environment; always colours
// there too, and nothing else changes.
TEST_F(TerminalOutput, NoColourInAPipeOrAFileUnlessAlways)
{
    for (const char *format : COLOURED) {
        SCOPED_TRACE(format);
        const std::vector<std::string> args = {"--format", format, "--print"};
        const std::string plain = piped(args).out;
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
        std::vector<std::string> never = args, always = args, to_file = {"--format", format, "-o", inst_.path("out")};
        never.insert(never.end(), {"--color", "never"});
        always.insert(always.end(), {"--color", "always"});
        EXPECT_EQ(piped(never).out, plain);
        EXPECT_EQ(piped(args, {{"NO_COLOR", ""}}).out, plain);
        piped(to_file);
        EXPECT_EQ(read_path(inst_.path("out")), plain);
        std::string forced = piped(always).out;
        EXPECT_NE(forced.find(RED + "I/O error on /data." + RESET), std::string::npos) << forced;
        EXPECT_EQ(uncoloured(forced), plain);
        to_file.insert(to_file.end(), {"--color", "always"});
        piped(to_file);
        EXPECT_EQ(read_path(inst_.path("out")), forced);
    }
}
