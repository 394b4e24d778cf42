#include "altshared/alttrace_log.h"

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

int alttrace_log_close()
{
    int ret = 0;
    if (alttrace_log_handle != nullptr)
        ret = veklog_close(alttrace_log_handle);
    alttrace_log_handle = nullptr;
    return ret;
}
