// Import of a file exported earlier in the csv or csv2 format.
//
// The file goes through the record reader of altio_csv.h in large blocks.
// Most files hold no more records than a run may keep, and are read in one
// pass that hands every record to the sink. Once a file shows a record more
// than that, what was read is forgotten and the file is read in two passes:
// the first counts the records, so that the second can pass over all but the
// last max_alert_count of them and hand the sink no more than it was told to
// expect. Every pass runs the same state machine over the same bytes, so they
// agree on where every record begins; the counting pass keeps only a few
// bytes of each field, which is all that telling a header from a record
// needs.
//
// An input that can be read only once (standard input, a pipe, a FIFO) is a
// stream: its first bytes, up to the end of the header, are kept while the
// server list is read from it, and read again from memory before the rest
// of it when the records are read, in one pass that keeps the last
// max_alert_count records it judged and forgets those before them
// (record_window below).

#include "altio/altio_import.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_csv.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "base/base.h"
#include "base/base_time.h"
#include "pfspec/pfspec.h"

// The helpers below report under the name of the operation they serve
// (ALT_LOG_AS), so that the trace log names the import step that failed.

namespace {

constexpr char NAMES_FUNC[] = "server_names_create_from_csv";
constexpr char ALERTS_FUNC[] = "altio_raw_alerts_get_from_csv";

// The headings of the fixed columns of each form, and the prefix of every
// message column heading of the csv form.
constexpr std::array<const char *, 5> PER_SERVER_FIXED = {"Type", "Time", "RawTime", "ModuleName", "EventID"};
constexpr std::array<const char *, 7> FLAT_HEADINGS = {"Type",       "Time",    "RawTime", "ServerName",
                                                       "ModuleName", "EventID", "Message"};
constexpr size_t FIXED_FIELDS = PER_SERVER_FIXED.size();
constexpr char MESSAGE_HEADING[] = "Message:";
constexpr size_t MESSAGE_HEADING_LEN = sizeof MESSAGE_HEADING - 1;

// Where the fields of a record of each form are; the csv form's message
// columns follow its EventID, the csv2 form names the server and has one
// message.
struct form_layout {
    size_t type;
    size_t time;
    size_t raw_time;
    size_t module;
    size_t event;
    size_t server;   // csv2 only
    size_t message;  // csv2: the message; csv: the first message column
};
constexpr form_layout PER_SERVER_LAYOUT = {0, 1, 2, 3, 4, SIZE_MAX, 5};
constexpr form_layout FLAT_LAYOUT = {0, 1, 2, 4, 5, 3, 6};

// A header further down than this is not looked for.
constexpr int HEADER_MAX_LINE = 11;

// Bytes kept of each field: in the header pass enough for any server name,
// in the counting pass enough to tell a header (the longest heading compared
// is "ModuleName", and "Message:" is looked for at the start of a field), and
// in the reading pass the longest place of a record, the message's.
constexpr size_t NAMES_FIELD_CAP = 4096;
constexpr size_t COUNT_FIELD_CAP = 16;
constexpr size_t READ_FIELD_CAP = sizeof(alert_record::message);
static_assert(READ_FIELD_CAP >= sizeof(alert_record::server_name));
// Fields kept of a record in the counting pass: those of the longer header.
constexpr size_t COUNT_MAX_FIELDS = FLAT_HEADINGS.size() + 1;
// Bytes of a record's text kept for the trace log.
constexpr size_t NAMES_RAW_CAP = 8192;
constexpr size_t READ_RAW_CAP = 1024;

constexpr size_t NAMES_BLOCK_SIZE = 64 * 1024;
constexpr size_t READ_BLOCK_SIZE = 1024 * 1024;

constexpr size_t TYPE_BUF_SIZE = 16;

struct type_code_row {
    const char *name;
    const char *code;
};
constexpr std::array<type_code_row, 3> TYPE_CODES{{
    {"Error", "1"},
    {"Warning", "2"},
    {"Information", "3"},
}};
constexpr char UNKNOWN_TYPE_CODE[] = "-1";

bool field_is(const altio_csv_field &f, const char *text)
{
    size_t n = strlen(text);
    return f.length == n && f.size == n && memcmp(f.data, text, n) == 0;
}

// Whether a record that begins with field f may be a header: the records
// only counted or passed over need their other fields only then.
bool may_be_header(const altio_csv_field &f) { return field_is(f, PER_SERVER_FIXED[0]); }

// The form whose header rec is, by its field values; none for any other
// record.
altio_csv_form header_form(const altio_csv_record &rec)
{
    if (rec.count < FIXED_FIELDS + 1)
        return altio_csv_form::none;
    if (rec.field_count == FLAT_HEADINGS.size() && rec.count == FLAT_HEADINGS.size()) {
        bool flat = true;
        for (size_t i = 0; i < FLAT_HEADINGS.size() && flat; ++i)
            flat = field_is(rec.fields[i], FLAT_HEADINGS[i]);
        if (flat)
            return altio_csv_form::flat;
    }
    for (size_t i = 0; i < FIXED_FIELDS; ++i)
        if (!field_is(rec.fields[i], PER_SERVER_FIXED[i]))
            return altio_csv_form::none;
    const altio_csv_field &m = rec.fields[FIXED_FIELDS];
    if (m.size >= MESSAGE_HEADING_LEN && memcmp(m.data, MESSAGE_HEADING, MESSAGE_HEADING_LEN) == 0)
        return altio_csv_form::per_server;
    return altio_csv_form::none;
}

int shown_length(size_t n) { return static_cast<int>(std::min(n, static_cast<size_t>(INT_MAX))); }

// The first line of a file, for telling which format it is: up to the first
// line end of the first block, after a byte-order mark.
void first_line_of(const char *block, size_t size, char *out, size_t out_size)
{
    static constexpr char BOM_TEXT[] = "\xEF\xBB\xBF";
    if (size >= 3 && memcmp(block, BOM_TEXT, 3) == 0) {
        block += 3;
        size -= 3;
    }
    size_t n = std::min(size, out_size - 1);
    memcpy(out, block, n);
    out[n] = '\0';
    out[strcspn(out, "\r\n")] = '\0';
}

// How a read of a whole file through a reader ended.
enum class feed_result { done, stopped, error };

// Feeds the file to reader in blocks of size bytes, then ends the input;
// error leaves errno as the failed read set it. first (when given) receives
// the file's first line, cut to first_size - 1 bytes.
feed_result feed_file(FILE *fp, altio_csv_reader &reader, char *block, size_t size, char *first = nullptr,
                      size_t first_size = 0)
{
    for (bool first_block = true;; first_block = false) {
        size_t got = fread(block, 1, size, fp);
        if (first_block && first != nullptr)
            first_line_of(block, got, first, first_size);
        if (got > 0 && !reader.feed(block, got))
            return feed_result::stopped;
        if (got < size) {
            if (ferror(fp))
                return feed_result::error;
            return reader.finish() ? feed_result::done : feed_result::stopped;
        }
    }
}

}  // namespace

// An input read once. Its bytes up to the end of the header are kept in
// prefix, so that the records' pass reads them again before it goes on
// with the input; the input itself is never read twice.
struct altio_import_stream {
    FILE *fp = nullptr;
    bool owned = false;  // fp is closed with the stream
    std::string name;    // for messages: the path, or "standard input"
    std::string prefix;
    size_t replayed = 0;      // bytes of prefix read again so far
    bool keeping = true;      // the bytes read are kept in prefix
    bool ended = false;       // the end of the input was read
    bool failed = false;      // a read failed, with error
    int error = 0;
    bool too_long = false;    // the header did not end within STREAM_PREFIX_MAX bytes
    bool records_read = false;

    ~altio_import_stream()
    {
        if (owned && fp != nullptr)
            fclose(fp);
    }
};

namespace {

// How many bytes of a stream are kept while its header is looked for: far
// more than eleven lines of comments and a header of every server need, and
// little memory.
constexpr size_t STREAM_PREFIX_MAX = 8 * 1024 * 1024;

// The next bytes of a stream into block: what is kept of its start first,
// then the input. 0 at its end, after a failed read (failed set) and when
// more would be kept than STREAM_PREFIX_MAX (too_long set).
size_t stream_read(altio_import_stream &s, char *block, size_t size)
{
    if (s.replayed < s.prefix.size()) {
        size_t n = std::min(size, s.prefix.size() - s.replayed);
        memcpy(block, s.prefix.data() + s.replayed, n);
        s.replayed += n;
        return n;
    }
    if (s.ended || s.failed || s.too_long)
        return 0;
    size_t got = fread(block, 1, size, s.fp);
    if (got < size) {
        if (ferror(s.fp)) {
            s.failed = true;
            s.error = errno;
        } else {
            s.ended = true;
        }
    }
    if (s.keeping && got > 0) {
        if (s.prefix.size() + got > STREAM_PREFIX_MAX) {
            s.too_long = true;
            return 0;
        }
        try {
            s.prefix.append(block, got);
        } catch (const std::exception &) {
            s.failed = true;
            s.error = ENOMEM;
            return 0;
        }
        s.replayed = s.prefix.size();
    }
    return got;
}

// feed_file for a stream: its blocks until the end, which ends the input;
// error after a failed read (errno as it left it) or a start too long to keep.
feed_result feed_stream(altio_import_stream &s, altio_csv_reader &reader, char *block, size_t size,
                        char *first = nullptr, size_t first_size = 0)
{
    for (bool first_block = true;; first_block = false) {
        size_t got = stream_read(s, block, size);
        if (first_block && first != nullptr)
            first_line_of(block, got, first, first_size);
        if (got > 0 && !reader.feed(block, got))
            return feed_result::stopped;
        if (got == 0) {
            if (s.failed || s.too_long) {
                errno = s.too_long ? EFBIG : s.error;
                return feed_result::error;
            }
            return reader.finish() ? feed_result::done : feed_result::stopped;
        }
    }
}

// The names array of a list being built, with the names taken so far; frees
// both unless released.
struct names_guard {
    char **names = nullptr;
    int32_t taken = 0;

