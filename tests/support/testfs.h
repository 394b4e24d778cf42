// Test support: snapshots of the files below a directory, for tests that
// prove a run changed nothing it should not have (a refused command, a
// killed one, a link planted where it writes).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vektest {

// One file of a directory tree as a snapshot sees it.
struct FileInfo {
    char type;  // 'f' file, 'd' directory, 'l' link, '?' other
    unsigned mode;
    std::string content;  // files only
    bool operator==(const FileInfo &o) const { return type == o.type && mode == o.mode && content == o.content; }
};

// Every file below root (relative path to what it is), links not followed.
std::map<std::string, FileInfo> snapshot(const std::string &root);

// Paths present in after but not in before ("+path"), paths whose entry
// changed ("~path") and paths that went away ("-path").
std::vector<std::string> changes(const std::map<std::string, FileInfo> &before,
                                 const std::map<std::string, FileInfo> &after);

// Permission bits of a path (links not followed), or -1 when it is missing.
int mode_of(const std::string &path);

}  // namespace vektest
