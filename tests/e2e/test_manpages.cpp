// The manual pages against the code they document. Every option that the
// parsers accept, every exit code with its message, the usage lines and the
// format and sort names must stand in the pages, so that the two cannot
// drift apart; the pages must also render without groff warnings.
//
// The option names, value words, result messages and usage lines come from
// the commands' own tables, which this test links; the options of the
// cluster's stand-in tools are read from their sources (VEK_SOURCE_DIR).
// Nothing is copied here. The pages are read from man/ in the source tree, or
// from the folder named by VEK_MANPAGE_DIR, so that an edited copy can be
// checked too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "altio/altio_format.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_getopt.h"
#include "npsimu/npsimu.h"
#include "testenv.h"

namespace {

std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string source_path(const std::string &rel) { return std::string(VEK_SOURCE_DIR) + "/" + rel; }

std::string page_path(const std::string &name)
{
    const char *dir = getenv("VEK_MANPAGE_DIR");
    std::string base = dir != nullptr && *dir != '\0' ? dir : source_path("man");
    return base + "/" + name + ".1";
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Collapses every run of white space into one space and trims the ends.
std::string squeeze(const std::string &text)
{
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !out.empty();
            continue;
        }
        if (space)
            out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// ---- reading roff -------------------------------------------------------

// The text that a roff text line shows, for the escapes these pages use.
std::string deroff_text(const std::string &line)
{
    static const std::map<std::string, std::string> named = {
        {"dq", "\""}, {"aq", "'"}, {"->", "->"}, {"mu", "x"}, {"+-", "+-"}, {"em", "--"},
    };
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out.push_back(line[i]);
            continue;
        }
        char c = line[++i];
        switch (c) {
        case '-': out.push_back('-'); break;
        case 'e': out.push_back('\\'); break;
        case '&': case '%': case '^': case '|': break;
        case '~': case ' ': out.push_back(' '); break;
        case 'f':  // font change: \fB, \fI, \fR, \fP or \f(XX
            if (i + 1 < line.size())
                i += line[i + 1] == '(' ? 3 : 1;
            break;
        case '(': {
            std::string name = line.substr(i + 1, 2);
            auto it = named.find(name);
            out += it != named.end() ? it->second : name;
            i += 2;
            break;
        }
        default: out.push_back(c); break;
        }
    }
    return out;
}

