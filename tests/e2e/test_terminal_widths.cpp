// The timelines and the md table on a terminal, with messages and a server
// name of Chinese, Japanese and Korean characters, combining marks and an
// emoji: what the terminal got, measured in cells by another judge than
// the command's own table (the C library's wcswidth in C.UTF-8), has every
// message under its server's name and every pipe of md in one column, and
// on terminals of a known width no line wider than the terminal.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

const std::vector<std::string> SERVERS = {"node1", "\xe6\x9d\xb1\xe4\xba\xac", "node3"};  // node1, Tokyo, node3

std::vector<AlertRow> wide_alerts()
{
    return {
        {SERVERS[0], "2026/03/01 10:00:00.000", "Heartbeat with node2 established."},
        // Disk latency above 500 ms (Japanese)
        {SERVERS[1], "2026/03/01 10:00:01.000",
         "\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xb9\xe3\x82\xaf\xe9\x81\x85\xe5\xbb\xb6\xe3\x81\x8c 500 ms "
         "\xe3\x82\x92\xe8\xb6\x85\xe3\x81\x88\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f",
         "2"},
        // Resource group "db" failed (Chinese)
        {SERVERS[2], "2026/03/01 10:00:02.000", "\xe8\xb5\x84\xe6\xba\x90\xe7\xbb\x84 \"db\" \xe5\xa4\xb1\xe8\xb4\xa5",
         "1"},
        // Takeover started (Korean), with an emoji
        {SERVERS[0], "2026/03/01 10:00:03.000",
         "\xec\x9d\xb8\xec\x88\x98 \xec\x8b\x9c\xec\x9e\x91 \xf0\x9f\x9a\x80"},
        // "reseau" with combining acutes, then a plain one
        {SERVERS[1], "2026/03/01 10:00:04.000", "re\xcc\x81seau re\xcc\x81tabli"},
        {SERVERS[2], "2026/03/01 10:00:05.000", "Daily alert summary sent."},
    };
}

