// A reader of comma-separated records (RFC 4180, and what spreadsheets and
// Python's csv module write), as an explicit state machine fed with blocks of
// any size: a record, a field or a line end may straddle two blocks, and the
// records that come out do not depend on where the blocks were cut.
//
// What the machine accepts:
// - fields quoted or not; a quote opens a quoted field only as its first
//   byte, and a doubled quote inside one stands for one quote; a quote inside
//   an unquoted field, and text after a closing quote, are kept as they are;
// - records ended by LF, CR LF or a lone CR; a quoted field holds line ends;
//   in a file whose first line ends in CR LF, a CR LF inside a quoted field
//   reads as LF, so that a file saved again on Windows gets its fields' line
//   feeds back, while in a file of LF lines (the exports) a CR LF inside quotes
//   is the field's own and stays;
// - a UTF-8 byte-order mark at the start of the input, dropped;
// - at the start of a record only: an empty line, ignored, and a line that
//   begins with "#", a comment to its line feed, ignored.
// Any byte, NUL included, is a byte of its field. The input's end closes the
// last record, even inside a quoted field (the record then says so).
//
// Memory stays bounded whatever the input: each field keeps at most its cap of
// bytes and counts the rest, a record keeps at most max_fields fields and
// counts the rest, and the record's text as it stood in the input is kept up
// to its own cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct altio_csv_field {
    const char *data;  // the bytes kept
    size_t size;       // how many were kept, at most the field cap
    uint64_t length;   // how many the field has; more than size when it was cut
    bool quoted;       // the field began with a quote
};

struct altio_csv_record {
    const altio_csv_field *fields;  // the fields kept, in order
    size_t count;                   // how many were kept, at most max_fields
    uint64_t field_count;           // how many the record has
    long long line;                 // the line it begins on, from 1 (line feeds counted)
    bool unterminated;              // the input ended inside a quoted field
    const char *raw;                // its text in the input, line end excluded, cut to the raw cap
    size_t raw_size;
};

// Receives the records of a reader, in input order. A false result stops the
// reader: feed() then returns false and takes nothing more.
class altio_csv_handler {
public:
    virtual bool record(const altio_csv_record &rec) = 0;
    // Told the first field of each record as soon as it ends: false keeps
    // the record's other fields from being stored (they are still counted),
    // for a handler that only needs them for some records.
    virtual bool wants_fields(const altio_csv_field &) { return true; }

protected:
    ~altio_csv_handler() = default;
};

class altio_csv_reader {
public:
    // field_cap: bytes kept of each field; max_fields: fields kept of each
    // record; raw_cap: bytes kept of each record's text (0: none).
    altio_csv_reader(altio_csv_handler &handler, size_t field_cap, size_t max_fields, size_t raw_cap);
    altio_csv_reader(const altio_csv_reader &) = delete;
    altio_csv_reader &operator=(const altio_csv_reader &) = delete;

    // Reads the next bytes of the input. False when the handler stopped the
    // reader or when a line past the line limit began; nothing more is read.
    bool feed(const char *data, size_t size);
    // Ends the input: the record in progress, if any, goes to the handler.
    // False when the handler stopped the reader (or had already).
    bool finish();

    // The caps of the records that begin from now on.
    void set_field_cap(size_t cap) { next_field_cap_ = cap; }
    void set_raw_cap(size_t cap) { next_raw_cap_ = cap; }
    // A record, comment or empty line that would begin on a line after this
    // one stops the reader instead (0: no limit).
    void set_line_limit(long long line) { line_limit_ = line; }
    bool stopped_at_line_limit() const { return limit_hit_; }

    // The line the reader is on: 1 plus the line feeds read so far.
    long long line() const { return lines_ + 1; }

private:
    enum class state : uint8_t {
        start_record,
        start_field,
        in_field,
        in_quoted_field,
        cr_in_quoted_field,     // a CR inside quotes, waiting to see whether LF follows
        quote_in_quoted_field,  // a quote inside quotes: closing, or the first of two
        eat_crnl,               // a CR ended a line: a LF right after it belongs to it
        in_comment,
        bom,                    // the first bytes of the input, compared with the mark
    };

    enum class line_end : uint8_t { unknown, lf, crlf };

    long long line_at(const char *p);
    void learn_line_end(const char *p, const char *end);
    void begin_record(const char *at);
    void grow_bytes(size_t need);
    void grow_fields();
    void append(const char *bytes, size_t n);
    void end_field();
    bool end_record(const char *at, bool unterminated);
    void keep_raw(const char *from, const char *to);
    const char *run(const char *p, const char *end);

    altio_csv_handler &handler_;
    state state_ = state::bom;
    bool stopped_ = false;
    bool limit_hit_ = false;
    long long line_limit_ = 0;
    line_end line_end_ = line_end::unknown;  // how the file's first line ends
    char last_byte_ = '\0';                  // of the block before
    // Lines are counted when a record begins, not byte by byte: the line
    // feeds before lf_from_ in the block being read are in lines_.
    long long lines_ = 0;
    const char *lf_from_ = nullptr;

    size_t field_cap_;
    size_t next_field_cap_;
    size_t max_fields_;
    size_t raw_cap_;
    size_t next_raw_cap_;

    // The record in progress.
    long long record_line_ = 0;
    uint64_t field_count_ = 0;
    size_t field_start_ = 0;  // where the field in progress begins in bytes_
    uint64_t field_length_ = 0;
    bool field_quoted_ = false;
    bool storing_ = false;  // the field in progress is one of those kept
    // The kept bytes of the record's fields, one after another, and the
    // fields kept, pointing into them.
    std::unique_ptr<char[]> bytes_;
    size_t bytes_cap_ = 0;
    size_t used_ = 0;
    std::unique_ptr<altio_csv_field[]> fields_;
    size_t fields_cap_ = 0;
    std::string raw_;
    const char *raw_from_ = nullptr;  // where the record's text begins in the block being read

    // The byte-order mark: how many of its bytes have matched so far.
    size_t bom_seen_ = 0;
};
