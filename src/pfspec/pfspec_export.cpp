// Export files: the policy of pfspec.h, the same on every system, and the
// same walk for the files a command reads by a name from outside. The path
// is walked one name at a time, so that every link on the way is judged on
// the link itself and, where the system allows (Linux), no link can be
// swapped in between the check and the use; the export is then written to
// a temporary file in the target's folder and put in the target's place
// only once complete. Each step's system calls, and the questions only the
// system can answer (who owns what, what is written directly), are the
// system's part (pfspec_export_os.h).

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>

#include "base/base_temp.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_export_os.h"
#include "pfspec/pfspec_log.h"

struct pfspec_export {
    FILE *stream = nullptr;
    bool replace = false;   // through a temporary file; else written directly
    bool unnamed = false;   // the temporary file has no name yet
    pfspec_os_folder dir;   // the target's folder (replace only)
    std::string name;       // the target's name in dir
    std::string temp;       // the temporary file's name while it has one
    pfspec_os_kept kept;    // what the replaced file passes on
};

int pfspec_export_failed(pfspec_export_status *st, const char *call, int err)
{
    st->call = call;
    st->error = err;
    return PFSPEC_EXPORT_FAILED;
}

int pfspec_export_refused(pfspec_export_status *st, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(st->reason, sizeof st->reason, fmt, ap);
    va_end(ap);
    st->call = "";
    st->error = 0;
    return PFSPEC_EXPORT_REFUSED;
}

