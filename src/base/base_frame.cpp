/*
 * Looks up the row of a result table by its code, and lays out help rows by tracking the output
 * column while words are written one at a time.
 */
#include "base/base_frame.h"

#include <cstring>

const base_result_row &base_find_result(std::span<const base_result_row> rows, int32_t code,
                                        const base_result_row &fallback)
{
    for (const auto &row : rows)
        if (row.code == code)
            return row;
    return fallback;
}

void base_help_row(FILE *stream, const char *key, const char *text, int column, int width)
{
    int col = fprintf(stream, "  %s", key);
    // Keeps at least two blanks after the key: with column 10, a key of 6 characters ends at 8 and
    // stays, one of 7 ends at 9 and breaks.
    if (col >= column - 1) {
        fputc('\n', stream);
        col = 0;
    }
    fprintf(stream, "%*s", column - col, "");
    col = column;
    const char *p = text;
    for (;;) {
        p += strspn(p, " ");
        size_t len = strcspn(p, " ");
        if (len == 0)
            break;
        // The 1 is the joining blank: at col 75 and width 80 a word of 4 still fits, one of 5
        // moves down.
        if (col > column && col + 1 + static_cast<int>(len) > width) {
            fprintf(stream, "\n%*s", column, "");
            col = column;
        }
        if (col > column) {
            fputc(' ', stream);
            ++col;
        }
        fwrite(p, 1, len, stream);
        col += static_cast<int>(len);
        p += len;
    }
    fputc('\n', stream);
}
