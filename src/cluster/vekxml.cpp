// Configuration library of the cluster: <install>/etc/vek.conf and the policy
// files <install>/etc/policy/<type>.xml, parsed with pugixml and kept in
// memory between load and unload.
//
// A key is a path of element names from the document root, such as
// "/root/alttrace/log/level"; a step "name@VALUE" picks the child element
// "name" whose attribute "name" equals VALUE ("/root/server@srv1/api"). A key
// is answered by vek.conf first, then by the policies in the order they were
// loaded, so that policies carry the defaults and vek.conf overrides them.
//
// The state is process-wide and meant for one thread, as the commands use it.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <climits>
#include <pugixml.hpp>

#include "base/base.h"
#include "base/base_printf.h"
#include "vekutil.h"
#include "vekxml.h"

namespace {

constexpr std::array<std::string_view, 4> KNOWN_TYPES = {
    VEK_TYPE_ALL, VEK_TYPE_WEBALERT, VEK_TYPE_ALTTRACE, VEK_TYPE_NPSIMU};
static_assert(KNOWN_TYPES.size() == 4);

// Limits against damaged or hostile input: no configuration comes near them.
constexpr long MAX_FILE_SIZE = 16L * 1024 * 1024;
constexpr size_t MAX_KEY_LEN = 4096;
constexpr size_t MAX_KEY_STEPS = 64;

struct Policy {
    std::string type;
    pugi::xml_document doc;
};

struct State {
    bool initialised = false;
    std::string init_type;
    std::unique_ptr<pugi::xml_document> config;
    std::vector<std::unique_ptr<Policy>> policies;  // in load order
};

State &state()
{
    static State s;
    return s;
}

bool known_type(const char *type)
{
    for (std::string_view known : KNOWN_TYPES)
        if (known == type)
            return true;
    return false;
}

// Why the last load failed, for xmllib_get_last_failure; failed is false
// after a load that succeeded.
struct LoadFailure {
    bool failed = false;
    xmllib_failure detail{};
};

LoadFailure &last_failure()
{
    static LoadFailure f;
    return f;
}

// Starts the record of a load: nothing to tell until fail() says otherwise.
void failure_reset() { last_failure() = LoadFailure{}; }

// Records why the load in progress fails and gives the load's result, so that
// a failing step reads "return fail(...)".
int fail(int ret, const std::string &path, int sys_errno, const char *fmt, ...) BASE_PRINTF(4, 5);
int fail(int ret, const std::string &path, int sys_errno, const char *fmt, ...)
{
    LoadFailure &f = last_failure();
    f.failed = true;
    f.detail = xmllib_failure{};
    snprintf(f.detail.path, sizeof f.detail.path, "%s", path.c_str());
    f.detail.sys_errno = sys_errno;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(f.detail.what, sizeof f.detail.what, fmt, ap);
    va_end(ap);
    return ret;
}

// Line and column (both from 1) of a byte offset into text.
void line_and_column(const std::string &text, ptrdiff_t offset, long &line, long &column)
{
    line = 1;
    column = 1;
    size_t end = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), text.size());
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
}