    names_guard() = default;
    names_guard(const names_guard &) = delete;
    names_guard &operator=(const names_guard &) = delete;
    ~names_guard()
    {
        if (names == nullptr)
            return;
        for (int32_t i = 0; i < taken; ++i)
            free(names[i]);
        free(names);
    }
    char **release()
    {
        char **out = names;
        names = nullptr;
        taken = 0;
        return out;
    }
};

// Fills list from the fields of a csv header. Each heading after EventID
// reads "Message:NAME" with a name of its own; the first max_count names are
// kept, the rest only counted so that an over-long header can be refused as a
// whole. Returns false after logging when the header is refused; the names
// taken stay in the guard for the caller to free.
bool import_parse_header(const altio_csv_record &rec, int32_t max_count, names_guard &names,
                         server_names *list)
{
    uint64_t token_count = rec.field_count - FIXED_FIELDS;
    size_t kept = std::min(rec.count, FIXED_FIELDS + static_cast<size_t>(max_count));
    for (size_t i = FIXED_FIELDS; i < kept; ++i) {
        const altio_csv_field &f = rec.fields[i];
        bool named = f.size > MESSAGE_HEADING_LEN && f.size == f.length &&
                     memcmp(f.data, MESSAGE_HEADING, MESSAGE_HEADING_LEN) == 0 &&
                     memchr(f.data, '\0', f.size) == nullptr;
        if (!named) {
            ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "unexpected token found. token: %.*s", shown_length(f.size),
                       f.data);
            return false;
        }
        std::string name(f.data + MESSAGE_HEADING_LEN, f.size - MESSAGE_HEADING_LEN);
        char *copy = pfspec_strdup(name.c_str());
        if (copy == nullptr) {
            int err = errno;
            ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "pfspec_strdup(%s) failed(%d)", name.c_str(), err);
            return false;
        }
        names.names[names.taken++] = copy;
    }

    if (token_count > static_cast<uint64_t>(max_count)) {
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "too much token. token_count: %llu, max_server_count: %d, line: %.*s",
                   static_cast<unsigned long long>(token_count), max_count, shown_length(rec.raw_size), rec.raw);
        alttrace_reason("the file's header names %llu servers, more than the %d the configuration allows "
                        "(/root/all/num/server)",
                        static_cast<unsigned long long>(token_count), max_count);
        return false;
    }

    list->count = static_cast<int32_t>(token_count);
    list->names = names.release();
    return true;
}

// What an exported file that is neither csv nor csv2 is, judged by its first
// line, for the reason line; null when it looks like no export at all.
const char *import_other_format(const char *first)
{
    static constexpr struct {
        const char *start;
        const char *format;
    } HEADS[] = {
        {"Type\tTime\tRawTime\tModuleName", "tsv"},
        {"Type\tTime\tRawTime\tServerName", "tsv2"},
        {"{\"Type\":", "json"},
        {"# Cluster alert trace", "md"},
        {"# Alert trace", "md"},
        {"Time ", "txt, txt2 or txt3"},
    };
    for (const auto &h : HEADS)
        if (strncmp(first, h.start, strlen(h.start)) == 0)
            return h.format;
    return nullptr;
}

// The reason for a file without the header of the csv or csv2 form.
void import_reason_not_csv(const char *path, const char *first)
{
    const char *format = import_other_format(first);
    if (format != nullptr)
        alttrace_reason("%s is not a csv export (its header is %s); only the csv and csv2 formats can be read "
                        "back",
                        path, format);
    else
        alttrace_reason("%s is not a csv export of vekalttrace (no \"Type\",\"Time\",... header in its first %d "
                        "lines); only the csv and csv2 formats can be read back",
                        path, HEADER_MAX_LINE);
}

// Finds the header among the first lines and takes the server list from it.
class header_reader final : public altio_csv_handler {
public:
    header_reader(int32_t max_count, names_guard &names, server_names *list)
        : max_count_(max_count), names_(names), list_(list)
    {
    }

    bool record(const altio_csv_record &rec) override
    {
        form = header_form(rec);
        if (form == altio_csv_form::none)
            return true;
        if (form == altio_csv_form::per_server)
            accepted = import_parse_header(rec, max_count_, names_, list_);
        else
            accepted = true;
        return false;
    }

    altio_csv_form form = altio_csv_form::none;
    bool accepted = false;

private:
    int32_t max_count_;
    names_guard &names_;
    server_names *list_;
};

// The server list from the header of the file at path, or of stream when
// it is given (path is then its name for messages).
server_names *import_server_names(const char *path, int32_t max_server_count, altio_csv_form *form,
                                  altio_import_stream *stream)
{
    if (path == nullptr || max_server_count < 1)
        return nullptr;

    names_guard names;
    names.names = static_cast<char **>(calloc(static_cast<size_t>(max_server_count), sizeof(char *)));
    if (names.names == nullptr) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "calloc(%d, %zd) failed(%d)", max_server_count, sizeof(char *),
                   err);
        return nullptr;
    }
    base_heap_ptr<server_names> list(static_cast<server_names *>(malloc(sizeof(server_names))));
    if (!list) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", sizeof(server_names), err);
        return nullptr;
    }
    base_heap_ptr<char> block(static_cast<char *>(malloc(NAMES_BLOCK_SIZE)));
    if (!block) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", NAMES_BLOCK_SIZE, err);
        return nullptr;
    }
    base_file_ptr fp(stream == nullptr ? fopen(path, "rb") : nullptr);
    if (stream == nullptr && !fp) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "fopen(%s) failed(%d)", path, err);
        alttrace_reason("cannot read %s: %s", path, strerror(err));
        return nullptr;
    }

    header_reader finder(max_server_count, names, list.get());
    // Every heading that may be taken, one more to see a header too long,
    // and all seven of the csv2 header.
    size_t max_fields = std::max(FIXED_FIELDS + static_cast<size_t>(max_server_count) + 1, FLAT_HEADINGS.size());
    altio_csv_reader reader(finder, NAMES_FIELD_CAP, max_fields, NAMES_RAW_CAP);
    reader.set_line_limit(HEADER_MAX_LINE);
    char first[64] = {};
    feed_result result = stream != nullptr
                             ? feed_stream(*stream, reader, block.get(), NAMES_BLOCK_SIZE, first, sizeof first)
                             : feed_file(fp.get(), reader, block.get(), NAMES_BLOCK_SIZE, first, sizeof first);
    if (stream != nullptr) {
        // What was read is read again for the records, from its start.
        stream->keeping = false;
        stream->replayed = 0;
    }
    if (result == feed_result::error && stream != nullptr && stream->too_long) {
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "no header within %zu bytes of %s", STREAM_PREFIX_MAX, path);
        alttrace_reason("%s holds no csv header within its first %zu MiB, as much of an input read only once as "
                        "is kept to find it; only the csv and csv2 formats can be read back",
                        path, STREAM_PREFIX_MAX >> 20);
        return nullptr;
    }
    // A read error is not the end of a file without a header: taking it as one
    // would hide the failure behind a later "unsupported file specified".
    if (result == feed_result::error) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "fgets(%s) failed(%d)", path, err);
        alttrace_reason("reading %s failed: %s", path, strerror(err));
        return nullptr;
    }
    if (reader.stopped_at_line_limit()) {
        import_reason_not_csv(path, first);
        return nullptr;
    }
    if (form != nullptr)
        *form = finder.form;
    if (finder.form == altio_csv_form::none || finder.form == altio_csv_form::flat) {
        list->count = 0;
        list->names = names.release();
        return list.release();
    }
    if (!finder.accepted) {
        if (!alttrace_has_reason())
            alttrace_reason("the header of %s is malformed: a message column heading is not \"Message:SERVER\"",
                            path);
        return nullptr;
    }
    return list.release();
}

// Counts the records of a file that are no header, and notes the form of the
// first header.
class record_counter final : public altio_csv_handler {
public:
    bool wants_fields(const altio_csv_field &first) override { return may_be_header(first); }

    bool record(const altio_csv_record &rec) override
    {
        altio_csv_form f = header_form(rec);
        if (f == altio_csv_form::none)
            ++records;
        else if (form == altio_csv_form::none)
            form = f;
        return true;
    }

    long long records = 0;
    altio_csv_form form = altio_csv_form::none;
};

// A field's bytes as a text of at most place bytes, ending at a NUL as the
// C string of a record would.
altio_text text_of(const altio_csv_field &f, size_t place)
{
    size_t n = std::min(f.size, place);
    const auto *nul = static_cast<const char *>(memchr(f.data, '\0', n));
    return {f.data, nul != nullptr ? static_cast<size_t>(nul - f.data) : n};
}

