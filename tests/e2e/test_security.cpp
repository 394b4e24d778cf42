// What a hostile user or hostile input can do to the two commands: a user who
// is not the administrator is refused before anything is touched, the files
// that hold the commands' state are owner-only and never reached through a
// planted link, an export never writes through a link another user planted,
// a clock answer counts only when it is signed with the cluster key for the
// request it answers, and values from the command line, files and the
// configuration never act as a format, a shell command or a path that leaves
// the installation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apid_fixture.h"
#include "base/base_time.h"
#include "testenv.h"
#include "testfs.h"
#include "vekutil.h"

using namespace vektest;

namespace {

const std::string INIT_ERROR = "Initialization error.\nCheck if memory or OS resources are sufficient.\n";
const std::string INTERNAL_ALT = "Internal error. Check if memory or OS resources are sufficient.\n";
const std::string INTERNAL_NP = "Internal error. Check if memory or OS resources are sufficient.\n\n";

std::string conf_ab(const std::string &extra = "")
{
    return conf_xml({{"a", 0, ""}, {"b", 1, ""}},
                    "  <alttrace><log><level>16</level></log><apito>1</apito>"
                    "<alert><retry>0</retry><interval>0</interval></alert></alttrace>\n"
                    "  <npsimu><log><level>16</level></log><retry><nmnotice>0</nmnotice></retry></npsimu>\n" +
                        extra);
}

// A directory outside every installation, removed at the end of the test.
struct Outside {
    std::string dir;
    Outside()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "reliab-outside.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
    }
    ~Outside() { std::filesystem::remove_all(dir); }
    std::string path(const std::string &rel) const { return dir + "/" + rel; }
};

RunOptions nobody()
{
    RunOptions o;
    o.as_nobody = true;
    o.env = {{"TZ", "UTC"}};
    return o;
}

// Drops this (forked) process to uid and gid 65534; false when it cannot.
bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

const std::string GETTMCORR = "Failed to get data for time correction.\n";

// Two servers whose API daemons run, srv1 the local one; srv2's daemon is the
// one the attacks replace.
struct TwoServers {
    TempInstall inst;
    std::map<std::string, std::string> env = {{"TZ", "UTC"}, {"VEK_HOSTNAME", "srv1"}};
    ApiDaemon d1{inst, "srv1", 0, env};
    ApiDaemon d2{inst, "srv2", 0, env};
    TwoServers()
    {
        inst.write_conf(conf_xml({{"srv1", 0, d1.address()}, {"srv2", 1, d2.address()}},
                                 "  <alttrace><log><level>16</level></log><apito>2</apito>"
                                 "<alert><retry>0</retry><interval>0</interval></alert></alttrace>\n"));
        add_alerts(inst, {{"srv1", "2026/03/01 10:00:00.000", "one"}, {"srv2", "2026/03/01 10:00:01.000", "two"}});
    }
    RunResult correct_now(const std::string &out_file)
    {
        RunOptions o;
        o.env = env;
        o.timeout_sec = 60;
        return run(inst, "vekalttrace", {"-c", "now", "-o", out_file}, o);
    }
};

// A clock answer 12 hours ahead of now for srv2, as an attacker would send
// it, with the MAC field filled by whoever makes it.
std::string shifted_time()
{
    char t[BASE_TIME_STR_SIZE];
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    vekapi_format_clock(t, sizeof t, now, 12LL * 3600 * 1000);
    return t;
}

}  // namespace

