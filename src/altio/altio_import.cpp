// Import of a file exported earlier in the csv format.
//
// The file is read as pieces of at most one line buffer each, the pieces
// fgets would give: the header with fgets itself, the record lines in large
// blocks cut into the same pieces (import_reader). A line longer than the
// buffer arrives in pieces, and every piece is judged as a line of its own;
// since the buffer size and the file stay the same, the counting pass and the
// reading pass see exactly the same pieces, which is what lets the reading
// pass trust the count of the first. Everything that looks at a piece goes
// through its C string, so bytes after an embedded NUL are never looked at
// and nothing reads past the piece.

#include "altio/altio_import.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "altio/altio_alert.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "base/base.h"
#include "pfspec/pfspec.h"

// The helpers below report under the name of the operation they serve
// (ALT_LOG_AS), so that the trace log names the import step that failed.

namespace {

constexpr char NAMES_FUNC[] = "server_names_create_from_csv";
constexpr char ALERTS_FUNC[] = "altio_raw_alerts_get_from_csv";

// The header of the csv form up to the heading of the first message column.
constexpr char HEADER_PREFIX[] = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:";
constexpr size_t HEADER_PREFIX_LEN = sizeof HEADER_PREFIX - 1;
static_assert(HEADER_PREFIX_LEN == 56);
// The comma after "EventID": the message column headings follow it.
constexpr size_t HEADER_SPLIT_POS = 46;
static_assert(HEADER_PREFIX[HEADER_SPLIT_POS] == ',');
// Length of "\"Message:", skipped in front of each server name.
constexpr size_t MESSAGE_HEADING_LEN = 9;
// A header further down than this is not looked for.
constexpr int HEADER_MAX_LINE = 11;

// Every record line has a quote, comma, quote between its first two fields.
constexpr char RECORD_MARK[] = "\",\"";

// Line buffer: room for the five fixed fields and one message column per server.
constexpr size_t LINE_BYTES_PER_SERVER = 269;
constexpr size_t LINE_BYTES_FIXED = 82;
constexpr size_t RECORD_LINE_MIN = 2048;

constexpr size_t TYPE_BUF_SIZE = 16;
constexpr size_t FIELD_BUF_SIZE = 2048;

enum class line_kind { comment, header, record, other };

// What a piece of the file is, judged in this order: a comment starts with
// "#", a header starts with the header prefix, a record holds a quote,
// comma, quote anywhere, and anything else is ignored.
line_kind import_classify(const char *line)
{
    if (line[0] == '#')
        return line_kind::comment;
    if (strncmp(line, HEADER_PREFIX, HEADER_PREFIX_LEN) == 0)
        return line_kind::header;
    // strstr(line, RECORD_MARK), hopping from quote to quote: in a record
    // line the mark follows the first field's closing quote. p[2] is read only
    // when p[1] is a comma, so nothing past the terminator is touched.
    static_assert(sizeof RECORD_MARK == 4 && RECORD_MARK[0] == '"' && RECORD_MARK[1] == ',' &&
                  RECORD_MARK[2] == '"');
    for (const char *p = strchr(line, '"'); p != nullptr; p = strchr(p + 1, '"'))
        if (p[1] == ',' && p[2] == '"')
            return line_kind::record;
    return line_kind::other;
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

// Reads the next piece of at most size - 1 bytes, up to and including a line
// feed. False at the end of the file or on a read error.
bool import_read(FILE *fp, char *buf, size_t size)
{
    int room = static_cast<int>(std::min(size, static_cast<size_t>(INT_MAX)));
    return fgets(buf, room, fp) != nullptr;
}

// Hands out the pieces of a file that fgets with a buffer of piece_size bytes
// would give (up to and including a line feed, at most piece_size - 1 bytes,
// NUL bytes included), but reads the file in large blocks: a million lines
// through fgets cost more in stdio's bookkeeping than in the lines themselves.
// A read error ends the pieces as it ends fgets, and ferror on the stream
// reports it. After the stream is rewound, restart() drops what was read
// ahead.
class import_reader {
public:
    import_reader(FILE *fp, size_t piece_size)
        : fp_(fp), max_(piece_size - 1), cap_(std::max(BLOCK_SIZE, piece_size)),
          block_(static_cast<char *>(malloc(cap_)))
    {
    }
    import_reader(const import_reader &) = delete;
    import_reader &operator=(const import_reader &) = delete;

    // False when the block could not be allocated (errno set).
    bool ready() const { return block_ != nullptr; }
    size_t block_size() const { return cap_; }

    // Copies the next piece and its terminator into buf (piece_size bytes).
    // False at the end of the file or on a read error.
    bool next(char *buf)
    {
        for (;;) {
            size_t avail = end_ - begin_;
            const char *start = block_.get() + begin_;
            const auto *lf = static_cast<const char *>(memchr(start, '\n', std::min(avail, max_)));
            size_t n = 0;
            if (lf != nullptr)
                n = static_cast<size_t>(lf - start) + 1;
            else if (avail >= max_ || (eof_ && avail > 0))
                n = std::min(avail, max_);
            else if (eof_)
                return false;
            if (n > 0) {
                memcpy(buf, start, n);
                buf[n] = '\0';
                begin_ += n;
                return true;
            }
            if (!fill())
                return false;
        }
    }

    void restart()
    {
        begin_ = end_ = 0;
        eof_ = false;
    }

private:
    static constexpr size_t BLOCK_SIZE = 1 << 20;

    // Moves what is left to the front and reads more behind it. False on a
    // read error; the end of the file only sets eof_.
    bool fill()
    {
        size_t avail = end_ - begin_;
        if (begin_ > 0 && avail > 0)
            memmove(block_.get(), block_.get() + begin_, avail);
        begin_ = 0;
        end_ = avail;
        size_t got = fread(block_.get() + end_, 1, cap_ - end_, fp_);
        end_ += got;
        if (got == 0) {
            if (ferror(fp_))
                return false;
            eof_ = true;
        }
        return true;
    }

    FILE *fp_;
    size_t max_;
    size_t cap_;
    base_heap_ptr<char> block_;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
};

// Copies at most size - 1 bytes of src into dst and terminates it.
void import_copy(char *dst, size_t size, const char *src)
{
    if (size == 0)
        return;
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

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

// Fills list from the header line, which the caller has found and trimmed.
// Each column heading after the comma that follows "EventID" reads
// "\"Message:NAME\""; the first max_count names are kept, the rest only
// counted so that an over-long header can be refused as a whole. The line is
// left as it was. Returns false after logging when the header is refused;
// the names taken stay in the guard for the caller to free.
bool import_parse_header(char *line, int32_t max_count, names_guard &names, server_names *list)
{
    int32_t token_count = 0;
    char *token = line + HEADER_SPLIT_POS + 1;
    for (;;) {
        char *comma = strchr(token, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - token) : strlen(token);
        int shown = static_cast<int>(std::min(len, static_cast<size_t>(INT_MAX)));

        size_t cut = len;
        while (cut > 0 && token[cut - 1] != '"')
            --cut;
        if (cut == 0) {
            ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "last double quotation not found. token: %.*s", shown,
                       token);
            return false;
        }
        cut -= 1;  // position of the last double quote
        if (cut <= MESSAGE_HEADING_LEN) {
            ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "unexpected token found. token: %.*s", shown, token);
            return false;
        }

        if (names.taken < max_count) {
            char saved = token[cut];
            token[cut] = '\0';
            char *copy = pfspec_strdup(token + MESSAGE_HEADING_LEN);
            if (copy == nullptr) {
                int err = errno;
                ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "pfspec_strdup(%s) failed(%d)",
                           token + MESSAGE_HEADING_LEN, err);
                token[cut] = saved;
                return false;
            }
            token[cut] = saved;
            names.names[names.taken++] = copy;
        }
        ++token_count;

        if (comma == nullptr)
            break;
        token = comma + 1;
    }

