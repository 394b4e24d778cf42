// Configuration values of vekalttrace, its default output path and the
// parameter dump of the trace log.

#include "alttrace/alttrace_conf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "altio/altio_alert.h"
#include "altio/altio_filter.h"
#include "altio/altio_format.h"
#include "altio/altio_sort.h"
#include "alttrace/alttrace.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "alttrace/alttrace_tcv.h"
#include "pfspec/pfspec.h"
#include "vektime/vektime.h"
#include "vekxml.h"

namespace {

// Reads the servers, log settings, time zones and daylight setting through xmllib, and dumps the
// run's parameters to the trace log. Server names arrive in slots of XMLLIB_ENUM_SLOT bytes;
// get_server_list turns them into an array indexed by priority, and get_server_names hands that
// array to a server_names object. A bad server entry fails the whole list, while an unreadable
// log, zone or daylight value only gives a warning and a default or no change. log_params reads
// nothing from the configuration itself, so it shows what was set before the call.
constexpr size_t NAME_SLOT = XMLLIB_ENUM_SLOT;
constexpr size_t LOGDIR_SIZE = 1024;
const char *const KEY_SERVER = "/root/server";

// Reads one 32-bit integer; returns the library's code.
int read_int(const char *key, int32_t *value)
{
    // xmllib takes the size through a pointer, so it needs a variable of its own, set afresh for
    // each read.
    int size = sizeof(int32_t);
    return xmllib_get_value(key, XMLLIB_TYPE_INT, value, &size);
}

// Frees the strings and then the array. Empty slots are null, which free accepts, so a list that
// was only partly filled can be passed too.
void free_list(char **list, int32_t count)
{
    if (list == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i)
        free(list[i]);
    free(list);
}

// Puts each enumerated name into the slot of its priority. False (logged) on
// a failed read, a priority out of range, a priority taken twice or a failed
// copy: two servers on one priority would leave another slot empty, which
// every per-server array of the command relies on not happening.
bool fill_server_slots(const char *names, int32_t count, char **list)
{
    // With count names, priorities limited to 0 to count - 1 and none used twice, a loop that
    // reaches its end has filled every slot. Servers listed as b with priority 1 and a with
    // priority 0 give list[0] = a and list[1] = b.
    for (int32_t i = 0; i < count; ++i) {
        const char *name = names + static_cast<size_t>(i) * NAME_SLOT;
        // The fixed text around the name takes 22 characters and the NUL one more, so the 64 extra
        // bytes hold it beside a name that fills its slot.
        char key[NAME_SLOT + 64] = {};
        snprintf(key, sizeof key, "/root/server@%s/priority", name);
        int32_t priority = -1;
        int ret = read_int(key, &priority);
        if (ret != 0) {
            ALT_ERROR("xmllib_get_value(%s) failed(%#x)", key, static_cast<unsigned>(ret));
            alttrace_reason("server %s has %s priority (%s); number the servers 0, 1, 2, ... without gaps", name,
                            ret == XMLLIB_NO_VALUE ? "no" : "an unreadable", key);
            return false;
        }
        if (priority < 0 || priority >= count) {
            ALT_ERROR("%s is invalid(%d)", key, priority);
            alttrace_reason("server %s has priority %d, but %d servers take the priorities 0 to %d (%s)", name,
                            priority, count, count - 1, key);
            return false;
        }
        // Relies on the caller passing a zeroed array: a non-null slot means that an earlier name
        // took this priority. The check comes before the copy, which would otherwise overwrite and
        // leak the earlier name.
        if (list[priority] != nullptr) {
            ALT_ERROR("%s is invalid(%d). already used by %s", key, priority, list[priority]);
            alttrace_reason("servers %s and %s both have priority %d; each server needs a priority of its own",
                            list[priority], name, priority);
            return false;
        }
        // The list owns its own copies, because the caller frees the names buffer when it is done.
        // On a later failure the copies made so far stay in the list for the caller to free.
        list[priority] = pfspec_strdup(name);
        if (list[priority] == nullptr) {
            ALT_ERROR("pfspec_strdup(%s) failed(%d)", name, errno);
            return false;
        }
    }
    return true;
}

}  // namespace

