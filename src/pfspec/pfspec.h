// Platform services of vekalttrace: administrator check, single-instance
// guard, log directory, string copy, host name and UTF-8 conversion.
#pragma once

#include <cstddef>

// 0 administrator, 2 not, 255 the check failed.
int pfspec_is_admin();
// 0 guard taken, 251 another run holds it, 255 it cannot be created.
int pfspec_is_no_starting();
void pfspec_close_mutex();
// 0, 1 out missing, 2 out_size below 1024, 3 no installation directory (or
// the log directory would not fit whole).
int pfspec_get_veklogdir(char *out, size_t out_size);
// Heap copy for free(); null with errno set when memory is exhausted.
char *pfspec_strdup(const char *text);
// calloc for arrays of many megabytes (released with free()), backed by huge
// pages where the system allows; null with errno set when memory is exhausted.
void *pfspec_calloc_large(size_t count, size_t size);
// Readies the heap for about bytes of small blocks about to be allocated and
// kept, so that they do not fault in page by page. A hint: never fails.
void pfspec_prepare_heap(size_t bytes);
// 0, 1 null buffer, 2 size below 256, 3 no host name. Cut at the first ".";
// cached for the life of the process after the first success.
int pfspec_get_myhostname(char *out, size_t size);
// 0, 1 missing argument, 2 first conversion failed (invalid in the codeset, or
// more than 2048 UTF-16 units with the terminator), 3 second failed (result
// and NUL above size bytes). Converts from the locale's codeset (the C locale
// counts as UTF-8). On failure dst holds the empty text.
int pfspec_get_utf8msg_from_ansimsg(char *dst, size_t size, const char *src);
// The same conversion for a reader who must see every message whole: an
// ill-formed sequence of the codeset becomes U+FFFD and the rest of the text
// is converted (in UTF-8, one U+FFFD per maximal subpart, as browsers
// decode). No length limit but size; nothing is logged. 0 converted; 1 dst
// or src missing or size 0 (dst untouched); 2 no converter for the locale's
// codeset, src read as UTF-8 instead; 3 the result did not fit and was cut
// after the last whole character. dst always holds a terminated text
// otherwise.
int pfspec_get_utf8msg_lossy_from_ansimsg(char *dst, size_t size, const char *src);
