// Correction values: the per-server offsets typed with -c, the zone names from
// --timezone or the configuration, and the "[Time correction]" summary.

#include "alttrace/alttrace_tcv.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "altio/altio_alert.h"
#include "altio/altio_escape.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "base/base.h"
#include "pfspec/pfspec.h"

namespace {

using owned_text = base_heap_ptr<char>;

// Separators of the -c list and of the zone list; runs of them count as one.
constexpr const char *TCV_VALUE_SEPARATORS = ":|, ";
// Commas and colons do not split here, unlike in the value list, so a POSIX rule such as
// EST5EDT,M3.2.0,M11.1.0 stays one item.
constexpr const char *TCV_TZNAME_SEPARATORS = "#| ";
// The item of a -c list that stands for a server whose clock is measured.
constexpr const char *TCV_MEASURED_WORD = "now";
// The item of a zone list that stands for the zone the command started in.
constexpr const char *TCV_COMMAND_ZONE_WORD = "local";

// Whether text begins with the len bytes of word, letter case aside.
bool tcv_starts_nocase(const char *text, const char *word, size_t len)
{
    // The test for the terminator keeps a text shorter than the word from being read past its end:
    // "no" against "now" stops at i = 2.
    for (size_t i = 0; i < len; ++i)
        if (text[i] == '\0' || base_ascii_lower(text[i]) != base_ascii_lower(word[i]))
            return false;
    return true;
}

// A zone list's item as it is stored: null for "local", the zone the
// command started in, which is the zone of a server without one.
char *tcv_zone_copy(const char *token, bool *failed)
{
    *failed = false;
    if (strcmp(token, TCV_COMMAND_ZONE_WORD) == 0)
        return nullptr;
    // A null result alone is ambiguous, since "local" gives null too; failed tells lack of memory
    // apart from it. The copy belongs to whoever stores it.
    char *name = pfspec_strdup(token);
    *failed = name == nullptr;
    return name;
}

// Cuts the next token out of a working copy in place, the way strtok does but
// without hidden state: *cursor moves past the token. Null when none is left.
char *tcv_next_token(char **cursor, const char *separators)
{
    // Leading separators are skipped, so an item cannot be left blank to keep a server's place:
    // "1,,2" gives two tokens, for the first and second server.
    char *p = *cursor + strspn(*cursor, separators);
    if (*p == '\0') {
        *cursor = p;
        return nullptr;
    }
    char *end = p + strcspn(p, separators);
    // At the end of the text the cursor stays on the terminator, so the next call returns null
    // instead of reading beyond the buffer.
    if (*end != '\0')
        *end++ = '\0';
    *cursor = end;
    return p;
}

// Number of decimal digits of a magnitude.
unsigned tcv_digits(uint64_t magnitude)
{
    // Starting at 1 makes zero count as one digit; 1500 is divided three times and gives 4.
    unsigned n = 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        n++;
    }
    return n;
}

// The reason for a -c value that neither reading takes.
void tcv_reason_value(const char *token, int ret_int, int ret_dhms)
{
    switch (ret_dhms) {
    case DHMS_TRAILING_DIGITS:
        alttrace_reason("-c value \"%s\" has digits after its last unit, which would be dropped; "
                        "give them their unit (such as -4m30s); %s",
                        token, ALTTRACE_CORRECTION_FORMS);
        break;
    case DHMS_UNIT_OVERFLOW:
    case DHMS_TOTAL_OVERFLOW:
        alttrace_reason("-c value \"%s\" is beyond about 24 days, the most a correction can be", token);
        break;
    default:
        // The unit reading reported no range error, but the plain-number reading that came first
        // may have, and that is the more useful thing to tell.
        if (ret_int == STR2INT_OVERFLOW || ret_int == STR2INT_UNDERFLOW || ret_int == STR2INT_RANGE)
            alttrace_reason("-c value \"%s\" is beyond about 24 days, the most a correction can be", token);
        else
            alttrace_reason("-c value \"%s\" is not a correction; %s", token, ALTTRACE_CORRECTION_FORMS);
        break;
    }
}

} // namespace