namespace {

constexpr int MAX_LINKS = 40;

bool is_separator(char c) { return c != '\0' && strchr(PFSPEC_OS_SEPARATORS, c) != nullptr; }

// The separator a text joins its names with: the first it holds, else the
// system's own.
char separator_of(const std::string &text)
{
    size_t at = text.find_first_of(PFSPEC_OS_SEPARATORS);
    return at != std::string::npos ? text[at] : PFSPEC_OS_SEPARATORS[0];
}

// A path for messages: where followed by name.
std::string joined(const std::string &where, const std::string &name, char sep)
{
    if (where.empty())
        return name;
    return is_separator(where.back()) ? where + name : where + sep + name;
}

// Puts the names of text in front of todo, in their order.
void push_components(std::deque<std::string> &todo, const std::string &text)
{
    std::deque<std::string> parts;
    size_t at = 0;
    while (at < text.size()) {
        size_t cut = text.find_first_of(PFSPEC_OS_SEPARATORS, at);
        if (cut == std::string::npos)
            cut = text.size();
        if (cut > at)
            parts.emplace_back(text, at, cut - at);
        at = cut + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The rule for the link shown, found in cur: followed only when the caller
// or the system owns it and it is not in a folder where anyone may plant a
// link for anyone (the kernel's protected-symlinks rule, whatever the
// kernel's setting). PFSPEC_EXPORT_OK when it may be followed.
int judge_link(const pfspec_os_folder &cur, const pfspec_os_found &link, const std::string &shown,
               pfspec_export_status *st)
{
    bool trusted = pfspec_os_owner_is_caller(link) || pfspec_os_owner_is_system(link);
    bool shared = pfspec_os_shared_folder(cur);
    if (trusted && !shared)
        return PFSPEC_EXPORT_OK;
    const char *noun = pfspec_os_link_noun();
    if (!trusted && shared)
        return pfspec_export_refused(st, "refused to follow %s: %s owned by %s in a world-writable sticky folder",
                                     shown.c_str(), noun, pfspec_os_owner_text(link, false).c_str());
    if (shared)
        return pfspec_export_refused(st, "refused to follow %s: %s in a world-writable sticky folder", shown.c_str(),
                                     noun);
    return pfspec_export_refused(st, "refused to follow %s: %s owned by %s, %s", shown.c_str(), noun,
                                 pfspec_os_owner_text(link, false).c_str(), pfspec_os_trusted_owners().c_str());
}

// What the walk is for: the target of an export, or a file to read (which
// must be a regular file at the end of its links, and is opened at once).
enum class walk_for { export_target, reading };

// Where the walk of a path ends.
struct walk_end {
    enum { NEW, REGULAR, DIRECT } kind = NEW;
    pfspec_os_folder dir;    // the folder of the target
    std::string where;       // that folder as a path, for messages
    char sep = '/';          // the separator where joins its names with
    std::string name;        // the target's name in it
    pfspec_os_found found;   // the plain file's status
    pfspec_os_direct direct; // the file of a target written directly
    pfspec_os_file read = -1; // the file opened to read
};

// A file to read that is not a regular file: refused before it is opened,
// so that a FIFO cannot hold the reader and a device cannot feed it.
int refuse_to_read(pfspec_export_status *st, const std::string &shown, const std::string &what)
{
    return pfspec_export_refused(st, "refused to read %s: %s, not a regular file", shown.c_str(), what.c_str());
}

// Walks path one name at a time, judging every link on the way, to the
// entry the export is for, or to the regular file to read.
int walk(const char *path, walk_for purpose, walk_end &end, pfspec_export_status *st)
{
    const bool reading = purpose == walk_for::reading;
    if (path == nullptr || *path == '\0')
        return pfspec_export_failed(st, "fopen", ENOENT);
    // A name ending in a separator is a folder, which cannot be written.
    if (is_separator(path[strlen(path) - 1]))
        return pfspec_export_failed(st, "fopen", EISDIR);
    if (reading && pfspec_os_names_device(path))
        return refuse_to_read(st, path, "a device");
    int ret = reading ? -1 : pfspec_os_open_device(path, &end.direct, st);
    if (ret != -1) {
        end.kind = walk_end::DIRECT;
        return ret;
    }

    const std::string text = path;
    size_t skip = 0;
    std::string where;
    pfspec_os_folder cur;
    if (int err = pfspec_os_walk_root(text, &skip, &where, &cur); err != 0)
        return pfspec_export_failed(st, "fopen", err);
    char sep = separator_of(text);
    std::deque<std::string> todo;
    push_components(todo, text.substr(skip));
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.front());
        todo.pop_front();
        bool last = todo.empty();
        if (c == "." || c == "..") {
            if (last)
                return pfspec_export_failed(st, "fopen", EISDIR);
            if (c == "..") {
                if (int err = pfspec_os_parent(&cur); err != 0)
                    return pfspec_export_failed(st, "fopen", err);
                where = joined(where, "..", sep);
            }
            continue;
        }
        pfspec_os_kind kind = pfspec_os_kind::missing;
        pfspec_os_found found;
        if (int err = pfspec_os_look(cur, c, &kind, &found); err != 0)
            return pfspec_export_failed(st, "fopen", err);
        if (kind == pfspec_os_kind::missing) {
            if (!last || reading)
                return pfspec_export_failed(st, "fopen", ENOENT);
            end.kind = walk_end::NEW;
            end.dir = std::move(cur);
            end.where = where;
            end.sep = sep;
            end.name = c;
            return PFSPEC_EXPORT_OK;
        }
        const std::string shown = joined(where, c, sep);

        if (kind == pfspec_os_kind::link) {
            if (++links > MAX_LINKS)
                return pfspec_export_failed(st, "fopen", ELOOP);
            ret = judge_link(cur, found, shown, st);
            if (ret != PFSPEC_EXPORT_OK)
                return ret;
            if (last && !reading) {
                ret = pfspec_os_open_link_end(cur, c, shown, &end.direct, st);
                if (ret != -1) {
                    end.kind = walk_end::DIRECT;
                    return ret;
                }
            }
            std::string target;
            if (int err = pfspec_os_read_link(cur, c, found, &target); err != 0)
                return pfspec_export_failed(st, "fopen", err);
            if (target.empty())
                return pfspec_export_failed(st, "fopen", ENOENT);
            if (last && is_separator(target.back()))
                return pfspec_export_failed(st, "fopen", EISDIR);
            size_t target_skip = 0;
            if (pfspec_os_absolute(target)) {
                if (int err = pfspec_os_walk_root(target, &target_skip, &where, &cur); err != 0)
                    return pfspec_export_failed(st, "fopen", err);
                sep = separator_of(target);
            }
            push_components(todo, target.substr(target_skip));
            if (todo.empty())  // a link to a root
                return pfspec_export_failed(st, "fopen", EISDIR);
            continue;
        }
        if (!last) {
            if (kind != pfspec_os_kind::folder)
                return pfspec_export_failed(st, "fopen", ENOTDIR);
            pfspec_os_folder next;
            if (int err = pfspec_os_enter(cur, c, std::move(found), &next); err != 0)
                return pfspec_export_failed(st, "fopen", err);
            cur = std::move(next);
            where = shown;
            continue;
        }
        if (kind == pfspec_os_kind::folder)
            return pfspec_export_failed(st, "fopen", EISDIR);
        if (kind == pfspec_os_kind::file && reading) {
            // Opened as the very file looked at, so that nothing swapped in
            // at its name meanwhile is read instead.
            int err = pfspec_os_open_read(cur, c, found, &end.read);
            if (err == 0) {
                end.kind = walk_end::REGULAR;
                return PFSPEC_EXPORT_OK;
            }
            if (err != -1)
                return pfspec_export_failed(st, "fopen", err);
            // Something else took the name meanwhile: look at it again.
            if (++links > MAX_LINKS)
                return pfspec_export_failed(st, "fopen", ELOOP);
            todo.push_front(c);
            continue;
        }
        if (kind == pfspec_os_kind::file) {
            // Whoever owns the file would own the export, or read it
            // through another name of the same file: in any folder.
            if (!pfspec_os_owner_is_caller(found))
                return pfspec_export_refused(st,
                                             "refused to replace %s: a file owned by %s; an export never replaces or "
                                             "writes another user's file",
                                             shown.c_str(), pfspec_os_owner_text(found, true).c_str());
            ret = pfspec_os_check_replaceable(found, shown, st);
            if (ret != PFSPEC_EXPORT_OK)
                return ret;
            end.kind = walk_end::REGULAR;
            end.dir = std::move(cur);
            end.where = where;
            end.sep = sep;
            end.name = c;
            end.found = std::move(found);
            return PFSPEC_EXPORT_OK;
        }
        if (reading)
            return refuse_to_read(st, shown, pfspec_os_kind_text(found));
        ret = pfspec_os_open_other(cur, c, found, shown, &end.direct, st);
        if (ret != -1) {
            end.kind = walk_end::DIRECT;
            return ret;
        }
        // Something else took the name meanwhile: look at it again.
        if (++links > MAX_LINKS)
            return pfspec_export_failed(st, "fopen", ELOOP);
        todo.push_front(c);
    }
    return pfspec_export_failed(st, "fopen", EISDIR);  // only "." and ".." steps
}

// The names of the temporary files: ".vekalttrace.PID.START.N.tmp".
constexpr base_temp_form TEMP_FORM = {".vekalttrace.", ".tmp"};

// Removes the temporary files that exports killed in this folder left
// behind: plain files of this user, named by the pattern, whose writer is
// gone. Best effort: what cannot be listed or removed waits for the next.
void sweep_stale_temporaries(const pfspec_os_folder &dir, const std::string &where, char sep)
{
    base_sweep_temporaries(pfspec_os_sweep_folder(dir), TEMP_FORM, nullptr, [&](const char *name, long long pid) {
        PF_LOG_AS("sweep_stale_temporaries", VEKLOG_INFO,
                  "removed %s, left by an export that did not finish (pid %lld)", joined(where, name, sep).c_str(),
                  pid);
    });
}

std::string temp_name()
{
    static unsigned counter = 0;
    char name[96];
    base_temp_name(name, sizeof name, TEMP_FORM, counter++);
    return name;
}

// Creates the temporary file in exp->dir: unnamed where the file system
// allows it, so that a writer killed on the way leaves nothing; else with a
// name of the pattern, created exclusively. 0 with *out, or an errno value.
int create_temp(pfspec_export *exp, unsigned flags, pfspec_os_file *out)
{
    if ((flags & PFSPEC_EXPORT_NAMED_TEMP) == 0) {
        int err = pfspec_os_create_unnamed(exp->dir, out);
        if (err == 0) {
            exp->unnamed = true;
            return 0;
        }
        if (err != ENOTSUP)
            return err;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_name();
        int err = pfspec_os_create_named(exp->dir, name.c_str(), out);
        if (err == 0) {
            exp->temp = name;
            return 0;
        }
        if (err != EEXIST)
            return err;
    }
    return EEXIST;
}

// Gives the unnamed temporary file a name of the pattern, from which it is
// renamed over the target (no call links a file over an existing name).
int name_unnamed(pfspec_export *exp)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temp_name();
        int err = pfspec_os_name_unnamed(exp->dir, exp->stream, name.c_str());
        if (err == 0) {
            exp->temp = name;
            exp->unnamed = false;
            return 0;
        }
        if (err != EEXIST)
            return err;
    }
    return EEXIST;
}

} // namespace