// Where the first NUL byte of the first place bytes kept of a field is, or
// null. Every field of a record ends there, as the texts do (text_of):
// what follows a NUL was never part of a record a writer wrote.
const char *nul_in(const altio_csv_field &f, size_t place = SIZE_MAX)
{
    return static_cast<const char *>(memchr(f.data, '\0', std::min(f.size, place)));
}

// The field read as far as its first NUL byte: whole up to it, however long
// the field is past it.
altio_csv_field up_to_nul(const altio_csv_field &f)
{
    const char *nul = nul_in(f);
    if (nul == nullptr)
        return f;
    auto n = static_cast<size_t>(nul - f.data);
    return {f.data, n, n, f.quoted};
}

// The places of alert_record's texts, terminator excluded.
constexpr size_t MODULE_PLACE = sizeof(alert_record::module_name) - 1;
constexpr size_t EVENT_PLACE = sizeof(alert_record::event_id) - 1;
constexpr size_t SERVER_PLACE = sizeof(alert_record::server_name) - 1;
constexpr size_t MESSAGE_PLACE = sizeof(alert_record::message) - 1;
constexpr size_t TIME_PLACE = BASE_TIME_STR_LEN;
static_assert(TIME_PLACE < sizeof(alert_record::raw_time));

// How a Time or RawTime field reads: as a time, as no time at all, or as a
// date whose day and month could be either way round (12/06/2026), which is
// not guessed.
enum class time_reading { time, none, date_order };

// A time of a record: the fields of its wall clock and the UTC offset it was
// written with, if any.
struct record_time {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int msec = 0;
    bool has_offset = false;
    int64_t offset_ms = 0;     // east of UTC positive
    bool stored_form = false;  // the field is already "YYYY/MM/DD hh:mm:ss.mmm"