// The arguments of a macro line, with roff's quoting ("" inside quotes is a
// quote).
std::vector<std::string> macro_args(const std::string &rest)
{
    std::vector<std::string> args;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ')
            ++i;
        if (i == rest.size())
            break;
        std::string arg;
        if (rest[i] == '"') {
            for (++i; i < rest.size(); ++i) {
                if (rest[i] == '"') {
                    if (i + 1 < rest.size() && rest[i + 1] == '"') {
                        arg.push_back('"');
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                arg.push_back(rest[i]);
            }
        } else {
            while (i < rest.size() && rest[i] != ' ')
                arg.push_back(rest[i++]);
        }
        args.push_back(arg);
    }
    return args;
}

struct Entry {
    std::string tag;   // the line under .TP, as shown
    std::string body;  // the rest of the paragraph, squeezed
};

struct Section {
    std::vector<Entry> entries;
    std::vector<std::string> subsections;  // .SS titles
    std::string text;                       // all the section shows, squeezed
};

struct Page {
    std::map<std::string, Section> sections;  // by .SH title
    std::string text;                         // the whole page, squeezed
    std::string roff;
};

// Reads a man(7) page into sections and their tagged paragraphs (.TP). A
// tagged paragraph ends at the next .TP, .SS, .SH, .PP, .LP or .P.
Page parse_page(const std::string &roff)
{
    static const std::set<std::string> font_macros = {"B", "I", "R", "SM", "SB"};
    static const std::set<std::string> alternating = {"BR", "RB", "IR", "RI", "BI", "IB"};
    static const std::set<std::string> text_macros = {"SH", "SS"};
    Page page;
    page.roff = roff;
    Section *section = nullptr;
    Entry *entry = nullptr;
    bool want_tag = false;
    std::string all;
    for (const std::string &raw : split_lines(roff)) {
        std::string shown;
        bool is_text = true;
        if (!raw.empty() && (raw[0] == '.' || raw[0] == '\'')) {
            if (raw.rfind(".\\\"", 0) == 0)
                continue;
            std::string name = raw.substr(1, raw.find(' ') == std::string::npos ? std::string::npos
                                                                                : raw.find(' ') - 1);
            std::string rest = raw.size() > name.size() + 1 ? raw.substr(name.size() + 2) : "";
            std::vector<std::string> args = macro_args(rest);
            if (name == "SH") {
                std::string title;
                for (const auto &a : args)
                    title += (title.empty() ? "" : " ") + deroff_text(a);
                section = &page.sections[title];
                entry = nullptr;
                want_tag = false;
                all += "\n" + title + "\n";
                continue;
            }
            if (name == "TP" && section != nullptr) {
                section->entries.push_back({});
                entry = &section->entries.back();
                want_tag = true;
                continue;
            }
            if (name == "SS" || name == "PP" || name == "LP" || name == "P") {
                entry = nullptr;
                want_tag = false;
                if (name == "SS" && section != nullptr) {
                    std::string title;
                    for (const auto &a : args)
                        title += (title.empty() ? "" : " ") + deroff_text(a);
                    section->subsections.push_back(title);
                    all += "\n" + title + "\n";
                }
                continue;
            }
            if (font_macros.count(name) || text_macros.count(name)) {
                for (const auto &a : args)
                    shown += (shown.empty() ? "" : " ") + deroff_text(a);
            } else if (alternating.count(name)) {
                for (const auto &a : args)
                    shown += deroff_text(a);
            } else {
                is_text = false;  // layout macros show nothing
            }
        } else {
            shown = deroff_text(raw);
        }
        if (!is_text)
            continue;
        all += shown + "\n";
        if (section != nullptr)
            section->text += shown + "\n";
        if (entry != nullptr) {
            if (want_tag) {
                entry->tag = shown;
                want_tag = false;
            } else {
                entry->body += shown + "\n";
            }
        }
    }
    for (auto &[title, s] : page.sections) {
        s.text = squeeze(s.text);
        for (auto &e : s.entries) {
            e.tag = squeeze(e.tag);
            e.body = squeeze(e.body);
        }
    }
    page.text = squeeze(all);
    return page;
}

Page load_page(const std::string &name)
{
    std::string roff = read_text(page_path(name));
    EXPECT_FALSE(roff.empty()) << "no manual page " << page_path(name);
    return parse_page(roff);
}

// The words of a tag: option names, value words and numbers.
std::set<std::string> tag_words(const std::string &tag)
{
    std::set<std::string> words;
    static const std::regex word("[A-Za-z0-9][A-Za-z0-9-]*|--?[A-Za-z][A-Za-z0-9-]*");
    for (std::sregex_iterator it(tag.begin(), tag.end(), word), end; it != end; ++it)
        words.insert(it->str());
    return words;
}

// ---- reading the sources ------------------------------------------------

// Every string literal of a source text, with \n, \t, \" and \\ undone.
std::vector<std::string> string_literals(const std::string &src)
{
    std::vector<std::string> out;
    static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    for (std::sregex_iterator it(src.begin(), src.end(), literal), end; it != end; ++it) {
        std::string raw = (*it)[1].str(), value;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size()) {
                char c = raw[++i];
                value.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
            } else {
                value.push_back(raw[i]);
            }
        }
        out.push_back(value);
    }
    return out;
}