// uid 65534 gets no further than the administrator check. Where it cannot
// even open the trace log (a root-owned log directory, the normal case)
// vekalttrace stops one step earlier, at the trace log; either way not one
// file of the installation or outside it is created, read into an export
// or changed.
TEST(Security, NonAdministratorIsRefusedBeforeAnythingIsTouched)
{
    VEK_LINUX_ONLY("uid 65534");
    TempInstall inst;
    inst.write_conf(conf_ab());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "secret"}});
    Outside out;
    inst.write_file("in.csv", "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:a\"\n");
    chmod(inst.path("in.csv").c_str(), 0644);
    chmod(out.dir.c_str(), 0777);

    // The help aside, which any user may read and which touches nothing.
    const std::vector<std::vector<std::string>> alttrace_args = {
        {}, {"-x", "-h"}, {"--print"}, {"-o", out.path("x.csv")}, {"-i", inst.path("in.csv"), "--print"},
        {"-c", "now"}};
    const std::vector<std::vector<std::string>> npsimu_args = {{"-v"}, {"-s", "a"}, {"-t"}, {"-h", "-v"}, {"-x"}};

    struct Layout {
        const char *what;
        mode_t log_mode;
        int alttrace_exit;
        std::string alttrace_err;
    } layouts[] = {
        {"root-owned log directory", 0755, 2, "Log in as Administrator.\n"},
        {"log directory writable by all", 0777, 2, "Log in as Administrator.\n"},
    };
    for (const auto &l : layouts) {
        chmod(inst.path("log").c_str(), l.log_mode);
        auto before = snapshot(inst.root());
        for (const auto &args : alttrace_args) {
            RunResult r = run(inst, "vekalttrace", args, nobody());
            EXPECT_EQ(r.exit_code, l.alttrace_exit) << l.what << " " << (args.empty() ? "" : args[0]);
            EXPECT_EQ(r.fixed_err(), l.alttrace_err) << l.what;
            EXPECT_EQ(r.out, "") << l.what;
        }
        for (const auto &args : npsimu_args) {
            RunResult r = run(inst, "veknpsimu", args, nobody());
            EXPECT_EQ(r.exit_code, 1) << l.what << " " << args[0];
            EXPECT_EQ(r.fixed_err(), "Log in as Administrator.\n\n") << l.what;
            EXPECT_EQ(r.out, "") << l.what;
        }
        for (const char *program : {"vekalttrace", "veknpsimu"}) {
            RunResult r = run(inst, program, {"-h"}, nobody());
            EXPECT_EQ(r.exit_code, 0) << l.what << " " << program;
            EXPECT_NE(r.out.find("Usage:"), std::string::npos) << program;
        }
        // Only the trace logs themselves may appear, and only where the
        // unprivileged user may write them.
        for (const auto &change : changes(before, snapshot(inst.root())))
            EXPECT_TRUE(l.log_mode == 0777 && change.rfind("+log/", 0) == 0) << l.what << ": " << change;
        EXPECT_TRUE(std::filesystem::is_empty(out.dir)) << l.what;
        std::filesystem::remove_all(inst.path("log"));
        std::filesystem::create_directory(inst.path("log"));
    }
}

// The files that hold the commands' state are created owner-only whatever
// the umask: the guards' lock files, the node manager's shared memory and
// the registry value.
TEST(Security, StateFilesAreOwnerOnly)
{
    VEK_LINUX_ONLY("file modes");
    TempInstall inst;
    inst.write_conf(conf_ab());
    {
        vektest::ScopedUmask open_umask(0);
        ASSERT_EQ(run(inst, "vekalttrace", {"--print"}).exit_code, 0);
        run(inst, "veknpsimu", {"-s", "b"});  // 255 without a node manager; the state is written
    }
    struct Case {
        const char *path;
        int mode;
    } cases[] = {
        {"run/lock/VEKALTTRACE_MUTEX.lock", 0600}, {"run/lock/VEKALTTRACE_MUTEX.create", 0600},
        {"run/lock/u0", 0700},                     {"run/lock/u0/MUTEX_NPSIMU.lock", 0600},
        {"run/lock/u0/MUTEX_NPSIMU.create", 0600}, {"run/shmnm", 0600},
        {"registry/cluster/npsimu", 0600},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mode_of(inst.path(c.path)), c.mode) << c.path;
    EXPECT_EQ(inst.read_file("registry/cluster/npsimu"), "1 2 0 1");
}

