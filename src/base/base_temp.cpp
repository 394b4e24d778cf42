// The naming and sweeping of writers' temporary files (base_temp.h): the
// rules, the same on every system.

#include "base/base_temp.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/base.h"

bool base_temp_name(char *out, size_t size, base_temp_form form, unsigned n)
{
    // A size of 0 leaves no room even for the terminator, so out is not touched.
    if (size == 0)
        return false;
    int len = snprintf(out, size, "%s%lld.%llu.%u%s", form.prefix, base_os_own_pid(), base_os_own_start(), n,
                       form.suffix);
    // snprintf returns the length the whole name needs, so a len equal to size already means its
    // last character was cut. A cut name is emptied rather than handed out.
    if (len < 0 || static_cast<size_t>(len) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool base_temp_parse(const char *name, base_temp_form form, int fields, long long *pid, unsigned long long *start)
{
    size_t len = strlen(name);
    size_t pre = strlen(form.prefix);
    size_t suf = strlen(form.suffix);
    // The length test comes first: it keeps name + len - suf inside name, stops prefix and suffix
    // from overlapping, and leaves at least one character between them.
    if (len <= pre + suf || strncmp(name, form.prefix, pre) != 0 || strcmp(name + len - suf, form.suffix) != 0)
        return false;
    std::string middle(name + pre, len - pre - suf);
    // The pid, the start (three fields only) and the writer's own number.
    const long long max[3] = {BASE_OS_PID_MAX, fields == 3 ? LLONG_MAX : UINT32_MAX, UINT32_MAX};
    const long long min[3] = {1, 0, 0};
    long long value[3] = {};
    size_t from = 0;
    for (int i = 0; i < fields; ++i) {
        size_t dot = middle.find('.', from);
        if ((dot == std::string::npos) != (i == fields - 1))
            return false;
        base_num_error err = BASE_NUM_OK;
        value[i] = base_strtonum(middle.substr(from, dot - from).c_str(), min[i], max[i], &err);
        if (err != BASE_NUM_OK)
            return false;
        from = dot + 1;
    }
    *pid = value[0];
    *start = fields == 3 ? static_cast<unsigned long long>(value[1]) : 0;
    return true;
}

void base_sweep_temporaries(const base_temp_folder &folder, base_temp_form form, const base_temp_form *pid_only,
                            const base_sweep_report &removed)
{
    const long long self = base_os_own_pid();
    base_os_each_entry(folder, [&](const char *name) {
        long long pid = 0;
        unsigned long long start = 0;
        bool by_pid = false;
        if (!base_temp_parse(name, form, 3, &pid, &start)) {
            if (pid_only == nullptr || !base_temp_parse(name, *pid_only, 2, &pid, &start))
                return;
            by_pid = true;
        }
        // A name with this pid but another start was left by an earlier process that had the same
        // pid, so it goes on to the next check. Without a start the two cannot be told apart, and
        // the file stays.
        if (pid == self && (by_pid || start == base_os_own_start()))
            return;
        if (base_os_writer_alive(pid, by_pid ? nullptr : &start))
            return;
        if (base_os_remove_own(folder, name) && removed)
            removed(name, pid);
    });
}
