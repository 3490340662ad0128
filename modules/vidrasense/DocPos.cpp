// JSON form of the document position.
#include "vidrasense/DocPos.h"

#include <cstring>

namespace vidrasense {
namespace {

constexpr const char* kCornerNames[8] = {"corners0x", "corners0y", "corners1x", "corners1y",
                                         "corners2x", "corners2y", "corners3x", "corners3y"};

}  // namespace

// Copies sizeof(DocPos) bytes of the state from its corners field onwards, so the fields there
// must keep the order, types and padding of DocPos; a member inserted among them in either struct
// shifts what follows.
DocPos docPosFromState(const VideoDetectionState& state) {
    DocPos pos;
    std::memcpy(&pos, reinterpret_cast<const char*>(&state) + offsetof(VideoDetectionState, corners),
                sizeof(pos));
    return pos;
}

int docPosToJson(const DocPos& pos, Json::Value& obj) {
    for (int i = 0; i < 8; ++i)
        obj[kCornerNames[i]] = static_cast<double>(pos.corners[i]);
    obj["ugol"] = static_cast<double>(pos.ugol);
    obj["area"] = static_cast<double>(pos.area);
    obj["docType"] = pos.docType;
    return 0;
}

// A missing key reads as zero, so an empty object gives an all-zero position and still returns 0.
int docPosFromJson(const Json::Value& obj, DocPos& out) {
    for (int i = 0; i < 8; ++i)
        out.corners[i] = obj.get(kCornerNames[i], 0.0).asFloat();
    out.ugol = obj.get("ugol", 0.0).asFloat();
    out.area = obj.get("area", 0.0).asFloat();
    out.docType = obj.get("docType", 0).asInt();
    return 0;
}

}  // namespace vidrasense