// Parses the file at path into doc. Returns XMLLIB_OK, or XMLLIB_ERR_LOAD when
// the file is missing, unreadable, too large, malformed or has not exactly one
// root element, with the reason recorded. doc may hold a partial tree after a
// failure.
int parse_file(const std::string &path, pugi::xml_document &doc)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        int err = errno;
        return fail(XMLLIB_ERR_LOAD, path, err, "cannot be opened");
    }
    std::string text;
    char chunk[65536];
    size_t n;
    bool too_large = false;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (text.size() + n > static_cast<size_t>(MAX_FILE_SIZE)) {
            too_large = true;
            break;
        }
        text.append(chunk, n);
    }
    bool read_error = ferror(f) != 0;
    int read_errno = errno;
    fclose(f);
    if (read_error)
        return fail(XMLLIB_ERR_LOAD, path, read_errno != 0 ? read_errno : EIO, "cannot be read");
    if (too_large)
        return fail(XMLLIB_ERR_LOAD, path, 0, "is larger than %ld MiB", MAX_FILE_SIZE / (1024 * 1024));
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size());
    if (!r) {
        long line = 0, column = 0;
        line_and_column(text, r.offset, line, column);
        return fail(XMLLIB_ERR_LOAD, path, 0, "is not well-formed XML: %s at line %ld, column %ld (byte %lld)",
                    r.description(), line, column, static_cast<long long>(r.offset));
    }
    // pugixml takes several top-level elements; well-formed XML has one.
    int roots = 0;
    for (pugi::xml_node child : doc.children())
        roots += child.type() == pugi::node_element;
    if (roots == 0)
        return fail(XMLLIB_ERR_LOAD, path, 0, "has no root element");
    if (roots > 1)
        return fail(XMLLIB_ERR_LOAD, path, 0, "has %d root elements; one is allowed", roots);
    return XMLLIB_OK;
}

// Builds <install>/etc/<rel> into out. False, with the reason recorded, when
// the installation is unknown.
bool etc_path(const std::string &rel, std::string &out)
{
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install)) {
        int err = errno;
        fail(XMLLIB_ERR_LOAD, "", err != 0 ? err : ENOENT,
             "no installation directory was found for etc/%s (VEK_INSTALL_PATH does not name one, and the "
             "default does not exist)",
             rel.c_str());
        return false;
    }
    out = std::string(install) + "/etc/" + rel;
    return true;
}

struct Step {
    std::string_view name;
    std::string_view value;  // the VALUE of "name@VALUE"
    bool has_value = false;
};

// Splits a key into its steps. False for a key that is not "/step/step...":
// no leading "/", an empty step, an empty element name or VALUE, a VALUE that
// would not fit a server name slot, or a key beyond the limits above.
bool parse_key(const char *key, std::vector<Step> &steps)
{
    size_t len = strnlen(key, MAX_KEY_LEN + 1);
    if (len == 0 || len > MAX_KEY_LEN || key[0] != '/')
        return false;
    std::string_view rest(key + 1, len - 1);
    for (;;) {
        size_t slash = rest.find('/');
        std::string_view text = rest.substr(0, slash);
        if (text.empty() || steps.size() == MAX_KEY_STEPS)
            return false;
        Step step;
        size_t at = text.find('@');
        step.name = text.substr(0, at);
        if (at != std::string_view::npos) {
            step.value = text.substr(at + 1);
            step.has_value = true;
            if (step.value.empty() || step.value.size() >= static_cast<size_t>(XMLLIB_ENUM_SLOT))
                return false;
        }
        if (step.name.empty())
            return false;
        steps.push_back(step);
        if (slash == std::string_view::npos)
            return true;
        rest.remove_prefix(slash + 1);
    }
}

// Follows the steps from node. Returns the first matching element in document
// order at every step, or an empty node.
pugi::xml_node follow(pugi::xml_node node, const Step *first, const Step *last)
{
    for (const Step *s = first; s != last && node; ++s) {
        pugi::xml_node found;
        for (pugi::xml_node child : node.children()) {
            if (child.type() != pugi::node_element || s->name != child.name())
                continue;
            if (s->has_value && s->value != child.attribute("name").value())
                continue;
            found = child;
            break;
        }
        node = found;
    }
    return node;
}

// The documents that answer keys, vek.conf first, then the policies in load
// order.
std::vector<const pugi::xml_document *> documents()
{
    std::vector<const pugi::xml_document *> docs;
    const State &s = state();
    if (s.config)
        docs.push_back(s.config.get());
    for (const auto &p : s.policies)
        docs.push_back(&p->doc);
    return docs;
}

bool loaded_anything()
{
    const State &s = state();
    return s.config != nullptr || !s.policies.empty();
}