// The n-th item belongs to the n-th server and is tried as "now", then as a plain number of
// milliseconds, then as a value with units. The flags in measured are only set, never cleared, so
// the caller passes one zeroed flag per server; flags set before a later item fails stay set. The
// caller owns the result.
time_correction_values *get_time_correction_values(const char *text, int32_t server_count, uint8_t *measured)
{
    if (text == nullptr || server_count < 1)
        return nullptr;
    time_correction_values *target = time_correction_values_create(server_count);
    if (target == nullptr) {
        ALT_ERROR("time_correction_values_create(%d) failed", server_count);
        return nullptr;
    }
    owned_text work(pfspec_strdup(text));
    if (!work) {
        ALT_ERROR("pfspec_strdup(%s) failed(%d)", text, errno);
        time_correction_values_free(target);
        return nullptr;
    }

    int32_t read = 0;
    char *cursor = work.get();
    for (char *token; (token = tcv_next_token(&cursor, TCV_VALUE_SEPARATORS)) != nullptr; read++) {
        // Tested before anything is stored, so read is a valid index into both values and measured
        // below.
        if (read >= server_count) {
            ALT_ERROR("time correction value too much(max: %d, actual: %d)", server_count, read + 1);
            alttrace_reason("-c has more values than the cluster has servers (%d); %s", server_count,
                            ALTTRACE_CORRECTION_FORMS);
            time_correction_values_free(target);
            return nullptr;
        }
        int32_t value = 0;
        // Without a measured array, "now" gets no special treatment and goes to the number
        // readings like other text.
        if (measured != nullptr && base_equal_nocase(token, TCV_MEASURED_WORD)) {
            measured[read] = 1;
            // The loop's read++ still runs after continue, so a measured server keeps its
            // position: "now,500" stores 0 and 500.
            target->values[read] = 0;
            continue;
        }
        int ret_int = str2int(token, &value);
        if (ret_int != 0) {
            int ret_dhms = get_total_ms_of_dhms(token, &value);
            if (ret_dhms != 0) {
                ALT_ERROR("str2int(ret:%d), get_ms_from_dhms(ret:%d) failed(%s)", ret_int, ret_dhms,
                          token);
                tcv_reason_value(token, ret_int, ret_dhms);
                time_correction_values_free(target);
                return nullptr;
            }
        }
        target->values[read] = value;
    }
    // The count is the number of items typed, which may be below server_count: "0,500" for three
    // servers gives 2, and a text of separators alone gives 0, not null. A caller needing one
    // value per server has to compare.
    target->count = read;
    return target;
}

// Takes either one zone for all servers or exactly values->count of them, so the values must have
// been read first. Entries are replaced as the items are read; a list refused later has already
// changed the earlier ones.
int set_tznames_of_time_correction_values(time_correction_values *values, const char *text)
{
    if (values == nullptr || text == nullptr)
        return TZNAMES_NULL;
    owned_text work(pfspec_strdup(text));
    if (!work) {
        ALT_ERROR("pfspec_strdup(%s) failed(%d)", text, errno);
        return TZNAMES_NOMEM;
    }

    int32_t read = 0;
    char *cursor = work.get();
    char *first = nullptr;
    for (char *token; (token = tcv_next_token(&cursor, TCV_TZNAME_SEPARATORS)) != nullptr; read++) {
        if (read >= values->count) {
            ALT_ERROR("timezone value too much(max: %d, actual: %d)", values->count, read + 1);
            return TZNAMES_BAD_LIST;
        }
        bool failed = false;
        char *name = tcv_zone_copy(token, &failed);
        if (failed) {
            ALT_ERROR("pfspec_strdup(%s) failed(%d)", token, errno);
            return TZNAMES_NOMEM;
        }
        // The old name is released first, so zones can be set again on the same object; a null
        // entry is harmless to free.
        free(values->tz_names[read]);
        values->tz_names[read] = name;
        // This points into the working copy, not at the stored name, because the loop for a single
        // zone frees entry 0 and because "local" is stored as null.
        if (first == nullptr)
            first = token;
    }

    if (read == 0) {
        ALT_ERROR("timezone value not found(%s)", text);
        return TZNAMES_BAD_LIST;
    }
    // Each server gets its own copy, since the entries are freed one by one.
    if (read == 1) {
        ALT_INFO("timezone value is unique(%s). apply this value to all servers", first);
        for (int32_t i = 0; i < values->count; i++) {
            bool failed = false;
            char *name = tcv_zone_copy(first, &failed);
            if (failed) {
                ALT_ERROR("pfspec_strdup(%s) failed(%d)", first, errno);
                return TZNAMES_NOMEM;
            }
            free(values->tz_names[i]);
            values->tz_names[i] = name;
        }
        return TZNAMES_OK;
    }
    // Too many items were refused in the loop, so here there are too few: two zones for three
    // servers do not say which one is left out.
    if (read != values->count) {
        ALT_ERROR("timezone value insufficient(expected:%d, actual:%d)", values->count, read);
        return TZNAMES_BAD_LIST;
    }
    return TZNAMES_OK;
}