// Option names of a parser: its literals that are a whole option name.
std::vector<std::string> option_literals(const std::string &src)
{
    static const std::regex option("--?[A-Za-z][A-Za-z0-9-]*");
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const auto &l : string_literals(src))
        if (std::regex_match(l, option) && seen.insert(l).second)
            out.push_back(l);
    return out;
}

struct ExitRow {
    int exit_code;
    std::vector<std::string> message_lines;  // empty: the row prints no message
};

std::vector<std::string> message_lines(const std::string &message)
{
    std::vector<std::string> lines;
    for (const auto &l : split_lines(message))
        if (!l.empty())
            lines.push_back(l);
    return lines;
}

// The rows of a result table with a fixed exit code (-1 is the code itself,
// for codes no row names) and the lines of their messages.
std::vector<ExitRow> exit_rows(std::span<const base_result_row> table)
{
    std::vector<ExitRow> rows;
    for (const base_result_row &row : table)
        if (row.exit_code >= 0)
            rows.push_back({row.exit_code, message_lines(row.message != nullptr ? row.message : "")});
    return rows;
}

// ---- the checks ---------------------------------------------------------

// Options without an entry of their own (a .TP tag naming them) in OPTIONS.
std::vector<std::string> options_missing(const Page &page, const std::vector<std::string> &options)
{
    std::vector<std::string> missing;
    auto s = page.sections.find("OPTIONS");
    for (const auto &opt : options) {
        bool found = false;
        if (s != page.sections.end())
            for (const auto &e : s->second.entries)
                found = found || tag_words(e.tag).count(opt) > 0;
        if (!found)
            missing.push_back(opt);
    }
    return missing;
}

// Exit codes without an entry in EXIT STATUS, or whose entry lacks a line of
// the message.
std::vector<std::string> exit_codes_missing(const Page &page, const std::vector<ExitRow> &rows)
{
    std::vector<std::string> missing;
    auto s = page.sections.find("EXIT STATUS");
    for (const auto &row : rows) {
        std::string code = std::to_string(row.exit_code);
        bool found = false;
        if (s != page.sections.end()) {
            for (const auto &e : s->second.entries) {
                if (e.tag != code)
                    continue;
                bool whole = true;
                for (const auto &line : row.message_lines)
                    whole = whole && e.body.find(squeeze(line)) != std::string::npos;
                found = found || whole;
            }
        }
        if (!found) {
            std::string what = code;
            for (const auto &line : row.message_lines)
                what += " \"" + line + "\"";
            missing.push_back(what);
        }
    }
    return missing;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out;
}

// The page with the first tag line under .TP whose words include word
// removed, or the page unchanged when there is none.
std::string without_tag_line(const std::string &roff, const std::string &word)
{
    std::vector<std::string> lines = split_lines(roff);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP")
            continue;
        Page one = parse_page(".SH X\n.TP\n" + lines[i + 1] + "\n");
        if (tag_words(one.sections["X"].entries.at(0).tag).count(word)) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i + 1));
            std::string out;
            for (const auto &l : lines)
                out += l + "\n";
            return out;
        }
    }
    return roff;
}

// The page with every line that shows text removed.
std::string without_line_containing(const std::string &roff, const std::string &text)
{
    std::string out;
    for (const auto &l : split_lines(roff))
        if (deroff_text(l).find(text) == std::string::npos)
            out += l + "\n";
    return out;
}

// The names of the rows of an option table.
template <class Row> std::vector<std::string> names_of(std::span<const Row> rows)
{
    std::vector<std::string> names;
    for (const Row &row : rows)
        names.push_back(row.name);
    return names;
}

std::vector<std::string> alttrace_option_names() { return names_of(alttrace_options()); }

// The value words of vekalttrace's options, from the option table: those its
// parsers know ("min", "now", "off", "1", ...).
std::vector<std::string> alttrace_value_words()
{
    std::vector<std::string> words;
    for (const alttrace_option &o : alttrace_options())
        for (const alttrace_value_word &w : o.words)
            words.push_back(w.word);
    return words;
}

