#include "base/base_linux.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <cwchar>
#include <fcntl.h>
#include <langinfo.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "base/base_temp.h"
#include "base/base_visible.h"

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

long long base_os_own_pid() { return static_cast<long long>(getpid()); }

unsigned long long base_os_own_start() { return base_own_start(); }

bool base_os_writer_alive(long long pid, const unsigned long long *start)
{
    // A writer known by its pid alone lives while any process has the pid.
    if (start == nullptr)
        return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
    base_process_info now;
    if (base_process_lookup(static_cast<long>(pid), &now))
        return now.start == *start;
    // Without /proc only the pid can be asked, and a pid in use counts as
    // the writer.
    char self[64];
    snprintf(self, sizeof self, "/proc/%ld", static_cast<long>(getpid()));
    if (access(self, F_OK) == 0)
        return false;  // /proc answers for us but not for pid: it is gone
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool base_os_each_entry(const base_temp_folder &folder, const std::function<void(const char *)> &each)
{
    int fd = dup(folder);
    if (fd < 0)
        return false;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    while (struct dirent *e = readdir(dir))
        each(e->d_name);
    closedir(dir);
    return true;
}

bool base_os_remove_own(const base_temp_folder &folder, const char *name)
{
    struct stat st {};
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    return unlinkat(folder, name, 0) == 0;
}

// The codeset of the C library's locale, as the commands' conversions read
// it: the plain C or POSIX locale counts as UTF-8.
bool base_os_codeset_is_utf8()
{
    const char *codeset = nl_langinfo(CODESET);
    if (codeset == nullptr || strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0)
        return true;
    if (strcmp(codeset, "ANSI_X3.4-1968") == 0) {
        const char *name = setlocale(LC_CTYPE, nullptr);
        return name == nullptr || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
    }
    return false;
}

size_t base_os_char(const unsigned char *p, size_t n, char32_t *c)
{
    mbstate_t state{};
    wchar_t wc = 0;
    size_t got = mbrtowc(&wc, reinterpret_cast<const char *>(p), n, &state);
    if (got == 0 || got == static_cast<size_t>(-1) || got == static_cast<size_t>(-2))
        return 0;
    *c = static_cast<char32_t>(wc);
    return got;
}
