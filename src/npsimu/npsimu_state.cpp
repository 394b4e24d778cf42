// The simulation state of veknpsimu: the configured servers and their
// priorities, the listing of -v, the writing of -s and -t (registry first,
// then the node manager's shared memory) and the notice.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>

#include "base/base.h"
#include "npsimu/npsimu.h"
#include "npsimu/npsimu_reason.h"
#include "pfspec/pfspec.h"
#include "vekshmnm.h"
#include "vekutil.h"
#include "vekxml.h"

char *npsimu_node_names = nullptr;
int32_t *npsimu_node_priorities = nullptr;
int32_t npsimu_node_count = 0;

namespace {

constexpr const char *NPSIMU_SERVER_KEY = "/root/server";
constexpr const char *NPSIMU_PRIORITY_KEY = "/root/server@%s/priority";
constexpr int NPSIMU_KEY_SIZE = 1024;
constexpr const char *NPSIMU_REG_MODULE = "npsimu";
constexpr const char *NPSIMU_REG_SECTION = "cluster";
constexpr const char *NPSIMU_REG_NAME = "npsimu";
constexpr int NPSIMU_REG_TYPE = 2;

using int_array = base_heap_ptr<int[]>;

// The state the last set wrote, for the reasons (npsimu_state_summary).
char npsimu_summary[1536] = "";
// Target names whose problems a refusal lists one a line; the rest are counted.
constexpr int NPSIMU_TARGET_REASONS = 4;

// Texts of the flags that have a meaning; any other value shows "UNKNOWN".
constexpr std::array<const char *, 2> NPSIMU_FLAG_TEXTS = {"NORMAL", "NP"};
static_assert(NPSIMU_FLAG_NORMAL == 0 && NPSIMU_FLAG_NP == 1);

const char *npsimu_node_name(int i) { return npsimu_node_names + static_cast<size_t>(i) * NPSIMU_NAME_SLOT; }

// A priority indexes the flags only when it lies in 0 .. count - 1; a
// negative one is treated like one that is too large.
bool npsimu_priority_fits(int32_t priority, int count) { return priority >= 0 && priority < count; }

// What -v shows for a server of this priority.
const char *npsimu_flag_text(int32_t priority, const int *flags)
{
    if (!npsimu_priority_fits(priority, npsimu_node_count))
        return "NONE";
    int flag = flags[priority];
    if (flag >= 0 && static_cast<size_t>(flag) < NPSIMU_FLAG_TEXTS.size())
        return NPSIMU_FLAG_TEXTS[static_cast<size_t>(flag)];
    return "UNKNOWN";
}

// Zeroed heap array of at least one int, so that a count of 0 never meets
// calloc's licence to return null for it.
int_array npsimu_alloc_flags(int count)
{
    return int_array(static_cast<int *>(calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(int))));
}

// The configuration file's full path, for reasons.
const char *npsimu_conf_path()
{
    static char path[PATH_MAX];
    return npsimu_install_file("etc/vek.conf", path, sizeof path);
}

// Appends text to out (size bytes) with sep in front unless out is empty;
// once the text no longer fits, ", ..." ends the list and later calls add
// nothing.
void npsimu_list_add(char *out, size_t size, const char *text)
{
    size_t used = strlen(out);
    if (used >= 5 && strcmp(out + used - 5, ", ...") == 0)
        return;
    const char *sep = used == 0 ? "" : ", ";
    if (used + strlen(sep) + strlen(text) + 6 > size) {
        snprintf(out + used, size - used, "%s", used == 0 ? "..." : ", ...");
        return;
    }
    snprintf(out + used, size - used, "%s%s", sep, text);
}

// The configured server names, "a, b, c", shown safely and cut when long.
const char *npsimu_known_servers()
{
    static char list[768];
    list[0] = '\0';
    char shown[NPSIMU_NAME_SLOT * 4];
    for (int i = 0; i < npsimu_node_count; ++i)
        npsimu_list_add(list, sizeof list, npsimu_visible(npsimu_node_name(i), shown, sizeof shown));
    return list;
}

