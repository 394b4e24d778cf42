/*
 * Formats reason lines into a fixed list and later writes them out escaped, emptying the list so
 * that a second print writes nothing.
 */
#include "base/base_reasons.h"

void base_reason_vadd(base_reason_list *list, const char *fmt, va_list ap)
{
    if (list->count >= BASE_REASON_LINES)
        return;
    vsnprintf(list->lines[list->count], BASE_REASON_SIZE, fmt, ap);
    ++list->count;
}

void base_reason_print(base_reason_list *list, FILE *stream, const char *prefix)
{
    for (int i = 0; i < list->count; ++i) {
        fputs(prefix, stream);
        for (const char *p = list->lines[i]; *p != '\0'; ++p) {
            // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and
            // get escaped.
            auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == 0x7f)
                fprintf(stream, "\\x%02x", c);
            else
                fputc(c, stream);
        }
        fputc('\n', stream);
    }
    fflush(stream);
    list->count = 0;
}
