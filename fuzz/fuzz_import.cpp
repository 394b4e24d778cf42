// The whole import: the bytes become a file, whose header gives the server
// list and whose records give the alerts, exactly as a run with -i reads
// them, trace log included.
//
// Input: the first byte chooses the maximum server count (1 to 8), the second
// the maximum alert count (0 to 15), so that records are passed over and
// judged; the rest is the file.

#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    if (names == nullptr)
        return 0;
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
        altio_store_free(alerts);
    } else {
        FUZZ_CHECK(count == -1);
    }
    server_names_free(names);
    return 0;
}
