// An installation folder for the unit tests of the cluster layer's and the
// platform layer's shared cores, which run on Linux and, in the Windows
// build, under Wine: a fresh temporary folder that VEK_INSTALL_PATH names
// for the life of the object, removed with everything in it at the end.
// Header only and without a POSIX call, so that the Windows unit tests need
// no part of the Linux test support.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace vektest {

// The calling process's id as the cluster layer writes it.
inline long own_pid()
{
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// Sets or, with null, clears a variable of this process's environment.
inline void put_env(const char *name, const char *value)
{
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

class UnitInstall {
public:
    UnitInstall()
    {
        namespace fs = std::filesystem;
        std::random_device random;
        for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
            fs::path p = fs::temp_directory_path() /
                         ("vekunit." + std::to_string(own_pid()) + "." + std::to_string(random() % 1000000));
            std::error_code ec;
            if (fs::create_directory(p, ec))
                root_ = p.string();
        }
        if (root_.empty())
            throw std::runtime_error("cannot make a temporary installation");
        const char *old = getenv("VEK_INSTALL_PATH");
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        put_env("VEK_INSTALL_PATH", root_.c_str());
    }
    ~UnitInstall()
    {
        put_env("VEK_INSTALL_PATH", had_ ? old_.c_str() : nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    UnitInstall(const UnitInstall &) = delete;
    UnitInstall &operator=(const UnitInstall &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return (std::filesystem::path(root_) / rel).string(); }
    bool exists(const std::string &rel) const { return std::filesystem::exists(path(rel)); }
    std::string read_file(const std::string &rel) const
    {
        std::ifstream in(path(rel), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write_file(const std::string &rel, const std::string &text) const
    {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::ofstream out(path(rel), std::ios::binary | std::ios::trunc);
        out << text;
    }

private:
    std::string root_;
    bool had_ = false;
    std::string old_;
};

} // namespace vektest
