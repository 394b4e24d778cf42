// Configuration library: lookups in vek.conf and the policies, value types,
// enumeration, malformed files and keys, and calls in the wrong order.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testenv.h"
#include "vekxml.h"

namespace {

// Servers srv1 and srv2 carry names and the third has none, so one document serves keyed lookups,
// the enumeration and the rule that a nameless server is left out. The log level of 8 differs on
// purpose from the policy's 4, which makes it visible which source answered.
const char *const SAMPLE_CONF = R"(<?xml version="1.0"?>
<root>
  <alttrace>
    <log><level>8</level></log>
    <time><timezones>UTC</timezones></time>
  </alttrace>
  <server name="srv1"><priority>0</priority><api>127.0.0.1:29101</api></server>
  <server name="srv2"><priority>1</priority><api>127.0.0.1:29102</api></server>
  <server><priority>9</priority></server>
</root>
)";

// The library calls take no handle, so what one test loads would still be there in the next. The
// fixture ties that shared state to one test: gtest builds a new object, with its own inst_, for
// each test, and TearDown stops the library before inst_ is destroyed.
class VekxmlTest : public ::testing::Test {
protected:
    // The result is ignored because a test may have stopped the library already or never started
    // it, in which case the call returns XMLLIB_ERR_STATE.
    void TearDown() override
    {
        xmllib_term();  // whatever a test left loaded
    }

    // Starts the library the way vekalttrace does.
    void load_alttrace()
    {
        // A failing ASSERT_EQ leaves just this helper, not the test that called it. The library
        // must be stopped on entry, since a second init without a term in between gives
        // XMLLIB_ERR_STATE.
        ASSERT_EQ(xmllib_init(VEK_TYPE_ALTTRACE), XMLLIB_OK);
        ASSERT_EQ(xmllib_load_policy(VEK_TYPE_ALL), XMLLIB_OK);
        ASSERT_EQ(xmllib_load_policy(VEK_TYPE_WEBALERT), XMLLIB_OK);
        ASSERT_EQ(xmllib_load_policy(VEK_TYPE_ALTTRACE), XMLLIB_OK);
        ASSERT_EQ(xmllib_load_config(0), XMLLIB_OK);
    }

    // Looks up an integer with a correctly sized buffer and returns the library's result code.
    // After a failed lookup, out holds the marker set here unless the library wrote to it.
    static int get_int(const char *key, int32_t &out)
    {
        // The marker lets IntegerValues prove that a refused value stores nothing; none of the
        // expected values in these tests equals it.
        out = -12345;
        int size = sizeof out;
        return xmllib_get_value(key, XMLLIB_TYPE_INT, &out, &size);
    }

    // Looks up a text of up to 511 characters plus its NUL. The zeroed buffer turns into an empty
    // string when the lookup fails without writing.
    static int get_str(const char *key, std::string &out)
    {
        char buf[512] = {};
        int size = sizeof buf;
        int ret = xmllib_get_value(key, XMLLIB_TYPE_STRING, buf, &size);
        out = buf;
        return ret;
    }

    // The installation whose etc/vek.conf and etc/policy files the tests write, replace or remove
    // before loading them.
    vektest::ActiveInstall inst_;
};

