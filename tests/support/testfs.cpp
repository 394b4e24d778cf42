/*
 * Records the tree below a directory as a map from relative path to type, mode and content, and
 * compares two such maps, so that a test can take one before a run and one after and list what
 * differs.
 */
#include "testfs.h"

#include <filesystem>
#include <sys/stat.h>

#include "testenv.h"

namespace vektest {

std::map<std::string, FileInfo> snapshot(const std::string &root)
{
    namespace fs = std::filesystem;
    std::map<std::string, FileInfo> out;
    std::error_code ec;
    // An error ends the walk, and what was gathered so far is returned; a root that cannot be
    // opened gives an empty map.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0)
            continue;
        FileInfo fi{'?', static_cast<unsigned>(st.st_mode & 07777), ""};
        if (S_ISREG(st.st_mode)) {
            fi.type = 'f';
            fi.content = read_path(it->path().string());
        } else if (S_ISDIR(st.st_mode)) {
            fi.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            fi.type = 'l';
        }
        // Lexically: a link loop below root must not stop the snapshot.
        out[it->path().lexically_relative(root).string()] = fi;
    }
    return out;
}

// Additions and changes come first, in path order, then removals: {a, b} becoming {b changed, c}
// gives "~b", "+c", "-a".
std::vector<std::string> changes(const std::map<std::string, FileInfo> &before,
                                 const std::map<std::string, FileInfo> &after)
{
    std::vector<std::string> out;
    for (const auto &[path, info] : after) {
        auto it = before.find(path);
        if (it == before.end())
            out.push_back("+" + path);
        else if (!(it->second == info))
            out.push_back("~" + path);
    }
    for (const auto &[path, info] : before)
        if (after.find(path) == after.end())
            out.push_back("-" + path);
    return out;
}

int mode_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace vektest
