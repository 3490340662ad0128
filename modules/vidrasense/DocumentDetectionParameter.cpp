// Pixel values of the contour detection settings.
#include "vidrasense/DocumentDetectionParameter.h"

namespace vidrasense {

// Converts millimetre settings to pixels at a scale in pixels per metre; the millimetre fields
// stay unchanged, so a later call with another scale starts afresh.
void DocumentDetectionParameter::scalePixelValues(float scale) {
    // At scale 4000, a 5 mm setting gives 4000 * 5 / 1000 = 20 pixels.
    minSegmentLengthPx = scale * minSegmentLengthMm / 1000.0f;
    minOrientationLengthPx = scale * minOrientationLengthMm / 1000.0f;
    pairDistanceBasePx = scale * pairDistanceBaseMm / 1000.0f;
    edgeMergeTolerancePx = scale * edgeMergeToleranceMm / 1000.0f;
    minPolygonAreaPx = scale * minPolygonAreaMm / 1000.0f;
    polygonTolerancePx = scale * polygonToleranceBaseMm / 1000.0f;
}

}  // namespace vidrasense
