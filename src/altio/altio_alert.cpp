// Alert records, the server list and the paging of alerts out of the alert
// log library with bounded retries.

#include "altio/altio_alert.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "base/base.h"
#include "pfspec/pfspec.h"

server_names *server_names_create()
{
    size_t size = sizeof(server_names);
    auto *list = static_cast<server_names *>(malloc(size));
    if (list == nullptr) {
        ALT_ERROR("malloc(%zd) failed(%d)", size, errno);
        return nullptr;
    }
    list->count = 0;
    list->names = nullptr;
    return list;
}

void server_names_free(server_names *names)
{
    if (names == nullptr)
        return;
    if (names->names != nullptr) {
        for (int32_t i = 0; i < names->count; ++i) {
            ALT_DETAIL("free(names[%d]) starting...", i);
            free(names->names[i]);
            names->names[i] = nullptr;
        }
        ALT_DETAIL("free(names) starting...");
        free(names->names);
        names->names = nullptr;
    }
    ALT_DETAIL("free(target) starting...");
    free(names);
}

int server_names_get_index(char *const *names, int32_t count, const char *name)
{
    if (names == nullptr || name == nullptr)
        return -1;
    for (int32_t i = 0; i < count; ++i)
        if (names[i] != nullptr && base_equal_nocase(names[i], name))
            return i;
    return -1;
}

alert_record *altio_raw_alerts_get(int32_t max_alert_count, int32_t *count, int32_t retry_count,
                                   int32_t retry_interval)
{
    ALT_TRACE();
    if (retry_count < 0 || retry_interval < 0)
        ALT_RETURN(nullptr);
    // Pages are counted in units of the page size, and the library writes
    // page-size records: nothing sensible can be asked for with less than one.
    if (max_alert_count < 1) {
        ALT_ERROR("invalid max_alert_count(%d)", max_alert_count);
        ALT_RETURN(nullptr);
    }
    // size_t arithmetic: a configured maximum in the millions must never wrap
    // around as an int product would.
    size_t records = static_cast<size_t>(max_alert_count);
    if (records > SIZE_MAX / sizeof(alert_record)) {
        ALT_ERROR("invalid max_alert_count(%d)", max_alert_count);
        ALT_RETURN(nullptr);
    }
    size_t size = records * sizeof(alert_record);
    // calloc hands over fresh zero pages for the first attempt without
    // writing them, which matters for pages of a million records; later
    // attempts zero the buffer themselves. The platform backs such a buffer
    // with huge pages where it can, since its page faults outweigh the copying.
    auto *buffer = static_cast<alert_record *>(pfspec_calloc_large(records, sizeof(alert_record)));
    if (buffer == nullptr) {
        int err = errno;
        ALT_ERROR("malloc(%zd) failed(%d)", size, err);
        alttrace_reason("no memory for %d alerts (%zu bytes); give a smaller -m", max_alert_count, size);
        ALT_RETURN(nullptr);
    }

    // Attempts are counted in 64 bits: a retry count of INT32_MAX has
    // INT32_MAX + 1 attempts.
    const int64_t attempts = static_cast<int64_t>(retry_count) + 1;
    int ret = 0;
    for (int64_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            memset(buffer, 0, size);
        int page = 0;
        int delivered = max_alert_count;
        ret = get_alert_by_count(max_alert_count, &delivered, &page, buffer);
        if (ret >= 0) {
            if (count != nullptr)
                *count = delivered;
            int64_t pages = (static_cast<int64_t>(ret) + max_alert_count - 1) / max_alert_count;
            ALT_INFO("altnum_eachpage: %d(actual:%d), curpage: %d(actual: %d), altnum: %d, pagenum: %d",
                     max_alert_count, delivered, 0, page, ret, static_cast<int>(pages));
            ALT_RETURN(buffer);
        }
        ALT_WARN("get_alert_by_count() failed(%d) retrying...(%lld/%lld)", ret,
                 static_cast<long long>(attempt), static_cast<long long>(attempts));
        pfspec_sleep_ms(retry_interval);
    }

    ALT_ERROR("get_alert_by_count() failed(%d) retry over", ret);
    alttrace_reason("the alert log could not be read in %lld attempt%s (%s); see whether the alert service "
                    "is writing it or the file is damaged",
                    static_cast<long long>(attempts), attempts == 1 ? "" : "s", alert_log_last_failure());
    free(buffer);
    ALT_RETURN(nullptr);
}