    // Every field in its calendar range.
    bool in_range() const
    {
        return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= base_days_in_month(year, month) &&
               hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 && msec >= 0;
    }
    // Milliseconds of the wall clock, its fields counted as if they were UTC.
    int64_t wall() const
    {
        return ((base_days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * int64_t{60000} +
               second * 1000 + msec;
    }
    // The instant the time names, in milliseconds since 1970 UTC.
    int64_t instant() const { return wall() - offset_ms; }
    // Writes the time as "YYYY/MM/DD hh:mm:ss.mmm" into out (BASE_TIME_STR_SIZE
    // bytes); the fields are in range, so each has its width.
    void write(char *out) const
    {
        const struct {
            int value;
            size_t at;
            size_t width;
        } fields[] = {{year, 0, 4}, {month, 5, 2}, {day, 8, 2}, {hour, 11, 2}, {minute, 14, 2}, {second, 17, 2},
                      {msec, 20, 3}};
        for (const auto &f : fields)
            for (size_t i = 0, v = static_cast<size_t>(f.value); i < f.width; ++i, v /= 10)
                out[f.at + f.width - 1 - i] = static_cast<char>('0' + v % 10);
        for (const auto &sep : BASE_TIME_SEPARATORS)
            out[sep.pos] = sep.ch;
        out[BASE_TIME_STR_LEN] = '\0';
    }
};

// The value of the len digits of s from pos; -1 when the text ends before
// them or one of them is no digit.
int digits_at(const char *s, size_t n, size_t pos, size_t len)
{
    if (pos > n || len > n - pos)
        return -1;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// How many digits s holds from pos, counting no further than max + 1, so
// that a caller can tell a run longer than max.
size_t digit_run(const char *s, size_t n, size_t pos, size_t max)
{
    size_t k = 0;
    while (pos + k < n && k <= max && s[pos + k] >= '0' && s[pos + k] <= '9')
        ++k;
    return k;
}

// Whether s begins with a date whose first field is a day or a month, as
// spreadsheets write them in one locale or another: one or two digits, a
// "/", "." or "-", one or two digits, the same mark, a year of two or four
// digits, and then the end or a time after a blank or a "T". The text says
// nothing of which of the first two is the month.
bool day_or_month_first(const char *s, size_t n)
{
    size_t a = digit_run(s, n, 0, 2);
    if (a < 1 || a > 2 || a >= n || (s[a] != '/' && s[a] != '.' && s[a] != '-'))
        return false;
    char mark = s[a];
    size_t b = digit_run(s, n, a + 1, 2);
    size_t at = a + 1 + b;
    if (b < 1 || b > 2 || at >= n || s[at] != mark)
        return false;
    size_t c = digit_run(s, n, at + 1, 4);
    at += 1 + c;
    if (c != 2 && c != 4)
        return false;
    return at == n || s[at] == ' ' || s[at] == 'T' || s[at] == 't';
}

// The UTC offset that ends a time at pos: "Z" (or "z"), or a sign and
// hours, with minutes after a colon or without, and seconds after a second
// colon ("+01:00", "+0100", "+01", "+00:53:28"). *end receives where it
// ends; false for anything else or a field out of its range.
bool offset_at(const char *s, size_t n, size_t pos, int64_t *ms, size_t *end)
{
    if (s[pos] == 'Z' || s[pos] == 'z') {
        *ms = 0;
        *end = pos + 1;
        return true;
    }
    if (s[pos] != '+' && s[pos] != '-')
        return false;
    int sign = s[pos] == '-' ? -1 : 1;
    int hours = digits_at(s, n, pos + 1, 2);
    int minutes = 0;
    int seconds = 0;
    pos += 3;
    if (pos < n && s[pos] == ':') {
        minutes = digits_at(s, n, pos + 1, 2);
        pos += 3;
        if (pos < n && s[pos] == ':') {
            seconds = digits_at(s, n, pos + 1, 2);
            pos += 3;
        }
    } else if (pos < n) {
        minutes = digits_at(s, n, pos, 2);
        pos += 2;
    }
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
        return false;
    *ms = sign * ((hours * 60 + minutes) * 60 + seconds) * int64_t{1000};
    *end = pos;
    return true;
}

// The fields of the 23 bytes at s when they have the exports' form, every
// separator in its place and a digit everywhere else; false otherwise. The
// fields' ranges are the caller's to check. Almost every file holds this form
// only, so it is read at fixed places before anything else is tried.
bool read_stored_form(const char *s, record_time *out)
{
    for (const auto &sep : BASE_TIME_SEPARATORS)
        if (s[sep.pos] != sep.ch)
            return false;
    static constexpr size_t DIGITS[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
    for (size_t at : DIGITS)
        if (static_cast<unsigned char>(s[at] - '0') > 9)
            return false;
    auto two = [s](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
    out->year = two(0) * 100 + two(2);
    out->month = two(5);
    out->day = two(8);
    out->hour = two(11);
    out->minute = two(14);
    out->second = two(17);
    out->msec = two(20) * 10 + (s[22] - '0');
    out->stored_form = true;
    return true;
}

// Reads the n bytes of s as a time: "YYYY/MM/DD hh:mm:ss.mmm" as the
// exports write it, or as spreadsheets and Python save it again: the date
// with "-" for "/", a "T" for the blank, the seconds with no fraction or
// with one of 1 to 9 digits (milliseconds, the digits past the third cut
// off), and a UTC offset after it. Every field must lie in its calendar
// range. The exports' own form is tried first, as one comparison of shape
// and digits.
time_reading read_time_text(const char *s, size_t n, record_time *out)
{
    *out = record_time{};
    if (n == BASE_TIME_STR_LEN && read_stored_form(s, out))
        return out->in_range() ? time_reading::time : time_reading::none;

    out->year = digits_at(s, n, 0, 4);
    char mark = n > 4 ? s[4] : '\0';
    if (out->year < 0 || (mark != '/' && mark != '-'))
        return day_or_month_first(s, n) ? time_reading::date_order : time_reading::none;
    if (n < 19 || s[7] != mark || (s[10] != ' ' && s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return time_reading::none;
    out->month = digits_at(s, n, 5, 2);
    out->day = digits_at(s, n, 8, 2);
    out->hour = digits_at(s, n, 11, 2);
    out->minute = digits_at(s, n, 14, 2);
    out->second = digits_at(s, n, 17, 2);
    size_t pos = 19;
    if (pos < n && s[pos] == '.') {
        constexpr size_t MAX_FRACTION = 9;
        size_t k = digit_run(s, n, pos + 1, MAX_FRACTION);
        if (k < 1 || k > MAX_FRACTION)
            return time_reading::none;
        for (size_t i = 0; i < 3; ++i)
            out->msec = out->msec * 10 + (i < k ? s[pos + 1 + i] - '0' : 0);
        pos += 1 + k;
    }
    if (pos < n) {
        if (!offset_at(s, n, pos, &out->offset_ms, &pos))
            return time_reading::none;
        out->has_offset = true;
    }
    return pos == n && out->in_range() ? time_reading::time : time_reading::none;
}

// A field as read_time_text reads it; a field cut to its cap is no time.
time_reading read_time(const altio_csv_field &f, record_time *out)
{
    if (f.length != f.size) {
        *out = record_time{};
        return time_reading::none;
    }
    return read_time_text(f.data, f.size, out);
}

// The lines about single records, as many as the file has such records.
alttrace_log_limit unread_lines("record not read");
alttrace_log_limit cut_lines("field cut");

// The trace-log lines about single records, held back while a file is read
// in one pass: the line with the record count comes before them in the log,
// and the count is known only at the end. Past a bound the lines are no
// longer held, and the one pass gives way to two. A line that its limit
// would not write is only counted, and the count goes to the limit with the
// lines, so that lines dropped with the one pass count nothing.
class held_lines {
public:
    static constexpr size_t BOUND = 1024 * 1024;

    bool holding = false;
    bool overflowed = false;
    // A stream's lines, which no second pass writes again: past the bound
    // the lines held, and those after them, are written at once.
    bool spill = false;
    // The record the lines added from now on are about (a stream's).
    long long tag = 0;

    // Formats and keeps one line as ALT_LOG_AS would write it at source_line,
    // or counts it when its limit has no room left for it.
    [[gnu::format(gnu_printf, 5, 6)]] void add(alttrace_log_limit &limit, int level, int source_line,
                                               const char *fmt, ...)
    {
        if (overflowed || !veklog_enabled(alttrace_log_handle, level))
            return;
        counted &c = count_of(limit, level);
        if (c.held >= limit.room()) {
            ++c.left_out;
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        bool room = n >= 0 && bytes_ + static_cast<size_t>(n) <= BOUND;
        if (room) {
            try {
                std::string text(static_cast<size_t>(n), '\0');
                vsnprintf(text.data(), text.size() + 1, fmt, again);
                lines_.push_back({&limit, level, source_line, tag, std::move(text)});
                bytes_ += static_cast<size_t>(n);
                ++c.held;
            } catch (const std::exception &) {
                room = false;
            }
        }
        if (!room && spill) {
            release();
            char text[4096];
            vsnprintf(text, sizeof text, fmt, again);
            if (limit.admit(level, ALERTS_FUNC))
                veklog_write(alttrace_log_handle, level, 0, __FILE__, source_line, ALERTS_FUNC, "%s", text);
        } else if (!room) {
            overflowed = true;
        }
        va_end(again);
    }

    // Drops the lines about the records before tag, which a stream's last
    // records no longer hold.
    void forget_before(long long first)
    {
        while (!lines_.empty() && lines_.front().tag < first) {
            const line &l = lines_.front();
            bytes_ -= l.text.size();
            --count_of(*l.limit, l.level).held;
            lines_.pop_front();
        }
    }

    // Writes the lines held, in their order, hands the limits what they
    // would have counted, and holds no more.
    void release()
    {
        for (const auto &l : lines_)
            if (l.limit->admit(l.level, ALERTS_FUNC))
                veklog_write(alttrace_log_handle, l.level, 0, __FILE__, l.source_line, ALERTS_FUNC, "%s",
                             l.text.c_str());
        for (const counted &c : counts_)
            c.limit->left_out(c.left_out, c.level, ALERTS_FUNC);
        drop();
    }

    void drop()
    {
        std::deque<line>().swap(lines_);
        counts_.clear();
        bytes_ = 0;
        holding = false;
    }

private:
    struct line {
        alttrace_log_limit *limit;
        int level;
        int source_line;
        long long tag;
        std::string text;
    };
    struct counted {
        alttrace_log_limit *limit;
        int level;
        int held;
        long long left_out;
    };
    counted &count_of(alttrace_log_limit &limit, int level)
    {
        for (counted &c : counts_)
            if (c.limit == &limit)
                return c;
        counts_.push_back({&limit, level, 0, 0});
        return counts_.back();
    }
    std::deque<line> lines_;
    std::vector<counted> counts_;
    size_t bytes_ = 0;
};

// A trace-log line about one record: held while the file is read in one
// pass, written at once otherwise; either way within its limit.
#define RECORD_LOG(held, limit, level, ...)                                   \
    do {                                                                      \
        if ((held).holding)                                                   \
            (held).add((limit), (level), __LINE__, __VA_ARGS__);              \
        else                                                                  \
            ALT_LOG_LIMITED((limit), ALERTS_FUNC, (level), __VA_ARGS__);      \
    } while (0)

class record_window;

// Reads the records after the header, passing over the first skip of them,
// and hands each one that can be read to the sink. In one pass (held
// holding) a record past keep ends the reading with too_many set, where in
// the second of two passes it means the file changed.
class alert_reader final : public altio_csv_handler {
public:
    alert_reader(const char *path, const server_names *names, long long skip, long long keep,
                 altio_import_sink &sink, altio_import_report &report, held_lines &held)
        : path_(path), names_(names), server_count_(altio_server_count(names)), skip_(skip), keep_(keep),
          sink_(sink), report_(report), held_(held)
    {
    }

    void attach(altio_csv_reader *reader) { reader_ = reader; }
    // A stream: every record is judged and told to window as well, which
    // keeps what the last keep of them give (the sink).
    void watch(record_window *window) { window_ = window; }

    bool wants_fields(const altio_csv_field &first) override { return seen_ >= skip_ || may_be_header(first); }

    bool record(const altio_csv_record &rec) override
    {
        altio_csv_form f = header_form(rec);
        if (f != altio_csv_form::none) {
            if (form_ == altio_csv_form::none) {
                form_ = f;
                at_ = f == altio_csv_form::flat ? &FLAT_LAYOUT : &PER_SERVER_LAYOUT;
            }
            return true;
        }
        if (++seen_ <= skip_) {
            // The records read from here on need their fields whole.
            if (seen_ == skip_)
                read_whole();
            return true;
        }
        // One pass gives way to two when the file holds more records than
        // are kept, or more lines about its records than are held.
        if (held_.holding && (judged_ == keep_ || held_.overflowed)) {
            too_many = true;
            return false;
        }
        if (judged_ == keep_) {
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR,
                       "unexpected record found. line_no: %lld, record_no: %lld, record: %.*s", rec.line,
                       judged_ + 1, shown_length(rec.raw_size), rec.raw);
            alttrace_reason("%s changed while it was read; run again when nothing writes it", path_);
            failed = true;
            return false;
        }
        ++judged_;
        begin_in_window(rec.line);
        // A NUL in a field is one in the record's text: a text kept whole
        // without one spares each field its own search.
        may_hold_nul_ = rec.raw_size == 0 || rec.raw_size >= READ_RAW_CAP ||
                        memchr(rec.raw, '\0', rec.raw_size) != nullptr;
        char why[sizeof report_.unread_why];
        why[0] = '\0';
        if (!judge(rec, why, sizeof why)) {
            leave_out(rec, why);
            return true;
        }
        note_cuts(rec);
        note_shift();
        if (!sink_.take(alert_)) {
            failed = true;
            return false;
        }
        ++taken;
        return true;
    }

    void read_whole()
    {
        reader_->set_field_cap(READ_FIELD_CAP);
        reader_->set_raw_cap(READ_RAW_CAP);
    }

    // The records that are no header, read or passed over.
    long long seen() const { return seen_; }
    // The form of the first header.
    altio_csv_form form() const { return form_; }

    bool failed = false;
    bool too_many = false;  // one pass: read again in two
    int32_t taken = 0;

private:
    // Fills alert_ and server_ from rec; false with why filled when the record
    // cannot be read.
    bool judge(const altio_csv_record &rec, char *why, size_t size)
    {
        if (form_ == altio_csv_form::none) {
            snprintf(why, size, "it comes before the file's header");
            return false;
        }
        if (rec.unterminated) {
            snprintf(why, size, "a quoted field that begins in it is not closed before the end of the file");
            return false;
        }
        bool flat = form_ == altio_csv_form::flat;
        uint64_t want = flat ? FLAT_HEADINGS.size() : FIXED_FIELDS + static_cast<uint64_t>(server_count_);
        if (rec.field_count != want || rec.count != want) {
            snprintf(why, size, "it has %llu fields where %llu belong",
                     static_cast<unsigned long long>(rec.field_count), static_cast<unsigned long long>(want));
            return false;
        }
        const altio_csv_field *f = rec.fields;
        const altio_csv_field raw = text_field(f[at_->raw_time]);
        record_time raw_time;
        switch (read_time(raw, &raw_time)) {
        case time_reading::time: break;
        case time_reading::date_order: snprintf(why, size, "date order unknown"); return false;
        case time_reading::none:
            snprintf(why, size, "its RawTime \"%.*s\" is no valid time", shown_length(std::min<size_t>(raw.size, 64)),
                     raw.data);
            return false;
        }
        if (flat ? !take_flat_server(rec, why, size) : !take_column(rec, why, size))
            return false;
        take_times(text_field(f[at_->time]), raw, raw_time);

        const altio_csv_field type = text_field(f[at_->type]);
        type_[0] = '\0';
        if (type.length < TYPE_BUF_SIZE) {
            memcpy(type_, type.data, type.size);
            type_[type.size] = '\0';
        }
        alert_.type = altio_get_type_code(type_);
        alert_.module_name = text_of(f[at_->module], MODULE_PLACE);
        alert_.event_id = text_of(f[at_->event], EVENT_PLACE);
        return true;
    }

    // The RawTime the store keeps, in the form the writers and the time
    // correction read, and the instant the record gives, if any: its
    // RawTime's when that carries its offset, else its Time's. Time is read
    // only for that and for note_shift; a Time that is no time changes
    // nothing else.
    void take_times(const altio_csv_field &time, const altio_csv_field &raw, const record_time &raw_time)
    {
        if (raw_time.stored_form) {
            alert_.raw_time = {raw.data, TIME_PLACE};
        } else {
            raw_time.write(raw_text_);
            alert_.raw_time = {raw_text_, TIME_PLACE};
        }
        // A Time that is RawTime again, as in every file written without -c,
        // differs by nothing and gives no instant of its own.
        bool same_text = time.size == raw.size && time.length == raw.length && memcmp(time.data, raw.data, raw.size) == 0;
        record_time time_time;
        time_read_ = same_text || read_time(time, &time_time) == time_reading::time;
        shift_ = same_text || !time_read_ ? 0 : time_time.wall() - raw_time.wall();
        if (raw_time.has_offset) {
            alert_.hint = raw_time.instant();
            alert_.hint_flags = ALTIO_HINT_RAW;
        } else if (!same_text && time_read_ && time_time.has_offset) {
            alert_.hint = time_time.instant();
            alert_.hint_flags = ALTIO_HINT_TIME;
        } else {
            alert_.hint = ALTIO_NO_TIME;
            alert_.hint_flags = 0;
        }
    }

    // csv: the record's server is that of its one filled message column; a
    // column quoted and empty is filled with an empty message, one left
    // empty and unquoted is not.
    bool take_column(const altio_csv_record &rec, char *why, size_t size)
    {
        int with_text = 0;
        int quoted_empty = 0;
        int32_t filled_column = -1;
        for (int32_t j = 0; j < server_count_; ++j) {
            const altio_csv_field &m = rec.fields[at_->message + static_cast<size_t>(j)];
            if (m.length > 0)
                ++with_text;
            else if (m.quoted)
                ++quoted_empty;
            else
                continue;
            filled_column = j;
        }
        int filled = with_text + quoted_empty;
        if (filled > 1 && with_text == 0) {
            snprintf(why, size, "%d message columns are quoted and empty, so its server is not known", filled);
            return false;
        }
        if (filled > 1) {
            snprintf(why, size, "%d message columns are filled, so its server is not known", filled);
            return false;
        }
        if (filled == 0) {
            snprintf(why, size, "no message column is filled, so its server is not known");
            return false;
        }
        server_ = filled_column;
        const char *name = names_->names[server_];
        server_name_length_ = name != nullptr ? strlen(name) : 0;
        alert_.server_name = {name != nullptr ? name : "", std::min(server_name_length_, SERVER_PLACE)};
        message_ = &rec.fields[at_->message + static_cast<size_t>(server_)];
        alert_.message = text_of(*message_, MESSAGE_PLACE);
        return true;
    }

    // csv2: the record names its server, which must be one of the list.
    bool take_flat_server(const altio_csv_record &rec, char *why, size_t size)
    {
        const altio_csv_field &s = rec.fields[at_->server];
        // The name ends at a NUL byte, as the texts of a record do.
        const altio_csv_field name_field = text_field(s);
        std::string name(name_field.data, name_field.size);
        server_ = name_field.size == name_field.length && names_ != nullptr
                      ? server_names_get_index(names_->names, server_count_, name.c_str())
                      : -1;
        if (server_ < 0) {
            snprintf(why, size, "its server \"%.*s\" is not in the configuration (/root/server)",
                     shown_length(std::min<size_t>(name_field.size, 128)), name_field.data);
            return false;
        }
        server_name_length_ = s.length;
        alert_.server_name = text_of(s, SERVER_PLACE);
        message_ = &rec.fields[at_->message];
        alert_.message = text_of(*message_, MESSAGE_PLACE);
        return true;
    }

    // The window's side of each judgement; defined after record_window.
    void begin_in_window(long long line);
    void unread_in_window(const char *why);
    void cut_in_window(const char *what);
    void shift_in_window(int32_t server, int64_t diff);

    void leave_out(const altio_csv_record &rec, const char *why)
    {
        RECORD_LOG(held_, unread_lines, VEKLOG_WARN, "record not read. line_no: %lld, reason: %s, record: %.*s",
                   rec.line, why, shown_length(rec.raw_size), rec.raw);
        unread_in_window(why);
        if (report_.unread++ == 0) {
            report_.unread_line = rec.line;
            snprintf(report_.unread_why, sizeof report_.unread_why, "%s", why);
        }
    }

    // The field of the record being judged as far as its first NUL byte.
    altio_csv_field text_field(const altio_csv_field &f) const { return may_hold_nul_ ? up_to_nul(f) : f; }

    // Logs every field of a record that was cut: longer than its place, or
    // ended by a NUL byte before its end (a record's fields end at their
    // first NUL, as its texts do: text_of, up_to_nul). Counts the record
    // once, and once more among those with a field ended by a NUL.
    void note_cuts(const altio_csv_record &rec)
    {
        bool flat = form_ == altio_csv_form::flat;
        const altio_csv_field *f = rec.fields;
        // In file order. A csv record's server name is that of its column's
        // heading, which holds no NUL; Type and the times are read whole,
        // never cut to a place.
        const struct {
            const char *label;
            const altio_csv_field *field;
            uint64_t length;
            size_t place;
        } fields[] = {
            {"Type", &f[at_->type], f[at_->type].length, SIZE_MAX},
            {"Time", &f[at_->time], f[at_->time].length, SIZE_MAX},
            {"RawTime", &f[at_->raw_time], f[at_->raw_time].length, SIZE_MAX},
            {"ModuleName", &f[at_->module], f[at_->module].length, MODULE_PLACE},
            {"EventID", &f[at_->event], f[at_->event].length, EVENT_PLACE},
            {flat ? "ServerName" : "server name", flat ? &f[at_->server] : nullptr, server_name_length_,
             SERVER_PLACE},
            {"message", message_, message_->length, MESSAGE_PLACE},
        };
        bool counted = false;
        bool counted_nul = false;
        for (const auto &c : fields) {
            const char *nul = may_hold_nul_ && c.field != nullptr ? nul_in(*c.field, c.place) : nullptr;
            const auto length = static_cast<unsigned long long>(c.length);
            char what[sizeof report_.cut_what];
            if (nul != nullptr) {
                auto kept = static_cast<size_t>(nul - c.field->data);
                RECORD_LOG(held_, cut_lines, VEKLOG_WARN,
                           "field cut. line_no: %lld, field: %s, length: %llu, kept: %zu, reason: NUL byte", rec.line,
                           c.label, length, kept);
                snprintf(what, sizeof what, "its %s has a NUL byte after %zu of its %llu bytes, and is kept up to it",
                         c.label, kept, length);
                if (!counted_nul) {
                    counted_nul = true;
                    ++report_.cut_nul;
                }
            } else if (c.length > c.place) {
                RECORD_LOG(held_, cut_lines, VEKLOG_WARN,
                           "field cut. line_no: %lld, field: %s, length: %llu, kept: %zu", rec.line, c.label, length,
                           c.place);
                snprintf(what, sizeof what, "its %s holds %llu bytes, %zu are kept", c.label, length, c.place);
            } else {
                continue;
            }
            if (counted)
                continue;
            counted = true;
            if (window_ != nullptr)
                cut_in_window(what);
            if (report_.cut++ == 0) {
                report_.cut_line = rec.line;
                snprintf(report_.cut_what, sizeof report_.cut_what, "%s", what);
            }
        }
    }

    // Time minus RawTime of the record, gathered per server, by the digits
    // of their wall clocks as written: the line that names the -c of a
    // corrected file compares the texts, whatever offset a Time carries.
    // A Time that is no time is left out.
    void note_shift()
    {
        if (!time_read_ || server_ < 0 || static_cast<size_t>(server_) >= report_.shifts.size())
            return;
        altio_import_shift &s = report_.shifts[static_cast<size_t>(server_)];
        int64_t diff = shift_;
        shift_in_window(server_, diff);
        if (s.alerts++ == 0)
            s.first = diff;
        else if (diff != s.first)
            s.same = false;
    }

    const char *path_;
    const server_names *names_;
    int32_t server_count_;
    long long skip_;
    long long keep_;
    altio_import_sink &sink_;
    altio_import_report &report_;
    held_lines &held_;
    altio_csv_reader *reader_ = nullptr;
    record_window *window_ = nullptr;

    altio_csv_form form_ = altio_csv_form::none;
    const form_layout *at_ = nullptr;
    long long seen_ = 0;
    long long judged_ = 0;

    // The record being judged.
    altio_import_alert alert_{};
    char type_[TYPE_BUF_SIZE] = {};
    int32_t server_ = -1;
    uint64_t server_name_length_ = 0;
    const altio_csv_field *message_ = nullptr;
    bool may_hold_nul_ = true;  // the record's text is not known to be free of NUL bytes
    char raw_text_[BASE_TIME_STR_SIZE] = {};  // a RawTime written again in the stored form
    bool time_read_ = false;                  // Time reads as a time, shift_ after RawTime
    int64_t shift_ = 0;
};

// Fills a store, in file order.
class store_sink final : public altio_import_sink {
public:
    explicit store_sink(altio_store *store) : store_(store) {}

    bool reserve(int32_t count) override
    {
        if (!store_->reserve(static_cast<size_t>(count))) {
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)",
                       static_cast<size_t>(count) * sizeof(altio_alert), ENOMEM);
            return false;
        }
        return true;
    }

    bool take(const altio_import_alert &a) override
    {
        if (!store_->add({a.event_id.data, a.event_id.size}, {a.type, strlen(a.type)},
                         {a.server_name.data, a.server_name.size}, {a.module_name.data, a.module_name.size},
                         {a.raw_time.data, a.raw_time.size}, {a.message.data, a.message.size}, a.hint,
                         a.hint_flags)) {
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", store_->bytes(), ENOMEM);
            return false;
        }
        return true;
    }

    void forget() override { store_->clear(); }

private:
    altio_store *store_;
};

// The last keep records a stream's one pass judged, and what each gave: the
// alerts read, each in the generation of the records it came among, and per
// record what the report counts (left out, cut, its Time's shift). A record
// that falls out of the last keep is forgotten with its generation; so
// memory stays within keep records and one generation more, however long
// the stream. At the end the alerts of the last keep records, and a report
// of those records alone, are what the two passes over a file give.
class record_window final : public altio_import_sink {
public:
    explicit record_window(int32_t keep)
        : keep_(keep > 0 ? keep : 0), generation_(std::max<long long>((keep_ + 7) / 8, std::min<long long>(keep_, 1024)))
    {
    }

    bool reserve(int32_t) override { return true; }
    void forget() override {}

    // A record judged, beginning on line.
    void begin(long long line)
    {
        long long seq = count_++;
        current_ = seq;
        if (keep_ == 0)
            return;
        long long start = count_ > keep_ ? count_ - keep_ : 0;
        try {
            if (generations_.empty() || seq - generations_.back().first >= generation_) {
                generation g;
                g.first = seq;
                g.store = std::make_unique<altio_store>();
                generations_.push_back(std::move(g));
            }
            if (ring_.size() < static_cast<size_t>(keep_))
                ring_.push_back({});
        } catch (const std::exception &) {
            failed_ = true;
            return;
        }
        while (generations_.size() > 1 && generations_[1].first <= start)
            generations_.pop_front();
        while (!unread_.empty() && unread_.front().seq < start)
            unread_.pop_front();
        while (!cuts_.empty() && cuts_.front().seq < start)
            cuts_.pop_front();
        ring_[static_cast<size_t>(seq % keep_)] = {line, 0, -1, 0};
    }

    void unread(const char *why)
    {
        if (keep_ == 0 || failed_)
            return;
        entry_().flags |= UNREAD;
        note(unread_, why);
    }

    void cut(const char *what)
    {
        if (keep_ == 0 || failed_)
            return;
        entry_().flags |= CUT;
        note(cuts_, what);
    }

    void shift(int32_t server, int64_t diff)
    {
        if (keep_ == 0 || failed_)
            return;
        entry &e = entry_();
        e.flags |= SHIFT;
        e.server = server;
        e.shift = diff;
    }

    bool take(const altio_import_alert &a) override
    {
        if (failed_) {
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", sizeof(altio_store), ENOMEM);
            return false;
        }
        if (keep_ == 0)
            return true;
        generation &g = generations_.back();
        try {
            g.seqs.push_back(current_);
        } catch (const std::exception &) {
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", g.seqs.size() * sizeof(long long),
                       ENOMEM);
            return false;
        }
        if (!g.store->add({a.event_id.data, a.event_id.size}, {a.type, strlen(a.type)},
                          {a.server_name.data, a.server_name.size}, {a.module_name.data, a.module_name.size},
                          {a.raw_time.data, a.raw_time.size}, {a.message.data, a.message.size}, a.hint,
                          a.hint_flags)) {
            g.seqs.pop_back();
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", g.store->bytes(), ENOMEM);
            return false;
        }
        return true;
    }

    // The records judged, those kept and those forgotten, and the first of
    // the last keep of them.
    long long judged() const { return count_; }
    long long start() const { return count_ - kept(); }
    int32_t kept() const { return static_cast<int32_t>(std::min<long long>(count_, keep_)); }

    // Moves the alerts of the last keep records into out, in their order,
    // and fills report as the two passes over a file would: the records
    // left out and cut among them, the shifts of their Time columns, the
    // records passed over before them. False when memory is exhausted.
    bool finish(altio_store *out, altio_import_report &report)
    {
        long long start = count_ - kept();
        report.passed_over = start;
        report.unread = report.cut = 0;
        report.unread_line = report.cut_line = 0;
        report.unread_why[0] = report.cut_what[0] = '\0';
        for (altio_import_shift &shift : report.shifts)
            shift = altio_import_shift{};
        if (!unread_.empty()) {
            report.unread_line = unread_.front().line;
            snprintf(report.unread_why, sizeof report.unread_why, "%s", unread_.front().text.c_str());
        }
        if (!cuts_.empty()) {
            report.cut_line = cuts_.front().line;
            snprintf(report.cut_what, sizeof report.cut_what, "%s", cuts_.front().text.c_str());
        }
        for (long long seq = start; seq < count_; ++seq) {
            const entry &e = ring_[static_cast<size_t>(seq % keep_)];
            report.unread += (e.flags & UNREAD) != 0 ? 1 : 0;
            report.cut += (e.flags & CUT) != 0 ? 1 : 0;
            if ((e.flags & SHIFT) == 0 || e.server < 0 || static_cast<size_t>(e.server) >= report.shifts.size())
                continue;
            altio_import_shift &s = report.shifts[static_cast<size_t>(e.server)];
            if (s.alerts++ == 0)
                s.first = e.shift;
            else if (e.shift != s.first)
                s.same = false;
        }
        while (!generations_.empty()) {
            generation &g = generations_.front();
            auto from = std::lower_bound(g.seqs.begin(), g.seqs.end(), start) - g.seqs.begin();
            if (!out->adopt(*g.store, static_cast<int32_t>(from))) {
                ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", out->bytes(), ENOMEM);
                return false;
            }
            generations_.pop_front();
        }
        return true;
    }

private:
    enum : uint8_t { UNREAD = 1, CUT = 2, SHIFT = 4 };

    struct entry {
        long long line;
        int64_t shift;
        int32_t server;
        uint8_t flags;
    };
    // The words for the report of a record left out or cut, kept while it
    // is among the last keep records: the first of them is the report's.
    struct note_text {
        long long seq;
        long long line;
        std::string text;
    };
    struct generation {
        long long first = 0;            // the first record of the generation
        std::unique_ptr<altio_store> store;
        std::vector<long long> seqs;    // the record of each alert of the store
    };

    entry &entry_() { return ring_[static_cast<size_t>(current_ % keep_)]; }

    void note(std::deque<note_text> &notes, const char *text)
    {
        try {
            notes.push_back({current_, ring_[static_cast<size_t>(current_ % keep_)].line, text});
        } catch (const std::exception &) {
            failed_ = true;
        }
    }

    long long keep_;
    long long generation_;  // records per generation
    long long count_ = 0;
    long long current_ = -1;
    bool failed_ = false;
    std::vector<entry> ring_;  // record seq at seq % keep_
    std::deque<generation> generations_;
    std::deque<note_text> unread_;
    std::deque<note_text> cuts_;
};

void alert_reader::begin_in_window(long long line)
{
    if (window_ == nullptr)
        return;
    window_->begin(line);
    held_.tag = window_->judged() - 1;
    held_.forget_before(window_->start());
}

void alert_reader::unread_in_window(const char *why)
{
    if (window_ != nullptr)
        window_->unread(why);
}

void alert_reader::cut_in_window(const char *what)
{
    if (window_ != nullptr)
        window_->cut(what);
}

void alert_reader::shift_in_window(int32_t server, int64_t diff)
{
    if (window_ != nullptr)
        window_->shift(server, diff);
}

// Feeds the file to judge, whose fields are kept whole once skip records
// are passed over: those passed over keep no more than the counting pass
// does, and the header is still recognised among them. A read error is
// logged as found after the pass named, and ends it.
feed_result read_records(FILE *fp, char *block, const char *path, const server_names *names, alert_reader &judge,
                         long long skip, const char *pass, char *first = nullptr, size_t first_size = 0)
{
    size_t max_fields =
        std::max(FIXED_FIELDS + static_cast<size_t>(altio_server_count(names)), FLAT_HEADINGS.size()) + 1;
    altio_csv_reader reader(judge, COUNT_FIELD_CAP, max_fields, 0);
    judge.attach(&reader);
    if (skip == 0)
        judge.read_whole();
    feed_result result = feed_file(fp, reader, block, READ_BLOCK_SIZE, first, first_size);
    if (result == feed_result::error) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "ferror() found(%d) after record %s", err, pass);
        alttrace_reason("reading %s failed: %s", path, strerror(err));
    }
    return result;
}

bool rewind_file(FILE *fp, const char *path)
{
    if (fseek(fp, 0, SEEK_SET) == 0)
        return true;
    int err = errno;
    ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "fseek() failed(%d)", err);
    alttrace_reason("reading %s failed: %s", path, strerror(err));
    return false;
}

void log_record_count(long long record_count, int32_t max_alert_count, int32_t keep, long long skip)
{
    ALT_LOG_AS(ALERTS_FUNC, VEKLOG_INFO,
               "csv_record_num: %lld, required_alert_num: %d, actual_alert_num: %d, skip_num: %lld", record_count,
               max_alert_count, keep, skip);
}

void log_read(altio_import_report &report, int32_t taken)
{
    report.read = taken;
    ALT_LOG_AS(ALERTS_FUNC, VEKLOG_INFO, "csv_form: %s, read: %d, not_read: %lld, cut: %lld",
               report.form == altio_csv_form::flat ? "csv2" : "csv", taken, report.unread, report.cut);
}

// The most records the file at path can hand the sink: each holds at least
// a RawTime and its line end. For a file whose size is not known, a first
// room that the store grows from.
int32_t most_records(const char *path, int32_t max_alert_count)
{
    constexpr int32_t UNKNOWN_SIZE_ROOM = 65536;
    std::error_code ec;
    std::filesystem::path at(path);
    uintmax_t bytes = std::filesystem::is_regular_file(at, ec) ? std::filesystem::file_size(at, ec) : 0;
    if (ec || bytes == 0)
        return std::min(max_alert_count, UNKNOWN_SIZE_ROOM);
    uintmax_t most = bytes / (TIME_PLACE + 1) + 1;
    return most < static_cast<uintmax_t>(max_alert_count) ? static_cast<int32_t>(most) : max_alert_count;
}

enum class one_pass { done, failed, too_many };

// Reads the file in one pass, every record to the sink, as long as it holds
// no more than max_alert_count records. Its trace-log lines are those of the
// two passes: the count, then the lines about single records.
one_pass import_in_one_pass(FILE *fp, char *block, int32_t max_alert_count, const char *path,
                            const server_names *names, altio_import_sink &sink, altio_import_report &report)
{
    char first[64] = {};
    held_lines held;
    held.holding = true;
    report.shifts.assign(static_cast<size_t>(altio_server_count(names)), altio_import_shift{});
    if (!sink.reserve(most_records(path, max_alert_count)))
        return one_pass::failed;
    alert_reader judge(path, names, 0, max_alert_count, sink, report, held);
    // A read error is reported as the counting pass would have, with no
    // line about a record before it: the lines held are dropped.
    if (read_records(fp, block, path, names, judge, 0, "count", first, sizeof first) == feed_result::error)
        return one_pass::failed;
    if (judge.failed) {
        held.release();
        return one_pass::failed;
    }
    if (judge.too_many || held.overflowed)
        return one_pass::too_many;
    report.form = judge.form();
    if (report.form == altio_csv_form::none) {
        held.drop();
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "unsupported file specified");
        import_reason_not_csv(path, first);
        return one_pass::failed;
    }
    auto keep = static_cast<int32_t>(judge.seen());
    log_record_count(judge.seen(), max_alert_count, keep, 0);
    held.release();
    log_read(report, judge.taken);
    return one_pass::done;
}

