// Command line of vekalttrace.

#include "alttrace/alttrace_getopt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "altio/altio_filter.h"
#include "altio/altio_format.h"
#include "altio/altio_sort.h"
#include "alttrace/alttrace.h"
#include "altshared/alttrace_log.h"
#include "altshared/alttrace_reason.h"
#include "alttrace/alttrace_tcv.h"
#include "base/base.h"
#include "base/base_frame.h"
#include "base/base_time.h"
#include "altshared/alttrace_values.h"
#include "base/base_table.h"
#include "pfspec/pfspec.h"
#include "vektime/vektime.h"

namespace {

// ---- the value words ---------------------------------------------------------
//
// The words an option takes as its value, each with what it stands for. The
// parsers look them up here and the option table lists them, so that the
// manual page and the completion can be checked against what the parser
// knows. A word is matched without regard to case, except where said.

constexpr alttrace_value_word SORT_WORDS[] = {
    {"0", ALTIO_SORT_OFF},  {"off", ALTIO_SORT_OFF}, {"disable", ALTIO_SORT_OFF},
    {"no", ALTIO_SORT_OFF}, {"1", ALTIO_SORT_ASC},   {"asc", ALTIO_SORT_ASC},
    {"2", ALTIO_SORT_DESC}, {"desc", ALTIO_SORT_DESC},
};
// The marker -1 can come from the word max alone: parse_max refuses a typed number below 1, so "-m
// -1" ends in a refusal and cannot pass for the configured maximum.
constexpr alttrace_value_word MAX_WORDS[] = {{"min", 1}, {"max", -1}};  // -1: the configured maximum
// parse_correction asks only whether the word is in this list and does not read the 1 stored with
// it.
constexpr alttrace_value_word CORRECTION_WORDS[] = {{"now", 1}};
// A width of -1 marks auto. It cannot be typed as a number, since parse_message_width refuses
// values below 1, and getopt_args exempts it from the minimum width of md.
constexpr alttrace_value_word WIDTH_WORDS[] = {{"auto", -1}};
// Matched exactly: any other spelling is held against the zone database.
constexpr alttrace_value_word ZONE_WORDS[] = {{"local", 0}};
// The classic form also serves as the "nothing special asked for" value: getopt_args demands
// --convert-zones as soon as time_form differs from it.
constexpr alttrace_value_word TIME_FORM_WORDS[] = {{"classic", TCV_TIME_CLASSIC}, {"iso", TCV_TIME_ISO}};
constexpr alttrace_value_word COLOR_WORDS[] = {
    {"auto", ALTTRACE_COLOR_AUTO}, {"always", ALTTRACE_COLOR_ALWAYS}, {"never", ALTTRACE_COLOR_NEVER}};

// Walks the list in order and returns the first entry that matches, or null. The pointer leads
// into the constant table, so callers may keep it without owning it.
const alttrace_value_word *find_word(std::span<const alttrace_value_word> words, const char *arg)
{
    for (const auto &w : words)
        if (base_equal_nocase(arg, w.word))
            return &w;
    return nullptr;
}

// Replaces *field by a copy of arg; false (logged) when memory is exhausted.
bool replace_copy(base_heap_ptr<char> *field, const char *arg, const char *option)
{
    // The copy is made before the field is touched, so a failed allocation leaves the earlier
    // value in place.
    char *copy = pfspec_strdup(arg);
    if (copy == nullptr) {
        ALT_ERROR("pfspec_strdup(%s) failed(%d)", arg, errno);
        alttrace_reason("out of memory while copying the value of %s", option);
        return false;
    }
    // Handing the copy to the owning pointer drops a value set earlier, so an option given twice
    // keeps the last value.
    field->reset(copy);
    return true;
}

// The refusal of a number that str2int refused, in the words of the option.
int refuse_number(const char *option, const char *arg, int ret, const char *wanted)
{
    // Overflow and out-of-range share one answer, because the user's remedy is the same. Any code
    // without a case of its own ends in the default and is reported as text that is not a number,
    // so a new code of str2int that means something else needs a case here.
    switch (ret) {
    case STR2INT_OVERFLOW:
    case STR2INT_RANGE:
        return alttrace_refuse(CMD_ERR_OPTION, "%s %s is too large; give %s", option, arg, wanted);
    case STR2INT_UNDERFLOW:
        return alttrace_refuse(CMD_ERR_OPTION, "%s %s is too small; give %s", option, arg, wanted);
    default:
        return alttrace_refuse(CMD_ERR_OPTION, "%s \"%s\" is not a number; give %s", option, arg, wanted);
    }
}

// The short words are tried before the full names, so a method whose full name equalled one of the
// words could not be reached by that name. The words set sort_method, a full name sets
// sort_method_full_name instead.
int parse_sort(const char *arg, alttrace_params *params)
{
    if (const alttrace_value_word *w = find_word(SORT_WORDS, arg)) {
        params->sort_method = w->value;
        return CMD_SUCCESS;
    }
    // Only a result of exactly 1 counts as a known method; any other return value leads to the
    // refusal below.
    if (altio_is_sort_method(arg) == 1) {
        params->sort_method_full_name = arg;
        return CMD_SUCCESS;
    }
    ALT_ERROR("invalid --sort value(%s)", arg);
    return alttrace_refuse(CMD_ERR_OPTION,
                           "--sort \"%s\" is not a sort method; give off, asc, desc or a full name "
                           "(vekalttrace --list-sort)",
                           arg);
}

// Accepts a word or a number from 1 up to the largest int32_t: "min" stores 1, "max" stores -1,
// "250" stores 250 and "0" is refused. A number is not compared with the configured maximum here.
int parse_max(const char *arg, alttrace_params *params)
{
    if (const alttrace_value_word *w = find_word(MAX_WORDS, arg)) {
        params->max_alert_count = w->value;
        return CMD_SUCCESS;
    }
    int32_t value = 0;
    // A nonzero result means that value must not be used, so this test has to come before the
    // range test.
    int ret = str2int(arg, &value);
    if (ret != 0) {
        ALT_ERROR("str2int(%s) failed(%d)", arg, ret);
        return refuse_number("-m", arg, ret, "a number of alerts of 1 or more, min or max");
    }
    if (value < 1) {
        ALT_ERROR("invalid -m value(%d). must be specified an integer greater than 0", value);
        return alttrace_refuse(CMD_ERR_OPTION, "-m %d reads no alert; give a number of 1 or more, min or max", value);
    }
    params->max_alert_count = value;
    return CMD_SUCCESS;
}

// Records that a correction is wanted and in which form. The bare word now leaves the raw value
// null, which getopt_args later reads as "measure every server"; any other text is kept as typed.
// Both paths drop the values of an earlier -c, so that the last one given counts.
int parse_correction(const char *arg, alttrace_params *params)
{
    if (find_word(CORRECTION_WORDS, arg) != nullptr) {
        params->time_correct_required = 1;
        params->time_correct_values.reset();
        params->time_correct_raw_value = nullptr;
        return CMD_SUCCESS;
    }
    // This checks characters, not structure: a list made of permitted characters passes here even
    // if its entries make no sense. getopt_args relies on this check when it takes an "n" in the
    // list as proof of a now.
    if (check_time_correction_chars(arg) != 0) {
        ALT_ERROR("invalid time correction string found(%s)", arg);
        return alttrace_refuse(CMD_ERR_OPTION, "-c \"%s\" holds a character a correction cannot have; %s", arg,
                               ALTTRACE_CORRECTION_FORMS);
    }
    params->time_correct_required = 1;
    params->time_correct_values.reset();
    // The pointer into the argument list is stored without a copy, so argv has to outlive params.
    params->time_correct_raw_value = arg;
    return CMD_SUCCESS;
}

// Shares the duration reader with --span and --grep-timeout, but with a lower limit of 1 ms: "50"
// gives 50, "1s" gives 1000, and 0 is refused although the reader accepts it.
int parse_max_uncertainty(const char *arg, alttrace_params *params)
{
    int32_t ms = 0;
    int ret = altio_filter_parse_span(arg, &ms);
    if (ret == ALTIO_TIME_OK && ms >= 1) {
        params->max_uncertainty_ms = ms;
        return CMD_SUCCESS;
    }
    ALT_ERROR("invalid --max-uncertainty value(%s) (%d)", arg, ret);
    // The reader was content with the text, so the value must have failed the test for at least 1
    // ms. This case needs its own answer, since the text is a proper duration and the last refusal
    // would call it none.
    if (ret == ALTIO_TIME_OK)
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--max-uncertainty \"%s\" allows no uncertainty at all, and every measured clock has "
                               "some (at least a millisecond); give 1 ms or more, such as 50 or 1s",
                               arg);
    // A sign is refused on its own, because the same text with a sign is valid in -c and the user
    // may have carried it over from there.
    if (ret == ALTIO_TIME_SIGNED)
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--max-uncertainty \"%s\" has a sign; give how far a measured correction may be off, "
                               "without one, such as 50 (milliseconds), 500ms or 1s",
                               arg);
    if (ret == ALTIO_TIME_TOO_FAR)
        return alttrace_refuse(CMD_ERR_OPTION, "--max-uncertainty \"%s\" is beyond about 24 days, the most it can be",
                               arg);
    return alttrace_refuse(CMD_ERR_OPTION,
                           "--max-uncertainty \"%s\" is not a duration; give milliseconds such as 50, or numbers "
                           "with units, each unit once, such as 500ms or 1s (d, h, m, s, ms)",
                           arg);
}

