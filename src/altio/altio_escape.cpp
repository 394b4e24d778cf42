// The field encodings of the writers (see altio_escape.h). A field is copied
// in runs of bytes that need nothing; only the bytes the table marks go
// through the slower path, so ordinary text costs one scan.

#include "altio/altio_escape.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>
#ifndef _WIN32
#include <langinfo.h>
#endif
#include <strings.h>

#include "base/base_cells.h"
#include "pfspec/pfspec.h"

namespace {

// A field of the alert record is at most 511 bytes; converted, each byte
// becomes at most 4 (U+FFFD takes 3). Server names of the configuration may
// be longer: they are cut, at a whole character, to what fits.
constexpr size_t UTF8_BUF_SIZE = 4 * 512 + 1;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Counts what an encoding writes instead of writing it.
// A sink takes what an encoding writes through put, and through put_whole
// what must never be cut apart: an escape, or the escapes of one character.

struct count_sink {
    size_t n = 0;
    void put(const char *, size_t len) { n += len; }
    void put(char) { ++n; }
    void put_whole(const char *, size_t len) { n += len; }
};

// Counts the terminal cells of what an encoding writes, as UTF-8. The
// encoder may hand a character over in two pieces (a lead byte it looked at
// alone, then the rest of the run), so the units are cut across pieces.
struct cell_sink {
    base_utf8_units units;
    size_t n = 0;
    void put(const char *text, size_t len)
    {
        units.feed(text, len, [this](const unsigned char *, size_t, int cells) {
            n += static_cast<size_t>(cells);
            return true;
        });
    }
    void put(char c) { put(&c, 1); }
    void put_whole(const char *text, size_t len) { put(text, len); }
    size_t finish()
    {
        units.finish([this](const unsigned char *, size_t, int cells) {
            n += static_cast<size_t>(cells);
            return true;
        });
        return n;
    }
};

struct line_sink {
    altio_line &line;
    void put(const char *text, size_t len) { line.put(text, len); }
    void put(char c) { line.put(c); }
    void put_whole(const char *text, size_t len) { line.put(text, len); }
};

// Writes what an encoding writes into a room of room cells, never cutting a
// character or an escape apart: the units that fit, then nothing once one
// does not (the characters of no cell after the last one that fits stay
// with it, a combining mark with its letter). In a locale that counts as
// UTF-8 the text is cut into UTF-8 units with their cells; in a code page a
// byte is a cell, and a character of several bytes comes whole.
struct cut_sink {
    altio_line &line;
    size_t room;
    bool cells;
    size_t used = 0;
    bool full = false;
    base_utf8_units units{};

    bool unit(const unsigned char *p, size_t len, size_t c)
    {
        if (full || used + c > room) {
            full = true;
            return false;
        }
        line.put(reinterpret_cast<const char *>(p), len);
        used += c;
        return true;
    }
    void put(const char *text, size_t len)
    {
        if (full)
            return;
        if (!cells) {
            size_t n = std::min(len, room - used);
            line.put(text, n);
            used += n;
            full = n < len;
            return;
        }
        units.feed(text, len, [this](const unsigned char *p, size_t n, int c) {
            return unit(p, n, static_cast<size_t>(c));
        });
    }
    void put(char c) { put(&c, 1); }
    void put_whole(const char *text, size_t len)
    {
        finish();
        unit(reinterpret_cast<const unsigned char *>(text), len, len);
    }
    // A sequence still open at the end (or before an escape) is an
    // ill-formed part, one cell.
    void finish()
    {
        units.finish([this](const unsigned char *p, size_t n, int c) { return unit(p, n, static_cast<size_t>(c)); });
    }
};

template <typename Sink>
void put_hex(Sink &out, unsigned char c)
{
    const char esc[4] = {'\\', 'x', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xf]};
    out.put_whole(esc, 4);
}

// The escapes of the n bytes of one character, as one piece; a character
// of a codeset has at most MB_LEN_MAX bytes.
template <typename Sink>
void put_hex_whole(Sink &out, const unsigned char *bytes, size_t n)
{
    char esc[4 * MB_LEN_MAX];
    size_t k = 0;
    for (size_t i = 0; i < n && i < MB_LEN_MAX; ++i) {
        esc[k++] = '\\';
        esc[k++] = 'x';
        esc[k++] = HEX_DIGITS[bytes[i] >> 4];
        esc[k++] = HEX_DIGITS[bytes[i] & 0xf];
    }
    out.put_whole(esc, k);
}

