#include "base/base.h"

#include <cerrno>
#include <unistd.h>
#include <cstdlib>

bool base_equal_nocase(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    // Equal bytes, the common case, need no folding; a terminator against
    // anything else never folds equal, so one test ends both texts.
    for (;; ++a, ++b) {
        if (*a != *b && base_ascii_lower(*a) != base_ascii_lower(*b))
            return false;
        if (*a == '\0')
            return true;
    }
}

long long base_strtonum(const char *text, long long min, long long max, base_num_error *error)
{
    base_num_error err = BASE_NUM_INVALID;
    long long value = 0;
    if (text != nullptr) {
        // strtoll would skip leading blanks and read "0x" in no base but 10;
        // a number from outside must start with its sign or first digit.
        const char *p = text;
        if (*p == '+' || *p == '-')
            ++p;
        if (*p >= '0' && *p <= '9') {
            char *end = nullptr;
            errno = 0;
            long long v = strtoll(text, &end, 10);
            if (*end != '\0')
                err = BASE_NUM_INVALID;
            else if ((errno == ERANGE && v < 0) || v < min)
                err = BASE_NUM_TOO_SMALL;
            else if (errno == ERANGE || v > max)
                err = BASE_NUM_TOO_LARGE;
            else {
                err = BASE_NUM_OK;
                value = v;
            }
        }
    }
    if (error != nullptr)
        *error = err;
    return value;
}

bool base_write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool base_read_all(int fd, void *data, size_t len, size_t *got)
{
    auto *p = static_cast<char *>(data);
    size_t done = 0;
    bool ok = true;
    while (done < len) {
        ssize_t n = read(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (got != nullptr)
        *got = done;
    return ok;
}
