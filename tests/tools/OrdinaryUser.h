// Runs a tool as an ordinary user meets the file system: permissions bind it.
#pragma once

#include <grp.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <unistd.h>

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

}  // namespace tools::testing