// The bidirectional controls the text rule shows: U+202A-U+202E and
// U+2066-U+2069.
bool is_bidi_control(wchar_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

// The rules of the formats read on a terminal, which alone show the
// direction controls; the data formats keep their rules.
bool terminal_rule(altio_field_rule rule)
{
    return rule == altio_field_rule::text || rule == altio_field_rule::log || rule == altio_field_rule::log_word;
}

template <typename Sink>
void put_code_point(Sink &out, unsigned c)
{
    const char esc[6] = {'\\', 'u', HEX_DIGITS[(c >> 12) & 0xf], HEX_DIGITS[(c >> 8) & 0xf],
                         HEX_DIGITS[(c >> 4) & 0xf], HEX_DIGITS[c & 0xf]};
    out.put_whole(esc, 6);
}

template <typename Sink>
void put_json_u(Sink &out, unsigned c)
{
    const char esc[6] = {'\\', 'u', '0', '0', HEX_DIGITS[(c >> 4) & 0xf], HEX_DIGITS[c & 0xf]};
    out.put(esc, 6);
}

template <typename Sink>
void put_json(Sink &out, unsigned char c)
{
    switch (c) {
    case '"': out.put("\\\"", 2); return;
    case '\\': out.put("\\\\", 2); return;
    case '\b': out.put("\\b", 2); return;
    case '\f': out.put("\\f", 2); return;
    case '\n': out.put("\\n", 2); return;
    case '\r': out.put("\\r", 2); return;
    case '\t': out.put("\\t", 2); return;
    default: put_json_u(out, c); return;
    }
}

bool ascii_punctuation(unsigned char c)
{
    return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
}

constexpr uint64_t ONES = 0x0101010101010101ULL;
constexpr uint64_t HIGHS = 0x8080808080808080ULL;


// Whether a word of eight bytes holds a byte below 0x20 (Controls), above
// 0x7E (High), or equal to Q1 or Q2 (when not 0): the usual tests for a
// zero byte and for a byte below or above n, on all eight at once. A byte
// that the table keeps may still be found (a TAB, a UTF-8 letter); the
// bytes are then looked at one by one.
template <bool Controls, bool High, unsigned char Q1, unsigned char Q2>
bool word_needs_look(uint64_t w)
{
    uint64_t hit = 0;
    if constexpr (Controls)
        hit |= (w - ONES * 0x20) & ~w;
    if constexpr (High)
        hit |= (w + ONES * (127 - 0x7e)) | w;
    if constexpr (Q1 != 0) {
        uint64_t x = w ^ (ONES * Q1);
        hit |= (x - ONES) & ~x;
    }
    if constexpr (Q2 != 0) {
        uint64_t x = w ^ (ONES * Q2);
        hit |= (x - ONES) & ~x;
    }
    return (hit & HIGHS) != 0;
}

template <bool Controls, bool High, unsigned char Q1, unsigned char Q2>
const unsigned char *skip_words(const altio_field_encoder &enc, const unsigned char *p, const unsigned char *end)
{
    for (;;) {
        while (end - p >= 8) {
            uint64_t w;
            memcpy(&w, p, sizeof w);
            if (word_needs_look<Controls, High, Q1, Q2>(w))
                break;
            p += 8;
        }
        const unsigned char *stop = end - p >= 8 ? p + 8 : end;
        while (p < stop && enc.action[*p] == ALTIO_KEEP)
            ++p;
        if (p < stop || p == end)
            return p;
    }
}

// The first byte at or after p that has an action, or end.
const unsigned char *skip_plain(const altio_field_encoder &enc, const unsigned char *p, const unsigned char *end)
{
    switch (enc.scan) {
    case ALTIO_SCAN_QUOTE: {
        const void *q = memchr(p, '"', static_cast<size_t>(end - p));
        return q != nullptr ? static_cast<const unsigned char *>(q) : end;
    }
    case ALTIO_SCAN_CONTROLS: return skip_words<true, false, 0, 0>(enc, p, end);
    case ALTIO_SCAN_VISIBLE: return skip_words<true, true, 0, 0>(enc, p, end);
    case ALTIO_SCAN_WORD_VISIBLE: return skip_words<true, true, ' ', 0>(enc, p, end);
    case ALTIO_SCAN_CSV_VISIBLE: return skip_words<true, true, '"', 0>(enc, p, end);
    case ALTIO_SCAN_JSON: return skip_words<true, true, '"', '\\'>(enc, p, end);
    default:
        while (p < end && enc.action[*p] == ALTIO_KEEP)
            ++p;
        return p;
    }
}

bool ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Encodes [p, end) of the field that starts at begin into out.
template <typename Sink>
void encode(Sink &out, const altio_field_encoder &enc, const unsigned char *begin, const unsigned char *p,
            const unsigned char *end)
{
    while (p < end) {
        const unsigned char *run = p;
        p = skip_plain(enc, p, end);
        if (p > run)
            out.put(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
        if (p == end)
            return;
        unsigned char c = *p++;
        switch (enc.action[c]) {
        case ALTIO_SPACE: out.put(' '); break;
        case ALTIO_HEX: put_hex(out, c); break;
        case ALTIO_CSV_QUOTE: out.put("\"\"", 2); break;
        case ALTIO_JSON: put_json(out, c); break;
        case ALTIO_MD_ESCAPE:
            out.put('\\');
            out.put(static_cast<char>(c));
            break;
        case ALTIO_MD_UNDERSCORE:
            // Between two letters or digits "_" can neither open nor close
            // an emphasis, so names such as vek_module stay as they are.
            if (p - 1 > begin && ascii_alnum(p[-2]) && p < end && ascii_alnum(*p)) {
                out.put('_');
                break;
            }
            out.put("\\_", 2);
            break;
        case ALTIO_MD_BACKSLASH:
            // Only a backslash before punctuation escapes it; before anything
            // else it shows as it is, so a path keeps its look.
            if (p < end && ascii_punctuation(*p))
                out.put("\\\\", 2);
            else
                out.put('\\');
            break;
        case ALTIO_MD_ENTITY:
            if (c == '<')
                out.put("&lt;", 4);
            else
                out.put("&amp;", 5);
            break;
        case ALTIO_UTF8_C1:
            if (p < end && *p >= 0x80 && *p <= 0x9f) {
                if (enc.rule == altio_field_rule::json) {
                    put_json_u(out, *p);
                } else {
                    const unsigned char pair[2] = {c, *p};
                    put_hex_whole(out, pair, 2);
                }
                ++p;
            } else {
                out.put(static_cast<char>(c));
            }
            break;
        case ALTIO_UTF8_BIDI:
            // E2 80 AA-AE and E2 81 A6-A9.
            if (end - p >= 2 && ((p[0] == 0x80 && p[1] >= 0xaa && p[1] <= 0xae) ||
                                 (p[0] == 0x81 && p[1] >= 0xa6 && p[1] <= 0xa9))) {
                put_code_point(out, 0x2000u + ((p[0] & 0x3fu) << 6) + (p[1] & 0x3fu));
                p += 2;
            } else {
                out.put(static_cast<char>(c));
            }
            break;
        case ALTIO_DECODE: {
            mbstate_t state{};
            wchar_t wc = 0;
            const unsigned char *start = p - 1;
            size_t n = mbrtowc(&wc, reinterpret_cast<const char *>(start), static_cast<size_t>(end - start),
                               &state);
            if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
                out.put(static_cast<char>(c));
                break;
            }
            if (wc >= 0x80 && wc <= 0x9f)
                put_hex_whole(out, start, n);
            else if (terminal_rule(enc.rule) && is_bidi_control(wc))
                put_code_point(out, static_cast<unsigned>(wc));
            else
                out.put_whole(reinterpret_cast<const char *>(start), n);
            p = start + n;
            break;
        }
        default: out.put(static_cast<char>(c)); break;
        }
    }
}

// Whether the locale's codeset is UTF-8 itself, so that the program may
// write characters of its own beyond ASCII: the C and POSIX locales are
// ASCII here. Windows: the ANSI code page is 65001.
bool codeset_is_utf8_itself()
{
#ifdef _WIN32
    return pfspec_codeset_is_utf8();
#else
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
#endif
}

// Whether the locale's codeset is UTF-8; the C and POSIX locales count as
// UTF-8, as the conversion to UTF-8 reads them.
bool locale_is_utf8()
{
#ifdef _WIN32
    // The ANSI code page the messages are read in; the platform knows it.
    return pfspec_codeset_is_utf8();
#else
    const char *codeset = nl_langinfo(CODESET);
    if (codeset == nullptr)
        return true;
    if (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0)
        return true;
    if (strcmp(codeset, "ANSI_X3.4-1968") == 0) {
        const char *name = setlocale(LC_CTYPE, nullptr);
        return name == nullptr || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
    }
    return false;
#endif
}

// Whether [p, end) holds a byte above 0x7F, eight bytes at a time.
bool has_high(const unsigned char *p, const unsigned char *end)
{
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        memcpy(&w, p, sizeof w);
        if ((w & HIGHS) != 0)
            return true;
    }
    for (; p < end; ++p) {
        if (*p >= 0x80)
            return true;
    }
    return false;
}

