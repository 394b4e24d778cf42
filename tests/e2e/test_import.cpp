// vekalttrace -i: exports read back as input, refused files with their exit
// codes and trace-log lines, and hostile files that must not break a run.

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <set>
#include <sys/stat.h>

#include "testenv.h"

using namespace vektest;

namespace {

// The columns a csv header opens with before its per-server message columns. A csv2 header puts
// ServerName after RawTime, so it does not begin with this text and its tests spell it out.
const std::string HEADER_FIXED = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"";
// Goes with exit code 82: the input was opened, but its content is not taken as a csv export.
const std::string GETALERT_ERROR = "Failed to get alert logs.\n";
// Goes with exit code 84: the file cannot be opened, its header cannot be used, or none of its
// records can be read.
const std::string INPUTFILE_ERROR = "Failed to import the file.\n";

// The configuration most tests start from: three servers with priorities 0, 1 and 2, which is also
// the order of their csv columns. The extra text goes in after the alttrace element, so callers
// can add further elements such as a server limit without repeating the rest.
std::string conf3(const std::string &extra = "")
{
    return conf_xml({{"srv1", 0, ""}, {"srv2", 1, ""}, {"srv3", 2, ""}},
                    "  <alttrace><log><level>16</level></log><apito>1</apito>"
                    "<alert><retry>0</retry><interval>10</interval></alert></alttrace>\n" +
                        extra);
}

// Builds the csv header with one "Message:" column per server, in the order given. That order is
// what ties a column number passed to record() to a server name. Names go in unescaped, so they
// must hold no quotes.
std::string header(const std::vector<std::string> &servers)
{
    std::string h = HEADER_FIXED;
    for (const auto &s : servers)
        h += ",\"Message:" + s + "\"";
    return h + "\n";
}

// The time i seconds after midnight, so a larger i gives a later time and the order of the numbers
// is the order expected of the output. time_of(3661) is "2026/03/01 01:01:01.000". It holds for i
// from 0 to 86399; beyond that the hour would pass 23.
std::string time_of(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "2026/03/01 %02d:%02d:%02d.000", i / 3600, (i / 60) % 60, i % 60);
    return buf;
}

// One csv line whose message sits in the column numbered from 0, the others being left bare:
// column 1 of 2 ends the line in ,,"msg". An empty msg still writes a quoted "" in its column,
// which the import takes as an alert with an empty message, while column -1 fills none and gives a
// record that names no server. Fields are not escaped, so a quote inside one would break the line.
std::string record(const std::string &time, int column, int columns, const std::string &msg,
                   const std::string &type = "Information", const std::string &event = "1001")
{
    std::string r = "\"" + type + "\",\"" + time + "\",\"" + time + "\",\"vekmod\",\"" + event + "\"";
    for (int j = 0; j < columns; ++j) {
        r += ",";
        if (j == column)
            r += "\"" + msg + "\"";
    }
    return r + "\n";
}

// Runs the program with a fixed locale and zone, so that the times it prints can be compared with
// time_of() on a machine in any zone. The exit code is left for the caller to check.
RunResult alttrace(const TempInstall &inst, const std::vector<std::string> &args)
{
    RunOptions opts;
    opts.env = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    return run(inst, "vekalttrace", args, opts);
}

}  // namespace

// The fields are chosen for what csv quoting must carry: doubled quotes, commas in a message and
// in a module name, a tab, a lone CR, outer spaces, and a message of 511 bytes, the longest that
// is kept whole. A loss in either direction would show as a difference between the two exports.
TEST(AlttraceImport, ExportReadsBackAndExportsAgainUnchanged)
{
    TempInstall inst;
    inst.write_conf(conf3());
    add_alerts(inst, {
                         {"srv1", time_of(1), "say \"hi\", twice \"\"", "1", "modA", "1001"},
                         {"srv2", time_of(2), "carriage\rreturn", "2", "modB", "2002"},
                         {"srv3", time_of(3), "tab\there, comma", "3", "mod,C", "3003"},
                         {"srv2", time_of(4), "  spaced  ", "1", "modD", "4004"},
                         {"srv1", time_of(5), std::string(511, 'z'), "2", "modE", "5005"},
                     });
    RunResult first = alttrace(inst, {"-o", inst.path("first.csv")});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::string exported = inst.read_file("first.csv");
    // The header and five records. It also shows that no field brought in a line end of its own,
    // so lines and records can be counted alike here.
    ASSERT_EQ(count_of(exported, "\n"), 6u) << exported;

    RunResult second = alttrace(inst, {"-i", inst.path("first.csv"), "-o", inst.path("second.csv")});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.fixed_err(), "Command succeeded.\n");
    EXPECT_EQ(inst.read_file("second.csv"), exported);
    // The second run alone reads a csv, so the line appears once. No -m was given, so 1000 is the
    // number asked for by default.
    EXPECT_EQ(count_of(inst.log("alttrace"),
                       "csv_record_num: 5, required_alert_num: 1000, actual_alert_num: 5, skip_num: 0"),
              1u);
}

