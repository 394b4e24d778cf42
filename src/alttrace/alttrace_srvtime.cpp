// Corrections measured from the servers' clocks ("-c now"): the clocks are
// read through the cluster API client, the local server's clock is the
// reference, and every server gets the difference between the reference and
// its own clock.

#include "alttrace/alttrace_srvtime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "alttrace/alttrace.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "alttrace/alttrace_tcv.h"
#include "base/base.h"
#include "pfspec/pfspec.h"
#include "vekapicl.h"
#include "vektime/vektime.h"

namespace {

// The lines about each server's clock and each answer, as many as the
// servers and their answers.
alttrace_log_limit srvtime_lines("SRVTIME");
alttrace_log_limit reading_lines("SRVREADING");
alttrace_log_limit failed_server_lines("server failed");
alttrace_log_limit answered_name_lines("answered with this host's name");

constexpr char APICL_MODULE[] = "alttrace";
constexpr int HOSTNAME_SIZE = 256;
constexpr int VEKTIME_DIFF_OVERFLOW = VEKTIME_ERR_RANGE;

// Length of a record's name or time, bounded by its field: the records come
// from a library, and a missing terminator must not run into the next one.
int field_len(const char *field, size_t size) { return static_cast<int>(strnlen(field, size)); }

// Byte-wise, case-sensitive equality of a record's name with a string.
bool name_equals(const srvtimeinfo &rec, const char *name)
{
    size_t len = strnlen(rec.srvname, sizeof rec.srvname);
    return len < sizeof rec.srvname && strcmp(rec.srvname, name) == 0;
}

// The result of the last clock reading of the API client, -1 when the last
// get_latest_srvtimes did not get as far; what the client's details then
// tell belongs to that reading.
int last_reading = -1;

// The lines below belong to the reading, and carry its name.
constexpr char READING_LOG[] = "get_latest_srvtimes";

// The outcome of every server of the last reading, in configuration order.
std::vector<apicl_server_detail> reading_details()
{
    int n = apicl_get_server_details(nullptr, 0);
    if (n <= 0)
        return {};
    std::vector<apicl_server_detail> details(static_cast<size_t>(n));
    n = std::min(n, apicl_get_server_details(details.data(), n));
    details.resize(static_cast<size_t>(std::max(n, 0)));
    return details;
}

// The servers whose clock the last reading did not get, with the client's
// reason for each, in configuration order.
std::vector<apicl_server_detail> failed_servers()
{
    std::vector<apicl_server_detail> failed;
    for (const apicl_server_detail &d : reading_details())
        if (d.result != APICL_OK)
            failed.push_back(d);
    return failed;
}

// The trace log names the key's problem, or every server whose clock was not
// read and why: the failure line above it names only the asking host.
void log_reading_failures(int ret)
{
    if (ret == APICL_ERR_KEY)
        ALT_LOG_AS(READING_LOG, VEKLOG_ERROR, "%s", apicl_last_failure_reason());
    for (const apicl_server_detail &d : failed_servers())
        ALT_LOG_LIMITED(failed_server_lines, READING_LOG, VEKLOG_ERROR, "server %s (%s) failed(0x%08x): %s", d.name,
                        d.address, static_cast<unsigned>(d.result), d.reason);
}

// Tells the person at the keyboard which clocks could not be read and why,
// and how to go on without them.
void explain_reading_failures()
{
    if (last_reading == APICL_ERR_KEY) {
        alttrace_reason("%s", apicl_last_failure_reason());
        return;
    }
    if (last_reading < 0)
        return;
    std::vector<apicl_server_detail> failed = failed_servers();
    if (failed.empty() && apicl_last_failure_reason()[0] != '\0')
        alttrace_reason("%s", apicl_last_failure_reason());
    for (const apicl_server_detail &d : failed) {
        if (d.result == APICL_ERR_AUTH)
            alttrace_reason("the clock of %s (%s) was refused: %s; check that its vekapid runs and that every "
                            "server has the same etc/vek.key",
                            d.name, d.address, d.reason);
        else if (d.result == APICL_ERR_TIMEOUT)
            alttrace_reason("%s (%s) did not answer: %s", d.name, d.address, d.reason);
        else
            alttrace_reason("%s (%s) could not be asked for its clock: %s", d.name, d.address, d.reason);
    }
    if (!failed.empty())
        alttrace_reason("to go on without %s clock, type the corrections with -c, one value per server "
                        "(0 for this host)",
                        failed.size() == 1 ? "its" : "their");
}

// Converts a record's clock (its first 23 characters, all that the check
// and the parse look at) into a value; the result of vektime_get_from_str_s.
int srvtime_value(const srvtimeinfo &rec, vektime_value *out)
{
    char text[VEKTIME_STR_SIZE] = {};
    memcpy(text, rec.srvtime, VEKTIME_STR_LEN);
    return vektime_get_from_str_s(out, text, nullptr);
}

// This host's name into out; false once the failure line, under the name
// of the operation func, and the reason are written.
bool local_hostname(char (&out)[HOSTNAME_SIZE], const char *func)
{
    int ret = pfspec_get_myhostname(out, sizeof out);
    if (ret == 0)
        return true;
    ALT_LOG_AS(func, VEKLOG_ERROR, "pfspec_get_myhostname() failed(%d)", ret);
    alttrace_reason("this host's name is unknown: set VEK_HOSTNAME to its server name in vek.conf");
    return false;
}

// The API client between apicl_init and apicl_term: ended on every way
// out, or by term() where its result is looked at.
class api_client {
public:
    api_client() = default;
    ~api_client()
    {
        if (started_)
            apicl_term(APICL_MODULE);
    }
    api_client(const api_client &) = delete;
    api_client &operator=(const api_client &) = delete;

