// The record reader of the import: the bytes read whole and read in small
// pieces must give the same records, every record keeps within its caps, and
// the records written back as RFC 4180 read as the same fields.
//
// Input: the first byte chooses the size of the pieces (1 to 256), the
// second the caps (field cap, fields kept, record text kept); the rest is the
// file.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "altio/altio_csv.h"
#include "fuzz_support.h"

namespace {

struct kept_record {
    std::vector<std::string> fields;
    std::vector<uint64_t> lengths;
    std::vector<bool> quoted;
    uint64_t field_count;
    long long line;
    bool unterminated;
    std::string raw;

    bool operator==(const kept_record &) const = default;
};

class keeper final : public altio_csv_handler {
public:
    keeper(size_t field_cap, size_t max_fields, size_t raw_cap)
        : field_cap_(field_cap), max_fields_(max_fields), raw_cap_(raw_cap)
    {
    }

    bool record(const altio_csv_record &rec) override
    {
        FUZZ_CHECK(rec.count <= max_fields_ && rec.count <= rec.field_count);
        FUZZ_CHECK(rec.field_count >= 1);
        FUZZ_CHECK(rec.raw_size <= raw_cap_);
        FUZZ_CHECK(rec.line >= last_line_);
        last_line_ = rec.line;
        kept_record k{{}, {}, {}, rec.field_count, rec.line, rec.unterminated, std::string(rec.raw, rec.raw_size)};
        for (size_t i = 0; i < rec.count; ++i) {
            const altio_csv_field &f = rec.fields[i];
            FUZZ_CHECK(f.size <= field_cap_ && f.size <= f.length);
            FUZZ_CHECK(f.size == f.length || f.size == field_cap_);
            k.fields.emplace_back(f.data, f.size);
            k.lengths.push_back(f.length);
            k.quoted.push_back(f.quoted);
        }
        records.push_back(std::move(k));
        return true;
    }

    std::vector<kept_record> records;

private:
    size_t field_cap_;
    size_t max_fields_;
    size_t raw_cap_;
    long long last_line_ = 1;
};

std::vector<kept_record> read_in_pieces(const uint8_t *data, size_t size, size_t piece, size_t field_cap,
                                        size_t max_fields, size_t raw_cap)
{
    keeper k(field_cap, max_fields, raw_cap);
    altio_csv_reader reader(k, field_cap, max_fields, raw_cap);
    // The input on the heap at its exact size, so that a read past its end
    // is a heap overflow ASan sees. The pieces share that block (a block
    // each would keep ASan's allocator busier than the reader).
    std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
    if (size > 0)
        memcpy(copy.get(), data, size);
    for (size_t at = 0; at < size; at += piece)
        FUZZ_CHECK(reader.feed(copy.get() + at, std::min(piece, size - at)));
    FUZZ_CHECK(reader.finish());
    FUZZ_CHECK(!reader.stopped_at_line_limit());
    return k.records;
}

// The records as a file of LF lines, every field quoted with its quotes
// doubled. A comment line comes first, so that the file's first line end is
// LF and a CR LF in a field stays the field's.
std::string write_back(const std::vector<kept_record> &records)
{
    std::string out = "#\n";
    for (const auto &r : records) {
        for (size_t i = 0; i < r.fields.size(); ++i) {
            out += i > 0 ? ",\"" : "\"";
            for (char c : r.fields[i]) {
                out += c;
                if (c == '"')
                    out += c;
            }
            out += '"';
        }
        out += "\n";
    }
    return out;
}

constexpr size_t HUGE_CAP = SIZE_MAX;
constexpr std::array<size_t, 6> FIELD_CAPS = {0, 1, 3, 16, 512, HUGE_CAP};
constexpr std::array<size_t, 4> MAX_FIELDS = {1, 2, 8, HUGE_CAP};
constexpr std::array<size_t, 3> RAW_CAPS = {0, 7, HUGE_CAP};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t piece = static_cast<size_t>(data[0]) + 1;
    size_t field_cap = FIELD_CAPS[data[1] % FIELD_CAPS.size()];
    size_t max_fields = MAX_FIELDS[(data[1] / FIELD_CAPS.size()) % MAX_FIELDS.size()];
    size_t raw_cap = RAW_CAPS[(data[1] / (FIELD_CAPS.size() * MAX_FIELDS.size())) % RAW_CAPS.size()];
    data += 2;
    size -= 2;

    auto whole = read_in_pieces(data, size, size > 0 ? size : 1, field_cap, max_fields, raw_cap);
    auto pieces = read_in_pieces(data, size, piece, field_cap, max_fields, raw_cap);
    FUZZ_CHECK(whole == pieces);

    // Written back whole, the fields read as they were (a record of one
    // empty unquoted field cannot be written apart from an empty line, which
    // the reader skips, so it comes back quoted).
    if (field_cap != HUGE_CAP || max_fields != HUGE_CAP)
        return 0;
    std::string again = write_back(whole);
    auto back = read_in_pieces(reinterpret_cast<const uint8_t *>(again.data()), again.size(), piece, HUGE_CAP,
                               HUGE_CAP, 0);
    FUZZ_CHECK(back.size() == whole.size());
    for (size_t i = 0; i < back.size(); ++i) {
        FUZZ_CHECK(back[i].fields == whole[i].fields);
        FUZZ_CHECK(!back[i].unterminated);
    }
    return 0;
}
