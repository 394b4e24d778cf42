// What the nine writers share beyond the public registry: bounded field
// output, the column lookup and the write-error report. Only the writers'
// own sources include it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "alttrace/altio_alert.h"
#include "alttrace/altio_format.h"
#include "alttrace/altio_sort.h"
#include "alttrace/alttrace_log.h"

// Time and RawTime are written with at most this many characters ("%.23s").
constexpr size_t ALTIO_TIME_CHARS = 23;

// Writes a trace-log line under a function name of the caller's choosing, so
// that a routine shared by several writers reports as the writer it serves.
#define ALTIO_LOG_AS(func, level, ...)                                                     \
    do {                                                                                   \
        if (veklog_enabled(alttrace_log_handle, (level)))                                  \
            veklog_write(alttrace_log_handle, (level), 0, __FILE__, __LINE__, (func),      \
                         __VA_ARGS__);                                                     \
    } while (0)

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

// Column of the entry's server in the server list, -1 when it has none. The
// time correction leaves such entries skipped, so a writer that still meets
// one leaves it out rather than guess a column.
inline int altio_server_column(const server_names *names, const sorted_alert &entry)
{
    if (names == nullptr || names->names == nullptr)
        return -1;
    return server_names_get_index(names->names, names->count, entry.alert->server_name);
}

inline int32_t altio_server_count(const server_names *names)
{
    return names != nullptr && names->names != nullptr && names->count > 0 ? names->count : 0;
}

// Logs the write error of the entry at position under the writer's name and
// gives the writer's result 1. errno is read first, before logging can touch it.
inline int altio_io_error(const char *func, int32_t position, const sorted_alert &entry)
{
    int err = errno;
    ALTIO_LOG_AS(func, VEKLOG_ERROR, "io error(%d): [%d] %s %s", err, position,
                 entry.alert->raw_time, entry.alert->message);
    return 1;
}
