// The whole option parser of vekalttrace on an argument vector split from the
// input, with the parameter record reset before and released after each run
// as termination would release it.
//
// Input: the arguments after the program name, separated by NUL bytes (so an
// argument may hold any other byte, line feeds included); at most 64.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "altio/altio_filter.h"
#include "altio/altio_format.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_conf.h"
#include "alttrace/alttrace_getopt.h"
#include "altshared/alttrace_values.h"
#include "alttrace/alttrace_srvtime.h"
#include "alttrace/alttrace_tcv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vekfuzz::open_trace_log();
    return 0;
}

namespace {

constexpr size_t MAX_ARGS = 64;

// True when p is null or points into one of the arguments.
bool borrowed_from(const char *p, const std::vector<char *> &argv)
{
    if (p == nullptr)
        return true;
    for (size_t i = 1; i < argv.size(); ++i)
        if (argv[i] != nullptr && p >= argv[i] && p <= argv[i] + strlen(argv[i]))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static alttrace_params params;
    params = alttrace_params{};

    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::vector<char *> argv;
    argv.push_back(strdup("vekalttrace"));
    while (!in.empty() && argv.size() <= MAX_ARGS) {
        size_t end = in.find('\0');
        std::string_view arg = in.substr(0, end);
        // Each argument in a block of its own length, so that a read past
        // its end is seen.
        char *copy = static_cast<char *>(malloc(arg.size() + 1));
        FUZZ_CHECK(copy != nullptr);
        memcpy(copy, arg.data(), arg.size());
        copy[arg.size()] = '\0';
        argv.push_back(copy);
        if (end == std::string_view::npos)
            break;
        in.remove_prefix(end + 1);
    }
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    int ret = alttrace_getopt(argc, argv.data(), &params);
    FUZZ_CHECK(ret == CMD_SUCCESS || ret == CMD_ERR_OPTION || ret == CMD_HELP || ret == CMD_HELP_SORT ||
               ret == CMD_HELP_FORMAT);

    // What the record borrows points into the arguments, and what it holds
    // is valid.
    FUZZ_CHECK(borrowed_from(params.sort_method_full_name, argv));
    FUZZ_CHECK(borrowed_from(params.time_correct_raw_value, argv));
    FUZZ_CHECK(params.time_correct_values == nullptr);
    FUZZ_CHECK(params.sort_method >= 0 && params.sort_method <= 2);
    FUZZ_CHECK(altio_get_output_format_name(params.output_format) != nullptr);
    FUZZ_CHECK(params.max_alert_count == -1 || params.max_alert_count >= 1);
    FUZZ_CHECK(params.message_width == -1 || (params.message_width >= 1 && params.message_width <= 9999));
    FUZZ_CHECK(params.max_uncertainty_ms >= 1);
    FUZZ_CHECK(borrowed_from(params.grep_timeout_text, argv));
    FUZZ_CHECK(params.grep_timeout_ms == -1 || params.grep_timeout_ms >= 1);
    if (ret == CMD_SUCCESS) {
        if (params.timezone_raw_value != nullptr)
            FUZZ_CHECK(params.time_correct_required);
        if (params.time_correct_raw_value != nullptr)
            FUZZ_CHECK(check_time_correction_chars(params.time_correct_raw_value) == 0);
        // A window that was accepted is one: both ends are times, in order.
        if (const altio_filter *f = params.filter.get()) {
            int64_t ms = 0;
            FUZZ_CHECK(f->since[0] == '\0' || base_time_parse(f->since, &ms));
            FUZZ_CHECK(f->until[0] == '\0' || base_time_parse(f->until, &ms));
            FUZZ_CHECK(f->since[0] == '\0' || f->until[0] == '\0' || strcmp(f->since, f->until) <= 0);
            FUZZ_CHECK(f->span_text == nullptr || f->around[0] != '\0');
            // The patterns' bound is the one given, or the default.
            FUZZ_CHECK(f->grep_timeout_ms == (params.grep_timeout_ms > 0 ? params.grep_timeout_ms
                                                                        : ALTIO_GREP_TIMEOUT_MS));
        }
    }
    if (const altio_filter *f = params.filter.get()) {
        FUZZ_CHECK(borrowed_from(f->servers, argv));
        FUZZ_CHECK(borrowed_from(f->modules, argv));
        for (const altio_filter_grep &grep : f->greps)
            FUZZ_CHECK(grep.pattern != nullptr && grep.regex && borrowed_from(grep.pattern, argv));
        FUZZ_CHECK(f->span_ms >= 0);
    }

    // The owned copies are released the way termination releases them.
    alttrace_params_release(&params);
    params = alttrace_params{};
    for (char *a : argv)
        free(a);
    return 0;
}