TEST_F(VekxmlTest, ConfigAnswersBeforePoliciesWhateverTheLoadOrder)
{
    inst_.write_conf(SAMPLE_CONF);
    // The configuration is loaded last, yet it answers first.
    load_alttrace();
    struct Case {
        const char *key;
        int32_t value;
    };
    // The rows mix the sources: log/level exists in both vek.conf and the policy, log/size is
    // missing from SAMPLE_CONF and so falls through to a policy, and the server@ keys pick one of
    // several equally named elements by its name attribute.
    const Case cases[] = {
        {"/root/alttrace/log/level", 8},        // vek.conf overrides the policy's 4
        {"/root/alttrace/log/size", 1000000},   // only in the policy
        {"/root/all/num/server", 32},           // the "all" policy
        {"/root/webalert/main/alertlog/maxrecordcount", 10000},
        {"/root/alttrace/time/dst", -1},
        {"/root/server@srv1/priority", 0},
        {"/root/server@srv2/priority", 1},
    };
    for (const Case &c : cases) {
        int32_t v;
        EXPECT_EQ(get_int(c.key, v), XMLLIB_OK) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    std::string s;
    EXPECT_EQ(get_str("/root/server@srv2/api", s), XMLLIB_OK);
    EXPECT_EQ(s, "127.0.0.1:29102");
    EXPECT_EQ(get_str("/root/alttrace/time/timezones", s), XMLLIB_OK);
    EXPECT_EQ(s, "UTC");

    // Without vek.conf the policy's default shows through.
    ASSERT_EQ(xmllib_unload_config(), XMLLIB_OK);
    int32_t v;
    EXPECT_EQ(get_int("/root/alttrace/log/level", v), XMLLIB_OK);
    EXPECT_EQ(v, 4);
    // The servers stood in vek.conf alone. The policies are still loaded, so the answer is a
    // missing value and not a state error.
    EXPECT_EQ(get_int("/root/server@srv1/priority", v), XMLLIB_NO_VALUE);
}

// Both files define x with different values, so the number returned tells which policy was asked
// first: 1 for all.xml, 2 for webalert.xml. Loading them in both orders shows that the order of
// the load calls decides, not the type.
TEST_F(VekxmlTest, PoliciesAnswerInLoadOrder)
{
    inst_.write_file("etc/policy/all.xml", "<root><x>1</x><only_all>5</only_all></root>");
    inst_.write_file("etc/policy/webalert.xml", "<root><x>2</x></root>");
    int32_t v;

    ASSERT_EQ(xmllib_init(VEK_TYPE_ALTTRACE), XMLLIB_OK);
    ASSERT_EQ(xmllib_load_policy(VEK_TYPE_ALL), XMLLIB_OK);
    ASSERT_EQ(xmllib_load_policy(VEK_TYPE_WEBALERT), XMLLIB_OK);
    EXPECT_EQ(get_int("/root/x", v), XMLLIB_OK);
    EXPECT_EQ(v, 1);
    // Stopping drops both policies, so the second half starts with an empty load order; without it
    // the next init would be refused.
    ASSERT_EQ(xmllib_term(), XMLLIB_OK);

    ASSERT_EQ(xmllib_init(VEK_TYPE_ALTTRACE), XMLLIB_OK);
    ASSERT_EQ(xmllib_load_policy(VEK_TYPE_WEBALERT), XMLLIB_OK);
    ASSERT_EQ(xmllib_load_policy(VEK_TYPE_ALL), XMLLIB_OK);
    EXPECT_EQ(get_int("/root/x", v), XMLLIB_OK);
    EXPECT_EQ(v, 2);
    // webalert.xml is asked first but has no only_all, so the search goes on to the policy loaded
    // after it.
    EXPECT_EQ(get_int("/root/only_all", v), XMLLIB_OK);
    EXPECT_EQ(v, 5);
    // Unloading one policy leaves the other answering.
    ASSERT_EQ(xmllib_unload_policy(VEK_TYPE_WEBALERT), XMLLIB_OK);
    // With webalert gone, the same key changes from 2 to 1.
    EXPECT_EQ(get_int("/root/x", v), XMLLIB_OK);
    EXPECT_EQ(v, 1);
}

// Puts all the texts into one document, each in an element named after its row, and reads them
// back by that name. Row 2, for example, becomes <v2>-5</v2> and is looked up as /root/v2.
TEST_F(VekxmlTest, IntegerValues)
{
    // The value counts in the XMLLIB_OK rows alone; for the others the loop checks that get_int's
    // marker survived.
    struct Case {
        const char *text;  // element text; null leaves the element out
        int result;
        int32_t value;
    };
    // Surrounding blanks and a sign are accepted, but the rest must be decimal digits within 32
    // bits: 2147483647 passes and 2147483648 is an error. Blank plain text counts as no value,
    // while a blank inside CDATA counts as text that is no integer.
    const Case cases[] = {
        {"42", XMLLIB_OK, 42},
        {"  7 \n", XMLLIB_OK, 7},
        {"-5", XMLLIB_OK, -5},
        {"+3", XMLLIB_OK, 3},
        {"007", XMLLIB_OK, 7},
        {"2147483647", XMLLIB_OK, INT32_MAX},
        {"-2147483648", XMLLIB_OK, INT32_MIN},
        {"2147483648", XMLLIB_ERR_INTEGER, 0},
        {"-2147483649", XMLLIB_ERR_INTEGER, 0},
        {"99999999999999999999999", XMLLIB_ERR_INTEGER, 0},
        {"abc", XMLLIB_ERR_INTEGER, 0},
        {"12abc", XMLLIB_ERR_INTEGER, 0},
        {"1 2", XMLLIB_ERR_INTEGER, 0},
        {"0x10", XMLLIB_ERR_INTEGER, 0},
        {"1.5", XMLLIB_ERR_INTEGER, 0},
        {"-", XMLLIB_ERR_INTEGER, 0},
        {"<![CDATA[ ]]>", XMLLIB_ERR_INTEGER, 0},
        {"", XMLLIB_NO_VALUE, 0},
        {"   ", XMLLIB_NO_VALUE, 0},
        {nullptr, XMLLIB_NO_VALUE, 0},
    };
    std::string conf = "<root>";
    // The index advances for the null row too, so v19 is absent from the document while the loop
    // below still asks for it.
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].text != nullptr)
            conf += "<v" + std::to_string(i) + ">" + cases[i].text + "</v" + std::to_string(i) + ">";
    conf += "</root>";
    inst_.write_conf(conf);
    // No policy is loaded, so the configuration is the sole source and a missing element cannot be
    // answered from elsewhere.
    ASSERT_EQ(xmllib_init(VEK_TYPE_NPSIMU), XMLLIB_OK);
    ASSERT_EQ(xmllib_load_config(0), XMLLIB_OK);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        std::string key = "/root/v" + std::to_string(i);
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        int32_t v;
        EXPECT_EQ(get_int(key.c_str(), v), c.result);
        if (c.result == XMLLIB_OK)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_EQ(v, -12345) << "value stored on failure";
    }

    // An integer needs four bytes.
    int32_t v = 0;
    // v0 holds a good 42, so the short size is the sole reason for the refusal. The call replaces
    // the 2 with the 4 bytes needed and leaves v alone.
    int size = 2;
    EXPECT_EQ(xmllib_get_value("/root/v0", XMLLIB_TYPE_INT, &v, &size), XMLLIB_MORE_DATA);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(v, 0);
}

