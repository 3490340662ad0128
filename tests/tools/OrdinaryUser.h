// Runs a tool as an ordinary user meets the file system: permissions bind it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tools/ChildProcess.h"

namespace tools::testing {

// Called in a child between fork and exec. A superuser's child keeps its user but has no
// privilege left after the exec (as `setpriv --securebits +noroot` does), so a folder's or a
// file's mode refuses it as it refuses anyone; another user's child is already ordinary. False
// when the privileges could not be given up: the caller must not run the tool then.
inline bool becomeOrdinaryUser() {
    if (::geteuid() != 0)
        return true;
    return ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) == 0;
}

// Another user than the one who made the files: uid and gid 65534 (nobody), a member of group
// 100 (users) besides. Called in a child between fork and exec by a superuser; false when the
// user could not be changed: the caller must not run the tool then.
inline constexpr uid_t kAnotherUser = 65534;
inline constexpr gid_t kUsersGroup = 100;

inline bool becomeAnotherUser() {
    const gid_t groups[] = {kUsersGroup};
    return ::setgroups(1, groups) == 0 && ::setgid(kAnotherUser) == 0 &&
           ::setuid(kAnotherUser) == 0 && ::geteuid() == kAnotherUser;
}

// Why another user (above) cannot run the tool as argv runs it, with its output discarded: a
// folder on the way to the tool, its libraries or its data is closed to that user (a clone
// under a home folder of mode 0700), or the user cannot be changed. Empty when the run exits 0.
// Asked once per command line and process.
inline std::string whyAnotherUserCannotRun(const std::vector<std::string>& argv) {
    static std::map<std::vector<std::string>, std::string> answers;
    if (const auto known = answers.find(argv); known != answers.end())
        return known->second;
    const int status = runChild(argv, [] {
        if (::chdir("/") != 0 || !becomeAnotherUser())
            ::_exit(126);
    });
    std::string why;
    if (status == kNotRun)
        why = "the tool could not be started to try";
    else if (status != 0)
        why = "another user (uid " + std::to_string(kAnotherUser) + ") cannot run " + argv[0] +
              " (exit status " + std::to_string(status) +
              "): a folder on the way to it is closed to that user, as under a home folder of "
              "mode 0700";
    answers[argv] = why;
    return why;
}

}  // namespace tools::testing
