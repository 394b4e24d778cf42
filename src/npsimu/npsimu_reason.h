// Reasons for the person at the keyboard. A refusal of veknpsimu prints one
// fixed message and an empty line on standard error, which scripts read as
// they always have; what went wrong and what to do about it follows on lines
// of their own, each beginning with "veknpsimu: ". A successful -s or -t uses
// the same lines to say what is now in force. The trace log keeps its own
// lines.
#pragma once

#include <cstddef>
#include <cstdio>

#include "base/base_printf.h"

// Records one line to print after the result message; the first ones
// recorded come first. Lines beyond the first few are dropped: they would
// only repeat the cause in other words.
void npsimu_reason(const char *fmt, ...) BASE_PRINTF(1, 2);
// Records one line as npsimu_reason does and returns code, so that a refusal
// reads `return npsimu_refuse(NPSIMU_ERR_INTERNAL, "...", ...);` after the
// trace-log line that its own function writes.
int npsimu_refuse(int code, const char *fmt, ...) BASE_PRINTF(2, 3);
// True when a line was recorded since the last print.
bool npsimu_has_reason();
// Writes the recorded lines, each after "veknpsimu: ", and forgets them.
void npsimu_print_reasons(FILE *stream);

// Writes text into out (size bytes, always terminated) the way a reason shows
// a value that came from outside between quotes: by the rule of
// base_visible.h (control characters as \xNN in lower case, bidirectional
// controls as \u202e), with quotes and backslashes escaped, so that a
// hostile argument or name cannot drive the terminal. Cut before an escape
// or a character that does not fit. Returns out.
const char *npsimu_visible(const char *text, char *out, size_t size);

// The full path of a file of the installation (rel: "etc/vek.conf"), for
// messages: the installation directory in front when it can be found, the
// relative path alone otherwise. Returns out.
const char *npsimu_install_file(const char *rel, char *out, size_t size);

// Records why a call of the node manager's shared-memory or semaphore library
// failed with rc, from the library's detail call: what the command was doing
// (doing: "cannot attach"), the file, what was wrong with it and the system
// error.
void npsimu_reason_shmnm(const char *doing, int rc);
// ": <system error>" when the failure was a system call that failed, "" when
// its description says all.
struct shmnm_failure;
const char *npsimu_errno_text(const shmnm_failure &f);
// Records why xmllib_load_config or xmllib_load_policy failed with rc, from
// the library's detail call: the file, the system error or what was
// malformed. what names the file's role ("configuration", "policy file").
void npsimu_reason_xmlload(const char *what, int rc);