// Pins down the size argument for strings: it goes in as the buffer's capacity and comes back as
// the bytes needed, counting the NUL. The six letters of abcdef therefore need 7.
TEST_F(VekxmlTest, StringValues)
{
    inst_.write_conf("<root><name>abcdef</name><empty></empty><nested><a>x</a></nested></root>");
    ASSERT_EQ(xmllib_init(VEK_TYPE_NPSIMU), XMLLIB_OK);
    ASSERT_EQ(xmllib_load_config(0), XMLLIB_OK);

    // Exactly the text and its NUL fit.
    char buf[7];
    // Filling the buffer with a letter means the terminator found by EXPECT_STREQ must have been
    // written by the library.
    memset(buf, 'z', sizeof buf);
    int size = 7;
    EXPECT_EQ(xmllib_get_value("/root/name", XMLLIB_TYPE_STRING, buf, &size), XMLLIB_OK);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(size, 7);

    // One byte short: nothing is written, the size needed is stored.
    memset(buf, 'z', sizeof buf);
    size = 6;
    EXPECT_EQ(xmllib_get_value("/root/name", XMLLIB_TYPE_STRING, buf, &size), XMLLIB_MORE_DATA);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(buf[0], 'z');

    // A size query without a buffer.
    size = 0;
    // A null buffer with size 0 is a valid question for strings, whereas an integer lookup with a
    // null buffer is refused as XMLLIB_ERR_PARAM.
    EXPECT_EQ(xmllib_get_value("/root/name", XMLLIB_TYPE_STRING, nullptr, &size), XMLLIB_MORE_DATA);
    EXPECT_EQ(size, 7);

    std::string s;
    // An empty element, an absent one, one with children only, a step below a text element and a
    // wrong root name all give the same code, so a caller cannot tell them apart by the result.
    EXPECT_EQ(get_str("/root/empty", s), XMLLIB_NO_VALUE);
    EXPECT_EQ(get_str("/root/missing", s), XMLLIB_NO_VALUE);
    EXPECT_EQ(get_str("/root/nested", s), XMLLIB_NO_VALUE);  // children only, no text
    EXPECT_EQ(get_str("/root/name/deeper", s), XMLLIB_NO_VALUE);
    EXPECT_EQ(get_str("/other/name", s), XMLLIB_NO_VALUE);
    EXPECT_EQ(get_str("/root/nested/a", s), XMLLIB_OK);
    EXPECT_EQ(s, "x");
}