    int start()
    {
        int ret = apicl_init(APICL_MODULE);
        started_ = ret == 0;
        return ret;
    }
    int term()
    {
        started_ = false;
        return apicl_term(APICL_MODULE);
    }

private:
    bool started_ = false;
};

} // namespace

srvtimeinfo *get_latest_srvtimes(int32_t count, int32_t api_timeout)
{
    ALT_TRACE();
    last_reading = -1;
    char hostname[HOSTNAME_SIZE] = {};
    if (!local_hostname(hostname, __func__))
        ALT_RETURN(nullptr);
    ALT_INFO("myhostname: %s", hostname);

    // The size travels as a signed 32-bit value to the library.
    int32_t bytes = 0;
    base_heap_ptr<srvtimeinfo[]> srvtimes;
    if (count > 0 && !__builtin_mul_overflow(count, static_cast<int32_t>(sizeof(srvtimeinfo)), &bytes))
        srvtimes.reset(static_cast<srvtimeinfo *>(calloc(static_cast<size_t>(count), sizeof(srvtimeinfo))));
    else
        errno = EINVAL;
    if (!srvtimes) {
        ALT_ERROR("calloc(%d) failed(%d)", bytes, errno);
        ALT_RETURN(nullptr);
    }

    api_client client;
    int ret = client.start();
    if (ret != 0) {
        ALT_ERROR("apicl_init(%s) failed(%d)", APICL_MODULE, ret);
        ALT_RETURN(nullptr);
    }
    if (api_timeout > 0) {
        ret = apicl_settout(api_timeout);
        if (ret != 0) {
            ALT_ERROR("apicl_settout(%d) failed(%d)", api_timeout, ret);
            ALT_RETURN(nullptr);
        }
    }
    int size = bytes;
    ret = apiclw_srvtimeinfo_get(hostname, 0, srvtimes.get(), &size);
    last_reading = ret;
    log_srvreadings();
    if (ret != 0) {
        ALT_ERROR("apiclw_srvtimeinfo_get(%s) failed(0x%08x)", hostname, static_cast<unsigned>(ret));
        log_reading_failures(ret);
        ALT_RETURN(nullptr);
    }
    ret = client.term();
    if (ret != 0) {
        ALT_ERROR("apicl_term(%s) failed(%d)", APICL_MODULE, ret);
        ALT_RETURN(nullptr);
    }
    ALT_RETURN(srvtimes.release());
}

void log_srvtimes(const srvtimeinfo *srvtimes, int32_t count)
{
    ALT_TRACE();
    if (srvtimes != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            const srvtimeinfo &rec = srvtimes[i];
            ALT_LOG_LIMITED(srvtime_lines, __func__, VEKLOG_INFO, "SRVTIME: %.*s (%.*s)",
                            field_len(rec.srvtime, sizeof rec.srvtime), rec.srvtime,
                            field_len(rec.srvname, sizeof rec.srvname), rec.srvname);
        }
    }
}