    if (token_count > max_count) {
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR,
                   "too much token. token_count: %d, max_server_count: %d, line: %s", token_count, max_count,
                   line);
        alttrace_reason("the file's header names %d servers, more than the %d the configuration allows "
                        "(/root/all/num/server)",
                        token_count, max_count);
        return false;
    }

    list->count = token_count;
    list->names = names.release();
    return true;
}

// What an exported file that is not in the csv form is, judged by its first
// line, for the reason line; null when it looks like no export at all.
const char *import_other_format(const char *first)
{
    static constexpr struct {
        const char *start;
        const char *format;
    } HEADS[] = {
        {"\"Type\",\"Time\",\"RawTime\",\"ServerName\"", "csv2"},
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

// The reason for a file without the header of the csv form.
void import_reason_not_csv(const char *path, const char *first)
{
    const char *format = import_other_format(first);
    if (format != nullptr)
        alttrace_reason("%s is not a csv export (its header is %s); only the csv format can be read back", path,
                        format);
    else
        alttrace_reason("%s is not a csv export of vekalttrace (no \"Type\",\"Time\",... header in its first %d "
                        "lines); only the csv format can be read back",
                        path, HEADER_MAX_LINE);
}

server_names *import_server_names(const char *path, int32_t max_server_count)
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
    size_t size = LINE_BYTES_PER_SERVER * static_cast<size_t>(max_server_count) + LINE_BYTES_FIXED;
    base_heap_ptr<char> buf(static_cast<char *>(malloc(size)));
    if (!buf) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", size, err);
        return nullptr;
    }
    base_file_ptr fp(fopen(path, "r"));
    if (!fp) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "fopen(%s) failed(%d)", path, err);
        alttrace_reason("cannot read %s: %s", path, strerror(err));
        return nullptr;
    }

    int line_no = 0;
    char first[64] = {};
    while (import_read(fp.get(), buf.get(), size)) {
        if (++line_no == 1)
            snprintf(first, sizeof first, "%s", buf.get());
        if (line_no > HEADER_MAX_LINE) {
            import_reason_not_csv(path, first);
            return nullptr;
        }
        if (import_classify(buf.get()) != line_kind::header)
            continue;
        altio_trim_newline(buf.get());
        if (!import_parse_header(buf.get(), max_server_count, names, list.get())) {
            if (!alttrace_has_reason())
                alttrace_reason("the header of %s is malformed: a message column heading is not "
                                "\"Message:SERVER\"", path);
            return nullptr;
        }
        return list.release();
    }
    // A read error is not the end of a file without a header: taking it as one
    // would hide the failure behind a later "unsupported file specified".
    if (ferror(fp.get())) {
        int err = errno;
        ALT_LOG_AS(NAMES_FUNC, VEKLOG_ERROR, "fgets(%s) failed(%d)", path, err);
        alttrace_reason("reading %s failed: %s", path, strerror(err));
        return nullptr;
    }

    list->count = 0;
    list->names = names.release();
    return list.release();
}

