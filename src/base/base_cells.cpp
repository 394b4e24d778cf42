// Terminal cells of UTF-8 text by the project's table (see base_cells.h).

#include "base/base_cells.h"

#include <algorithm>
#include <iterator>

#include "base/base_cells_table.h"

namespace {

// Below the first combining mark nothing but the soft hyphen (which counts
// one) is of another width than one.
constexpr char32_t FIRST_ZERO = 0x0300;
constexpr char32_t FIRST_WIDE = 0x1100;

static_assert(BASE_CELLS_ZERO[0].first == FIRST_ZERO);
static_assert(BASE_CELLS_WIDE[0].first == FIRST_WIDE);

// The search needs ranges in order, apart and within Unicode.
template <size_t N>
constexpr bool ordered(const base_cells_range (&ranges)[N])
{
    for (size_t i = 0; i < N; ++i) {
        if (ranges[i].first > ranges[i].last || ranges[i].last > 0x10FFFF)
            return false;
        if (i > 0 && ranges[i].first <= ranges[i - 1].last + 1)
            return false;
    }
    return true;
}
static_assert(ordered(BASE_CELLS_ZERO) && ordered(BASE_CELLS_WIDE));

template <size_t N>
bool in_ranges(const base_cells_range (&ranges)[N], char32_t c)
{
    // The first range that ends at or after c.
    const base_cells_range *r = std::lower_bound(std::begin(ranges), std::end(ranges), c,
                                                 [](const base_cells_range &a, char32_t v) { return a.last < v; });
    return r != std::end(ranges) && r->first <= c;
}

} // namespace

const char *base_cells_unicode_version() { return BASE_CELLS_UNICODE_VERSION; }

int base_cells_of(char32_t c)
{
    if (c < FIRST_ZERO)
        return 1;
    if (in_ranges(BASE_CELLS_ZERO, c))
        return 0;
    if (c >= FIRST_WIDE && in_ranges(BASE_CELLS_WIDE, c))
        return 2;
    return 1;
}

base_utf8_unit base_utf8_next(const unsigned char *p, const unsigned char *end)
{
    if (p >= end)
        return {0, 0};
    unsigned char c = p[0];
    if (c < 0x80)
        return {1, 1};
    // The ranges of the second byte that keep the sequence well formed: no
    // overlong forms, no surrogates, nothing above U+10FFFF.
    size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return {1, 1};
    }
    for (size_t i = 1; i <= extra; ++i) {
        if (p + i >= end)
            return {0, 0};
        unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
            return {i, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {extra + 1, base_cells_of(cp)};
}

size_t base_utf8_cells(const char *text, size_t len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    size_t cells = 0;
    while (p < end) {
        if (*p < 0x80) {
            ++cells;
            ++p;
            continue;
        }
        base_utf8_unit u = base_utf8_next(p, end);
        if (u.len == 0) {
            // Cut off by the end: one ill-formed part.
            ++cells;
            break;
        }
        cells += static_cast<size_t>(u.cells);
        p += u.len;
    }
    return cells;
}

size_t base_utf8_fit(const char *text, size_t len, size_t cells, size_t *used)
{
    const auto *begin = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *p = begin;
    const unsigned char *end = p + len;
    size_t taken = 0;
    while (p < end) {
        base_utf8_unit u = base_utf8_next(p, end);
        if (u.len == 0)
            u = {static_cast<size_t>(end - p), 1};
        if (taken + static_cast<size_t>(u.cells) > cells)
            break;
        taken += static_cast<size_t>(u.cells);
        p += u.len;
    }
    if (used != nullptr)
        *used = taken;
    return static_cast<size_t>(p - begin);
}