// Converts the text, trimmed of blanks (an element's text may carry line
// breaks and indentation), as a base-10 32-bit signed integer with an
// optional sign. False for anything else: no digits, junk, out of range.
bool parse_int32(const char *text, int32_t &out)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const char *begin = text;
    while (blank(*begin))
        ++begin;
    const char *end = begin + strlen(begin);
    while (end > begin && blank(end[-1]))
        --end;
    std::string trimmed(begin, end);
    base_num_error err = BASE_NUM_OK;
    long long v = base_strtonum(trimmed.c_str(), INT32_MIN, INT32_MAX, &err);
    if (err != BASE_NUM_OK)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace

// Starts the library for a caller of the given type. XMLLIB_ERR_PARAM for a
// null type, XMLLIB_ERR_LOAD for an unknown one, XMLLIB_ERR_STATE when the
// library is already started.
int xmllib_init(const char *type)
{
    if (type == nullptr)
        return XMLLIB_ERR_PARAM;
    if (!known_type(type))
        return XMLLIB_ERR_LOAD;
    State &s = state();
    if (s.initialised)
        return XMLLIB_ERR_STATE;
    s.initialised = true;
    s.init_type = type;
    return XMLLIB_OK;
}

int xmllib_load_policy(const char *type)
{
    failure_reset();
    State &s = state();
    if (!s.initialised)
        return fail(XMLLIB_ERR_STATE, "", 0, "the configuration library is not started");
    if (type == nullptr)
        return fail(XMLLIB_ERR_PARAM, "", 0, "no policy type given");
    if (!known_type(type))
        return fail(XMLLIB_ERR_LOAD, "", 0, "\"%.64s\" is no policy type (all, webalert, alttrace, npsimu)", type);
    for (const auto &p : s.policies)
        if (p->type == type)
            return fail(XMLLIB_ERR_STATE, "", 0, "policy %s is already loaded", type);
    std::string path;
    if (!etc_path(std::string("policy/") + type + ".xml", path))
        return XMLLIB_ERR_LOAD;
    auto policy = std::make_unique<Policy>();
    policy->type = type;
    int ret = parse_file(path, policy->doc);
    if (ret != XMLLIB_OK)
        return ret;
    s.policies.push_back(std::move(policy));
    return XMLLIB_OK;
}

int xmllib_load_config(int)
{
    failure_reset();
    State &s = state();
    if (!s.initialised)
        return fail(XMLLIB_ERR_STATE, "", 0, "the configuration library is not started");
    if (s.config)
        return fail(XMLLIB_ERR_STATE, "", 0, "the configuration is already loaded");
    std::string path;
    if (!etc_path("vek.conf", path))
        return XMLLIB_ERR_LOAD;
    auto doc = std::make_unique<pugi::xml_document>();
    int ret = parse_file(path, *doc);
    if (ret != XMLLIB_OK)
        return ret;
    s.config = std::move(doc);
    return XMLLIB_OK;
}

int xmllib_get_value(const char *key, int type, void *value, int *size)
{
    if (!state().initialised || !loaded_anything())
        return XMLLIB_ERR_STATE;
    if (key == nullptr || size == nullptr || *size < 0 ||
        (type != XMLLIB_TYPE_INT && type != XMLLIB_TYPE_STRING))
        return XMLLIB_ERR_PARAM;
    // A string may be sized first with no buffer and size 0.
    if (value == nullptr && (type != XMLLIB_TYPE_STRING || *size != 0))
        return XMLLIB_ERR_PARAM;
    std::vector<Step> steps;
    if (!parse_key(key, steps))
        return XMLLIB_ERR_PARAM;

    const char *text = nullptr;
    for (const pugi::xml_document *doc : documents()) {
        pugi::xml_node node = follow(*doc, steps.data(), steps.data() + steps.size());
        const char *t = node ? node.text().get() : "";
        if (*t != '\0') {
            text = t;
            break;
        }
    }
    if (text == nullptr)
        return XMLLIB_NO_VALUE;

    if (type == XMLLIB_TYPE_INT) {
        if (*size < static_cast<int>(sizeof(int32_t))) {
            *size = sizeof(int32_t);
            return XMLLIB_MORE_DATA;
        }
        int32_t v;
        if (!parse_int32(text, v))
            return XMLLIB_ERR_INTEGER;
        memcpy(value, &v, sizeof v);
        *size = sizeof v;
        return XMLLIB_OK;
    }

    size_t need = strlen(text) + 1;
    if (need > static_cast<size_t>(INT_MAX))
        return XMLLIB_ERR_PARAM;
    if (need > static_cast<size_t>(*size)) {
        *size = static_cast<int>(need);
        return XMLLIB_MORE_DATA;
    }
    memcpy(value, text, need);
    *size = static_cast<int>(need);
    return XMLLIB_OK;
}

