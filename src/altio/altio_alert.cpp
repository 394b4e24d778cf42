// Alert records, the server list and the paging of alerts out of the alert
// log library with bounded retries.

#include "altio/altio_alert.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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

namespace {

// Records taken from the library per piece: small enough to stay in the
// cache, large enough that handing them over costs nothing.
constexpr int32_t PIECE_RECORDS = 512;

// The store that the pieces of a read go to, and what the alerts' numbers
// told: whether each fell below the one before, as the newest-first order
// of the alert log promises.
struct raw_alerts_take {
    altio_store *store;
    bool no_memory;
    bool falling;
    int32_t last_number;
};

int raw_alerts_take_piece(void *context, const alert_record *records, int count)
{
    auto *take = static_cast<raw_alerts_take *>(context);
    for (int i = 0; i < count; ++i) {
        if (!take->store->add(records[i])) {
            take->no_memory = true;
            return 1;
        }
        if (take->store->count() > 1 && records[i].number >= take->last_number)
            take->falling = false;
        take->last_number = records[i].number;
    }
    return 0;
}

}  // namespace

altio_store *altio_raw_alerts_get(int32_t max_alert_count, int32_t *count, int32_t retry_count,
                                  int32_t retry_interval)
{
    ALT_TRACE();
    if (retry_count < 0 || retry_interval < 0)
        ALT_RETURN(nullptr);
    // Pages are counted in units of the page size: nothing sensible can be
    // asked for with less than one.
    if (max_alert_count < 1) {
        ALT_ERROR("invalid max_alert_count(%d)", max_alert_count);
        ALT_RETURN(nullptr);
    }
    std::unique_ptr<altio_store> store(new (std::nothrow) altio_store);
    if (!store) {
        ALT_ERROR("malloc(%zd) failed(%d)", sizeof(altio_store), errno);
        ALT_RETURN(nullptr);
    }

    // Attempts are counted in 64 bits: a retry count of INT32_MAX has
    // INT32_MAX + 1 attempts.
    const int64_t attempts = static_cast<int64_t>(retry_count) + 1;
    int ret = 0;
    for (int64_t attempt = 0; attempt < attempts; ++attempt) {
        // What a failed attempt handed over never mixes with a later one.
        store->clear();
        int page = 0;
        int delivered = max_alert_count;
        raw_alerts_take take{store.get(), false, true, 0};
        ret = get_alert_pages(max_alert_count, PIECE_RECORDS, &delivered, &page, raw_alerts_take_piece, &take);
        if (take.no_memory) {
            size_t size = store->bytes();
            ALT_ERROR("malloc(%zd) failed(%d)", size, ENOMEM);
            alttrace_reason("no memory for %d alerts (%d read, %zu bytes); give a smaller -m", max_alert_count,
                            store->count(), size);
            ALT_RETURN(nullptr);
        }
        if (ret >= 0) {
            if (count != nullptr)
                *count = delivered;
            // The order in which the servers raised their alerts decides which
            // of two instants a time of a repeated hour names.
            if (take.falling)
                store->order = altio_order::newest_first;
            else
                ALT_WARN("alert numbers not falling: the order the alerts were raised in is not known");
            int64_t pages = (static_cast<int64_t>(ret) + max_alert_count - 1) / max_alert_count;
            ALT_INFO("altnum_eachpage: %d(actual:%d), curpage: %d(actual: %d), altnum: %d, pagenum: %d",
                     max_alert_count, delivered, 0, page, ret, static_cast<int>(pages));
            ALT_RETURN(store.release());
        }
        ALT_WARN("get_alert_by_count() failed(%d) retrying...(%lld/%lld)", ret,
                 static_cast<long long>(attempt), static_cast<long long>(attempts));
        pfspec_sleep_ms(retry_interval);
    }

    ALT_ERROR("get_alert_by_count() failed(%d) retry over", ret);
    alttrace_reason("the alert log could not be read in %lld attempt%s (%s); see whether the alert service "
                    "is writing it or the file is damaged",
                    static_cast<long long>(attempts), attempts == 1 ? "" : "s", alert_log_last_failure());
    ALT_RETURN(nullptr);
}
