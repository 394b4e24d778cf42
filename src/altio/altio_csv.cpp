// The states follow those of CPython's csv reader (Modules/_csv.c), with two
// more: a CR inside quotes waits for the next byte, which may be in the next
// block, to tell CR LF from a CR of the field's own; and the byte-order mark
// is matched byte by byte for the same reason.
//
// Runs of ordinary bytes inside a field are found at once (memchr for the
// closing quote in a file of LF lines, a table otherwise) and appended with
// one copy, not a trip round the switch per byte; and lines are counted with
// memchr when a record begins, not by the states. A file's lines end in LF
// or in CR LF as its first line feed says, which is known before any byte
// after it is read: the states never need to see a line feed inside quotes.

#include "altio/altio_csv.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr unsigned char BOM[] = {0xEF, 0xBB, 0xBF};

// The bytes that end a run: in an unquoted field the comma and the line
// ends; inside quotes the quote, and the CR that may begin a CR LF.
constexpr std::array<bool, 256> stops_of(const char *set)
{
    std::array<bool, 256> t{};
    for (const char *p = set; *p != '\0'; ++p)
        t[static_cast<unsigned char>(*p)] = true;
    return t;
}
constexpr std::array<bool, 256> UNQUOTED_STOPS = stops_of(",\r\n");
constexpr std::array<bool, 256> QUOTED_STOPS = stops_of("\"\r");

