// A place for a tool to write to, made from a few lines of text, and a record of everything
// under a folder to tell afterwards that nothing but the output changed.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "tools/ChildProcess.h"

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

// Everything under a folder, links not followed, each with its kind, mode, owner and content
// (a full disk's filler with its size only).
inline std::map<std::string, std::string> treeOf(const std::filesystem::path& dir) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::ostringstream what;
        what << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
        // A full disk's filler is the place's own, tens of megabytes read for nothing.
        if (S_ISREG(st.st_mode) && entry.path().filename() == "filler")
            what << " " << st.st_size;
        else if (S_ISREG(st.st_mode))
            what << " " << std::hash<std::string>()(contentOf(entry.path())) << " " << st.st_size;
        else if (S_ISLNK(st.st_mode))
            what << " -> " << std::filesystem::read_symlink(entry.path()).string();
        tree[entry.path().string().substr(dir.string().size())] = what.str();
    }
    return tree;
}

// Runs a command of the system's (a file-system maker, mount) with its output discarded; its
// exit status, 127 when it could not be started.
inline int runSystemCommand(std::vector<std::string> argv) {
    const int status = runChild(std::move(argv));
    return status < 0 ? 127 : status;
}

// Takes the disk's room for the file until the disk is full, in pieces from 1 MiB down to a
// block, reserved rather than written where the file system allows; false when it could not be
// opened.
inline bool fillUp(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string block(1 << 20, 'f');
    off_t end = 0;
    for (std::size_t size = block.size(); size >= 4096; size /= 16) {
        while (::fallocate(fd, 0, end, static_cast<off_t>(size)) == 0)
            end += static_cast<off_t>(size);
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size))
            end += static_cast<off_t>(size);
    }
    ::fsync(fd);
    ::close(fd);
    return true;
}

