// The sorted alert list: order detection, the sort method table with its six
// comparisons, building, sorting and releasing the list.
//
// Ordering has one property that administrators rely on when they turn a
// timeline around: raw alerts of a known direction sorted the other way come
// out exactly reversed, equal times included, and sorted the same way keep
// their order. The four rows for a known direction get it from their
// tie-break on the raw position, which makes them total orders, so any
// in-place sort gives the same result.

#include "alttrace/altio_sort.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "alttrace/altio_alert.h"
#include "alttrace/altio_correct.h"
#include "alttrace/alttrace_log.h"
#include "vektime/vektime.h"

namespace {

// Orders two texts by their bytes taken as unsigned characters; a text that
// ends first is the smaller. A missing text counts as empty.
int altio_compare_text(const char *a, const char *b)
{
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

int compare_desc_data_asc_sort(const sorted_alert *a, const sorted_alert *b)
{
    int c = altio_compare_text(a->corrected_time, b->corrected_time);
    return c != 0 ? c : b->index - a->index;
}

int compare_desc_data_desc_sort(const sorted_alert *a, const sorted_alert *b)
{
    int c = altio_compare_text(b->corrected_time, a->corrected_time);
    return c != 0 ? c : a->index - b->index;
}

int compare_asc_data_asc_sort(const sorted_alert *a, const sorted_alert *b)
{
    int c = altio_compare_text(a->corrected_time, b->corrected_time);
    return c != 0 ? c : a->index - b->index;
}

int compare_asc_data_desc_sort(const sorted_alert *a, const sorted_alert *b)
{
    int c = altio_compare_text(b->corrected_time, a->corrected_time);
    return c != 0 ? c : b->index - a->index;
}

int compare_asc_usort(const sorted_alert *a, const sorted_alert *b)
{
    return altio_compare_text(a->corrected_time, b->corrected_time);
}

int compare_desc_usort(const sorted_alert *a, const sorted_alert *b)
{
    return altio_compare_text(b->corrected_time, a->corrected_time);
}

constexpr std::array<const char *, 3> sort_method_names = {"off", "asc", "desc"};
constexpr std::array<const char *, 4> data_type_names = {"any", "asc", "desc", "unknown"};

// Order detection looks at no more records than this, whatever the count.
constexpr int32_t DATA_TYPE_SAMPLE = 100;

}  // namespace

const std::array<altio_sort_method, 6> altio_sort_methods = {{
    {"desc-data-asc-sort", ALTIO_DATA_DESC, ALTIO_SORT_ASC, compare_desc_data_asc_sort},
    {"desc-data-desc-sort", ALTIO_DATA_DESC, ALTIO_SORT_DESC, compare_desc_data_desc_sort},
    {"asc-data-asc-sort", ALTIO_DATA_ASC, ALTIO_SORT_ASC, compare_asc_data_asc_sort},
    {"asc-data-desc-sort", ALTIO_DATA_ASC, ALTIO_SORT_DESC, compare_asc_data_desc_sort},
    {"asc-usort", ALTIO_DATA_ANY, ALTIO_SORT_ASC, compare_asc_usort},
    {"desc-usort", ALTIO_DATA_ANY, ALTIO_SORT_DESC, compare_desc_usort},
}};

const char *altio_get_sort_method_name(int32_t id)
{
    if (id < 0 || static_cast<size_t>(id) >= sort_method_names.size())
        return nullptr;
    return sort_method_names[static_cast<size_t>(id)];
}

const char *altio_get_data_type_name(int32_t id)
{
    if (id < 0 || static_cast<size_t>(id) >= data_type_names.size())
        return "";
    return data_type_names[static_cast<size_t>(id)];
}

int altio_is_sort_method(const char *text)
{
    if (text == nullptr)
        return 0;
    for (const char *name : sort_method_names)
        if (altio_equal_nocase(name, text))
            return 1;
    for (const auto &row : altio_sort_methods)
        if (altio_equal_nocase(row.full_name, text))
            return 1;
    return 0;
}

void altio_print_sort_methods(FILE *stream)
{
    if (stream == nullptr)
        return;
    fprintf(stream, "[Name]\n");
    for (const char *name : sort_method_names)
        fprintf(stream, "%s\n", name);
    fprintf(stream, "[Full name]\n");
    for (const auto &row : altio_sort_methods)
        fprintf(stream, "%s\n", row.full_name);
}

altio_compare_func altio_get_compare_func(const char *full_name, int32_t data_type,
                                          int32_t sort_method)
{
    const altio_sort_method *found = nullptr;
    if (full_name != nullptr) {
        // The full name decides the direction too: the sort method only
        // decided that sorting takes place.
        for (const auto &row : altio_sort_methods) {
            if (altio_equal_nocase(row.full_name, full_name)) {
                found = &row;
                break;
            }
        }
    } else {
        if (data_type == ALTIO_DATA_UNKNOWN)
            data_type = ALTIO_DATA_ANY;
        for (const auto &row : altio_sort_methods) {
            if (row.data_type == data_type && row.sort_method == sort_method) {
                found = &row;
                break;
            }
        }
    }
    if (found == nullptr)
        return nullptr;
    ALT_INFO("sort method full name: %s", found->full_name);
    return found->compare;
}

int32_t altio_get_data_type(const alert_record *alerts, int32_t count, int from_alertlog)
{
    ALT_START();
    if (from_alertlog) {
        // The alert log always delivers its page newest first.
        ALT_INFO("data type: %s(%d) [alertlog]", altio_get_data_type_name(ALTIO_DATA_DESC),
                 ALTIO_DATA_DESC);
        ALT_END_INT(ALTIO_DATA_DESC);
        return ALTIO_DATA_DESC;
    }

    int32_t asc = 0;
    int32_t eq = 0;
    int32_t desc = 0;
    int32_t type = ALTIO_DATA_UNKNOWN;
    if (alerts != nullptr && count >= 2) {
        char prev[VEKTIME_STR_SIZE] = {};
        bool have_prev = false;
        int32_t limit = std::min(count, DATA_TYPE_SAMPLE);
        for (int32_t i = 0; i < limit; ++i) {
            const char *raw_time = alerts[i].raw_time;
            int ret = vektime_check_str(raw_time);
            if (ret != 0) {
                // Bounded: a record's time field is not trusted to end in a NUL.
                ALT_WARN("invalid timeformat[%.*s](%d) ignore.",
                         static_cast<int>(sizeof alerts[i].raw_time), raw_time, ret);
                continue;
            }
            if (have_prev) {
                int c = strncmp(prev, raw_time, sizeof alerts[i].raw_time);
                if (c < 0)
                    ++asc;
                else if (c == 0)
                    ++eq;
                else
                    ++desc;
            }
            size_t len = 0;
            while (len < static_cast<size_t>(VEKTIME_STR_LEN) && raw_time[len] != '\0')
                ++len;
            memcpy(prev, raw_time, len);
            prev[len] = '\0';
            have_prev = true;
        }

        int32_t steps = asc + eq + desc;
        if (asc == steps)
            type = ALTIO_DATA_ASC;
        else if (desc == steps)
            type = ALTIO_DATA_DESC;
        else if (asc == 0 && desc > 0)
            type = ALTIO_DATA_DESC;
        else if (asc > 0 && desc == 0)
            type = ALTIO_DATA_ASC;
        else
            type = ALTIO_DATA_UNKNOWN;
    }
    ALT_INFO("data type: %s(%d) [fromfile asc: %d, eq: %d, desc: %d]", altio_get_data_type_name(type),
             type, asc, eq, desc);
    ALT_END_INT(type);
    return type;
}

void altio_sorted_alerts_free(sorted_alert *list, int32_t count)
{
    if (list == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i) {
        free(list[i].corrected_time);
        list[i].corrected_time = nullptr;
    }
    free(list);
}

sorted_alert *altio_sorted_alerts_get(alert_record *alerts, int32_t count, const server_names *names,
                                      const time_correction_values *values, int32_t data_type,
                                      int32_t sort_method, const char *full_name)
{
    ALT_START();
    if (alerts == nullptr || names == nullptr) {
        ALT_END_PTR(nullptr);
        return nullptr;
    }
    if (count < 0) {
        ALT_ERROR("invalid count(%d)", count);
        ALT_END_PTR(nullptr);
        return nullptr;
    }

    // One entry at least, so that an empty list is a real allocation rather
    // than whatever malloc(0) gives.
    size_t entries = count > 0 ? static_cast<size_t>(count) : 1;
    size_t size = entries * sizeof(sorted_alert);
    auto *list = static_cast<sorted_alert *>(malloc(size));
    if (list == nullptr) {
        ALT_ERROR("malloc(%zd(%d, %zd)) failed(%d)", size, count, sizeof(sorted_alert), errno);
        ALT_END_PTR(nullptr);
        return nullptr;
    }
    for (size_t i = 0; i < entries; ++i)
        list[i] = sorted_alert{0, 0, nullptr, nullptr};

    int ret = altio_time_correct_alerts(alerts, list, count, names, values);
    if (ret != 0) {
        ALT_ERROR("altio_time_correct_alerts() failed(%d)", ret);
        altio_sorted_alerts_free(list, count);
        ALT_END_PTR(nullptr);
        return nullptr;
    }

    if (sort_method == ALTIO_SORT_ASC || sort_method == ALTIO_SORT_DESC) {
        altio_compare_func compare = altio_get_compare_func(full_name, data_type, sort_method);
        if (compare == nullptr) {
            // Option parsing and order detection never get here. The user asked
            // for a direction, so it is kept, with equal times in no
            // particular order as for input of unknown order.
            ALT_WARN("no sort method for full name(%s), data type(%d), sort method(%d). default to %s",
                     full_name != nullptr ? full_name : "none", data_type, sort_method,
                     sort_method == ALTIO_SORT_ASC ? "asc-usort" : "desc-usort");
            compare = altio_get_compare_func(nullptr, ALTIO_DATA_ANY, sort_method);
        }
        std::sort(list, list + count, [compare](const sorted_alert &a, const sorted_alert &b) {
            return compare(&a, &b) < 0;
        });
    } else if (sort_method != ALTIO_SORT_OFF) {
        ALT_WARN("unknown sort method(%d). default to ALTIO_SORT_OFF method", sort_method);
    }

    ALT_END_PTR(list);
    return list;
}
