// Move-only owner of a file descriptor, for the cluster layer's files,
// locks and sockets.
#pragma once

#include <unistd.h>

class vek_fd {
public:
    vek_fd() = default;
    explicit vek_fd(int fd) : fd_(fd) {}
    ~vek_fd() { reset(); }
    vek_fd(vek_fd &&other) noexcept : fd_(other.release()) {}
    vek_fd &operator=(vek_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    vek_fd(const vek_fd &) = delete;
    vek_fd &operator=(const vek_fd &) = delete;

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