int parse_format(const char *arg, alttrace_params *params)
{
    int32_t id = altio_get_output_format(arg);
    // The id -1 means that no format has this name, so it must not reach output_format.
    if (id == -1) {
        ALT_ERROR("invalid --format value(%s)", arg);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--format \"%s\" is not a format; give one of those vekalttrace --list-format lists",
                               arg);
    }
    // Whether the message width suits this format is checked in getopt_args, because
    // --message-width may come before or after --format.
    params->output_format = id;
    return CMD_SUCCESS;
}

// Accepts auto or a number from 1 to ALTIO_MESSAGE_WIDTH_MAX. The narrower limit of md is left to
// getopt_args, which knows the final format.
int parse_message_width(const char *arg, alttrace_params *params)
{
    if (const alttrace_value_word *w = find_word(WIDTH_WORDS, arg)) {
        params->message_width = w->value;
        return CMD_SUCCESS;
    }
    int32_t value = 0;
    int ret = str2int(arg, &value);
    if (ret != 0) {
        ALT_ERROR("str2int(%s) failed(%d)", arg, ret);
        return refuse_number("--message-width", arg, ret, "a number of columns from 1 to 9999, or auto");
    }
    if (value < 1) {
        ALT_ERROR("invalid --message-width value(%d). must be specified an integer greater than 0", value);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--message-width %d is too small; give a number of columns from 1 to %d, or auto",
                               value, ALTIO_MESSAGE_WIDTH_MAX);
    }
    // Both ends of the range are tested after the conversion, so the refusals can print the number
    // as it was understood and not just the text typed.
    if (value > ALTIO_MESSAGE_WIDTH_MAX) {
        ALT_ERROR("invalid --message-width value(%d). must be specified an integer less than or equal %d",
                  value, ALTIO_MESSAGE_WIDTH_MAX);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--message-width %d is too large; give a number of columns from 1 to %d, or auto",
                               value, ALTIO_MESSAGE_WIDTH_MAX);
    }
    params->message_width = value;
    return CMD_SUCCESS;
}

// arg with its commas turned into "#", for the reason of a zone list
// written with commas; cut to a buffer the next call overwrites.
const char *hash_separated(const char *arg)
{
    // The buffer is static so that the result can be passed straight into the refusal's format
    // arguments. It is shared by all calls: using the function twice in one statement would show
    // the same text twice, and it is not meant for several threads.
    static char text[512];
    // snprintf ends the text even when it cuts it, so at most 511 characters remain and the loop
    // below finds its end. "UTC,Asia/Tokyo" becomes "UTC#Asia/Tokyo".
    snprintf(text, sizeof text, "%s", arg);
    for (char *p = text; *p != '\0'; ++p)
        if (*p == ',')
            *p = '#';
    return text;
}

int parse_timezone(const char *arg, alttrace_params *params)
{
    // The comparison respects letter case, unlike find_word: "local" skips the check of the zones,
    // while "Local" is looked up like any other name.
    if (strcmp(arg, ZONE_WORDS[0].word) != 0) {
        // Refused now rather than read as UTC later, which is what the C
        // library makes of a name it does not know.
        const char *refused = nullptr;
        // Two results come back together. Null means that every zone of the list is accepted; a
        // name with a reason in refused means a zone turned down for that reason; a name without
        // one means a zone that is not known. The order of the two tests below depends on this.
        const char *unknown = alttrace_first_unknown_zone(arg, &refused);
        if (unknown != nullptr && refused != nullptr) {
            // A zone file the C library would misread, or wait on.
            ALT_ERROR("timezone(%s) refused: %s", unknown, refused);
            return alttrace_refuse(CMD_ERR_OPTION, "--timezone: the zone \"%s\" is refused: %s", unknown, refused);
        }
        if (unknown != nullptr) {
            ALT_ERROR("unknown timezone(%s) specified", unknown);
            // A comma belongs to a POSIX rule, so a list written with commas
            // reads as one rule that does not parse.
            if (strchr(unknown, ',') != nullptr)
                return alttrace_refuse(CMD_ERR_OPTION,
                                       "--timezone: \"%s\" is no time zone this system knows; the zones of a list are "
                                       "separated by \"#\" (or \"|\" or blanks), not by commas, which belong to POSIX "
                                       "rules such as EST5EDT,M3.2.0,M11.1.0: --timezone '%s'",
                                       unknown, hash_separated(arg));
            return alttrace_refuse(CMD_ERR_OPTION, "--timezone: \"%s\" is no time zone this system knows; %s",
                                   unknown, ALTTRACE_ZONE_FORMS);
        }
    }
    // The value is stored only after the whole list has passed, so a refused list does not
    // displace an earlier one.
    if (!replace_copy(&params->timezone_raw_value, arg, "--timezone"))
        return CMD_ERR_INTERNAL;
    // Marks the zones as given on the command line and not by the configuration. It follows the
    // copy, so that the mark changes only together with the value.
    params->timezone_from_conf = 0;
    return CMD_SUCCESS;
}