// The UTF-8 form of a field of json or md, in buf. log: the strict
// conversion runs first, so that a text the codeset does not accept leaves
// its line in the trace log; the lossy one then keeps its valid parts with
// U+FFFD for the rest.
struct utf8_text {
    const unsigned char *p;
    const unsigned char *end;
};

[[gnu::noinline]] utf8_text convert(const char *text, size_t len, char (&buf)[UTF8_BUF_SIZE], bool log)
{
    // The field is not always terminated within its slot: convert a copy.
    char src[UTF8_BUF_SIZE];
    size_t take = len < sizeof src - 1 ? len : sizeof src - 1;
    memcpy(src, text, take);
    src[take] = '\0';
    buf[0] = '\0';
    if (!log || pfspec_get_utf8msg_from_ansimsg(buf, sizeof buf, src) != PFSPEC_UTF8_OK)
        pfspec_get_utf8msg_lossy_from_ansimsg(buf, sizeof buf, src);
    const auto *b = reinterpret_cast<const unsigned char *>(buf);
    return {b, b + strlen(buf)};
}

// Whether the field [p, end) must be converted before its escapes: json
// and md convert, except in a UTF-8 locale a field without a byte above 0x7F
// (in UTF-8 every byte below 0x80 stands for itself).
bool needs_conversion(const altio_field_encoder &enc, const unsigned char *p, const unsigned char *end)
{
    return enc.to_utf8 && (!enc.locale_utf8 || has_high(p, end));
}

