// The configuration: the bytes become etc/vek.conf of an installation with
// the project's default policies; the file is loaded and read with the keys
// and the call forms both commands use, server enumeration included, through
// vekalttrace's own readers.
//
// Input: when it starts with "/", its first line is one more key to look up
// (as an integer and as a string) and the rest is vek.conf; otherwise the
// whole input is vek.conf.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "altio/altio_alert.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_conf.h"
#include "alttrace/alttrace_getopt.h"
#include "alttrace/alttrace_srvtime.h"
#include "fuzz_support.h"
#include "vekxml.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vekfuzz::open_trace_log();
    return 0;
}

namespace {

const char *const INT_KEYS[] = {
    "/root/alttrace/log/level",
    "/root/alttrace/log/size",
    "/root/all/num/server",
    "/root/webalert/main/alertlog/maxrecordcount",
    "/root/alttrace/alert/retry",
    "/root/alttrace/alert/interval",
    "/root/alttrace/apito",
    "/root/alttrace/time/dst",
    "/root/npsimu/log/size",
    "/root/npsimu/log/level",
    "/root/npsimu/retry/nmnotice",
};

const char *const STRING_KEYS[] = {
    "/root/alttrace/time/timezones",
    "/root/server",
    "/root",
};

// An integer read stores 4 bytes or nothing.
void read_int(const char *key)
{
    int32_t value = 0x5a5a5a5a;
    int size = sizeof value;
    int ret = xmllib_get_value(key, XMLLIB_TYPE_INT, &value, &size);
    if (ret != XMLLIB_OK)
        FUZZ_CHECK(value == 0x5a5a5a5a);
}

// A string read into buffers too small, exact and large: the text always
// fits with its NUL when the result is 0, and a size query names the room.
void read_string(const char *key)
{
    int size = 0;
    int ret = xmllib_get_value(key, XMLLIB_TYPE_STRING, nullptr, &size);
    if (ret != XMLLIB_MORE_DATA)
        return;
    FUZZ_CHECK(size >= 2);
    const int need = size;
    for (int room : {need - 1, need, need + 7}) {
        std::vector<char> buf(static_cast<size_t>(room), 'X');
        size = room;
        ret = xmllib_get_value(key, XMLLIB_TYPE_STRING, buf.data(), &size);
        if (room < need) {
            FUZZ_CHECK(ret == XMLLIB_MORE_DATA && size == need);
        } else {
            FUZZ_CHECK(ret == XMLLIB_OK);
            FUZZ_CHECK(strlen(buf.data()) + 1 == static_cast<size_t>(need));
        }
    }
}

// The enumeration in the two-call form, then a priority read per name.
void enumerate_servers()
{
    int size = 0;
    int ret = xmllib_enum_value("/root/server", nullptr, &size);
    if (ret != XMLLIB_MORE_DATA)
        return;
    FUZZ_CHECK(size >= 0 && size % XMLLIB_ENUM_SLOT == 0);
    if (size == 0)
        return;
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    int filled = size;
    ret = xmllib_enum_value("/root/server", buf.data(), &filled);
    FUZZ_CHECK(ret == XMLLIB_OK && filled == size);
    for (int off = 0; off < size; off += XMLLIB_ENUM_SLOT) {
        const char *name = buf.data() + off;
        FUZZ_CHECK(memchr(name, '\0', XMLLIB_ENUM_SLOT) != nullptr && name[0] != '\0');
        std::string key = std::string("/root/server@") + name + "/priority";
        read_int(key.c_str());
        key = std::string("/root/server@") + name + "/api";
        read_string(key.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string conf = vekfuzz::install_dir() + "/etc/vek.conf";
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string extra_key;
    if (!in.empty() && in[0] == '/') {
        size_t nl = in.find('\n');
        extra_key = std::string(in.substr(0, nl));
        in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    }
    vekfuzz::write_file(conf, reinterpret_cast<const uint8_t *>(in.data()), in.size());

    FUZZ_CHECK(xmllib_init(VEK_TYPE_ALTTRACE) == XMLLIB_OK);
    for (const char *type : {VEK_TYPE_ALL, VEK_TYPE_WEBALERT, VEK_TYPE_ALTTRACE})
        FUZZ_CHECK(xmllib_load_policy(type) == XMLLIB_OK);
    bool loaded = xmllib_load_config(0) == XMLLIB_OK;

    for (const char *key : INT_KEYS)
        read_int(key);
    for (const char *key : STRING_KEYS)
        read_string(key);
    if (!extra_key.empty() && extra_key.find('\0') == std::string::npos) {
        read_int(extra_key.c_str());
        read_string(extra_key.c_str());
        int n = 0;
        xmllib_enum_value(extra_key.c_str(), nullptr, &n);
    }
    enumerate_servers();

    // vekalttrace's own readers on the same configuration.
    int32_t level = 0, log_size = 0;
    FUZZ_CHECK(get_log_level_size(&level, &log_size) == 0);
    server_names *names = get_server_names();
    if (names != nullptr) {
        FUZZ_CHECK(names->count >= 1);
        for (int32_t i = 0; i < names->count; ++i)
            FUZZ_CHECK(names->names[i] != nullptr);
        alttrace_params params{};
        get_tznames_from_conf(&params, names->count);
        server_names_free(names);
    }
    FUZZ_CHECK(set_dst() == 0);

    if (loaded)
        FUZZ_CHECK(xmllib_unload_config() == XMLLIB_OK);
    for (const char *type : {VEK_TYPE_ALTTRACE, VEK_TYPE_WEBALERT, VEK_TYPE_ALL})
        FUZZ_CHECK(xmllib_unload_policy(type) == XMLLIB_OK);
    FUZZ_CHECK(xmllib_term() == XMLLIB_OK);
    return 0;
}