int parse_time_format(const char *arg, alttrace_params *params)
{
    if (const alttrace_value_word *w = find_word(TIME_FORM_WORDS, arg)) {
        // That iso needs --convert-zones is not checked here, since that option may still follow;
        // getopt_args does it after the last argument.
        params->time_form = w->value;
        return CMD_SUCCESS;
    }
    ALT_ERROR("invalid --time-format value(%s)", arg);
    return alttrace_refuse(CMD_ERR_OPTION,
                           "--time-format \"%s\" is not a time form; give classic (YYYY/MM/DD hh:mm:ss.mmm) or iso "
                           "(ISO 8601 with the UTC offset, such as 2026-10-25T02:30:00.000+01:00)",
                           arg);
}

int parse_color(const char *arg, alttrace_params *params)
{
    if (const alttrace_value_word *w = find_word(COLOR_WORDS, arg)) {
        params->color_mode = w->value;
        return CMD_SUCCESS;
    }
    ALT_ERROR("invalid --color value(%s)", arg);
    return alttrace_refuse(CMD_ERR_OPTION,
                           "--color \"%s\" is not a choice of colour; give auto (on a terminal), always or never", arg);
}

// Stores the path without opening it, so a missing file does not show up at this stage. The "-"
// for standard input is stored like any other path.
int parse_input(const char *arg, alttrace_params *params)
{
    return replace_copy(&params->input_path, arg, "-i") ? CMD_SUCCESS : CMD_ERR_INTERNAL;
}

int parse_output(const char *arg, alttrace_params *params)
{
    if (!replace_copy(&params->output_path, arg, "-o"))
        return CMD_ERR_INTERNAL;
    // The last of -o and --print decides this flag: "--print -o out.csv" leaves it at 0, while "-o
    // out.csv --print" leaves it at 1 with the path still set.
    params->output_stdout_required = 0;
    return CMD_SUCCESS;
}

// ---- the filter options ------------------------------------------------------

// The forms a time of --since, --until and --around may take, for the
// reason lines.
#define ALTTRACE_TIME_FORMS                                                                  \
    "give YYYY/MM/DD hh:mm[:ss[.mmm]], YYYY-MM-DD[Thh:mm[:ss[.mmm]]], hh:mm[:ss[.mmm]] for " \
    "today, now, today, yesterday, a time relative to now such as -15m, -2h30m or -1d, or an " \
    "instant: ISO 8601 with Z or an offset (2026-12-16T07:01:00Z, 2026-12-16T08:01+01:00) or " \
    "@SECONDS since 1970 UTC"

// The clock that "now", "today" and relative times mean, read once per run
// at the first time option: while the options are read the process is still
// in the zone the command started in, which the time correction changes
// later.
int64_t getopt_now_ms = -1;

// Gives all the times of one run the same idea of now. With "--since -15m --until now" the window
// is exactly 15 minutes, even if the clock moves on between the two options. A negative value
// stands for "not read yet"; the two public entry points set it back to -1, so each parse takes a
// fresh reading.
int64_t run_clock_ms()
{
    if (getopt_now_ms < 0)
        getopt_now_ms = pfspec_clock_ms();
    return getopt_now_ms;
}

// The filter of the run, created by the first filter option; null (after
// the reason) when memory is exhausted.
altio_filter *filter_of(alttrace_params *params, const char *option)
{
    // Creating the filter on demand gives its absence a meaning: a null filter after the options
    // are read tells check_filter that no filter option was given. The params own the object, and
    // all filter options write to the same one.
    if (params->filter == nullptr) {
        params->filter.reset(altio_filter_create());
        if (params->filter == nullptr) {
            ALT_ERROR("altio_filter_create() failed(%d)", errno);
            alttrace_reason("out of memory while reading %s", option);
        }
    }
    return params->filter.get();
}

// Reads a time of option into out; the log and reason lines on failure.
int refuse_filter_time(const char *option, const char *arg, int ret);

// Turns the result of the time reader into a command code. Relative times are resolved here
// against the shared clock value, and out then holds a finished time and not the text typed.
int parse_filter_time(const char *option, const char *arg, char *out)
{
    int ret = altio_filter_parse_time(arg, run_clock_ms(), out);
    if (ret == ALTIO_TIME_OK)
        return CMD_SUCCESS;
    return refuse_filter_time(option, arg, ret);
}

// The refusal of a time that altio_filter_parse_time or
// altio_filter_read_time refused with ret.
int refuse_filter_time(const char *option, const char *arg, int ret)
{
    ALT_ERROR("invalid %s value(%s) (%d)", option, arg, ret);
    // Each case names the one thing that was wrong. The default covers text with no recognisable
    // form and is the only one to list all the forms.
    switch (ret) {
    case ALTIO_TIME_INVALID:
        return alttrace_refuse(CMD_ERR_OPTION,
                               "%s \"%s\" has the form of a time but there is no such date or time of day", option,
                               arg);
    case ALTIO_TIME_NO_UNIT:
        return alttrace_refuse(CMD_ERR_OPTION,
                               "%s \"%s\" has no unit; a time relative to now needs one, such as -90s or -90m (d, "
                               "h, m, s, ms)",
                               option, arg);
    case ALTIO_TIME_RELATIVE:
        return alttrace_refuse(CMD_ERR_OPTION,
                               "%s \"%s\" is not a time relative to now; give a sign and numbers with units, each "
                               "unit once, such as -15m, -2h30m or -1d (d, h, m, s, ms)",
                               option, arg);
    case ALTIO_TIME_TOO_FAR:
        return alttrace_refuse(CMD_ERR_OPTION,
                               "%s \"%s\" is more than about 24 days from now, the most a relative time can be; "
                               "give the date instead",
                               option, arg);
    case ALTIO_TIME_CLOCK:
        return alttrace_refuse(CMD_ERR_OPTION, "%s \"%s\": the system clock cannot be read as a local time", option,
                               arg);
    default:
        return alttrace_refuse(CMD_ERR_OPTION, "%s \"%s\" is not a time; %s", option, arg, ALTTRACE_TIME_FORMS);
    }
}