void show_time_correction_values(const server_names *names, const time_correction_values *values)
{
    fprintf(stderr, "[Time correction]\n");
    if (names == nullptr || values == nullptr || values->values == nullptr)
        return;
    // The two counts can differ, so only the servers present in both are shown.
    int32_t n = names->count < values->count ? names->count : values->count;
    if (n < 1 || names->names == nullptr)
        return;

    // The names come from the configuration: shown as the timelines show
    // text, control characters as \xNN, and padded by that width.
    altio_field_encoder enc;
    altio_encoder_init(enc, altio_field_rule::text, true);
    size_t width = 0;
    int digits = 1;
    for (int32_t i = 0; i < n; i++) {
        width = std::max(width, altio_field_width(enc, names->names[i], SIZE_MAX));
        int64_t v = values->values[i];
        // The 64-bit copy lets the lowest 32-bit value be negated without overflow. The extra 1 is
        // for the sign that %+ prints: 0 and -1500 give 1 and 5, and both are then padded to 5
        // columns.
        int d = v == 0 ? 1 : static_cast<int>(tcv_digits(static_cast<uint64_t>(v < 0 ? -v : v))) + 1;
        digits = std::max(digits, d);
    }

    for (int32_t i = 0; i < n; i++) {
        {
            // The block ends this object's lifetime before fprintf writes the value to the same
            // stream.
            altio_line name(stderr);
            altio_put_field_left(name, enc, names->names[i], SIZE_MAX, width);
        }
        fprintf(stderr, ": %+*d ms", digits, values->values[i]);
        const char *dhms = get_dhms_str_of_ms(values->values[i]);
        if (dhms != nullptr)
            fprintf(stderr, " (%s)", dhms);
        fprintf(stderr, "\n");
    }
}

// The results point to static buffers that the next call overwrites, so copy them to keep them,
// and do not call this from several threads at once. Null also comes back for a null text or when
// the working copy cannot be made, so it does not prove that every zone is known.
const char *alttrace_first_unknown_zone(const char *text, const char **refused)
{
    static char unknown[256];
    static char why[1024];
    if (refused != nullptr)
        *refused = nullptr;
    if (text == nullptr)
        return nullptr;
    owned_text work(pfspec_strdup(text));
    if (!work)
        return nullptr;
    char *cursor = work.get();
    for (char *token; (token = tcv_next_token(&cursor, TCV_TZNAME_SEPARATORS)) != nullptr;) {
        if (strcmp(token, TCV_COMMAND_ZONE_WORD) == 0)
            continue;
        int kind = pfspec_tz_check(token, why, sizeof why);
        if (kind == PFSPEC_TZ_FILE || kind == PFSPEC_TZ_RULE)
            continue;
        // The token lies in the working copy, which is freed on return, hence the static copy, cut
        // to 255 characters.
        snprintf(unknown, sizeof unknown, "%s", token);
        if (refused != nullptr && kind == PFSPEC_TZ_REFUSED)
            *refused = why;
        return unknown;
    }
    return nullptr;
}

// Checks characters only, not the form of a value: "--d" passes here and is left to
// get_time_correction_values. An empty text passes too.
int check_time_correction_chars(const char *text)
{
    if (text == nullptr)
        return TCCHARS_NULL;
    const size_t word_len = strlen(TCV_MEASURED_WORD);
    for (const char *p = text; *p != '\0';) {
        // A whole item "now" stands for a measured server.
        bool item_start = p == text || strchr(TCV_VALUE_SEPARATORS, p[-1]) != nullptr;
        // Both ends must touch a separator or the edge of the text. "now,-500" passes, while
        // "snow" and "now5" are refused at the n, which is not among the allowed letters.
        if (item_start && tcv_starts_nocase(p, TCV_MEASURED_WORD, word_len) &&
            (p[word_len] == '\0' || strchr(TCV_VALUE_SEPARATORS, p[word_len]) != nullptr)) {
            p += word_len;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*p++);
        if ((c >= '0' && c <= '9') || (c != '\0' && strchr(" +,-:|dDhHmMsS", c) != nullptr))
            continue;
        return TCCHARS_REFUSED;
    }
    return TCCHARS_OK;
}

// Gives one string per server, empty for the command's zone. Unlike
// set_tznames_of_time_correction_values it logs nothing; on false, zones holds only empty strings.
bool alttrace_zone_list(const char *text, int32_t count, std::vector<std::string> *zones)
{
    // A negative count becomes 0 rather than a huge unsigned size.
    zones->assign(count > 0 ? static_cast<size_t>(count) : 0, std::string());
    if (text == nullptr || strcmp(text, TCV_COMMAND_ZONE_WORD) == 0)
        return true;
    owned_text work(pfspec_strdup(text));
    if (!work)
        return false;
    std::vector<std::string> tokens;
    char *cursor = work.get();
    for (char *token; (token = tcv_next_token(&cursor, TCV_TZNAME_SEPARATORS)) != nullptr;)
        tokens.emplace_back(strcmp(token, TCV_COMMAND_ZONE_WORD) == 0 ? "" : token);
    // A single item is repeated for every server; otherwise the number must match exactly, so two
    // items for three servers give false.
    if (tokens.size() == 1)
        zones->assign(zones->size(), tokens[0]);
    else if (tokens.size() == zones->size())
        *zones = std::move(tokens);
    else
        return false;
    return true;
}