// Why the server names could not be listed.
void npsimu_reason_enum(int ret)
{
    if (ret == XMLLIB_ERR_NAME)
        npsimu_reason("a server name in %s is 256 bytes or longer; shorten it", npsimu_conf_path());
    else
        npsimu_reason("the servers under %s cannot be listed from %s (xmllib_enum_value code %d)", NPSIMU_SERVER_KEY,
                      npsimu_conf_path(), ret);
}

void npsimu_reason_no_server()
{
    npsimu_reason("no server is configured: %s has no <server name=\"...\"> element under <root>; add one for "
                  "each server, with its <priority>",
                  npsimu_conf_path());
}

// Why the priority of a server could not be read.
void npsimu_reason_priority(const char *name, const char *key, int ret)
{
    char shown[NPSIMU_NAME_SLOT * 4];
    char key_shown[NPSIMU_KEY_SIZE * 4];
    npsimu_visible(name, shown, sizeof shown);
    npsimu_visible(key, key_shown, sizeof key_shown);
    if (ret == XMLLIB_NO_VALUE)
        npsimu_reason("server \"%s\" has no priority: %s is missing or empty in %s; give each server a "
                      "<priority> from 0 to %d",
                      shown, key_shown, npsimu_conf_path(), npsimu_node_count - 1);
    else if (ret == XMLLIB_ERR_INTEGER)
        npsimu_reason("the priority of server \"%s\" (%s in %s) is not a whole number from 0 to %d", shown,
                      key_shown, npsimu_conf_path(), npsimu_node_count - 1);
    else
        npsimu_reason("the priority of server \"%s\" (%s in %s) cannot be read (xmllib_get_value code %d)", shown,
                      key_shown, npsimu_conf_path(), ret);
}

void npsimu_reason_bad_priority(const char *name, int32_t priority, int count)
{
    char shown[NPSIMU_NAME_SLOT * 4];
    npsimu_reason("server \"%s\" has priority %d, but the priorities must number the %d servers from 0 to %d "
                  "(%s); nothing was changed",
                  npsimu_visible(name, shown, sizeof shown), priority, count, count - 1, npsimu_conf_path());
}

void npsimu_reason_too_long(int count)
{
    npsimu_reason("the state of %d servers does not fit the %d characters of the registry value; nothing was "
                  "changed",
                  count, NPSIMU_REGISTRY_SIZE - 1);
}

// Why the registry value could not be written; reg_set leaves the old value.
void npsimu_reason_registry(int err)
{
    char path[PATH_MAX];
    npsimu_registry_path(path, sizeof path);
    const char *hint = "";
    if (err == ENOTDIR)
        hint = " (something other than a directory, such as a file or a symbolic link, stands where the "
               "registry or its section directory belongs)";
    else if (err == ELOOP)
        hint = " (a symbolic link stands where the registry or its section directory belongs; it is never "
               "followed)";
    npsimu_reason("cannot write the registry value %s: %s%s; nothing was changed", path, strerror(err), hint);
}

// Says which target names do not pick distinct configured servers.
// The names of a comma-separated list with spaces between them, as -s
// takes them, into out (size bytes); out.
const char *npsimu_spaced(const char *list, char *out, size_t size)
{
    snprintf(out, size, "%s", list);
    for (char *p = out; *p != '\0'; ++p)
        if (*p == ',')
            *p = ' ';
    return out;
}