// Stores a time of --since, --until or --around in its field of the filter,
// with the text typed for it.
template <size_t N>
int set_filter_time(const char *option, const char *arg, alttrace_params *params, char (altio_filter::*field)[N],
                    const char *altio_filter::*text)
{
    // The copy below moves BASE_TIME_STR_SIZE bytes whatever the length of the text, so a smaller
    // field would be overrun. Checking it at compile time covers each field the template is used
    // with.
    static_assert(N >= BASE_TIME_STR_SIZE);
    // The time is first read into a local buffer. A refused time therefore neither creates a
    // filter nor changes a field set by an earlier option.
    char time[BASE_TIME_STR_SIZE] = {};
    int ret = parse_filter_time(option, arg, time);
    if (ret != CMD_SUCCESS)
        return ret;
    altio_filter *filter = filter_of(params, option);
    if (filter == nullptr)
        return CMD_ERR_INTERNAL;
    // The whole field is cleared first because it may be larger than the time copied into it;
    // nothing of an earlier value is left behind the new one.
    memset(filter->*field, 0, N);
    memcpy(filter->*field, time, sizeof time);
    // The typed text has two later uses: bound_by_instant reads it again once all options are
    // known, and a non-null pointer shows that the user gave this option. It points into argv and
    // is not copied.
    filter->*text = arg;
    return CMD_SUCCESS;
}

int parse_since(const char *arg, alttrace_params *params)
{
    // The text field matters as much as the time: check_filter tells a typed --since from a start
    // computed from --around by since_text, because the computed one fills since alone.
    return set_filter_time("--since", arg, params, &altio_filter::since, &altio_filter::since_text);
}

int parse_until(const char *arg, alttrace_params *params)
{
    return set_filter_time("--until", arg, params, &altio_filter::until, &altio_filter::until_text);
}

int parse_around(const char *arg, alttrace_params *params)
{
    return set_filter_time("--around", arg, params, &altio_filter::around, &altio_filter::around_text);
}

// A span of 0 is accepted, unlike in --max-uncertainty and --grep-timeout: both ends of the window
// then fall on the time of --around. That --around is present is checked later, so the two options
// may come in either order.
int parse_span(const char *arg, alttrace_params *params)
{
    int32_t ms = 0;
    int ret = altio_filter_parse_span(arg, &ms);
    if (ret != ALTIO_TIME_OK) {
        ALT_ERROR("invalid --span value(%s) (%d)", arg, ret);
        if (ret == ALTIO_TIME_SIGNED)
            return alttrace_refuse(CMD_ERR_OPTION,
                                   "--span \"%s\" has a sign; give how far the window reaches on either side of "
                                   "--around, without one, such as 30s, 5m, 1h30m or 500 (milliseconds)",
                                   arg);
        if (ret == ALTIO_TIME_TOO_FAR)
            return alttrace_refuse(CMD_ERR_OPTION,
                                   "--span \"%s\" is beyond about 24 days, the most a span can be; give --since and "
                                   "--until instead",
                                   arg);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--span \"%s\" is not a duration; give milliseconds such as 500, or numbers with "
                               "units, each unit once, such as 30s, 5m or 1h30m (d, h, m, s, ms)",
                               arg);
    }
    altio_filter *filter = filter_of(params, "--span");
    if (filter == nullptr)
        return CMD_ERR_INTERNAL;
    filter->span_ms = ms;
    // The text records that --span was typed. While it is null the filter keeps the span it was
    // created with, and the messages print 1m for it.
    filter->span_text = arg;
    return CMD_SUCCESS;
}

// A comma-separated list of names with no empty one; the reason otherwise.
bool names_listed(const char *option, const char *arg, const char *what)
{
    // Only empty names are caught here, such as the middle one of "a,,b". Whether a name exists is
    // not checked.
    if (!altio_filter_list_has_empty(arg))
        return true;
    ALT_ERROR("invalid %s value(%s)", option, arg);
    alttrace_reason("%s \"%s\" has an empty %s name; separate the names by single commas", option, arg, what);
    return false;
}

int parse_server(const char *arg, alttrace_params *params)
{
    // The names are held against the cluster's servers once initialisation
    // has read them (the configuration, or the header of the file of -i).
    if (!names_listed("--server", arg, "server"))
        return CMD_ERR_OPTION;
    altio_filter *filter = filter_of(params, "--server");
    if (filter == nullptr)
        return CMD_ERR_INTERNAL;
    // A second --server replaces the list of the first and does not add to it; several servers
    // belong in one list.
    filter->servers = arg;
    return CMD_SUCCESS;
}

int parse_type(const char *arg, alttrace_params *params)
{
    uint32_t types = 0;
    // It starts out empty because the emptiness is read as a result: after a failure, an empty bad
    // means an empty entry in the list, and a filled one holds the word that was not recognised.
    char bad[64] = {};
    if (altio_filter_parse_types(arg, &types, bad, sizeof bad) != 0) {
        ALT_ERROR("invalid --type value(%s)", arg);
        if (bad[0] == '\0')
            return alttrace_refuse(CMD_ERR_OPTION,
                                   "--type \"%s\" has an empty type; separate the types by single commas", arg);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--type: \"%s\" is not a type; give error, warning or information, or the beginning "
                               "of one (e, w, i), separated by commas",
                               bad);
    }
    altio_filter *filter = filter_of(params, "--type");
    if (filter == nullptr)
        return CMD_ERR_INTERNAL;
    // The parsed types are stored beside the text only after the whole list was accepted, so a
    // list with one bad word selects nothing.
    filter->types = types;
    filter->types_text = arg;
    return CMD_SUCCESS;
}

int parse_module(const char *arg, alttrace_params *params)
{
    if (!names_listed("--module", arg, "module"))
        return CMD_ERR_OPTION;
    altio_filter *filter = filter_of(params, "--module");
    if (filter == nullptr)
        return CMD_ERR_INTERNAL;
    filter->modules = arg;
    return CMD_SUCCESS;
}

// Compiles a pattern of --grep or --exclude (option) into the filter with
// add; the refusal in the words of the option otherwise.
int parse_pattern(const char *option, const char *arg, alttrace_params *params,
                  int (*add)(altio_filter *, const char *, char *, size_t))
{
    // The filter has to exist before the pattern is compiled, since add places the compiled
    // pattern in it. This differs from the time options, which create the filter only after a
    // successful parse.
    altio_filter *filter = filter_of(params, option);
    if (filter == nullptr)
        return CMD_ERR_INTERNAL;
    char err[256] = {};
    int ret = add(filter, arg, err, sizeof err);
    if (ret != 0) {
        ALT_ERROR("invalid %s value(%s) (%d: %s)", option, arg, ret, err);
        // Too large and out of memory get their own answers because the pattern may be correct in
        // both cases. The shift by 20 turns bytes into MiB: 1048576 bytes would print as 1.
        if (ret == PFSPEC_REGEX_TOO_LARGE)
            return alttrace_refuse(CMD_ERR_OPTION,
                                   "%s \"%s\" needs more than %zu MiB once compiled (%s); use a shorter "
                                   "pattern or smaller repeat counts",
                                   option, arg, PFSPEC_REGEX_MAX_MEM >> 20, err);
        if (ret == PFSPEC_REGEX_NO_MEMORY)
            return alttrace_refuse(CMD_ERR_OPTION, "no memory to compile %s \"%s\"", option, arg);
        return alttrace_refuse(CMD_ERR_OPTION, "%s \"%s\" is not an extended regular expression: %s", option, arg,
                               err);
    }
    return CMD_SUCCESS;
}

