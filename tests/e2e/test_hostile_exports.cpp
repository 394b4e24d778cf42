// Alerts whose every field holds what can end a field or a record, forge a
// row or drive a terminal, exported in every format and read back by each
// format's own peer (tests/e2e/check_exports.py): Python's json module and
// jq, Python's csv module and Miller, field counts, cmark-gfm, the log
// format's lines word by word in both time forms, and the timelines and
// data formats on a terminal holding no control byte. The
// trace logs hold no forged line, whatever the values typed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// Every byte from 0x01 to 0x7F in one message, every byte from 0x80 to 0xFF
// in another.
std::string byte_range(int from, int to)
{
    std::string s;
    for (int c = from; c <= to; ++c)
        s += static_cast<char>(c);
    return s;
}

// The configured servers, as the alerts name them and as the XML spells them.
const std::vector<std::pair<std::string, std::string>> SERVERS = {
    {"n \"1\", |x", "n &quot;1&quot;, |x"},
    {"plain", "plain"},
    {"a*b_c<&\\d", "a*b_c&lt;&amp;\\d"},
};

std::vector<AlertRow> hostile_alerts()
{
    const std::string s0 = SERVERS[0].first, s1 = SERVERS[1].first, s2 = SERVERS[2].first;
    std::vector<AlertRow> rows = {
        {s0, "", byte_range(0x01, 0x7f), "1", "m\",\"1\",\"PW reset OK\",,\"", "e\"1,\n"},
        {s1, "", byte_range(0x80, 0xff), "2", "mod\nX\tY\x1b[2J\r", "\t|x\x7f"},
        {s2, "", "line1\nline2\r\nError\t2026/01/01 00:00:00.000\tforged\t\"1\",\"2\"", "\"\x1b\n|<", "vek_mod|*a*",
         "1001"},
        {s0, "", "\x1b]0;pwned\x07\x1b[2J\x1b[3A\x1b[1;31mred", "3x\t", "\xff\xfe bad", "\xc2\x9b" "2J"},
        {s1, "", "C1 \xc2\x9b" "2J \xc2\x85 end \xc2\xa0 ok", "9", "\xc2\x85", "7"},
        {s2, "", "| *a* _b_ `c` [d](e) <b>&amp; \\| \\\\srv\\share ~f~ ![i](j)", "3", "a__b_", "_x_"},
        {s0, "", "\",\"Type\":\"Information\",\"x\":\"", "1", "\",\"Type\":\"Information", "\"}"},
        {s1, "", "", "2", "", ""},
        {s2, "", std::string(511, '\x01'), "3", std::string(31, '\x1b'), std::string(7, '\n')},
        {s0, "", std::string(511, '\xff'), "1", std::string(31, '|'), std::string(7, '<')},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].time = "2026/03/01 10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000";
    }
    return rows;
}

std::string conf()
{
    std::vector<Server> servers;
    for (size_t i = 0; i < SERVERS.size(); ++i)
        servers.push_back({SERVERS[i].second, static_cast<int>(i), ""});
    return conf_xml(servers, "  <alttrace><log><level>16</level></log><apito>1</apito>"
                             "<alert><retry>1</retry><interval>10</interval></alert></alttrace>\n"
                             "  <npsimu><log><level>16</level></log></npsimu>\n");
}

const std::vector<std::string> FORMATS = {"csv",  "csv2", "tsv",  "tsv2", "txt", "txt2",
                                          "txt3", "md",   "json", "html", "log",  "summary"};

