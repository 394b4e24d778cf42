// The bash completions of vekalttrace and veknpsimu, run in a real bash: the
// completion function is called with the words of a command line, as bash
// would call it, and the candidates it leaves in COMPREPLY are compared.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"

namespace {

using vektest::TempInstall;

struct Completion {
    std::vector<std::string> candidates;
    std::string err;
    int exit_code;
};

// Sources the completion file of a command and calls its function with these
// words, the last one being the word under the cursor.
Completion complete(const TempInstall &inst, const std::string &command, const std::vector<std::string> &words,
                    const std::map<std::string, std::string> &env = {})
{
    static const char script[] =
        "source \"$1\" || exit 3\n"
        "fn=$2; shift 2\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
        "\"$fn\"\n"
        "for c in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$c\"; done\n";
    std::vector<std::string> args = {"-c", script, "bash",
                                     std::string(VEK_SOURCE_DIR) + "/completion/" + command + ".bash",
                                     "_" + command};
    args.insert(args.end(), words.begin(), words.end());
    vektest::RunOptions opts;
    opts.env = env;
    vektest::RunResult r = vektest::run(inst, "/bin/bash", args, opts);
    Completion c{{}, r.err, r.exit_code};
    size_t start = 0;
    while (start < r.out.size()) {
        size_t nl = r.out.find('\n', start);
        c.candidates.push_back(r.out.substr(start, nl - start));
        start = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return c;
}

using Words = std::vector<std::string>;

// A fake vekalttrace in a folder of its own: the given shell body.
std::string fake_command(const TempInstall &inst, const std::string &dir, const std::string &body)
{
    inst.write_file(dir + "/vekalttrace", "#!/bin/sh\n" + body + "\n");
    chmod(inst.path(dir + "/vekalttrace").c_str(), 0755);
    return inst.path(dir) + ":/usr/bin:/bin";
}

TEST(VekalttraceCompletion, OptionsValueWordsAndBuiltInNames)
{
    TempInstall inst;
    // No vekalttrace in PATH: the format and sort names come from the
    // completion's own lists.
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
    struct Case {
        Words words;
        Words expected;
    } cases[] = {
        {{"vekalttrace", ""},
         {"-h", "--help", "--list-sort", "--list-format", "-m", "-r", "--sort", "-c", "--timezone", "-i", "-o",
          "--print", "--format", "--message-width", "--since", "--until", "--around", "--span", "--server", "--type",
          "--module", "--grep"}},
        {{"vekalttrace", "--s"}, {"--sort", "--since", "--span", "--server"}},
        {{"vekalttrace", "--l"}, {"--list-sort", "--list-format"}},
        {{"vekalttrace", "--print", "--m"}, {"--message-width", "--module"}},
        {{"vekalttrace", "-m", ""}, {"min", "max"}},
        {{"vekalttrace", "-c", "n"}, {"now"}},
        {{"vekalttrace", "-c", "0,"}, {}},
        {{"vekalttrace", "--message-width", ""}, {"auto"}},
        {{"vekalttrace", "--format", "t"}, {"tsv", "tsv2", "txt", "txt2", "txt3"}},
        {{"vekalttrace", "--format", ""}, {"csv", "csv2", "tsv", "tsv2", "txt", "txt2", "txt3", "md", "json", "html"}},
        {{"vekalttrace", "--format", "h"}, {"html"}},
        {{"vekalttrace", "--sort", "d"}, {"disable", "desc", "desc-data-asc-sort", "desc-data-desc-sort", "desc-usort"}},
        {{"vekalttrace", "--sort", "asc-"}, {"asc-data-asc-sort", "asc-data-desc-sort", "asc-usort"}},
        {{"vekalttrace", "--format", "xml"}, {}},
        {{"vekalttrace", "--since", ""}, {"now", "today"}},
        {{"vekalttrace", "--until", "t"}, {"today"}},
        {{"vekalttrace", "--around", "2026/"}, {}},
        {{"vekalttrace", "--span", ""}, {"30s", "1m", "5m", "15m", "1h"}},
        {{"vekalttrace", "--span", "1h15"}, {"1h15s", "1h15m", "1h15h", "1h15d", "1h15ms"}},
        {{"vekalttrace", "--span", "1h"}, {"1h"}},
        {{"vekalttrace", "--type", ""}, {"error", "warning", "information"}},
        {{"vekalttrace", "--type", "W"}, {"warning"}},
        {{"vekalttrace", "--type", "error,"}, {"error,warning", "error,information"}},
        {{"vekalttrace", "--type", "warning,Error,i"}, {"warning,Error,information"}},
        {{"vekalttrace", "--module", ""}, {}},
        {{"vekalttrace", "--grep", "a"}, {}},
    };
    for (const auto &c : cases) {
        Completion got = complete(inst, "vekalttrace", c.words, env);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.candidates, c.expected) << "after " << c.words[c.words.size() - 2] << " [" << c.words.back() << "]";
    }
}

// The names the command lists itself are used when it lists them (exit 0,
// one name a line); a refusal or output of another shape falls back to the
// built-in lists.
TEST(VekalttraceCompletion, NamesComeFromTheCommandWhenItListsThem)
{
    TempInstall inst;
    struct Case {
        const char *body;
        Words format_candidates;  // for --format c
        Words sort_candidates;    // for --sort z
    } cases[] = {
        {"case $1 in --list-format) printf 'csv\\ncustom9\\n' >&2;; --list-sort) printf '[Name]\\nzeta\\n' >&2;; esac",
         {"csv", "custom9"}, {"zeta"}},
        {"echo 'Log in as Administrator.' >&2; exit 2", {"csv", "csv2"}, {}},
        {"echo 'Usage: vekalttrace [-m NN]' >&2; exit 0", {"csv", "csv2"}, {}},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = fake_command(inst, "fake" + std::to_string(n++), c.body);
        Completion f = complete(inst, "vekalttrace", {"vekalttrace", "--format", "c"}, {{"PATH", path}});
        EXPECT_EQ(f.candidates, c.format_candidates) << c.body;
        Completion s = complete(inst, "vekalttrace", {"vekalttrace", "--sort", "z"}, {{"PATH", path}});
        EXPECT_EQ(s.candidates, c.sort_candidates) << c.body;
        EXPECT_EQ(f.err + s.err, "");
    }
}

TEST(VekalttraceCompletion, RealCommandListsTheSameNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "--list-format needs an administrator";
    TempInstall inst;
    std::string path = std::string(VEK_BIN_DIR) + ":/usr/bin:/bin";
    Completion f = complete(inst, "vekalttrace", {"vekalttrace", "--format", ""}, {{"PATH", path}});
    EXPECT_EQ(f.candidates, (Words{"csv", "csv2", "tsv", "tsv2", "txt", "txt2", "txt3", "md", "json", "html"}));
    Completion s = complete(inst, "vekalttrace", {"vekalttrace", "--sort", "desc"}, {{"PATH", path}});
    EXPECT_EQ(s.candidates, (Words{"desc", "desc-data-asc-sort", "desc-data-desc-sort", "desc-usort"}));
}

TEST(VekalttraceCompletion, ZoneNamesAndFiles)
{
    TempInstall inst;
    inst.write_file("zones/Asia/Tokyo", "TZif");
    inst.write_file("zones/Asia/Tomsk", "TZif");
    inst.write_file("zones/UTC", "TZif");
    inst.write_file("zones/zone.tab", "");
    inst.write_file("files/report.csv", "");
    inst.write_file("files/report.md", "");
    std::map<std::string, std::string> env = {{"TZDIR", inst.path("zones")}, {"PATH", "/usr/bin:/bin"}};
    struct Case {
        Words words;
        Words expected;
    } cases[] = {
        {{"vekalttrace", "--timezone", "Asia/To"}, {"Asia/Tokyo", "Asia/Tomsk"}},
        {{"vekalttrace", "--timezone", "As"}, {"Asia/"}},
        {{"vekalttrace", "--timezone", "U"}, {"UTC"}},
        {{"vekalttrace", "--timezone", "l"}, {"local"}},
        {{"vekalttrace", "--timezone", "UTC#Asia/Tok"}, {"UTC#Asia/Tokyo"}},
        {{"vekalttrace", "--timezone", "UTC#l"}, {}},
        {{"vekalttrace", "--timezone", "z"}, {}},
        {{"vekalttrace", "-o", inst.path("files/rep")}, {inst.path("files/report.csv"), inst.path("files/report.md")}},
        {{"vekalttrace", "-i", inst.path("files/report.c")}, {inst.path("files/report.csv")}},
    };
    for (const auto &c : cases) {
        Completion got = complete(inst, "vekalttrace", c.words, env);
        EXPECT_EQ(got.err, "");
        Words sorted = got.candidates;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.expected) << c.words.back();
    }
}

