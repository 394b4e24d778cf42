// Configuration library of the cluster: <install>/etc/vek.conf and the
// policy files <install>/etc/policy/<type>.xml, read with pugixml.
#pragma once

enum : int {
    XMLLIB_OK = 0,
    XMLLIB_ERR_PARAM = 1,     // null or malformed argument, bad key syntax
    XMLLIB_ERR_LOAD = 2,      // file missing or malformed, unknown type
    XMLLIB_MORE_DATA = 3,     // size query answered, or buffer too small
    XMLLIB_NO_VALUE = 4,      // element missing or its text empty
    XMLLIB_ERR_INTEGER = 5,   // text is not a 32-bit base-10 integer
    XMLLIB_ERR_STATE = 6,     // library not initialised, or nothing loaded
    XMLLIB_ERR_NAME = 7,      // an enumerated name does not fit its slot
};

enum : int { XMLLIB_TYPE_STRING = 0, XMLLIB_TYPE_INT = 1 };
constexpr int XMLLIB_ENUM_SLOT = 256;

#define VEK_TYPE_ALL "all"
#define VEK_TYPE_WEBALERT "webalert"
#define VEK_TYPE_ALTTRACE "alttrace"
#define VEK_TYPE_NPSIMU "npsimu"

// Keys are paths of element names from the root, "/root/alttrace/log/level";
// a step "name@VALUE" picks the element "name" whose attribute name is VALUE
// (VALUE shorter than XMLLIB_ENUM_SLOT). vek.conf answers first, then the
// policies in load order. The state is process-wide, for one thread; calls
// out of order give XMLLIB_ERR_STATE.
int xmllib_init(const char *type);
// Loads etc/policy/<type>.xml after the policies already loaded.
// XMLLIB_ERR_STATE before init or when that policy is already loaded,
// XMLLIB_ERR_PARAM for a null type, XMLLIB_ERR_LOAD for an unknown type or a
// missing, malformed or oversized file.
int xmllib_load_policy(const char *type);
// Loads etc/vek.conf. The argument is reserved and not read.
// XMLLIB_ERR_STATE before init or when the configuration is already loaded,
// XMLLIB_ERR_LOAD for a missing, malformed or oversized file.
int xmllib_load_config(int reserved);
// Looks the key up in vek.conf, then in the policies; the first document with
// the element and a non-empty text answers. Type XMLLIB_TYPE_INT stores an
// int32_t (*size at least 4, set to 4); XMLLIB_TYPE_STRING stores the text
// with its NUL and sets *size to that length. Results: XMLLIB_OK;
// XMLLIB_NO_VALUE when no document has a non-empty text for the key;
// XMLLIB_ERR_INTEGER when the text is no 32-bit base-10 integer;
// XMLLIB_MORE_DATA with the size needed in *size when the buffer is too small;
// XMLLIB_ERR_PARAM for null arguments, a negative size, an unknown type or a
// malformed key; XMLLIB_ERR_STATE before init or when nothing is loaded.
int xmllib_get_value(const char *key, int type, void *value, int *size);
// Lists the "name" attributes of the elements the last step of the key names,
// under the element the other steps name, in document order, one NUL-padded
// slot of XMLLIB_ENUM_SLOT bytes each. The first document (vek.conf, then the
// policies) that has such elements answers; elements without a name, or with
// an empty one, are left out. With buf null and *size 0 it stores the size
// needed and returns XMLLIB_MORE_DATA (size 0 when nothing is listed); with a
// buffer it fills it and returns XMLLIB_OK, or XMLLIB_MORE_DATA with the size
// needed when *size is too small. XMLLIB_ERR_NAME when a name does not fit a
// slot with its NUL; XMLLIB_ERR_PARAM and XMLLIB_ERR_STATE as for
// xmllib_get_value, and also for a "@" in the last step or a null buf with a
// non-zero size.
int xmllib_enum_value(const char *key, void *buf, int *size);
// Drops vek.conf. XMLLIB_ERR_STATE before init or when it is not loaded.
int xmllib_unload_config();
// Drops the policy of the type. XMLLIB_ERR_PARAM for a null type,
// XMLLIB_ERR_STATE before init or when that policy is not loaded.
int xmllib_unload_policy(const char *type);
// Ends the library and drops whatever is still loaded. XMLLIB_ERR_STATE when
// it was not started.
int xmllib_term();

// ---- detail call: why the last load failed -----------------------------------
//
// Adds information for the person at the keyboard; it changes no result of
// the calls above and no state of the library.

constexpr int XMLLIB_FAILURE_PATH = 4096;
constexpr int XMLLIB_FAILURE_WHAT = 256;

struct xmllib_failure {
    // Full path of the file that would not load; empty when no path could be
    // made (no installation directory, a type that names no policy).
    char path[XMLLIB_FAILURE_PATH];
    // errno of the system call that failed (open, read, finding the
    // installation directory); 0 when the file was read but refused.
    int sys_errno;
    // What was wrong, for a reader: pugixml's description with the line,
    // column and byte offset of a malformed file, "cannot be opened",
    // "cannot be read", "is larger than 16 MiB", "has 2 root elements; one is
    // allowed", "\"x\" is no policy type (...)" and the like. Never empty
    // when the call returns XMLLIB_OK.
    char what[XMLLIB_FAILURE_WHAT];
};

// Tells why the most recent xmllib_load_config or xmllib_load_policy failed:
// XMLLIB_OK with *out filled when that call failed; XMLLIB_NO_VALUE with *out
// cleared when it succeeded or no load was made yet; XMLLIB_ERR_PARAM for a
// null out. Every load call replaces what an earlier one left; nothing else
// does, so the detail stays readable after the library is terminated.
int xmllib_get_last_failure(xmllib_failure *out);