bool import_alerts(int32_t max_alert_count, const char *path, const server_names *names, altio_import_sink &sink,
                   altio_import_report &report)
{
    if (path == nullptr)
        return false;
    if (max_alert_count < 0) {
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "invalid max_alert_count(%d)", max_alert_count);
        return false;
    }
    base_heap_ptr<char> block(static_cast<char *>(malloc(READ_BLOCK_SIZE)));
    if (!block) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", READ_BLOCK_SIZE, err);
        return false;
    }
    base_file_ptr fp(fopen(path, "rb"));
    if (!fp) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "fopen(%s) failed(%d)", path, err);
        alttrace_reason("cannot read %s: %s", path, strerror(err));
        return false;
    }

    switch (import_in_one_pass(fp.get(), block.get(), max_alert_count, path, names, sink, report)) {
    case one_pass::done: return true;
    case one_pass::failed: return false;
    case one_pass::too_many: break;
    }
    sink.forget();
    report = altio_import_report{};
    if (!rewind_file(fp.get(), path))
        return false;

    record_counter counter;
    char first[64] = {};
    {
        altio_csv_reader reader(counter, COUNT_FIELD_CAP, COUNT_MAX_FIELDS, 0);
        if (feed_file(fp.get(), reader, block.get(), READ_BLOCK_SIZE, first, sizeof first) ==
            feed_result::error) {
            int err = errno;
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "ferror() found(%d) after record count", err);
            alttrace_reason("reading %s failed: %s", path, strerror(err));
            return false;
        }
    }
    if (counter.form == altio_csv_form::none) {
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "unsupported file specified");
        import_reason_not_csv(path, first);
        return false;
    }

    // The last records of the file are kept; those past the maximum count
    // are passed over at its top.
    long long record_count = counter.records;
    int32_t keep = static_cast<int32_t>(std::min<long long>(record_count, max_alert_count));
    long long skip = record_count - keep;
    log_record_count(record_count, max_alert_count, keep, skip);

    if (!sink.reserve(keep) || !rewind_file(fp.get(), path))
        return false;
    report.form = counter.form;
    report.passed_over = skip;
    report.shifts.assign(static_cast<size_t>(altio_server_count(names)), altio_import_shift{});
    held_lines at_once;
    alert_reader judge(path, names, skip, keep, sink, report, at_once);
    if (read_records(fp.get(), block.get(), path, names, judge, skip, "trace") == feed_result::error || judge.failed)
        return false;
    log_read(report, judge.taken);
    return true;
}

