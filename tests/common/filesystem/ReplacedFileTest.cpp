// A file written whole or not at all, in a temporary directory: what each way of finishing
// leaves under the name, and that nothing else is left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "filesystem/ReplacedFile.h"

namespace {

namespace stdfs = std::filesystem;

std::string contentOf(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ReplacedCase {
    const char* name;
    std::optional<std::string> before;  // the file there before, mode 0640; none when empty
    bool throughLink;                   // the name is a link to the file
    bool commit;                        // else abandoned
    std::optional<std::string> after;   // the file left; none when none is
};

void PrintTo(const ReplacedCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplacedFileTest : public ::testing::TestWithParam<ReplacedCase> {
protected:
    void SetUp() override {
        std::string pattern = (stdfs::temp_directory_path() / "pellaw-replaced-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : stdfs::directory_iterator(dir_))
            found.insert(entry.path().filename().string());
        return found;
    }

    stdfs::path dir_;
};

TEST_P(ReplacedFileTest, LeavesTheNewFileOrTheOldOneAndNothingBeside) {
    const ReplacedCase& c = GetParam();
    const stdfs::path file = dir_ / "out.img";
    if (c.before) {
        std::ofstream(file, std::ios::binary) << *c.before;
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    const stdfs::path name = c.throughLink ? dir_ / "link.img" : file;
    if (c.throughLink)
        stdfs::create_symlink("out.img", name);
    const std::set<std::string> expected = names();
    {
        common::fs::ReplacedFile replaced(name.string(), O_WRONLY);
        const int fd = replaced.takeDescriptor();
        ASSERT_GE(fd, 0);
        const std::string written = "the new file, longer than the old one";
        ASSERT_EQ(::write(fd, written.data(), written.size()),
                  static_cast<ssize_t>(written.size()));
        ASSERT_EQ(::close(fd), 0);
        // Until it is finished, the old file is there as it was.
        if (c.before && !c.before->empty())
            EXPECT_EQ(contentOf(file), *c.before);
        if (c.commit)
            EXPECT_EQ(replaced.commit(), 0);
        else
            replaced.abandon();
    }
    if (!c.after) {
        EXPECT_EQ(names(), expected);
        return;
    }
    EXPECT_EQ(contentOf(file), *c.after);
    std::set<std::string> left = expected;
    left.insert("out.img");
    EXPECT_EQ(names(), left);
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(file)));
    if (c.throughLink)
        EXPECT_TRUE(stdfs::is_symlink(name));
    if (c.before) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

const char* const kNew = "the new file, longer than the old one";

class ReplacedFileRefusalTest : public ReplacedFileTest {};

// What opening a file for writing gives, as errno, in a child process (so that the superuser's
// run can be an ordinary user's, who may not write a file of another owner); 0 when it opened.
int openedForWritingAs(uid_t user, const stdfs::path& name) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0))
            ::_exit(255);
        common::fs::ReplacedFile replaced(name.string(), O_WRONLY);
        const int fd = replaced.takeDescriptor();
        if (fd < 0)
            ::_exit(errno);
        const std::string written = "written by a user who may not";
        const bool whole =
            ::write(fd, written.data(), written.size()) == static_cast<ssize_t>(written.size());
        ::close(fd);
        ::_exit(whole ? replaced.commit() : 254);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// A file the user may not write, in a folder the user may write: a rename would replace it, but a
// plain open for writing is refused, and so is this one, leaving the file as it was.
TEST_F(ReplacedFileRefusalTest, AFileTheUserMayNotWriteIsRefusedAndKept) {
    const stdfs::path file = dir_ / "protected.img";
    std::ofstream(file, std::ios::binary) << "the protected file";
    const bool superuser = ::geteuid() == 0;
    const uid_t user = superuser ? 65534 : ::geteuid();
    // The superuser's file, unwritable by the ordinary user; the user's own, unwritable by mode.
    ASSERT_EQ(::chmod(file.c_str(), superuser ? 0644 : 0444), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);

    EXPECT_EQ(openedForWritingAs(user, file), EACCES);
    EXPECT_EQ(contentOf(file), "the protected file");
    EXPECT_EQ(names(), std::set<std::string>{"protected.img"});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ReplacedFileTest,
    ::testing::Values(
        ReplacedCase{"NewFileCommitted", std::nullopt, false, true, kNew},
        ReplacedCase{"NewFileAbandoned", std::nullopt, false, false, std::nullopt},
        ReplacedCase{"EmptyFileCommitted", "", false, true, kNew},
        ReplacedCase{"EmptyFileAbandoned", "", false, false, ""},
        ReplacedCase{"OldFileCommitted", "the old file", false, true, kNew},
        ReplacedCase{"OldFileAbandoned", "the old file", false, false, "the old file"},
        ReplacedCase{"OldFileThroughALinkCommitted", "the old file", true, true, kNew},
        ReplacedCase{"OldFileThroughALinkAbandoned", "the old file", true, false, "the old file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