void log_srvreadings()
{
    ALT_TRACE();
    for (const apicl_server_detail &d : reading_details()) {
        int readings = std::clamp(d.readings, 0, APICL_MAX_READINGS);
        for (int k = 0; k < readings; ++k) {
            const apicl_reading &r = d.reading[k];
            ALT_LOG_LIMITED(reading_lines, __func__, VEKLOG_INFO,
                            "SRVREADING: %.*s (%s) %d of %d, round trip %d.%03d ms%s", field_len(r.clock, sizeof r.clock),
                            r.clock, d.name, k + 1, readings, r.round_trip_us / 1000, r.round_trip_us % 1000,
                            k == d.chosen ? ", chosen" : "");
        }
        if (d.lost > 0)
            ALT_LOG_LIMITED(reading_lines, __func__, VEKLOG_INFO,
                            "SRVREADING: %s lost %d connection%s before an answer, and connected again", d.name, d.lost,
                            d.lost == 1 ? "" : "s");
        if (d.chosen >= 0 && d.clock[0] != '\0')
            ALT_LOG_LIMITED(reading_lines, __func__, VEKLOG_INFO, "SRVREADING: %s read as %.*s, within %d.%03d ms",
                            d.name, field_len(d.clock, sizeof d.clock), d.clock, d.uncertainty_us / 1000,
                            d.uncertainty_us % 1000);
    }
}

bool measured_uncertainties(const server_names *names, std::vector<int32_t> *out)
{
    out->clear();
    int32_t local = alttrace_local_server(names);
    if (local < 0)
        return false;
    std::vector<apicl_server_detail> details = reading_details();
    auto uncertainty_us = [&details](const char *name) -> int64_t {
        for (const apicl_server_detail &d : details)
            if (name != nullptr && strcmp(d.name, name) == 0)
                return d.result == APICL_OK && d.chosen >= 0 && d.clock[0] != '\0' ? d.uncertainty_us : -1;
        return -1;
    };
    int64_t local_us = uncertainty_us(names->names[local]);
    if (local_us < 0)
        return false;
    for (int32_t k = 0; k < names->count; ++k) {
        int64_t us = k == local ? local_us : uncertainty_us(names->names[k]);
        if (us >= 0 && k != local)
            us += local_us;
        int64_t ms = us < 0 ? -1 : (us + 999) / 1000;
        out->push_back(static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX)));
    }
    return true;
}

int32_t measured_round_trip_us(const char *name)
{
    for (const apicl_server_detail &d : reading_details())
        if (name != nullptr && strcmp(d.name, name) == 0 && d.chosen >= 0 && d.chosen < APICL_MAX_READINGS)
            return d.reading[d.chosen].round_trip_us;
    return -1;
}

