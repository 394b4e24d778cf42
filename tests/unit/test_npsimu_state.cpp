// The listing of veknpsimu -v for shared-memory contents that the command
// itself never writes: states and flags other than 0 and 1, and fewer
// flags than servers. End-to-end tests cover what the command writes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "npsimu/npsimu.h"
#include "testenv.h"
#include "vekshmnm.h"
#include "vekxml.h"

using vektest::ActiveInstall;

namespace {

// SetUp goes from the configuration file to the loaded configuration, the node list and the shared
// memory, and TearDown undoes these in reverse. GoogleTest runs TearDown even when an assertion in
// SetUp fails, so the releases can follow a partial setup.
class NpsimuStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        inst_.write_conf(vektest::conf_xml({{"a", 0, ""}, {"b", 1, ""}, {"c", 2, ""}}));
        ASSERT_EQ(xmllib_init(VEK_TYPE_NPSIMU), XMLLIB_OK);
        ASSERT_EQ(xmllib_load_config(0), XMLLIB_OK);
        ASSERT_EQ(npsimu_getnodeinfo(), NPSIMU_SUCCESS);
        ASSERT_EQ(shmnm_attach(), SHMNM_OK);
    }
    void TearDown() override
    {
        shmnm_detach();
        npsimu_nodeinfo_free();
        xmllib_unload_config();
        xmllib_term();
    }

    // Built before SetUp and destroyed after TearDown, so the installation outlasts everything
    // opened in it.
    ActiveInstall inst_;
};

TEST_F(NpsimuStateTest, ListingOfStatesAndFlagsTheCommandNeverWrites)
{
    struct Case {
        const char *what;
        int state;
        std::vector<int> flags;
        const char *expected;
    };
    // Flag 1 lists as NP and 0 as NORMAL; servers are listed only in state 1.
    const Case cases[] = {
        {"state other than 0 and 1", 7, {1, 1, 1}, "UNKNOWN\n"},
        {"state of a write cut short", -1, {}, "UNKNOWN\n"},
        {"flag other than 0 and 1", 1, {0, 2, -1},
         "ENABLE\n  a (priority:0) : NORMAL\n  b (priority:1) : UNKNOWN\n  c (priority:2) : UNKNOWN\n"},
        {"fewer flags than servers", 1, {1},
         "ENABLE\n  a (priority:0) : NP\n  b (priority:1) : NORMAL\n  c (priority:2) : NORMAL\n"},
        {"off with flags left", 0, {1, 1, 1}, "DISABLE\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same memory. {1} follows {0, 2, -1}, yet b and c list as
        // NORMAL, so flags beyond the new count do not show through.
        ASSERT_EQ(shmnm_setnpsimu(c.state, c.flags.data(), static_cast<int>(c.flags.size())), SHMNM_OK);
        testing::internal::CaptureStdout();
        int ret = npsimu_printstat();
        std::string out = testing::internal::GetCapturedStdout();
        // Checked only after the capture ends, since GoogleTest reports failures on stdout too.
        EXPECT_EQ(ret, NPSIMU_SUCCESS);
        EXPECT_EQ(out, c.expected);
    }
}

} // namespace
