// Corrections measured from the servers' clocks ("-c now"): the clocks are
// read through the cluster API client, the local server's clock is the
// reference, and every server gets the difference between the reference and
// its own clock.

#include "alttrace/alttrace_srvtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The servers whose clock the last reading did not get, with the client's
// reason for each, in configuration order.
std::vector<apicl_server_detail> failed_servers()
{
    std::vector<apicl_server_detail> failed;
    int n = apicl_get_server_details(nullptr, 0);
    if (n <= 0)
        return failed;
    std::vector<apicl_server_detail> details(static_cast<size_t>(n));
    n = std::min(n, apicl_get_server_details(details.data(), n));
    for (int i = 0; i < n; ++i)
        if (details[static_cast<size_t>(i)].result != APICL_OK)
            failed.push_back(details[static_cast<size_t>(i)]);
    return failed;
}

// The trace log names the key's problem, or every server whose clock was not
// read and why: the failure line above it names only the asking host.
void log_reading_failures(int ret)
{
    if (ret == APICL_ERR_KEY)
        ALT_LOG_AS(READING_LOG, VEKLOG_ERROR, "%s", apicl_last_failure_reason());
    for (const apicl_server_detail &d : failed_servers())
        ALT_LOG_AS(READING_LOG, VEKLOG_ERROR, "server %s (%s) failed(0x%08x): %s", d.name, d.address,
                   static_cast<unsigned>(d.result), d.reason);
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
            ALT_INFO("SRVTIME: %.*s (%.*s)", field_len(rec.srvtime, sizeof rec.srvtime), rec.srvtime,
                     field_len(rec.srvname, sizeof rec.srvname), rec.srvname);
        }
    }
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
            ALT_ERROR(" %.*s", field_len(srvtimes[i].srvname, sizeof srvtimes[i].srvname), srvtimes[i].srvname);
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
