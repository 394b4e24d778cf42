// What the pager asks of the system it runs on.
//
// pfspec_pager.cpp holds the pager's rules, the same everywhere: what is
// held and for how long, how many rows of the terminal the held bytes take,
// when the pager starts, where the bytes go once it has or could not, and
// the environment it is given. The system's part (pfspec_pager_linux.cpp,
// and win/pfspec_pager.cpp on Windows) starts the pager with a pipe for its
// input, writes to it, waits for its end, and makes the stream the writers
// fill, whose bytes it hands to pfspec_pager_take. Only the pager's sources
// include it.
#pragma once

#include <cstddef>
#include <cstdio>

#include "pfspec/pfspec.h"

// A started pager: its process and the write end of its input.
struct pfspec_os_pager;

// Starts command (pfspec_pager_spec says how it is read) with a pipe for its
// standard input and this process's standard output and error, LESS=FRX in
// its environment when set_less; the interrupt keys are left to the pager
// until pfspec_os_pager_end. 0 and *out, or the errno of what failed (ENOENT
// for a program that is not found).
int pfspec_os_pager_start(const char *command, bool set_less, pfspec_os_pager **out, long *pid);
// Writes all n bytes to the pager's input. 0, or the errno (EPIPE once the
// pager has gone).
int pfspec_os_pager_write(pfspec_os_pager *pager, const char *data, size_t n);
// Closes the pager's input, waits for its end and frees it; its exit status
// (128 + a signal's number).
int pfspec_os_pager_end(pfspec_os_pager *pager);

// The stream the writers fill, whose bytes reach pfspec_pager_take: as they
// come (Linux), or when the stream is closed (Windows). Null with errno set.
FILE *pfspec_os_pager_stream_open(pfspec_pager *pager);
// Closes the stream, handing on what it still holds. 0, or the errno of the
// first failure, its own or pfspec_pager_take's.
int pfspec_os_pager_stream_close(pfspec_pager *pager, FILE *stream);

// Takes the next bytes of the output: holds them, or hands them to the pager
// or to standard output. 0, or the errno of a failed write.
int pfspec_pager_take(pfspec_pager *pager, const char *data, size_t n);