// Gives 6 when either pointer is null and 0 otherwise: a value that cannot be read is replaced by
// its default and is not reported as a failure.
int get_log_level_size(int32_t *level, int32_t *size)
{
    if (level == nullptr || size == nullptr)
        return 6;
    ALT_TRACE();
    static constexpr struct {
        const char *key;
        int32_t fallback;
        bool is_level;
    } keys[] = {
        {"/root/alttrace/log/level", ALTTRACE_LOG_LEVEL_DEFAULT, true},
        {"/root/alttrace/log/size", ALTTRACE_LOG_SIZE_DEFAULT, false},
    };
    // Both keys go through the same steps, and is_level picks the output and the check. A size of
    // -5 becomes the default size, while a level is stored as read, whatever its sign.
    for (const auto &k : keys) {
        int32_t *out = k.is_level ? level : size;
        int32_t value = 0;
        int ret = read_int(k.key, &value);
        if (ret != 0) {
            ALT_WARN("xmllib_get_value(%s) failed(0x%08x) ignore.", k.key, static_cast<unsigned>(ret));
            value = k.fallback;
        } else if (!k.is_level && value < 0) {
            // A negative size would rotate the log at every line.
            ALT_WARN("%s is negative(%d). use the default(%d)", k.key, value, k.fallback);
            value = k.fallback;
        }
        *out = value;
    }
    return 0;
}

// Returns an array of heap strings that the caller must free, or null on failure. count is written
// only on success. Each step is a branch of one else-if chain, so a failure skips the later steps
// and still reaches the single free of names.
char **get_server_list(int32_t *count)
{
    ALT_TRACE();
    char **list = nullptr;
    char *names = nullptr;
    int size = 0;
    // The first call passes no buffer and only asks for the size, so XMLLIB_MORE_DATA is the
    // expected answer here and any other result, 0 included, is an error.
    int ret = xmllib_enum_value(KEY_SERVER, nullptr, &size);
    if (ret != XMLLIB_MORE_DATA) {
        ALT_ERROR("xmllib_enum_value(%s) failed(%#x)", KEY_SERVER, static_cast<unsigned>(ret));
        if (ret == XMLLIB_ERR_NAME)
            alttrace_reason("a server name in the configuration is longer than %d bytes", XMLLIB_ENUM_SLOT - 1);
        else
            alttrace_reason("the configuration's servers (%s) cannot be listed (result %d)", KEY_SERVER, ret);
    } else if (size <= 0) {
        // A cluster of no server has nothing to trace; every later step
        // expects at least one.
        ALT_ERROR("no server configured(%s)", KEY_SERVER);
        alttrace_reason("the configuration names no server: add <server name=\"...\"> elements with their "
                        "<priority> to vek.conf");
    } else if ((names = static_cast<char *>(calloc(static_cast<size_t>(size), 1))) == nullptr) {
        ALT_ERROR("calloc(%d) failed(%d)", size, errno);
    } else if ((ret = xmllib_enum_value(KEY_SERVER, names, &size)) != 0) {
        ALT_ERROR("xmllib_enum_value(%s) failed(%#x)", KEY_SERVER, static_cast<unsigned>(ret));
    } else {
        // Uses size as it stands after the second call, so the count follows what that call
        // reported. Three slots' worth of bytes gives n = 3.
        int32_t n = static_cast<int32_t>(static_cast<size_t>(size) / NAME_SLOT);
        // Must be zeroed: fill_server_slots takes null as a free priority, and free_list may meet
        // slots that were never filled.
        list = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
        if (list == nullptr) {
            ALT_ERROR("calloc(%d, %zd) failed(%d)", n, sizeof(char *), errno);
        } else if (!fill_server_slots(names, n, list)) {
            free_list(list, n);
            list = nullptr;
        } else if (count != nullptr) {
            *count = n;
        }
    }
    free(names);
    ALT_RETURN(list);
}

// The array passes to the new object, which from then on owns the names. Until that point this
// function must free it itself, as it does when the object cannot be created.
server_names *get_server_names()
{
    int32_t count = 0;
    char **list = get_server_list(&count);
    if (list == nullptr)
        return nullptr;
    server_names *names = server_names_create();
    if (names == nullptr) {
        ALT_ERROR("server_names_create() failed");
        free_list(list, count);
        return nullptr;
    }
    names->count = count;
    names->names = list;
    return names;
}

// Returns a heap string for the caller to free, or null when the log directory or the memory
// cannot be had. A null ext counts as no extension.
char *get_default_output_path(const char *ext)
{
    ALT_TRACE();
    char *path = nullptr;
    char dir[LOGDIR_SIZE] = {};
    int ret = pfspec_get_veklogdir(dir, sizeof dir);
    if (ret != 0) {
        ALT_ERROR("pfspec_get_veklogdir() failed(%d)", ret);
    } else {
        if (ext == nullptr)
            ext = "";
        // Directory, slash, base name, extension and NUL. For "/var/log" and ".csv" that is 8 + 1
        // + 8 + 4 + 1 = 22 bytes.
        size_t bytes = strlen(dir) + 1 + strlen("alttrace") + strlen(ext) + 1;
        path = static_cast<char *>(malloc(bytes));
        if (path == nullptr)
            ALT_ERROR("malloc(%zd) failed(%d)", bytes, errno);
        else
            snprintf(path, bytes, "%s/alttrace%s", dir, ext);
    }
    ALT_RETURN(path);
}

