// What the harnesses share: a private installation directory for the files
// they write, the trace log opened at its detail level so that every log
// line a fuzzed value reaches is really formatted, and the check that turns a
// broken promise of the code under test into a crash libFuzzer reports.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "altshared/alttrace_log.h"

namespace vekfuzz {

// Aborts with a message when a promise of the code under test does not hold;
// libFuzzer then keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);     \
            abort();                                                                            \
        }                                                                                       \
    } while (0)

// Removes the installation directory when the run ends normally.
struct install_owner {
    std::string root;
    ~install_owner()
    {
        if (!root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    }
};

// A fresh installation (under TMPDIR, else /tmp) with etc/policy holding the
// project's default policies and an empty log/, made once per process and
// named by VEK_INSTALL_PATH from then on.
inline const std::string &install_dir()
{
    static install_owner owner;
    if (!owner.root.empty())
        return owner.root;
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vekfuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    owner.root = tmpl;
    namespace fs = std::filesystem;
    fs::create_directories(owner.root + "/etc/policy");
    fs::create_directories(owner.root + "/log");
    fs::path src = fs::path(VEK_SOURCE_DIR) / "etc" / "policy";
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(src, ec))
        fs::copy_file(e.path(), fs::path(owner.root) / "etc" / "policy" / e.path().filename(),
                      fs::copy_options::overwrite_existing, ec);
    setenv("VEK_INSTALL_PATH", owner.root.c_str(), 1);
    return owner.root;
}

// Opens the vekalttrace trace log of the installation at level 8, so that
// every line that can carry an outside value is formatted and written (the
// entry and exit lines of level 16 carry none and would only slow the run).
inline void open_trace_log()
{
    install_dir();
    if (alttrace_log_open(VEKLOG_DETAIL, 1000000) != 0) {
        fprintf(stderr, "cannot open the trace log under %s\n", install_dir().c_str());
        abort();
    }
}

// Replaces the file at path by the bytes given.
inline void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        perror(path.c_str());
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, fp) != size) {
        perror(path.c_str());
        abort();
    }
    fclose(fp);
}

// The input as a NUL-terminated text in a heap block of exactly its length
// plus one, so that a read past the terminator is a heap overflow ASan sees.
// An embedded NUL ends the text early, as it would in a C string.
struct heap_text {
    char *text;
    explicit heap_text(std::string_view bytes)
    {
        text = static_cast<char *>(malloc(bytes.size() + 1));
        if (text == nullptr)
            abort();
        memcpy(text, bytes.data(), bytes.size());
        text[bytes.size()] = '\0';
    }
    ~heap_text() { free(text); }
    heap_text(const heap_text &) = delete;
    heap_text &operator=(const heap_text &) = delete;
};

// Runs fn with the C library's stderr pointed at /dev/null, for code whose
// normal output would drown libFuzzer's own. Sanitizer reports go to the
// descriptor directly and are not affected.
template <class Fn> void without_stderr(Fn fn)
{
    static FILE *devnull = fopen("/dev/null", "w");
    if (devnull == nullptr) {
        fn();
        return;
    }
    FILE *saved = stderr;
    stderr = devnull;
    fn();
    fflush(devnull);
    stderr = saved;
}

}  // namespace vekfuzz