// The names of --server are those of the configuration, read as
// veknpsimu's completion reads them and never expanded; each is offered
// once per list.
TEST(VekalttraceCompletion, ServerNamesOfTheConfiguration)
{
    TempInstall inst;
    std::string marker = inst.path("expanded");
    inst.write_conf("<?xml version=\"1.0\"?>\n<root>\n"
                    "  <!-- <server name=\"retired\"><priority>9</priority></server> -->\n"
                    "  <server name='node1'><priority>0</priority></server>\n"
                    "  <server name=\"node2\"><priority>1</priority></server>\n"
                    "  <server name=\"db&amp;1\"><priority>2</priority></server>\n"
                    "  <server name=\"$(touch " + marker + ")\"><priority>3</priority></server>\n"
                    "</root>\n");
    struct Case {
        Words words;
        Words expected;
    } cases[] = {
        {{"vekalttrace", "--server", "n"}, {"node1", "node2"}},
        {{"vekalttrace", "--server", "NODE1,"}, {"NODE1,node2", "NODE1,db\\&1", "NODE1,\\$\\(touch\\ " + marker + "\\)"}},
        {{"vekalttrace", "--server", "node1,node2,n"}, {}},
        {{"vekalttrace", "--server", "d"}, {"db\\&1"}},
        {{"vekalttrace", "--server", "x"}, {}},
    };
    for (const auto &c : cases) {
        Completion got = complete(inst, "vekalttrace", c.words);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.candidates, c.expected) << "[" << c.words.back() << "]";
    }
    EXPECT_FALSE(inst.exists("expanded"));
    TempInstall none;
    EXPECT_TRUE(complete(none, "vekalttrace", {"vekalttrace", "--server", ""}).candidates.empty());
}

