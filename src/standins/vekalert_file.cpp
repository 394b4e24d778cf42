/*
 * Turns the lines of an alert stream into rows of the open database, one line at a time. Each line
 * is cut at its TABs first and its escapes are undone after that, then the alert is checked and
 * added. The first line refused ends the run, but alerts of earlier lines are already in the
 * transaction, so the stream is undone as a whole only because the caller leaves it uncommitted.
 */
#include "standins/vekalert_file.h"

#include <cinttypes>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

#include "standins/vekalert_time.h"

namespace {

// Undoes the escapes of a field in place; false for an unknown escape or a
// backslash at the end.
bool vekalert_file_unescape(std::string *field)
{
    std::string out;
    out.reserve(field->size());
    for (size_t i = 0; i < field->size(); ++i) {
        char c = (*field)[i];
        // The text is built aside, so a refused field keeps its old value. The two characters \t
        // become one TAB byte.
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == field->size())
            return false;
        switch ((*field)[i]) {
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        default: return false;
        }
    }
    *field = std::move(out);
    return true;
}

// Splits a line into the six fields of an alert and checks it; false with
// the reason in *why for a line of another shape or an invalid alert.
bool vekalert_file_parse_line(const std::string &line, vekalert_alert *a, std::string *why)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        // A TAB at the end of the line still opens a field: "a<TAB>" gives "a" and "". A line with
        // an empty message therefore needs its fifth TAB.
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (fields.size() != 6) {
        *why = "expected 6 TAB-separated fields, found " + std::to_string(fields.size());
        return false;
    }
    for (auto &f : fields) {
        if (!vekalert_file_unescape(&f)) {
            *why = "invalid escape (\\t, \\n, \\r and \\\\ only)";
            return false;
        }
    }
    a->server = std::move(fields[0]);
    a->module = std::move(fields[1]);
    a->event_id = std::move(fields[2]);
    a->type = std::move(fields[3]);
    // The clock is read for each such line, so two lines without a time can get different ones.
    a->time = fields[4].empty() ? vekalert_time_now() : std::move(fields[4]);
    a->message = std::move(fields[5]);
    return vekalert_alert_check(*a, why);
}

}  // namespace

int vekalert_file_add(std::istream &in, const char *name, vekalert_db *db)
{
    std::string line;
    std::string why;
    vekalert_alert a;
    uint64_t lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (!vekalert_file_parse_line(line, &a, &why)) {
            fprintf(stderr, "vekalert: %s:%" PRIu64 ": %s\n", name, lineno, why.c_str());
            return VEKALERT_EXIT_USAGE;
        }
        if (!db->add(a, &why)) {
            fprintf(stderr, "vekalert: %s\n", why.c_str());
            return VEKALERT_EXIT_DB;
        }
    }
    // getline stops the loop both at the end and on a read error; only bad() tells them apart.
    if (in.bad()) {
        fprintf(stderr, "vekalert: cannot read %s\n", name);
        return VEKALERT_EXIT_DB;
    }
    return VEKALERT_EXIT_OK;
}