// Gives 6 for a null params, a server count below 1 or a failed allocation. A missing, empty or
// unreadable value still gives 0 and leaves params untouched.
int get_tznames_from_conf(alttrace_params *params, int32_t server_count)
{
    ALT_TRACE();
    int ret = 6;
    if (params != nullptr && server_count > 0) {
        const char *key = "/root/alttrace/time/timezones";
        // The buffer grows with the number of servers: three servers give 3 * 257 + 4 = 775 bytes.
        int size = static_cast<int>(static_cast<size_t>(server_count) * 257 + 4);
        char *buf = static_cast<char *>(calloc(static_cast<size_t>(size), 1));
        if (buf == nullptr) {
            ALT_ERROR("malloc(%d(%d)) failed(%d)", size, server_count, errno);
        } else {
            ret = 0;
            int got = xmllib_get_value(key, XMLLIB_TYPE_STRING, buf, &size);
            if (got != 0 && got != XMLLIB_NO_VALUE)
                ALT_WARN("xmllib_get_value(%s) failed(0x%08x) ignore.", key, static_cast<unsigned>(got));
            if (got == 0 && buf[0] != '\0') {
                ALT_INFO("TZ load from vek.conf: \"%s\"", buf);
                // The owner takes the buffer over and drops any zone text it held before. buf is
                // then set to null so that the free below does not release it a second time.
                params->timezone_raw_value.reset(buf);
                params->timezone_from_conf = 1;
                buf = nullptr;
            }
            free(buf);
        }
    }
    ALT_RETURN(ret);
}

// The result is 0 in every case. A missing value, or a configured -1, leaves the daylight setting
// of vektime as it was.
int set_dst()
{
    ALT_TRACE();
    const char *key = "/root/alttrace/time/dst";
    int32_t value = -1;
    int ret = read_int(key, &value);
    if (ret == 0 && value != -1) {
        ALT_INFO("isdst change to %d", value);
        vektime_set_isdst(value);
    } else if (ret != 0 && ret != XMLLIB_NO_VALUE) {
        ALT_WARN("xmllib_get_value(%s) failed(0x%08x) ignore.", key, static_cast<unsigned>(ret));
    }
    ALT_RETURN(0);
}

void log_timezone()
{
    pfspec_tz_info zone = pfspec_tz_describe(true);
    ALT_INFO("TZ: %s, tzname(0): %s, tzname(1): %s, timezone: %ld, daylight: %d", zone.tz ? zone.tz : "-",
             zone.std_name, zone.dst_name, zone.offset, zone.daylight);
}

namespace {

// The filter options given, after the parameters that every run logs, so
// that a run without them logs exactly what it always has.
void log_filter(const altio_filter *filter)
{
    if (filter == nullptr)
        return;
    // The text as typed tells whether an option was given; the value worked out from it is logged
    // beside it.
    if (filter->since_text != nullptr)
        ALT_INFO("filter_since           : %s (%s)", filter->since, filter->since_text);
    if (filter->until_text != nullptr)
        ALT_INFO("filter_until           : %s (%s)", filter->until, filter->until_text);
    // With an around time the window is logged as well, from the same since and until fields. A
    // span given without one is logged alone.
    if (filter->around_text != nullptr) {
        ALT_INFO("filter_around          : %s (%s), span %d ms", filter->around, filter->around_text, filter->span_ms);
        ALT_INFO("filter_window          : %s to %s", filter->since, filter->until);
    } else if (filter->span_text != nullptr) {
        ALT_INFO("filter_span            : %d ms (%s)", filter->span_ms, filter->span_text);
    }
    if (filter->servers != nullptr)
        ALT_INFO("filter_server          : %s", filter->servers);
    if (filter->types_text != nullptr) {
        char names[64];
        altio_filter_type_names(filter->types, names, sizeof names);
        ALT_INFO("filter_type            : %s (%s)", names, filter->types_text);
    }
    if (filter->modules != nullptr)
        ALT_INFO("filter_module          : %s", filter->modules);
    for (const altio_filter_grep &grep : filter->greps)
        ALT_INFO("filter_grep            : %s", grep.pattern);
    for (const altio_filter_grep &exclude : filter->excludes)
        ALT_INFO("filter_exclude         : %s", exclude.pattern);
    // The timeout applies to pattern matching, so it is logged only when there is at least one
    // pattern of either kind.
    if (!filter->greps.empty() || !filter->excludes.empty())
        ALT_INFO("filter_grep_timeout    : %d ms", filter->grep_timeout_ms);
}

}  // namespace

namespace {

// The parameters of each server, as many as a file's header names.
alttrace_log_limit server_name_lines("server_names");
// Each kind of per-server line has its own limiter, separate from that of the server names.
alttrace_log_limit correction_lines("time_correct_values");
alttrace_log_limit zone_value_lines("timezone_values");

} // namespace