int xmllib_enum_value(const char *key, void *buf, int *size)
{
    if (!state().initialised || !loaded_anything())
        return XMLLIB_ERR_STATE;
    if (key == nullptr || size == nullptr || *size < 0 || (buf == nullptr && *size != 0))
        return XMLLIB_ERR_PARAM;
    std::vector<Step> steps;
    if (!parse_key(key, steps) || steps.back().has_value)
        return XMLLIB_ERR_PARAM;
    const Step &last = steps.back();

    std::vector<const char *> names;
    for (const pugi::xml_document *doc : documents()) {
        pugi::xml_node parent = follow(*doc, steps.data(), steps.data() + steps.size() - 1);
        if (!parent)
            continue;
        for (pugi::xml_node child : parent.children()) {
            if (child.type() != pugi::node_element || last.name != child.name())
                continue;
            const char *name = child.attribute("name").value();
            if (*name == '\0')
                continue;
            if (strnlen(name, XMLLIB_ENUM_SLOT) >= static_cast<size_t>(XMLLIB_ENUM_SLOT))
                return XMLLIB_ERR_NAME;
            names.push_back(name);
        }
        if (!names.empty())
            break;
    }

    if (names.size() > static_cast<size_t>(INT_MAX / XMLLIB_ENUM_SLOT))
        return XMLLIB_ERR_PARAM;
    int need = static_cast<int>(names.size()) * XMLLIB_ENUM_SLOT;
    if (buf == nullptr || *size < need) {
        *size = need;
        return XMLLIB_MORE_DATA;
    }
    auto *out = static_cast<char *>(buf);
    memset(out, 0, static_cast<size_t>(need));
    for (size_t i = 0; i < names.size(); ++i)
        memcpy(out + i * XMLLIB_ENUM_SLOT, names[i], strlen(names[i]));
    *size = need;
    return XMLLIB_OK;
}

int xmllib_unload_config()
{
    State &s = state();
    if (!s.initialised || !s.config)
        return XMLLIB_ERR_STATE;
    s.config.reset();
    return XMLLIB_OK;
}

int xmllib_unload_policy(const char *type)
{
    State &s = state();
    if (!s.initialised)
        return XMLLIB_ERR_STATE;
    if (type == nullptr)
        return XMLLIB_ERR_PARAM;
    for (auto it = s.policies.begin(); it != s.policies.end(); ++it) {
        if ((*it)->type == type) {
            s.policies.erase(it);
            return XMLLIB_OK;
        }
    }
    return XMLLIB_ERR_STATE;
}

int xmllib_get_last_failure(xmllib_failure *out)
{
    if (out == nullptr)
        return XMLLIB_ERR_PARAM;
    const LoadFailure &f = last_failure();
    if (!f.failed) {
        *out = xmllib_failure{};
        return XMLLIB_NO_VALUE;
    }
    *out = f.detail;
    return XMLLIB_OK;
}

int xmllib_term()
{
    State &s = state();
    if (!s.initialised)
        return XMLLIB_ERR_STATE;
    s.config.reset();
    s.policies.clear();
    s.init_type.clear();
    s.initialised = false;
    return XMLLIB_OK;
}