// Keeps the limit in params and not in the filter, so that --grep-timeout alone does not create a
// filter. check_filter copies it over when another option has created one.
int parse_grep_timeout(const char *arg, alttrace_params *params)
{
    int32_t ms = 0;
    int ret = altio_filter_parse_span(arg, &ms);
    // No time at all would stop every pattern at its first message.
    if (ret != ALTIO_TIME_OK || ms == 0) {
        ALT_ERROR("invalid --grep-timeout value(%s) (%d)", arg, ret);
        if (ret == ALTIO_TIME_TOO_FAR)
            return alttrace_refuse(CMD_ERR_OPTION,
                                   "--grep-timeout \"%s\" is beyond about 24 days, the most it can be", arg);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--grep-timeout \"%s\" is not a duration above 0; give milliseconds such as 500, or "
                               "numbers with units, each unit once, such as 30s, 5m or 1h30m (d, h, m, s, ms)",
                               arg);
    }
    params->grep_timeout_text = arg;
    // Because 0 was refused above, a value above 0 here proves that the option was given, and
    // check_filter relies on that.
    params->grep_timeout_ms = ms;
    return CMD_SUCCESS;
}

int parse_grep(const char *arg, alttrace_params *params)
{
    // --grep and --exclude differ only in the function that stores the compiled pattern; the
    // checks and refusals are those of parse_pattern.
    return parse_pattern("--grep", arg, params, altio_filter_set_grep);
}

int parse_exclude(const char *arg, alttrace_params *params)
{
    return parse_pattern("--exclude", arg, params, altio_filter_set_exclude);
}

// A bound of a window by instant in the words of the run: its wall clock in
// the zone the times are written in (UTC with --utc), in the run's time form.
void bound_words(const alttrace_params *params, int64_t ms, char (&out)[BASE_TIME_ISO_SIZE])
{
    char text[BASE_TIME_STR_SIZE] = {};
    // Both branches write the same classic form; the choice decides the zone. If the instant
    // cannot be written that way, the caller still gets readable words: 1500 ms becomes "@1".
    bool ok = params->write_utc ? base_time_format(ms, text)
                                : vektime_from_instant(text, sizeof text, ms) == VEKTIME_OK;
    if (!ok) {
        snprintf(out, sizeof out, "@%lld", static_cast<long long>(ms / 1000));
        return;
    }
    if (params->time_form == TCV_TIME_ISO) {
        pfspec_tz_info zone = pfspec_tz_describe(false);
        // Z is used when the output is in UTC, or when the zone has offset 0 and no daylight time.
        // A zone that has offset 0 for part of the year keeps a numeric offset, so its times look
        // alike in summer and winter.
        bool zulu = params->write_utc || (zone.offset == 0 && zone.daylight == 0);
        if (base_time_format_iso(text, ms, zulu, out) > 0)
            return;
    }
    // Reached for the classic form and also when the ISO form could not be produced, so out is
    // filled on every path.
    snprintf(out, sizeof out, "%s", text);
}

// Reads the typed time of option again, now that every option is known, as
// a bound of a window by instant (upper: --until). A wall-clock time the
// command's zone shows twice is taken at the occurrence that makes the
// window cover the whole hour, and a line says so. CMD_SUCCESS, or the
// refusal.
int bound_by_instant(const alttrace_params *params, const char *option, const char *typed, bool upper, int64_t *ms)
{
    altio_filter_time t;
    // The second reading uses the same clock value as the first, so a relative time such as -15m
    // lands on the same instant. What may change is the zone of a wall-clock time, because --utc
    // can come after the time it applies to.
    int ret = altio_filter_read_time(typed, run_clock_ms(), params->write_utc != 0, &t);
    if (ret != ALTIO_TIME_OK)
        return refuse_filter_time(option, typed, ret);
    bool twice = false;
    // The argument upper picks the side for a doubled hour. If clocks go back from 03:00 to 02:00,
    // --since 02:30 takes the first 02:30 and --until 02:30 the second, one hour later.
    if (!altio_filter_bound_instant(t, params->write_utc != 0, upper, ms, &twice)) {
        ALT_ERROR("invalid %s value(%s) (%d)", option, typed, ALTIO_TIME_INVALID);
        return alttrace_refuse(CMD_ERR_OPTION, "%s \"%s\" cannot be read in the zone the command runs in (%s)", option,
                               typed, pfspec_tz_command_name());
    }
    // A doubled time is explained but accepted: the line is added as a reason and the function
    // still returns success.
    if (twice) {
        char words[BASE_TIME_ISO_SIZE];
        char iso[BASE_TIME_ISO_SIZE] = {};
        char text[BASE_TIME_STR_SIZE] = {};
        bound_words(params, *ms, words);
        // The ISO form carries the offset, which is what tells the two occurrences apart. If the
        // instant cannot be converted, iso stays empty and the words of the run are printed
        // instead.
        if (vektime_from_instant(text, sizeof text, *ms) == VEKTIME_OK)
            base_time_format_iso(text, *ms, false, iso);
        alttrace_reason("%s %s is a time that %s shows twice (the hour its clocks are put back): taken at its %s "
                        "occurrence (%s), so that the window covers the whole hour",
                        option, typed, pfspec_tz_command_name(), upper ? "second" : "first", iso[0] != '\0' ? iso : words);
    }
    return CMD_SUCCESS;
}

// With --convert-zones the window compares instants: each bound is read
// again in the final mode (--utc reads wall-clock times in UTC), and its
// words are written as the run writes its times.
int window_by_instant(alttrace_params *params)
{
    // The caller has to make sure that a filter with a window exists; the pointer is used without
    // a test.
    altio_filter *filter = params->filter.get();
    filter->by_instant = true;
    if (filter->around_text != nullptr) {
        int64_t centre = 0;
        // The centre is read as a lower bound, so a centre that the zone shows twice is taken at
        // its first occurrence.
        if (int ret = bound_by_instant(params, "--around", filter->around_text, false, &centre); ret != CMD_SUCCESS)
            return ret;
        // The span is applied to the instant and not to the wall clock, so a clock change inside
        // the window does not stretch or shrink it. A centre of 100000 with a span of 60000 gives
        // 40000 to 160000.
        filter->since_ms = centre - filter->span_ms;
        filter->until_ms = centre + filter->span_ms;
    }
    // This cannot overwrite the ends just computed from --around, since check_filter has already
    // refused --around together with --since or --until.
    if (filter->since_text != nullptr) {
        if (int ret = bound_by_instant(params, "--since", filter->since_text, false, &filter->since_ms);
            ret != CMD_SUCCESS)
            return ret;
    }
    if (filter->until_text != nullptr) {
        if (int ret = bound_by_instant(params, "--until", filter->until_text, true, &filter->until_ms);
            ret != CMD_SUCCESS)
            return ret;
    }
    // An empty string means that this end is open, and it has to stay empty. For --around both
    // strings were filled by altio_filter_window before, so both are rewritten here.
    if (filter->since[0] != '\0')
        bound_words(params, filter->since_ms, filter->since);
    if (filter->until[0] != '\0')
        bound_words(params, filter->until_ms, filter->until);
    // Instants are compared as numbers because their texts need not sort in order of time:
    // 02:30+02:00 is 00:30 UTC and comes before 02:10+01:00, which is 01:10 UTC, though its text
    // is the greater. Equal bounds are allowed.
    if (filter->since[0] != '\0' && filter->until[0] != '\0' && filter->since_ms > filter->until_ms) {
        ALT_ERROR("--since value(%s) after --until value(%s)", filter->since, filter->until);
        return alttrace_refuse(CMD_ERR_OPTION, "--since %s is after --until %s; no alert could be kept", filter->since,
                               filter->until);
    }
    return CMD_SUCCESS;
}