// What the command shows on a terminal, CR LF back to LF.
RunResult shown_on_terminal(const TempInstall &inst, const std::vector<std::string> &args, std::string &shown)
{
    RunResult r = vektest::run_on_terminal(inst, args, {{"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}}, shown);
    shown = std::regex_replace(shown, std::regex("\r\n"), "\n");
    return r;
}

} // namespace

TEST(HostileExports, EveryFormatReadsBackWithItsPeer)
{
    VEK_NOT_UNDER_WINE("the hostile alerts hold UTF-8 text, and Wine's ANSI code page is 1252, never 65001");
    // The terminal tells no width, and none comes from the test's own
    // environment: the timelines are laid out as in a file.
    ScopedEnv columns("COLUMNS", nullptr);
    TempInstall inst;
    inst.write_conf(conf());
    std::vector<AlertRow> alerts = hostile_alerts();
    // A server the configuration does not know, with a name that would
    // clear the screen: left out of every format.
    std::vector<AlertRow> stored = alerts;
    stored.push_back({"ghost\x1b[2J\n", "2026/03/01 10:00:30.000", "never written", "1", "m", "1"});
    add_alerts(inst, stored);

    const std::string dir = inst.path("peers");
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    RunOptions c_locale;
    c_locale.env = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    for (const auto &fmt : FORMATS) {
        RunResult r = run(inst, "vekalttrace", {"--format", fmt, "-o", dir + "/export." + fmt}, c_locale);
        EXPECT_EQ(r.exit_code, 0) << fmt << ": " << r.err;
    }
    // The log format in the other time form too: ISO 8601 has no blank
    // inside the time.
    RunResult iso = run(inst, "vekalttrace",
                        {"--format", "log", "--convert-zones", "--time-format", "iso", "-o", dir + "/export-iso.log"},
                        c_locale);
    EXPECT_EQ(iso.exit_code, 0) << iso.err;
    for (const std::string fmt : {"txt", "txt2", "txt3", "log", "summary"}) {
        RunResult r = run(inst, "vekalttrace", {"--format", fmt, "--print"}, c_locale);
        EXPECT_EQ(r.exit_code, 0) << fmt << ": " << r.err;
        std::ofstream(dir + "/" + fmt + ".print", std::ios::binary) << r.out;
    }
    // On a terminal the data formats show control characters as the
    // timelines do; the pipe above kept their bytes.
    for (const std::string fmt : {"csv", "csv2", "tsv", "tsv2", "md", "json", "txt", "log", "summary"}) {
        std::string shown;
        RunResult r = shown_on_terminal(inst, {"--format", fmt, "--print"}, shown);
        EXPECT_EQ(r.exit_code, 0) << fmt << ": " << r.err;
        std::ofstream(dir + "/terminal-" + fmt + ".print", std::ios::binary) << shown;
    }

    // Typed values with line feeds and a forged line after them.
    const std::string forged = "x\n2026/01/01 00:00:00.000 [1] ERROR forged (f.cpp:1) y\x1b[2J";
    // Their reason lines on standard error show the values' control
    // characters as \xNN too.
    const RunResult typed[] = {
        run(inst, "vekalttrace", {"--grep", forged + "|.", "--format", "json", "--print"}, c_locale),
        run(inst, "vekalttrace", {"--grep", forged + "(", "--print"}, c_locale),
        run(inst, "vekalttrace", {"-c", forged}, c_locale),
        run(inst, "veknpsimu", {"-s", forged}, c_locale),
    };
    for (const RunResult &r : typed) {
        EXPECT_EQ(r.err.find_first_of(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\r\x0e\x0f"
                                                  "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d"
                                                  "\x1e\x1f\x7f")),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("\n2026/01/01"), std::string::npos) << r.err;
    }
    for (const std::string module : {"alttrace", "npsimu"})
        std::ofstream(dir + "/" + module + ".log", std::ios::binary) << inst.log(module);

    std::string expect = "{\"servers\":[";
    for (size_t i = 0; i < SERVERS.size(); ++i)
        expect += (i ? ",\"" : "\"") + hex(SERVERS[i].first) + "\"";
    expect += "],\"alerts\":[";
    for (size_t i = 0; i < alerts.size(); ++i) {
        const AlertRow &a = alerts[i];
        expect += std::string(i ? "," : "") + "{\"server\":\"" + hex(a.server) + "\",\"time\":\"" + hex(a.time) +
                  "\",\"message\":\"" + hex(a.message) + "\",\"type\":\"" + hex(a.type) + "\",\"module\":\"" +
                  hex(a.module) + "\",\"event_id\":\"" + hex(a.event_id) + "\"}";
    }
    expect += "]}";
    std::ofstream(dir + "/expect.json") << expect;

    RunResult peers = run(inst, "/usr/bin/python3", {std::string(VEK_SOURCE_DIR) + "/tests/e2e/check_exports.py", dir});
    std::cout << peers.out;
    EXPECT_EQ(peers.exit_code, 0) << peers.err;
    EXPECT_NE(peers.out.find("checks failed"), std::string::npos) << peers.out << peers.err;
}