time_correction_values *get_latest_time_correction_values(const server_names *names,
                                                          const srvtimeinfo *srvtimes)
{
    ALT_TRACE();
    if (names == nullptr || names->count <= 0) {
        ALT_RETURN(nullptr);
    }
    const int32_t count = names->count;
    if (count == 1) {
        time_correction_values *single = time_correction_values_create(1);
        if (single == nullptr)
            ALT_ERROR("time_correction_values_create(%d) failed", 1);
        ALT_RETURN(single);
    }
    if (srvtimes == nullptr) {
        explain_reading_failures();
        ALT_RETURN(nullptr);
    }

    char hostname[HOSTNAME_SIZE] = {};
    if (!local_hostname(hostname, __func__))
        ALT_RETURN(nullptr);

    // The last record that carries the host name is the local one.
    int matches = 0;
    int32_t local = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (name_equals(srvtimes[i], hostname)) {
            ++matches;
            local = i;
        }
    }
    if (matches != 1) {
        ALT_ERROR("myhostname is not unique(%d)", matches);
        if (matches == 0)
            alttrace_reason("this host, %s, is none of the cluster's servers; set VEK_HOSTNAME to its server "
                            "name in vek.conf, or run it on a server of the cluster",
                            hostname);
        else
            alttrace_reason("%d servers answered with this host's name, %s; each server needs a name of its own",
                            matches, hostname);
        for (int32_t i = 0; i < count; ++i)
            ALT_LOG_LIMITED(answered_name_lines, __func__, VEKLOG_ERROR, " %.*s",
                            field_len(srvtimes[i].srvname, sizeof srvtimes[i].srvname), srvtimes[i].srvname);
        ALT_RETURN(nullptr);
    }

    vektime_value reference{};
    int ret = srvtime_value(srvtimes[local], &reference);
    if (ret != 0) {
        ALT_ERROR("vektime_get_from_str_s(%.*s) failed(%d)",
                  field_len(srvtimes[local].srvtime, sizeof srvtimes[local].srvtime), srvtimes[local].srvtime,
                  ret);
        ALT_RETURN(nullptr);
    }

    std::unique_ptr<time_correction_values, decltype(&time_correction_values_free)> values(
        time_correction_values_create(count), &time_correction_values_free);
    if (!values) {
        ALT_ERROR("time_correction_values_create(%d) failed", count);
        ALT_RETURN(nullptr);
    }

    for (int32_t k = 0; k < count; ++k) {
        const char *name = names->names[k] != nullptr ? names->names[k] : "";
        int32_t idx = -1;
        for (int32_t i = 0; i < count; ++i) {
            if (name_equals(srvtimes[i], name)) {
                idx = i;
                break;
            }
        }
        if (idx < 0) {
            ALT_ERROR("range error(srvtimes_idx:%d, srvcount:%d)", idx, count);
            ALT_RETURN(nullptr);
        }
        if (idx == local) {
            values->values[k] = 0;
            continue;
        }
        vektime_value server_time{};
        ret = srvtime_value(srvtimes[idx], &server_time);
        if (ret != 0) {
            ALT_ERROR("vektime_get_from_str_s(%.*s) failed(%d)",
                      field_len(srvtimes[idx].srvtime, sizeof srvtimes[idx].srvtime), srvtimes[idx].srvtime, ret);
            ALT_RETURN(nullptr);
        }
        int32_t diff = 0;
        ret = vektime_diff(&diff, &server_time, &reference);
        if (ret != 0) {
            if (ret == VEKTIME_DIFF_OVERFLOW) {
                ALT_ERROR("vektime_diff() failed(%d). The difference value has overflowed or underflowed. "
                          "Supports differences up to about 24 days.",
                          ret);
                alttrace_reason("the clock of %s is more than about 24 days off this host's; set it right, or "
                                "type the corrections with -c",
                                name);
            } else
                ALT_ERROR("vektime_diff() failed(%d)", ret);
            ALT_RETURN(nullptr);
        }
        values->values[k] = diff;
    }
    ALT_RETURN(values.release());
}

namespace {

// The instant a record's clock names in zone (the command's zone for null).
// Of two readings in an overlap, the one nearer to near. 0, or 1 after the
// failure line.
int clock_instant(const srvtimeinfo &rec, const char *zone, const char *command_zone, int64_t near, int64_t *out)
{
    int ret = zone != nullptr ? vektime_set_tzname(zone) : vektime_set_command_zone();
    if (ret != 0) {
        if (zone != nullptr)
            ALT_ERROR("vektime_set_tzname(%s) failed(%d)", zone, ret);
        else
            ALT_ERROR("vektime_set_command_zone() failed(%d)", ret);
        alttrace_reason("the time zone \"%s\" cannot be used (result %d)", zone != nullptr ? zone : command_zone,
                        ret);
        return 1;
    }
    char text[VEKTIME_STR_SIZE] = {};
    memcpy(text, rec.srvtime, VEKTIME_STR_LEN);
    int64_t first = 0;
    int64_t second = 0;
    int kind = VEKTIME_LOCAL_ONCE;
    ret = vektime_check_str(text);
    if (ret == 0)
        ret = vektime_to_instant(text, &first, &kind, &second);
    if (ret != 0) {
        ALT_ERROR("vektime_to_instant(%s) failed(%d)", text, ret);
        return 1;
    }
    bool later = kind == VEKTIME_LOCAL_TWICE && llabs(second - near) < llabs(first - near);
    *out = later ? second : first;
    ALT_INFO("SRVZONE: %s (%.*s) read in %s%s", text, field_len(rec.srvname, sizeof rec.srvname), rec.srvname,
             zone != nullptr ? zone : command_zone,
             kind == VEKTIME_LOCAL_TWICE ? (later ? ", the second of two" : ", the first of two")
             : kind == VEKTIME_LOCAL_NEVER ? ", a time the zone skips" : "");
    return 0;
}

const char *zone_of(const time_correction_values *values, int32_t server)
{
    return server >= 0 && values->tz_names != nullptr ? values->tz_names[server] : nullptr;
}

} // namespace