// The checks of the filter options that need all of them: --span belongs to
// --around, which sets both ends of the window, and a window must not end
// before it starts. With --convert-zones the window is one of instants.
int check_filter(alttrace_params *params)
{
    altio_filter *filter = params->filter.get();
    if (filter == nullptr)
        return CMD_SUCCESS;
    // A limit of 0 means that --grep-timeout was not given, and the filter then keeps its own
    // limit.
    if (params->grep_timeout_ms > 0)
        filter->grep_timeout_ms = params->grep_timeout_ms;
    // The typed text is tested and not span_ms, which may hold a default that the user did not ask
    // for.
    if (filter->span_text != nullptr && filter->around[0] == '\0') {
        ALT_ERROR("--span require --around");
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--span sets how far the window of --around reaches on either side; add --around "
                               "TIME, or give the window with --since and --until");
    }
    if (filter->around[0] != '\0') {
        // This test has to come before the call below, and it looks at the typed texts and not at
        // since and until, which that call fills in.
        if (filter->since_text != nullptr || filter->until_text != nullptr) {
            ALT_ERROR("--around cannot be combined with --since or --until");
            return alttrace_refuse(CMD_ERR_OPTION,
                                   "--around TIME sets both ends of the window (TIME less --span to TIME plus "
                                   "--span); give either --around or --since and --until");
        }
        // Turns the centre and the span into ordinary bounds, so the code after this point need
        // not know about --around. It fails when an end cannot be written as a date.
        if (!altio_filter_window(filter->around, filter->span_ms, filter->since, filter->until)) {
            ALT_ERROR("invalid --around value(%s) with --span %d ms", filter->around_text, filter->span_ms);
            // The "1m" stands in for a span that was not typed and has to agree with the span a
            // new filter starts with.
            return alttrace_refuse(CMD_ERR_OPTION, "--around %s with --span %s reaches beyond the years 1 to 9999",
                                   filter->around_text, filter->span_text != nullptr ? filter->span_text : "1m");
        }
    }
    // Leaves before the text comparison below, because window_by_instant makes the same check on
    // instants. Comparing the texts first could refuse a valid window around a clock change.
    if (params->convert_zones && altio_filter_has_window(filter))
        return window_by_instant(params);
    // Comparing text works as long as both bounds have the same fixed-width form with the year
    // first, where the order of characters is the order of time. Equal bounds pass.
    if (filter->since[0] != '\0' && filter->until[0] != '\0' && strcmp(filter->since, filter->until) > 0) {
        ALT_ERROR("--since value(%s) after --until value(%s)", filter->since, filter->until);
        return alttrace_refuse(CMD_ERR_OPTION, "--since %s is after --until %s; no alert could be kept", filter->since,
                               filter->until);
    }
    return CMD_SUCCESS;
}

// These three store nothing. Their code differs from success, which ends the loop in getopt_args
// at once, so arguments after them are not examined: "-h --bogus" gives the help, "--bogus -h" a
// refusal.
int flag_help(const char *, alttrace_params *) { return CMD_HELP; }
int flag_list_sort(const char *, alttrace_params *) { return CMD_HELP_SORT; }
int flag_list_format(const char *, alttrace_params *) { return CMD_HELP_FORMAT; }

int flag_reverse(const char *, alttrace_params *params)
{
    // Writes the same field as the words of --sort, so "-r --sort asc" ends ascending and "--sort
    // asc -r" descending.
    params->sort_method = ALTIO_SORT_DESC;
    return CMD_SUCCESS;
}

int flag_print(const char *, alttrace_params *params)
{
    // A path set by -o is left alone; only the flag says that standard output is wanted.
    params->output_stdout_required = 1;
    return CMD_SUCCESS;
}

int flag_convert_zones(const char *, alttrace_params *params)
{
    // Besides changing how times are read, this lifts the need for -c with --timezone and allows
    // --utc and --time-format iso, as the checks in getopt_args show.
    params->convert_zones = 1;
    return CMD_SUCCESS;
}

int flag_utc(const char *, alttrace_params *params)
{
    // This may come after a --since or --until that was already read as local time, which is why
    // window_by_instant reads the typed texts again.
    params->write_utc = 1;
    return CMD_SUCCESS;
}

int flag_no_pager(const char *, alttrace_params *params)
{
    params->no_pager = 1;
    return CMD_SUCCESS;
}