// The records of a stream in one pass: every record is judged as it comes,
// and the alerts and the report of the last max_alert_count of them are
// kept (record_window). The trace log has the lines about single records as
// they are read, those that -m leaves out included, and then the count.
altio_store *import_stream_alerts(int32_t max_alert_count, altio_import_stream &stream, const server_names *names,
                                  altio_import_report &report)
{
    const char *name = stream.name.c_str();
    if (max_alert_count < 0) {
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "invalid max_alert_count(%d)", max_alert_count);
        return nullptr;
    }
    if (stream.records_read) {
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "%s was read already", name);
        return nullptr;
    }
    stream.records_read = true;
    stream.keeping = false;
    stream.replayed = 0;
    base_heap_ptr<char> block(static_cast<char *>(malloc(READ_BLOCK_SIZE)));
    std::unique_ptr<altio_store> store(new (std::nothrow) altio_store);
    if (!block || !store) {
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", READ_BLOCK_SIZE, ENOMEM);
        return nullptr;
    }

    report = altio_import_report{};
    altio_import_report seen;  // of every record, the alert reader's own
    seen.shifts.assign(static_cast<size_t>(altio_server_count(names)), altio_import_shift{});
    report.shifts = seen.shifts;
    record_window window(max_alert_count);
    // The lines about the last records are held, as in the one pass over a
    // file, so that they follow the count; past the bound they are written
    // as they come.
    held_lines held;
    held.holding = true;
    held.spill = true;
    alert_reader judge(name, names, 0, LLONG_MAX, window, seen, held);
    judge.watch(&window);
    size_t max_fields =
        std::max(FIXED_FIELDS + static_cast<size_t>(altio_server_count(names)), FLAT_HEADINGS.size()) + 1;
    altio_csv_reader reader(judge, READ_FIELD_CAP, max_fields, READ_RAW_CAP);
    judge.attach(&reader);
    char first[64] = {};
    if (feed_stream(stream, reader, block.get(), READ_BLOCK_SIZE, first, sizeof first) == feed_result::error) {
        int err = errno;
        held.release();
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "ferror() found(%d) after record trace", err);
        alttrace_reason("reading %s failed: %s", name, strerror(err));
        return nullptr;
    }
    if (judge.failed) {
        held.release();
        return nullptr;
    }
    report.form = judge.form();
    if (report.form == altio_csv_form::none) {
        held.drop();
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "unsupported file specified");
        import_reason_not_csv(name, first);
        return nullptr;
    }
    long long judged = window.judged();
    int32_t keep = window.kept();
    log_record_count(judged, max_alert_count, keep, judged - keep);
    held.release();
    if (!window.finish(store.get(), report))
        return nullptr;
    log_read(report, store->count());
    return store.release();
}

