// What the writers share beyond what a writer is (altio_out.h): field
// encoding, the width builders, bounded field output, the column lookup and
// the write-error report. Only the writers' own sources include it (and the
// tests of the writers); the registry does not.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "altio/altio_alert.h"
#include "altio/altio_out.h"
#include "altio/altio_sorted_alert.h"
#include "altshared/alttrace_log.h"
#include "base/base_time.h"
#include "pfspec/pfspec.h"

struct time_correction_values;

// The end of a line the writers lay out: a record, a heading, a rule. The
// files of a Windows server end their lines with CR LF, so the writers put
// the CR themselves (the files are opened in binary mode). A line feed that
// is part of a field's data (inside a quoted csv field) is data and stays as
// it is, so that what the import reads back is what was written.
#ifdef _WIN32
#define ALTIO_EOL "\r\n"
#else
#define ALTIO_EOL "\n"
#endif

// Time and RawTime are written with at most this many characters ("%.23s").
constexpr size_t ALTIO_TIME_CHARS = 23;

// ---- the time form -----------------------------------------------------------

// Room for the Time of an entry in any form a run writes, with its NUL.
constexpr size_t ALTIO_TIME_TEXT_SIZE = BASE_TIME_ISO_SIZE;
// Characters the ISO form adds to a classic time for its offset ("+01:00"),
// by which the text formats widen their time columns.
constexpr size_t ALTIO_ISO_OFFSET_CHARS = 6;
// Whether the run writes its times in ISO 8601 with their UTC offsets
// (--time-format iso, which only converted zones have).
bool altio_time_iso(const time_correction_values *values);
// The Time of an entry as the run writes it: its corrected time, cut to 23
// characters, or in the ISO form with the offset at its instant
// ("2026-10-25T02:30:00.000+01:00", "Z" for UTC), formatted into buf
// (ALTIO_TIME_TEXT_SIZE bytes). A time that has no instant is written as it
// is.
std::string_view altio_time_text(const sorted_alert &entry, const time_correction_values *values, char *buf);

// Size of the work buffers of escaping and conversion: room for a message of
// 511 characters escaped or converted, with its NUL.
constexpr size_t ALTIO_MSG_BUF_SIZE = 2048;
// Size of each of the two static areas of the width builders.
constexpr size_t ALTIO_FORMAT_AREA_SIZE = 128;
// Largest width the width builders accept: that of a message column.
constexpr int ALTIO_FORMAT_WIDTH_MAX = ALTIO_MESSAGE_WIDTH_MAX;

// ---- field encoding ----------------------------------------------------------

// Replaces every carriage return of text by a space, in place; returns text.
char *altio_cr_to_space(char *text);
// The same for the size bytes of a text whose length is known.
char *altio_cr_to_space(char *text, size_t size);
// "Error", "Warning" or "Information" by the first character of the type code,
// any other code as it is, "Unknown" for null.
const char *altio_get_type_name(const char *type);

// ---- layout ----------------------------------------------------------------------

// Printf formats with data-dependent widths, built into a static 128-byte
// area per builder that the next call of the same builder overwrites. Null for
// a width above 9999 or negative (altio_format_width), or when the result
// could reach 128 bytes. altio_format_widths takes int widths ended by -1.
const char *altio_format_width(const char *tmpl, int width);
const char *altio_format_widths(const char *tmpl, ...);
// Greatest length of server name, module name, event id and message over all
// count entries, skipped ones included; each out may be null. Returns 0, or 1
// for a null list (the outs are then 0).
int altio_get_max_field_lengths(const sorted_alert *list, int32_t count, size_t *server,
                                size_t *module, size_t *event_id, size_t *message);
// c n times; a rule of "-" under a heading: first columns, then for each of
// columns a "+" and width columns, and a line feed. Nothing for a null stream.
void altio_put_chars(int c, unsigned n, FILE *stream);
void altio_put_rule(unsigned columns, unsigned first, unsigned width, FILE *stream);

// A record line gathered in a stack buffer and handed to the stream in one
// fwrite, instead of a dozen locked stdio calls per record; the bytes are
// those of the printf forms ("%s" of a whole field, "%.23s" of a time,
// "%-*s" of a padded cell). A piece that does not fit what is left is
// preceded by a flush, and a piece larger than the buffer goes straight out,
// so any line length works. The writers flush after each record, before they
// test the stream's error indicator.
class altio_line {
public:
    explicit altio_line(FILE *stream) : stream_(stream) {}
    altio_line(const altio_line &) = delete;
    altio_line &operator=(const altio_line &) = delete;
    ~altio_line() { flush(); }

