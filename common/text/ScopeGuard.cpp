// ScopeGuard's destructor.
#include "text/ScopeGuard.h"

#include <cstdio>
#include <exception>

namespace common::text {

// A destructor is noexcept by default, so an escaping exception would end the program anyway, but
// without the message.
ScopeGuard::~ScopeGuard() {
    try {
        // An empty std::function would throw when called and so end the program; the test makes it
        // a no-op.
        if (callback_)
            callback_();
    } catch (...) {
        std::fputs(
            "This program will now terminate because a ScopeGuard callback threw an exception.\n",
            stderr);
        std::terminate();
    }
}

}  // namespace common::text