// Fields of a record line that go into the record itself or are dropped,
// in file order; the message columns follow them.
struct fixed_field {
    const char *label;
    char *dst;
    size_t size;
};

// Fills rec, which is zero-filled, from the record line. The line's record
// belongs to the server of its first non-empty message column. Returns 0, or
// -1 after logging when a field cannot be read.
int import_fill_record(alert_record *rec, int32_t number, const char *line, long long line_no,
                       const server_names *names, int32_t server_count, char *field_buf)
{
    char type[TYPE_BUF_SIZE] = {};
    const std::array<fixed_field, 5> fields{{
        {"Type", type, sizeof type},
        {"Time", field_buf, FIELD_BUF_SIZE},
        {"RawTime", rec->raw_time, sizeof rec->raw_time},
        {"ModuleName", rec->module_name, sizeof rec->module_name},
        {"EventID", rec->event_id, sizeof rec->event_id},
    }};

    rec->number = number;
    const char *p = line;
    for (const fixed_field &f : fields) {
        int used = altio_get_field_value_of_csv_record(f.dst, f.size, p);
        if (used < 0) {
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "[%lld] altio_get_field_value_of_csv_record(%s) failed",
                       line_no, f.label);
            return -1;
        }
        p += used;
    }
    import_copy(rec->type, sizeof rec->type, altio_get_type_code(type));

    for (int32_t j = 0; j < server_count; ++j) {
        field_buf[0] = '\0';
        int used = altio_get_field_value_of_csv_record(field_buf, FIELD_BUF_SIZE, p);
        if (used < 0) {
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "[%lld] altio_get_field_value_of_csv_record(%s) failed",
                       line_no, "Message");
            return -1;
        }
        p += used;
        if (field_buf[0] == '\0')
            continue;
        import_copy(rec->message, sizeof rec->message, field_buf);
        if (names->names[j] != nullptr)
            import_copy(rec->server_name, sizeof rec->server_name, names->names[j]);
        break;
    }
    return 0;
}