int convert_latest_time_correction_values(time_correction_values *values, const server_names *names,
                                          const srvtimeinfo *srvtimes, const uint8_t *measured, int32_t base)
{
    ALT_TRACE();
    if (values == nullptr || names == nullptr || values->count < names->count || values->convert_to == nullptr) {
        ALT_ERROR("invalid argument(%p, %p)", static_cast<void *>(values), static_cast<const void *>(names));
        ALT_RETURN(1);
    }
    const int32_t count = names->count;
    if (count < 2)
        ALT_RETURN(0);
    if (srvtimes == nullptr) {
        ALT_ERROR("no server times");
        ALT_RETURN(1);
    }
    char hostname[HOSTNAME_SIZE] = {};
    int ret = pfspec_get_myhostname(hostname, sizeof hostname);
    if (ret != 0) {
        ALT_ERROR("pfspec_get_myhostname() failed(%d)", ret);
        ALT_RETURN(1);
    }
    int32_t local = -1;
    for (int32_t i = 0; i < count; ++i)
        if (name_equals(srvtimes[i], hostname))
            local = i;
    if (local < 0) {
        ALT_ERROR("myhostname is not unique(%d)", 0);
        ALT_RETURN(1);
    }
    int32_t local_server = -1;
    for (int32_t k = 0; k < count && local_server < 0; ++k)
        if (names->names[k] != nullptr && name_equals(srvtimes[local], names->names[k]))
            local_server = k;

    // Of two readings in an overlap the nearer one is meant: the local
    // server's clock is this host's, read a moment ago, and a server's clock
    // error of half an hour or more is not what -c now is for.
    int64_t reference = 0;
    if (clock_instant(srvtimes[local], zone_of(values, local_server), values->convert_to, pfspec_clock_ms(),
                      &reference) != 0)
        ALT_RETURN(1);

    // This host's own server gets base, its typed value, as the others get
    // it added to their measured errors; with -c now and -c lists it is 0.
    std::vector<int32_t> errors(static_cast<size_t>(count), base);
    for (int32_t k = 0; k < count; ++k) {
        const char *name = names->names[k] != nullptr ? names->names[k] : "";
        int32_t idx = -1;
        for (int32_t i = 0; i < count && idx < 0; ++i)
            if (name_equals(srvtimes[i], name))
                idx = i;
        if (idx < 0) {
            ALT_ERROR("range error(srvtimes_idx:%d, srvcount:%d)", idx, count);
            ALT_RETURN(1);
        }
        if (idx == local || (measured != nullptr && measured[k] == 0))
            continue;
        int64_t server_time = 0;
        if (clock_instant(srvtimes[idx], zone_of(values, k), values->convert_to, reference, &server_time) != 0)
            ALT_RETURN(1);
        int64_t diff = base + reference - server_time;
        if (diff < INT32_MIN || diff > INT32_MAX) {
            ALT_ERROR("clock error of %s out of range(%lld ms). Supports differences up to about 24 days.", name,
                      static_cast<long long>(diff));
            alttrace_reason("the clock of %s is more than about 24 days off this host's; set it right, or type the "
                            "corrections with -c",
                            name);
            ALT_RETURN(1);
        }
        errors[static_cast<size_t>(k)] = static_cast<int32_t>(diff);
    }
    ret = vektime_set_command_zone();
    if (ret != 0) {
        ALT_ERROR("vektime_set_command_zone() failed(%d)", ret);
        ALT_RETURN(1);
    }
    for (int32_t k = 0; k < count; ++k)
        if (measured == nullptr || measured[k] != 0)
            values->values[k] = errors[static_cast<size_t>(k)];
    ALT_RETURN(0);
}

int32_t alttrace_local_server(const server_names *names)
{
    if (names == nullptr || names->names == nullptr || names->count < 1)
        return -1;
    if (names->count == 1)
        return 0;
    char hostname[HOSTNAME_SIZE] = {};
    if (pfspec_get_myhostname(hostname, sizeof hostname) != 0)
        return -1;
    for (int32_t k = 0; k < names->count; ++k)
        if (names->names[k] != nullptr && strcmp(names->names[k], hostname) == 0)
            return k;
    return -1;
}