// Converts the field, then encodes it. Apart from the common path, so that
// the common path's frame stays small (the two buffers would ask for a probe
// of the stack on every field).
[[gnu::noinline]] void put_converted(line_sink &out, const altio_field_encoder &enc, const char *text, size_t len)
{
    char buf[UTF8_BUF_SIZE];
    utf8_text u = convert(text, len, buf, true);
    encode(out, enc, u.p, u.p, u.end);
}

} // namespace

void altio_encoder_init(altio_field_encoder &enc, altio_field_rule rule, bool visible)
{
    enc = altio_field_encoder{};
    enc.rule = rule;
    enc.locale_utf8 = locale_is_utf8();
    enc.cells = enc.locale_utf8;
    enc.glyphs_utf8 = codeset_is_utf8_itself();
    enc.to_utf8 = rule == altio_field_rule::json || rule == altio_field_rule::md;
    enc.visible = rule == altio_field_rule::text || rule == altio_field_rule::log ||
                  rule == altio_field_rule::log_word || (visible && rule != altio_field_rule::json);
    uint8_t *a = enc.action;

    if (enc.visible) {
        for (int c = 0; c < 0x20; ++c)
            a[c] = ALTIO_HEX;
        a['\t'] = ALTIO_KEEP;
        a[0x7f] = ALTIO_HEX;
        // md is written in UTF-8 whatever the locale.
        if (enc.locale_utf8 || enc.to_utf8) {
            a[0xc2] = ALTIO_UTF8_C1;
            if (terminal_rule(rule))
                a[0xe2] = ALTIO_UTF8_BIDI;
        } else {
            for (int c = 0x80; c < 0x100; ++c)
                a[c] = ALTIO_DECODE;
        }
    }
    switch (rule) {
    case altio_field_rule::csv:
        a['"'] = ALTIO_CSV_QUOTE;
        break;
    case altio_field_rule::tsv:
        a['\t'] = a['\n'] = a['\r'] = ALTIO_SPACE;
        break;
    case altio_field_rule::json:
        for (int c = 0; c < 0x20; ++c)
            a[c] = ALTIO_JSON;
        a['"'] = a['\\'] = a[0x7f] = ALTIO_JSON;
        a[0xc2] = ALTIO_UTF8_C1;
        break;
    case altio_field_rule::md:
        a['\n'] = a['\r'] = ALTIO_SPACE;
        for (unsigned char c : {'|', '*', '`', '[', ']', '~'})
            a[c] = ALTIO_MD_ESCAPE;
        a['_'] = ALTIO_MD_UNDERSCORE;
        a['\\'] = ALTIO_MD_BACKSLASH;
        a['<'] = a['&'] = ALTIO_MD_ENTITY;
        break;
    case altio_field_rule::text:
        break;
    case altio_field_rule::log:
        a['\t'] = ALTIO_HEX;
        break;
    case altio_field_rule::log_word:
        a['\t'] = a[' '] = ALTIO_HEX;
        break;
    }
    switch (rule) {
    case altio_field_rule::csv: enc.scan = enc.visible ? ALTIO_SCAN_CSV_VISIBLE : ALTIO_SCAN_QUOTE; break;
    case altio_field_rule::tsv: enc.scan = enc.visible ? ALTIO_SCAN_VISIBLE : ALTIO_SCAN_CONTROLS; break;
    case altio_field_rule::json: enc.scan = ALTIO_SCAN_JSON; break;
    case altio_field_rule::text: enc.scan = ALTIO_SCAN_VISIBLE; break;
    case altio_field_rule::log: enc.scan = ALTIO_SCAN_VISIBLE; break;
    case altio_field_rule::log_word: enc.scan = ALTIO_SCAN_WORD_VISIBLE; break;
    case altio_field_rule::md: enc.scan = ALTIO_SCAN_TABLE; break;
    }
}