// What a place is made of, a line a thing, in order: "folder F", "file F" ("the old file" in
// it, mode 0666), "bigfile F KIB" (KIB KiB of bytes that no two places share, mode 0666), "link
// L TARGET", "readonly F" (the same file, mode 0444), "hidden F" (a file of the user's own,
// written an hour ago), "full F" (F is a small file system, filled up once everything is made),
// "cow F KIB" (F is a copy-on-write file system, btrfs, filled up but for KIB KiB once
// everything is made), "nocow F" (files made in the folder F from then on are kept out of
// copy-on-write, as `chattr +C` keeps them), "clone F FROM" (F shares every block of FROM, as
// `cp --reflink` makes it), "tight F KIB" (the same as "cow" with a small tmpfs), "owner F UID:GID" and "mode F
// OCTAL" (set once everything is made), and "locked F" (mode 0555 at the very end: nobody may add
// to it or take from it), and "held F" (this process holds F's writers' lock, as another program
// writing it would). Names are under the folder given. Undone (the mounts, the locks) when the
// place goes.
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
        // A loop device's image goes once the detached mount lets it go.
        for (const std::string& folder : imageFolders_)
            std::filesystem::remove_all(folder);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Makes the place; the links it made, with their targets. Unknown lines are named in
    // error(); what this process cannot make (a mount, an owner) in cannotMake().
    std::map<std::string, std::string> make(const std::vector<std::string>& setup) {
        std::map<std::string, std::string> links;
        std::vector<std::pair<std::string, std::string>> owners, modes;
        std::vector<std::string> full;
        std::vector<std::pair<std::string, std::size_t>> roomy;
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
            } else if (kind == "bigfile") {
                std::string bytes(std::stoul(target) * 1024, '\0');
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
                std::ofstream(path, std::ios::binary) << bytes;
                ::chmod(path.c_str(), 0666);
            } else if (kind == "hidden") {
                std::ofstream(path, std::ios::binary) << "the user's own";
                writtenAnHourAgo(path);
            } else if (kind == "link") {
                std::filesystem::create_symlink(target, path);
                links[path.string()] = target;
            } else if (kind == "full" || kind == "tight") {
                std::filesystem::create_directories(path);
                const char* const options = kind == "full" ? "size=256k,mode=0777"
                                                           : "size=512k,mode=0777";
                if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0) {
                    cannotMake_ = std::string("a small file system cannot be mounted here (") +
                                  std::strerror(errno) + ")";
                    return links;
                }
                mounted_.push_back(path.string());
                if (kind == "full")
                    full.push_back(path.string());
                else
                    roomy.emplace_back(path.string(), std::stoul(target) * 1024);
            } else if (kind == "cow") {
                std::filesystem::create_directories(path);
                cannotMake_ = mountCopyOnWrite(path.string());
                if (!cannotMake_.empty())
                    return links;
                mounted_.push_back(path.string());
                roomy.emplace_back(path.string(), std::stoul(target) * 1024);
            } else if (kind == "nocow") {
                const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                int flags = 0;
                if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
                    (flags |= FS_NOCOW_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0)
                    cannotMake_ = "files cannot be kept out of copy-on-write here (" +
                                  std::string(std::strerror(errno)) + ")";
                if (fd >= 0)
                    ::close(fd);
                if (!cannotMake_.empty())
                    return links;
            } else if (kind == "clone") {
                const int from = ::open((dir_ / target).c_str(), O_RDONLY | O_CLOEXEC);
                const int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (from < 0 || to < 0 || ::ioctl(to, FICLONE, from) != 0)
                    cannotMake_ = "a file cannot share its blocks with another here (" +
                                  std::string(std::strerror(errno)) + ")";
                if (from >= 0)
                    ::close(from);
                if (to >= 0)
                    ::close(to);
                if (!cannotMake_.empty())
                    return links;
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
        // The room asked for is taken by a file of its own while the rest fills up, then given
        // back, once the file system has settled what it holds.
        for (const auto& [folder, room] : roomy) {
            const std::string spacer = folder + "/spacer";
            std::ofstream(spacer, std::ios::binary) << std::string(room, 's');
            if (!fillUp(folder + "/filler")) {
                error_ = "cannot fill " + folder;
                return links;
            }
            ::sync();
            ::unlink(spacer.c_str());
            ::sync();
        }
        for (const std::string& folder : locked_)
            ::chmod(folder.c_str(), 0555);
        return links;
    }

    const std::string& error() const { return error_; }
    const std::string& cannotMake() const { return cannotMake_; }

private:
    // Makes a btrfs file system in an image of its own and mounts it at folder; why not, or
    // empty.
    std::string mountCopyOnWrite(const std::string& folder) {
        char pattern[] = "/tmp/place-cow-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return std::string("no folder for a file-system image (") + std::strerror(errno) + ")";
        imageFolders_.push_back(pattern);
        const std::string image = std::string(pattern) + "/fs.img";
        // The least a btrfs takes with its default layout; sparse, so it costs what is written.
        std::ofstream(image, std::ios::binary).close();
        if (::truncate(image.c_str(), 128L << 20) != 0)
            return std::string("no file-system image (") + std::strerror(errno) + ")";
        if (const int status = runSystemCommand({"mkfs.btrfs", "-q", "-f", image}); status != 0)
            return "a copy-on-write file system cannot be made here (mkfs.btrfs exit " +
                   std::to_string(status) + ", btrfs-progs missing?)";
        if (const int status = runSystemCommand({"mount", "-o", "loop", image, folder});
            status != 0)
            return "a copy-on-write file system cannot be mounted here (mount -o loop exit " +
                   std::to_string(status) + ")";
        ::chmod(folder.c_str(), 0777);
        return {};
    }

    std::filesystem::path dir_;
    std::vector<std::string> imageFolders_;
    std::vector<std::string> locked_;
    std::vector<std::string> mounted_;
    std::vector<int> held_;
    std::string error_;
    std::string cannotMake_;
};

}  // namespace tools::testing