// Every option, in the order of the help. The loop of the parser knows no
// option name of its own: each argument is looked up here, so that the help,
// the manual page and the completion, which are all made or checked from
// this table, cannot miss one.
constexpr alttrace_option OPTIONS[] = {
    {"-h", nullptr, {}, nullptr, flag_help, "print this help and exit"},
    {"--help", nullptr, {}, nullptr, flag_help, "the same as -h"},
    {"--list-sort", nullptr, {}, nullptr, flag_list_sort, "list the sort method names and exit"},
    {"--list-format", nullptr, {}, nullptr, flag_list_format, "list the output format names and exit"},
    {"-m", "N|min|max", MAX_WORDS, "-m value not found. must be specified max alert number.", parse_max,
     "read at most N alerts: the newest of the alert log, the last of a file (default 1000; "
     "min 1; max the configured maximum)"},
    {"-r", nullptr, {}, nullptr, flag_reverse, "newest first; the same as --sort desc"},
    {"--sort", "METHOD", SORT_WORDS, "--sort value not found", parse_sort,
     "off, asc (default), desc, or a full name of --list-sort"},
    {"-c", "now|VALUES", CORRECTION_WORDS, "-c value not found. must be specified time correction values.",
     parse_correction,
     "correct the times: now measures the servers' clocks; VALUES is one correction per server, "
     "such as 0,+1500,-9h4m, where now measures that server's clock, such as 0,now,+2s (default: no "
     "correction)"},
    {"--max-uncertainty", "DURATION", {}, "--max-uncertainty value not found", parse_max_uncertainty,
     "with now in -c, end with 83 when a measured correction may be off by more than DURATION (about half the "
     "round trips of its server's clock answer and of this host's), a -c value without a sign such as 50 (ms) or "
     "1s (default 250)"},
    {"--timezone", "ZONES", ZONE_WORDS, "--timezone value not found. must be specified timezone values.",
     parse_timezone,
     "the servers' time zones, one for all or one per server, separated by #, | or blanks, such as "
     "\"UTC#Asia/Tokyo\"; local is the zone the command runs in; needs -c or --convert-zones (default: "
     "/root/alttrace/time/timezones, else the local zone)"},
    {"--convert-zones", nullptr, {}, nullptr, flag_convert_zones,
     "read each server's times in its own zone (--timezone) and write them in the zone the command runs in; "
     "-c then holds the clock errors only, and may be left out"},
    {"--time-format", "classic|iso", TIME_FORM_WORDS, "--time-format value not found", parse_time_format,
     "with --convert-zones, how the corrected times are written: classic as YYYY/MM/DD hh:mm:ss.mmm (default), "
     "iso as ISO 8601 with the UTC offset at that instant, such as 2026-10-25T02:30:00.000+01:00"},
    {"--utc", nullptr, {}, nullptr, flag_utc,
     "with --convert-zones, write the corrected times in UTC and read the wall-clock times of --since, --until "
     "and --around in UTC"},
    {"-i", "FILE", {}, "-i value not found. must be specified full-path of input file.", parse_input,
     "read a csv or csv2 file an earlier run exported instead of the alert log; - reads standard input, "
     "which, like a pipe or a FIFO, is read once, keeping the last -m records"},
    {"-o", "FILE", {}, "-o value not found. must be specified full-path of output file.", parse_output,
     "write to FILE (default: log/alttrace.EXT in the installation)"},
    {"--print", nullptr, {}, nullptr, flag_print, "write to standard output"},
    {"--no-pager", nullptr, {}, nullptr, flag_no_pager,
     "with --print on a terminal, write directly however long the output is; without it, an output longer than "
     "the terminal goes through $VEKALTTRACE_PAGER, else $PAGER, else less"},
    {"--format", "FORMAT", {}, "--format value not found", parse_format,
     "the output format, one of --list-format (default csv)"},
    {"--message-width", "N|auto", WIDTH_WORDS,
     "--message-width value not found. must be specified an integer greater than 0", parse_message_width,
     "width of the message columns of txt, txt2, txt3 and md, 1 to 9999 (default auto: the longest message, and "
     "on a terminal what fits it)"},
    {"--color", "auto|always|never", COLOR_WORDS, "--color value not found", parse_color,
     "colour errors red, warnings yellow and times dim in txt, txt2, txt3, log and summary: auto (default) on a "
     "terminal unless NO_COLOR is set or TERM is dumb, always, or never"},
    {"--since", "TIME", {}, "--since value not found", parse_since,
     "keep the alerts whose corrected time is TIME or later; TIME is YYYY/MM/DD hh:mm[:ss[.mmm]], "
     "YYYY-MM-DD[Thh:mm[:ss[.mmm]]], hh:mm[:ss[.mmm]] of today, now, today or yesterday (its midnight), "
     "relative to now such as -15m or -2h30m, or an instant: ISO 8601 with Z or an offset such as "
     "2026-12-16T07:01Z or 2026-12-16T08:01+01:00, or @SECONDS since 1970 UTC"},
    {"--until", "TIME", {}, "--until value not found", parse_until,
     "keep the alerts whose corrected time is TIME or earlier (TIME as for --since)"},
    {"--around", "TIME", {}, "--around value not found", parse_around,
     "keep the alerts from TIME less --span to TIME plus --span (TIME as for --since)"},
    {"--span", "DURATION", {}, "--span value not found", parse_span,
     "how far --around reaches on either side, read as a -c value without a sign: milliseconds such as "
     "500, or units such as 30s, 5m or 1h30m (default 1m)"},
    {"--server", "LIST", {}, "--server value not found", parse_server,
     "keep the alerts of these servers, separated by commas"},
    {"--type", "LIST", {}, "--type value not found", parse_type,
     "keep the alerts of these types: error, warning, information, or their beginnings (e, w, i), "
     "separated by commas"},
    {"--module", "LIST", {}, "--module value not found", parse_module,
     "keep the alerts of these modules, separated by commas"},
    {"--grep", "PATTERN", {}, "--grep value not found", parse_grep,
     "keep the alerts whose message matches PATTERN, an extended regular expression, letter case ignored; "
     "given more than once, a message must match each"},
    {"--grep-timeout", "DURATION", {}, "--grep-timeout value not found", parse_grep_timeout,
     "the longest the --grep patterns may take over all the alerts, read as --span is, such as 30s or 2m; past it "
     "the run stops with exit code 16 (default 10s)"},
    {"--exclude", "PATTERN", {}, "--exclude value not found", parse_exclude,
     "leave out the alerts whose message matches PATTERN (read as for --grep); given more than once, a message "
     "that matches any of them is left out"},
};

// Checks the table while compiling, so a wrong entry is found without running the program.
// getopt_args calls apply and prints missing without testing them for null, and this check is what
// allows that.
constexpr bool options_complete()
{
    return base_table_filled(OPTIONS,
                             [](const alttrace_option &o) {
                                 // The equality ties the two texts together: an option has both a
                                 // value name and a message for its absence, or neither. An entry
                                 // with the value "N" and a null message gives true against false
                                 // and fails. Value words are accepted only where there is a
                                 // value.
                                 return o.name != nullptr && o.apply != nullptr && o.help != nullptr &&
                                        (o.value != nullptr) == (o.missing != nullptr) &&
                                        (o.value != nullptr || o.words.empty());
                             }) &&
           base_table_unique(OPTIONS, [](const alttrace_option &o) { return std::string_view(o.name); });
}
// Adding an option means adding a row to the table; the build stops here if the row is incomplete
// or its name is already taken.
static_assert(options_complete(),
              "every option has a name of its own, a parser and help; one with a value names it and logs its "
              "absence");

// Options are matched exactly, letter case included.
const alttrace_option *find_option(const char *arg)
{
    // The whole argument has to equal the name. "--sort=asc" and the abbreviation "--sor" are
    // therefore unknown options, and a value has to be an argument of its own.
    for (const auto &o : OPTIONS)
        if (strcmp(arg, o.name) == 0)
            return &o;
    return nullptr;
}

