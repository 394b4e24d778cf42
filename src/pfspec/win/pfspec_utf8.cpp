// Conversion of alert messages from the ANSI code page to UTF-8 on Windows,
// through UTF-16 with the system's own calls: MultiByteToWideChar into at
// most 2048 UTF-16 units with the terminator, then WideCharToMultiByte into
// the destination.
//
// The lossy form lets MultiByteToWideChar replace what the code page does
// not accept. Its rule differs from the one used on other systems (one
// U+FFFD per maximal subpart of an ill-formed UTF-8 sequence): in code page
// 65001 Windows writes one U+FFFD per invalid byte in some versions, and a
// single-byte code page maps undefined bytes to its default character
// rather than to U+FFFD.

#include <climits>
#include <cstring>
#include <new>

#include <windows.h>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_log.h"

namespace {

constexpr int WIDE_UNITS = 2048;

} // namespace

int pfspec_get_utf8msg_from_ansimsg(char *dst, size_t size, const char *src)
{
    if (dst == nullptr || src == nullptr)
        return PFSPEC_UTF8_MISSING;
    wchar_t wide[WIDE_UNITS];
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, src, -1, wide, WIDE_UNITS);
    if (units == 0) {
        DWORD err = GetLastError();
        if (size > 0)
            dst[0] = '\0';
        PF_LOG_LIMITED("1st MultiByteToWideChar", VEKLOG_ERROR, "1st MultiByteToWideChar(%s, %d) failed(%lu)", src,
                       WIDE_UNITS, err);
        return PFSPEC_UTF8_FIRST;
    }
    int shown = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, dst, shown, nullptr, nullptr);
    if (bytes == 0) {
        DWORD err = GetLastError();
        if (size > 0)
            dst[0] = '\0';
        PF_LOG_LIMITED("2nd WideCharToMultiByte", VEKLOG_ERROR, "2nd WideCharToMultiByte(%s, %d) failed(%lu)", src,
                       shown, err);
        return PFSPEC_UTF8_SECOND;
    }
    return PFSPEC_UTF8_OK;
}

// No length limit but size: the text goes through UTF-16 in pieces of whole
// characters, and a result that does not fit is cut after its last whole
// character.
int pfspec_get_utf8msg_lossy_from_ansimsg(char *dst, size_t size, const char *src)
{
    if (dst == nullptr || src == nullptr || size == 0)
        return 1;
    int len = static_cast<int>(strnlen(src, INT_MAX - 1));
    int units = MultiByteToWideChar(CP_ACP, 0, src, len, nullptr, 0);
    size_t used = 0;
    bool cut = false;
    if (units > 0) {
        auto *wide = new (std::nothrow) wchar_t[static_cast<size_t>(units)];
        if (wide == nullptr) {
            dst[0] = '\0';
            return 3;
        }
        MultiByteToWideChar(CP_ACP, 0, src, len, wide, units);
        char one[8];
        for (int i = 0; i < units;) {
            // A surrogate pair is one character.
            int n = (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < units) ? 2 : 1;
            int bytes = WideCharToMultiByte(CP_UTF8, 0, wide + i, n, one, sizeof one, nullptr, nullptr);
            if (bytes <= 0 || used + static_cast<size_t>(bytes) > size - 1) {
                cut = bytes > 0;
                break;
            }
            memcpy(dst + used, one, static_cast<size_t>(bytes));
            used += static_cast<size_t>(bytes);
            i += n;
        }
        delete[] wide;
    }
    dst[used] = '\0';
    return cut ? 3 : 0;
}

// Texts of the ANSI code page are UTF-8 as they stand only when that code
// page is 65001.
bool pfspec_codeset_is_utf8() { return GetACP() == CP_UTF8; }
