// What the writers share: field encoding, the width builders, field lengths
// and small output routines.

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "altio/altio_writer.h"
#include "altshared/alttrace_values.h"

namespace {

// Result areas of the two width builders; each call of a builder overwrites
// its own area only.
char format_width_area[ALTIO_FORMAT_AREA_SIZE];
char format_widths_area[ALTIO_FORMAT_AREA_SIZE];

// Number of characters that "%d" prints for value, sign included.
int printed_digits(long long value)
{
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    int digits = value < 0 ? 2 : 1;
    while (v >= 10) {
        v /= 10;
        ++digits;
    }
    return digits;
}

} // namespace

char *altio_cr_to_space(char *text)
{
    if (text == nullptr)
        return nullptr;
    for (char *p = strchr(text, '\r'); p != nullptr; p = strchr(p + 1, '\r'))
        *p = ' ';
    return text;
}

char *altio_cr_to_space(char *text, size_t size)
{
    for (void *p = memchr(text, '\r', size); p != nullptr;) {
        char *cr = static_cast<char *>(p);
        *cr = ' ';
        p = memchr(cr + 1, '\r', size - static_cast<size_t>(cr + 1 - text));
    }
    return text;
}

// Only the first character decides, so "1xyz" is an error as "1" is; a code
// this command does not know is shown as it stands.
const char *altio_get_type_name(const char *type)
{
    if (type == nullptr)
        return "Unknown";
    switch (type[0]) {
    case '1': return "Error";
    case '2': return "Warning";
    case '3': return "Information";
    default: return type;
    }
}

// The template holds one integer conversion; "%%-%ds" with 25 gives "%-25s".
// The estimate of the result's length (template, plus the width's digits, less
// the two characters of "%d") must stay below the area.
const char *altio_format_width(const char *tmpl, int width)
{
    if (tmpl == nullptr)
        return nullptr;
    unsigned w = static_cast<unsigned>(width);
    if (w > static_cast<unsigned>(ALTIO_FORMAT_WIDTH_MAX))
        return nullptr;
    long long estimate = static_cast<long long>(strlen(tmpl)) + printed_digits(w) - 2;
    if (estimate >= static_cast<long long>(ALTIO_FORMAT_AREA_SIZE))
        return nullptr;
    memset(format_width_area, 0, sizeof format_width_area);
    snprintf(format_width_area, sizeof format_width_area, tmpl, width);
    return format_width_area;
}

// Takes int widths up to the terminating -1. The length estimate grows by
// each width's digits less the two characters of its "%d" and must stay below
// the area at every step.
const char *altio_format_widths(const char *tmpl, ...)
{
    if (tmpl == nullptr)
        return nullptr;
    size_t len = strlen(tmpl);
    if (len >= ALTIO_FORMAT_AREA_SIZE)
        return nullptr;

    long long estimate = static_cast<long long>(len);
    va_list ap;
    va_start(ap, tmpl);
    va_list widths;
    va_copy(widths, ap);
    for (int w = va_arg(widths, int); w != -1; w = va_arg(widths, int)) {
        estimate += printed_digits(w) - 2;
        if (estimate >= static_cast<long long>(ALTIO_FORMAT_AREA_SIZE)) {
            va_end(widths);
            va_end(ap);
            return nullptr;
        }
    }
    va_end(widths);

    memset(format_widths_area, 0, sizeof format_widths_area);
    vsnprintf(format_widths_area, sizeof format_widths_area, tmpl, ap);
    va_end(ap);
    return format_widths_area;
}

int altio_get_max_field_lengths(const sorted_alert *list, int32_t count, size_t *server,
                                size_t *module, size_t *event_id, size_t *message)
{
    size_t max_server = 0, max_module = 0, max_event = 0, max_message = 0;
    int ret = 0;
    if (list == nullptr) {
        ret = 1;
    } else {
        for (int32_t i = 0; i < count; ++i) {
            const altio_alert *a = list[i].alert;
            if (a == nullptr)
                continue;
            max_server = std::max(max_server, strnlen(a->server_name(), sizeof alert_record::server_name));
            max_module = std::max(max_module, strnlen(a->module_name(), sizeof alert_record::module_name));
            max_event = std::max(max_event, strnlen(a->event_id(), sizeof alert_record::event_id));
            max_message = std::max(max_message, strnlen(a->message(), sizeof alert_record::message));
        }
    }
    if (server != nullptr)
        *server = max_server;
    if (module != nullptr)
        *module = max_module;
    if (event_id != nullptr)
        *event_id = max_event;
    if (message != nullptr)
        *message = max_message;
    return ret;
}

// Writes c n times in chunks, so that long runs of padding cost a few
// fwrite calls rather than one putc per column.
void altio_put_chars(int c, unsigned n, FILE *stream)
{
    if (stream == nullptr || n == 0)
        return;
    char chunk[256];
    size_t fill = std::min<size_t>(n, sizeof chunk);
    memset(chunk, c, fill);
    while (n > 0) {
        size_t part = std::min<size_t>(n, fill);
        fwrite(chunk, 1, part, stream);
        n -= static_cast<unsigned>(part);
    }
}

void altio_put_rule(unsigned columns, unsigned first, unsigned width, FILE *stream)
{
    if (stream == nullptr)
        return;
    altio_put_chars('-', first, stream);
    for (unsigned i = 0; i < columns; ++i) {
        putc('+', stream);
        altio_put_chars('-', width, stream);
    }
    fputs(ALTIO_EOL, stream);
}

bool altio_time_iso(const time_correction_values *values)
{
    return values != nullptr && values->convert_to != nullptr && values->time_form == TCV_TIME_ISO;
}

std::string_view altio_time_text(const sorted_alert &entry, const time_correction_values *values, char *buf)
{
    const char *text = entry.corrected_time != nullptr ? entry.corrected_time : "";
    if (altio_time_iso(values) && entry.alert != nullptr && entry.alert->ms != ALTIO_NO_TIME) {
        size_t len = base_time_format_iso(text, entry.alert->ms, values->write_utc != 0 || values->utc_zone != 0, buf);
        if (len > 0)
            return {buf, len};
    }
    return {text, strnlen(text, ALTIO_TIME_CHARS)};
}
