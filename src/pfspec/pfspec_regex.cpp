// Regular expressions on POSIX systems: RE2, which matches in time linear in
// the length of the text whatever the pattern, and refuses a pattern whose
// compiled form would exceed a memory bound. The C library's regex offers
// neither: a back-reference can take hours over a few megabytes, and a large
// repeat count gigabytes.
//
// A pattern is compiled twice: once within the bound of its program, which
// refuses one too large as it always was, and then, since RE2 has one
// memory bound for the program and the automaton it builds while matching,
// with the room that automaton needs (PFSPEC_REGEX_MATCH_MEM).
//
// The pattern is read as a POSIX extended regular expression, as the C
// library read it: a short pass rewrites the few forms whose meaning RE2
// would change (see translate) and refuses those it cannot express. The
// engine reads UTF-8, so in a locale of another codeset the pattern and every
// text are converted first.

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <re2/re2.h>
#include <string>

#include "pfspec/pfspec.h"

struct pfspec_regex {
    RE2 *re = nullptr;
    bool convert = false;       // texts are converted from the locale's codeset
    mutable std::string work;   // the converted text (the command has one thread)
    ~pfspec_regex() { delete re; }
};

namespace {

void set_error(char *err, size_t err_size, const char *fmt, const char *arg)
{
    if (err != nullptr && err_size > 0)
        snprintf(err, err_size, fmt, arg);
}

// Converts text from the locale's codeset into out. An ill-formed sequence
// becomes U+FFFD in the pattern and in the texts alike, so it still matches
// itself. False when memory is exhausted.
bool to_utf8(const char *text, std::string &out)
{
    size_t len = strlen(text);
    // Every byte becomes at most one character of 4 bytes, or U+FFFD (3).
    try {
        out.resize(len * 4 + 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    pfspec_get_utf8msg_lossy_from_ansimsg(out.data(), out.size(), text);
    out.resize(strlen(out.c_str()));
    return true;
}

// Rewrites a POSIX extended expression into RE2's syntax of the same
// meaning:
// - "\`" and "\'" (start and end of the text) become "^" and "$", which
//   mean the same with one_line set;
// - "{,n}" becomes "{0,n}";
// - inside a bracket expression a backslash is an ordinary character, and
//   "[" and a leading "]" are written escaped, as RE2 would otherwise read
//   them differently.
// "\<" and "\>" (word starts and ends), equivalence classes "[=a=]" and
// collating symbols "[.a.]" have no RE2 form: false with the reason in err.
// Everything else, back-references and repeat counts above RE2's limit
// included, goes to RE2 as written and gets RE2's own verdict.
bool translate(const std::string &in, std::string &out, char *err, size_t err_size)
{
    out.clear();
    out.reserve(in.size() + 16);
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        char c = in[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                out += c;  // RE2 refuses the trailing backslash itself
                ++i;
                continue;
            }
            char next = in[i + 1];
            if (next == '<' || next == '>') {
                set_error(err, err_size, "invalid escape sequence: \\%s", next == '<' ? "<" : ">");
                return false;
            }
            if (next == '`')
                out += '^';
            else if (next == '\'')
                out += '$';
            else
                out.append(in, i, 2);
            i += 2;
            continue;
        }
        if (c == '{' && i + 1 < n && in[i + 1] == ',') {
            out += "{0";
            ++i;
            continue;
        }
        if (c != '[') {
            out += c;
            ++i;
            continue;
        }
        // A bracket expression, up to its closing "]".
        out += '[';
        ++i;
        if (i < n && in[i] == '^') {
            out += '^';
            ++i;
        }
        if (i < n && in[i] == ']') {
            out += "\\]";
            ++i;
        }
        bool closed = false;
        while (i < n && !closed) {
            char b = in[i];
            if (b == '[' && i + 1 < n && (in[i + 1] == ':' || in[i + 1] == '=' || in[i + 1] == '.')) {
                char kind = in[i + 1];
                size_t end = in.find(std::string{kind, ']'}, i + 2);
                if (kind != ':') {
                    std::string shown = in.substr(i, end == std::string::npos ? std::string::npos : end + 2 - i);
                    set_error(err, err_size, "equivalence classes and collating symbols are not supported: %s",
                              shown.c_str());
                    return false;
                }
                if (end == std::string::npos) {
                    out.append(in, i, std::string::npos);  // RE2 names what is missing
                    i = n;
                    break;
                }
                out.append(in, i, end + 2 - i);
                i = end + 2;
            } else if (b == '\\') {
                out += "\\\\";
                ++i;
            } else if (b == '[') {
                out += "\\[";
                ++i;
            } else {
                out += b;
                closed = b == ']';
                ++i;
            }
        }
    }
    return true;
}

} // namespace

int pfspec_regex_compile(const char *pattern, pfspec_regex **out, char *err, size_t err_size)
{
    if (out == nullptr)
        return PFSPEC_REGEX_SYNTAX;
    *out = nullptr;
    if (err != nullptr && err_size > 0)
        err[0] = '\0';
    if (pattern == nullptr) {
        set_error(err, err_size, "%s", "no pattern");
        return PFSPEC_REGEX_SYNTAX;
    }
    RE2::Options options;
    options.set_posix_syntax(true);
    options.set_case_sensitive(false);
    // "." matches a line feed, and "^" and "$" only the ends of the text, as
    // the C library's regex does without REG_NEWLINE.
    options.set_dot_nl(true);
    options.set_one_line(true);
    options.set_perl_classes(true);   // \d \s \w
    options.set_word_boundary(true);  // \b \B
    options.set_never_capture(true);  // only whether it matches is asked
    options.set_log_errors(false);
    options.set_max_mem(PFSPEC_REGEX_MAX_MEM);
    try {
        std::unique_ptr<pfspec_regex> compiled(new pfspec_regex);
        compiled->convert = !pfspec_codeset_is_utf8();
        std::string utf8;
        if (compiled->convert) {
            if (!to_utf8(pattern, utf8))
                throw std::bad_alloc();
        } else {
            utf8 = pattern;
        }
        std::string translated;
        if (!translate(utf8, translated, err, err_size))
            return PFSPEC_REGEX_SYNTAX;
        {
            RE2 bounded(translated, options);
            if (!bounded.ok()) {
                set_error(err, err_size, "%s", bounded.error().c_str());
                return bounded.error_code() == RE2::ErrorPatternTooLarge ? PFSPEC_REGEX_TOO_LARGE
                                                                         : PFSPEC_REGEX_SYNTAX;
            }
        }
        options.set_max_mem(PFSPEC_REGEX_MATCH_MEM);
        compiled->re = new RE2(translated, options);
        if (!compiled->re->ok()) {
            set_error(err, err_size, "%s", compiled->re->error().c_str());
            return PFSPEC_REGEX_SYNTAX;
        }
        *out = compiled.release();
        return PFSPEC_REGEX_OK;
    } catch (const std::bad_alloc &) {
        set_error(err, err_size, "%s", "out of memory");
        return PFSPEC_REGEX_NO_MEMORY;
    }
}

bool pfspec_regex_match(const pfspec_regex *re, const char *text)
{
    if (re == nullptr || text == nullptr)
        return false;
    if (!re->convert)
        return RE2::PartialMatch(text, *re->re);
    // Without memory to convert, the bytes are matched as they are.
    bool ok = to_utf8(text, re->work);
    return RE2::PartialMatch(ok ? re->work.c_str() : text, *re->re);
}

void pfspec_regex_free(pfspec_regex *re) { delete re; }
