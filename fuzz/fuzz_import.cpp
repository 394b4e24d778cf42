// The whole import: the bytes become a file, whose header gives the server
// list and whose records give the alerts, exactly as a run with -i reads
// them, trace log included. The same bytes are then read once as a stream
// (standard input, a pipe), whose one pass must give what the passes over
// the file gave: the same list, alerts and report.
//
// Input: the first byte chooses the maximum server count (1 to 8), the second
// the maximum alert count (0 to 15), so that records are passed over and
// judged; the rest is the file.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include "altio/altio_alert.h"
#include "altio/altio_import.h"
#include "base/base_time.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vekfuzz::open_trace_log();
    return 0;
}

namespace {

// A text of an alert fits the place its field has in the alert record.
bool fits(const char *field, size_t place) { return strlen(field) <= place; }

// Every field of every alert of a store, and its hint, as one text.
std::string alerts_text(const altio_store *store)
{
    std::string t;
    for (int32_t i = 0; store != nullptr && i < store->count(); ++i) {
        const altio_alert &a = store->alerts()[i];
        t += std::string(a.type()) + '\0' + a.raw_time() + '\0' + a.server_name() + '\0' + a.module_name() + '\0' +
             a.event_id() + '\0' + a.message() + '\0' + std::to_string(a.ms) + '/' + std::to_string(a.flags) + '\n';
    }
    return t;
}

bool same_report(const altio_import_report &a, const altio_import_report &b)
{
    if (a.form != b.form || a.read != b.read || a.unread != b.unread || a.unread_line != b.unread_line ||
        strcmp(a.unread_why, b.unread_why) != 0 || a.cut != b.cut || a.cut_line != b.cut_line ||
        strcmp(a.cut_what, b.cut_what) != 0 || a.passed_over != b.passed_over || a.shifts.size() != b.shifts.size())
        return false;
    for (size_t i = 0; i < a.shifts.size(); ++i)
        if (a.shifts[i].alerts != b.shifts[i].alerts || a.shifts[i].first != b.shifts[i].first ||
            a.shifts[i].same != b.shifts[i].same)
            return false;
    return true;
}

// The stream's reading of the bytes against the file's: names (null when
// the file's were), then the alerts and the report.
void check_stream(const uint8_t *bytes, size_t size, int32_t max_servers, int32_t max_alerts,
                  const server_names *file_names, const altio_store *file_alerts,
                  const altio_import_report &file_report)
{
    FILE *fp = fmemopen(const_cast<uint8_t *>(bytes), size, "rb");
    if (fp == nullptr)
        return;
    altio_import_stream *stream = altio_import_stream_of(fp, "standard input");
    FUZZ_CHECK(stream != nullptr);
    server_names *names = server_names_create_from_stream(stream, max_servers);
    FUZZ_CHECK((names == nullptr) == (file_names == nullptr));
    if (names != nullptr) {
        FUZZ_CHECK(names->count == file_names->count);
        for (int32_t i = 0; i < names->count; ++i)
            FUZZ_CHECK(strcmp(names->names[i], file_names->names[i]) == 0);
        altio_import_report report;
        altio_store *alerts = altio_raw_alerts_get_from_stream(max_alerts, nullptr, stream, names, &report);
        FUZZ_CHECK((alerts == nullptr) == (file_alerts == nullptr));
        if (alerts != nullptr) {
            FUZZ_CHECK(alerts_text(alerts) == alerts_text(file_alerts));
            FUZZ_CHECK(same_report(report, file_report));
        }
        altio_store_free(alerts);
    }
    server_names_free(names);
    altio_import_stream_free(stream);
    fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const std::string path = vekfuzz::install_dir() + "/import.csv";
    int32_t max_servers = 1 + data[0] % 8;
    int32_t max_alerts = data[1] % 16;
    vekfuzz::write_file(path, data + 2, size - 2);

    server_names *names = server_names_create_from_csv(path.c_str(), max_servers);
    if (names == nullptr) {
        check_stream(data + 2, size - 2, max_servers, max_alerts, nullptr, nullptr, altio_import_report{});
        return 0;
    }
    FUZZ_CHECK(names->count >= 0 && names->count <= max_servers);
    for (int32_t i = 0; i < names->count; ++i)
        FUZZ_CHECK(names->names[i] != nullptr && names->names[i][0] != '\0');

    int32_t count = -1;
    altio_import_report report;
    altio_store *alerts = altio_raw_alerts_get_from_csv(max_alerts, &count, path.c_str(), names, &report);
    if (alerts != nullptr) {
        FUZZ_CHECK(count >= 0 && count <= max_alerts && count == alerts->count());
        // The records judged are at most the maximum, read or not.
        FUZZ_CHECK(count + report.unread <= max_alerts);
        FUZZ_CHECK(report.read == count);
        FUZZ_CHECK(report.unread == 0 || (report.unread_line >= 1 && report.unread_why[0] != '\0'));
        FUZZ_CHECK(report.cut <= count);
        FUZZ_CHECK(report.shifts.size() == static_cast<size_t>(names->count));
        for (const auto &shift : report.shifts)
            FUZZ_CHECK(shift.alerts <= count);
        for (int32_t i = 0; i < count; ++i) {
            const altio_alert &a = alerts->alerts()[i];
            FUZZ_CHECK(fits(a.event_id(), ALTIO_EVENT_ID_PLACE));
            FUZZ_CHECK(fits(a.type(), ALTIO_TYPE_PLACE));
            FUZZ_CHECK(fits(a.server_name(), ALTIO_SERVER_PLACE));
            FUZZ_CHECK(fits(a.module_name(), ALTIO_MODULE_PLACE));
            FUZZ_CHECK(fits(a.raw_time(), ALTIO_RAW_TIME_PLACE));
            FUZZ_CHECK(fits(a.message(), ALTIO_MESSAGE_PLACE));
            // RawTime is kept in the one form the writers and the time
            // correction read, whatever form the file gave it in; an instant
            // comes with its flag, and only with it.
            int64_t ms = 0;
            FUZZ_CHECK(a.raw_time_size() == BASE_TIME_STR_LEN && base_time_parse(a.raw_time(), &ms));
            FUZZ_CHECK(a.flags == 0 || a.flags == ALTIO_HINT_RAW || a.flags == ALTIO_HINT_TIME);
            FUZZ_CHECK((a.flags == 0) == (a.ms == ALTIO_NO_TIME));
            // The server of an alert is one of the list, cut to its place,
            // or none when all its message columns are empty.
            if (a.server_name()[0] != '\0') {
                bool found = false;
                for (int32_t j = 0; j < names->count && !found; ++j)
                    found = strncmp(a.server_name(), names->names[j], ALTIO_SERVER_PLACE) == 0;
                FUZZ_CHECK(found);
            }
        }
    } else {
        FUZZ_CHECK(count == -1);
    }
    check_stream(data + 2, size - 2, max_servers, max_alerts, names, alerts, report);
    altio_store_free(alerts);
    server_names_free(names);
    return 0;
}
