// The bash completions of vekalttrace and veknpsimu, run in a real bash: the
// completion function is called with the words of a command line, as bash
// would call it, and the candidates it leaves in COMPREPLY are compared.
// vekalttrace's completion is the one the build wrote from its template
// (VEK_COMPLETION_DIR), the file that is installed and packaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"

namespace {

using vektest::TempInstall;

// What one completion call left behind: the entries of COMPREPLY in their order, everything bash
// wrote to standard error, and the exit code of the script in complete(), where 3 means that the
// completion file could not be sourced.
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
    // The script takes the file as $1 and the function's name as $2; after the shift only the
    // words are left, so $# - 1 is the index of the last one. The function is called without the
    // $1 to $3 that bash would pass, and COMP_LINE and COMP_POINT are not set, so a completion
    // tested here has to work from COMP_WORDS and COMP_CWORD. The loop comes last and ends with 0
    // even when COMPREPLY is empty, so a missing function or a failing command in it shows in err,
    // not in the exit code.
    static const char script[] =
        "source \"$1\" || exit 3\n"
        "fn=$2; shift 2\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
        "\"$fn\"\n"
        "for c in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$c\"; done\n";
    // Only vekalttrace's file comes from the build folder; another command's is taken from the
    // source tree as it stands.
    std::string file = command == "vekalttrace" ? std::string(VEK_COMPLETION_DIR) + "/vekalttrace.bash"
                                                : std::string(VEK_SOURCE_DIR) + "/completion/" + command + ".bash";
    // The word after the script becomes $0, so the file lands in $1, the function in $2 and the
    // command line from $3 on. The words {"vekalttrace", "--g"} thus give COMP_CWORD 1 with "--g"
    // under the cursor.
    std::vector<std::string> args = {"-c", script, "bash", file, "_" + command};
    args.insert(args.end(), words.begin(), words.end());
    vektest::RunOptions opts;
    opts.env = env;
    vektest::RunResult r = vektest::run(inst, "/bin/bash", args, opts);
    Completion c{{}, r.err, r.exit_code};
    // One candidate per line: "a\nb\n" gives "a" with start moving to 2, then "b" with start at 4,
    // the size, which ends the loop. An empty line counts as an empty candidate, so a stray "" in
    // COMPREPLY makes a comparison fail.
    size_t start = 0;
    while (start < r.out.size()) {
        size_t nl = r.out.find('\n', start);
        c.candidates.push_back(r.out.substr(start, nl - start));
        // Without a final newline nl is npos; substr has then cut at the end of the text, and
        // start is set to the size to end the loop.
        start = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return c;
}

using Words = std::vector<std::string>;

// A fake vekalttrace in a folder of its own: the given shell body.
std::string fake_command(const TempInstall &inst, const std::string &dir, const std::string &body)
{
    // The script needs its executable bit to be run by name. The result is a value for PATH with
    // the planted folder first, so that a lookup of vekalttrace finds the fake before any other.
    inst.write_file(dir + "/vekalttrace", "#!/bin/sh\n" + body + "\n");
    chmod(inst.path(dir + "/vekalttrace").c_str(), 0755);
    return inst.path(dir) + ":/usr/bin:/bin";
}

// Lists are compared whole and in order, so a new option or value word has to be added here at its
// place in the completion's own order.
TEST(VekalttraceCompletion, OptionsValueWordsAndNames)
{
    TempInstall inst;
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
    // The first word is the command itself, the last the one under the cursor. Numbers are
    // completed with units: "80" is offered alone and with each unit, but "1s5" only with one,
    // since a bare number after a unit is not complete. Lists keep what was typed and leave out
    // the words already in them: after "error," come only warning and information. Type names
    // match in any case ("W" gives warning), format names do not ("JS" gives nothing). Options
    // that take free text, such as --grep, offer nothing.
    struct Case {
        Words words;
        Words expected;
    } cases[] = {
        {{"vekalttrace", ""},
         {"-h", "--help", "--list-sort", "--list-format", "-m", "-r", "--sort", "-c", "--max-uncertainty", "--timezone",
          "--convert-zones", "--time-format", "--utc", "-i", "-o", "--print", "--no-pager", "--format", "--message-width", "--color",
          "--since", "--until", "--around", "--span", "--server", "--type", "--module", "--grep", "--grep-timeout",
          "--exclude"}},
        {{"vekalttrace", "--g"}, {"--grep", "--grep-timeout"}},
        {{"vekalttrace", "--s"}, {"--sort", "--since", "--span", "--server"}},
        {{"vekalttrace", "--e"}, {"--exclude"}},
        {{"vekalttrace", "--n"}, {"--no-pager"}},
        {{"vekalttrace", "--l"}, {"--list-sort", "--list-format"}},
        {{"vekalttrace", "--c"}, {"--convert-zones", "--color"}},
        {{"vekalttrace", "--print", "--m"}, {"--max-uncertainty", "--message-width", "--module"}},
        {{"vekalttrace", "--max-uncertainty", ""}, {"50ms", "100ms", "250ms", "1s"}},
        {{"vekalttrace", "--max-uncertainty", "1s"}, {"1s"}},
        {{"vekalttrace", "--max-uncertainty", "80"}, {"80", "80ms", "80s", "80m"}},
        {{"vekalttrace", "--max-uncertainty", "1s5"}, {"1s5ms", "1s5s", "1s5m"}},
        {{"vekalttrace", "-m", ""}, {"min", "max"}},
        {{"vekalttrace", "-c", "n"}, {"now"}},
        {{"vekalttrace", "-c", "0,"}, {"0,now"}},
        {{"vekalttrace", "-c", "0|+1s:n"}, {"0|+1s:now"}},
        {{"vekalttrace", "-c", "0,x"}, {}},
        {{"vekalttrace", "--message-width", ""}, {"auto"}},
        {{"vekalttrace", "--format", "t"}, {"tsv", "tsv2", "txt", "txt2", "txt3"}},
        {{"vekalttrace", "--format", "JS"}, {}},
        {{"vekalttrace", "--format", "h"}, {"html"}},
        {{"vekalttrace", "--format", "l"}, {"log"}},
        {{"vekalttrace", "--format", "s"}, {"summary"}},
        {{"vekalttrace", "--sort", "d"}, {"disable", "desc", "desc-data-asc-sort", "desc-data-desc-sort", "desc-usort"}},
        {{"vekalttrace", "--sort", "asc-"}, {"asc-data-asc-sort", "asc-data-desc-sort", "asc-usort"}},
        {{"vekalttrace", "--format", "xml"}, {}},
        {{"vekalttrace", "--since", ""}, {"now", "today", "yesterday"}},
        {{"vekalttrace", "--until", "y"}, {"yesterday"}},
        {{"vekalttrace", "--until", "t"}, {"today"}},
        {{"vekalttrace", "--around", "2026/"}, {}},
        {{"vekalttrace", "--span", ""}, {"30s", "1m", "5m", "15m", "1h"}},
        {{"vekalttrace", "--span", "1h15"}, {"1h15s", "1h15m", "1h15h", "1h15d", "1h15ms"}},
        {{"vekalttrace", "--span", "500"}, {"500", "500s", "500m", "500h", "500d", "500ms"}},
        {{"vekalttrace", "--span", "1h"}, {"1h"}},
        {{"vekalttrace", "--grep-timeout", ""}, {"10s", "30s", "1m", "5m"}},
        {{"vekalttrace", "--grep-timeout", "3"}, {"3", "3s", "3m", "3h", "3d", "3ms"}},
        {{"vekalttrace", "--grep-timeout", "1m3"}, {"1m3s", "1m3m", "1m3h", "1m3d", "1m3ms"}},
        {{"vekalttrace", "--t"}, {"--timezone", "--time-format", "--type"}},
        {{"vekalttrace", "--u"}, {"--utc", "--until"}},
        {{"vekalttrace", "--time-format", ""}, {"classic", "iso"}},
        {{"vekalttrace", "--time-format", "I"}, {}},
        {{"vekalttrace", "--color", ""}, {"auto", "always", "never"}},
        {{"vekalttrace", "--color", "a"}, {"auto", "always"}},
        {{"vekalttrace", "--type", ""}, {"error", "warning", "information"}},
        {{"vekalttrace", "--type", "W"}, {"warning"}},
        {{"vekalttrace", "--type", "error,"}, {"error,warning", "error,information"}},
        {{"vekalttrace", "--type", "warning,Error,i"}, {"warning,Error,information"}},
        {{"vekalttrace", "--module", ""}, {}},
        {{"vekalttrace", "--grep", "a"}, {}},
        {{"vekalttrace", "--exclude", "P"}, {}},
    };
    for (const auto &c : cases) {
        Completion got = complete(inst, "vekalttrace", c.words, env);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        // Whatever a completion writes to standard error would appear in the middle of the user's
        // command line, so even a warning fails the case.
        EXPECT_EQ(got.err, "");
        // The message names the word before the cursor, so a case needs at least two words; with
        // one, size() - 2 would wrap around.
        EXPECT_EQ(got.candidates, c.expected) << "after " << c.words[c.words.size() - 2] << " [" << c.words.back() << "]";
    }
}

// Completing runs no command, whatever PATH offers: neither a vekalttrace
// planted in PATH nor the real one, whose runs would each add lines to the
// trace log.
TEST(VekalttraceCompletion, CompletingRunsNoCommand)
{
    TempInstall inst;
    const std::string marker = inst.path("ran");
    // The fake leaves its arguments in the marker file, so a single call is enough to create it,
    // and the failure message below shows what was called.
    std::string planted = fake_command(inst, "fake", "echo \"$@\" >> '" + marker + "'; exit 0");
    const std::vector<Words> lines = {
        {"vekalttrace", "--format", ""}, {"vekalttrace", "--sort", ""},  {"vekalttrace", ""},
        {"vekalttrace", "-m", ""},       {"vekalttrace", "--format", "c"}, {"vekalttrace", "--sort", "desc-"},
    };
    // The first PATH leads to the fake, the second to the real binary. Both share one
    // installation, so the two checks after the loops cover every call.
    for (const std::string &path : {planted, std::string(VEK_BIN_DIR) + ":/usr/bin:/bin"}) {
        for (const auto &words : lines) {
            Completion got = complete(inst, "vekalttrace", words, {{"PATH", path}});
            EXPECT_EQ(got.exit_code, 0) << got.err;
            EXPECT_EQ(got.err, "");
            // Candidates must have come: a completion that gave up early would run no command
            // either, and the checks on the files would then prove nothing.
            EXPECT_FALSE(got.candidates.empty()) << words[1] << " [" << words.back() << "]";
        }
    }
    EXPECT_FALSE(inst.exists("ran")) << inst.read_file("ran");
    EXPECT_FALSE(inst.exists("log/alttrace.log")) << inst.log("alttrace");
}

// The completion offers exactly the names that the command lists from its
// registries, in their order: a format or sort method added to a table is
// offered without touching the completion.
TEST(VekalttraceCompletion, OffersExactlyTheRegistryNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "--list-format needs an administrator";
    TempInstall inst;
    vektest::RunResult formats = vektest::run(inst, "vekalttrace", {"--list-format"});
    ASSERT_EQ(formats.exit_code, 0) << formats.err;
    vektest::RunResult sorts = vektest::run(inst, "vekalttrace", {"--list-sort"});
    ASSERT_EQ(sorts.exit_code, 0) << sorts.err;
    // Takes each line of a listing as one name, except empty lines and those that begin with '['.
    // The callers pass standard error, which is where both listings are read from.
    auto names = [](const std::string &listing) {
        Words out;
        std::istringstream in(listing);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '[')
                out.push_back(line);
        return out;
    };
    Words format_names = names(formats.err);
    // The completion offers these five words ahead of the names that --list-sort prints, so they
    // are put first here.
    Words sort_names = {"0", "1", "2", "disable", "no"};
    for (const auto &n : names(sorts.err))
        sort_names.push_back(n);
    // Guards the comparison below: if the listing were empty or read wrongly, an equally empty
    // completion would match it.
    ASSERT_GE(format_names.size(), 9u);

    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(complete(inst, "vekalttrace", {"vekalttrace", "--format", ""}, env).candidates, format_names);
    EXPECT_EQ(complete(inst, "vekalttrace", {"vekalttrace", "--sort", ""}, env).candidates, sort_names);
    // Each name also alone, from its full text.
    for (const auto &n : format_names) {
        // The name only has to be among the candidates, because it may also begin others: "txt"
        // brings txt2 and txt3 along.
        Words got = complete(inst, "vekalttrace", {"vekalttrace", "--format", n}, env).candidates;
        EXPECT_NE(std::find(got.begin(), got.end(), n), got.end()) << n;
    }
}

