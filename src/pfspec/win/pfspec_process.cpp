// The process on Windows: its code page, sleeping, the heap.

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include "pfspec/pfspec.h"

// Messages are read in the system's ANSI code page, which the conversions
// ask for (CP_ACP); the C runtime's own functions follow the user's locale.
void pfspec_use_system_codepage() { setlocale(LC_CTYPE, ""); }

// A write to a closed pipe is an error of the write on Windows already.
void pfspec_ignore_broken_pipe() {}

// The runtime maps ERROR_BROKEN_PIPE (the reader closed its end) to EPIPE,
// but the other errors of a pipe whose reader is gone to EINVAL:
// ERROR_NO_DATA (the pipe is being closed), what Windows gives a writer
// whose reader quit, and ERROR_PIPE_NOT_CONNECTED, what Wine gives it for a
// pipe of the host system. The system's error stays in _doserrno.
int pfspec_write_errno()
{
    int err = errno;
    if (err == EPIPE)
        return EPIPE;
    if (err == EINVAL) {
        unsigned long dos = _doserrno;
        if (dos == ERROR_NO_DATA || dos == ERROR_BROKEN_PIPE || dos == ERROR_PIPE_NOT_CONNECTED)
            return EPIPE;
    }
    return err;
}

// Wine writes to a pipe of the host system with one write(2) and takes
// what part of a large block went in before the reader closed the pipe for
// a success; the runtime then fails the write with whatever error was left
// from an earlier call. A block of at most PIPE_BUF bytes (4096 on Linux)
// goes into such a pipe whole or not at all, and then fails with the pipe's
// own error. Windows' own pipes take every block whole either way.
size_t pfspec_stream_buffer(FILE *stream, size_t wanted)
{
    constexpr size_t WHOLE_PIPE_WRITE = 4096;
    HANDLE h = stream != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))) : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE && wanted > WHOLE_PIPE_WRITE)
        return WHOLE_PIPE_WRITE;
    return wanted;
}

void pfspec_stdout_binary()
{
    fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

FILE *pfspec_stdin_binary()
{
    _setmode(_fileno(stdin), _O_BINARY);
    return stdin;
}

// Sleep never returns early for a signal on Windows.
void pfspec_sleep_ms(int32_t ms)
{
    if (ms > 0)
        Sleep(static_cast<DWORD>(ms));
}

// No huge pages for a plain process on Windows (they need a privilege): a
// large block is an ordinary one.
void *pfspec_calloc_large(size_t count, size_t size) { return calloc(count, size); }

void pfspec_prepare_heap(size_t) {}