// Cells of a UTF-8 text by the C library.
int cells(const std::string &text)
{
    std::vector<wchar_t> wide(text.size() + 1);
    size_t n = mbstowcs(wide.data(), text.c_str(), wide.size());
    if (n == static_cast<size_t>(-1))
        return -1;
    return wcswidth(wide.data(), n);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

class TerminalWidths : public ::testing::Test {
protected:
    void SetUp() override
    {
        VEK_NOT_UNDER_WINE("the messages are UTF-8, and Wine's ANSI code page is 1252, never 65001");
        if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
            GTEST_SKIP() << "no C.UTF-8 locale to measure with";
        std::vector<Server> servers;
        for (size_t i = 0; i < SERVERS.size(); ++i)
            servers.push_back({SERVERS[i], static_cast<int>(i), ""});
        inst_.write_conf(conf_xml(servers));
        add_alerts(inst_, wide_alerts());
    }
    void TearDown() override { setlocale(LC_CTYPE, "C"); }

    // The lines the terminal got for a format, CR LF back to LF, after a
    // successful run, without colour, whose codes the C library cannot
    // measure. The terminal is columns wide (0: it tells no width).
    std::vector<std::string> shown(const std::string &format, unsigned short columns = 0,
                                   std::vector<std::string> extra = {})
    {
        std::string out;
        std::vector<std::string> args = {"--format", format, "--print", "--color", "never"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run_on_terminal(inst_, args, {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}}, out, columns);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return lines_of(std::regex_replace(out, std::regex("\r\n"), "\n"));
    }

    RunResult piped(const std::string &format, const std::map<std::string, std::string> &env)
    {
        RunOptions opts;
        opts.env = {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}};
        opts.env.insert(env.begin(), env.end());
        RunResult r = run(inst_, "vekalttrace", {"--format", format, "--print"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }

    TempInstall inst_;
    // A width the test's own environment holds must not decide.
    ScopedEnv columns_{"COLUMNS", nullptr};
};

TEST_F(TerminalWidths, Txt2PutsEachMessageUnderItsServer)
{
    std::vector<std::string> lines = shown("txt2");
    ASSERT_GE(lines.size(), 2 + 1 + wide_alerts().size() + 1);
    // The column of each server's name in the heading, in cells.
    const std::string &heading = lines[0];
    std::vector<int> column;
    size_t from = 0;
    for (const std::string &name : SERVERS) {
        size_t at = heading.find(name, from);
        ASSERT_NE(at, std::string::npos) << heading;
        column.push_back(cells(heading.substr(0, at)));
        from = at + name.size();
    }
    // The rule's "+" stand just before them, and its last column is as wide
    // as the others (each of which ends in the "+" of the next).
    const std::string &rule = lines[1];
    std::vector<int> pluses;
    for (size_t i = 0; i < rule.size(); ++i)
        if (rule[i] == '+')
            pluses.push_back(static_cast<int>(i) + 1);
    EXPECT_EQ(pluses, column) << heading << "\n" << rule;
    EXPECT_EQ(static_cast<int>(rule.size()) - column[2] + 1, column[2] - column[1]);
    EXPECT_EQ(lines.back(), rule);

    // Each message begins in its server's column, whatever came before it.
    int found = 0;
    for (const AlertRow &a : wide_alerts()) {
        size_t server = 0;
        while (SERVERS[server] != a.server)
            ++server;
        for (const std::string &line : lines) {
            if (line.size() < a.message.size() || line.compare(line.size() - a.message.size(), std::string::npos,
                                                               a.message) != 0)
                continue;
            ++found;
            EXPECT_EQ(cells(line.substr(0, line.size() - a.message.size())), column[server]) << line;
        }
    }
    EXPECT_EQ(found, static_cast<int>(wide_alerts().size()));
}

// On a terminal of 80 or 200 columns the timelines fit: no line is wider,
// in cells, than the terminal; each message still begins under its
// server's name, and one longer than its column is cut there, whole
// characters only, and ends in "…". Through a pipe COLUMNS changes nothing,
// and a width given as a number stays as it is on a terminal too; md keeps
// its widths.
TEST_F(TerminalWidths, TimelinesFitTheTerminal)
{
    const std::string cut = "\xe2\x80\xa6";
    for (const char *format : {"txt", "txt2", "txt3"}) {
        for (unsigned short width : {80, 200}) {
            SCOPED_TRACE(std::string(format) + " on " + std::to_string(width) + " columns");
            std::vector<std::string> lines = shown(format, width);
            ASSERT_GE(lines.size(), 2 + wide_alerts().size() + 1);
            for (const std::string &line : lines)
                EXPECT_LE(cells(line), width) << line;
            // The heading: each name where the rule has its "+", cut when
            // longer than a column (none of these is).
            std::vector<int> column;
            const std::string &rule = lines[1];
            for (size_t i = 0; i < rule.size(); ++i)
                if (rule[i] == '+')
                    column.push_back(static_cast<int>(i) + 1);
            ASSERT_EQ(column.size(), SERVERS.size()) << rule;
            const int room = column[1] - column[0] - 1;
            EXPECT_EQ(static_cast<int>(rule.size()), column[2] + room) << rule;
            for (const AlertRow &a : wide_alerts()) {
                size_t server = 0;
                while (SERVERS[server] != a.server)
                    ++server;
                const std::string time = a.time.substr(11, 8);
                auto it = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string &l) { return l.find(time) != std::string::npos; });
                ASSERT_NE(it, lines.end()) << time;
                // The message as shown: from the column of its server.
                std::string head, rest = *it;
                while (!rest.empty() && cells(head) < column[server]) {
                    size_t n = 1;
                    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80)
                        ++n;
                    head += rest.substr(0, n);
                    rest = rest.substr(n);
                }
                EXPECT_EQ(cells(head), column[server]) << *it;
                EXPECT_LE(cells(rest), room) << rest;
                if (rest != a.message) {
                    ASSERT_TRUE(rest.ends_with(cut)) << rest;
                    std::string kept = rest.substr(0, rest.size() - cut.size());
                    EXPECT_EQ(a.message.rfind(kept, 0), 0u) << rest;
                    EXPECT_GT(cells(a.message), room) << a.message;
                    EXPECT_GE(cells(kept) + 2, room) << rest;  // at most a wide character short
                }
            }
        }
        // A terminal that tells no width takes COLUMNS.
        std::string told;
        RunResult r = run_on_terminal(inst_, {"--format", format, "--print", "--color", "never"},
                                      {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}, {"COLUMNS", "80"}}, told, 0);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(lines_of(std::regex_replace(told, std::regex("\r\n"), "\n")), shown(format, 80));
        // A number stays a number: the messages run on past a terminal.
        std::vector<std::string> fixed = shown(format, 80, {"--message-width", "60"});
        EXPECT_GT(cells(fixed[0]), 80) << fixed[0];
        // Off a terminal COLUMNS changes nothing.
        EXPECT_EQ(piped(format, {{"COLUMNS", "80"}}).out, piped(format, {}).out);
    }
    std::vector<std::string> md = shown("md", 80);
    EXPECT_EQ(md, lines_of(piped("md", {}).out));
}