// Everything is loaded first, so a refusal comes from the argument check and not from the
// library's state.
TEST_F(VekxmlTest, MalformedKeysAndArgumentsAreRefused)
{
    inst_.write_conf(SAMPLE_CONF);
    load_alttrace();
    // Well above the longest server name accepted, which is 255 characters.
    const std::string long_server(300, 's');
    const std::string huge_key = "/root/" + std::string(100000, 'k');
    std::string deep_key;
    for (int i = 0; i < 200; ++i)
        deep_key += "/a";
    // The short keys cover a missing leading slash, empty steps, a trailing slash, and an @ with
    // nothing after or before it. The long ones exceed a limit in name length, total length or
    // depth, deep_key having 200 steps.
    const std::string keys[] = {
        "", "root/alttrace", "/", "//", "/root//x", "/root/x/", "/root/server@/api", "/root/@srv1/api",
        "/root/server@" + long_server + "/priority", huge_key, deep_key,
    };
    for (const std::string &key : keys) {
        // Cuts the label so that a failure does not print the key of over 100000 characters.
        SCOPED_TRACE(key.substr(0, 60));
        int32_t v;
        EXPECT_EQ(get_int(key.c_str(), v), XMLLIB_ERR_PARAM);
        // Size 0 with a null buffer is a valid query, which leaves the key as the one thing wrong.
        int size = 0;
        EXPECT_EQ(xmllib_enum_value(key.c_str(), nullptr, &size), XMLLIB_ERR_PARAM);
    }

    int32_t v = 0;
    // From here the key is good except in the first call, and each lookup gets one bad argument:
    // key, type, buffer, size pointer or a negative size.
    int size = 4;
    EXPECT_EQ(xmllib_get_value(nullptr, XMLLIB_TYPE_INT, &v, &size), XMLLIB_ERR_PARAM);
    EXPECT_EQ(xmllib_get_value("/root/alttrace/log/level", 2, &v, &size), XMLLIB_ERR_PARAM);
    EXPECT_EQ(xmllib_get_value("/root/alttrace/log/level", XMLLIB_TYPE_INT, nullptr, &size), XMLLIB_ERR_PARAM);
    EXPECT_EQ(xmllib_get_value("/root/alttrace/log/level", XMLLIB_TYPE_INT, &v, nullptr), XMLLIB_ERR_PARAM);
    size = -1;
    EXPECT_EQ(xmllib_get_value("/root/alttrace/log/level", XMLLIB_TYPE_STRING, &v, &size), XMLLIB_ERR_PARAM);
    // A null buffer is accepted for a size query with size 0; claiming 256 bytes behind it is an
    // error.
    size = 256;
    EXPECT_EQ(xmllib_enum_value("/root/server", nullptr, &size), XMLLIB_ERR_PARAM);
    EXPECT_EQ(xmllib_enum_value("/root/server@srv1", nullptr, &size), XMLLIB_ERR_PARAM);
}