void npsimu_reason_targets()
{
    char shown[NPSIMU_NAME_SLOT * 4];
    char other[NPSIMU_NAME_SLOT * 4];
    int told = 0;
    int untold = 0;
    for (int t = 0; t < npsimu_target_count; ++t) {
        const char *target = npsimu_target_names[t];
        int exact = -1;
        int nocase = -1;
        for (int i = 0; i < npsimu_node_count; ++i) {
            const char *name = npsimu_node_name(i);
            if (exact < 0 && strncmp(name, target, NPSIMU_NAME_SLOT) == 0)
                exact = i;
            if (nocase < 0 && strlen(target) < NPSIMU_NAME_SLOT && base_equal_nocase(name, target))
                nocase = i;
        }
        int earlier = 0;
        for (int u = 0; u < t; ++u)
            earlier += strncmp(npsimu_target_names[u], target, NPSIMU_NAME_SLOT) == 0;
        bool problem = exact < 0 || earlier == 1;
        if (!problem)
            continue;
        if (told == NPSIMU_TARGET_REASONS) {
            ++untold;
            continue;
        }
        ++told;
        npsimu_visible(target, shown, sizeof shown);
        if (exact >= 0)
            npsimu_reason("server \"%s\" is named twice; name each server once", shown);
        else if (strchr(target, ',') != nullptr)
            npsimu_reason("no server named \"%s\"; the names after -s are separated by spaces, not commas: "
                          "veknpsimu -s %s",
                          shown, npsimu_spaced(shown, other, sizeof other));
        else if (nocase >= 0)
            npsimu_reason("no server named \"%s\"; names are compared exactly: did you mean \"%s\"?", shown,
                          npsimu_visible(npsimu_node_name(nocase), other, sizeof other));
        else
            npsimu_reason("no server named \"%s\" (known: %s)", shown, npsimu_known_servers());
    }
    if (untold > 0)
        npsimu_reason("and %d more name%s of the same kind", untold, untold == 1 ? "" : "s");
    if (told == 0) {
        // Every name is configured and given once: the configuration
        // itself names a server twice.
        npsimu_reason("%s names a server more than once (servers: %s); give each server its own name",
                      npsimu_conf_path(), npsimu_known_servers());
    }
    npsimu_reason("nothing was changed");
}

// Records what the state of -s or -t means, server by server, for the reasons.
void npsimu_summarise(bool on, const int *flags, int count)
{
    if (!on) {
        snprintf(npsimu_summary, sizeof npsimu_summary, "simulation off; no server marked NP");
        return;
    }
    char np[640] = "";
    char normal[640] = "";
    char shown[NPSIMU_NAME_SLOT * 4];
    for (int i = 0; i < npsimu_node_count; ++i) {
        int32_t priority = npsimu_node_priorities[i];
        bool marked = npsimu_priority_fits(priority, count) && flags[priority] == NPSIMU_FLAG_NP;
        npsimu_list_add(marked ? np : normal, sizeof np, npsimu_visible(npsimu_node_name(i), shown, sizeof shown));
    }
    snprintf(npsimu_summary, sizeof npsimu_summary, "simulation on; NP: %s; NORMAL: %s", np[0] ? np : "none",
             normal[0] ? normal : "none");
}

} // namespace

const char *npsimu_registry_path(char *out, size_t size)
{
    if (reg_value_path(NPSIMU_REG_SECTION, NPSIMU_REG_NAME, out, size) != 0)
        npsimu_install_file("registry/cluster/npsimu", out, size);
    return out;
}

const char *npsimu_state_summary() { return npsimu_summary; }

void npsimu_nodeinfo_free()
{
    free(npsimu_node_names);
    npsimu_node_names = nullptr;
    free(npsimu_node_priorities);
    npsimu_node_priorities = nullptr;
    npsimu_node_count = 0;
}