std::vector<std::string> npsimu_option_names() { return names_of(npsimu_options()); }

// The first program of that name in PATH, empty when there is none.
std::string find_in_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

const char *const ALL_PAGES[] = {"vekalttrace", "veknpsimu", "vekalert", "vekapid", "veknmd"};

// ---- tests --------------------------------------------------------------

TEST(ManPages, TablesYieldWhatThePagesAreCheckedAgainst)
{
    // Tables that hold nothing would let every page pass.
    EXPECT_GE(alttrace_option_names().size(), 14u) << joined(alttrace_option_names());
    EXPECT_GE(alttrace_value_words().size(), 12u) << joined(alttrace_value_words());
    EXPECT_GE(exit_rows(alttrace_results()).size(), 13u);
    EXPECT_GE(npsimu_option_names().size(), 4u) << joined(npsimu_option_names());
    EXPECT_GE(exit_rows(npsimu_results()).size(), 7u);
}

TEST(ManPages, VekalttraceDocumentsEveryOptionAndValueWord)
{
    Page page = load_page("vekalttrace");
    EXPECT_EQ(joined(options_missing(page, alttrace_option_names())), "");
    const std::string &options = page.sections["OPTIONS"].text;
    std::set<std::string> shown = tag_words(options);
    for (const auto &w : alttrace_value_words())
        EXPECT_TRUE(shown.count(w)) << "value word " << w << " not in OPTIONS";
    std::string usage = squeeze(ALTTRACE_USAGE);
    EXPECT_NE(page.text.find(usage), std::string::npos) << usage;
}

TEST(ManPages, VekalttraceDocumentsEveryExitCodeWithItsMessage)
{
    Page page = load_page("vekalttrace");
    EXPECT_EQ(joined(exit_codes_missing(page, exit_rows(alttrace_results()))), "");
}

TEST(ManPages, VeknpsimuDocumentsEveryOptionExitCodeAndTheUsage)
{
    Page page = load_page("veknpsimu");
    EXPECT_EQ(joined(options_missing(page, npsimu_option_names())), "");
    EXPECT_EQ(joined(exit_codes_missing(page, exit_rows(npsimu_results()))), "");
    std::string usage = squeeze(NPSIMU_USAGE);
    EXPECT_NE(page.text.find(usage), std::string::npos) << usage;
}

TEST(ManPages, ClusterToolsDocumentEveryOption)
{
    std::string alert_src = read_text(source_path("src/standins/vekalert_main.cpp"));
    std::vector<std::string> alert_options;
    static const std::regex long_option(R"re(\{\s*"([a-z][a-z-]*)"\s*,\s*(?:no|required|optional)_argument)re");
    for (std::sregex_iterator it(alert_src.begin(), alert_src.end(), long_option), end; it != end; ++it)
        alert_options.push_back("--" + (*it)[1].str());
    EXPECT_GE(alert_options.size(), 14u);
    EXPECT_EQ(joined(options_missing(load_page("vekalert"), alert_options)), "");

    std::vector<std::string> apid_options = option_literals(read_text(source_path("src/standins/vekapid_main.cpp")));
    EXPECT_GE(apid_options.size(), 4u) << joined(apid_options);
    EXPECT_EQ(joined(options_missing(load_page("vekapid"), apid_options)), "");
}

