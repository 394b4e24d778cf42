// Test support for the writers: a sorted alert list built from a table of
// entries, as the sorted alert list hands it to a writer, and the capture of
// what a writer writes. Header-only; for the tests that link the command's
// code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_format.h"
#include "altio/altio_sorted_alert.h"
#include "altio/altio_store.h"

namespace vektest {

struct Entry {
    const char *server;
    const char *type;
    const char *module;
    const char *event_id;
    const char *raw_time;
    const char *corrected_time;
    const char *message;
    int skip;
};

struct StoreFree {
    void operator()(altio_store *store) const { altio_store_free(store); }
};
using StorePtr = std::unique_ptr<altio_store, StoreFree>;

// The alerts of a store as records, numbered by their position, for
// comparison with records.
inline std::vector<alert_record> records_of(const altio_store *store)
{
    std::vector<alert_record> records(store != nullptr ? static_cast<size_t>(store->count()) : 0);
    for (size_t i = 0; i < records.size(); ++i)
        store->to_record(static_cast<int32_t>(i), &records[i]);
    return records;
}

// A store holding the alerts of records.
inline StorePtr store_of(const std::vector<alert_record> &records)
{
    StorePtr store(new altio_store);
    for (const alert_record &r : records)
        store->add(r);
    return store;
}

// Everything fn writes to a memory stream, with fn's result in *result.
// Windows has no memory stream: a temporary file stands in there.
inline std::string capture_stream(const std::function<int(FILE *)> &fn, int *result = nullptr)
{
#ifdef _WIN32
    FILE *stream = tmpfile();
    if (stream == nullptr)
        return "<tmpfile failed>";
    int ret = fn(stream);
    std::string out;
    if (fflush(stream) == 0 && fseek(stream, 0, SEEK_SET) == 0) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, stream)) > 0;)
            out.append(buf, n);
    }
    fclose(stream);
#else
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    if (stream == nullptr)
        return "<open_memstream failed>";
    int ret = fn(stream);
    fclose(stream);
    std::string out(data, size);
    free(data);
#endif
    if (result != nullptr)
        *result = ret;
    return out;
}

// Records, entries and a server list built from a table of entries.
class AlertList {
public:
    AlertList(const std::vector<const char *> &servers, const std::vector<Entry> &entries)
        : names_(servers.begin(), servers.end()), records_(entries.size()), times_(entries.size())
    {
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry &e = entries[i];
            alert_record &r = records_[i];
            r = alert_record{};
            snprintf(r.server_name, sizeof r.server_name, "%s", e.server);
            snprintf(r.type, sizeof r.type, "%s", e.type);
            snprintf(r.module_name, sizeof r.module_name, "%s", e.module);
            snprintf(r.event_id, sizeof r.event_id, "%s", e.event_id);
            snprintf(r.raw_time, sizeof r.raw_time, "%s", e.raw_time);
            snprintf(r.message, sizeof r.message, "%s", e.message);
            times_[i] = e.corrected_time;
            store_.add(r);
        }
        for (size_t i = 0; i < entries.size(); ++i)
            list_.push_back({static_cast<int32_t>(i), entries[i].skip, times_[i].data(), &store_.alerts()[i]});
        for (auto &n : names_)
            name_ptrs_.push_back(n.data());
        list_names_.count = static_cast<int32_t>(name_ptrs_.size());
        list_names_.names = name_ptrs_.empty() ? nullptr : name_ptrs_.data();
    }

    sorted_alert *list() { return list_.empty() ? nullptr : list_.data(); }
    int32_t count() const { return static_cast<int32_t>(list_.size()); }
    const server_names *names() const { return &list_names_; }
    // Alert i as it stands in the store now, writers' changes included.
    alert_record record(size_t i) const
    {
        alert_record r{};
        store_.to_record(static_cast<int32_t>(i), &r);
        return r;
    }

    // What a writer of the registry writes for this list.
    std::string write(output_func func, int32_t width, int *result = nullptr)
    {
        return capture_stream(
            [&](FILE *stream) { return func(stream, list(), count(), names(), width, nullptr, nullptr, nullptr); }, result);
    }

private:
    std::vector<std::string> names_;
    std::vector<char *> name_ptrs_;
    std::vector<alert_record> records_;
    altio_store store_;
    std::vector<std::string> times_;
    std::vector<sorted_alert> list_;
    server_names list_names_{};
};

} // namespace vektest
