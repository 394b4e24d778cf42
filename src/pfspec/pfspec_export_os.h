// What the export asks of the system it runs on.
//
// pfspec_export.cpp holds the export's policy, the same everywhere: the
// walk of the path one name at a time, which links on the way are followed
// (those of the caller or the system, and on Linux not in a world-writable
// sticky folder), whose files are replaced (the caller's only) and what is
// written directly, the temporary file beside the target with its name,
// sync and rename, the sweep of dead writers' temporaries, and the words of
// every refusal; the files read by a name from outside are walked the same
// way. The system's part (pfspec_export_linux.cpp, and
// win/pfspec_export.cpp on Windows) looks at one name, reads a link, opens
// and renames files and answers the questions only it can: who owns what it
// found, and what it writes directly (a FIFO or a device on Linux, a pipe
// or a device name on Windows). Only the export's sources include it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/base_temp.h"
#include "pfspec/pfspec.h"

#ifdef _WIN32
// The separators a path's names are cut at; the first of a path is the one
// its names are joined with again in messages.
constexpr char PFSPEC_OS_SEPARATORS[] = "\\/";
// A folder of the walk, by its full path with its separator at the end.
struct pfspec_os_folder {
    std::wstring path;
};
// What the walk found at a name: the full path, its attributes and, for a
// link or a file, its owner (a SID, and whether it is the caller's or the
// system's).
struct pfspec_os_found {
    std::wstring path;
    unsigned long attributes = 0;
    bool owner_is_caller = false;
    bool owner_is_system = false;
    std::string owner;
};
#else
#include <sys/stat.h>

#include "base/base.h"

constexpr char PFSPEC_OS_SEPARATORS[] = "/";
// A folder of the walk, open by descriptor (O_PATH), so that every name is
// looked up in that very folder and no link can be swapped in between.
struct pfspec_os_folder {
    base_fd fd;
};
// What the walk found at a name: the entry itself, open without following
// it (O_PATH), and its status.
struct pfspec_os_found {
    base_fd fd;
    struct stat st {};
};
#endif

// An open file to write: a descriptor, or a HANDLE as its integer.
using pfspec_os_file = intptr_t;

// What kind of entry a name is.
enum class pfspec_os_kind { missing, folder, file, link, other };

// ---- given by pfspec_export.cpp to the system's part ----

// A failed system call while opening, with its errno: PFSPEC_EXPORT_FAILED.
int pfspec_export_failed(pfspec_export_status *st, const char *call, int err);
// A refusal with its reason for people: PFSPEC_EXPORT_REFUSED.
int pfspec_export_refused(pfspec_export_status *st, const char *fmt, ...) BASE_PRINTF(2, 3);

// ---- the walk ----

// The root the walk of path starts at: *skip is the length of path's root
// text, *where that text as messages show it (empty for a relative path),
// *cur the folder. 0 or an errno value.
int pfspec_os_walk_root(const std::string &path, size_t *skip, std::string *where, pfspec_os_folder *cur);
// True when text (a path or a link's target) starts at a root rather than
// in the folder it is found in.
bool pfspec_os_absolute(const std::string &text);
// Looks at name in cur without following it: its kind and what is known of
// it in *found. 0 (missing included) or an errno value.
int pfspec_os_look(const pfspec_os_folder &cur, const std::string &name, pfspec_os_kind *kind, pfspec_os_found *found);
// The folder found at name of cur becomes the walk's folder.
int pfspec_os_enter(const pfspec_os_folder &cur, const std::string &name, pfspec_os_found &&found,
                    pfspec_os_folder *next);
// The folder above cur (cur itself at a root).
int pfspec_os_parent(pfspec_os_folder *cur);
// The target of the link found, as it is stored: 0 and *target, or an
// errno value. A system that does not show a link's target gives the full
// path of what it leads to instead, which the walk then follows from its
// root.
int pfspec_os_read_link(const pfspec_os_folder &cur, const std::string &name, const pfspec_os_found &found,
                        std::string *target);

// ---- whose it is ----

// Owned by the caller: the user exporting (on Windows an elevated
// administrator's Administrators group too).
bool pfspec_os_owner_is_caller(const pfspec_os_found &found);
// Owned by the system itself (root; LocalSystem or the Administrators).
bool pfspec_os_owner_is_system(const pfspec_os_found &found);
// The owner for a refusal: brief ("uid 65534"; a SID) or shown with its
// name ("uid 65534 (nobody)").
std::string pfspec_os_owner_text(const pfspec_os_found &found, bool with_name);
// The words after "owned by OWNER, " of a refused link: who would have been
// trusted ("not by root", "neither by root nor by uid 1000").
std::string pfspec_os_trusted_owners();
// What a link is called in a refusal ("a symbolic link").
const char *pfspec_os_link_noun();
// True when links in cur may be planted by anyone for anyone (a
// world-writable sticky folder), so that none there is followed.
bool pfspec_os_shared_folder(const pfspec_os_folder &cur);