TEST(VeknpsimuCompletion, OptionsAndConfiguredServers)
{
    TempInstall inst;
    inst.write_conf(vektest::conf_xml({{"node1", 0, ""}, {"node2", 1, ""}, {"db-1", 2, ""}}));
    struct Case {
        Words words;
        Words expected;
    } cases[] = {
        {{"veknpsimu", ""}, {"-s", "-t", "-v", "-h"}},
        {{"veknpsimu", "-v"}, {"-v"}},
        {{"veknpsimu", "-s", ""}, {"node1", "node2", "db-1"}},
        {{"veknpsimu", "-S", "n"}, {"node1", "node2"}},
        {{"veknpsimu", "-s", "node2", ""}, {"node1", "db-1"}},
        {{"veknpsimu", "-s", "node1", "node2", "db-1", ""}, {}},
        {{"veknpsimu", "-v", ""}, {}},
        {{"veknpsimu", "-t", "n"}, {}},
    };
    for (const auto &c : cases) {
        Completion got = complete(inst, "veknpsimu", c.words);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.candidates, c.expected) << c.words.size() << " words, last [" << c.words.back() << "]";
    }
}

// Names are read as the configuration library reads them: from the name
// attribute of each server element, either quote, entities undone, comments
// left out. A name with shell syntax is offered quoted and never run.
TEST(VeknpsimuCompletion, ServerNamesAreReadLikeTheConfigurationAndNeverExpanded)
{
    TempInstall inst;
    std::string marker = inst.path("expanded");
    inst.write_conf("<?xml version=\"1.0\"?>\n<root>\n"
                    "  <all><num><server>8</server></num></all>\n"
                    "  <!-- <server name=\"retired\"><priority>9</priority></server>\n"
                    "       a comment over two lines -->\n"
                    "  <server id=\"x\" name='alpha'><priority>0</priority></server>\n"
                    "  <server name=\"a&amp;b\"><priority>1</priority></server>\n"
                    "  <server name=\"$(touch " + marker + ")\"><priority>2</priority></server>\n"
                    "  <servers name=\"not-a-server\"/>\n"
                    "</root>\n");
    Completion got = complete(inst, "veknpsimu", {"veknpsimu", "-s", ""});
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.candidates, (Words{"alpha", "a\\&b", "\\$\\(touch\\ " + marker + "\\)"}));
    EXPECT_FALSE(inst.exists("expanded"));
}

TEST(VeknpsimuCompletion, NoConfigurationOffersNoNames)
{
    TempInstall inst;
    Completion got = complete(inst, "veknpsimu", {"veknpsimu", "-s", ""});
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.candidates.empty());
}

}  // namespace
