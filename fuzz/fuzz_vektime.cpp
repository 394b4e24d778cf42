// The time-string routines in a fixed zone (TZ=UTC): the shape check, the
// parse, the shift by milliseconds and the difference, with and without the
// shape check in front, into output buffers of every size.
//
// Input: bytes 0-3 the offset in milliseconds (any 32-bit value), byte 4 the
// output size (0 to 63), the rest the time string.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fuzz_support.h"
#include "vektime/vektime.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    int32_t offset = 0;
    memcpy(&offset, data, sizeof offset);
    size_t out_size = data[4] % 64;
    vekfuzz::heap_text str({reinterpret_cast<const char *>(data + 5), size - 5});

    int check = vektime_check_str(str.text);
    FUZZ_CHECK(check == 0 || (check >= 22 && check <= 24));
    if (check == 0)
        FUZZ_CHECK(strlen(str.text) >= 23);

    vektime_value v{-1, -1};
    int ret = vektime_get_from_str_s(&v, str.text, nullptr);
    if (check != 0)
        FUZZ_CHECK(ret == check);
    if (ret == 0)
        FUZZ_CHECK(v.msec >= 0 && v.msec <= 999);
    else
        FUZZ_CHECK(v.sec == -1 && v.msec == -1);

    vektime_value raw{-1, -1};
    int raw_ret = vektime_get_from_str(&raw, str.text, nullptr);
    if (strlen(str.text) < 23)
        FUZZ_CHECK(raw_ret == 2);

    // Output buffers of exactly out_size bytes (at least one, for the pointer).
    char *out = static_cast<char *>(malloc(out_size == 0 ? 1 : out_size));
    FUZZ_CHECK(out != nullptr);
    memset(out, 'X', out_size == 0 ? 1 : out_size);
    // The correction, as the alert correction calls it: an empty buffer is
    // refused before anything is read; a success leaves a terminated text,
    // and with no shift the text itself, cut to the buffer.
    ret = vektime_correct(out, out_size, str.text, offset, nullptr);
    if (out_size == 0) {
        FUZZ_CHECK(ret == VEKTIME_ERR_PARAM);
    } else if (ret == 0) {
        FUZZ_CHECK(memchr(out, '\0', out_size) != nullptr);
        if (offset == 0)
            FUZZ_CHECK(strncmp(out, str.text, out_size - 1) == 0);
    }
    free(out);

    // The difference to a fixed point and back.
    if (raw_ret == 0) {
        vektime_value epoch{0, 0};
        int32_t diff = 0;
        ret = vektime_diff(&diff, &epoch, &raw);
        FUZZ_CHECK(ret == 0 || ret == 4);
        ret = vektime_diff(&diff, &raw, &raw);
        FUZZ_CHECK(ret == 0 && diff == 0);
    }
    return 0;
}