// ---- what is read ----

// Before the walk of a file to read: a path the system reads as a device
// whatever is there (a Windows pipe or device name), which is refused.
bool pfspec_os_names_device(const char *path);
// What the entry found is, for a refusal to read it: "a FIFO", "a socket",
// "a character device".
std::string pfspec_os_kind_text(const pfspec_os_found &found);
// Opens the regular file found at name in cur to read, the very file that
// was looked at: 0 and *out, -1 when the name holds another file by now, or
// an errno value.
int pfspec_os_open_read(const pfspec_os_folder &cur, const std::string &name, const pfspec_os_found &found,
                        pfspec_os_file *out);
// A stream that reads f in binary mode, owning it; null (f closed) on
// failure.
FILE *pfspec_os_read_stream(pfspec_os_file f);

// ---- what is written directly ----

// The end of the walk written directly rather than replaced: *out set.
struct pfspec_os_direct {
    pfspec_os_file file = -1;
};
// Before the walk: a path the system writes directly whatever is there (a
// Windows pipe or device name). PFSPEC_EXPORT_OK with *out, a failure or
// refusal, or -1 for a path that is walked.
int pfspec_os_open_device(const char *path, pfspec_os_direct *out, pfspec_export_status *st);
// At a trusted link that ends the path: a link that names an open file
// rather than a path (Linux's /proc descriptor links), opened as such.
// PFSPEC_EXPORT_OK with *out, a failure or refusal, or -1 for a link whose
// target is walked.
int pfspec_os_open_link_end(const pfspec_os_folder &cur, const std::string &name, const std::string &shown,
                            pfspec_os_direct *out, pfspec_export_status *st);
// At the end: what is neither a folder nor a plain file (a FIFO, socket or
// device), judged by its owner and opened directly. PFSPEC_EXPORT_OK with
// *out, a failure or refusal, or -1 when the name holds something else by
// now, for the walk to look again.
int pfspec_os_open_other(const pfspec_os_folder &cur, const std::string &name, const pfspec_os_found &found,
                         const std::string &shown, pfspec_os_direct *out, pfspec_export_status *st);
// At the end: a plain file of the caller that another program keeps from
// being replaced is refused before anything is written.
int pfspec_os_check_replaceable(const pfspec_os_found &found, const std::string &shown, pfspec_export_status *st);
// A stream over f in binary mode, owning it; null (f closed) on failure.
FILE *pfspec_os_stream(pfspec_os_file f);

// ---- the temporary file and the replacement ----

// What the replaced file passes on to the export (owner, group and mode on
// Linux; on Windows the replacement itself keeps its access list).
struct pfspec_os_kept {
    bool had_target = false;
#ifndef _WIN32
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
#endif
};
void pfspec_os_keep(const pfspec_os_found &found, pfspec_os_kept *kept);
// The folder of the target as the export keeps it: open for reading on
// Linux. 0 or an errno value.
int pfspec_os_target_folder(pfspec_os_folder &&walked, pfspec_os_folder *out);
// That folder as the sweep of temporary files takes it.
base_temp_folder pfspec_os_sweep_folder(const pfspec_os_folder &dir);
// Creates an unnamed temporary file in dir: 0, ENOTSUP where the file
// system (or the system) has none, or another errno value.
int pfspec_os_create_unnamed(const pfspec_os_folder &dir, pfspec_os_file *out);
// Creates the temporary file name in dir, only when nothing has that name:
// 0, EEXIST, or another errno value.
int pfspec_os_create_named(const pfspec_os_folder &dir, const char *name, pfspec_os_file *out);
// Gives the replaced file's owner, group and mode to the temporary file:
// 0, or the failed call ("fchown", "fchmod") and its errno.
int pfspec_os_pass_on(FILE *stream, const pfspec_os_kept &kept, const char **call);
// Syncs the file behind the stream's descriptor to the disk: 0 or errno.
int pfspec_os_sync(FILE *stream);
// Gives the unnamed temporary file of the stream the name name in dir: 0,
// EEXIST, or another errno value.
int pfspec_os_name_unnamed(const pfspec_os_folder &dir, FILE *stream, const char *name);
// Puts temp in the place of name in dir in one step (over the earlier file
// when there was one): 0 or an errno value.
int pfspec_os_replace(const pfspec_os_folder &dir, const char *temp, const std::string &name, bool had_target);
// Makes the replacement last through a crash: 0 or an errno value.
int pfspec_os_sync_folder(const pfspec_os_folder &dir);
// Removes name from dir; best effort.
void pfspec_os_remove(const pfspec_os_folder &dir, const char *name);
