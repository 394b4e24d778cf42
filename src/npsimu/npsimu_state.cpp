// The simulation state of veknpsimu: the configured servers and their
// priorities, the listing of -v, the writing of -s and -t (registry first,
// then the node manager's shared memory) and the notice.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "npsimu/npsimu.h"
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

} // namespace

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
        return NPSIMU_ERR_INTERNAL;
    }
    if (size <= 0) {
        NP_LOG(VEKLOG_ERROR, "server name buffer size is %d", size);
        return NPSIMU_ERR_INTERNAL;
    }
    const int allocated = size;
    npsimu_node_names = static_cast<char *>(malloc(static_cast<size_t>(allocated)));
    if (npsimu_node_names == nullptr) {
        NP_LOG(VEKLOG_ERROR, "malloc(%d) failed(errno:%d)", allocated, errno);
        return NPSIMU_ERR_INTERNAL;
    }
    memset(npsimu_node_names, 0, static_cast<size_t>(allocated));
    ret = xmllib_enum_value(NPSIMU_SERVER_KEY, npsimu_node_names, &size);
    if (ret != XMLLIB_OK) {
        NP_LOG(VEKLOG_ERROR, "xmllib_enum_value(%s) failed(ret:%d)", NPSIMU_SERVER_KEY, ret);
        npsimu_nodeinfo_free();
        return NPSIMU_ERR_INTERNAL;
    }
    // Never count more slots than the buffer holds, whatever size says now.
    npsimu_node_count = (size < allocated ? size : allocated) / NPSIMU_NAME_SLOT;
    if (npsimu_node_count <= 0) {
        NP_LOG(VEKLOG_ERROR, "number of servers is %d", npsimu_node_count);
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
        return NPSIMU_ERR_INTERNAL;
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
            npsimu_nodeinfo_free();
            return NPSIMU_ERR_INTERNAL;
        }
        int32_t priority = 0;
        int value_size = sizeof priority;
        ret = xmllib_get_value(key, XMLLIB_TYPE_INT, &priority, &value_size);
        if (ret != XMLLIB_OK) {
            NP_LOG(VEKLOG_ERROR, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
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
        return NPSIMU_ERR_INTERNAL;
    }
    int state = 0;
    int rc = shmnm_getnpsimu(&state, flags.get(), npsimu_node_count);
    if (rc != SHMNM_OK) {
        NP_LOG(VEKLOG_ERROR, "shmnm_getnpsimu() failed.(ret:%d)", rc);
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
    fflush(stdout);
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
        return NPSIMU_ERR_INTERNAL;
    }

    int matches = 0;
    for (int i = 0; on && i < npsimu_node_count; ++i) {
        const char *name = npsimu_node_name(i);
        int32_t priority = npsimu_node_priorities[i];
        if (priority < 0) {
            NP_LOG(VEKLOG_ERROR, "server priority is negative.(priority=%d, srvnum=%d)", priority, count);
            return NPSIMU_ERR_INTERNAL;
        }
        if (priority >= count) {
            NP_LOG(VEKLOG_ERROR, "server priority is too large.(priority=%d, srvnum=%d)", priority, count);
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
        return NPSIMU_ERR_SERVER;
    }

    char text[NPSIMU_REGISTRY_SIZE] = {};
    int n = snprintf(text, sizeof text, "%d %d", state, count);
    if (n < 0 || n > NPSIMU_REGISTRY_SIZE - 1) {
        NP_LOG(VEKLOG_ERROR, "snprintf(size:%d) failed.(ret:%d)", NPSIMU_REGISTRY_SIZE, n);
        return NPSIMU_ERR_INTERNAL;
    }
    int used = n;
    for (int i = 0; i < count; ++i) {
        int room = NPSIMU_REGISTRY_SIZE - used;
        n = snprintf(text + used, static_cast<size_t>(room), " %d", flags[i]);
        if (n < 0 || n >= room) {
            NP_LOG(VEKLOG_ERROR, "snprintf(size:%d) failed.(ret:%d)", room, n);
            return NPSIMU_ERR_INTERNAL;
        }
        used += n;
    }

    // The registry goes first: should the shared memory refuse the state,
    // the registry already holds what the node manager is to pick up.
    int rc = reg_init(NPSIMU_REG_MODULE);
    if (rc != 0) {
        NP_LOG(VEKLOG_ERROR, "reg_init() failed.(ret=%d)", rc);
        return NPSIMU_ERR_INTERNAL;
    }
    rc = reg_set(NPSIMU_REG_SECTION, NPSIMU_REG_NAME, NPSIMU_REG_TYPE, NPSIMU_REGISTRY_SIZE, text, 0);
    if (rc != 0) {
        NP_LOG(VEKLOG_ERROR, "reg_set() failed.(ret:%d)", rc);
        reg_term(NPSIMU_REG_MODULE);
        return NPSIMU_ERR_INTERNAL;
    }
    rc = reg_term(NPSIMU_REG_MODULE);
    if (rc != 0)
        NP_LOG(VEKLOG_ERROR, "reg_term() failed.(ret=%d)", rc);

    rc = shmnm_setnpsimu(state, flags.get(), count);
    if (rc != SHMNM_OK) {
        NP_LOG(VEKLOG_ERROR, "shmnm_setnpsimu() failed.(ret:%d)", rc);
        return NPSIMU_ERR_INTERNAL;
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
