// The format attribute of printf-like functions. GCC's Windows target reads
// "printf" as the Microsoft runtime's dialect, which has no %zu or %lld;
// "gnu_printf" is the C99 dialect the code is written in (MinGW's
// __USE_MINGW_ANSI_STDIO gives it at run time). Clang knows only "printf".
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define BASE_PRINTF(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define BASE_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#endif