int npsimu_getnodeinfo()
{
    NP_TRACE();
    npsimu_nodeinfo_free();

    int size = 0;
    int ret = xmllib_enum_value(NPSIMU_SERVER_KEY, nullptr, &size);
    if (ret != XMLLIB_MORE_DATA) {
        NP_LOG(VEKLOG_ERROR, "xmllib_enum_value(%s) failed(ret:%d)", NPSIMU_SERVER_KEY, ret);
        npsimu_reason_enum(ret);
        return NPSIMU_ERR_INTERNAL;
    }
    if (size <= 0) {
        NP_LOG(VEKLOG_ERROR, "server name buffer size is %d", size);
        npsimu_reason_no_server();
        return NPSIMU_ERR_INTERNAL;
    }
    const int allocated = size;
    npsimu_node_names = static_cast<char *>(malloc(static_cast<size_t>(allocated)));
    if (npsimu_node_names == nullptr) {
        NP_LOG(VEKLOG_ERROR, "malloc(%d) failed(errno:%d)", allocated, errno);
        return npsimu_refuse(NPSIMU_ERR_INTERNAL, "out of memory for the server names (%d bytes)", allocated);
    }
    memset(npsimu_node_names, 0, static_cast<size_t>(allocated));
    ret = xmllib_enum_value(NPSIMU_SERVER_KEY, npsimu_node_names, &size);
    if (ret != XMLLIB_OK) {
        NP_LOG(VEKLOG_ERROR, "xmllib_enum_value(%s) failed(ret:%d)", NPSIMU_SERVER_KEY, ret);
        npsimu_reason_enum(ret);
        npsimu_nodeinfo_free();
        return NPSIMU_ERR_INTERNAL;
    }
    // Never count more slots than the buffer holds, whatever size says now.
    npsimu_node_count = (size < allocated ? size : allocated) / NPSIMU_NAME_SLOT;
    if (npsimu_node_count <= 0) {
        NP_LOG(VEKLOG_ERROR, "number of servers is %d", npsimu_node_count);
        npsimu_reason_no_server();
        npsimu_nodeinfo_free();
        return NPSIMU_ERR_INTERNAL;
    }
    // Every slot is printed with %s: make sure each one ends.
    for (int i = 0; i < npsimu_node_count; ++i)
        npsimu_node_names[static_cast<size_t>(i) * NPSIMU_NAME_SLOT + NPSIMU_NAME_SLOT - 1] = '\0';

    const int bytes = npsimu_node_count * static_cast<int>(sizeof(int32_t));
    npsimu_node_priorities = static_cast<int32_t *>(malloc(static_cast<size_t>(bytes)));
    if (npsimu_node_priorities == nullptr) {
        NP_LOG(VEKLOG_ERROR, "malloc(%d) failed(errno:%d)", bytes, errno);
        npsimu_nodeinfo_free();
        return npsimu_refuse(NPSIMU_ERR_INTERNAL, "out of memory for the server priorities (%d bytes)", bytes);
    }
    memset(npsimu_node_priorities, 0, static_cast<size_t>(bytes));

    for (int i = 0; i < npsimu_node_count; ++i) {
        const char *name = npsimu_node_name(i);
        char key[NPSIMU_KEY_SIZE] = {};
        int n = snprintf(key, sizeof key, NPSIMU_PRIORITY_KEY, name);
        if (n <= 0 || n >= NPSIMU_KEY_SIZE) {
            // The line names the bounded formatting call as the command's
            // documented log messages do, whatever call makes the key here.
            NP_LOG(VEKLOG_ERROR, "sprintf_s(%s) failed(ret:%d, errno:%d)", name, n, errno);
            char shown[NPSIMU_NAME_SLOT * 4];
            npsimu_visible(name, shown, sizeof shown);
            npsimu_nodeinfo_free();
            return npsimu_refuse(NPSIMU_ERR_INTERNAL, "the name of server \"%s\" is too long for its priority key",
                                 shown);
        }
        int32_t priority = 0;
        int value_size = sizeof priority;
        ret = xmllib_get_value(key, XMLLIB_TYPE_INT, &priority, &value_size);
        if (ret != XMLLIB_OK) {
            NP_LOG(VEKLOG_ERROR, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
            npsimu_reason_priority(name, key, ret);
            npsimu_nodeinfo_free();
            return NPSIMU_ERR_INTERNAL;
        }
        npsimu_node_priorities[i] = priority;
        NP_LOG(VEKLOG_DETAIL, "node%d: name=%s, priority=%d", i, name, priority);
    }
    return NPSIMU_SUCCESS;
}

int npsimu_printstat()
{
    NP_TRACE();
    int_array flags = npsimu_alloc_flags(npsimu_node_count);
    if (!flags) {
        NP_LOG(VEKLOG_ERROR, "calloc(%d) failed.(errno=%d)", npsimu_node_count, errno);
        return npsimu_refuse(NPSIMU_ERR_INTERNAL, "out of memory for %d flags", npsimu_node_count);
    }
    int state = 0;
    int rc = shmnm_getnpsimu(&state, flags.get(), npsimu_node_count);
    if (rc != SHMNM_OK) {
        NP_LOG(VEKLOG_ERROR, "shmnm_getnpsimu() failed.(ret:%d)", rc);
        npsimu_reason_shmnm("cannot read the state from", rc);
        return NPSIMU_ERR_INTERNAL;
    }
    if (state == NPSIMU_STATE_ENABLE) {
        printf("ENABLE\n");
        NP_LOG(VEKLOG_INFO, "ENABLE");
        for (int i = 0; i < npsimu_node_count; ++i) {
            const char *name = npsimu_node_name(i);
            int32_t priority = npsimu_node_priorities[i];
            const char *text = npsimu_flag_text(priority, flags.get());
            printf("  %s (priority:%d) : %s\n", name, priority, text);
            NP_LOG(VEKLOG_INFO, "  %s (priority:%d) : %s", name, priority, text);
        }
    } else if (state == NPSIMU_STATE_DISABLE) {
        printf("DISABLE\n");
        NP_LOG(VEKLOG_INFO, "DISABLE");
    } else {
        printf("UNKNOWN\n");
        NP_LOG(VEKLOG_WARN, "UNKNOWN");
    }
    // A reader that closed the pipe early (head, a pager quit) took what it
    // wanted, as vekalttrace holds too; a listing that any other error lost
    // must not pass for one that was shown.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        int err = pfspec_write_errno();
        if (err == EPIPE) {
            NP_LOG(VEKLOG_INFO, "standard output was closed by its reader; the rest is not written");
            return NPSIMU_SUCCESS;
        }
        NP_LOG(VEKLOG_ERROR, "fflush(stdout) failed.(errno=%d)", err);
        return npsimu_refuse(NPSIMU_ERR_INTERNAL, "writing the state to standard output failed: %s", strerror(err));
    }
    return NPSIMU_SUCCESS;
}

