// The sorted alert list: order detection, the sort method table with its six
// comparisons, building, sorting and releasing the list.
//
// Ordering has one property that administrators rely on when they turn a
// timeline around: raw alerts of a known direction sorted the other way come
// out exactly reversed, equal times included, and sorted the same way keep
// their order. The four rows for a known direction get it from their
// tie-break on the raw position, which makes them total orders, so any
// in-place sort gives the same result.

#include "altio/altio_sort.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "altio/altio_alert.h"
#include "altio/altio_correct.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "altshared/alttrace_values.h"
#include "base/base.h"
#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

namespace {

// Orders two texts by their bytes taken as unsigned characters; a text that
// ends first is the smaller. A missing text counts as empty.
int altio_compare_text(const char *a, const char *b)
{
    return strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

// Orders two entries by their times: by the numbers they are ordered by
// (altio_alert::ms, none before any), which order as the texts do where the
// texts are wall-clock times and by instant where the zones were converted;
// by the texts when neither has a number.
int altio_compare_times(const sorted_alert *a, const sorted_alert *b)
{
    int64_t x = a->alert != nullptr ? a->alert->ms : ALTIO_NO_TIME;
    int64_t y = b->alert != nullptr ? b->alert->ms : ALTIO_NO_TIME;
    if (x != y)
        return x < y ? -1 : 1;
    if (x != ALTIO_NO_TIME)
        return 0;
    return altio_compare_text(a->corrected_time, b->corrected_time);
}

int compare_desc_data_asc_sort(const sorted_alert *a, const sorted_alert *b)
{
    int c = altio_compare_times(a, b);
    return c != 0 ? c : b->index - a->index;
}

int compare_desc_data_desc_sort(const sorted_alert *a, const sorted_alert *b)
{
    int c = altio_compare_times(b, a);
    return c != 0 ? c : a->index - b->index;
}

int compare_asc_data_asc_sort(const sorted_alert *a, const sorted_alert *b)
{
    int c = altio_compare_times(a, b);
    return c != 0 ? c : a->index - b->index;
}

int compare_asc_data_desc_sort(const sorted_alert *a, const sorted_alert *b)
{
    int c = altio_compare_times(b, a);
    return c != 0 ? c : b->index - a->index;
}

int compare_asc_usort(const sorted_alert *a, const sorted_alert *b)
{
    return altio_compare_times(a, b);
}

int compare_desc_usort(const sorted_alert *a, const sorted_alert *b)
{
    return altio_compare_times(b, a);
}

constexpr std::array<const char *, 3> sort_method_names = {"off", "asc", "desc"};
constexpr std::array<const char *, 4> data_type_names = {"any", "asc", "desc", "unknown"};

// Order detection looks at no more records than this, whatever the count.
constexpr int32_t DATA_TYPE_SAMPLE = 100;

// How each comparison orders, so that the list can be sorted on keys that
// compare the same way: the direction of the times, and the tie-break on
// index (1 the smaller index first, -1 the larger first, 0 none).
struct altio_compare_shape {
    altio_compare_func compare;
    bool descending;
    int tie;
};
constexpr altio_compare_shape altio_compare_shapes[] = {
    {compare_desc_data_asc_sort, false, -1}, {compare_desc_data_desc_sort, true, 1},
    {compare_asc_data_asc_sort, false, 1},   {compare_asc_data_desc_sort, true, -1},
    {compare_asc_usort, false, 0},           {compare_desc_usort, true, 0},
};

// An entry's time as a key, compared word by word as unsigned numbers: the
// number it is ordered by (altio_alert::ms) with its sign bit flipped, so
// that no time comes first; or, for a list with an entry that has a time
// text but no number, the text as three big-endian words of its first 24
// bytes, padded with zeros, which compare as strcmp compares the texts. pos
// is the entry's place in the list before sorting.
struct altio_sort_key {
    uint64_t word[3];
    int32_t index;
    int32_t pos;
};
constexpr size_t ALTIO_KEY_BYTES = sizeof(altio_sort_key::word);

// Whether an entry's time is its number alone: it has one, or it is skipped
// with the marker time, which comes before every time as no number does.
bool altio_number_keyed(const sorted_alert &entry)
{
    return entry.alert != nullptr && (entry.alert->ms != ALTIO_NO_TIME || entry.skip != 0);
}

// Fills key from entry, by number or by text; false when the text is too
// long to be a key, which no time string is.
bool altio_make_key(const sorted_alert &entry, int32_t pos, bool by_number, altio_sort_key *key)
{
    key->index = entry.index;
    key->pos = pos;
    if (by_number) {
        key->word[0] = static_cast<uint64_t>(entry.alert->ms) ^ (uint64_t{1} << 63);
        key->word[1] = 0;
        key->word[2] = 0;
        return true;
    }
    unsigned char bytes[ALTIO_KEY_BYTES] = {};
    const char *text = entry.corrected_time != nullptr ? entry.corrected_time : "";
    size_t len = strnlen(text, ALTIO_KEY_BYTES);
    if (len == ALTIO_KEY_BYTES)
        return false;
    memcpy(bytes, text, len);
    for (size_t w = 0; w < 3; ++w) {
        uint64_t v = 0;
        for (size_t b = 0; b < 8; ++b)
            v = (v << 8) | bytes[w * 8 + b];
        key->word[w] = v;
    }
    return true;
}

// The comparison of shape on keys, as a "goes first" predicate: a goes
// before b exactly when shape's comparison of their entries is negative.
struct altio_key_before {
    bool descending;
    int tie;
    bool operator()(const altio_sort_key &a, const altio_sort_key &b) const
    {
        for (size_t w = 0; w < 3; ++w) {
            if (a.word[w] != b.word[w])
                return (a.word[w] < b.word[w]) != descending;
        }
        if (tie > 0)
            return a.index < b.index;
        if (tie < 0)
            return b.index < a.index;
        return false;
    }
};

// Puts list in the order of keys: entry i becomes the one that was at
// keys[i].pos. The entries are gathered in key order into the keys' own
// memory and copied back in one pass: the gathering reads entries that do not
// depend on one another, which a million entries spread over tens of
// megabytes need far more than following the permutation's cycles, where each
// step waits for the last. An entry is smaller than a key, so entry i ends
// before key i + 1 begins, and no key is overwritten before it is read.
void altio_apply_order(sorted_alert *list, altio_sort_key *keys, int32_t count)
{
    static_assert(sizeof(sorted_alert) <= sizeof(altio_sort_key));
    auto *gathered = reinterpret_cast<unsigned char *>(keys);
    for (int32_t i = 0; i < count; ++i) {
        int32_t from = keys[i].pos;
        memcpy(gathered + static_cast<size_t>(i) * sizeof(sorted_alert), &list[from], sizeof(sorted_alert));
    }
    memcpy(static_cast<void *>(list), gathered, static_cast<size_t>(count) * sizeof(sorted_alert));
}

// Sorts the list in place by compare. A list that is already in strict order
// is left as it is, and one in strictly reverse order (the alert log delivers
// newest first) is reversed, each in one pass: with no two entries comparing
// equal there is only one sorted order. Any other list goes to the general
// sort. The result is that of std::sort with compare to the byte, equal times
// of the rows without a tie-break included: where keys can be made, the same
// std::sort runs on keys that compare exactly as the entries do, which takes
// the same steps, and the order found is then applied to the list; the keys
// spare the sort a call and two pointer chases per comparison.
//
// Sorted by instant (the zones converted), equal instants of a list of
// unknown order keep their order in the list: ties_in_order gives the rows
// without a tie-break the smaller index first. The keys compare by number
// where every entry has one, which no text then needs to be read for.
void altio_sort_list(sorted_alert *list, int32_t count, altio_compare_func compare, bool ties_in_order)
{
    if (count < 2)
        return;
    const altio_compare_shape *shape = nullptr;
    for (const auto &row : altio_compare_shapes)
        if (row.compare == compare)
            shape = &row;
    base_heap_ptr<altio_sort_key[]> keys(
        shape != nullptr ? static_cast<altio_sort_key *>(
                               pfspec_calloc_large(static_cast<size_t>(count), sizeof(altio_sort_key)))
                         : nullptr);
    bool by_number = true;
    for (int32_t i = 0; i < count && by_number; ++i)
        by_number = altio_number_keyed(list[i]);
    for (int32_t i = 0; keys && i < count; ++i)
        if (!altio_make_key(list[i], i, by_number, &keys[static_cast<size_t>(i)]))
            keys.reset();
    // Stable on the list's order: a row without a tie-break takes the
    // smaller index first.
    const bool stable = ties_in_order && shape != nullptr && shape->tie == 0;

    if (!keys) {
        bool ascending = true;
        bool descending = true;
        for (int32_t i = 1; i < count && (ascending || descending); ++i) {
            int c = compare(&list[i - 1], &list[i]);
            ascending = ascending && c < 0;
            descending = descending && c > 0;
        }
        if (descending)
            std::reverse(list, list + count);
        else if (stable)
            std::stable_sort(list, list + count, [compare](const sorted_alert &a, const sorted_alert &b) {
                return compare(&a, &b) < 0;
            });
        else if (!ascending)
            std::sort(list, list + count, [compare](const sorted_alert &a, const sorted_alert &b) {
                return compare(&a, &b) < 0;
            });
        return;
    }

    const altio_key_before before{shape->descending, stable ? 1 : shape->tie};
    altio_sort_key *k = keys.get();
    bool ascending = true;
    bool descending = true;
    for (int32_t i = 1; i < count && (ascending || descending); ++i) {
        ascending = ascending && before(k[i - 1], k[i]);
        descending = descending && before(k[i], k[i - 1]);
    }
    if (ascending)
        return;
    if (descending) {
        std::reverse(list, list + count);
        return;
    }
    std::sort(k, k + count, before);
    altio_apply_order(list, k, count);
}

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
        if (base_equal_nocase(name, text))
            return 1;
    for (const auto &row : altio_sort_methods)
        if (base_equal_nocase(row.full_name, text))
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
            if (base_equal_nocase(row.full_name, full_name)) {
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

int32_t altio_get_data_type(const altio_alert *alerts, int32_t count, int from_alertlog)
{
    ALT_TRACE();
    if (from_alertlog) {
        // The alert log always delivers its page newest first.
        ALT_INFO("data type: %s(%d) [alertlog]", altio_get_data_type_name(ALTIO_DATA_DESC),
                 ALTIO_DATA_DESC);
        ALT_RETURN(ALTIO_DATA_DESC);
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
            const char *raw_time = alerts[i].raw_time();
            int ret = vektime_check_str(raw_time);
            if (ret != 0) {
                // Bounded: a record's time field is not trusted to end in a NUL.
                ALT_WARN("invalid timeformat[%.*s](%d) ignore.",
                         static_cast<int>(sizeof alert_record::raw_time), raw_time, ret);
                continue;
            }
            if (have_prev) {
                int c = strncmp(prev, raw_time, sizeof alert_record::raw_time);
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
    ALT_RETURN(type);
}

void altio_sorted_alerts_free(sorted_alert *list, int32_t count)
{
    // The corrected times live beside the alerts in their store.
    (void)count;
    free(list);
}

sorted_alert *altio_sorted_alerts_get(altio_alert *alerts, int32_t count, const server_names *names,
                                      const time_correction_values *values, int32_t data_type,
                                      int32_t sort_method, const char *full_name, altio_order order)
{
    ALT_TRACE();
    if (alerts == nullptr || names == nullptr) {
        ALT_RETURN(nullptr);
    }
    if (count < 0) {
        ALT_ERROR("invalid count(%d)", count);
        ALT_RETURN(nullptr);
    }

    // One entry at least, so that an empty list is a real allocation rather
    // than whatever malloc(0) gives. Every field starts zero or null: the
    // block comes zero-filled, as calloc gives it, from the platform's
    // allocation for large arrays.
    size_t entries = count > 0 ? static_cast<size_t>(count) : 1;
    size_t size = entries * sizeof(sorted_alert);
    auto *list = static_cast<sorted_alert *>(pfspec_calloc_large(entries, sizeof(sorted_alert)));
    if (list == nullptr) {
        ALT_ERROR("malloc(%zd(%d, %zd)) failed(%d)", size, count, sizeof(sorted_alert), errno);
        alttrace_reason("no memory to sort %d alerts (%zu bytes); give a smaller -m", count, size);
        ALT_RETURN(nullptr);
    }

    int ret = altio_time_correct_alerts(alerts, list, count, names, values, order);
    if (ret != 0) {
        ALT_ERROR("altio_time_correct_alerts() failed(%d)", ret);
        altio_sorted_alerts_free(list, count);
        ALT_RETURN(nullptr);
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
        altio_sort_list(list, count, compare, values != nullptr && values->convert_to != nullptr);
    } else if (sort_method != ALTIO_SORT_OFF) {
        ALT_WARN("unknown sort method(%d). default to ALTIO_SORT_OFF method", sort_method);
    }

    ALT_RETURN(list);
}