alert_record *import_alerts(int32_t max_alert_count, int32_t *count, const char *path,
                            const server_names *names)
{
    if (path == nullptr)
        return nullptr;
    if (max_alert_count < 0) {
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "invalid max_alert_count(%d)", max_alert_count);
        return nullptr;
    }
    int32_t server_count = altio_server_count(names);

    size_t size = std::max(RECORD_LINE_MIN,
                           LINE_BYTES_PER_SERVER * static_cast<size_t>(server_count) + LINE_BYTES_FIXED);
    base_heap_ptr<char> buf(static_cast<char *>(malloc(size)));
    if (!buf) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", size, err);
        return nullptr;
    }
    base_file_ptr fp(fopen(path, "r"));
    if (!fp) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "fopen(%s) failed(%d)", path, err);
        alttrace_reason("cannot read %s: %s", path, strerror(err));
        return nullptr;
    }
    import_reader reader(fp.get(), size);
    if (!reader.ready()) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", reader.block_size(), err);
        return nullptr;
    }

    long long record_lines = 0;
    bool header_found = false;
    char first[64] = {};
    while (reader.next(buf.get())) {
        if (first[0] == '\0')
            snprintf(first, sizeof first, "%s", buf.get());
        line_kind kind = import_classify(buf.get());
        if (kind == line_kind::header)
            header_found = true;
        else if (kind == line_kind::record)
            ++record_lines;
    }
    if (ferror(fp.get())) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "ferror() found(%d) after record count", err);
        alttrace_reason("reading %s failed: %s", path, strerror(err));
        return nullptr;
    }
    if (!header_found) {
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "unsupported file specified");
        import_reason_not_csv(path, first);
        return nullptr;
    }

    // The last record lines of the file are kept; those past the maximum
    // count are passed over at its top.
    int32_t keep = static_cast<int32_t>(std::min<long long>(record_lines, max_alert_count));
    long long skip = record_lines - keep;
    ALT_LOG_AS(ALERTS_FUNC, VEKLOG_INFO,
               "csv_record_num: %lld, required_alert_num: %d, actual_alert_num: %d, skip_num: %lld",
               record_lines, max_alert_count, keep, skip);

    // At least one record, so that an empty result is still an array to free.
    // A large array is backed by huge pages where the platform allows: its
    // page faults would otherwise outweigh reading the records.
    size_t bytes = static_cast<size_t>(keep) * sizeof(alert_record);
    base_heap_ptr<alert_record> alerts(static_cast<alert_record *>(
        pfspec_calloc_large(std::max<size_t>(static_cast<size_t>(keep), 1), sizeof(alert_record))));
    if (!alerts) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "malloc(%zd) failed(%d)", bytes, err);
        return nullptr;
    }
    if (fseek(fp.get(), 0, SEEK_SET) != 0) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "fseek() failed(%d)", err);
        alttrace_reason("reading %s failed: %s", path, strerror(err));
        return nullptr;
    }
    reader.restart();

    long long line_no = 0;
    for (long long skipped = 0; skipped < skip && reader.next(buf.get());) {
        ++line_no;
        if (import_classify(buf.get()) == line_kind::record)
            ++skipped;
    }

    char field_buf[FIELD_BUF_SIZE];
    int32_t stored = 0;
    while (reader.next(buf.get())) {
        ++line_no;
        if (import_classify(buf.get()) != line_kind::record)
            continue;
        altio_trim_newline(buf.get());
        if (stored == keep) {
            ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR,
                       "unexpected record found. line_no: %lld, record_no: %d, record: %s", line_no,
                       stored + 1, buf.get());
            alttrace_reason("%s changed while it was read; run again when nothing writes it", path);
            return nullptr;
        }
        if (import_fill_record(&alerts.get()[stored], stored, buf.get(), line_no, names, server_count,
                               field_buf) != 0) {
            alttrace_reason("line %lld of %s is no record of a csv export", line_no, path);
            return nullptr;
        }
        ++stored;
    }
    if (ferror(fp.get())) {
        int err = errno;
        ALT_LOG_AS(ALERTS_FUNC, VEKLOG_ERROR, "ferror() found(%d) after record trace", err);
        alttrace_reason("reading %s failed: %s", path, strerror(err));
        return nullptr;
    }

    if (count != nullptr)
        *count = keep;
    return alerts.release();
}

}  // namespace

server_names *server_names_create_from_csv(const char *path, int32_t max_server_count)
{
    ALT_TRACE();
    server_names *list = import_server_names(path, max_server_count);
    ALT_RETURN(list);
}

alert_record *altio_raw_alerts_get_from_csv(int32_t max_alert_count, int32_t *count, const char *path,
                                            const server_names *names)
{
    ALT_TRACE();
    alert_record *alerts = import_alerts(max_alert_count, count, path, names);
    ALT_RETURN(alerts);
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
