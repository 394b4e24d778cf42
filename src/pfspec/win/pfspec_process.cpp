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

void pfspec_stdout_binary()
{
    fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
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