// Follows the sequence a caller uses: ask for the size, allocate that much, then fetch. Names come
// back in document order, each in a fixed slot of XMLLIB_ENUM_SLOT bytes.
TEST_F(VekxmlTest, EnumerationOfServers)
{
    inst_.write_conf(SAMPLE_CONF);
    load_alttrace();

    int size = 0;
    ASSERT_EQ(xmllib_enum_value("/root/server", nullptr, &size), XMLLIB_MORE_DATA);
    ASSERT_EQ(size, 2 * XMLLIB_ENUM_SLOT) << "the server without a name is not listed";

    // The filler byte shows later whether a refused call wrote anything and whether the unused
    // part of each slot is really cleared.
    std::vector<char> buf(static_cast<size_t>(size), '\x7f');
    // A separate variable keeps size intact for the real fetch, because the call overwrites its
    // argument with the size needed.
    int small = size - 1;
    EXPECT_EQ(xmllib_enum_value("/root/server", buf.data(), &small), XMLLIB_MORE_DATA);
    EXPECT_EQ(small, size);
    EXPECT_EQ(buf[0], '\x7f');

    ASSERT_EQ(xmllib_enum_value("/root/server", buf.data(), &size), XMLLIB_OK);
    EXPECT_EQ(size, 2 * XMLLIB_ENUM_SLOT);
    EXPECT_STREQ(buf.data(), "srv1");
    EXPECT_STREQ(buf.data() + XMLLIB_ENUM_SLOT, "srv2");
    // Both names have four characters, so from byte 4 on a slot must hold nothing but NULs, the
    // terminator and the padding alike.
    for (int slot = 0; slot < 2; ++slot)
        for (int i = 4; i < XMLLIB_ENUM_SLOT; ++i)
            ASSERT_EQ(buf[static_cast<size_t>(slot * XMLLIB_ENUM_SLOT + i)], '\0') << "slot " << slot << " byte " << i;

    // Other paths name other elements.
    size = 0;
    // The alttrace element exists but has no name attribute, so there is nothing to list and the
    // size needed is 0.
    EXPECT_EQ(xmllib_enum_value("/root/alttrace", nullptr, &size), XMLLIB_MORE_DATA);
    EXPECT_EQ(size, 0);
}

// With nothing to list, a query without a buffer still returns XMLLIB_MORE_DATA, so callers have
// to look at the size and not at the code to learn that the list is empty.
TEST_F(VekxmlTest, EnumerationWithoutServersGivesSizeZero)
{
    inst_.write_conf("<root><alttrace/></root>");
    load_alttrace();
    int size = 0;
    EXPECT_EQ(xmllib_enum_value("/root/server", nullptr, &size), XMLLIB_MORE_DATA);
    EXPECT_EQ(size, 0);
    // With size 0 the library may not touch the buffer; a single known byte reveals it if it does.
    char one = 'q';
    EXPECT_EQ(xmllib_enum_value("/root/server", &one, &size), XMLLIB_OK);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(one, 'q');
}

// A slot has to hold the name and its NUL. Lengths 255 and 256 stand on either side of that limit,
// and enumeration and keyed lookup must agree on it.
TEST_F(VekxmlTest, ServerNamesMustFitTheirSlot)
{
    struct Case {
        size_t length;
        int result;
    };
    const Case cases[] = {{255, XMLLIB_MORE_DATA}, {256, XMLLIB_ERR_NAME}, {300, XMLLIB_ERR_NAME}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string name(c.length, 'n');
        // The name under test comes second, after a good one, so an XMLLIB_ERR_NAME shows that one
        // oversized name fails the whole enumeration instead of being skipped.
        inst_.write_conf(vektest::conf_xml({{"ok", 0, ""}, {name, 1, ""}}));
        load_alttrace();
        int size = 0;
        EXPECT_EQ(xmllib_enum_value("/root/server", nullptr, &size), c.result);
        if (c.result == XMLLIB_MORE_DATA) {
            ASSERT_EQ(size, 2 * XMLLIB_ENUM_SLOT);
            std::vector<char> buf(static_cast<size_t>(size));
            ASSERT_EQ(xmllib_enum_value("/root/server", buf.data(), &size), XMLLIB_OK);
            // Building the string from a bare pointer stops at the NUL, so equality also proves
            // that the 255-character name is terminated inside its slot.
            EXPECT_EQ(std::string(buf.data() + XMLLIB_ENUM_SLOT), name);
        } else {
            // Four slots are more than two servers need, so the error cannot be due to a lack of
            // room.
            std::vector<char> buf(4 * XMLLIB_ENUM_SLOT);
            size = static_cast<int>(buf.size());
            EXPECT_EQ(xmllib_enum_value("/root/server", buf.data(), &size), c.result);
        }
        // A key naming such a server is refused, not looked up.
        int32_t v;
        std::string key = "/root/server@" + name + "/priority";
        EXPECT_EQ(get_int(key.c_str(), v), c.length < 256 ? XMLLIB_OK : XMLLIB_ERR_PARAM);
        // The next round calls load_alttrace again, whose init needs a stopped library.
        ASSERT_EQ(xmllib_term(), XMLLIB_OK);
    }
}