// Reads the arguments once from left to right and lets each option write to params, then makes the
// checks that involve several options. Those wait until the end because options may come in any
// order. On a refusal params keeps what was set up to that point.
int getopt_args(int argc, char **argv, alttrace_params *params)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const alttrace_option *opt = find_option(arg);
        if (opt == nullptr) {
            ALT_ERROR("unknown option(%s) specified", arg);
            return alttrace_refuse(CMD_ERR_OPTION,
                                   "unknown option \"%s\"; options are matched exactly, letter case included "
                                   "(vekalttrace --help lists them)",
                                   arg);
        }
        // Stays null for a flag, whose function ignores it.
        const char *value = nullptr;
        if (opt->value != nullptr) {
            if (i + 1 >= argc) {
                ALT_ERROR("%s", opt->missing);
                return alttrace_refuse(CMD_ERR_OPTION, "%s needs a value: %s", opt->name, opt->value);
            }
            // The next argument is taken as the value whatever it looks like. This lets "-c -9h4m"
            // and "-i -" work, and it also means that in "-m -r" the "-r" is handed to parse_max,
            // which refuses it.
            value = argv[++i];
        }
        // Anything but success ends the parse, and that includes the help codes, which are results
        // and not errors.
        int32_t ret = opt->apply(value, params);
        if (ret != CMD_SUCCESS)
            return ret;
    }

    // A list that passed the character check holds an "n" only in a "now".
    if (params->input_path != nullptr && params->time_correct_required &&
        (params->time_correct_raw_value == nullptr || strpbrk(params->time_correct_raw_value, "nN") != nullptr)) {
        // Both forms of measuring end here: the bare now, which left the raw value null, and a
        // list such as "0,now,+2s", which contains the letter. A list of typed corrections such as
        // "0,+1500" is allowed with -i.
        ALT_ERROR("-i and -c now cannot be combined");
        return alttrace_refuse(CMD_ERR_OPTION,
                               "-c now measures the clocks of the servers as they are now, which says nothing "
                               "about a file exported earlier; type the corrections instead (-c 0,+1500,...)");
    }
    if (params->timezone_raw_value != nullptr && !params->time_correct_required && !params->convert_zones) {
        ALT_ERROR("--timezone require -c");
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--timezone applies to corrected times; add -c (-c 0,0,... keeps the times and only "
                               "applies the zones)");
    }
    // Only converted times name instants: a plain correction shifts wall
    // clocks, whose offset at an instant nothing knows.
    if (!params->convert_zones && (params->time_form != TCV_TIME_CLASSIC || params->write_utc)) {
        // Both options may be at fault, but one is named per run: with --utc and --time-format iso
        // together the message speaks of the latter. Adding --convert-zones settles both.
        const char *option = params->time_form != TCV_TIME_CLASSIC ? "--time-format iso" : "--utc";
        ALT_ERROR("%s require --convert-zones", option);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "%s needs --convert-zones: only converted times name the instant whose UTC offset "
                               "it writes; add --convert-zones (with --timezone for the servers' zones)",
                               option);
    }
    if (params->output_format == ALTIO_FORMAT_MD && params->message_width != -1 &&
        params->message_width < ALTIO_MD_MESSAGE_WIDTH_MIN) {
        // The general range was checked when the width was read; this stricter minimum depends on
        // the final format, so a width that txt accepts can be refused for md.
        ALT_ERROR("invalid --message-width value(%d) for md. must be specified an integer greater than or equal %d",
                  params->message_width, ALTIO_MD_MESSAGE_WIDTH_MIN);
        return alttrace_refuse(CMD_ERR_OPTION,
                               "--message-width %d is too narrow for md, whose heading needs %d columns; give %d or "
                               "more",
                               params->message_width, ALTIO_MD_MESSAGE_WIDTH_MIN, ALTIO_MD_MESSAGE_WIDTH_MIN);
    }
    // Comes last because it depends on the final values of convert_zones, write_utc and time_form,
    // and because it rewrites the bounds of the filter.
    return check_filter(params);
}

}  // namespace

// The span refers to the constant table itself, so it stays valid for the whole run and needs no
// release.
std::span<const alttrace_option> alttrace_options() { return OPTIONS; }

// Lines of help are folded at word boundaries to fit 80 columns, each
// continuation indented under the text.
void alttrace_print_options(FILE *stream)
{
    // The text starts at column 27 and a width of 79 leaves the last of 80 columns free.
    constexpr int TEXT_COLUMN = 27;
    constexpr int WIDTH = 79;
    for (const auto &o : OPTIONS) {
        char left[64];
        // An option with a value prints as "-m N|min|max", a flag as "-h" without a trailing
        // blank. A left part of more than 63 characters would be cut, so long value names have to
        // fit that size.
        snprintf(left, sizeof left, "%s%s%s", o.name, o.value != nullptr ? " " : "", o.value != nullptr ? o.value : "");
        base_help_row(stream, left, o.help, TEXT_COLUMN, WIDTH);
    }
}

// Tells whether the command line leads to the help, by parsing it in full and not by searching for
// "-h". So "-m 5 -h" gives true, while "-m x -h" gives false because the bad number is met first,
// and in "-i -h" the "-h" is a file name.
bool alttrace_help_first(int argc, char **argv)
{
    // The options are read into a record of their own, which is released
    // again; nothing is written to the log, which is not open, and the
    // reasons of a refusal are dropped: the run that follows reads the same
    // options and reports them itself.
    alttrace_params scratch;
    // Drops a clock value left by an earlier parse. alttrace_getopt does the same, so the reading
    // made here does not carry over into the real run.
    getopt_now_ms = -1;
    int ret = getopt_args(argc, argv, &scratch);
    // Has to follow the parse, which may have collected reasons; left in place, they would be
    // there in addition to those of the real run.
    alttrace_reasons_clear();
    return ret == CMD_HELP;
}

int alttrace_getopt(int argc, char **argv, alttrace_params *params)
{
    ALT_TRACE();
    // This is the result for null params, in which case nothing is logged or parsed.
    int ret = CMD_ERR_OPTION;
    if (params != nullptr) {
        getopt_now_ms = -1;
        // The arguments are logged before they are parsed, so the log also shows a command line
        // that is refused.
        log_args(argc, argv);
        ret = getopt_args(argc, argv, params);
    }
    ALT_RETURN(ret);
}

// Writes the arguments as a single line when they fit and otherwise one line for each, so that a
// long command line is not cut. The program name is left out in both forms.
void log_args(int argc, char **argv)
{
    constexpr size_t LINE_MAX_BYTES = 2048;
    size_t needed = 0;
    // Counts each argument with the bar that follows it; the 1 added below is for the terminating
    // zero. For "-m" and "5" this gives 3 + 2 = 5, and the text "-m|5|" takes 6 bytes.
    for (int i = 1; i < argc; ++i)
        needed += strlen(argv[i]) + 1;
    if (needed + 1 <= LINE_MAX_BYTES) {
        // The array starts as zeros, and the size test has left at least one byte unused, so the
        // joined text is terminated without a further step.
        char joined[LINE_MAX_BYTES] = {};
        size_t used = 0;
        for (int i = 1; i < argc; ++i) {
            size_t len = strlen(argv[i]);
            memcpy(joined + used, argv[i], len);
            used += len;
            // The bar marks where an argument ends, so an argument that contains blanks can still
            // be told from two separate ones.
            joined[used++] = '|';
        }
        ALT_INFO("argv: %s", joined);
        return;
    }
    // The index is that of argv, so the first argument after the program name appears as arg[1].
    for (int i = 1; i < argc; ++i)
        ALT_INFO("arg[%d]: %s", i, argv[i]);
}
