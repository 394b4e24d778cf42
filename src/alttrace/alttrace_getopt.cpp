// Command line of vekalttrace.

#include "alttrace/alttrace_getopt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "alttrace/altio_format.h"
#include "alttrace/altio_sort.h"
#include "alttrace/alttrace.h"
#include "alttrace/alttrace_log.h"
#include "base/base.h"
#include "pfspec/pfspec.h"

namespace {

bool word_is(const char *arg, const char *word) { return base_equal_nocase(arg, word); }

// Replaces *field by a copy of arg; false (logged) when memory is exhausted.
bool replace_copy(char **field, const char *arg)
{
    char *copy = pfspec_strdup(arg);
    if (copy == nullptr) {
        ALT_ERROR("pfspec_strdup(%s) failed(%d)", arg, errno);
        return false;
    }
    free(*field);
    *field = copy;
    return true;
}

int parse_sort(const char *arg, alttrace_params *params)
{
    static constexpr struct {
        const char *word;
        int32_t method;
    } words[] = {
        {"0", ALTIO_SORT_OFF},  {"off", ALTIO_SORT_OFF}, {"disable", ALTIO_SORT_OFF},
        {"no", ALTIO_SORT_OFF}, {"1", ALTIO_SORT_ASC},   {"asc", ALTIO_SORT_ASC},
        {"2", ALTIO_SORT_DESC}, {"desc", ALTIO_SORT_DESC},
    };
    for (const auto &w : words) {
        if (word_is(arg, w.word)) {
            params->sort_method = w.method;
            return CMD_SUCCESS;
        }
    }
    if (altio_is_sort_method(arg) == 1) {
        params->sort_method_full_name = arg;
        return CMD_SUCCESS;
    }
    ALT_ERROR("invalid --sort value(%s)", arg);
    return CMD_ERR_OPTION;
}

int parse_max(const char *arg, alttrace_params *params)
{
    if (word_is(arg, "min")) {
        params->max_alert_count = 1;
        return CMD_SUCCESS;
    }
    if (word_is(arg, "max")) {
        params->max_alert_count = -1;
        return CMD_SUCCESS;
    }
    int32_t value = 0;
    int ret = str2int(arg, &value);
    if (ret != 0) {
        ALT_ERROR("str2int(%s) failed(%d)", arg, ret);
        return CMD_ERR_OPTION;
    }
    if (value < 1) {
        ALT_ERROR("invalid -m value(%d). must be specified an integer greater than 0", value);
        return CMD_ERR_OPTION;
    }
    params->max_alert_count = value;
    return CMD_SUCCESS;
}

int parse_correction(const char *arg, alttrace_params *params)
{
    if (word_is(arg, "now")) {
        params->time_correct_required = 1;
        params->time_correct_values = nullptr;
        params->time_correct_raw_value = nullptr;
        return CMD_SUCCESS;
    }
    if (check_time_correction_chars(arg) != 0) {
        ALT_ERROR("invalid time correction string found(%s)", arg);
        return CMD_ERR_OPTION;
    }
    params->time_correct_required = 1;
    params->time_correct_values = nullptr;
    params->time_correct_raw_value = arg;
    return CMD_SUCCESS;
}

int parse_format(const char *arg, alttrace_params *params)
{
    int32_t id = altio_get_output_format(arg);
    if (id == -1) {
        ALT_ERROR("invalid --format value(%s)", arg);
        return CMD_ERR_OPTION;
    }
    params->output_format = id;
    return CMD_SUCCESS;
}

int parse_message_width(const char *arg, alttrace_params *params)
{
    if (word_is(arg, "auto")) {
        params->message_width = -1;
        return CMD_SUCCESS;
    }
    int32_t value = 0;
    int ret = str2int(arg, &value);
    if (ret != 0) {
        ALT_ERROR("str2int(%s) failed(%d)", arg, ret);
        return CMD_ERR_OPTION;
    }
    if (value < 1) {
        ALT_ERROR("invalid --message-width value(%d). must be specified an integer greater than 0", value);
        return CMD_ERR_OPTION;
    }
    if (value > ALTIO_MESSAGE_WIDTH_MAX) {
        ALT_ERROR("invalid --message-width value(%d). must be specified an integer less than or equal %d",
                  value, ALTIO_MESSAGE_WIDTH_MAX);
        return CMD_ERR_OPTION;
    }
    params->message_width = value;
    return CMD_SUCCESS;
}

int parse_timezone(const char *arg, alttrace_params *params)
{
    return replace_copy(&params->timezone_raw_value, arg) ? CMD_SUCCESS : CMD_ERR_INTERNAL;
}

int parse_input(const char *arg, alttrace_params *params)
{
    return replace_copy(&params->input_path, arg) ? CMD_SUCCESS : CMD_ERR_INTERNAL;
}

int parse_output(const char *arg, alttrace_params *params)
{
    if (!replace_copy(&params->output_path, arg))
        return CMD_ERR_INTERNAL;
    params->output_stdout_required = 0;
    return CMD_SUCCESS;
}

// Options that take a value: the name, the line written when the value is
// missing, and what to do with it.
struct value_option {
    const char *name;
    const char *missing;
    int (*apply)(const char *arg, alttrace_params *params);
};

const value_option value_options[] = {
    {"--sort", "--sort value not found", parse_sort},
    {"-m", "-m value not found. must be specified max alert number.", parse_max},
    {"-c", "-c value not found. must be specified time correction values.", parse_correction},
    {"--timezone", "--timezone value not found. must be specified timezone values.",
 parse_timezone},
    {"-i", "-i value not found. must be specified full-path of input file.",
 parse_input},
    {"-o", "-o value not found. must be specified full-path of output file.",
 parse_output},
    {"--format", "--format value not found", parse_format},
    {"--message-width", "--message-width value not found. must be specified an integer greater than 0",
     parse_message_width},
};

// Options without a value: what they return (CMD_SUCCESS to go on).
int32_t flag_option(const char *arg, alttrace_params *params, bool *known)
{
    *known = true;
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
        return CMD_HELP;
    if (strcmp(arg, "--list-sort") == 0)
        return CMD_HELP_SORT;
    if (strcmp(arg, "--list-format") == 0)
        return CMD_HELP_FORMAT;
    if (strcmp(arg, "-r") == 0) {
        params->sort_method = ALTIO_SORT_DESC;
        return CMD_SUCCESS;
    }
    if (strcmp(arg, "--print") == 0) {
        params->output_stdout_required = 1;
        return CMD_SUCCESS;
    }
    *known = false;
    return CMD_SUCCESS;
}

int getopt_args(int argc, char **argv, alttrace_params *params)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        bool known = false;
        int32_t ret = flag_option(arg, params, &known);
        if (known) {
            if (ret != CMD_SUCCESS)
                return ret;
            continue;
        }
        const value_option *opt = nullptr;
        for (const auto &o : value_options)
            if (strcmp(arg, o.name) == 0)
                opt = &o;
        if (opt == nullptr) {
            ALT_ERROR("unknown option(%s) specified", arg);
            return CMD_ERR_OPTION;
        }
        if (i + 1 >= argc) {
            ALT_ERROR("%s", opt->missing);
            return CMD_ERR_OPTION;
        }
        ret = opt->apply(argv[++i], params);
        if (ret != CMD_SUCCESS)
            return ret;
    }

    if (params->input_path != nullptr && params->time_correct_required &&
        params->time_correct_raw_value == nullptr) {
        ALT_ERROR("-i and -c now cannot be combined");
        return CMD_ERR_OPTION;
    }
    if (params->timezone_raw_value != nullptr && !params->time_correct_required) {
        ALT_ERROR("--timezone require -c");
        return CMD_ERR_OPTION;
    }
    if (params->output_format == ALTIO_FORMAT_MD && params->message_width != -1 &&
        params->message_width < ALTIO_MD_MESSAGE_WIDTH_MIN) {
        ALT_ERROR("invalid --message-width value(%d) for md. must be specified an integer greater than or equal %d",
                  params->message_width, ALTIO_MD_MESSAGE_WIDTH_MIN);
        return CMD_ERR_OPTION;
    }
    return CMD_SUCCESS;
}

}  // namespace