// The checks above must notice a page that lost an entry: each option's tag
// line and each exit code's tag or message line is taken out in turn.
TEST(ManPages, ChecksFailWhenAnEntryIsRemoved)
{
    std::string roff = read_text(page_path("vekalttrace"));
    ASSERT_FALSE(roff.empty());
    for (const auto &opt : alttrace_option_names()) {
        std::string cut = without_tag_line(roff, opt);
        EXPECT_TRUE(cut != roff) << "no tag line for " << opt;
        std::vector<std::string> missing = options_missing(parse_page(cut), {opt});
        EXPECT_EQ(joined(missing), opt) << "removing the entry of " << opt << " went unnoticed";
    }
    for (const auto &row : exit_rows(alttrace_results())) {
        std::string code = std::to_string(row.exit_code);
        // Take out the tag line ".B <code>" under its .TP.
        std::vector<std::string> lines = split_lines(roff);
        std::string tag_cut;
        bool removed = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!removed && i > 0 && lines[i - 1] == ".TP" && lines[i] == ".B " + code) {
                removed = true;
                continue;
            }
            tag_cut += lines[i] + "\n";
        }
        EXPECT_TRUE(removed) << "no tag line for exit code " << code;
        EXPECT_EQ(exit_codes_missing(parse_page(tag_cut), {row}).size(), 1u)
            << "removing the entry of exit code " << code << " went unnoticed";
        if (row.message_lines.empty())
            continue;
        std::string msg_cut = without_line_containing(roff, row.message_lines.back());
        EXPECT_EQ(exit_codes_missing(parse_page(msg_cut), {row}).size(), 1u)
            << "removing the message of exit code " << code << " went unnoticed";
    }
    std::string np = read_text(page_path("veknpsimu"));
    for (const auto &opt : npsimu_option_names())
        EXPECT_EQ(options_missing(parse_page(without_tag_line(np, opt)), {opt}).size(), 1u) << opt;
}

// The format and sort names that the command itself lists are the ones the
// page shows: each format with a sample of its own, each sort name under
// --sort. Listing them needs an administrator.
TEST(ManPages, FormatAndSortNamesMatchTheCommand)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "--list-format needs an administrator";
    vektest::TempInstall inst;
    vektest::RunResult formats = vektest::run(inst, "vekalttrace", {"--list-format"});
    ASSERT_EQ(formats.exit_code, 0) << formats.err;
    vektest::RunResult sorts = vektest::run(inst, "vekalttrace", {"--list-sort"});
    ASSERT_EQ(sorts.exit_code, 0) << sorts.err;

    Page page = load_page("vekalttrace");
    const Section &out = page.sections["OUTPUT FORMATS"];
    std::vector<std::string> names = split_lines(formats.err);
    std::vector<std::string> registry;
    for (const altio_output_format &row : altio_output_format_table())
        registry.push_back(row.name);
    EXPECT_EQ(names, registry) << formats.err;
    for (const auto &name : names) {
        EXPECT_NE(std::find(out.subsections.begin(), out.subsections.end(), name), out.subsections.end())
            << "format " << name << " has no sample section";
    }
    // Each sample section holds an example block.
    std::string roff = page.roff;
    for (const auto &name : names) {
        size_t at = roff.find("\n.SS " + name + "\n");
        ASSERT_NE(at, std::string::npos) << name;
        size_t next = roff.find("\n.S", at + 1);
        std::string part = roff.substr(at, next == std::string::npos ? std::string::npos : next - at);
        EXPECT_NE(part.find("\n.EX\n"), std::string::npos) << "no sample for " << name;
    }

    std::set<std::string> shown = tag_words(page.sections["OPTIONS"].text);
    for (const auto &name : split_lines(sorts.err)) {
        if (name.empty() || name[0] == '[')
            continue;
        EXPECT_TRUE(shown.count(name)) << "sort name " << name << " not in OPTIONS";
    }
}

TEST(ManPages, RenderWithoutWarnings)
{
    std::string groff = find_in_path("groff");
    if (groff.empty())
        GTEST_SKIP() << "groff is not installed";
    vektest::TempInstall inst;
    for (const char *name : ALL_PAGES) {
        vektest::RunResult r = vektest::run(inst, groff, {"-ww", "-z", "-man", page_path(name)});
        EXPECT_EQ(r.exit_code, 0) << name;
        EXPECT_EQ(r.out + r.err, "") << name;
    }
}

}  // namespace
