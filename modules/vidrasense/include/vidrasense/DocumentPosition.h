// The document quadrilateral in pixels of the analysed frame, and the document format codes.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vidrasense {

// Format codes of the format table, plus the codes the detection adds itself.
inline constexpr std::int32_t kDocTypeId1 = 0;
inline constexpr std::int32_t kDocTypeId2 = 1;
inline constexpr std::int32_t kDocTypeId3 = 2;
inline constexpr std::int32_t kDocTypeWholeFrame = 3;
inline constexpr std::int32_t kDocTypeDoubleId3 = 5;
inline constexpr std::int32_t kDocTypeUnknownSize = 1000;
// A rectangle whose format is not decided yet; never leaves the contour detection.
inline constexpr std::int32_t kDocTypeUndecided = INT_MAX;

struct DocumentPosition {
    float corners[8];  // corner 0 to 3, x then y of each, in box-point order
    float angle;       // degrees
    float area;        // fraction of the frame once the detection is done
    std::int32_t docType;
    std::int32_t spare;  // copied along, never read
};
static_assert(sizeof(DocumentPosition) == 48);
static_assert(offsetof(DocumentPosition, angle) == 32 && offsetof(DocumentPosition, docType) == 40);
static_assert(std::is_trivially_copyable_v<DocumentPosition>);

}  // namespace vidrasense
