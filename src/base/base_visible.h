// Text of outside origin as a person reads it: the one rule of the reason
// lines of both commands and of the trace logs of the commands and the
// stand-ins. Any value there (a name from a file, an argument, a clock
// answer, a field of an imported record) may hold any byte, and none may
// drive the terminal of whoever reads it, start a line of its own or turn
// the rest of the line around. Shown as escapes:
//
//   - the C0 controls (TAB included) and DEL, as \xNN, one per byte;
//   - the C1 controls as characters of the locale's codeset, as \xNN, one
//     per byte of the character: U+0080-U+009F in UTF-8 (the C locale
//     counts as UTF-8), and in another codeset the characters it decodes
//     to them, such as Latin-1's 0x9B (CSI to an 8-bit terminal), never a
//     byte of another character nor one the code page prints (code page
//     1252's 0x80 and 0x96 are the euro sign and a dash);
//   - with BASE_VISIBLE_BIDI, the bidirectional embeddings, overrides and
//     isolates (U+202A-U+202E, U+2066-U+2069), as \u202e, which would
//     otherwise reorder what the line appears to say;
//   - with BASE_VISIBLE_QUOTED, '"' and '\' after a backslash, for a value
//     shown between quotes.
//
// Hexadecimal digits are lower case. Everything else, ill-formed bytes
// included, is copied as it is. Portable over two questions each system
// answers (base_linux.cpp, base_win.cpp).
#pragma once

#include <cstddef>

enum : unsigned {
    BASE_VISIBLE_BIDI = 1u,
    BASE_VISIBLE_QUOTED = 2u,
};

// Appends len bytes of text, shown by the rule, to out from used on,
// stopping before limit rather than splitting an escape or a character of
// the codeset; returns the new used. out is not terminated.
size_t base_visible_put(char *out, size_t used, size_t limit, const char *text, size_t len, unsigned flags);

// Longest form len bytes can take: each byte an escape of four.
constexpr size_t base_visible_room(size_t len) { return 4 * len; }

// ---- what each system answers ----

// True when the texts of the process are UTF-8 as they stand: a UTF-8
// locale or the plain C one (Linux), the UTF-8 ANSI code page (Windows).
bool base_os_codeset_is_utf8();
// The character of the codeset at p (n bytes left): its length and, in *c,
// its code point; 0 when p does not begin a whole character of it.
size_t base_os_char(const unsigned char *p, size_t n, char32_t *c);
