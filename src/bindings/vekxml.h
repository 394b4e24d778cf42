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
int xmllib_load_policy(const char *type);
int xmllib_load_config(int reserved);
// type 1: *size must be at least 4, stores an int. type 0: copies the text and
// its NUL into value; when *size is too small stores the size needed and
// returns XMLLIB_MORE_DATA (value may be null with *size 0 to ask the size).
int xmllib_get_value(const char *key, int type, void *value, int *size);
// Lists the name attributes of the elements the key names, 256-byte slots.
// buf null and *size 0: stores the size needed and returns XMLLIB_MORE_DATA;
// the size is 0 when there is no such element. Elements without a name are
// left out; a name too long for its slot gives XMLLIB_ERR_NAME.
int xmllib_enum_value(const char *key, void *buf, int *size);
int xmllib_unload_config();
int xmllib_unload_policy(const char *type);
int xmllib_term();
