/*
 * Formats lines into a caller-owned list, then prints them escaped and empties the list for reuse.
 */
#include "base/base_reasons.h"

#include <cstring>

#include "base/base_visible.h"

void base_reason_vadd(base_reason_list *list, const char *fmt, va_list ap)
{
    if (list->count >= BASE_REASON_LINES)
        return;
    // A longer text is cut to 2047 bytes plus the terminating null.
    vsnprintf(list->lines[list->count], BASE_REASON_SIZE, fmt, ap);
    ++list->count;
}

void base_reason_print(base_reason_list *list, FILE *stream, const char *prefix)
{
    // Static, so all calls share it: prints must not overlap across threads.
    static char shown[base_visible_room(BASE_REASON_SIZE)];
    for (int i = 0; i < list->count; ++i) {
        const char *line = list->lines[i];
        size_t n = base_visible_put(shown, 0, sizeof shown, line, strlen(line), BASE_VISIBLE_BIDI);
        fputs(prefix, stream);
        fwrite(shown, 1, n, stream);
        fputc('\n', stream);
    }
    fflush(stream);
    list->count = 0;
}
