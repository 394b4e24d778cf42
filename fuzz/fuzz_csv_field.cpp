// Field extraction of the import: a record line read field by field, the way
// the import walks it, into destinations of every size from 1 byte up.
//
// Input: the first byte chooses the destination size (1 to 256), the rest is
// the record line.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "altio/altio_import.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t dst_size = static_cast<size_t>(data[0]) + 1;
    vekfuzz::heap_text line({reinterpret_cast<const char *>(data + 1), size - 1});
    // Exactly dst_size bytes, so that a write past the end is caught.
    char *dst = static_cast<char *>(malloc(dst_size));
    FUZZ_CHECK(dst != nullptr);

    const char *p = line.text;
    size_t left = strlen(p);
    // More fields than a line can have, as the import asks for one message
    // column per server whatever the line holds.
    for (int field = 0; field < 512; ++field) {
        memset(dst, 'X', dst_size);
        int used = altio_get_field_value_of_csv_record(dst, dst_size, p);
        FUZZ_CHECK(used >= 0);
        FUZZ_CHECK(static_cast<size_t>(used) <= left);
        // Always terminated inside the destination.
        FUZZ_CHECK(memchr(dst, '\0', dst_size) != nullptr);
        // A value never holds more characters than the field used up.
        FUZZ_CHECK(strlen(dst) <= static_cast<size_t>(used));
        if (used == 0) {
            FUZZ_CHECK(left == 0 && dst[0] == '\0');
            break;
        }
        p += used;
        left -= static_cast<size_t>(used);
    }

    // The argument checks.
    FUZZ_CHECK(altio_get_field_value_of_csv_record(nullptr, dst_size, line.text) == -1);
    FUZZ_CHECK(altio_get_field_value_of_csv_record(dst, 0, line.text) == -1);
    FUZZ_CHECK(altio_get_field_value_of_csv_record(dst, dst_size, nullptr) == -1);
    free(dst);

    // The type name of a field and the line-end trimming see the same text.
    const char *code = altio_get_type_code(line.text);
    FUZZ_CHECK(code != nullptr && strlen(code) <= 2);
    size_t before = strlen(line.text);
    altio_trim_newline(line.text);
    FUZZ_CHECK(strlen(line.text) + 2 >= before);
    return 0;
}
