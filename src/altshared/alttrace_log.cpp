/*
 * Holds the process-wide trace log handle and caps how many lines of one kind reach the log. A
 * limit lets its first ALTTRACE_LOG_LIMIT_LINES lines through, then adds up further ones until a
 * flush turns the sum into one count line. Limits link themselves into one list when constructed,
 * and the flush, the reset and the lookup by kind walk it. Opening closes first, and closing
 * flushes before it gives up the handle, so pending counts reach the log that is ending.
 */
#include "altshared/alttrace_log.h"

#include <chrono>
#include <cstring>
#include <new>

VEKLOG_HANDLE alttrace_log_handle = nullptr;

VEKLOG_HANDLE alttrace_log_current() { return alttrace_log_handle; }

int alttrace_log_open(int level, int size)
{
    alttrace_log_close();
    // The log name is part of the log library's interface; this library
    // names its files after the module alone and does not read it.
    int ret = veklog_open("alttrace", &alttrace_log_handle, level, size, nullptr, "qimvek_alttrace_log");
    if (ret != 0)
        alttrace_log_handle = nullptr;
    return ret;
}

namespace {

// Every limit, in the order they came to be; static objects register
// before main, so the list needs no lock.
alttrace_log_limit *limits = nullptr;

int64_t steady_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t (*limits_clock)() = steady_now_ms;

} // namespace

alttrace_log_limit::alttrace_log_limit(const char *kind) : kind_(kind)
{
    // at points at the link rather than the entry, so an empty list and an append at the tail are
    // the same store.
    alttrace_log_limit **at = &limits;
    while (*at != nullptr)
        at = &(*at)->next_;
    *at = this;
}

bool alttrace_log_limit::admit(int level, const char *func)
{
    if (written_ < ALTTRACE_LOG_LIMIT_LINES) {
        ++written_;
        return true;
    }
    // Counting comes before the flush, so a line that finds the period over is included in the
    // count line it triggers.
    left_out(1, level, func);
    flush(true);
    return false;
}

void alttrace_log_limit::left_out(long long n, int level, const char *func)
{
    if (n <= 0)
        return;
    if (held_ == 0) {
        held_since_ = limits_clock();
        level_ = level;
        func_ = func;
    }
    held_ += n;
}

void alttrace_log_limit::flush(bool due_only)
{
    if (held_ == 0 || (due_only && limits_clock() - held_since_ < ALTTRACE_LOG_LIMIT_PERIOD_MS))
        return;
    veklog_write(alttrace_log_handle, level_, 0, __FILE__, __LINE__, func_ != nullptr ? func_ : "?",
                 "%s: %lld more lines of this kind left out; a run writes the first %d of each kind, then counts "
                 "the rest",
                 kind_, held_, ALTTRACE_LOG_LIMIT_LINES);
    // written_ keeps its value, so later lines go on being counted; only alttrace_log_limits_reset
    // lets lines through again.
    held_ = 0;
}

void alttrace_log_limits_flush(bool due_only)
{
    for (alttrace_log_limit *l = limits; l != nullptr; l = l->next_)
        l->flush(due_only);
}

bool alttrace_log_admit(const char *kind, int level, const char *func)
{
    for (alttrace_log_limit *l = limits; l != nullptr; l = l->next_)
        if (strcmp(l->kind(), kind) == 0)
            return l->admit(level, func);
    // Reached from the list, for the life of the process.
    auto *made = new (std::nothrow) alttrace_log_limit(kind);
    // Without memory for a limit the line is written uncounted rather than lost.
    return made == nullptr || made->admit(level, func);
}

void alttrace_log_limits_reset()
{
    for (alttrace_log_limit *l = limits; l != nullptr; l = l->next_) {
        l->written_ = 0;
        l->held_ = 0;
    }
}

void alttrace_log_limits_clock(int64_t (*now_ms)()) { limits_clock = now_ms != nullptr ? now_ms : steady_now_ms; }

int alttrace_log_close()
{
    int ret = 0;
    alttrace_log_limits_flush();
    if (alttrace_log_handle != nullptr)
        ret = veklog_close(alttrace_log_handle);
    alttrace_log_handle = nullptr;
    return ret;
}