// TZDIR points the completion at a small zone tree of the test's own, so the result does not
// depend on the zones installed on the machine. A folder is offered with its slash and not its
// contents ("As" gives "Asia/"), and after a '#' only the part behind it is completed while the
// part before it is kept. "local" is offered though no file has that name.
TEST(VekalttraceCompletion, ZoneNamesAndFiles)
{
    TempInstall inst;
    // TZif is the magic that a compiled zone file starts with. zone.tab is left without it and
    // must not be offered, which the case "z" checks.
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
        {{"vekalttrace", "--timezone", "UTC#l"}, {"UTC#local"}},
        {{"vekalttrace", "--timezone", "z"}, {}},
        {{"vekalttrace", "-o", inst.path("files/rep")}, {inst.path("files/report.csv"), inst.path("files/report.md")}},
        {{"vekalttrace", "-i", inst.path("files/report.c")}, {inst.path("files/report.csv")}},
    };
    for (const auto &c : cases) {
        Completion got = complete(inst, "vekalttrace", c.words, env);
        EXPECT_EQ(got.err, "");
        // The order is left open here, unlike in the other tests. Only the result is sorted, so
        // the expected lists have to be written in sorted order, as Asia/Tokyo before Asia/Tomsk.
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
    // Each entry tries one thing: a server inside a comment, a name in single quotes, an entity,
    // and a name that would create the marker file if a shell ever expanded it.
    inst.write_conf("<?xml version=\"1.0\"?>\n<root>\n"
                    "  <!-- <server name=\"retired\"><priority>9</priority></server> -->\n"
                    "  <server name='node1'><priority>0</priority></server>\n"
                    "  <server name=\"node2\"><priority>1</priority></server>\n"
                    "  <server name=\"db&amp;1\"><priority>2</priority></server>\n"
                    "  <server name=\"$(touch " + marker + ")\"><priority>3</priority></server>\n"
                    "</root>\n");
    // Names already in the list are matched in any case and not offered again: after "NODE1,"
    // node1 is missing, and the typed spelling stays. Characters special to the shell come back
    // with a backslash, so db&1 is offered as db\&1. The marker's path is expected unchanged, so
    // it must hold no character that needs quoting.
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
    // Checked after all the cases, since matching, filtering or quoting the name could each have
    // expanded it.
    EXPECT_FALSE(inst.exists("expanded"));
    // An installation for which no configuration was written has no names to offer.
    TempInstall none;
    EXPECT_TRUE(complete(none, "vekalttrace", {"vekalttrace", "--server", ""}).candidates.empty());
}