int alttrace_getopt(int argc, char **argv, alttrace_params *params)
{
    ALT_TRACE();
    int ret = CMD_ERR_OPTION;
    if (params != nullptr) {
        log_args(argc, argv);
        ret = getopt_args(argc, argv, params);
    }
    ALT_RETURN(ret);
}

void log_args(int argc, char **argv)
{
    constexpr size_t LINE_MAX_BYTES = 2048;
    size_t needed = 0;
    for (int i = 1; i < argc; ++i)
        needed += strlen(argv[i]) + 1;
    if (needed + 1 <= LINE_MAX_BYTES) {
        char joined[LINE_MAX_BYTES] = {};
        size_t used = 0;
        for (int i = 1; i < argc; ++i) {
            size_t len = strlen(argv[i]);
            memcpy(joined + used, argv[i], len);
            used += len;
            joined[used++] = '|';
        }
        ALT_INFO("argv: %s", joined);
        return;
    }
    for (int i = 1; i < argc; ++i)
        ALT_INFO("arg[%d]: %s", i, argv[i]);
}

int str2int(const char *text, int32_t *value)
{
    if (text == nullptr)
        return STR2INT_NO_DIGITS;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    int err = errno;
    if (end == text) {
        ALT_ERROR("strtoll(%s) failed(errno:%d, errstr:%s)", text, err, strerror(err));
        return STR2INT_NO_DIGITS;
    }
    if (*end != '\0') {
        ALT_ERROR("strtoll(%s) failed(errno:%d, errstr:%s)", text, err, strerror(err));
        return STR2INT_TRAILING;
    }
    if (err == ERANGE) {
        ALT_ERROR("strtoll(%s) failed(errno:%d)", text, err);
        return STR2INT_RANGE;
    }
    if (v > INT32_MAX) {
        ALT_ERROR("overflow detected(%s)", text);
        return STR2INT_OVERFLOW;
    }
    if (v < INT32_MIN) {
        ALT_ERROR("underflow detected(%s)", text);
        return STR2INT_UNDERFLOW;
    }
    if (value != nullptr)
        *value = static_cast<int32_t>(v);
    return STR2INT_OK;
}

int check_time_correction_chars(const char *text)
{
    if (text == nullptr)
        return TCCHARS_NULL;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        unsigned char c = *p;
        if ((c >= '0' && c <= '9') || strchr(" +,-:|dDhHmMsS", c) != nullptr)
            continue;
        return TCCHARS_REFUSED;
    }
    return TCCHARS_OK;
}
