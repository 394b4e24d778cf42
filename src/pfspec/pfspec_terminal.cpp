// The terminal output is shown on: what the system tells of it, and what
// the environment asks of a program that writes to one. The rules are the
// same on both systems; the calls are behind pfspec_services_os.h.

#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_services_os.h"

namespace {

// The widest terminal taken from COLUMNS: the widest column the writers lay
// out. A larger number is a mistake, not a terminal.
constexpr long long COLUMNS_MAX = 9999;

// COLUMNS as a width, 0 when it is unset or holds no number from 1 to
// COLUMNS_MAX.
int32_t columns_from_environment()
{
    const char *text = getenv("COLUMNS");
    base_num_error err = BASE_NUM_OK;
    long long n = base_strtonum(text, 1, COLUMNS_MAX, &err);
    return err == BASE_NUM_OK ? static_cast<int32_t>(n) : 0;
}

} // namespace

pfspec_terminal_info pfspec_terminal_describe(FILE *stream)
{
    if (stream == nullptr || !pfspec_os_is_terminal(stream))
        return {false, 0};
    int32_t columns = pfspec_os_terminal_columns(stream);
    if (columns <= 0)
        columns = columns_from_environment();
    return {true, columns};
}

bool pfspec_color_allowed()
{
    const char *no_color = getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0')
        return false;
    const char *term = getenv("TERM");
    return term == nullptr || strcmp(term, "dumb") != 0;
}

bool pfspec_terminal_color(FILE *stream) { return stream != nullptr && pfspec_os_terminal_color(stream); }