// The header names srvX, which conf3() does not have, and leaves out srv1 and srv2. The names in a
// csv header are taken as they stand; a csv2 file is treated otherwise, as
// Csv2TakesTheConfiguredServers shows.
TEST(AlttraceImport, ServerColumnsFollowTheFileNotTheConfiguration)
{
    TempInstall inst;
    inst.write_conf(conf3());
    // The record with the later time comes first, so the expected output also proves that the
    // import sorts by time. The leading "#" line is skipped before the header is looked for.
    std::string lf = "# written elsewhere\n" + header({"srv3", "srvX"}) + record(time_of(2), 1, 2, "from x") +
                     record(time_of(1), 0, 2, "from three");
    // A file from a Windows server: every line ends in CR LF.
    std::string text;
    for (char c : lf)
        text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    inst.write_file("in.csv", text);

    RunResult r = alttrace(inst, {"-i", inst.path("in.csv"), "--print", "--format", "csv2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Column 0 has become srv3 and column 1 srvX. The expected text holds no CR, so one left on
    // the last field of an input line would fail the comparison.
    EXPECT_EQ(r.out, "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"
                     "\"Information\",\"" +
                         time_of(1) + "\",\"" + time_of(1) +
                         "\",\"srv3\",\"vekmod\",\"1001\",\"from three\"\n"
                         "\"Information\",\"" +
                         time_of(2) + "\",\"" + time_of(2) + "\",\"srvX\",\"vekmod\",\"1001\",\"from x\"\n");
}

// With 1500 records and -m 1000, the first 500 are passed over: alert 501 is the oldest one kept
// and alert 1500 the newest. Times rise with the line number, so the last records of the file are
// also the latest alerts.
TEST(AlttraceImport, KeepsTheLastRecordsPastTheMaximum)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::string text = header({"srv1", "srv2"});
    // Odd alerts go to column 1 and even ones to column 0, so both servers have records on either
    // side of the cut. The checks below rely on this: 501 is looked for in column 1, 1500 in
    // column 0.
    for (int i = 1; i <= 1500; ++i)
        text += record(time_of(i), i % 2, 2, "alert " + std::to_string(i));
    inst.write_file("many.csv", text);

    RunResult r = alttrace(inst, {"-i", inst.path("many.csv"), "-m", "1000", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The header and the 1000 records kept.
    EXPECT_EQ(count_of(r.out, "\n"), 1001u);
    // The closing quote belongs to the search text, so that it matches the whole message and not
    // the start of a longer one.
    EXPECT_EQ(r.out.find("\"alert 500\""), std::string::npos);
    EXPECT_NE(r.out.find(record(time_of(501), 1, 2, "alert 501")), std::string::npos);
    EXPECT_NE(r.out.find(record(time_of(1500), 0, 2, "alert 1500")), std::string::npos);
    EXPECT_EQ(
        count_of(inst.log("alttrace"),
                 "csv_record_num: 1500, required_alert_num: 1000, actual_alert_num: 1000, skip_num: 500"),
        1u);
}

// An input that can be read only once (standard input as "-", a pipe as
// /dev/stdin) is read in one pass that keeps the last -m records:
// what a file of the same bytes gives, however far past what a pipe holds.
// Refused input is told in the words of a file, with the input's name.
TEST(AlttraceImport, StandardInputAndPipesAreReadOnceKeepingTheLastRecords)
{
    // The same bytes are first read as a file, and that result is the standard for every way of
    // feeding them in after it. A stream cannot be counted first and then read from the right
    // place, so the last 1000 records have to be held while it passes.
    TempInstall inst;
    inst.write_conf(conf3());
    std::string text = "# exported\n" + header({"srv1", "srv2"});
    // The dots make each record longer, to bring the text well past the size asserted below. They
    // also follow the number directly, which is why the searches look for "alert 4000. with a dot
    // and no closing quote.
    for (int i = 1; i <= 5000; ++i)
        text += record(time_of(i), i % 2, 2, "alert " + std::to_string(i) + std::string(40, '.'));
    // A precondition of the test: a text that fitted into the pipe whole would not show that the
    // program keeps reading while its input is still being written.
    ASSERT_GT(text.size(), 4u * 65536);  // several times what a pipe holds
    inst.write_file("many.csv", text);
    RunResult file = alttrace(inst, {"-i", inst.path("many.csv"), "-m", "1000", "--format", "csv2", "--print"});
    ASSERT_EQ(file.exit_code, 0) << file.err;
    ASSERT_EQ(count_of(file.out, "\n"), 1001u);
    // 5000 records less the 1000 kept: alert 4000 is the last one dropped and 4001 the first one
    // kept.
    EXPECT_EQ(file.out.find("\"alert 4000."), std::string::npos);
    EXPECT_NE(file.out.find("\"alert 4001."), std::string::npos);

    RunOptions piped;
    piped.env = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    piped.stdin_pipe = true;
    piped.stdin_text = text;
    // The path /dev/stdin is one of the Linux system, so under Wine "-" is the one form tried.
    std::vector<std::vector<std::string>> inputs = {{"-i", "-"}};
    if (!on_wine)
        inputs.push_back({"-i", "/dev/stdin"});
    // Each list is copied, because the options shared by both forms are added to it inside the
    // loop.
    for (auto args : inputs) {
        SCOPED_TRACE(args[1]);
        // The log is emptied before each run. Otherwise the line counted below could be one
        // written by an earlier run over the same records.
        inst.write_file("log/alttrace.log", "");
        args.insert(args.end(), {"-m", "1000", "--format", "csv2", "--print"});
        RunResult r = run(inst, "vekalttrace", args, piped);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, file.out);
        // Standard error is compared too, so a run that succeeds must not say that its records
        // came from a stream.
        EXPECT_EQ(r.err, file.err);
        EXPECT_EQ(count_of(inst.log("alttrace"),
                           "csv_record_num: 5000, required_alert_num: 1000, actual_alert_num: 1000, skip_num: 4000"),
                  1u);
    }

    // Standard input that is a file is read once as well.
    RunOptions redirected = piped;
    // The text is the same and so are the arguments; what changes is that standard input is no
    // longer a pipe.
    redirected.stdin_pipe = false;
    RunResult r = run(inst, "vekalttrace", {"-i", "-", "-m", "1000", "--format", "csv2", "--print"}, redirected);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, file.out);

    // What a file is refused with, a stream is, in its name.
    piped.stdin_text = "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:srv1\n";
    // A tab-separated header gives 82, as the tsv file does in RefusedFilesLeaveTheOutputAlone,
    // but the reason says "standard input" where a path would stand.
    r = run(inst, "vekalttrace", {"-i", "-", "--print"}, piped);
    EXPECT_EQ(r.exit_code, 82);
    EXPECT_EQ(r.fixed_err(), GETALERT_ERROR);
    EXPECT_EQ(r.reasons(), std::vector<std::string>{"standard input is not a csv export (its header is tsv); only the "
                                                    "csv and csv2 formats can be read back"});
    // Four message columns against a limit of two servers, which the configuration written just
    // below sets. The format is right, so the code is 84 and not 82.
    piped.stdin_text = header({"a", "b", "c", "d"}) + record(time_of(1), 0, 4, "x");
    RunOptions two_servers = piped;
    inst.write_conf(conf3("  <all><num><server>2</server></num></all>\n"));
    r = run(inst, "vekalttrace", {"-i", "-", "--print"}, two_servers);
    EXPECT_EQ(r.exit_code, 84);
    EXPECT_EQ(r.fixed_err(), INPUTFILE_ERROR);
    // The limit is taken away again, so that the empty input below is refused for being empty and
    // for nothing else.
    inst.write_conf(conf3());
    piped.stdin_text = "";
    // No bytes at all means no header, and the code is 82, that of content which is not a csv
    // export. A missing file gives 84, so the two can be told apart.
    r = run(inst, "vekalttrace", {"-i", "-", "--print"}, piped);
    EXPECT_EQ(r.exit_code, 82);
}

// A FIFO given to -i is opened once, its writer feeding it as it is read.
TEST(AlttraceImport, AFifoIsReadOnce)
{
    // mkfifo and /bin/sh are needed, so the test is limited to Linux.
    VEK_LINUX_ONLY("a FIFO");
    TempInstall inst;
    inst.write_conf(conf3());
    std::string text = header({"srv1", "srv2"});
    for (int i = 1; i <= 3000; ++i)
        text += record(time_of(i), i % 2, 2, "alert " + std::to_string(i));
    inst.write_file("many.csv", text);
    // The regular file gives the result that the FIFO must match.
    RunResult file = alttrace(inst, {"-i", inst.path("many.csv"), "-m", "1000", "--format", "csv2", "--print"});
    ASSERT_EQ(file.exit_code, 0) << file.err;
    RunOptions redirected;
    redirected.env = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    const std::string fifo = inst.path("feed.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // After -c, sh takes the next argument as $0, here the program, then the csv as $1 and the
    // FIFO as $2. The writer runs in the background because opening a FIFO blocks until the other
    // end is open too. The program's status is saved in rc before the wait, since the shell would
    // otherwise exit with the status of wait.
    RunResult r = run(inst, "/bin/sh",
                      {"-c", "cat \"$1\" > \"$2\" & \"$0\" -i \"$2\" -m 1000 --format csv2 --print; rc=$?; wait; exit $rc",
                       bin("vekalttrace"), inst.path("many.csv"), fifo},
                      redirected);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, file.out);
    // One reason and no more: no record was lost or cut on the way through the FIFO.
    EXPECT_EQ(r.reasons(), std::vector<std::string>{"1000 alerts written to standard output"});
}

// Each case is an input turned down as a whole. The code and the message tell which kind of
// refusal it was, the log line tells the cause, and the old content of out.csv must survive.
TEST(AlttraceImport, RefusedFilesLeaveTheOutputAlone)
{
    const std::string t = time_of(1);
    std::string comments;
    for (int i = 0; i < 11; ++i)
        comments += "# line " + std::to_string(i + 1) + "\n";
    struct Case {
        const char *what;
        std::string text;  // contents of in.csv; empty: no such file
        int exit_code;
        std::string message;
        std::string log_line;
    } cases[] = {
        {"tsv file",
         "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:srv1\nError\t" + t + "\t" + t + "\tm\t1\tx\n", 82,
         GETALERT_ERROR, "unsupported file specified"},
        {"json file",
         "{\"Type\":\"Error\",\"Time\":\"" + t + "\",\"RawTime\":\"" + t +
             "\",\"ServerName\":\"srv1\",\"ModuleName\":\"m\",\"EventID\":\"1\",\"Message\":\"x\"}\n",
         82, GETALERT_ERROR, "unsupported file specified"},
        {"header on line 12", comments + header({"srv1"}) + record(t, 0, 1, "x"), 84, INPUTFILE_ERROR,
         "server_names_create_from_csv("},
        {"more columns than servers allowed", header({"a", "b", "c"}) + record(t, 0, 3, "x"), 84,
         INPUTFILE_ERROR, "too much token. token_count: 3, max_server_count: 2, line: " + HEADER_FIXED},
        {"missing file", "", 84, INPUTFILE_ERROR, ") failed(2)"},
    };
    // A new installation for each case, so that neither in.csv nor the log can hold anything from
    // the case before; the missing file case depends on that.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempInstall inst;
        // The limit of two servers matters to the case with three columns. The others name one
        // server at most and are refused for their own causes.
        inst.write_conf(conf3("  <all><num><server>2</server></num></all>\n"));
        // With no text the file is not created, and the open fails with error 2, "no such file or
        // directory", which is the number the expected log line holds.
        if (!c.text.empty())
            inst.write_file("in.csv", c.text);
        inst.write_file("out.csv", "keep me");
        RunResult r = alttrace(inst, {"-i", inst.path("in.csv"), "-o", inst.path("out.csv")});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.fixed_err(), c.message);
        std::string log = inst.log("alttrace");
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        // The output must not be opened for writing before the input has been accepted, since
        // opening it would already have emptied it.
        EXPECT_EQ(inst.read_file("out.csv"), "keep me");
    }
}

