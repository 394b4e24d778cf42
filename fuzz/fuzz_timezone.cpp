// The --timezone list: split into zone names and attached to a correction
// record of every size, then the system-wide decision on the result; and the
// check of each name against the zones the system knows, whose POSIX rule
// reader takes text from outside.
//
// Input: the first byte chooses the number of servers (1 to 32); the rest is
// the zone list as typed or configured.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alttrace/alttrace_tcv.h"
#include "pfspec/pfspec.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vekfuzz::open_trace_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int32_t servers = 1 + data[0] % 32;
    vekfuzz::heap_text text({reinterpret_cast<const char *>(data + 1), size - 1});

    time_correction_values *tcv = time_correction_values_create(servers);
    FUZZ_CHECK(tcv != nullptr);
    int ret = set_tznames_of_time_correction_values(tcv, text.text);
    FUZZ_CHECK(ret == 0 || ret == 16);  // 6 needs a null argument, 255 no memory

    // "local" leaves a server unnamed: it stays in the command's zone.
    int named = 0;
    int local = 0;
    for (const char *p = text.text; (p = strstr(p, "local")) != nullptr; p += 5)
        ++local;
    for (int32_t i = 0; i < servers; ++i) {
        if (tcv->tz_names[i] == nullptr)
            continue;
        ++named;
        // A name is one token: no separator and not empty.
        FUZZ_CHECK(tcv->tz_names[i][0] != '\0');
        FUZZ_CHECK(strpbrk(tcv->tz_names[i], "#| ") == nullptr);
        FUZZ_CHECK(strstr(text.text, tcv->tz_names[i]) != nullptr);
    }
    if (ret == 0 && local == 0)
        FUZZ_CHECK(named == servers);

    int wide = time_correction_values_is_system_wide(tcv, servers);
    FUZZ_CHECK(wide >= 0 && wide <= 2);
    if (named == 0)
        FUZZ_CHECK(wide == 1);
    FUZZ_CHECK(time_correction_values_is_system_wide(tcv, 0) == -1);
    FUZZ_CHECK(time_correction_values_is_system_wide(nullptr, servers) == -1);

    // Every name the list yields is judged without a crash; the first
    // unknown one, when there is one, is one of them.
    const char *unknown = alttrace_first_unknown_zone(text.text);
    bool all_known = true;
    for (int32_t i = 0; i < servers; ++i)
        if (tcv->tz_names[i] != nullptr && !pfspec_tz_known(tcv->tz_names[i]))
            all_known = false;
    if (ret == 0 && named > 0 && unknown == nullptr)
        FUZZ_CHECK(all_known);
    if (unknown != nullptr)
        FUZZ_CHECK(!pfspec_tz_known(unknown) && strstr(text.text, unknown) != nullptr);
    pfspec_tz_known(text.text);

    time_correction_values_free(tcv);
    FUZZ_CHECK(set_tznames_of_time_correction_values(nullptr, text.text) == 6);
    return 0;
}