    void put(const char *text, size_t n)
    {
        if (n == 0)
            return;
        if (n > sizeof buf_ - len_) {
            flush();
            if (n > sizeof buf_) {
                fwrite(text, 1, n, stream_);
                return;
            }
        }
        memcpy(buf_ + len_, text, n);
        len_ += n;
    }
    void put(const char *text) { put(text, strlen(text)); }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void put(char c)
    {
        if (len_ == sizeof buf_)
            flush();
        buf_[len_++] = c;
    }
    // Text up to its NUL but never more than max bytes, so that a fixed
    // field is never read past its end; null writes nothing.
    void put_max(const char *text, size_t max)
    {
        if (text != nullptr)
            put(text, strnlen(text, max));
    }
    // Text up to its NUL but never more than max bytes, each double quote
    // doubled: the content of a quoted csv field (RFC 4180), so that no byte
    // of the text can close its field. Runs without a quote go out whole.
    void put_csv(const char *text, size_t max)
    {
        if (text == nullptr)
            return;
        const char *end = text + strnlen(text, max);
        for (;;) {
            const auto *quote = static_cast<const char *>(memchr(text, '"', static_cast<size_t>(end - text)));
            if (quote == nullptr) {
                put(text, static_cast<size_t>(end - text));
                return;
            }
            put(text, static_cast<size_t>(quote - text) + 1);
            put('"');
            text = quote + 1;
        }
    }
    void put_chars(char c, size_t n)
    {
        while (n > 0) {
            if (len_ == sizeof buf_)
                flush();
            size_t part = std::min(n, sizeof buf_ - len_);
            memset(buf_ + len_, c, part);
            len_ += part;
            n -= part;
        }
    }
    // Text left-aligned in width columns, reading at most max bytes of it.
    void put_left(const char *text, size_t max, size_t width)
    {
        size_t n = text != nullptr ? strnlen(text, max) : 0;
        put(text, n);
        if (n < width)
            put_chars(' ', width - n);
    }
    void flush()
    {
        if (len_ > 0)
            fwrite(buf_, 1, len_, stream_);
        len_ = 0;
    }

private:
    FILE *stream_;
    size_t len_ = 0;
    char buf_[8192];
};

// ---- colour ----------------------------------------------------------------------

// The command's own colour codes (SGR). A writer puts them around a field it
// has already escaped, and only when the run colours (altio_terminal), so
// that no byte of a field can ever be one of them.
constexpr std::string_view ALTIO_SGR_ERROR = "\x1b[31m";
constexpr std::string_view ALTIO_SGR_WARNING = "\x1b[33m";
constexpr std::string_view ALTIO_SGR_TIME = "\x1b[2m";
constexpr std::string_view ALTIO_SGR_RESET = "\x1b[0m";
// Whether the run writes colour codes.
inline bool altio_colors(const altio_terminal *terminal) { return terminal != nullptr && terminal->color; }
// The colour of an alert of type code type (read as altio_get_type_name
// reads it): red for an error, yellow for a warning, none (empty) for the
// others.
inline std::string_view altio_type_color(const char *type)
{
    if (type == nullptr)
        return {};
    return type[0] == '1' ? ALTIO_SGR_ERROR : type[0] == '2' ? ALTIO_SGR_WARNING : std::string_view{};
}
// Starts and ends a piece of the line in colour sgr; nothing for none.
inline void altio_color_on(altio_line &line, std::string_view sgr)
{
    if (!sgr.empty())
        line.put(sgr);
}
inline void altio_color_off(altio_line &line, std::string_view sgr)
{
    if (!sgr.empty())
        line.put(ALTIO_SGR_RESET);
}

// Column of the entry's server in the server list, -1 when it has none. The
// time correction leaves such entries skipped, so a writer that still meets
// one leaves it out rather than guess a column.
inline int altio_server_column(const server_names *names, const sorted_alert &entry)
{
    if (names == nullptr || names->names == nullptr)
        return -1;
    return server_names_get_index(names->names, names->count, entry.alert->server_name());
}


// Logs the write error of the entry at position under the writer's name and
// gives the writer's result 1, with errno as the failed write left it, which
// the frame reads. A reader that closed its pipe (EPIPE) is no error of the
// writer: the frame tells of it, in a line of its own.
inline int altio_io_error(const char *func, int32_t position, const sorted_alert &entry)
{
    int err = pfspec_write_errno();
    if (err != EPIPE)
        ALT_LOG_AS(func, VEKLOG_ERROR, "io error(%d): [%d] %s %s", err, position,
                   entry.alert->raw_time(), entry.alert->message());
    errno = err;
    return 1;
}