// A correction in the units of -c: "0", or a sign and the units that are not
// zero, such as "+1s500ms" or "-9h4m".
void correction_text(int64_t ms, char *out, size_t size)
{
    if (ms == 0) {
        snprintf(out, size, "0");
        return;
    }
    static constexpr struct {
        int64_t factor;
        const char *unit;
    } UNITS[] = {{86400000, "d"}, {3600000, "h"}, {60000, "m"}, {1000, "s"}, {1, "ms"}};
    uint64_t left = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
    size_t used = static_cast<size_t>(snprintf(out, size, "%c", ms < 0 ? '-' : '+'));
    for (const auto &u : UNITS) {
        uint64_t n = left / static_cast<uint64_t>(u.factor);
        left %= static_cast<uint64_t>(u.factor);
        if (n > 0 && used < size)
            used += static_cast<size_t>(snprintf(out + used, size - used, "%" PRIu64 "%s", n, u.unit));
    }
}

}  // namespace

server_names *server_names_create_from_csv(const char *path, int32_t max_server_count, altio_csv_form *form)
{
    ALT_TRACE();
    if (form != nullptr)
        *form = altio_csv_form::none;
    server_names *list = import_server_names(path, max_server_count, form, nullptr);
    ALT_RETURN(list);
}

bool altio_import_is_stream(const char *path)
{
    if (path == nullptr)
        return false;
    if (strcmp(path, ALTIO_IMPORT_STDIN) == 0)
        return true;
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st))
        return false;
    return !std::filesystem::is_regular_file(st) && !std::filesystem::is_directory(st);
}