TEST_F(TerminalWidths, MdKeepsEveryPipeInItsColumn)
{
    std::vector<std::string> lines = shown("md");
    // The title, an empty line, the heading, the delimiter and a row per alert.
    ASSERT_EQ(lines.size(), 4 + wide_alerts().size());
    std::vector<int> pipes_of_heading;
    for (size_t i = 2; i < lines.size(); ++i) {
        std::vector<int> pipes;
        const std::string &line = lines[i];
        for (size_t at = 0; (at = line.find('|', at)) != std::string::npos; ++at)
            pipes.push_back(cells(line.substr(0, at)));
        if (i == 2) {
            pipes_of_heading = pipes;
            EXPECT_EQ(pipes.size(), 5 + SERVERS.size() - 1) << line;
        } else {
            EXPECT_EQ(pipes, pipes_of_heading) << line;
        }
    }
    // The rows end where the heading ends, but for its closing space.
    for (size_t i = 4; i < lines.size(); ++i)
        EXPECT_EQ(cells(lines[i]) + 1, cells(lines[2])) << lines[i];
}

// A right-to-left override in a message (and an isolate in a server name)
// would reverse what the rest of the line appears to say, and takes no
// cell: the terminal formats show each as its escape and measure that, so
// that txt shows "\u202e" and txt2 keeps every message under its server.
TEST(TerminalWidthsOfEscapes, DirectionControlsAreShownAndMeasuredAsTheirEscapes)
{
    VEK_NOT_UNDER_WINE("the messages are UTF-8, and Wine's ANSI code page is 1252, never 65001");
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale to measure with";
    const std::string rlo = "\xe2\x80\xae";
    const std::vector<std::string> servers = {"node1", "lri\xe2\x81\xa6node2"};
    const std::vector<std::string> shown_servers = {"node1", "lri\\u2066node2"};
    TempInstall inst;
    inst.write_conf(conf_xml({{servers[0], 0, ""}, {servers[1], 1, ""}}));
    const std::vector<AlertRow> alerts = {
        {servers[0], "2026/03/01 10:00:00.000", "Transfer of " + rlo + "exe.txt done"},
        {servers[1], "2026/03/01 10:00:01.000", "ok"},
        {servers[0], "2026/03/01 10:00:02.000", "ok" + rlo},
    };
    const std::vector<std::string> shown_messages = {"Transfer of \\u202eexe.txt done", "ok", "ok\\u202e"};
    add_alerts(inst, alerts);

    for (const char *format : {"txt", "txt2"}) {
        SCOPED_TRACE(format);
        std::string out;
        RunResult r = run_on_terminal(inst, {"--format", format, "--print", "--color", "never"},
                                      {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}}, out);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(out.find(rlo), std::string::npos) << out;
        EXPECT_EQ(out.find("\xe2\x81\xa6"), std::string::npos) << out;
        std::vector<std::string> lines = lines_of(std::regex_replace(out, std::regex("\r\n"), "\n"));
        ASSERT_GE(lines.size(), 2 + alerts.size() + 1);
        const std::string &heading = lines[0];
        std::vector<int> column;
        for (const std::string &name : shown_servers) {
            size_t at = heading.find(name);
            ASSERT_NE(at, std::string::npos) << heading;
            column.push_back(cells(heading.substr(0, at)));
        }
        // The column is as wide as the widest message shown, its escape
        // included: one message's width and a blank from the next.
        EXPECT_EQ(column[1] - column[0], cells(shown_messages[0]) + 1) << heading;
        for (size_t i = 0; i < alerts.size(); ++i) {
            size_t server = alerts[i].server == servers[0] ? 0 : 1;
            int found = 0;
            for (const std::string &line : lines) {
                const std::string &m = shown_messages[i];
                if (line.size() < m.size() || line.compare(line.size() - m.size(), std::string::npos, m) != 0)
                    continue;
                ++found;
                EXPECT_EQ(cells(line.substr(0, line.size() - m.size())), column[server]) << line;
            }
            EXPECT_GE(found, 1) << shown_messages[i];
        }
    }
    // The line format and the summary, read on a terminal too, show them the
    // same way, server names included.
    for (const char *format : {"log", "summary"}) {
        SCOPED_TRACE(format);
        std::string out;
        RunResult r = run_on_terminal(inst, {"--format", format, "--print", "--color", "never"},
                                      {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}}, out);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(out.find(rlo), std::string::npos) << out;
        EXPECT_EQ(out.find("\xe2\x81\xa6"), std::string::npos) << out;
        EXPECT_NE(out.find("lri\\u2066node2"), std::string::npos) << out;
        if (std::string(format) == "log") {
            EXPECT_NE(out.find("Transfer of \\u202eexe.txt done"), std::string::npos) << out;
        }
    }
    setlocale(LC_CTYPE, "C");
}

}  // namespace
