// The html writer's escaping and its plain-row count, for the writer and its
// tests. The writer itself (output_html) is declared with the others in
// altio_writer.h.
#pragma once

#include <cstdint>
#include <cstdio>

struct altio_filter_record;
struct server_names;
struct sorted_alert;
struct time_correction_values;

// Placed alerts written as rows of the plain table, which a reader without
// JavaScript sees; the others go into the page's JSON data only. The
// default -m of 1000 puts a whole default run in the plain table.
constexpr int32_t ALTIO_HTML_PLAIN_ROWS = 1000;

// Where a text lands in the page, which decides how it is escaped.
enum class altio_html_where {
    text,       // element content: & < >
    attribute,  // a double-quoted attribute value: & < > " '
    json,       // a JSON string inside <script type="application/json">:
                // quote, backslash and control characters as JSON escapes,
                // and < > & U+2028 U+2029 as \uXXXX, so that neither
                // "</script" nor "<!--" can appear in the block
};

// Writes text (UTF-8, already converted) to stream escaped for where;
// nothing for a null text. The JSON form writes the string's content, not
// its quotes.
void altio_html_put_escaped(FILE *stream, const char *text, altio_html_where where);

// The page of output_html with plain_rows (0 or more) placed alerts as rows
// of the plain table instead of ALTIO_HTML_PLAIN_ROWS, so that a small
// fixture reaches the JSON blocks too. Results as output_html.
int altio_html_write(FILE *stream, sorted_alert *list, int32_t count, const server_names *names,
                     const time_correction_values *values, const altio_filter_record *filtered,
                     int32_t plain_rows);