// One init serves all the attempts. Had a failed load counted as loaded, the next one would return
// XMLLIB_ERR_STATE instead of XMLLIB_ERR_LOAD.
TEST_F(VekxmlTest, MissingAndMalformedFilesFailToLoad)
{
    ASSERT_EQ(xmllib_init(VEK_TYPE_ALTTRACE), XMLLIB_OK);
    EXPECT_EQ(xmllib_load_config(0), XMLLIB_ERR_LOAD) << "no vek.conf";

    // In order: an empty file, no markup, mismatched tags, an unclosed root, a declaration without
    // a root, and two roots.
    const char *const bad[] = {"", "not xml at all", "<root><a></root>", "<root>", "<?xml version=\"1.0\"?>",
                               "<root/><second/>"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        inst_.write_conf(text);
        EXPECT_EQ(xmllib_load_config(0), XMLLIB_ERR_LOAD);
        inst_.write_file("etc/policy/all.xml", text);
        EXPECT_EQ(xmllib_load_policy(VEK_TYPE_ALL), XMLLIB_ERR_LOAD);
    }
    // Nothing was loaded by the failures.
    int32_t v;
    // XMLLIB_ERR_STATE means that no source is loaded at all; a loaded source lacking the key
    // would give XMLLIB_NO_VALUE.
    EXPECT_EQ(get_int("/root/all/num/server", v), XMLLIB_ERR_STATE);

    // A type that is not known is a load failure, while a null one is a parameter error.
    EXPECT_EQ(xmllib_load_policy("nosuch"), XMLLIB_ERR_LOAD);
    EXPECT_EQ(xmllib_load_policy("../vek"), XMLLIB_ERR_LOAD);
    EXPECT_EQ(xmllib_load_policy(nullptr), XMLLIB_ERR_PARAM);
    ASSERT_EQ(unlink(inst_.path("etc/policy/webalert.xml").c_str()), 0);
    EXPECT_EQ(xmllib_load_policy(VEK_TYPE_WEBALERT), XMLLIB_ERR_LOAD);

    // A configuration larger than any real one is refused, not parsed.
    std::string huge = "<root>" + std::string(17 * 1024 * 1024, ' ') + "</root>";
    // The text is well-formed apart from its length, 17 MiB of blanks in a root element, so the
    // size limit is what refuses it.
    inst_.write_conf(huge);
    EXPECT_EQ(xmllib_load_config(0), XMLLIB_ERR_LOAD);
}

