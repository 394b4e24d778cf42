// The rule of base_visible.h. Plain bytes are copied one by one: the lines
// it serves are short, and almost all of them ASCII.

#include "base/base_visible.h"

#include <cstring>

namespace {

constexpr char HEX[] = "0123456789abcdef";

bool is_c1(char32_t c) { return c >= 0x80 && c <= 0x9f; }

bool is_bidi(char32_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

// The code point of a bidirectional control in UTF-8 at p (E2 80 AA-AE,
// E2 81 A6-A9), else 0.
char32_t utf8_bidi(const unsigned char *p, size_t n)
{
    if (n < 3 || p[0] != 0xe2)
        return 0;
    char32_t c = 0x2000 + (char32_t{static_cast<unsigned char>(p[1] & 0x3f)} << 6) + (p[2] & 0x3f);
    return (p[1] & 0xc0) == 0x80 && (p[2] & 0xc0) == 0x80 && is_bidi(c) ? c : 0;
}

struct writer {
    char *out;
    size_t used;
    size_t limit;

    bool fits(size_t n) const { return used <= limit && limit - used >= n; }
    void put(const void *bytes, size_t n)
    {
        memcpy(out + used, bytes, n);
        used += n;
    }
    // \xNN for each of n bytes, all or none.
    bool hex(const unsigned char *p, size_t n)
    {
        if (!fits(4 * n))
            return false;
        for (size_t i = 0; i < n; ++i) {
            const char esc[4] = {'\\', 'x', HEX[p[i] >> 4], HEX[p[i] & 0xf]};
            put(esc, 4);
        }
        return true;
    }
    bool code_point(char32_t c)
    {
        if (!fits(6))
            return false;
        const char esc[6] = {'\\', 'u', HEX[(c >> 12) & 0xf], HEX[(c >> 8) & 0xf], HEX[(c >> 4) & 0xf], HEX[c & 0xf]};
        put(esc, 6);
        return true;
    }
    bool copy(const unsigned char *p, size_t n)
    {
        if (!fits(n))
            return false;
        put(p, n);
        return true;
    }
};

} // namespace

size_t base_visible_put(char *out, size_t used, size_t limit, const char *text, size_t len, unsigned flags)
{
    writer w{out, used, limit};
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    // Asked once, and only of a text that needs it.
    int utf8 = -1;
    while (p < end) {
        const unsigned char c = *p;
        bool ok = true;
        size_t took = 1;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) {
                ok = w.hex(p, 1);
            } else if ((flags & BASE_VISIBLE_QUOTED) != 0 && (c == '"' || c == '\\')) {
                const char esc[2] = {'\\', static_cast<char>(c)};
                ok = w.fits(2);
                if (ok)
                    w.put(esc, 2);
            } else {
                ok = w.copy(p, 1);
            }
        } else {
            if (utf8 < 0)
                utf8 = base_os_codeset_is_utf8() ? 1 : 0;
            const size_t left = static_cast<size_t>(end - p);
            char32_t bidi = 0;
            if (utf8 == 1) {
                if (c == 0xc2 && left >= 2 && is_c1(p[1])) {
                    took = 2;
                    ok = w.hex(p, 2);
                } else if ((flags & BASE_VISIBLE_BIDI) != 0 && (bidi = utf8_bidi(p, left)) != 0) {
                    took = 3;
                    ok = w.code_point(bidi);
                } else {
                    ok = w.copy(p, 1);
                }
            } else {
                char32_t ch = 0;
                size_t n = base_os_char(p, left, &ch);
                if (n == 0) {
                    ok = w.copy(p, 1);
                } else {
                    took = n;
                    if (is_c1(ch))
                        ok = w.hex(p, n);
                    else if ((flags & BASE_VISIBLE_BIDI) != 0 && is_bidi(ch))
                        ok = w.code_point(ch);
                    else
                        ok = w.copy(p, n);
                }
            }
        }
        if (!ok)
            break;
        p += took;
    }
    return w.used;
}
