// Terminal cells of UTF-8 text: how many columns a terminal gives each
// character, by the project's own table (base_cells_table.h, written by
// scripts/unicode-widths.py from Debian's Unicode data), so that a width is
// the same on Linux and Windows and in every locale. The C library's
// wcwidth cannot serve: it answers -1 for everything beyond ASCII in the C
// locale, follows whatever Unicode version the system has, and MinGW has
// none.
//
// East Asian wide and fullwidth characters take two cells, combining marks
// and format characters none, everything else one. An ill-formed part of
// the text (its maximal subpart: a lead byte and the continuation bytes that
// could still have completed it) takes one cell, as the U+FFFD that a
// terminal and the writers' conversion to UTF-8 show for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct base_cells_range {
    char32_t first;
    char32_t last;
};

// The Unicode version of the table ("15.0.0").
const char *base_cells_unicode_version();

// Cells of one code point: 0, 1 or 2. Control characters count one (the
// writers escape them before they measure).
int base_cells_of(char32_t c);

// The unit of text at p, before end: a well-formed character, or an
// ill-formed part. Its length in bytes (at least 1) and its cells; length 0
// when the text ends inside a sequence that more bytes could still complete.
struct base_utf8_unit {
    size_t len;
    int cells;
};
base_utf8_unit base_utf8_next(const unsigned char *p, const unsigned char *end);

// Cells of len bytes of UTF-8 text; a sequence cut off by the end counts
// one cell.
size_t base_utf8_cells(const char *text, size_t len);

// The length in bytes of the longest start of text that takes at most cells
// cells, never splitting a character: the characters of no cell after the
// last one that fits stay with it (a combining mark with its letter), and
// those after one that does not fit go with it. *used (when given) receives
// the cells of that start.
size_t base_utf8_fit(const char *text, size_t len, size_t cells, size_t *used);

// Text handed over in pieces, cut into units: a character may begin in one
// piece and end in the next (an encoder writes a lead byte on its own). Each
// unit goes to f(bytes, len, cells), whole, with its bytes in one place;
// f returns false to stop, and feed and finish then return false too.
class base_utf8_units {
public:
    template <typename F>
    bool feed(const char *text, size_t n, F &&f)
    {
        const auto *p = reinterpret_cast<const unsigned char *>(text);
        const unsigned char *end = p + n;
        while (pending_ > 0 && p < end) {
            held_[pending_++] = *p++;
            base_utf8_unit u = base_utf8_next(held_, held_ + pending_);
            if (u.len == 0)
                continue;
            // The held bytes began a sequence; either the last one completed
            // it, or it broke it and starts the next unit itself.
            size_t rest = pending_ - u.len;
            pending_ = 0;
            p -= rest;
            if (!f(held_, u.len, u.cells))
                return false;
        }
        while (p < end) {
            if (*p < 0x80) {
                if (!f(p, 1, 1))
                    return false;
                ++p;
                continue;
            }
            base_utf8_unit u = base_utf8_next(p, end);
            if (u.len == 0) {
                pending_ = static_cast<size_t>(end - p);
                memcpy(held_, p, pending_);
                return true;
            }
            if (!f(p, u.len, u.cells))
                return false;
            p += u.len;
        }
        return true;
    }

    // The end of the text: a sequence still open is an ill-formed part.
    template <typename F>
    bool finish(F &&f)
    {
        if (pending_ == 0)
            return true;
        size_t n = pending_;
        pending_ = 0;
        return f(held_, n, 1);
    }

private:
    unsigned char held_[4] = {};
    size_t pending_ = 0;
};