int npsimu_setstat()
{
    NP_TRACE();
    const bool on = npsimu_mode == NPSIMU_MODE_SET;
    const int state = on ? NPSIMU_STATE_ENABLE : NPSIMU_STATE_DISABLE;
    const int count = on ? npsimu_node_count : 0;

    int_array flags = npsimu_alloc_flags(count);
    if (!flags) {
        NP_LOG(VEKLOG_ERROR, "calloc(%d, %d) failed(errno:%d)", count, static_cast<int>(sizeof(int)), errno);
        return npsimu_refuse(NPSIMU_ERR_INTERNAL, "out of memory for %d flags; nothing was changed", count);
    }

    int matches = 0;
    for (int i = 0; on && i < npsimu_node_count; ++i) {
        const char *name = npsimu_node_name(i);
        int32_t priority = npsimu_node_priorities[i];
        if (priority < 0) {
            NP_LOG(VEKLOG_ERROR, "server priority is negative.(priority=%d, srvnum=%d)", priority, count);
            npsimu_reason_bad_priority(name, priority, count);
            return NPSIMU_ERR_INTERNAL;
        }
        if (priority >= count) {
            NP_LOG(VEKLOG_ERROR, "server priority is too large.(priority=%d, srvnum=%d)", priority, count);
            npsimu_reason_bad_priority(name, priority, count);
            return NPSIMU_ERR_INTERNAL;
        }
        // Exact comparison: a name differing only in case is no match.
        int flag = NPSIMU_FLAG_NORMAL;
        for (int t = 0; t < npsimu_target_count; ++t) {
            if (strncmp(name, npsimu_target_names[t], NPSIMU_NAME_SLOT) == 0) {
                ++matches;
                flag = NPSIMU_FLAG_NP;
                break;
            }
        }
        flags[priority] = flag;
        NP_LOG(VEKLOG_INFO, "%s: priority=%d, flag=%d", name, priority, flags[priority]);
    }
    // A target that names no server, or one given twice, leaves the
    // matches short of the targets.
    if (on && matches != npsimu_target_count) {
        NP_LOG(VEKLOG_ERROR, "unknown or duplicate server name");
        npsimu_reason_targets();
        return NPSIMU_ERR_SERVER;
    }

    char text[NPSIMU_REGISTRY_SIZE] = {};
    int n = snprintf(text, sizeof text, "%d %d", state, count);
    if (n < 0 || n > NPSIMU_REGISTRY_SIZE - 1) {
        NP_LOG(VEKLOG_ERROR, "snprintf(size:%d) failed.(ret:%d)", NPSIMU_REGISTRY_SIZE, n);
        npsimu_reason_too_long(count);
        return NPSIMU_ERR_INTERNAL;
    }
    int used = n;
    for (int i = 0; i < count; ++i) {
        int room = NPSIMU_REGISTRY_SIZE - used;
        n = snprintf(text + used, static_cast<size_t>(room), " %d", flags[i]);
        if (n < 0 || n >= room) {
            NP_LOG(VEKLOG_ERROR, "snprintf(size:%d) failed.(ret:%d)", room, n);
            npsimu_reason_too_long(count);
            return NPSIMU_ERR_INTERNAL;
        }
        used += n;
    }

    // The registry goes first: should the shared memory refuse the state,
    // the registry already holds what the node manager is to pick up.
    npsimu_summarise(on, flags.get(), count);
    int rc = reg_init(NPSIMU_REG_MODULE);
    if (rc != 0) {
        NP_LOG(VEKLOG_ERROR, "reg_init() failed.(ret=%d)", rc);
        return npsimu_refuse(NPSIMU_ERR_INTERNAL, "the registry cannot be used: %s; nothing was changed", strerror(rc));
    }
    rc = reg_set(NPSIMU_REG_SECTION, NPSIMU_REG_NAME, NPSIMU_REG_TYPE, NPSIMU_REGISTRY_SIZE, text, 0);
    if (rc != 0) {
        NP_LOG(VEKLOG_ERROR, "reg_set() failed.(ret:%d)", rc);
        npsimu_reason_registry(rc);
        reg_term(NPSIMU_REG_MODULE);
        return NPSIMU_ERR_INTERNAL;
    }
    rc = reg_term(NPSIMU_REG_MODULE);
    if (rc != 0)
        NP_LOG(VEKLOG_ERROR, "reg_term() failed.(ret=%d)", rc);

    rc = shmnm_setnpsimu(state, flags.get(), count);
    if (rc != SHMNM_OK) {
        NP_LOG(VEKLOG_ERROR, "shmnm_setnpsimu() failed.(ret:%d)", rc);
        npsimu_reason_shmnm("cannot write the state to", rc);
        char reg[PATH_MAX];
        npsimu_registry_path(reg, sizeof reg);
        return npsimu_refuse(NPSIMU_ERR_INTERNAL,
                             "the registry value %s already holds the new state (%s); run the command again once "
                             "the shared memory is usable",
                             reg, npsimu_summary);
    }
    NP_LOG(VEKLOG_INFO, "shmnm_setnpsimu() success.(ret:%d)", rc);
    return NPSIMU_SUCCESS;
}

int npsimu_nmnotice()
{
    NP_TRACE();
    int rc = sem_set_nmnotice();
    if (rc != SHMNM_OK) {
        NP_LOG(VEKLOG_ERROR, "sem_set_nmnotice() failed.(ret:%d)", rc);
        return NPSIMU_ERR_INTERNAL;
    }
    NP_LOG(VEKLOG_INFO, "sem_set_nmnotice() success.(ret:%d)", rc);
    return NPSIMU_SUCCESS;
}
