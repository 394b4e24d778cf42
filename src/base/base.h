// The small toolkit every layer shares: move-only owners of descriptors,
// heap blocks and stdio streams, ASCII case folding, and the one checked
// conversion of numbers that come from outside.
//
// It sits below everything else and includes nothing of the project, so any
// source may include it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

// ---- owners ---------------------------------------------------------------

// Owner of a file descriptor; closes it unless released.
class base_fd {
public:
    base_fd() = default;
    explicit base_fd(int fd) : fd_(fd) {}
    ~base_fd() { reset(); }
    base_fd(base_fd &&other) noexcept : fd_(other.release()) {}
    base_fd &operator=(base_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    base_fd(const base_fd &) = delete;
    base_fd &operator=(const base_fd &) = delete;

    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Writes all len bytes of data to fd, again after an interruption or a short
// write. False with errno set when a write fails (or writes nothing).
bool base_write_all(int fd, const void *data, size_t len);

// Reads from fd until len bytes are in or the file ends, again after an
// interruption or a short read. *got (when given) is the count read, also
// on failure. False with errno set when a read fails.
bool base_read_all(int fd, void *data, size_t len, size_t *got);

struct base_free_deleter {
    void operator()(void *p) const { free(p); }
};
// Owner of a block from malloc, calloc or strdup; T may be an array type.
template <class T> using base_heap_ptr = std::unique_ptr<T, base_free_deleter>;

struct base_fclose_deleter {
    void operator()(FILE *fp) const { fclose(fp); }
};
// Owner of a stream from fopen. The close result is lost: streams whose
// close can fail a write are closed by hand and checked.
using base_file_ptr = std::unique_ptr<FILE, base_fclose_deleter>;

// ---- text -----------------------------------------------------------------

// The lower-case form of an ASCII letter; every other byte, those of
// multi-byte characters included, as it is.
constexpr char base_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when a and b are equal without regard to ASCII letter case; other
// bytes must match exactly. Two null texts are equal, a null one never
// equals a present one.
bool base_equal_nocase(const char *a, const char *b);

// ---- numbers from outside ---------------------------------------------------

enum base_num_error : int {
    BASE_NUM_OK = 0,
    BASE_NUM_INVALID = 1,    // null, empty, no digit where one must be, or junk after the digits
    BASE_NUM_TOO_SMALL = 2,  // below min
    BASE_NUM_TOO_LARGE = 3,  // above max
};

// The value of text as a base-10 integer in [min, max], in the shape of
// OpenBSD's strtonum but stricter: an optional sign, then digits and
// nothing else (no blanks before or after, no other base). On failure
// returns 0 and sets *error (when given) to the reason; on success *error is
// BASE_NUM_OK. A value beyond 64 bits counts as too small or too large.
long long base_strtonum(const char *text, long long min, long long max, base_num_error *error);
