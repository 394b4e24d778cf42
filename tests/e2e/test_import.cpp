// vekalttrace -i: exports read back as input, refused files with their exit
// codes and trace-log lines, and hostile files that must not break a run.

#include <gtest/gtest.h>

#include "testenv.h"

using namespace vektest;

namespace {

const std::string HEADER_FIXED = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"";
const std::string GETALERT_ERROR = "Failed to get alert logs.\n";
const std::string INPUTFILE_ERROR = "Failed to import the file.\n";

std::string conf3(const std::string &extra = "")
{
    return conf_xml({{"srv1", 0, ""}, {"srv2", 1, ""}, {"srv3", 2, ""}},
                    "  <alttrace><log><level>16</level></log><apito>1</apito>"
                    "<alert><retry>0</retry><interval>10</interval></alert></alttrace>\n" +
                        extra);
}

std::string header(const std::vector<std::string> &servers)
{
    std::string h = HEADER_FIXED;
    for (const auto &s : servers)
        h += ",\"Message:" + s + "\"";
    return h + "\n";
}

std::string time_of(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "2026/03/01 %02d:%02d:%02d.000", i / 3600, (i / 60) % 60, i % 60);
    return buf;
}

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

RunResult alttrace(const TempInstall &inst, const std::vector<std::string> &args)
{
    RunOptions opts;
    opts.env = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    return run(inst, "vekalttrace", args, opts);
}

}  // namespace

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
    ASSERT_EQ(count_of(exported, "\n"), 6u) << exported;

    RunResult second = alttrace(inst, {"-i", inst.path("first.csv"), "-o", inst.path("second.csv")});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.fixed_err(), "Command succeeded.\n");
    EXPECT_EQ(inst.read_file("second.csv"), exported);
    EXPECT_EQ(count_of(inst.log("alttrace"),
                       "csv_record_num: 5, required_alert_num: 1000, actual_alert_num: 5, skip_num: 0"),
              1u);
}

TEST(AlttraceImport, ServerColumnsFollowTheFileNotTheConfiguration)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::string lf = "# written elsewhere\n" + header({"srv3", "srvX"}) + record(time_of(2), 1, 2, "from x") +
                     record(time_of(1), 0, 2, "from three");
    // A file from a Windows server: every line ends in CR LF.
    std::string text;
    for (char c : lf)
        text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    inst.write_file("in.csv", text);

    RunResult r = alttrace(inst, {"-i", inst.path("in.csv"), "--print", "--format", "csv2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"
                     "\"Information\",\"" +
                         time_of(1) + "\",\"" + time_of(1) +
                         "\",\"srv3\",\"vekmod\",\"1001\",\"from three\"\n"
                         "\"Information\",\"" +
                         time_of(2) + "\",\"" + time_of(2) + "\",\"srvX\",\"vekmod\",\"1001\",\"from x\"\n");
}

TEST(AlttraceImport, KeepsTheLastRecordsPastTheMaximum)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::string text = header({"srv1", "srv2"});
    for (int i = 1; i <= 1500; ++i)
        text += record(time_of(i), i % 2, 2, "alert " + std::to_string(i));
    inst.write_file("many.csv", text);

    RunResult r = alttrace(inst, {"-i", inst.path("many.csv"), "-m", "1000", "--print"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count_of(r.out, "\n"), 1001u);
    EXPECT_EQ(r.out.find("\"alert 500\""), std::string::npos);
    EXPECT_NE(r.out.find(record(time_of(501), 1, 2, "alert 501")), std::string::npos);
    EXPECT_NE(r.out.find(record(time_of(1500), 0, 2, "alert 1500")), std::string::npos);
    EXPECT_EQ(
        count_of(inst.log("alttrace"),
                 "csv_record_num: 1500, required_alert_num: 1000, actual_alert_num: 1000, skip_num: 500"),
        1u);
}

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
        {"csv2 file",
         "\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n"
         "\"Error\",\"" +
             t + "\",\"" + t + "\",\"srv1\",\"m\",\"1\",\"x\"\n",
         82, GETALERT_ERROR, "unsupported file specified"},
        {"tsv file",
         "Type\tTime\tRawTime\tModuleName\tEventID\tMessage:srv1\nError\t" + t + "\t" + t + "\tm\t1\tx\n", 82,
         GETALERT_ERROR, "unsupported file specified"},
        {"json file",
         "{\"Type\":\"Error\",\"Time\":\"" + t + "\",\"RawTime\":\"" + t +
             "\",\"ServerName\":\"srv1\",\"ModuleName\":\"m\",\"EventID\":\"1\",\"Message\":\"x\"}\n",
         82, GETALERT_ERROR, "unsupported file specified"},
        {"byte-order mark", "\xEF\xBB\xBF" + header({"srv1"}) + record(t, 0, 1, "x"), 82, GETALERT_ERROR,
         "unsupported file specified"},
        {"header on line 12", comments + header({"srv1"}) + record(t, 0, 1, "x"), 84, INPUTFILE_ERROR,
         "server_names_create_from_csv("},
        {"more columns than servers allowed", header({"a", "b", "c"}) + record(t, 0, 3, "x"), 84,
         INPUTFILE_ERROR, "too much token. token_count: 3, max_server_count: 2, line: " + HEADER_FIXED},
        {"missing file", "", 84, INPUTFILE_ERROR, ") failed(2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempInstall inst;
        inst.write_conf(conf3("  <all><num><server>2</server></num></all>\n"));
        if (!c.text.empty())
            inst.write_file("in.csv", c.text);
        inst.write_file("out.csv", "keep me");
        RunResult r = alttrace(inst, {"-i", inst.path("in.csv"), "-o", inst.path("out.csv")});
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.fixed_err(), c.message);
        std::string log = inst.log("alttrace");
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        EXPECT_EQ(inst.read_file("out.csv"), "keep me");
    }
}

TEST(AlttraceImport, HostileLinesDoNotBreakTheRun)
{
    TempInstall inst;
    inst.write_conf(conf3());
    std::string huge(1 << 20, 'q');
    for (size_t i = 5000; i < huge.size(); i += 9000)
        huge.replace(i, 3, "\",\"");
    std::string text = header({"srv1", "srv2"});
    text += record(time_of(1), 0, 2, "first");
    text += huge + "\n";
    text += "\"Error\",\"" + time_of(2) + "\",\"" + time_of(2) + "\",\"m\",\"2\"," +
            std::string("\"nul\0byte\"\n", 11);
    text.append(std::string(5000, '\0') + "\n");
    text += "\"Error\",\"" + time_of(3) + "\",\"" + time_of(3) + "\",\"m\",\"3\",,\"never closed, at all\n";
    text += record(time_of(4), 1, 2, "last");
    inst.write_file("hostile.csv", text);

    RunResult r = alttrace(inst, {"-i", inst.path("hostile.csv"), "--print", "--format", "csv2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"srv1\",\"vekmod\",\"1001\",\"first\""), std::string::npos);
    EXPECT_NE(r.out.find("\"srv1\",\"m\",\"2\",\"nul\""), std::string::npos);
    EXPECT_NE(r.out.find("\"srv2\",\"m\",\"3\",\"never closed, at all\""), std::string::npos);
    EXPECT_NE(r.out.find("\"srv2\",\"vekmod\",\"1001\",\"last\""), std::string::npos);
}
