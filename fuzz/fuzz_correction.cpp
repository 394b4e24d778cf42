// The -c correction list and the unit parser: get_time_correction_values on
// the list, get_total_ms_of_dhms and str2int on the whole text, and the text
// form and summary of every value that comes out.
//
// Input: the first byte chooses the number of servers (1 to 16); the rest is
// the text. It is not filtered through the option's character check, so the
// parsers also see bytes the command line would refuse.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "altio/altio_alert.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_conf.h"
#include "alttrace/alttrace_getopt.h"
#include "alttrace/alttrace_srvtime.h"
#include "alttrace/alttrace_tcv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vekfuzz::open_trace_log();
    return 0;
}

namespace {

// The text form fits its 32-byte buffer and starts with its sign.
void check_dhms(int32_t ms)
{
    const char *s = get_dhms_str_of_ms(ms);
    if (s == nullptr)
        return;
    FUZZ_CHECK(strlen(s) < 32);
    FUZZ_CHECK(s[0] == (ms < 0 ? '-' : '+'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int32_t servers = 1 + data[0] % 16;
    vekfuzz::heap_text text({reinterpret_cast<const char *>(data + 1), size - 1});

    int32_t ms = 0x5a5a5a5a;
    int ret = get_total_ms_of_dhms(text.text, &ms);
    FUZZ_CHECK(ret >= 0 && ret <= 9);
    if (ret != 0)
        FUZZ_CHECK(ms == 0x5a5a5a5a);  // the output is written only on success
    else
        check_dhms(ms);

    int32_t value = 0;
    ret = str2int(text.text, &value);
    FUZZ_CHECK(ret == 0 || (ret >= 2 && ret <= 6));

    FUZZ_CHECK(check_time_correction_chars(text.text) != 1);

    time_correction_values *tcv = get_time_correction_values(text.text, servers);
    if (tcv != nullptr) {
        FUZZ_CHECK(tcv->count >= 0 && tcv->count <= servers);
        for (int32_t i = 0; i < tcv->count; ++i) {
            check_dhms(tcv->values[i]);
            FUZZ_CHECK(tcv->tz_names[i] == nullptr);
        }
        // The summary of a list of the right length, on a stderr that goes nowhere.
        if (tcv->count == servers) {
            server_names *names = server_names_create();
            FUZZ_CHECK(names != nullptr);
            names->names = static_cast<char **>(calloc(static_cast<size_t>(servers), sizeof(char *)));
            FUZZ_CHECK(names->names != nullptr);
            for (int32_t i = 0; i < servers; ++i) {
                std::string name = "server" + std::to_string(i) + std::string(static_cast<size_t>(i), 'x');
                names->names[i] = strdup(name.c_str());
                FUZZ_CHECK(names->names[i] != nullptr);
            }
            names->count = servers;
            vekfuzz::without_stderr([&] { show_time_correction_values(names, tcv); });
            server_names_free(names);
        }
        time_correction_values_free(tcv);
    }

    // Every value at the limits of the text form, chosen by the input.
    if (size >= 5) {
        int32_t raw = 0;
        memcpy(&raw, data + 1, sizeof raw);
        check_dhms(raw);
    }
    return 0;
}
