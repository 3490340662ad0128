// States, statuses, light modes and image kinds of the live-video detection, and their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vidrasense {

// Internal state of the video state machine.
enum : std::int32_t {
    eDS_BadImage = 0,
    eDS_DocumentAbsent = 1,
    eDS_DocumentMoving = 2,
    eDS_DocumentFix = 3,
    eDS_DocumentFixWait = 4,
    eDS_DocumentPresent = 5,
};

// Document status reported to the caller.
enum : std::int32_t {
    eDocSt_NotReady = 0,
    eDocSt_Ready = 11,
    eDocSt_MovingReady = 12,
    eDocSt_UnknownDocPresent = 13,
};

// Lights the caller is asked for.
enum : std::int32_t {
    LM_OFF = 0,
    LM_WHITE = 1,
    LM_IR = 2,
    LM_IR_OFF_VD = 31,
};

// What the frames handed to the state machine show.
enum : std::int32_t {
    eIM_ImageOriginalIR = 0,
    eIM_ImageOriginalWHITE = 1,
    eIM_ImageDiffIR = 2,  // infrared frame minus the frame without light
    eIM_ImageOriginalTR = 4,
};

// Names for log lines; any other value gives "<unknown>".
std::string docStateName(int state);
std::string docStatusName(int status);
std::string lightModeName(int light);

// What the state machine reports: state, status and the document as fractions of the frame.
struct VideoDetectionState {
    std::int32_t state;   // eDS_ value
    std::int32_t status;  // eDocSt_ value
    float corners[8];     // x as a fraction of the width, y of the height
    float angle;
    float area;
    std::int32_t docType;
    std::int32_t spare;
};
static_assert(sizeof(VideoDetectionState) == 56);
static_assert(offsetof(VideoDetectionState, corners) == 8);
static_assert(std::is_trivially_copyable_v<VideoDetectionState>);

}  // namespace vidrasense
