// Regular expressions on POSIX systems: the C library's regcomp and regexec.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <regex.h>

#include "pfspec/pfspec.h"

struct pfspec_regex {
    regex_t re;
};

int pfspec_regex_compile(const char *pattern, pfspec_regex **out, char *err, size_t err_size)
{
    if (out == nullptr)
        return REG_BADPAT;
    *out = nullptr;
    if (err != nullptr && err_size > 0)
        err[0] = '\0';
    if (pattern == nullptr)
        return REG_BADPAT;
    auto *compiled = new (std::nothrow) pfspec_regex;
    if (compiled == nullptr) {
        if (err != nullptr && err_size > 0)
            snprintf(err, err_size, "out of memory");
        return REG_ESPACE;
    }
    // Only whether a message matches is asked, never where: REG_NOSUB lets
    // the library skip the bookkeeping of subexpressions.
    int ret = regcomp(&compiled->re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (ret != 0) {
        if (err != nullptr && err_size > 0)
            regerror(ret, &compiled->re, err, err_size);
        delete compiled;
        return ret;
    }
    *out = compiled;
    return 0;
}

bool pfspec_regex_match(const pfspec_regex *re, const char *text)
{
    if (re == nullptr || text == nullptr)
        return false;
    return regexec(&re->re, text, 0, nullptr, 0) == 0;
}

void pfspec_regex_free(pfspec_regex *re)
{
    if (re == nullptr)
        return;
    regfree(&re->re);
    delete re;
}