const char *run_end(const char *p, const char *end, const std::array<bool, 256> &stops)
{
    while (p < end && !stops[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

}  // namespace

altio_csv_reader::altio_csv_reader(altio_csv_handler &handler, size_t field_cap, size_t max_fields,
                                   size_t raw_cap)
    : handler_(handler), field_cap_(field_cap), next_field_cap_(field_cap), max_fields_(max_fields),
      raw_cap_(raw_cap), next_raw_cap_(raw_cap)
{
    // Never empty, so that every field points at memory, an empty one too.
    grow_bytes(1);
    grow_fields();
}

long long altio_csv_reader::line_at(const char *p)
{
    for (const char *lf; (lf = static_cast<const char *>(memchr(lf_from_, '\n', static_cast<size_t>(p - lf_from_))));
         lf_from_ = lf + 1)
        ++lines_;
    lf_from_ = p;
    return lines_ + 1;
}

void altio_csv_reader::learn_line_end(const char *p, const char *end)
{
    const auto *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf != nullptr)
        line_end_ = (lf > p ? lf[-1] : last_byte_) == '\r' ? line_end::crlf : line_end::lf;
}

void altio_csv_reader::begin_record(const char *at)
{
    field_cap_ = next_field_cap_;
    raw_cap_ = next_raw_cap_;
    record_line_ = line_at(at);
    field_count_ = 0;
    storing_ = max_fields_ > 0;
    used_ = 0;
    raw_.clear();
    raw_from_ = at;
    field_start_ = 0;
    field_length_ = 0;
    field_quoted_ = false;
}

// The buffers grow to the largest record read and are reused. When the bytes
// move, the fields kept so far move with them.
void altio_csv_reader::grow_bytes(size_t need)
{
    size_t cap = std::max<size_t>(need, std::max<size_t>(bytes_cap_ * 2, 4096));
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (used_ > 0)
        memcpy(bigger.get(), bytes_.get(), used_);
    for (uint64_t i = 0; i < field_count_ && i < max_fields_; ++i)
        fields_[i].data = bigger.get() + (fields_[i].data - bytes_.get());
    bytes_ = std::move(bigger);
    bytes_cap_ = cap;
}

void altio_csv_reader::grow_fields()
{
    size_t cap = std::max<size_t>(fields_cap_ * 2, 16);
    std::unique_ptr<altio_csv_field[]> bigger(new altio_csv_field[cap]);
    for (size_t i = 0; i < fields_cap_; ++i)
        bigger[i] = fields_[i];
    fields_ = std::move(bigger);
    fields_cap_ = cap;
}

inline void altio_csv_reader::append(const char *bytes, size_t n)
{
    field_length_ += n;
    size_t kept = used_ - field_start_;
    if (!storing_ || kept >= field_cap_)
        return;
    size_t take = std::min(n, field_cap_ - kept);
    if (take == 0)
        return;
    if (used_ + take > bytes_cap_)
        grow_bytes(used_ + take);
    memcpy(bytes_.get() + used_, bytes, take);
    used_ += take;
}

// Inlined at each of its calls, a few per field: the link-time inliner
// otherwise gives it up as the program grows, at a cost of every import.
[[gnu::always_inline]] inline void altio_csv_reader::end_field()
{
    if (storing_) {
        auto k = static_cast<size_t>(field_count_);
        if (k == fields_cap_)
            grow_fields();
        fields_[k] = {bytes_.get() + field_start_, used_ - field_start_, field_length_, field_quoted_};
        storing_ = k + 1 < max_fields_ && (k > 0 || handler_.wants_fields(fields_[0]));
    }
    ++field_count_;
    field_start_ = used_;
    field_length_ = 0;
    field_quoted_ = false;
}

void altio_csv_reader::keep_raw(const char *from, const char *to)
{
    if (from == nullptr || to <= from || raw_.size() >= raw_cap_)
        return;
    raw_.append(from, std::min(static_cast<size_t>(to - from), raw_cap_ - raw_.size()));
}

bool altio_csv_reader::end_record(const char *at, bool unterminated)
{
    keep_raw(raw_from_, at);
    raw_from_ = nullptr;
    auto kept = static_cast<size_t>(std::min<uint64_t>(field_count_, max_fields_));
    altio_csv_record rec{fields_.get(), kept, field_count_, record_line_, unterminated, raw_.data(), raw_.size()};
    record_line_ = 0;
    if (!handler_.record(rec))
        stopped_ = true;
    return !stopped_;
}

// Reads the bytes from p to end; false when the reader stopped.
const char *altio_csv_reader::run(const char *p, const char *end)
{
    if (p == end)
        return end;
    if (record_line_ != 0)
        raw_from_ = p;
    lf_from_ = p;
    if (line_end_ == line_end::unknown)
        learn_line_end(p, end);
    while (p < end) {
        switch (state_) {
        case state::bom:
            // Only reached through run() of the mark's own bytes; they are
            // ordinary input.
            state_ = state::start_record;
            break;
        case state::start_record: {
            if (line_limit_ > 0 && line_at(p) > line_limit_) {
                limit_hit_ = true;
                stopped_ = true;
                return nullptr;
            }
            char c = *p;
            if (c == '\n') {
                ++p;
            } else if (c == '\r') {
                state_ = state::eat_crnl;
                ++p;
            } else if (c == '#') {
                state_ = state::in_comment;
                ++p;
            } else {
                begin_record(p);
                state_ = state::start_field;
            }
            break;
        }
        case state::start_field: {
            char c = *p;
            if (c == '"') {
                field_quoted_ = true;
                state_ = state::in_quoted_field;
                ++p;
            } else if (c == ',') {
                end_field();
                ++p;
            } else if (c == '\n' || c == '\r') {
                end_field();
                if (!end_record(p, false))
                    return nullptr;
                state_ = c == '\n' ? state::start_record : state::eat_crnl;
                ++p;
            } else {
                state_ = state::in_field;
            }
            break;
        }
        case state::in_field: {
            const char *stop = run_end(p, end, UNQUOTED_STOPS);
            append(p, static_cast<size_t>(stop - p));
            p = stop;
            if (p == end)
                break;
            char c = *p++;
            end_field();
            if (c == ',') {
                state_ = state::start_field;
                break;
            }
            if (!end_record(p - 1, false))
                return nullptr;
            state_ = c == '\n' ? state::start_record : state::eat_crnl;
            break;
        }
        case state::in_quoted_field: {
            if (line_end_ == line_end::lf) {
                // In a file of LF lines a CR inside quotes is a byte of the
                // field whatever follows it: only the quote ends the run.
                // This is most of an export, whose fields follow one another
                // as "a","b": from one to the next without going round the
                // switch.
                for (;;) {
                    const auto *quote = static_cast<const char *>(memchr(p, '"', static_cast<size_t>(end - p)));
                    const char *stop = quote != nullptr ? quote : end;
                    append(p, static_cast<size_t>(stop - p));
                    p = stop;
                    if (p == end)
                        break;
                    ++p;
                    if (end - p >= 2 && p[0] == ',' && p[1] == '"') {
                        end_field();
                        field_quoted_ = true;
                        p += 2;
                        continue;
                    }
                    state_ = state::quote_in_quoted_field;
                    break;
                }
                break;
            }
            const char *stop = run_end(p, end, QUOTED_STOPS);
            append(p, static_cast<size_t>(stop - p));
            p = stop;
            if (p == end)
                break;
            state_ = *p++ == '"' ? state::quote_in_quoted_field : state::cr_in_quoted_field;
            break;
        }
        case state::cr_in_quoted_field:
            state_ = state::in_quoted_field;
            if (*p == '\n') {
                // A file whose lines end in CR LF was saved so, its fields'
                // line feeds with them; in a file of LF lines, CR LF is the
                // field's own.
                if (line_end_ == line_end::crlf)
                    append("\n", 1);
                else
                    append("\r\n", 2);
                ++p;
            } else {
                append("\r", 1);
            }
            break;
        case state::quote_in_quoted_field: {
            char c = *p;
            if (c == '"') {
                append("\"", 1);
                state_ = state::in_quoted_field;
                ++p;
            } else if (c == ',') {
                end_field();
                state_ = state::start_field;
                ++p;
            } else if (c == '\n' || c == '\r') {
                end_field();
                if (!end_record(p, false))
                    return nullptr;
                state_ = c == '\n' ? state::start_record : state::eat_crnl;
                ++p;
            } else {
                // Text after the closing quote belongs to the field, as
                // Python's reader (not strict) keeps it.
                state_ = state::in_field;
            }
            break;
        }
        case state::eat_crnl:
            if (*p == '\n')
                ++p;
            state_ = state::start_record;
            break;
        case state::in_comment: {
            const auto *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lf == nullptr) {
                p = end;
            } else {
                p = lf + 1;
                state_ = state::start_record;
            }
            break;
        }
        }
    }
    if (record_line_ != 0) {
        keep_raw(raw_from_, end);
        raw_from_ = nullptr;
    }
    line_at(end);
    last_byte_ = *(end - 1);
    return end;
}

