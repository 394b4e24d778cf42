/*
 * Collects the lines that explain a refusal or a new state and prints them together later. The
 * recorders format their text into one list shared by the whole process, and printing goes through
 * that same list. The two library-specific recorders fetch the failure detail of the last call,
 * turn it into a sentence and fall back to the bare return code when no detail is available.
 */
#include "npsimu/npsimu_reason.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/base_reasons.h"
#include "base/base_visible.h"
#include "vekshmnm.h"
#include "vekutil.h"
#include "vekxml.h"

namespace {

// Process-wide: the command has one thread and one run.
base_reason_list reasons;

} // namespace

void npsimu_reason(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    base_reason_vadd(&reasons, fmt, ap);
    va_end(ap);
}

int npsimu_refuse(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    base_reason_vadd(&reasons, fmt, ap);
    va_end(ap);
    return code;
}

bool npsimu_has_reason() { return reasons.count > 0; }

void npsimu_print_reasons(FILE *stream) { base_reason_print(&reasons, stream, "veknpsimu: "); }

const char *npsimu_visible(const char *text, char *out, size_t size)
{
    // With size 0 there is no room even for the terminator, and size - 1 below would wrap round to
    // a huge limit.
    if (size == 0)
        return out;
    // A null text is shown as an empty one, since strlen must not be given null.
    const char *from = text != nullptr ? text : "";
    size_t used = base_visible_put(out, 0, size - 1, from, strlen(from), BASE_VISIBLE_QUOTED | BASE_VISIBLE_BIDI);
    out[used] = '\0';
    return out;
}

const char *npsimu_install_file(const char *rel, char *out, size_t size)
{
    char install[PATH_MAX] = {};
    // Either form is cut to fit size, terminator included.
    if (!VekutilGetInstallPath(install, sizeof install))
        snprintf(out, size, "%s", rel);
    else
        snprintf(out, size, "%s/%s", install, rel);
    return out;
}

const char *npsimu_errno_text(const shmnm_failure &f)
{
    // The result lives in this one buffer, so the next call overwrites it; use or copy it first.
    static char text[300];
    text[0] = '\0';
    size_t len = strlen(f.what);
    // A failed system call ("opening it failed") needs its error; a
    // description of the file ("it is a directory") says it all.
    if (f.sys_errno != 0 && len >= 6 && strcmp(f.what + len - 6, "failed") == 0)
        snprintf(text, sizeof text, ": %s", strerror(f.sys_errno));
    return text;
}

void npsimu_reason_shmnm(const char *doing, int rc)
{
    shmnm_failure f;
    char fallback[PATH_MAX];
    if (shmnm_get_last_failure(&f) != SHMNM_OK) {
        npsimu_reason("%s the node manager's shared memory %s (code %d)", doing,
                      npsimu_install_file("run/shmnm", fallback, sizeof fallback), rc);
        return;
    }
    // path points into f or fallback, both of which last until this function returns.
    const char *path = f.path[0] != '\0' ? f.path : npsimu_install_file("run/shmnm", fallback, sizeof fallback);
    npsimu_reason("%s the node manager's shared memory %s: %s%s", doing, path, f.what, npsimu_errno_text(f));
    // The advice is a second recorded line, so it prints below the cause.
    if (rc == SHMNM_ERR_LOCK && (f.sys_errno == EWOULDBLOCK || f.sys_errno == ETIMEDOUT))
        npsimu_reason("a process that is stopped or stuck holds it; run the command again once that process goes "
                      "on or has ended");
    // A format error is enough by itself; ELOOP and EISDIR bring this advice whatever rc is.
    if (rc == SHMNM_ERR_FORMAT || (f.sys_errno == ELOOP || f.sys_errno == EISDIR))
        npsimu_reason("the file is left as it is; when no node manager is running, move it aside and run the "
                      "command again (a new one is created)");
}

void npsimu_reason_xmlload(const char *what, int rc)
{
    xmllib_failure f;
    if (xmllib_get_last_failure(&f) != XMLLIB_OK) {
        npsimu_reason("the %s cannot be loaded (code %d)", what, rc);
        return;
    }
    // Without a path, the description has to follow a colon instead of the file's name.
    if (f.path[0] == '\0') {
        if (f.sys_errno != 0)
            npsimu_reason("the %s cannot be loaded: %s: %s", what, f.what, strerror(f.sys_errno));
        else
            npsimu_reason("the %s cannot be loaded: %s", what, f.what);
        return;
    }
    if (f.sys_errno != 0)
        npsimu_reason("the %s %s %s: %s%s", what, f.path, f.what, strerror(f.sys_errno),
                      f.sys_errno == ENOENT ? " (is VEK_INSTALL_PATH right?)" : "");
    else
        npsimu_reason("the %s %s %s", what, f.path, f.what);
}