// A link planted where a state file belongs is never followed: the command
// refuses it (or, for the registry, replaces the link itself), and what it
// points to stays as it was.
TEST(Security, PlantedLinksAreNotFollowed)
{
    VEK_LINUX_ONLY("symbolic links planted by another uid");
    struct Case {
        const char *what;
        const char *link;     // path in the installation
        bool to_directory;    // the link points to a directory, else to a file
        const char *program;
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {"guard lock of vekalttrace", "run/lock/VEKALTTRACE_MUTEX.lock", false, "vekalttrace", {"--print"}, 255,
         INTERNAL_ALT},
        {"guard creation lock", "run/lock/VEKALTTRACE_MUTEX.create", false, "vekalttrace", {"--print"}, 255,
         INTERNAL_ALT},
        {"lock directory", "run/lock", true, "vekalttrace", {"--print"}, 255, INTERNAL_ALT},
        {"guard lock of veknpsimu", "run/lock/u0/MUTEX_NPSIMU.lock", false, "veknpsimu", {"-v"}, 80, INTERNAL_NP},
        {"per-user lock directory", "run/lock/u0", true, "veknpsimu", {"-v"}, 80, INTERNAL_NP},
        {"shared memory", "run/shmnm", false, "veknpsimu", {"-v"}, 255, INTERNAL_NP},
        {"registry section", "registry/cluster", true, "veknpsimu", {"-s", "a"}, 255, INTERNAL_NP},
        {"registry directory", "registry", true, "veknpsimu", {"-s", "a"}, 255, INTERNAL_NP},
        {"trace log of vekalttrace", "log/alttrace.log", false, "vekalttrace", {"--print"}, 80, INIT_ERROR},
    };
    for (const auto &c : cases) {
        TempInstall inst;
        inst.write_conf(conf_ab());
        Outside out;
        std::string target = out.path(c.to_directory ? "dir" : "file");
        if (c.to_directory)
            std::filesystem::create_directory(target);
        else
            std::ofstream(target) << "precious\n";
        std::filesystem::path link = inst.path(c.link);
        std::filesystem::remove_all(link);
        std::filesystem::create_directories(link.parent_path());
        if (link.parent_path().filename() == "u0")
            chmod(link.parent_path().c_str(), 0700);  // as veknpsimu itself makes it
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << c.what;
        auto outside_before = snapshot(out.dir);

        RunResult r = run(inst, c.program, c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.err;
        // The fixed message as scripts read it; the lines that say why follow.
        EXPECT_EQ(split_reasons(r.err, c.program).fixed, c.err) << c.what;
        EXPECT_TRUE(changes(outside_before, snapshot(out.dir)).empty()) << c.what;
        EXPECT_EQ(mode_of(link) >= 0 && std::filesystem::is_symlink(link), true) << c.what;
    }
}

// A link in place of the registry value is replaced as a whole, never
// written through; the value is then a plain owner-only file. veknpsimu's
// trace log is not followed either, and the command runs on without it.
TEST(Security, RegistryValueAndNpsimuLogLinksAreReplacedOrIgnored)
{
    VEK_LINUX_ONLY("symbolic links and modes");
    TempInstall inst;
    inst.write_conf(conf_ab());
    Outside out;
    std::ofstream(out.path("value")) << "precious\n";
    std::ofstream(out.path("log")) << "precious\n";
    std::filesystem::create_directories(inst.path("registry/cluster"));
    ASSERT_EQ(symlink(out.path("value").c_str(), inst.path("registry/cluster/npsimu").c_str()), 0);
    ASSERT_EQ(symlink(out.path("log").c_str(), inst.path("log/npsimu.log").c_str()), 0);

    RunResult r = run(inst, "veknpsimu", {"-s", "a"});
    EXPECT_EQ(r.exit_code, 255);  // no node manager to notify; the state is written
    EXPECT_FALSE(std::filesystem::is_symlink(inst.path("registry/cluster/npsimu")));
    EXPECT_EQ(inst.read_file("registry/cluster/npsimu"), "1 2 1 0");
    EXPECT_EQ(mode_of(inst.path("registry/cluster/npsimu")), 0600);
    r = run(inst, "veknpsimu", {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ENABLE\n  a (priority:0) : NP\n  b (priority:1) : NORMAL\n");
    EXPECT_EQ(read_path(out.path("value")), "precious\n");
    EXPECT_EQ(read_path(out.path("log")), "precious\n");
    EXPECT_TRUE(std::filesystem::is_symlink(inst.path("log/npsimu.log")));
}

// printf conversions in every outside value (configuration, alert
// log, command line, file names) come out as literal text: in the export,
// in the listing and in the trace log, with no crash.
TEST(Security, FormatConversionsInValuesAreLiteral)
{
    const std::string fmt = "%n%s%s%x%p%08x";
    TempInstall inst;
    inst.write_conf(conf_xml({{fmt, 0, ""}, {"b", 1, ""}},
                             "  <alttrace><log><level>16</level></log><apito>1</apito>"
                             "<alert><retry>0</retry><interval>0</interval></alert>"
                             "<time><timezones>" + fmt + "</timezones></time></alttrace>\n"
                             "  <npsimu><log><level>16</level></log><retry><nmnotice>0</nmnotice></retry></npsimu>\n"));
    add_alerts(inst, {{fmt, "2026/03/01 10:00:00.000", "msg " + fmt, "1", "mod" + fmt, "1"}});
    Outside out;
    std::string out_file = out.path("export" + fmt + ".csv");

    RunOptions opts;
    opts.env = {{"TZ", "UTC"}};
    RunResult r = run(inst, "vekalttrace", {"-o", out_file, "-c", "0,0", "--timezone", "UTC"}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string exported = read_path(out_file);
    EXPECT_NE(exported.find("\"Message:" + fmt + "\""), std::string::npos) << exported;
    EXPECT_NE(exported.find("\"mod" + fmt + "\",\"1\",\"msg " + fmt + "\""), std::string::npos) << exported;
    EXPECT_NE(r.err.find(fmt + ": +0 ms"), std::string::npos) << r.err;

    struct Probe {
        std::vector<std::string> args;
        int exit_code;
        std::string line;
    } probes[] = {
        {{fmt}, 16, "unknown option(" + fmt + ") specified"},
        {{"--sort", fmt}, 16, "invalid --sort value(" + fmt + ")"},
        {{"--format", fmt}, 16, "invalid --format value(" + fmt + ")"},
        {{"-m", fmt}, 16, "strtoll(" + fmt + ") failed("},
        {{"-c", fmt}, 16, "invalid time correction string found(" + fmt + ")"},
        {{"-i", out.path(fmt + ".csv"), "--print"}, 84, "fopen(" + out.path(fmt + ".csv") + ") failed(2)"},
        {{"-c", "0,0", "--timezone", fmt + "|" + fmt + "|" + fmt, "--print"}, 16,
         "unknown timezone(" + fmt + ") specified"},
        {{"-c", "0,0", "--timezone", "UTC|UTC|UTC", "--print"}, 16, "timezone value too much(max: 2, actual: 3)"},
        // The configured zones are no zone at all.
        {{"-c", "0,0", "--print"}, 80, "unknown timezone(" + fmt + ") in /root/alttrace/time/timezones"},
    };
    for (const auto &p : probes) {
        r = run(inst, "vekalttrace", p.args, opts);
        EXPECT_EQ(r.exit_code, p.exit_code) << p.args[0] << "\n" << r.err;
        EXPECT_NE(inst.log("alttrace").find(p.line), std::string::npos) << p.line;
        // Each refusal says why, with the value as it stands.
        ASSERT_FALSE(r.reasons().empty()) << r.err;
        EXPECT_NE(r.err.find(fmt), std::string::npos) << r.err;
    }
    std::string log = inst.log("alttrace");
    EXPECT_NE(log.find("server_names[00]       : " + fmt), std::string::npos);
    EXPECT_NE(log.find("TZ load from vek.conf: \"" + fmt + "\""), std::string::npos);

    r = run(inst, "veknpsimu", {"-s", fmt});
    EXPECT_EQ(r.exit_code, 255);  // set, then no node manager to notify
    r = run(inst, "veknpsimu", {"-v"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "ENABLE\n  " + fmt + " (priority:0) : NP\n  b (priority:1) : NORMAL\n");
    r = run(inst, "veknpsimu", {"-s", fmt, fmt});
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_NE(inst.log("npsimu").find("arg[2]: " + fmt), std::string::npos);
    EXPECT_NE(inst.log("npsimu").find("node0: name=" + fmt + ", priority=0"), std::string::npos);
}

// Shell syntax in values is inert: nothing runs it. The commands import no
// way to start a shell; vekalttrace's one way to start a program is the
// posix_spawnp of the pager the administrator named, which is never a
// shell (AlttracePager.* hold its command's words as literal).
TEST(Security, NoValueReachesAShell)
{
    VEK_NOT_UNDER_WINE("its file names hold | and other characters Windows file names cannot");
    // The commands run in a directory of their own, where a shell would
    // create the canary; a "/" would split the configuration's keys, so the
    // payloads name it relatively.
    Outside out;
    std::string canary = out.path("ran");
    ScopedCwd cwd(out.dir);
    std::vector<std::string> payloads = {"$(touch ran)", "`touch ran`", "x; touch ran", "x | touch ran",
                                         "x && touch ran"};
    auto xml_escaped = [](std::string v) {
        for (size_t at = v.find('&'); at != std::string::npos; at = v.find('&', at + 5))
            v.replace(at, 1, "&amp;");
        return v;
    };
    TempInstall inst;
    std::vector<Server> servers;
    for (size_t i = 0; i < payloads.size(); ++i)
        servers.push_back({xml_escaped(payloads[i]), static_cast<int>(i), ""});
    inst.write_conf(conf_xml(servers, "  <alttrace><log><level>16</level></log><apito>1</apito>"
                                      "<alert><retry>0</retry><interval>0</interval></alert></alttrace>\n"
                                      "  <npsimu><retry><nmnotice>0</nmnotice></retry></npsimu>\n"));
    std::vector<AlertRow> alerts;
    for (const auto &p : payloads)
        alerts.push_back({p, "2026/03/01 10:00:00.000", p, "1", "m", "1"});
    add_alerts(inst, alerts);

    RunOptions opts;
    opts.env = {{"TZ", "UTC"}, {"VEK_HOSTNAME", payloads[0]}};
    for (const auto &p : payloads) {
        RunResult r = run(inst, "vekalttrace", {"--print", "--format", "txt"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(p), std::string::npos) << p;
        EXPECT_EQ(run(inst, "vekalttrace", {"-i", p, "--print"}, opts).exit_code, 84);
        EXPECT_EQ(run(inst, "veknpsimu", {"-s", p}).exit_code, 255);  // set; no node manager to notify
        EXPECT_NE(run(inst, "veknpsimu", {"-v"}).out.find(p + " (priority:"), std::string::npos);
    }
    // Output names that a shell would take apart are files of those names.
    for (const char *name : {"o$(id)", "o;id", "o`id`", "o|id", "o&&id"}) {
        EXPECT_EQ(run(inst, "vekalttrace", {"-o", out.path(name)}, opts).exit_code, 0) << name;
        EXPECT_TRUE(std::filesystem::is_regular_file(out.path(name))) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(canary));

    for (const char *program : {"vekalttrace", "veknpsimu"}) {
        RunResult r = run(inst, "/usr/bin/nm", {"-u", "-D", bin(program)});
        if (r.exit_code != 0)
            GTEST_SKIP() << "nm is not available";
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            std::string sym = line.substr(line.find_last_of(' ') + 1);
            sym = sym.substr(0, sym.find('@'));
            for (const char *banned : {"system", "popen", "execl", "execle", "execlp", "execv", "execve", "execvp",
                                       "execvpe", "posix_spawn", "posix_spawnp", "fork", "vfork"}) {
                if (std::string(program) == "vekalttrace" && std::string(banned) == "posix_spawnp")
                    continue;
                EXPECT_NE(sym, banned) << program << " imports " << banned;
            }
        }
    }
}

// Names from outside never become paths that leave their directory: the
// registry refuses section and value names that are not plain names, and a
// mutex name of any bytes stays a file of the lock directory.
TEST(Security, RegistryAndMutexNamesStayInTheInstallation)
{
    ActiveInstall inst;
    Outside out;
    for (const char *bad : {"..", ".", "../x", "a/b", ".hidden", ""}) {
        EXPECT_NE(reg_set(bad, "npsimu", 2, 16, "v", 0), 0) << bad;
        EXPECT_NE(reg_set("cluster", bad, 2, 16, "v", 0), 0) << bad;
    }
    std::string escape = "../../../../../../../../.." + out.dir + "/lock";
    for (const std::string &name : {escape, "Global\\" + escape, std::string("Global\\..")}) {
        vekutil_mutex *m = VekutilCreateMutex(1, name.c_str());
        ASSERT_NE(m, nullptr) << name;
        VekutilCloseMutex(m);
    }
    EXPECT_TRUE(std::filesystem::is_empty(out.dir));
    EXPECT_FALSE(std::filesystem::exists(inst.path("x")));
    EXPECT_FALSE(std::filesystem::exists(inst.path("registry/x")));
}

// An unprivileged user plants a link at the export's path in a shared
// folder (world-writable, sticky, like /tmp), pointing at a file only root
// may write. The export refuses it, says why, and neither the link nor the
// file it points to changes. The command refuses by itself, whatever the
// kernel's fs.protected_symlinks setting.
TEST(Security, ExportLinkPlantedInASharedFolderIsRefused)
{
    VEK_LINUX_ONLY("symbolic links in a sticky folder");
    TempInstall inst;
    inst.write_conf(conf_ab());
    add_alerts(inst, {{"a", "2026/03/01 10:00:00.000", "secret alert"}});
    Outside out;
    chmod(out.dir.c_str(), 0755);
    const std::string share = out.path("share");
    ASSERT_EQ(mkdir(share.c_str(), 01777), 0);
    chmod(share.c_str(), 01777);
    const std::string precious = out.path("root-only");
    std::ofstream(precious) << "root only\n";
    chmod(precious.c_str(), 0600);
    const std::string link = share + "/alerts.csv";
    const std::string file = share + "/theirs.csv";
    ASSERT_EQ(in_child([&] {
                  if (!become_nobody() || symlink(precious.c_str(), link.c_str()) != 0)
                      return 1;
                  // A file of theirs, ready to receive root's export and keep it readable.
                  std::ofstream(file) << "theirs\n";
                  return chmod(file.c_str(), 0666) == 0 ? 0 : 2;
              }),
              0);
    auto before = snapshot(out.dir);

    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {link, "refused to follow " + link + ": a symbolic link owned by uid 65534 in a world-writable sticky folder"},
        {file, "refused to replace " + file +
                   ": a file owned by uid 65534 (nobody); an export never replaces or writes another user's file"},
    };
    for (const auto &c : cases) {
        RunResult r = run(inst, "vekalttrace", {"-o", c.path});
        EXPECT_EQ(r.exit_code, 85) << r.err;
        EXPECT_EQ(r.err, "Failed to export the file.\nvekalttrace: " + c.reason + "; write to another path\n");
        EXPECT_EQ(lines_with(inst.log("alttrace"), "export refused: " + c.reason).size(), 1u) << inst.log("alttrace");
    }
    EXPECT_TRUE(changes(before, snapshot(out.dir)).empty());
    EXPECT_EQ(read_path(precious), "root only\n");
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), precious);
    EXPECT_EQ(read_path(file), "theirs\n");

    // Root's export of its own into that folder works, owner-only.
    RunResult ok = run(inst, "vekalttrace", {"-o", share + "/mine.csv"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(mode_of(share + "/mine.csv"), 0600);
    EXPECT_NE(read_path(share + "/mine.csv").find("secret alert"), std::string::npos);
}

// srv2's daemon is stopped; an unprivileged user takes its port and answers
// with a clock 12 hours ahead and a made-up MAC. The run refuses the answer,
// names the server, and writes nothing.
TEST(Security, ForgedClockAnswerOnAStoppedDaemonsPortIsRefused)
{
    TwoServers c;
    ASSERT_GT(c.d1.port(), 0);
    ASSERT_GT(c.d2.port(), 0);
    int port = c.d2.port();
    ASSERT_EQ(c.d2.process().stop(), 0);
    const std::string forged = "srv2\t" + shifted_time() + "\t" + std::string(64, 'c') + "\n";
    NobodyServer attacker(port, [forged](const std::string &) { return forged; });
    ASSERT_TRUE(attacker.ok());

    Outside out;
    RunResult r = c.correct_now(out.path("alerts.csv"));
    EXPECT_EQ(r.exit_code, 83);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(r.err, GETTMCORR + "vekalttrace: the clock of srv2 (" + address +
                         ") was refused: answer failed authentication (its MAC does not check with the cluster key "
                         "etc/vek.key); check that its vekapid runs and that every server has the same etc/vek.key\n"
                         "vekalttrace: to go on without its clock, type the corrections with -c, one value per server "
                         "(0 for this host)\n"
                         "vekalttrace: the corrections measured for the servers that answered: srv1 0 ms (this host)\n"
                         "vekalttrace: ready to type, with X replaced by the correction of srv2: -c 0,X\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(out.dir));
    std::string log = c.inst.log("alttrace");
    EXPECT_EQ(lines_with(log, "apiclw_srvtimeinfo_get(srv1) failed(0x0000000d)").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "server srv2 (" + address + ") failed(0x0000000d): answer failed authentication").size(),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "SRVTIME: "), 0u);
}

// uid 65534 holds hundreds of connections to both API daemons, more than
// they have slots, some silent and some sending blank lines, as if to keep
// them past the idle limit. Root's -c now still gets both clocks: a
// connection that asks takes the slot of one that never asked.
TEST(Security, GreedyPeerOnTheApiDaemonsDoesNotKeepRootOut)
{
    TwoServers c;
    ASSERT_GT(c.d1.port(), 0);
    ASSERT_GT(c.d2.port(), 0);
    const int ports[] = {c.d1.port(), c.d2.port()};
    HeldChild greedy([&ports] {
        if (!become_nobody())
            return 'u';
        for (int port : ports) {
            for (int i = 0; i < 600; ++i) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(port));
                if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                    return 'c';
                if (i % 2 == 1 && send(fd, "\n", 1, MSG_NOSIGNAL) != 1)
                    return 's';
            }
        }
        return 'y';
    });
    ASSERT_EQ(greedy.status(), 'y');
    RunResult r = c.correct_now(c.inst.path("log/now.csv"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(c.inst.read_file("log/now.csv").find("two"), std::string::npos);
}

// Any local user may ask a running daemon for the time, with a nonce of its
// own, and keep the signed answer. Played back on srv2's port once its
// daemon is stopped, that genuine answer is refused: it answers another
// nonce.
TEST(Security, ReplayedClockAnswerIsRefused)
{
    TwoServers c;
    ASSERT_GT(c.d1.port(), 0);
    ASSERT_GT(c.d2.port(), 0);
    int port = c.d2.port();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    unsigned char nonce[VEKAPI_NONCE_BYTES];
    const std::string request = time_request(nonce);
    ASSERT_EQ(in_child([&] {
                  close(fds[0]);
                  if (!become_nobody())
                      return 1;
                  int s = socket(AF_INET, SOCK_STREAM, 0);
                  sockaddr_in a{};
                  a.sin_family = AF_INET;
                  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  a.sin_port = htons(static_cast<uint16_t>(port));
                  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                      send(s, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
                      return 2;
                  // One line: the daemon keeps the connection open for more.
                  char buf[VEKAPI_MAX_LINE];
                  size_t n = 0;
                  while (n < sizeof buf && (n == 0 || buf[n - 1] != '\n')) {
                      ssize_t got = recv(s, buf + n, sizeof buf - n, 0);
                      if (got <= 0)
                          return 3;
                      n += static_cast<size_t>(got);
                  }
                  return write(fds[1], buf, n) == static_cast<ssize_t>(n) ? 0 : 4;
              }),
              0);
    close(fds[1]);
    std::string recorded = read_path("/proc/self/fd/" + std::to_string(fds[0]));
    close(fds[0]);
    // A genuine answer, signed for the nonce the attacker sent.
    char name[VEKAPI_NAME_MAX + 1];
    char time[BASE_TIME_STR_SIZE];
    unsigned char mac[VEKAPI_MAC_BYTES];
    ASSERT_EQ(vekapi_parse_answer(recorded.data(), recorded.size() - 1, name, sizeof name, time, sizeof time, mac),
              VEKAPI_OK)
        << recorded;
    vekapi_key key;
    key_from(c.inst.key(), &key);
    ASSERT_TRUE(vekapi_answer_verify(mac, nonce, name, time, key));

    ASSERT_EQ(c.d2.process().stop(), 0);
    NobodyServer attacker(port, [recorded](const std::string &) { return recorded; });
    ASSERT_TRUE(attacker.ok());
    Outside out;
    RunResult r = c.correct_now(out.path("alerts.csv"));
    EXPECT_EQ(r.exit_code, 83);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_NE(r.err.find(GETTMCORR + "vekalttrace: the clock of srv2 (" + address + ") was refused: answer failed "
                                     "authentication"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(out.dir));
    EXPECT_EQ(lines_with(c.inst.log("alttrace"), "server srv2 (" + address + ") failed(0x0000000d): answer failed authentication").size(),
              1u);
}

// A key that others can read is no secret: an unprivileged user copies it
// and signs answers of its own for every nonce. The run refuses such a key
// before it asks any server, and says how to fix it.
TEST(Security, ClusterKeyReadableByOthersIsRefused)
{
    VEK_NOT_UNDER_WINE("Windows names the key's access list where Linux names its mode");
    TwoServers c;
    ASSERT_GT(c.d1.port(), 0);
    ASSERT_GT(c.d2.port(), 0);
    const std::string key_path = c.inst.path("etc/vek.key");
    ASSERT_EQ(chmod(key_path.c_str(), 0644), 0);
    int port = c.d2.port();
    ASSERT_EQ(c.d2.process().stop(), 0);
    const std::string when = shifted_time();
    NobodyServer attacker(port, [key_path, when](const std::string &request) {
        return signed_answer(read_path(key_path), "srv2", when, request);
    });
    ASSERT_TRUE(attacker.ok());
    // The attacker can indeed read it.
    const std::string key = c.inst.key();
    EXPECT_EQ(in_child([&] { return become_nobody() && read_path(key_path) == key ? 0 : 1; }), 0);

    Outside out;
    RunResult r = c.correct_now(out.path("alerts.csv"));
    EXPECT_EQ(r.exit_code, 83);
    EXPECT_EQ(r.err, GETTMCORR + "vekalttrace: the cluster key " + key_path +
                         " is readable by others (mode 0644); run chmod 600 " + key_path +
                         ", and make a new key with vekapid --genkey --force for every server if others may have "
                         "read it\n");
    EXPECT_TRUE(std::filesystem::is_empty(out.dir));
    std::string log = c.inst.log("alttrace");
    EXPECT_EQ(lines_with(log, "apiclw_srvtimeinfo_get(srv1) failed(0x0000000c)").size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "the cluster key " + key_path + " is readable by others").size(), 1u) << log;
    // srv1's daemon, started before, keeps serving; a new one will not start.
    RunResult daemon = run(c.inst, "vekapid", {"--name", "srv3", "--listen", "127.0.0.1:0"}, RunOptions{{}, false, "", 20});
    EXPECT_EQ(daemon.exit_code, 3);
}
