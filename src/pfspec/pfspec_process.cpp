// The process on POSIX systems: its locale, its signals and sleeping.

#include <cerrno>
#include <clocale>
#include <csignal>
#include <ctime>

#include "pfspec/pfspec.h"

void pfspec_use_system_codepage() { setlocale(LC_CTYPE, ""); }

void pfspec_ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

int pfspec_write_errno() { return errno; }

size_t pfspec_stream_buffer(FILE *, size_t wanted) { return wanted; }

// nanosleep is resumed with the time that is left when a signal interrupts
// it, so a signal never shortens the pause.
void pfspec_sleep_ms(int32_t ms)
{
    if (ms <= 0)
        return;
    struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void pfspec_stdout_binary() {}

FILE *pfspec_stdin_binary() { return stdin; }
