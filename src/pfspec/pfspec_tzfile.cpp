// The zone files a command is given by name (pfspec_services_os.h), the
// same on every system: reached as the export reaches its target, read
// whole and checked whole, so that what the conversions read is what was
// checked. A truncated file the C library would read as UTC, a FIFO it
// would wait on for ever and a link someone planted are refused before any
// time is converted.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "base/base_tzif.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_services_os.h"

namespace {

// The largest zone file of the database is about 3 KiB with both its data
// blocks; a file past this bound is no zone file, however sparse.
constexpr size_t MAX_ZONE_FILE = 1 << 20;

} // namespace

pfspec_tz_file pfspec_tz_file_read(const char *path, bool leap_seconds, std::vector<unsigned char> *data,
                                   std::string *why)
{
    FILE *stream = nullptr;
    pfspec_export_status st;
    int ret = pfspec_read_open(path, &stream, &st);
    if (ret == PFSPEC_EXPORT_REFUSED) {
        *why = st.reason;
        return pfspec_tz_file::refused;
    }
    // Nothing there, a folder, a name the system cannot look at: no zone
    // file, and a name that may still be a rule.
    if (ret != PFSPEC_EXPORT_OK)
        return pfspec_tz_file::none;
    base_file_ptr owner(stream);

    data->resize(MAX_ZONE_FILE + 1);
    size_t got = fread(data->data(), 1, data->size(), stream);
    if (ferror(stream)) {
        int err = errno;
        *why = std::string("reading ") + path + " failed: " + strerror(err);
        return pfspec_tz_file::refused;
    }
    if (got > MAX_ZONE_FILE) {
        *why = std::string(path) + " holds more than the 1 MiB of any zone file";
        return pfspec_tz_file::refused;
    }
    data->resize(got);
    // What does not even begin as a zone file is none, as for the C
    // library, which then reads the name as a rule.
    if (got < 4 || memcmp(data->data(), "TZif", 4) != 0)
        return pfspec_tz_file::none;
    std::string fault;
    base_tz zone;
    bool whole = leap_seconds ? base_tz_check_tzif(data->data(), got, &fault)
                              : base_tz_parse_tzif(data->data(), got, &zone, &fault);
    if (!whole) {
        *why = std::string(path) + " is no whole zone file: " + fault;
        return pfspec_tz_file::refused;
    }
    return pfspec_tz_file::zone;
}