void altio_put_text_encoded(altio_line &line, const altio_field_encoder &enc, const char *text, size_t len)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    line_sink out{line};
    if (!needs_conversion(enc, p, end)) {
        // Most fields need nothing: one scan, one copy.
        const unsigned char *first = skip_plain(enc, p, end);
        out.put(text, static_cast<size_t>(first - p));
        if (first != end)
            encode(out, enc, p, first, end);
        return;
    }
    put_converted(out, enc, text, len);
}

size_t altio_field_width(const altio_field_encoder &enc, const char *text, size_t max)
{
    if (text == nullptr)
        return 0;
    size_t len = strnlen(text, max);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    if (enc.cells && has_high(p, end)) {
        // md converts such a field first, but to the same cells: the
        // conversion keeps every well-formed character and writes one
        // U+FFFD, of one cell, for each ill-formed part, which counts one.
        cell_sink cells;
        encode(cells, enc, p, p, end);
        return cells.finish();
    }
    // Bytes below 0x80 take a cell each, and so do the escapes they become.
    count_sink out;
    if (!enc.to_utf8 || enc.locale_utf8) {
        // In UTF-8 the lossy conversion keeps every byte below 0x80 and every
        // valid sequence, so the escapes can be counted on the bytes as they are.
        const unsigned char *first = skip_plain(enc, p, end);
        if (first == end)
            return len;
        encode(out, enc, p, first, end);
        return static_cast<size_t>(first - p) + out.n;
    }
    // A code page: its bytes below 0x80 may belong to a character of two
    // bytes, so the escapes are counted on the UTF-8 form.
    char buf[UTF8_BUF_SIZE];
    utf8_text u = convert(text, len, buf, false);
    encode(out, enc, u.p, u.p, u.end);
    return len + out.n - static_cast<size_t>(u.end - u.p);
}

void altio_put_field_left(altio_line &line, const altio_field_encoder &enc, const char *text, size_t max,
                          size_t width)
{
    altio_put_field(line, enc, text, max);
    size_t w = altio_field_width(enc, text, max);
    if (w < width)
        line.put_chars(' ', width - w);
}

const char *altio_cut_mark(const altio_field_encoder &enc) { return enc.glyphs_utf8 ? "\xe2\x80\xa6" : ">"; }

size_t altio_put_field_cut(altio_line &line, const altio_field_encoder &enc, const char *text, size_t max,
                           size_t room)
{
    if (text == nullptr || room == 0)
        return 0;
    size_t width = altio_field_width(enc, text, max);
    if (width <= room) {
        altio_put_field(line, enc, text, max);
        return width;
    }
    const size_t len = strnlen(text, max);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    cut_sink out{line, room - 1, enc.cells};
    if (needs_conversion(enc, p, p + len)) {
        char buf[UTF8_BUF_SIZE];
        utf8_text u = convert(text, len, buf, false);
        out.cells = true;
        encode(out, enc, u.p, u.p, u.end);
    } else {
        encode(out, enc, p, p, p + len);
    }
    out.finish();
    line.put(altio_cut_mark(enc));
    return out.used + 1;
}

void altio_put_field_cut_left(altio_line &line, const altio_field_encoder &enc, const char *text, size_t max,
                              size_t room)
{
    size_t used = altio_put_field_cut(line, enc, text, max, room);
    if (used < room)
        line.put_chars(' ', room - used);
}
