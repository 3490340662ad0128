// A place for a tool to write to, made from a few lines of text, and a record of everything
// under a folder to tell afterwards that nothing but the output changed.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tools::testing {

inline std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Backdates a file by an hour: it was last written before the run that looks at it began.
inline bool writtenAnHourAgo(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return false;
    const timespec times[2] = {{st.st_atim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec - 3600, 0}};
    return ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Everything under a folder, links not followed, each with its kind, mode, owner and content.
inline std::map<std::string, std::string> treeOf(const std::filesystem::path& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::ostringstream what;
        what << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
        if (S_ISREG(st.st_mode))
            what << " " << std::hash<std::string>()(contentOf(entry.path())) << " " << st.st_size;
        else if (S_ISLNK(st.st_mode))
            what << " -> " << std::filesystem::read_symlink(entry.path()).string();
        tree[entry.path().string().substr(dir.string().size())] = what.str();
    }
    return tree;
}

// What a place is made of, a line a thing, in order: "folder F", "file F" ("the old file" in
// it, mode 0666), "link L TARGET", "readonly F" (the same file, mode 0444), "hidden F" (a file
// of the user's own, written an hour ago), "full F" (F is a small file system, filled up once
// everything is made), "owner F UID:GID" and "mode F OCTAL" (set once everything is made), and
// "locked F" (mode 0555 at the very end: nobody may add to it or take from it), and "held F"
// (this process holds F's writers' lock, as another program writing it would). Names are under
// the folder given. Undone (the mounts, the locks) when the place goes.
class Place {
public:
    explicit Place(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~Place() {
        for (const std::string& folder : locked_)
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        for (const int fd : held_)
            ::close(fd);
        for (const std::string& mounted : mounted_)
            ::umount2(mounted.c_str(), MNT_DETACH);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Makes the place; the links it made, with their targets. Unknown lines are named in
    // error(); what this process cannot make (a mount, an owner) in cannotMake().
    std::map<std::string, std::string> make(const std::vector<std::string>& setup) {
        std::map<std::string, std::string> links;
        std::vector<std::pair<std::string, std::string>> owners, modes;
        std::vector<std::string> full;
        for (const std::string& line : setup) {
            std::istringstream words(line);
            std::string kind, name, target;
            words >> kind >> name >> target;
            const std::filesystem::path path = dir_ / name;
            if (kind == "folder") {
                std::filesystem::create_directories(path);
            } else if (kind == "file" || kind == "readonly") {
                std::ofstream(path, std::ios::binary) << "the old file";
                ::chmod(path.c_str(), kind == "file" ? 0666 : 0444);
            } else if (kind == "hidden") {
                std::ofstream(path, std::ios::binary) << "the user's own";
                writtenAnHourAgo(path);
            } else if (kind == "link") {
                std::filesystem::create_symlink(target, path);
                links[path.string()] = target;
            } else if (kind == "full") {
                std::filesystem::create_directories(path);
                if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0777") != 0) {
                    cannotMake_ = std::string("a small file system cannot be mounted here (") +
                                  std::strerror(errno) + ")";
                    return links;
                }
                mounted_.push_back(path.string());
                full.push_back(path.string());
            } else if (kind == "owner") {
                owners.emplace_back(path.string(), target);
            } else if (kind == "mode") {
                modes.emplace_back(path.string(), target);
            } else if (kind == "locked") {
                locked_.push_back(path.string());
            } else if (kind == "held") {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                    error_ = "cannot hold " + path.string() + ": " + std::strerror(errno);
                if (fd >= 0)
                    held_.push_back(fd);
            } else {
                error_ = "unknown setup line: " + line;
            }
        }
        for (const auto& [path, owner] : owners) {
            if (::lchown(path.c_str(), static_cast<uid_t>(std::stoul(owner)),
                         static_cast<gid_t>(std::stoul(owner.substr(owner.find(':') + 1)))) != 0)
                cannotMake_ =
                    std::string("the place's owners cannot be set (") + std::strerror(errno) + ")";
        }
        for (const auto& [path, mode] : modes)
            ::chmod(path.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8)));
        // Whatever room is left goes to a file of its own.
        for (const std::string& folder : full) {
            std::ofstream filler(folder + "/filler", std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
                filler.flush();
        }
        for (const std::string& folder : locked_)
            ::chmod(folder.c_str(), 0555);
        return links;
    }

    const std::string& error() const { return error_; }
    const std::string& cannotMake() const { return cannotMake_; }

private:
    std::filesystem::path dir_;
    std::vector<std::string> locked_;
    std::vector<std::string> mounted_;
    std::vector<int> held_;
    std::string error_;
    std::string cannotMake_;
};

}  // namespace tools::testing
