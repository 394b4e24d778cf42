// The states follow those of CPython's csv reader (Modules/_csv.c), with two
// more: a CR inside quotes waits for the next byte, which may be in the next
// block, to tell CR LF from a CR of the field's own; and the byte-order mark
// is matched byte by byte for the same reason.
//
// Runs of ordinary bytes inside a field are found with a table and appended
// at once, so that a long message costs one copy, not a trip round the
// switch per byte.

#include "altio/altio_csv.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr unsigned char BOM[] = {0xEF, 0xBB, 0xBF};

// The bytes that end a run: in an unquoted field the comma and the line
// ends; inside quotes the quote and the line ends (a LF there is the field's,
// but the line count must see it).
constexpr std::array<bool, 256> stops_of(const char *set)
{
    std::array<bool, 256> t{};
    for (const char *p = set; *p != '\0'; ++p)
        t[static_cast<unsigned char>(*p)] = true;
    return t;
}
constexpr std::array<bool, 256> UNQUOTED_STOPS = stops_of(",\r\n");
constexpr std::array<bool, 256> QUOTED_STOPS = stops_of("\"\r\n");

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
}

void altio_csv_reader::saw_lf(bool after_cr)
{
    ++line_;
    if (line_end_ == line_end::unknown)
        line_end_ = after_cr ? line_end::crlf : line_end::lf;
}

void altio_csv_reader::begin_record(const char *at)
{
    field_cap_ = next_field_cap_;
    raw_cap_ = next_raw_cap_;
    record_line_ = line_;
    field_count_ = 0;
    bytes_.clear();
    slots_.clear();
    raw_.clear();
    raw_from_ = at;
    field_start_ = 0;
    field_length_ = 0;
    field_quoted_ = false;
}

void altio_csv_reader::append(const char *bytes, size_t n)
{
    field_length_ += n;
    if (field_count_ >= max_fields_)
        return;
    size_t kept = bytes_.size() - field_start_;
    if (kept < field_cap_)
        bytes_.append(bytes, std::min(n, field_cap_ - kept));
}

void altio_csv_reader::end_field()
{
    if (field_count_ < max_fields_)
        slots_.push_back({field_start_, bytes_.size() - field_start_, field_length_, field_quoted_});
    ++field_count_;
    field_start_ = bytes_.size();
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
    fields_.clear();
    for (const slot &s : slots_)
        fields_.push_back({bytes_.data() + s.offset, s.size, s.length, s.quoted});
    altio_csv_record rec{fields_.data(), fields_.size(), field_count_, record_line_, unterminated,
                         raw_.data(),   raw_.size()};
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
    while (p < end) {
        switch (state_) {
        case state::bom:
            // Only reached through run() of the mark's own bytes; they are
            // ordinary input.
            state_ = state::start_record;
            break;
        case state::start_record: {
            if (line_limit_ > 0 && line_ > line_limit_) {
                limit_hit_ = true;
                stopped_ = true;
                return nullptr;
            }
            char c = *p;
            if (c == '\n') {
                saw_lf(false);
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
                if (c == '\n')
                    saw_lf(false);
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
            if (c == '\n')
                saw_lf(false);
            state_ = c == '\n' ? state::start_record : state::eat_crnl;
            break;
        }
        case state::in_quoted_field: {
            const char *stop = run_end(p, end, QUOTED_STOPS);
            append(p, static_cast<size_t>(stop - p));
            p = stop;
            if (p == end)
                break;
            char c = *p++;
            if (c == '"') {
                state_ = state::quote_in_quoted_field;
            } else if (c == '\n') {
                append("\n", 1);
                saw_lf(false);
            } else {
                state_ = state::cr_in_quoted_field;
            }
            break;
        }
        case state::cr_in_quoted_field:
            state_ = state::in_quoted_field;
            if (*p == '\n') {
                saw_lf(true);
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
                if (c == '\n')
                    saw_lf(false);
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
            if (*p == '\n') {
                saw_lf(true);
                ++p;
            }
            state_ = state::start_record;
            break;
        case state::in_comment: {
            const auto *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lf == nullptr) {
                p = end;
            } else {
                saw_lf(lf > p ? lf[-1] == '\r' : last_byte_ == '\r');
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