int pfspec_export_open(const char *path, unsigned flags, pfspec_export **out, pfspec_export_status *status)
{
    pfspec_export_status ignored;
    pfspec_export_status *st = status != nullptr ? status : &ignored;
    *st = pfspec_export_status{};
    if (out == nullptr)
        return pfspec_export_failed(st, "fopen", EINVAL);
    *out = nullptr;

    walk_end end;
    int ret = walk(path, walk_for::export_target, end, st);
    if (ret != PFSPEC_EXPORT_OK)
        return ret;

    pfspec_export_ptr exp(new (std::nothrow) pfspec_export);
    if (!exp)
        return pfspec_export_failed(st, "fopen", ENOMEM);
    pfspec_os_file file = -1;
    if (end.kind == walk_end::DIRECT) {
        file = end.direct.file;
    } else {
        exp->replace = true;
        exp->name = end.name;
        if (int err = pfspec_os_target_folder(std::move(end.dir), &exp->dir); err != 0)
            return pfspec_export_failed(st, "fopen", err);
        if (end.kind == walk_end::REGULAR)
            pfspec_os_keep(end.found, &exp->kept);
        sweep_stale_temporaries(exp->dir, end.where, end.sep);
        if (int err = create_temp(exp.get(), flags, &file); err != 0)
            return pfspec_export_failed(st, "fopen", err);
    }
    exp->stream = pfspec_os_stream(file);
    if (exp->stream == nullptr)
        return pfspec_export_failed(st, "fopen", errno != 0 ? errno : ENOMEM);
    *out = exp.release();
    return PFSPEC_EXPORT_OK;
}