bool altio_csv_reader::feed(const char *data, size_t size)
{
    if (stopped_)
        return false;
    const char *p = data;
    const char *end = data + size;
    if (state_ == state::bom) {
        while (p < end && bom_seen_ < sizeof BOM && static_cast<unsigned char>(*p) == BOM[bom_seen_]) {
            ++bom_seen_;
            ++p;
        }
        if (bom_seen_ < sizeof BOM && p == end)
            return true;
        state_ = state::start_record;
        // A beginning that only looked like the mark is input after all.
        if (bom_seen_ < sizeof BOM && bom_seen_ > 0) {
            const auto *mark = reinterpret_cast<const char *>(BOM);
            if (run(mark, mark + bom_seen_) == nullptr)
                return false;
        }
    }
    return run(p, end) != nullptr;
}

bool altio_csv_reader::finish()
{
    if (stopped_)
        return false;
    if (state_ == state::bom) {
        state_ = state::start_record;
        const auto *mark = reinterpret_cast<const char *>(BOM);
        if (bom_seen_ < sizeof BOM && bom_seen_ > 0 && run(mark, mark + bom_seen_) == nullptr)
            return false;
    }
    bool unterminated = false;
    switch (state_) {
    case state::start_record:
    case state::eat_crnl:
    case state::in_comment:
    case state::bom:
        return true;
    case state::cr_in_quoted_field:
        append("\r", 1);
        unterminated = true;
        break;
    case state::in_quoted_field:
        unterminated = true;
        break;
    case state::start_field:
    case state::in_field:
    case state::quote_in_quoted_field:
        break;
    }
    end_field();
    state_ = state::start_record;
    return end_record(nullptr, unterminated);
}