// The detail call tells the file, the system error or what was malformed of
// the last failed load, and nothing after a load that worked.
TEST_F(VekxmlTest, LastFailureTellsThePathAndTheCause)
{
    xmllib_failure f;
    // The null check is made before any init, so this call does not need a started library.
    EXPECT_EQ(xmllib_get_last_failure(nullptr), XMLLIB_ERR_PARAM);
    ASSERT_EQ(xmllib_init(VEK_TYPE_NPSIMU), XMLLIB_OK);
    const std::string conf = inst_.path("etc/vek.conf");
    const std::string policy = inst_.path("etc/policy/all.xml");

    // A nonzero sys_errno belongs to a file the system would not open or read; when the content or
    // size is at fault it stays 0 and the description alone tells why.
    struct Case {
        const char *what;
        std::string conf_text;  // empty: no vek.conf
        int sys_errno;
        // For the mismatched tags, the first two lines take 7 and 6 bytes, so the closing tag
        // starts at offset 13. Its name starts two bytes on, which gives column 3 and byte 15.
        std::string cause;      // the start of the description
    } cases[] = {
        {"missing", "", ENOENT, "cannot be opened"},
        {"tags do not match", "<root>\n  <a>\n</root>\n", 0,
         "is not well-formed XML: Start-end tags mismatch at line 3, column 3 (byte 15)"},
        {"not XML", "not xml at all", 0, "is not well-formed XML: No document element found at line 1"},
        {"two roots", "<root/><second/>", 0, "has 2 root elements; one is allowed"},
        {"only a declaration", "<?xml version=\"1.0\"?>", 0, "is not well-formed XML: No document element found"},
        {"oversized", "<root>" + std::string(17 * 1024 * 1024, ' ') + "</root>", 0, "is larger than 16 MiB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the file of the row before, so an empty conf_text means no file and not an empty
        // one. The result is ignored because the first row has nothing to remove.
        unlink(conf.c_str());
        if (!c.conf_text.empty())
            inst_.write_conf(c.conf_text);
        ASSERT_EQ(xmllib_load_config(0), XMLLIB_ERR_LOAD);
        ASSERT_EQ(xmllib_get_last_failure(&f), XMLLIB_OK);
        EXPECT_EQ(std::string(f.path), conf);
        EXPECT_EQ(f.sys_errno, c.sys_errno);
        // Compares just as many characters as the row gives, so the rest of the description may
        // vary.
        EXPECT_EQ(std::string(f.what).substr(0, c.cause.size()), c.cause) << f.what;
    }

    // A folder where the file belongs opens, but cannot be read.
    unlink(conf.c_str());
    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    ASSERT_EQ(xmllib_load_config(0), XMLLIB_ERR_LOAD);
    ASSERT_EQ(xmllib_get_last_failure(&f), XMLLIB_OK);
    EXPECT_EQ(f.sys_errno, EISDIR);
    EXPECT_STREQ(f.what, "cannot be read");
    // The folder has to go, because SAMPLE_CONF is written to the same path further down.
    ASSERT_EQ(rmdir(conf.c_str()), 0);

    // Policies: the file of the type, or no path for a type that names none.
    inst_.write_file("etc/policy/all.xml", "<root><a></root>");
    ASSERT_EQ(xmllib_load_policy(VEK_TYPE_ALL), XMLLIB_ERR_LOAD);
    ASSERT_EQ(xmllib_get_last_failure(&f), XMLLIB_OK);
    EXPECT_EQ(std::string(f.path), policy);
    // Searching backwards from position 0 can match at the start alone, which makes this a test
    // for a prefix.
    EXPECT_EQ(std::string(f.what).rfind("is not well-formed XML: ", 0), 0u) << f.what;
    ASSERT_EQ(xmllib_load_policy("../vek"), XMLLIB_ERR_LOAD);
    ASSERT_EQ(xmllib_get_last_failure(&f), XMLLIB_OK);
    EXPECT_STREQ(f.path, "");
    EXPECT_EQ(std::string(f.what), "\"../vek\" is no policy type (all, webalert, alttrace, npsimu)");

    // A load that works leaves nothing to tell; the detail changes no result.
    inst_.write_conf(SAMPLE_CONF);
    ASSERT_EQ(xmllib_load_config(0), XMLLIB_OK);
    // The successful load cleared the record of the failed policy load before it, and the strings
    // come back empty.
    EXPECT_EQ(xmllib_get_last_failure(&f), XMLLIB_NO_VALUE);
    EXPECT_STREQ(f.path, "");
    EXPECT_STREQ(f.what, "");
    int32_t v;
    EXPECT_EQ(get_int("/root/server@srv2/priority", v), XMLLIB_OK);
    EXPECT_EQ(v, 1);

    // Out of order is a failure of its own; it outlives the library.
    ASSERT_EQ(xmllib_load_config(0), XMLLIB_ERR_STATE);
    // A successful term does not clear the record, so the refused second load can still be read
    // afterwards.
    ASSERT_EQ(xmllib_term(), XMLLIB_OK);
    ASSERT_EQ(xmllib_get_last_failure(&f), XMLLIB_OK);
    EXPECT_STREQ(f.what, "the configuration is already loaded");
}

// Without an installation directory there is no path to tell, only why.
TEST(VekxmlDetail, NoInstallationIsToldWithoutAPath)
{
    struct stat st {};
    // With that folder present the load would find an installation whatever the environment says,
    // and the expected failure could not happen.
    if (stat("/opt/vek", &st) == 0)
        GTEST_SKIP() << "/opt/vek exists, so an installation is always found";
    vektest::ScopedEnv env("VEK_INSTALL_PATH", "/nonexistent/vek");
    // Starting the library needs no installation; the missing directory shows up at the first
    // load.
    ASSERT_EQ(xmllib_init(VEK_TYPE_NPSIMU), XMLLIB_OK);
    EXPECT_EQ(xmllib_load_config(0), XMLLIB_ERR_LOAD);
    xmllib_failure f;
    ASSERT_EQ(xmllib_get_last_failure(&f), XMLLIB_OK);
    EXPECT_STREQ(f.path, "");
    EXPECT_EQ(f.sys_errno, ENOENT);
    EXPECT_EQ(std::string(f.what).rfind("no installation directory was found for etc/vek.conf", 0), 0u) << f.what;
    // This test does not use the fixture, so no TearDown stops the library for the tests that
    // follow.
    xmllib_term();
}

// Walks the library from stopped through started and loaded back to stopped, trying the calls that
// do not fit at each stage. Each refusal must leave the state as it was, since the next step
// builds on it.
TEST_F(VekxmlTest, CallsInTheWrongOrderGiveAStateError)
{
    inst_.write_conf(SAMPLE_CONF);
    int32_t v;
    int size = 0;
    // Nothing started.
    EXPECT_EQ(xmllib_load_policy(VEK_TYPE_ALL), XMLLIB_ERR_STATE);
    EXPECT_EQ(xmllib_load_config(0), XMLLIB_ERR_STATE);
    EXPECT_EQ(get_int("/root/all/num/server", v), XMLLIB_ERR_STATE);
    EXPECT_EQ(xmllib_enum_value("/root/server", nullptr, &size), XMLLIB_ERR_STATE);
    EXPECT_EQ(xmllib_unload_config(), XMLLIB_ERR_STATE);
    EXPECT_EQ(xmllib_unload_policy(VEK_TYPE_ALL), XMLLIB_ERR_STATE);
    EXPECT_EQ(xmllib_term(), XMLLIB_ERR_STATE);

    // Unknown types do not start it.
    EXPECT_EQ(xmllib_init("nosuch"), XMLLIB_ERR_LOAD);
    EXPECT_EQ(xmllib_init(nullptr), XMLLIB_ERR_PARAM);
    // Still a state error, which proves that neither failed init started the library.
    EXPECT_EQ(xmllib_load_config(0), XMLLIB_ERR_STATE);

    ASSERT_EQ(xmllib_init(VEK_TYPE_ALL), XMLLIB_OK);
    EXPECT_EQ(xmllib_init(VEK_TYPE_ALL), XMLLIB_ERR_STATE);
    EXPECT_EQ(get_int("/root/all/num/server", v), XMLLIB_ERR_STATE) << "nothing loaded yet";
    EXPECT_EQ(xmllib_unload_config(), XMLLIB_ERR_STATE);
    EXPECT_EQ(xmllib_unload_policy(VEK_TYPE_ALL), XMLLIB_ERR_STATE);

    ASSERT_EQ(xmllib_load_policy(VEK_TYPE_ALL), XMLLIB_OK);
    EXPECT_EQ(xmllib_load_policy(VEK_TYPE_ALL), XMLLIB_ERR_STATE);
    ASSERT_EQ(xmllib_load_config(0), XMLLIB_OK);
    EXPECT_EQ(xmllib_load_config(0), XMLLIB_ERR_STATE);
    // SAMPLE_CONF has nothing under /root/all, so the policy answers although the configuration is
    // loaded too.
    EXPECT_EQ(get_int("/root/all/num/server", v), XMLLIB_OK);
    EXPECT_EQ(v, 32);

    ASSERT_EQ(xmllib_unload_config(), XMLLIB_OK);
    EXPECT_EQ(xmllib_unload_config(), XMLLIB_ERR_STATE);
    ASSERT_EQ(xmllib_unload_policy(VEK_TYPE_ALL), XMLLIB_OK);
    EXPECT_EQ(xmllib_unload_policy(VEK_TYPE_ALL), XMLLIB_ERR_STATE);
    // A null type is a parameter error even though no policy is loaded, so the argument is judged
    // before the state.
    EXPECT_EQ(xmllib_unload_policy(nullptr), XMLLIB_ERR_PARAM);
    EXPECT_EQ(get_int("/root/all/num/server", v), XMLLIB_ERR_STATE) << "everything unloaded";

    // Term drops what is still loaded; afterwards the library is stopped.
    ASSERT_EQ(xmllib_load_config(0), XMLLIB_OK);
    // Term succeeds with the configuration still loaded, so callers need not unload first.
    ASSERT_EQ(xmllib_term(), XMLLIB_OK);
    EXPECT_EQ(get_int("/root/server@srv1/priority", v), XMLLIB_ERR_STATE);
    EXPECT_EQ(xmllib_term(), XMLLIB_ERR_STATE);
}

} // namespace