FILE *pfspec_export_stream(pfspec_export *exp) { return exp != nullptr ? exp->stream : nullptr; }

bool pfspec_export_replaces(const pfspec_export *exp) { return exp != nullptr && exp->replace; }

int pfspec_export_commit(pfspec_export *exp, pfspec_export_status *status)
{
    pfspec_export_status ignored;
    pfspec_export_status *st = status != nullptr ? status : &ignored;
    *st = pfspec_export_status{};
    pfspec_export_ptr owner(exp);
    if (exp == nullptr || exp->stream == nullptr)
        return pfspec_export_failed(st, "fclose", EINVAL);

    FILE *stream = exp->stream;
    if (fflush(stream) != 0 || ferror(stream))
        return pfspec_export_failed(st, "fflush", errno != 0 ? errno : EIO);
    if (!exp->replace) {
        exp->stream = nullptr;
        if (fclose(stream) != 0)
            return pfspec_export_failed(st, "fclose", errno != 0 ? errno : EIO);
        return PFSPEC_EXPORT_OK;
    }

    // The replaced file's owner, group and mode where the system hands them
    // on by hand; synced after, so that they last too.
    const char *call = "";
    if (int err = pfspec_os_pass_on(stream, exp->kept, &call); err != 0)
        return pfspec_export_failed(st, call, err);
    if (int err = pfspec_os_sync(stream); err != 0)
        return pfspec_export_failed(st, "fsync", err);
    if (exp->unnamed) {
        if (int err = name_unnamed(exp); err != 0)
            return pfspec_export_failed(st, "link", err);
    }
    exp->stream = nullptr;
    if (fclose(stream) != 0)
        return pfspec_export_failed(st, "fclose", errno != 0 ? errno : EIO);
    if (int err = pfspec_os_replace(exp->dir, exp->temp.c_str(), exp->name, exp->kept.had_target); err != 0)
        return pfspec_export_failed(st, "rename", err);
    exp->temp.clear();
    // The rename is done; the folder's sync makes it last through a crash.
    if (int err = pfspec_os_sync_folder(exp->dir); err != 0)
        return pfspec_export_failed(st, "fsync", err);
    return PFSPEC_EXPORT_OK;
}

void pfspec_export_abort(pfspec_export *exp)
{
    if (exp == nullptr)
        return;
    if (exp->stream != nullptr)
        fclose(exp->stream);
    if (exp->replace && !exp->temp.empty())
        pfspec_os_remove(exp->dir, exp->temp.c_str());
    delete exp;
}

int pfspec_read_open(const char *path, FILE **out, pfspec_export_status *status)
{
    pfspec_export_status ignored;
    pfspec_export_status *st = status != nullptr ? status : &ignored;
    *st = pfspec_export_status{};
    if (out == nullptr)
        return pfspec_export_failed(st, "fopen", EINVAL);
    *out = nullptr;
    walk_end end;
    int ret = walk(path, walk_for::reading, end, st);
    if (ret != PFSPEC_EXPORT_OK)
        return ret;
    *out = pfspec_os_read_stream(end.read);
    if (*out == nullptr)
        return pfspec_export_failed(st, "fopen", errno != 0 ? errno : ENOMEM);
    return PFSPEC_EXPORT_OK;
}