void log_params(const alttrace_params *params)
{
    if (params == nullptr)
        return;
    const server_names *names = params->server_names.get();
    if (names != nullptr && names->names != nullptr)
        for (int32_t i = 0; i < names->count; ++i)
            ALT_LOG_LIMITED(server_name_lines, __func__, VEKLOG_INFO, "server_names[%02d]       : %s", i,
                            names->names[i] ? names->names[i] : "");
    if (params->input_path != nullptr)
        ALT_INFO("input_path             : %s", params->input_path.get());
    ALT_INFO("alert_retry_count      : %d", params->alert_retry_count);
    ALT_INFO("alert_retry_interval   : %d ms", params->alert_retry_interval);
    if (params->output_path != nullptr)
        ALT_INFO("output_path            : %s", params->output_path.get());
    else
        ALT_INFO("output_path(addr)      : %p", static_cast<void *>(params->output_path.get()));
    ALT_INFO("output_stdout_required : %s(%d)", params->output_stdout_required ? "yes" : "no",
             params->output_stdout_required);
    if (params->no_pager)
        ALT_INFO("no_pager               : yes(%d)", params->no_pager);
    ALT_INFO("max_alert_count        : %d", params->max_alert_count);
    // The lookup may give no name for a number, and then the bare number is logged. For the sort
    // method below, 1 gives "asc(1)" and 3 gives "3".
    if (const char *name = altio_get_output_format_name(params->output_format))
        ALT_INFO("output_format          : %s(%d)", name, params->output_format);
    else
        ALT_INFO("output_format          : %d", params->output_format);
    if (const char *name = altio_get_sort_method_name(params->sort_method))
        ALT_INFO("sort_method            : %s(%d)", name, params->sort_method);
    else
        ALT_INFO("sort_method            : %d", params->sort_method);
    if (params->sort_method_full_name != nullptr)
        ALT_INFO("sort_method_full_name  : %s", params->sort_method_full_name);
    ALT_INFO("time_correct_required  : %s(%d)", params->time_correct_required ? "yes" : "no",
             params->time_correct_required);
    // Only a run that measures clocks has a use for it; the others' logs stay
    // as they were. A typed list holds an "n" only in a "now".
    if (params->time_correct_required &&
        (params->time_correct_raw_value == nullptr || strpbrk(params->time_correct_raw_value, "nN") != nullptr))
        ALT_INFO("max_uncertainty        : %d ms", params->max_uncertainty_ms);
    const time_correction_values *values = params->time_correct_values.get();
    if (params->time_correct_required && values != nullptr) {
        for (int32_t i = 0; i < values->count; ++i) {
            if (const char *text = get_dhms_str_of_ms(values->values[i]))
                ALT_LOG_LIMITED(correction_lines, __func__, VEKLOG_INFO, "time_correct_values[%02d]: %d ms (%s)", i,
                                values->values[i], text);
            else
                ALT_LOG_LIMITED(correction_lines, __func__, VEKLOG_INFO, "time_correct_values[%02d]: %d ms", i,
                                values->values[i]);
        }
        // A second loop keeps all corrections together ahead of the zones. A server's own zone
        // name comes first, then the zone converted to, and "-" when there is neither.
        for (int32_t i = 0; i < values->count; ++i) {
            if (values->tz_names != nullptr && values->tz_names[i] != nullptr)
                ALT_LOG_LIMITED(zone_value_lines, __func__, VEKLOG_INFO, "timezone_values[%02d]    : %s", i,
                                values->tz_names[i]);
            else if (values->convert_to != nullptr)
                ALT_LOG_LIMITED(zone_value_lines, __func__, VEKLOG_INFO,
                                "timezone_values[%02d]    : %s (the command's zone)", i, values->convert_to);
            else
                ALT_LOG_LIMITED(zone_value_lines, __func__, VEKLOG_INFO, "timezone_values[%02d]    : -", i);
        }
    }
    ALT_INFO("message_width          : %s(%d)", params->message_width == -1 ? "auto" : "manual",
             params->message_width);
    // From here on, options left at their defaults write no line.
    if (params->convert_zones)
        ALT_INFO("convert_zones          : yes(1)");
    if (params->time_form != 0)
        ALT_INFO("time_format            : iso(%d)", params->time_form);
    if (params->write_utc)
        ALT_INFO("utc                    : yes(1)");
    if (params->color_mode != ALTTRACE_COLOR_AUTO)
        ALT_INFO("color                  : %s(%d)", params->color_mode == ALTTRACE_COLOR_ALWAYS ? "always" : "never",
                 params->color_mode);
    log_filter(params->filter.get());
}
