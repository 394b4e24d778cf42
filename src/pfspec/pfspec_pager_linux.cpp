// The pager's system calls on Linux (pfspec_pager_os.h): the terminal's
// size, the pager started by posix_spawnp with a pipe for its input, and a
// stdio stream whose writes go on to the pager's rules as they come.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <spawn.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_pager_os.h"

extern char **environ;

struct pfspec_os_pager {
    pid_t pid = -1;
    int input = -1;
    struct sigaction old_int {};
    struct sigaction old_quit {};
};

pfspec_terminal pfspec_terminal_of(FILE *stream)
{
    pfspec_terminal t;
    int fd = stream != nullptr ? fileno(stream) : -1;
    if (fd < 0 || isatty(fd) != 1)
        return t;
    t.is_terminal = true;
    struct winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
        t.rows = ws.ws_row;
        t.columns = ws.ws_col;
    }
    return t;
}

const char *pfspec_pager_default() { return "less"; }

int pfspec_os_pager_start(const char *command, bool set_less, pfspec_os_pager **out, long *pid)
{
    // The words of the command, split at blanks: no shell reads it.
    std::vector<std::string> words;
    std::vector<char *> argv;
    std::vector<char *> envp;
    std::string less = "LESS=FRX";
    try {
        for (const char *p = command; *p != '\0';) {
            size_t blank = strspn(p, " \t");
            p += blank;
            size_t len = strcspn(p, " \t");
            if (len > 0)
                words.emplace_back(p, len);
            p += len;
        }
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        for (char **e = environ; e != nullptr && *e != nullptr; ++e)
            envp.push_back(*e);
        if (set_less)
            envp.push_back(less.data());
        envp.push_back(nullptr);
    } catch (const std::exception &) {
        return ENOMEM;
    }
    if (words.empty())
        return ENOENT;

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Its input is the pipe; the write end and every other descriptor of
    // this process are closed at the exec.
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    // The signals this process ignores or blocks are the pager's own again.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP})
        sigaddset(&defaults, sig);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    int ret = posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[0]);
    if (ret != 0) {
        close(fds[1]);
        return ret;
    }
    auto *p = new (std::nothrow) pfspec_os_pager;
    if (p == nullptr) {
        close(fds[1]);
        waitpid(child, nullptr, 0);
        return ENOMEM;
    }
    p->pid = child;
    p->input = fds[1];
    // The interrupt keys reach the pager, which is the terminal's foreground
    // with this process: this run waits for it rather than end beneath it
    // and leave it behind on the terminal.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &p->old_int);
    sigaction(SIGQUIT, &ignore, &p->old_quit);
    *out = p;
    *pid = child;
    return 0;
}

int pfspec_os_pager_write(pfspec_os_pager *pager, const char *data, size_t n)
{
    while (n > 0) {
        ssize_t w = write(pager->input, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int pfspec_os_pager_end(pfspec_os_pager *pager)
{
    close(pager->input);
    int status = 0;
    while (waitpid(pager->pid, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &pager->old_int, nullptr);
    sigaction(SIGQUIT, &pager->old_quit, nullptr);
    delete pager;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

namespace {

ssize_t stream_write(void *cookie, const char *data, size_t n)
{
    int err = pfspec_pager_take(static_cast<pfspec_pager *>(cookie), data, n);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

}  // namespace

FILE *pfspec_os_pager_stream_open(pfspec_pager *pager)
{
    cookie_io_functions_t io{};
    io.write = stream_write;
    return fopencookie(pager, "w", io);
}

int pfspec_os_pager_stream_close(pfspec_pager *, FILE *stream)
{
    if (stream == nullptr)
        return 0;
    return fclose(stream) == 0 ? 0 : errno;
}