// Six records, of which three are read. The damaged ones stand between good ones, so the test
// shows that the reader finds the start of the next record again after each of them.
TEST(AlttraceImport, HostileLinesDoNotBreakTheRun)
{
    TempInstall inst;
    inst.write_conf(conf3());
    // A line of 1 MiB with a quote, comma, quote put in at byte 5000 and every 9000 bytes after
    // that. Three bytes replace three, so the length does not change while the loop runs. The last
    // place is byte 1,040,000, well inside the string.
    std::string huge(1 << 20, 'q');
    for (size_t i = 5000; i < huge.size(); i += 9000)
        huge.replace(i, 3, "\",\"");
    std::string text = header({"srv1", "srv2"});
    text += record(time_of(1), 0, 2, "first");
    text += huge + "\"\n";
    // The length of 12 is given because a string made from a plain literal would stop at the NUL.
    // It counts the two quotes, "nul", the NUL, "byte", the comma and the line end. The comma
    // leaves the srv2 column bare, so the record belongs to srv1.
    text += "\"Error\",\"" + time_of(2) + "\",\"" + time_of(2) + "\",\"m\",\"2\"," +
            std::string("\"nul\0byte\",\n", 12);
    // A line made of NUL bytes alone. It counts as a record that cannot be read, not as the end of
    // the file.
    text.append(std::string(5000, '\0') + "\n");
    text += record(time_of(4), 1, 2, "last");
    // The quote is never closed, so the field runs on to the end of the file. It has to be the
    // last record: one placed after it would be swallowed by the field.
    text += "\"Error\",\"" + time_of(3) + "\",\"" + time_of(3) + "\",\"m\",\"3\",,\"never closed, at all\n";
    inst.write_file("hostile.csv", text);

    RunResult r = alttrace(inst, {"-i", inst.path("hostile.csv"), "--print", "--format", "csv2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"srv1\",\"vekmod\",\"1001\",\"first\""), std::string::npos);
    // The message ends at its NUL byte, and the alert is kept with the text before it.
    EXPECT_NE(r.out.find("\"srv1\",\"m\",\"2\",\"nul\""), std::string::npos);
    EXPECT_NE(r.out.find("\"srv2\",\"vekmod\",\"1001\",\"last\""), std::string::npos);
    // The header and the records "first", "nul" and "last". The long line, the NUL line and the
    // unclosed one make up the three that are left out.
    EXPECT_EQ(count_of(r.out, "\n"), 4u);
    ASSERT_FALSE(r.reasons().empty());
    // Just the start of the reason is compared; which record was first and why is left open here.
    const std::string said = "3 records of " + inst.path("hostile.csv") + " could not be read and were left out";
    EXPECT_EQ(r.reasons()[0].substr(0, said.size()), said);
}

