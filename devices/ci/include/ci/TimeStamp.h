// The light-timing record that the lights hand to the video chip after each light switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The steady-clock moment of an event and a value that goes with it (the light mode, when the
// lights send it). The chip reads the first 12 bytes.
struct TimeStamp {
    std::int64_t time;  // nanoseconds on the platform's steady clock
    std::int32_t value;

    // Stamps the current platform time and clears the value.
    void SetNow();
};
static_assert(sizeof(TimeStamp) == 16);
static_assert(offsetof(TimeStamp, time) == 0 && offsetof(TimeStamp, value) == 8);
static_assert(std::is_trivially_copyable_v<TimeStamp>);