altio_import_stream *altio_import_stream_open(const char *path)
{
    if (path == nullptr)
        return nullptr;
    std::unique_ptr<altio_import_stream> stream(new (std::nothrow) altio_import_stream);
    if (!stream) {
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", sizeof(altio_import_stream), ENOMEM);
        return nullptr;
    }
    try {
        if (strcmp(path, ALTIO_IMPORT_STDIN) == 0) {
            stream->name = "standard input";
            stream->fp = pfspec_stdin_binary();
        } else {
            stream->name = path;
            stream->fp = fopen(path, "rb");
            stream->owned = true;
        }
    } catch (const std::exception &) {
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", strlen(path), ENOMEM);
        return nullptr;
    }
    if (stream->fp == nullptr) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "fopen(%s) failed(%d)", path, err);
        alttrace_reason("cannot read %s: %s", path, strerror(err));
        return nullptr;
    }
    return stream.release();
}

altio_import_stream *altio_import_stream_of(FILE *fp, const char *name)
{
    if (fp == nullptr || name == nullptr)
        return nullptr;
    std::unique_ptr<altio_import_stream> stream(new (std::nothrow) altio_import_stream);
    if (!stream)
        return nullptr;
    try {
        stream->name = name;
    } catch (const std::exception &) {
        return nullptr;
    }
    stream->fp = fp;
    return stream.release();
}

const char *altio_import_stream_name(const altio_import_stream *stream)
{
    return stream != nullptr ? stream->name.c_str() : "";
}

void altio_import_stream_free(altio_import_stream *stream) { delete stream; }

server_names *server_names_create_from_stream(altio_import_stream *stream, int32_t max_server_count,
                                              altio_csv_form *form)
{
    ALT_TRACE();
    if (form != nullptr)
        *form = altio_csv_form::none;
    server_names *list =
        stream != nullptr ? import_server_names(stream->name.c_str(), max_server_count, form, stream) : nullptr;
    ALT_RETURN(list);
}

altio_store *altio_raw_alerts_get_from_stream(int32_t max_alert_count, int32_t *count, altio_import_stream *stream,
                                              const server_names *names, altio_import_report *report)
{
    ALT_TRACE();
    altio_import_report local;
    altio_store *store =
        stream != nullptr ? import_stream_alerts(max_alert_count, *stream, names, report != nullptr ? *report : local)
                          : nullptr;
    if (store != nullptr && count != nullptr)
        *count = store->count();
    ALT_RETURN(store);
}

bool altio_import_csv(int32_t max_alert_count, const char *path, const server_names *names, altio_import_sink &sink,
                      altio_import_report *report)
{
    altio_import_report local;
    return import_alerts(max_alert_count, path, names, sink, report != nullptr ? *report : local);
}

altio_store *altio_raw_alerts_get_from_csv(int32_t max_alert_count, int32_t *count, const char *path,
                                           const server_names *names, altio_import_report *report)
{
    ALT_TRACE();
    std::unique_ptr<altio_store> store(new (std::nothrow) altio_store);
    if (!store) {
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", sizeof(altio_store), ENOMEM);
        ALT_RETURN(nullptr);
    }
    store_sink sink(store.get());
    if (!altio_import_csv(max_alert_count, path, names, sink, report))
        ALT_RETURN(nullptr);
    if (count != nullptr)
        *count = store->count();
    ALT_RETURN(store.release());
}

bool altio_import_none_read(const altio_import_report &report) { return report.unread > 0 && report.read == 0; }

void altio_import_explain(const altio_import_report &report, const char *path, const server_names *names,
                          bool corrections_given)
{
    if (altio_import_none_read(report)) {
        // The records judged are all those of the file, or the last ones,
        // which -m reads.
        bool last = report.passed_over > 0;
        if (report.unread == 1)
            alttrace_reason("%s record of %s%s could not be read; on line %lld: %s", last ? "the last" : "the one",
                            path, last ? ", the one -m reads," : "", report.unread_line, report.unread_why);
        else
            alttrace_reason("none of the %s%lld records of %s%s could be read; the first, on line %lld: %s (the "
                            "trace log lists each)",
                            last ? "last " : "", report.unread, path, last ? ", those -m reads," : "",
                            report.unread_line, report.unread_why);
        return;
    }
    if (report.unread > 0)
        alttrace_reason("%lld record%s of %s could not be read and %s left out; the first, on line %lld: %s (the "
                        "trace log lists each)",
                        report.unread, report.unread == 1 ? "" : "s", path, report.unread == 1 ? "was" : "were",
                        report.unread_line, report.unread_why);
    if (report.cut > 0 && report.cut_nul == 0)
        alttrace_reason("%lld record%s of %s had a field longer than its place, cut to fit; the first, on line "
                        "%lld: %s",
                        report.cut, report.cut == 1 ? "" : "s", path, report.cut_line, report.cut_what);
    else if (report.cut > 0 && report.cut_nul == report.cut)
        alttrace_reason("%lld record%s of %s had a field with a NUL byte, which ends a text, and kept the field up "
                        "to it; the first, on line %lld: %s",
                        report.cut, report.cut == 1 ? "" : "s", path, report.cut_line, report.cut_what);
    else if (report.cut > 0)
        alttrace_reason("%lld records of %s had a field cut: longer than its place, cut to fit, or with a NUL byte, "
                        "which ends a text, kept up to it (%lld of them); the first, on line %lld: %s",
                        report.cut, path, report.cut_nul, report.cut_line, report.cut_what);
    if (corrections_given)
        return;

    // Whether the Time column differs from RawTime at all, and whether one
    // correction per server gives it.
    bool differs = false;
    bool per_server = true;
    for (const altio_import_shift &s : report.shifts) {
        if (s.alerts == 0)
            continue;
        differs = differs || !s.same || s.first != 0;
        per_server = per_server && s.same && s.first >= INT32_MIN && s.first <= INT32_MAX;
    }
    if (!differs)
        return;
    if (!per_server) {
        alttrace_reason("%s holds corrected times (its Time column differs from RawTime) that no correction per "
                        "server gives: it was written with time zones; without -c its alerts are listed by "
                        "RawTime, and -c with the --timezone it was written with lists them as it shows them",
                        path);
        return;
    }
    std::string value;
    int32_t n = altio_server_count(names);
    for (int32_t i = 0; i < n; ++i) {
        int64_t ms = static_cast<size_t>(i) < report.shifts.size() ? report.shifts[static_cast<size_t>(i)].first : 0;
        char text[48];
        correction_text(ms, text, sizeof text);
        if (i > 0)
            value += ",";
        value += text;
    }
    alttrace_reason("%s holds corrected times (its Time column differs from RawTime); without -c its alerts are "
                    "listed by RawTime, and -c %s lists them as it shows them",
                    path, value.c_str());
}

// Two states drive the scan: whether the scan is inside quotes, and whether
// the value is complete (closed by its quote or filled to size - 1). Once the
// value is complete the rest of the field is still walked, quotes toggling as
// they come, so that a comma inside quotes never ends the field early.
int altio_get_field_value_of_csv_record(char *dst, size_t size, const char *text)
{
    if (dst == nullptr || text == nullptr || size == 0)
        return -1;

    const size_t last = size - 1;
    size_t len = 0;
    bool quoted = false;
    bool complete = false;
    if (last == 0) {
        dst[0] = '\0';
        complete = true;
    }

    const char *p = text;
    for (; *p != '\0'; ++p) {
        char c = *p;
        if (quoted && c != '"') {
            // A run inside quotes up to the next quote (or the end) is taken
            // whole: stored while the value has room, passed over once it is
            // complete, as the byte-by-byte rules below would do.
            const char *q = strchr(p, '"');
            size_t run = q != nullptr ? static_cast<size_t>(q - p) : strlen(p);
            if (!complete) {
                size_t take = std::min(run, last - len);
                memcpy(dst + len, p, take);
                len += take;
                if (len == last) {
                    dst[len] = '\0';
                    complete = true;
                }
            }
            p += run - 1;
            continue;
        }
        if (!quoted) {
            if (c == ' ' || c == '\t')
                continue;
            if (c == ',') {
                dst[len] = '\0';
                return static_cast<int>(p - text + 1);
            }
            if (c == '"') {
                quoted = true;
                continue;
            }
        } else if (c == '"') {
            if (complete) {
                quoted = false;
                continue;
            }
            if (p[1] != '"') {
                dst[len] = '\0';
                complete = true;
                quoted = false;
                continue;
            }
            ++p;  // a doubled quote stands for one
        }
        if (complete)
            continue;
        dst[len++] = c;
        if (len == last) {
            dst[len] = '\0';
            complete = true;
        }
    }
    dst[len] = '\0';
    return static_cast<int>(p - text);
}

const char *altio_get_type_code(const char *name)
{
    if (name == nullptr)
        return UNKNOWN_TYPE_CODE;
    for (const type_code_row &row : TYPE_CODES)
        if (base_equal_nocase(name, row.name))
            return row.code;
    return UNKNOWN_TYPE_CODE;
}

void altio_trim_newline(char *line)
{
    if (line == nullptr)
        return;
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
        line[--len] = '\0';
    if (len > 0 && line[len - 1] == '\r')
        line[--len] = '\0';
}