namespace {

// The clocks of the servers whose answers the last reading accepted, as the
// records of a complete reading would hold them.
std::vector<srvtimeinfo> answered_clocks()
{
    std::vector<srvtimeinfo> answered;
    for (const apicl_server_detail &d : reading_details()) {
        if (d.result != APICL_OK || d.clock[0] == '\0')
            continue;
        srvtimeinfo rec{};
        memcpy(rec.srvname, d.name, strnlen(d.name, sizeof rec.srvname - 1));
        memcpy(rec.srvtime, d.clock, strnlen(d.clock, sizeof d.clock));
        answered.push_back(rec);
    }
    return answered;
}

const srvtimeinfo *record_of(const std::vector<srvtimeinfo> &records, const char *name)
{
    for (const srvtimeinfo &rec : records)
        if (name != nullptr && name_equals(rec, name))
            return &rec;
    return nullptr;
}

// The difference of a server's clock to the reference, as -c now measures
// it (plain: both read in the zone in force) or as --convert-zones does
// (zones given: each read in its own zone); false when it cannot be had.
bool measured_difference(const srvtimeinfo &reference, const srvtimeinfo &rec, const char *reference_zone,
                         const char *zone, const char *convert_to, int64_t *diff)
{
    if (convert_to == nullptr) {
        vektime_value ref{};
        vektime_value server{};
        int32_t d = 0;
        if (srvtime_value(reference, &ref) != 0 || srvtime_value(rec, &server) != 0 ||
            vektime_diff(&d, &server, &ref) != 0)
            return false;
        *diff = d;
        return true;
    }
    int64_t ref = 0;
    int64_t server = 0;
    if (clock_instant(reference, reference_zone, convert_to, pfspec_clock_ms(), &ref) != 0 ||
        clock_instant(rec, zone, convert_to, ref, &server) != 0)
        return false;
    *diff = ref - server;
    return true;
}

} // namespace

void explain_answered_clocks(const server_names *names, const uint8_t *measured, const int32_t *typed,
                             const char *const *zones, const char *convert_to)
{
    if (names == nullptr || names->names == nullptr || names->count < 2)
        return;
    const int32_t count = names->count;
    int32_t local = alttrace_local_server(names);
    std::vector<srvtimeinfo> answered = answered_clocks();
    const srvtimeinfo *reference = local >= 0 ? record_of(answered, names->names[local]) : nullptr;
    if (reference == nullptr)
        return;
    auto zone_at = [zones](int32_t k) {
        return zones != nullptr && zones[k] != nullptr && zones[k][0] != '\0' ? zones[k] : nullptr;
    };
    // The measured values join the typed one of this host's server, as
    // the run itself would have joined them.
    int64_t base = typed != nullptr && (measured == nullptr || measured[local] == 0) ? typed[local] : 0;

    std::string found;
    std::string ready;
    std::string missing;
    int missing_count = 0;
    for (int32_t k = 0; k < count; ++k) {
        const char *name = names->names[k] != nullptr ? names->names[k] : "";
        bool is_measured = measured == nullptr || measured[k] != 0;
        char value[32] = "X";
        if (!is_measured) {
            snprintf(value, sizeof value, typed[k] == 0 ? "0" : "%+d", typed[k]);
        } else if (const srvtimeinfo *rec = record_of(answered, name)) {
            int64_t diff = 0;
            bool ok = k == local || measured_difference(*reference, *rec, zone_at(local), zone_at(k), convert_to,
                                                         &diff);
            diff += base;
            if (ok && diff >= INT32_MIN && diff <= INT32_MAX) {
                snprintf(value, sizeof value, diff == 0 ? "0" : "%+lld", static_cast<long long>(diff));
                char piece[HOSTNAME_SIZE + 64];
                snprintf(piece, sizeof piece, "%s%s %s ms%s", found.empty() ? "" : ", ", name, value,
                         k == local ? " (this host)" : "");
                found += piece;
            }
        }
        if (strcmp(value, "X") == 0) {
            missing += std::string(missing.empty() ? "" : ", ") + name;
            ++missing_count;
        }
        ready += std::string(k == 0 ? "" : ",") + value;
    }
    if (convert_to != nullptr)
        vektime_set_command_zone();
    if (!found.empty())
        alttrace_reason("the %s measured for the servers that answered: %s",
                        convert_to != nullptr ? "clock errors" : "corrections", found.c_str());
    const char *what = convert_to != nullptr ? "clock error" : "correction";
    if (missing_count == 0)
        alttrace_reason("ready to type, with these values: -c %s", ready.c_str());
    else if (missing_count == 1)
        alttrace_reason("ready to type, with X replaced by the %s of %s: -c %s", what, missing.c_str(),
                        ready.c_str());
    else
        alttrace_reason("ready to type, with each X replaced by the %s of its server (%s, in this order): -c %s",
                        what, missing.c_str(), ready.c_str());
}