namespace {

// ---- the round trip ----------------------------------------------------------

// Servers whose names hold quotes, commas and spaces: as vek.conf spells them
// and as they are.
const std::vector<std::pair<std::string, std::string>> ODD_SERVERS = {
    {"node &quot;one&quot;, east", "node \"one\", east"},
    {"b,2", "b,2"},
    {" c three ", " c three "},
};

// A server's place in ODD_SERVERS is its priority and also its index in SHIFTS, so the two lists
// must keep the same order and length. The spelling with XML entities goes into the configuration;
// the plain one is what the alerts carry.
std::string odd_conf()
{
    std::vector<Server> servers;
    for (size_t i = 0; i < ODD_SERVERS.size(); ++i)
        servers.push_back({ODD_SERVERS[i].first, static_cast<int>(i), ""});
    return conf_xml(servers, "  <alttrace><log><level>8</level></log></alttrace>\n");
}

// Bytes 0x01 to 0xFF, with the ones a csv reader or writer treats specially
// drawn more often than the others.
std::string random_text(std::mt19937 &rng, size_t max, bool carriage_returns = true)
{
    // A character that occurs more than once here is drawn more often: quotes, commas and CR LF
    // pairs come up most. NUL is not among them, since it would end a field and the text could not
    // come back whole.
    static const std::string special = "\"\",,\r\n\r\n\t \x01\x1b\x7f\x80\x9f\xff\xc3\xa9#";
    // Any length from 0 to max, both included.
    size_t len = rng() % (max + 1);
    std::string s;
    while (s.size() < len) {
        // One byte in three comes from the special list, the others from the range 1 to 255.
        if (rng() % 3 == 0)
            s += special[rng() % special.size()];
        else
            s += static_cast<char>(1 + rng() % 255);
        // The CR is replaced, not dropped, so the text keeps its length and the generator takes
        // the same steps with or without carriage returns.
        if (!carriage_returns && s.back() == '\r')
            s.back() = 'r';
    }
    return s.substr(0, max);
}

// Where two texts part, shown with the bytes around it escaped.
std::string where_they_differ(const std::string &a, const std::string &b)
{
    // Stops at the first byte that differs. If one text is the beginning of the other, it stops at
    // the length of the shorter one.
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    auto show = [at](const std::string &s) {
        std::string out;
        // Shows up to 40 bytes before the place and 40 from it on. The test on at keeps the
        // unsigned subtraction from wrapping round near the start of the text.
        for (size_t i = at > 40 ? at - 40 : 0; i < s.size() && i < at + 40; ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            char buf[8];
            // The backslash is escaped as well, so that \x0d in the message means the byte 0x0d
            // and not four characters of the text.
            snprintf(buf, sizeof buf, c >= 0x20 && c < 0x7f && c != '\\' ? "%c" : "\\x%02x", c);
            out += buf;
        }
        return out;
    };
    return "differ at byte " + std::to_string(at) + ":\n  " + show(a) + "\n  " + show(b);
}

// Milliseconds since the epoch as the export spells a time, in UTC: 1772323201500 gives
// "2026/03/01 00:00:01.500". The value must not be negative, or the remainder would print as a
// negative fraction.
std::string time_text(int64_t ms)
{
    time_t sec = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&sec, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// The corrections of the round trips, in milliseconds, and as -c spells them.
const std::vector<int64_t> SHIFTS = {0, 1500, -(9 * 3600000 + 4 * 60000)};
const char SHIFTS_TEXT[] = "0,+1500,-9h4m";

// count alerts with random fields and valid times, no two of which share a
// time, raw or corrected: among equal times of a file of unknown order the
// sort chooses no order.
std::vector<AlertRow> random_alerts(std::mt19937 &rng, size_t count, bool empty_messages,
                                    bool carriage_returns = true)
{
    const int64_t base = 1772323200000;  // 2026/03/01 00:00:00 UTC
    // Messages at the limits, used for the first rows so that they occur with any seed: empty, 511
    // bytes, lone separators, line ends inside a field, and 511 quotes, which become 1022 bytes
    // once doubled in csv.
    const std::vector<std::string> edge = {"", std::string(511, 'z'), std::string(511, '"'), "\r\n", "\n", ",",
                                           "\"", "a\r\nb\nc\rd", std::string(511, '\n')};
    // Both sets are needed. A srv alert at time t shifted by 1500 and an unshifted one at t + 1500
    // have different raw times but the same corrected one, and their order under -c would then be
    // open.
    std::set<int64_t> raw_used, corrected_used;
    std::vector<AlertRow> rows;
    while (rows.size() < count) {
        size_t server = rng() % ODD_SERVERS.size();
        // A moment within the 20 days after base, to the millisecond.
        int64_t raw = base + static_cast<int64_t>(rng() % (20LL * 86400000));
        // A clash is drawn again before anything is added, so the function still returns exactly
        // count rows.
        if (raw_used.count(raw) != 0 || corrected_used.count(raw + SHIFTS[server]) != 0)
            continue;
        raw_used.insert(raw);
        corrected_used.insert(raw + SHIFTS[server]);
        AlertRow row;
        row.server = ODD_SERVERS[server].second;
        row.time = time_text(raw);
        // The number of rows so far, not of draws, picks the edge message; a draw thrown away for
        // its time therefore costs no edge case.
        size_t n = rows.size();
        // About one message in eight may be up to 511 bytes long, the others up to 80, which keeps
        // the files small while still reaching the limit. The message ignores carriage_returns;
        // the flag is for the module and the event id.
        row.message = n < edge.size() ? edge[n] : random_text(rng, rng() % 8 == 0 ? 511 : 80);
        if (!empty_messages && row.message.empty())
            row.message = "m";
        row.type = std::to_string(1 + rng() % 3);
        row.module = random_text(rng, 31, carriage_returns);
        // Seven bytes is the longest event id that is kept, so none of these is cut on import.
        row.event_id = random_text(rng, 7, carriage_returns);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

// For any alerts, an export read back and exported again with the same -c is
// the same file, in both csv forms.
TEST(AlttraceImport, RoundTripOfAnyAlerts)
{
    VEK_NOT_UNDER_WINE("its random messages hold CR LF, which the tests cannot tell from a Windows record end once they read CR LF as LF");
    TempInstall inst;
    inst.write_conf(odd_conf());
    // The seed is fixed, so a failure comes back with the same alerts on the next run.
    std::mt19937 rng(21021);
    // 2000 alerts are more than the 1000 taken by default, which is why the runs below pass -m
    // max.
    add_alerts(inst, random_alerts(rng, 2000, true));

    // Four round trips over the same alerts: both csv forms, each with and without corrections.
    for (const char *format : {"csv", "csv2"}) {
        for (bool corrected : {false, true}) {
            SCOPED_TRACE(std::string(format) + (corrected ? " with -c" : " without -c"));
            std::vector<std::string> c;
            if (corrected)
                c = {"-c", SHIFTS_TEXT};
            std::vector<std::string> first = {"-m", "max", "--format", format, "-o", inst.path("a.csv")};
            first.insert(first.end(), c.begin(), c.end());
            RunResult a = alttrace(inst, first);
            ASSERT_EQ(a.exit_code, 0) << a.err;
            std::string exported = inst.read_file("a.csv");

            // The corrections are given again because the import goes by RawTime, which holds the
            // uncorrected time. Without them, Time would come out equal to RawTime and the second
            // file would differ.
            std::vector<std::string> again = {"-i",       inst.path("a.csv"), "-m", "max", "--format",
                                              format,     "-o",               inst.path("b.csv")};
            again.insert(again.end(), c.begin(), c.end());
            RunResult b = alttrace(inst, again);
            ASSERT_EQ(b.exit_code, 0) << b.err;
            // A single reason line also proves that no record was left out, no field was cut and
            // no hint about corrected times was given.
            EXPECT_EQ(b.reasons(), std::vector<std::string>{"2000 alerts written to " + inst.path("b.csv")});
            std::string back = inst.read_file("b.csv");
            // Compared with == and not EXPECT_EQ, so that a failure prints the bytes around the
            // first difference and not two whole files.
            EXPECT_TRUE(back == exported) << where_they_differ(exported, back);
        }
    }
    // The log covers all eight runs of the loops, since they share one installation.
    EXPECT_EQ(count_of(inst.log("alttrace"), "record not read"), 0u);
}

// An export saved again by Python's csv module (quotes only where needed,
// CR LF line ends) behind a byte-order mark reads back as the export did.
TEST(AlttraceImport, ResavedByPythonReadsBack)
{
    VEK_NOT_UNDER_WINE("the tests read the Windows CR LF as LF");
    TempInstall inst;
    inst.write_conf(odd_conf());
    std::mt19937 rng(4180);
    // A message left empty would be saved as an empty unquoted column,
    // which names no server; and in a file of CR LF lines a CR LF inside a
    // field reads as LF, so a module name or event id with one would come
    // back without its CR. A message has no CR: the export writes a space.
    add_alerts(inst, random_alerts(rng, 500, false, false));
    RunResult a = alttrace(inst, {"-m", "max", "-o", inst.path("a.csv")});
    ASSERT_EQ(a.exit_code, 0) << a.err;

    // Latin-1 maps each byte to one character and back, so bytes that are no valid UTF-8 pass
    // through unchanged, and newline='' stops Python from translating line ends inside fields.
    // With strict=True a malformed export raises an error, which makes this a check of the export
    // as well. The byte-order mark is written in binary first, and the rows are appended after it.
    const char resave[] = R"(
import csv, sys
with open(sys.argv[1], newline='', encoding='latin-1') as f:
    rows = list(csv.reader(f, strict=True))
with open(sys.argv[2], 'wb') as f:
    f.write(b'\xef\xbb\xbf')
with open(sys.argv[2], 'a', newline='', encoding='latin-1') as f:
    csv.writer(f).writerows(rows)
)";
    RunResult py = run(inst, "/usr/bin/python3", {"-c", resave, inst.path("a.csv"), inst.path("saved.csv")});
    // 127 is the customary status for a command that was not found, so the test is skipped where
    // there is no Python. Another failure of the script is an error.
    if (py.exit_code == 127)
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    ASSERT_EQ(py.exit_code, 0) << py.err;
    std::string saved = inst.read_file("saved.csv");
    // Makes sure that the saved file really is different, with CR LF line ends; otherwise the
    // comparison at the end would prove nothing new.
    ASSERT_NE(saved, inst.read_file("a.csv"));
    ASSERT_NE(saved.find("\r\n"), std::string::npos);

    RunResult b = alttrace(inst, {"-i", inst.path("saved.csv"), "-m", "max", "-o", inst.path("b.csv")});
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(b.reasons(), std::vector<std::string>{"500 alerts written to " + inst.path("b.csv")});
    std::string back = inst.read_file("b.csv");
    std::string exported = inst.read_file("a.csv");
    EXPECT_TRUE(back == exported) << where_they_differ(exported, back);
}

// In a csv2 file each record names its server. One whose server is not configured is left out, and
// the others are placed in the columns of the configuration. SRV2 finds srv2, so the case of a
// name does not matter.
TEST(AlttraceImport, Csv2TakesTheConfiguredServers)
{
    TempInstall inst;
    inst.write_conf(conf3());
    auto flat = [](int i, const std::string &server, const std::string &msg) {
        return "\"Warning\",\"" + time_of(i) + "\",\"" + time_of(i) + "\",\"" + server + "\",\"mod\",\"" +
               std::to_string(i) + "\",\"" + msg + "\"\n";
    };
    inst.write_file("in.csv", "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n" +
                                  flat(3, "srv3", "three") + flat(1, "srv1", "one") + flat(2, "node9", "unknown") +
                                  flat(4, "SRV2", ""));
    RunResult r = alttrace(inst, {"-i", inst.path("in.csv"), "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The csv columns are those of the configuration, by priority.
    auto line = [](int i, const std::string &columns) {
        return "\"Warning\",\"" + time_of(i) + "\",\"" + time_of(i) + "\",\"mod\",\"" + std::to_string(i) + "\"," +
               columns + "\n";
    };
    // All three configured servers get a column although the record for node9 is gone. The empty
    // message of SRV2 comes out as a quoted "", set apart from the bare columns of the servers
    // that have no alert on that line.
    EXPECT_EQ(r.out, header({"srv1", "srv2", "srv3"}) + line(1, "\"one\",,") + line(3, ",,\"three\"") +
                         line(4, ",\"\","));
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{
                               "1 record of " + inst.path("in.csv") +
                                   " could not be read and was left out; the first, on line 4: its server \"node9\" "
                                   "is not in the configuration (/root/server) (the trace log lists each)",
                               "3 alerts written to standard output"}));
    EXPECT_EQ(count_of(inst.log("alttrace"), "record not read. line_no: 4, reason: its server \"node9\""), 1u);
}

// An import of 20,000 records that cannot be read cannot wipe the trace
// log: it writes the first 100 of its lines about them and one count line,
// so that an earlier run's lines survive in the log and its one rotation
// (without the limit its 20,000 lines of some 500 bytes pushed them out).
// The run still names them all in its reason line.
TEST(AlttraceImport, TwentyThousandUnreadRecordsLeaveTheEarlierRunsLines)
{
    TempInstall inst;
    // The maximum is raised above the 20,001 records of the file, so that -m max reaches back to
    // its first record.
    inst.write_conf(conf3("  <webalert><main><alertlog><maxrecordcount>50000</maxrecordcount></alertlog></main>"
                          "</webalert>\n"));
    add_alerts(inst, {{"srv1", time_of(1), "earlier"}});
    // Leaves an output_path line in the log, the trace of an earlier run that is looked for at the
    // end.
    RunResult earlier = alttrace(inst, {"-o", inst.path("earlier-run.csv")});
    ASSERT_EQ(earlier.exit_code, 0) << earlier.err;

    std::string text = header({"srv1", "srv2"});
    const std::string filler(400, 'x');
    // Record i stands on line i + 2, and its number is part of the bad time, so that a log line
    // can be traced to its record. The filler makes the records long.
    for (int i = 0; i < 20000; ++i)
        text += record("not a time " + std::to_string(i), 0, 2, filler);
    // One readable record makes the run a success. With none it would end with 84, as
    // AFileWhoseRecordsAllFailToReadFails shows.
    text += record(time_of(2), 1, 2, "the one that can be read");
    inst.write_file("unread.csv", text);
    RunResult r = alttrace(inst, {"-i", inst.path("unread.csv"), "-m", "max", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.reasons().empty());
    EXPECT_EQ(r.reasons()[0].substr(0, 6), "20000 ") << r.reasons()[0];

    // The rotated log, if there is one, goes first, so the text is in the order it was written and
    // the counts hold whether or not a rotation took place.
    std::string log = inst.exists("log/alttrace.log.1") ? inst.read_file("log/alttrace.log.1") : "";
    log += inst.log("alttrace");
    EXPECT_EQ(count_of(log, "output_path            : " + inst.path("earlier-run.csv")), 1u);
    EXPECT_EQ(count_of(log, "record not read. line_no: "), 100u);
    EXPECT_EQ(count_of(log, "record not read. line_no: 101, reason: its RawTime \"not a time 99\""), 1u) << log;
    EXPECT_EQ(lines_with(log, "WARN altio_raw_alerts_get_from_csv (alttrace_log.cpp:").size(), 1u);
    // 20,000 less the 100 already written.
    EXPECT_EQ(count_of(log, "record not read: 19900 more lines of this kind left out"), 1u);
    EXPECT_NE(log.find("not_read: 20000"), std::string::npos);
    // Without the limit the lines would come to about 10 MB (20,000 of some 500 bytes); here the
    // whole log, both runs included, stays under 200,000 bytes.
    EXPECT_LT(log.size(), 200000u);
}

// Each record that cannot be read is logged; the run says how many, where
// the first is and why, and succeeds with the others.
TEST(AlttraceImport, UnreadRecordsAreCountedAndNamed)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::string text = header({"srv1", "srv2"}) + record(time_of(1), 0, 2, "ok") +
                       record("2026/02/30 10:00", 1, 2, "short time") + record(time_of(2), -1, 2, "") +
                       "\"Error\",\"" + time_of(3) + "\",\"" + time_of(3) + "\",\"m\",\"3\",\"a\",\"b\"\n" +
                       record(time_of(4), 1, 2, std::string(600, 'x'), "Information", "123456789") +
                       record(time_of(5), 1, 2, "", "Error");
    inst.write_file("in.csv", text);
    RunResult r = alttrace(inst, {"-i", inst.path("in.csv"), "-o", inst.path("out.csv")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.fixed_err(), "Command succeeded.\n");
    EXPECT_EQ(r.reasons(),
              (std::vector<std::string>{
                  "3 records of " + inst.path("in.csv") +
                      " could not be read and were left out; the first, on line 3: its RawTime \"2026/02/30 10:00\" "
                      "is no valid time (the trace log lists each)",
                  "1 record of " + inst.path("in.csv") +
                      " had a field longer than its place, cut to fit; the first, on line 6: its EventID holds 9 "
                      "bytes, 7 are kept",
                  "3 alerts written to " + inst.path("out.csv")}));
    std::string log = inst.log("alttrace");
    EXPECT_EQ(count_of(log, "record not read."), 3u);
    EXPECT_EQ(count_of(log, "record not read. line_no: 4, reason: no message column is filled"), 1u);
    EXPECT_EQ(count_of(log, "record not read. line_no: 5, reason: 2 message columns are filled"), 1u);
    EXPECT_EQ(count_of(log, "field cut. line_no: 6, field: message, length: 600, kept: 511"), 1u);
    // The alert with an empty message is an alert.
    EXPECT_NE(inst.read_file("out.csv").find("\"Error\",\"" + time_of(5) + "\",\"" + time_of(5) +
                                             "\",\"vekmod\",\"1001\",,\"\"\n"),
              std::string::npos);
}

// A NUL byte ends its field: the alert keeps the text before it, and the run
// says so as it says of a field cut to its place; both kinds in one file
// are told apart.
TEST(AlttraceImport, NulBytesAreSaidAsCutFields)
{
    TempInstall inst;
    inst.write_conf(conf3());
    // Built by count, because a NUL written inside a literal would end the string at that point.
    const std::string nul(1, '\0');
    inst.write_file("nul-bytes.csv", header({"srv1", "srv2"}) + record(time_of(1), 0, 2, "disk" + nul + " failed") +
                                   record(time_of(2), 1, 2, "ok", "Warning" + nul + "x"));
    RunResult r = alttrace(inst, {"-i", inst.path("nul-bytes.csv"), "--format", "csv2", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(",\"srv1\",\"vekmod\",\"1001\",\"disk\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Warning\",\"" + time_of(2)), std::string::npos) << r.out;
    // Both fields fit their places, so the NUL is the sole cause of the cut. "disk", the NUL and "
    // failed" make the 12 bytes, of which 4 are kept; the Type in the second record keeps 7 of its
    // 9.
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{
                               "2 records of " + inst.path("nul-bytes.csv") +
                                   " had a field with a NUL byte, which ends a text, and kept the field up to it; the "
                                   "first, on line 2: its message has a NUL byte after 4 of its 12 bytes, and is kept "
                                   "up to it",
                               "2 alerts written to standard output"}));
    std::string log = inst.log("alttrace");
    EXPECT_EQ(count_of(log, "field cut. line_no: 2, field: message, length: 12, kept: 4, reason: NUL byte"), 1u);
    EXPECT_EQ(count_of(log, "field cut. line_no: 3, field: Type, length: 9, kept: 7, reason: NUL byte"), 1u);

    // One record is cut by a NUL and the other for its 600 bytes. The run then gives a single
    // reason for both, in which "1 of them" is the one with the NUL.
    inst.write_file("both.csv", header({"srv1", "srv2"}) + record(time_of(1), 0, 2, "disk" + nul + " failed") +
                                    record(time_of(2), 1, 2, std::string(600, 'x')));
    r = alttrace(inst, {"-i", inst.path("both.csv"), "-o", inst.path("out.csv")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(r.reasons().empty());
    EXPECT_EQ(r.reasons()[0], "2 records of " + inst.path("both.csv") +
                                  " had a field cut: longer than its place, cut to fit, or with a NUL byte, which ends "
                                  "a text, kept up to it (1 of them); the first, on line 2: its message has a NUL "
                                  "byte after 4 of its 12 bytes, and is kept up to it");
}

// A file written with -c and read without it: the run says so, and names
// the -c that lists the alerts at the file's times again.
TEST(AlttraceImport, CorrectedFileReadWithoutCorrections)
{
    TempInstall inst;
    inst.write_conf(conf3());
    // Ten alerts for each of the three servers, seven seconds apart, so the correction of each
    // server can be worked out from several records that agree.
    std::vector<AlertRow> rows;
    for (int i = 0; i < 30; ++i)
        rows.push_back({"srv" + std::to_string(1 + i % 3), time_of(1000 + i * 7), "alert " + std::to_string(i)});
    add_alerts(inst, rows);
    RunResult a = alttrace(inst, {"-c", "0,+1500,-9h4m", "-o", inst.path("a.csv")});
    ASSERT_EQ(a.exit_code, 0) << a.err;

    RunResult plain = alttrace(inst, {"-i", inst.path("a.csv"), "-o", inst.path("plain.csv")});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    ASSERT_EQ(plain.reasons().size(), 2u);
    // The advice is worked out from the file alone, by comparing Time with RawTime for each
    // server. It spells the correction in units, so the +1500 given above comes back as +1s500ms.
    EXPECT_EQ(plain.reasons()[0], inst.path("a.csv") +
                                      " holds corrected times (its Time column differs from RawTime); without -c its "
                                      "alerts are listed by RawTime, and -c 0,+1s500ms,-9h4m lists them as it shows "
                                      "them");
    // Following the advice gives the file back.
    RunResult back = alttrace(inst, {"-i", inst.path("a.csv"), "-c", "0,+1s500ms,-9h4m", "-o", inst.path("b.csv")});
    ASSERT_EQ(back.exit_code, 0) << back.err;
    // With the right corrections the hint is gone and the line about the alerts written is left.
    EXPECT_EQ(back.reasons().size(), 1u);
    EXPECT_EQ(inst.read_file("b.csv"), inst.read_file("a.csv"));

    // Written in a zone per server across New York's spring change: no one
    // correction per server gives its times.
    TempInstall zoned;
    // An installation of its own, so that the alerts added above do not take part in the zoned
    // export.
    zoned.write_conf(conf3());
    std::vector<AlertRow> spring;
    for (int h = 0; h < 6; ++h)
        for (const char *server : {"srv1", "srv2", "srv3"})
            spring.push_back({server, "2026/03/08 0" + std::to_string(h) + ":30:00.000", "around the change"});
    add_alerts(zoned, spring);
    RunResult z = alttrace(zoned, {"-c", "0,+1h,0", "--timezone", "UTC America/New_York Asia/Tokyo", "-o",
                                   zoned.path("z.csv")});
    ASSERT_EQ(z.exit_code, 0) << z.err;
    RunResult zr = alttrace(zoned, {"-i", zoned.path("z.csv"), "-o", zoned.path("zr.csv")});
    ASSERT_EQ(zr.exit_code, 0) << zr.err;
    ASSERT_EQ(zr.reasons().size(), 2u);
    // Parts of the reason are looked for, not the whole: that no correction per server fits, and
    // that --timezone is named.
    EXPECT_NE(zr.reasons()[0].find("that no correction per server gives: it was written with time zones"),
              std::string::npos)
        << zr.reasons()[0];
    EXPECT_NE(zr.reasons()[0].find("--timezone"), std::string::npos);

    // A file whose Time is its RawTime says nothing of corrections.
    RunResult same = alttrace(inst, {"-i", inst.path("plain.csv"), "-o", inst.path("same.csv")});
    ASSERT_EQ(same.exit_code, 0) << same.err;
    EXPECT_EQ(same.reasons().size(), 1u);
}

namespace {

// time_of(i) as a spreadsheet or Python writes it again: dashes, and the
// seconds bare, with a "T" and six digits of fraction, or with an offset.
std::string resaved_time_of(int i)
{
    // For i = 7 this gives "2026-03-01T00:00:07.000000", for 8 "2026-03-01T00:00:08.000Z" and for
    // 9 "2026-03-01 00:00:09". The last form drops the fraction, which loses nothing because
    // time_of() has zero milliseconds.
    std::string t = time_of(i);
    t[4] = '-';
    t[7] = '-';
    switch (i % 3) {
    case 0: return t.substr(0, 19);
    case 1: return t.substr(0, 10) + "T" + t.substr(11) + "000";
    default: return t.substr(0, 10) + "T" + t.substr(11) + "Z";
    }
}

}  // namespace

// An export opened and saved again by a spreadsheet or by Python reads back
// as the export itself: RawTime in the export's form, the same order.
TEST(AlttraceImport, TimesAsSpreadsheetsSaveThemReadBack)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::string exported = header({"srv1", "srv2"});
    std::string saved = header({"srv1", "srv2"});
    // The two texts differ in nothing but the spelling of the times. Multiplying by 7 keeps the
    // remainder by 3, so each of the three spellings is used for ten records.
    for (int i = 1; i <= 30; ++i) {
        exported += record(time_of(i * 7), i % 2, 2, "alert " + std::to_string(i));
        saved += record(resaved_time_of(i * 7), i % 2, 2, "alert " + std::to_string(i));
    }
    inst.write_file("saved.csv", saved);
    RunResult r = alttrace(inst, {"-i", inst.path("saved.csv"), "-o", inst.path("back.csv")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.fixed_err(), "Command succeeded.\n");
    // The one reason shows that no time was refused and that the change of spelling was not taken
    // for a correction.
    EXPECT_EQ(r.reasons(), std::vector<std::string>{"30 alerts written to " + inst.path("back.csv")});
    std::string back = inst.read_file("back.csv");
    // The import gives the times back in the export's own form, so the result is compared with the
    // text built by hand, not with the saved file.
    EXPECT_TRUE(back == exported) << where_they_differ(exported, back);
}

// A file that holds records none of which can be read fails as a file that
// cannot be imported, and writes nothing; a file with no records, or with
// some that can be read, is a success.
TEST(AlttraceImport, AFileWhoseRecordsAllFailToReadFails)
{
    // Day before month, as a spreadsheet in a European locale saves it.
    auto day_first = [](int i) {
        // Day 3 in this form is "04.04.2026 00:03". The day stays between 1 and 28 and the month
        // between 1 and 12, so each is a date that exists; what makes it unreadable is that its
        // order is not known.
        char buf[32];
        snprintf(buf, sizeof buf, "%02d.%02d.2026 %02d:%02d", 1 + i % 28, 1 + i % 12, i / 60 % 24, i % 60);
        return std::string(buf);
    };
    std::string all_day_first = header({"srv1", "srv2"});
    for (int i = 0; i < 312; ++i)
        all_day_first += record(day_first(i), i % 2, 2, "alert " + std::to_string(i));
    std::string readable_then_not = header({"srv1", "srv2"}) + record(time_of(1), 0, 2, "readable");
    for (int i = 0; i < 8; ++i)
        readable_then_not += record(day_first(i), 1, 2, "not");
    // Two message columns are filled, the first with a quoted empty text.
    // AQuotedEmptyColumnBesideTextIsAColumn uses the same record next to a good one, where the run
    // succeeds.
    const std::string quoted_empty_beside_text =
        "\"Error\",\"\",\"2024/03/10 00:19:27.478\",\"m\",\"1\",\"\",\"c\"\n";

    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> reasons;  // "FILE" stands for the input's path, "OUT" for the output
    } cases[] = {
        {"312 records, all day first", all_day_first, {}, 84,
         {"none of the 312 records of FILE could be read; the first, on line 2: date order unknown (the trace log "
          "lists each)"}},
        {"one record, day first", header({"srv1", "srv2"}) + record(day_first(3), 0, 2, "x"), {}, 84,
         {"the one record of FILE could not be read; on line 2: date order unknown"}},
        {"two servers named by one record", header({"srv1", "srv2"}) + quoted_empty_beside_text, {}, 84,
         {"the one record of FILE could not be read; on line 2: 2 message columns are filled, so its server is "
          "not known"}},
        {"the last records, those -m reads", readable_then_not, {"-m", "5"}, 84,
         {"none of the last 5 records of FILE, those -m reads, could be read; the first, on line 6: date order "
          "unknown (the trace log lists each)"}},
        {"the header alone", header({"srv1", "srv2"}), {}, 0, {"0 alerts written to OUT"}},
        {"one record readable", readable_then_not, {}, 0,
         {"8 records of FILE could not be read and were left out; the first, on line 3: date order unknown (the "
          "trace log lists each)",
          "1 alert written to OUT"}},
    };
    for (const auto &c : cases) {
        // Each case runs with both kinds of output, since a failed run must neither print anything
        // nor touch the output file.
        for (bool print : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (print ? ", --print" : ", -o"));
            TempInstall inst;
            inst.write_conf(conf3());
            inst.write_file("in.csv", c.text);
            inst.write_file("out.csv", "keep me");
            std::vector<std::string> args = {"-i", inst.path("in.csv")};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (print) {
                args.push_back("--print");
            } else {
                args.push_back("-o");
                args.push_back(inst.path("out.csv"));
            }
            RunResult r = alttrace(inst, args);
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
            EXPECT_EQ(r.fixed_err(), c.exit_code == 0 ? "Command succeeded.\n" : INPUTFILE_ERROR);
            std::vector<std::string> want;
            // Taken as a copy, because the placeholders are replaced in it and the case is used
            // again for the second kind of output.
            for (std::string line : c.reasons) {
                // What "OUT" becomes depends on the kind of output: the run names standard output
                // in words and a file by its path. A placeholder that a line does not hold is
                // passed over.
                for (auto [name, value] : {std::pair<std::string, std::string>{"FILE", inst.path("in.csv")},
                                           {"OUT", print ? "standard output" : inst.path("out.csv")}})
                    if (size_t at = line.find(name); at != std::string::npos)
                        line.replace(at, name.size(), value);
                want.push_back(line);
            }
            EXPECT_EQ(r.reasons(), want);
            std::string log = inst.log("alttrace");
            // On failure nothing reaches standard output, the old content of out.csv stays, and
            // the log says once that no record could be read.
            if (c.exit_code == 84) {
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(inst.read_file("out.csv"), "keep me");
                EXPECT_EQ(count_of(log, "no record could be read. path: " + inst.path("in.csv")), 1u) << log;
            } else if (print) {
                // A success writes at least the header, even when the input holds no records at
                // all.
                EXPECT_EQ(r.out.substr(0, HEADER_FIXED.size()), HEADER_FIXED);
            } else {
                EXPECT_EQ(inst.read_file("out.csv").substr(0, HEADER_FIXED.size()), HEADER_FIXED);
            }
        }
    }
}

// A quoted empty message column beside one with text names two servers:
// the record is left out, not read as the other column's alert.
TEST(AlttraceImport, AQuotedEmptyColumnBesideTextIsAColumn)
{
    TempInstall inst;
    inst.write_conf(conf3());
    inst.write_file("in.csv", header({"srv1", "srv2"}) + record("2024/03/10 00:19:26.000", 0, 2, "kept") +
                                  "\"Error\",\"\",\"2024/03/10 00:19:27.478\",\"m\",\"1\",\"\",\"c\"\n");
    RunResult r = alttrace(inst, {"-i", inst.path("in.csv"), "--print", "--format", "csv2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"
                     "\"Information\",\"2024/03/10 00:19:26.000\",\"2024/03/10 00:19:26.000\",\"srv1\",\"vekmod\","
                     "\"1001\",\"kept\"\n");
    EXPECT_EQ(r.reasons(), (std::vector<std::string>{
                               "1 record of " + inst.path("in.csv") +
                                   " could not be read and was left out; the first, on line 3: 2 message columns "
                                   "are filled, so its server is not known (the trace log lists each)",
                               "1 alert written to standard output"}));
}
