// What the installation ships beside the programs: the commented sample
// configuration, which must load as it stands and show every key the manual
// pages document, and the demo, whose folders must have the installation's
// modes.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testenv.h"

using namespace vektest;

namespace {

std::string source(const std::string &rel) { return read_path(std::string(VEK_SOURCE_DIR) + "/" + rel); }

// The configuration keys a page documents: the tags of its CONFIGURATION
// section that begin with /root/.
std::vector<std::string> documented_keys(const std::string &page)
{
    std::vector<std::string> keys;
    std::istringstream in(source("man/" + page + ".1"));
    bool in_section = false;
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line) {
        if (line.rfind(".SH ", 0) == 0)
            in_section = line == ".SH CONFIGURATION";
        else if (in_section && previous == ".TP" && line.rfind(".I /root/", 0) == 0)
            keys.push_back(line.substr(3));
    }
    return keys;
}

// The element names of a key after /root: "/root/server@NAME/priority" gives
// server and priority.
std::vector<std::string> steps_of(const std::string &key)
{
    std::vector<std::string> steps;
    std::istringstream in(key.substr(std::string("/root/").size()));
    for (std::string step; std::getline(in, step, '/');)
        steps.push_back(step.substr(0, step.find('@')));
    return steps;
}

// The modes a script or build file gives the state folders, by folder name.
std::map<std::string, std::string> packaging_modes()
{
    std::map<std::string, std::string> modes;
    std::string text = source("cmake/packaging.cmake");
    static const std::regex entry(R"re("(log|alert|registry|run):([0-7]{3})")re");
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
        modes[(*it)[1].str()] = "0" + (*it)[2].str();
    return modes;
}

std::map<std::string, std::string> demo_modes()
{
    std::map<std::string, std::string> modes;
    std::istringstream in(source("scripts/demo.sh"));
    static const std::regex folder(R"re("\$demo/(log|alert|registry|run)")re");
    static const std::regex mode(R"re(install -d -m ([0-7]{4}))re");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, mode))
            continue;
        std::string given = m[1].str();
        for (std::sregex_iterator it(line.begin(), line.end(), folder), end; it != end; ++it)
            modes[(*it)[1].str()] = given;
    }
    return modes;
}

} // namespace

TEST(SampleConfiguration, LoadsAsItStandsForBothCommands)
{
    TempInstall inst;
    std::string example = source("etc/vek.conf.example");
    ASSERT_FALSE(example.empty());
    inst.write_conf(example);
    RunResult r = run(inst, "veknpsimu", {"-v"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "DISABLE\n");
    r = run(inst, "vekalttrace", {"--print"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // XML comments may not hold "--"; a strict parser would refuse the file.
    std::string inside = example;
    for (size_t at = inside.find("<!--"); at != std::string::npos; at = inside.find("<!--", at)) {
        size_t end = inside.find("-->", at + 4);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(inside.substr(at + 4, end - at - 4).find("--"), std::string::npos) << inside.substr(at, 80);
        at = end + 3;
    }
}

TEST(SampleConfiguration, ShowsEveryDocumentedKey)
{
    const std::string example = source("etc/vek.conf.example");
    size_t checked = 0;
    for (const char *page : {"vekalttrace", "veknpsimu"}) {
        for (const std::string &key : documented_keys(page)) {
            for (const std::string &step : steps_of(key)) {
                EXPECT_TRUE(example.find("<" + step + ">") != std::string::npos ||
                            example.find("<" + step + " ") != std::string::npos)
                    << page << ": " << key << " has no <" << step << "> in etc/vek.conf.example";
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 15u) << "too few keys read from the manual pages";
}

TEST(Demo, FoldersHaveTheInstallationsModes)
{
    std::map<std::string, std::string> installed = packaging_modes();
    ASSERT_EQ(installed.size(), 4u);
    EXPECT_EQ(installed["alert"], "0700");
    EXPECT_EQ(installed["registry"], "0700");
    EXPECT_EQ(demo_modes(), installed);
}
