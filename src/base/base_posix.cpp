#include "base/base_posix.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"

namespace {

// Field 22 of /proc/PID/stat is the start time; field 3 the state.
constexpr int STAT_FIELD_STATE = 3;
constexpr int STAT_FIELD_TTY = 7;
constexpr int STAT_FIELD_START = 22;

// The value of one field of a stat line, up to the next blank.
bool stat_number(const char *p, unsigned long long *out)
{
    char digits[24] = {};
    size_t len = strcspn(p, " \n");
    if (len == 0 || len >= sizeof digits)
        return false;
    memcpy(digits, p, len);
    base_num_error err = BASE_NUM_OK;
    long long v = base_strtonum(digits, 0, LLONG_MAX, &err);
    if (err != BASE_NUM_OK)
        return false;
    *out = static_cast<unsigned long long>(v);
    return true;
}

// True unless the writer (pid, start) is certainly gone. Without /proc only
// the pid can be asked, and a pid in use counts as the writer.
bool writer_alive(long pid, unsigned long long start)
{
    base_process_info now;
    if (base_process_lookup(pid, &now))
        return now.start == start;
    char self[64];
    snprintf(self, sizeof self, "/proc/%ld", static_cast<long>(getpid()));
    if (access(self, F_OK) == 0)
        return false;  // /proc answers for us but not for pid: it is gone
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// A writer known by its pid alone lives while any process has the pid.
bool pid_alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

// Reads "P.S.N" (fields 3) or "P.N" (fields 2) between form's prefix and
// suffix in entry; false for any other name.
bool parse_temp_name(const char *entry, base_temp_form form, int fields, long *pid, unsigned long long *start)
{
    size_t len = strlen(entry);
    size_t pre = strlen(form.prefix);
    size_t suf = strlen(form.suffix);
    if (len <= pre + suf || strncmp(entry, form.prefix, pre) != 0 || strcmp(entry + len - suf, form.suffix) != 0)
        return false;
    std::string middle(entry + pre, len - pre - suf);
    // The pid, the start (three fields only) and the writer's own number.
    const long long max[3] = {INT32_MAX, fields == 3 ? LLONG_MAX : UINT32_MAX, UINT32_MAX};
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
    *pid = static_cast<long>(value[0]);
    *start = fields == 3 ? static_cast<unsigned long long>(value[1]) : 0;
    return true;
}

} // namespace

bool base_process_lookup(long pid, base_process_info *info)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    base_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    char buf[1024];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The command name in parentheses may hold anything; count from the last ")".
    const char *p = strrchr(buf, ')');
    if (p == nullptr)
        return false;
    ++p;
    char state = '?';
    unsigned long long tty = 0;
    for (int field = STAT_FIELD_STATE; field <= STAT_FIELD_START; ++field) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            return false;
        if (field == STAT_FIELD_STATE)
            state = *p;
        // A terminal number that does not read leaves the process without
        // one; the lookup itself stays good.
        if (field == STAT_FIELD_TTY && !stat_number(p, &tty))
            tty = 0;
        if (field == STAT_FIELD_START) {
            unsigned long long start = 0;
            if (!stat_number(p, &start))
                return false;
            info->start = start;
            info->ended = state == 'Z' || state == 'X';
            info->tty = tty;
            return true;
        }
        p += strcspn(p, " ");
    }
    return false;
}

unsigned long long base_own_start()
{
    // Kept with the pid it belongs to, so that a forked child asks again.
    static std::atomic<long> known_pid{0};
    static std::atomic<unsigned long long> known_start{0};
    long self = static_cast<long>(getpid());
    if (known_pid.load(std::memory_order_acquire) == self)
        return known_start.load(std::memory_order_relaxed);
    base_process_info info;
    unsigned long long start = base_process_lookup(self, &info) ? info.start : 0;
    known_start.store(start, std::memory_order_relaxed);
    known_pid.store(self, std::memory_order_release);
    return start;
}

bool base_temp_name(char *out, size_t size, base_temp_form form, unsigned n)
{
    if (size == 0)
        return false;
    int len = snprintf(out, size, "%s%ld.%llu.%u%s", form.prefix, static_cast<long>(getpid()), base_own_start(), n,
                       form.suffix);
    if (len < 0 || static_cast<size_t>(len) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

void base_sweep_temporaries(int dirfd, base_temp_form form, const base_temp_form *pid_only,
                            const base_sweep_report &removed)
{
    int fd = dup(dirfd);
    if (fd < 0)
        return;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    const long self = static_cast<long>(getpid());
    while (struct dirent *e = readdir(dir)) {
        long pid = 0;
        unsigned long long start = 0;
        bool by_pid = false;
        if (!parse_temp_name(e->d_name, form, 3, &pid, &start)) {
            if (pid_only == nullptr || !parse_temp_name(e->d_name, *pid_only, 2, &pid, &start))
                continue;
            by_pid = true;
        }
        if (pid == self && (by_pid || start == base_own_start()))
            continue;
        struct stat st {};
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || (by_pid ? pid_alive(pid) : writer_alive(pid, start)))
            continue;
        if (unlinkat(dirfd, e->d_name, 0) == 0 && removed)
            removed(e->d_name, pid);
    }
    closedir(dir);
}
