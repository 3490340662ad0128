// Time stamps on the platform clock, so that tests in virtual time see the moments they set.
#include "ci/TimeStamp.h"

#include <platform/Time.h>

void TimeStamp::SetNow() {
    time = static_cast<std::int64_t>(platform::clock::nowNs());
    value = 0;
}
