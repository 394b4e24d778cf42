// The reading writers on alerts whose every field is fuzzed: the log lines,
// the summary and the timelines fitted to a terminal, with and without
// colour, in a UTF-8 locale and in the C locale.
//
// Input: byte 0 chooses the terminal's width (20 to 275 columns), byte 1 the
// locale, colour and the time form; the rest is cut at each 0xFF byte into
// fields, six per alert (server, type, module, event id, message, and a
// byte whose value sets the alert's time). The servers of the list are the
// first three server fields.
//
// What must hold: a log line per alert, no control byte in it, and its
// words before the message in their places; every line of the summary and
// of the fitted timelines no wider than the terminal in cells, once the
// command's own colour codes are taken out, and no other control byte.

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "altio/altio_out.h"
#include "altio/altio_sorted_alert.h"
#include "altio/altio_store.h"
#include "altio/altio_alert.h"
#include "base/base_cells.h"
#include "base/base_time.h"
#include "fuzz_support.h"

namespace {

// What a writer wrote into memory.
std::string capture(output_func writer, sorted_alert *list, int32_t count, const server_names *names,
                    const altio_terminal *terminal)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    FUZZ_CHECK(stream != nullptr);
    FUZZ_CHECK(writer(stream, list, count, names, -1, nullptr, nullptr, terminal) == 0);
    fclose(stream);
    std::string out(data, size);
    free(data);
    return out;
}

// The text without the command's own colour codes.
std::string uncoloured(std::string_view text)
{
    static constexpr std::string_view CODES[] = {"\x1b[0m", "\x1b[2m", "\x1b[31m", "\x1b[33m"};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool code = false;
        for (std::string_view c : CODES) {
            if (text.substr(i, c.size()) == c) {
                i += c.size();
                code = true;
                break;
            }
        }
        if (!code)
            out += text[i++];
    }
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
        lines.push_back(text.substr(0, nl));
    FUZZ_CHECK(text.empty());  // every line ends with its line feed
    return lines;
}

// A C0 control, DEL, or a C1 control in UTF-8 (0xC2 0x80 to 0xC2 0x9F).
bool has_control(std::string_view line)
{
    for (size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(line[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static bool logged = (vekfuzz::open_trace_log(), true);
    (void)logged;
    const int32_t width = 20 + data[0];
    const bool utf8 = (data[1] & 1) != 0;
    const bool colors = (data[1] & 2) != 0;
    FUZZ_CHECK(setlocale(LC_CTYPE, utf8 ? "C.UTF-8" : "C") != nullptr);

    std::vector<std::string> fields;
    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    for (size_t cut; (cut = rest.find('\xff')) != std::string_view::npos; rest.remove_prefix(cut + 1))
        fields.emplace_back(rest.substr(0, cut));
    fields.emplace_back(rest);
    const size_t alerts = std::min<size_t>(fields.size() / 6, 64);

    altio_store store;
    std::vector<std::string> times(alerts);
    std::vector<alert_record> records(alerts);
    for (size_t i = 0; i < alerts; ++i) {
        alert_record &r = records[i];
        r = alert_record{};
        auto put = [&](char *dst, size_t room, const std::string &src) {
            size_t n = std::min(room - 1, strnlen(src.data(), src.size()));
            memcpy(dst, src.data(), n);
        };
        put(r.server_name, sizeof r.server_name, fields[6 * i]);
        put(r.type, sizeof r.type, fields[6 * i + 1]);
        put(r.module_name, sizeof r.module_name, fields[6 * i + 2]);
        put(r.event_id, sizeof r.event_id, fields[6 * i + 3]);
        put(r.message, sizeof r.message, fields[6 * i + 4]);
        const std::string &t = fields[6 * i + 5];
        int64_t ms = 1772359200000LL + (t.empty() ? 0 : static_cast<unsigned char>(t[0])) * 37000LL *
                                           (t.size() > 1 ? static_cast<unsigned char>(t[1]) + 1 : 1);
        char text[BASE_TIME_STR_SIZE] = {};
        FUZZ_CHECK(base_time_format(ms, text));
        times[i] = text;
        memcpy(r.raw_time, text, strlen(text));
        FUZZ_CHECK(store.add(r));
    }
    std::vector<sorted_alert> list;
    for (size_t i = 0; i < alerts; ++i) {
        altio_alert *a = &store.alerts()[i];
        FUZZ_CHECK(base_time_parse(times[i].c_str(), &a->ms));
        list.push_back({static_cast<int32_t>(i), 0, times[i].c_str(), a});
    }
    // The first three servers named are the cluster's.
    std::vector<std::string> server_names_kept;
    for (size_t i = 0; i < alerts && server_names_kept.size() < 3; ++i)
        server_names_kept.push_back(store.alerts()[i].server_name());
    std::vector<char *> name_ptrs;
    for (std::string &n : server_names_kept)
        name_ptrs.push_back(n.data());
    server_names names{static_cast<int32_t>(name_ptrs.size()), name_ptrs.empty() ? nullptr : name_ptrs.data()};
    const int32_t count = static_cast<int32_t>(list.size());
    sorted_alert *entries = list.empty() ? nullptr : list.data();
    const altio_terminal terminal{true, width, colors};

    // log: a line per alert, no control byte, the words before the message
    // in their places (the classic time takes two).
    std::string log = uncoloured(capture(output_log, entries, count, &names, &terminal));
    std::vector<std::string_view> lines = lines_of(log);
    FUZZ_CHECK(lines.size() == alerts);
    for (std::string_view line : lines) {
        FUZZ_CHECK(!has_control(line));
        size_t words = 0, at = 0;
        for (; words < 5 && at != std::string_view::npos; ++words) {
            size_t blank = line.find(' ', at);
            FUZZ_CHECK(blank != std::string_view::npos && blank > at);
            at = blank + 1;
        }
        FUZZ_CHECK(line.substr(0, at).ends_with("]: "));
    }

    // The summary and the fitted timelines: no line wider than the terminal.
    for (output_func writer : {output_summary, output_txt, output_txt2, output_txt3}) {
        std::string out = uncoloured(capture(writer, entries, count, &names, &terminal));
        for (std::string_view line : lines_of(out)) {
            FUZZ_CHECK(!has_control(line));
            FUZZ_CHECK(base_utf8_cells(line.data(), line.size()) <= static_cast<size_t>(width) ||
                       // Three servers need more than a narrow terminal gives.
                       (writer != output_summary && width < 25 + 3 * 2 + 6));
        }
    }
    return 0;
}
