// The document position that the detection module reports, and its JSON object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <json/value.h>

#include "vidrasense/DetectionStates.h"

namespace vidrasense {

struct DocPos {
    float corners[8];  // fractions of the whole frame, (0, 0) at the top left
    float ugol;        // angle, degrees
    float area;
    std::int32_t docType;
    std::int32_t spare;  // not part of the JSON form
};
static_assert(sizeof(DocPos) == 48);
static_assert(offsetof(DocPos, ugol) == 32 && offsetof(DocPos, area) == 36 &&
              offsetof(DocPos, docType) == 40 && offsetof(DocPos, spare) == 44);
static_assert(std::is_trivially_copyable_v<DocPos>);
// A DocPos is the tail of the state record, from its corners on.
static_assert(sizeof(VideoDetectionState) - offsetof(VideoDetectionState, corners) ==
              sizeof(DocPos));

DocPos docPosFromState(const VideoDetectionState& state);

// Sets the eleven members on obj (which becomes an object when null). Returns 0.
int docPosToJson(const DocPos& pos, Json::Value& obj);
// Reads the eleven members (missing ones as 0); spare is left as it is. A null obj gives zeros.
// Throws Json::LogicError for an obj that is not an object, or a member that is not a number.
int docPosFromJson(const Json::Value& obj, DocPos& out);

}  // namespace vidrasense
