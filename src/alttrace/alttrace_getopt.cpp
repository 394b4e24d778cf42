// Command line of vekalttrace.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "alttrace/alttrace.h"
#include "alttrace/alttrace_log.h"

int str2int(const char *text, int32_t *value)
{
    if (text == nullptr)
        return 2;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    int err = errno;
    if (end == text) {
        ALT_ERROR("strtoll(%s) failed(errno:%d, errstr:%s)", text, err, "no digits");
        return 2;
    }
    if (*end != '\0') {
        ALT_ERROR("strtoll(%s) failed(errno:%d, errstr:%s)", text, err, end);
        return 3;
    }
    if (err == ERANGE) {
        ALT_ERROR("strtoll(%s) failed(errno:%d)", text, err);
        return 4;
    }
    if (v > INT32_MAX) {
        ALT_ERROR("overflow detected(%s)", text);
        return 5;
    }
    if (v < INT32_MIN) {
        ALT_ERROR("underflow detected(%s)", text);
        return 6;
    }
    if (value != nullptr)
        *value = static_cast<int32_t>(v);
    return 0;
}