// Here servers are separate words and not a comma list: each name after -s is left out of the next
// offer, until none remains. The names come in the configuration's order, so db-1 stays last. -S
// works as -s does, and after -v or -t nothing is offered.
TEST(VeknpsimuCompletion, OptionsAndConfiguredServers)
{
    TempInstall inst;
    inst.write_conf(vektest::conf_xml({{"node1", 0, ""}, {"node2", 1, ""}, {"db-1", 2, ""}}));
    struct Case {
        Words words;
        Words expected;
    } cases[] = {
        {{"veknpsimu", ""}, {"-s", "-t", "-v", "-h", "--help"}},
        {{"veknpsimu", "--"}, {"--help"}},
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
    // The server element under num has no name attribute and must give no candidate, nor may the
    // servers element, whose tag merely begins alike. The comment spans two lines, which a reader
    // that goes line by line would miss, and alpha's name is not the first attribute of its
    // element.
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
    // Exactly three names in the order of the file, with the entity undone first and the shell's
    // quoting added after: a&amp;b is read as a&b and offered as a\&b.
    EXPECT_EQ(got.candidates, (Words{"alpha", "a\\&b", "\\$\\(touch\\ " + marker + "\\)"}));
    EXPECT_FALSE(inst.exists("expanded"));
}

// With no configuration to read, the completion has to stay silent and end normally, as an error
// message would land on the command line being typed.
TEST(VeknpsimuCompletion, NoConfigurationOffersNoNames)
{
    TempInstall inst;
    Completion got = complete(inst, "veknpsimu", {"veknpsimu", "-s", ""});
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.candidates.empty());
}

}  // namespace
