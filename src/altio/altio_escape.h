// Field encodings of the writers. Every field of an alert (message, module
// name, event id, type code, times, server name) and every server name of a
// heading may hold any byte; each format writes it so that no byte can end
// its field or its record, start another, or drive a terminal:
//
//   csv   double quotes doubled (the field is quoted around it)
//   tsv   TAB, line feed and carriage return as a space
//   json  converted to UTF-8 (U+FFFD for what the codeset does not accept);
//         '"' '\' as \" \\, \b \f \n \r \t, the other controls below U+0020,
//         DEL and U+0080-U+009F as \u00XX
//   md    converted as json; '|' '*' '`' '[' ']' '~' after a backslash, and
//         '_' too unless it stands between two ASCII letters or digits; a
//         backslash before ASCII punctuation doubled; '<' '&' as &lt; &amp;;
//         line feed and carriage return as a space
//   text  (txt, txt2, txt3) control characters as \xNN, one per byte: those
//         below 0x20 except TAB, DEL, and U+0080-U+009F as the locale's
//         codeset decodes them (C and POSIX read as UTF-8); the
//         bidirectional embeddings, overrides and isolates (U+202A-U+202E,
//         U+2066-U+2069) as \u202e, so that no message turns the line
//         around
//   log   as text, and TAB as \x09 too, so that no byte can move a field of
//         the line; in the fields before the message (server, type, module,
//         event id) a blank as \x20 as well, so that each stays one word
//
// On a terminal csv, tsv and md show their control characters the way text
// does (json has none left). Ordinary text, printable and valid in its
// codeset, goes through every encoding byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "altio/altio_writer.h"

enum class altio_field_rule : uint8_t { csv, tsv, json, md, text, log, log_word };

// What one byte asks for; KEEP bytes are copied in runs.
enum altio_byte_action : uint8_t {
    ALTIO_KEEP = 0,
    ALTIO_SPACE,      // written as a space
    ALTIO_HEX,        // written as \xNN
    ALTIO_CSV_QUOTE,  // doubled
    ALTIO_JSON,       // its JSON escape
    ALTIO_MD_ESCAPE,  // a backslash before it
    ALTIO_MD_UNDERSCORE,
    ALTIO_MD_BACKSLASH,
    ALTIO_MD_ENTITY,
    ALTIO_UTF8_C1,    // 0xC2: U+0080-U+009F when the next byte is 0x80-0x9F
    ALTIO_UTF8_BIDI,  // 0xE2: a bidirectional control when the next two bytes make one
    ALTIO_DECODE,     // the locale's codeset decides (not UTF-8)
};

// The ways of finding the next byte with an action (altio_field_encoder::scan).
enum altio_scan_kind : uint8_t {
    ALTIO_SCAN_TABLE,     // byte by byte
    ALTIO_SCAN_QUOTE,     // csv: memchr for the quote
    ALTIO_SCAN_CONTROLS,  // tsv: bytes below 0x20
    ALTIO_SCAN_VISIBLE,   // the timelines, and tsv on a terminal: also above 0x7E
    ALTIO_SCAN_WORD_VISIBLE,  // log's words: also blanks
    ALTIO_SCAN_CSV_VISIBLE,
    ALTIO_SCAN_JSON,
};

// One encoding, set up once per writer call (the terminal test and the
// locale's codeset are read then).
struct altio_field_encoder {
    altio_field_rule rule = altio_field_rule::text;
    bool visible = false;  // control characters as \xNN (text, log; others on a terminal)
    bool to_utf8 = false;  // json, md
    bool locale_utf8 = true;
    bool cells = true;     // widths in terminal cells (the locale counts as UTF-8), else in bytes
    // The program's own marks may be UTF-8 ("…" of a cut): the locale's
    // codeset is UTF-8 itself. The C and POSIX locales, whose texts are read
    // as UTF-8, are ASCII for what the program adds.
    bool glyphs_utf8 = false;
    uint8_t action[256] = {};
    // How runs of plain bytes are found: eight bytes at a time for the rules
    // whose bytes to treat are few, with the table for the last ones.
    uint8_t scan = 0;
};

// Sets up enc for rule; visible adds the terminal's escapes to csv, tsv and
// md (text and log always have them, json needs none).
void altio_encoder_init(altio_field_encoder &enc, altio_field_rule rule, bool visible);

// Writes the len bytes of text encoded. Never cuts an escape: the line
// takes any length.
void altio_put_text_encoded(altio_line &line, const altio_field_encoder &enc, const char *text, size_t len);

// The same, with the common case of csv in a file (no quote in the field:
// one search, one copy) in the caller's code, as the export of a million
// alerts writes six fields for each; always in it, since the compiler
// stops inlining it once it has many callers.
[[gnu::always_inline]] inline void altio_put_text(altio_line &line, const altio_field_encoder &enc, const char *text,
                                                  size_t len)
{
    if (enc.scan == ALTIO_SCAN_QUOTE && memchr(text, '"', len) == nullptr) {
        line.put(text, len);
        return;
    }
    altio_put_text_encoded(line, enc, text, len);
}

// Writes at most max bytes of text (up to its NUL) as altio_put_text does;
// null writes nothing.
inline void altio_put_field(altio_line &line, const altio_field_encoder &enc, const char *text, size_t max)
{
    if (text != nullptr)
        altio_put_text(line, enc, text, strnlen(text, max));
}

// The width the field takes in a padded column. In a locale that counts as
// UTF-8, the terminal cells of what is written, escapes included: a wide
// character takes two, a combining mark none, an ill-formed part one
// (base_cells.h, the same table on every system and in every such locale).
// In another codeset a byte is a cell: its bytes, plus what the escapes add.
// Either way a field of printable ASCII measures its length.
size_t altio_field_width(const altio_field_encoder &enc, const char *text, size_t max);

// Writes the field padded with spaces to width columns (as measured by
// altio_field_width); no padding when it is wider.
void altio_put_field_left(altio_line &line, const altio_field_encoder &enc, const char *text, size_t max,
                          size_t width);

// The mark that ends a cut field: "…" (one cell) where the program may
// write UTF-8, ">" otherwise.
const char *altio_cut_mark(const altio_field_encoder &enc);

// Writes at most max bytes of text (up to its NUL) encoded, in at most room
// cells as altio_field_width counts them: whole when it fits; else the
// longest start that leaves one cell, and the cut mark in it, never cutting
// a character or an escape apart. Nothing for a room of 0. Returns the cells
// written.
size_t altio_put_field_cut(altio_line &line, const altio_field_encoder &enc, const char *text, size_t max,
                           size_t room);
// The same, padded with spaces to room cells.
void altio_put_field_cut_left(altio_line &line, const altio_field_encoder &enc, const char *text, size_t max,
                              size_t room);
