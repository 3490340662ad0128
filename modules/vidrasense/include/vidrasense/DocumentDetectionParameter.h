// Tuning of the contour detection: lengths in millimetres with their pixel values at a scale.
#pragma once

namespace vidrasense {

// Plain settings block; the pixel values follow the millimetre values only through
// scalePixelValues(), which the owner calls whenever the frame scale changes.
class DocumentDetectionParameter {
public:
    // pixels = scale (pixels per metre) x millimetres / 1000
    void scalePixelValues(float scale);

    float minSegmentLengthMm = 3.0f;
    float minSegmentLengthPx = 0.0f;
    float minOrientationLengthMm = 80.0f;
    float minOrientationLengthPx = 0.0f;
    float pairDistanceBaseMm = 27.0f;
    float pairDistanceBasePx = 0.0f;
    float edgeMergeToleranceMm = 1.0f;
    float edgeMergeTolerancePx = 0.0f;
    int orientationTolerance = 5;  // degrees
    float minPolygonAreaMm = 5.0f;
    float minPolygonAreaPx = 0.0f;
    float polygonTolerancePx = 0.0f;
    int contourMode = 0;  // 0: full hierarchy; else a flat list; 1 also drops border segments
    float scoreTolerance = 0.07f;
    int onlyFormatted = 1;
    int id3SizeCorrection = 1;
    float id3SizeThreshold = 0.99f;
    float reservedRatio = 0.1f;
    float reservedLength = 6.0f;
    float polygonToleranceBaseMm = 1.0f;
    // Which long edge of a card may be covered less, and on which side a missing one is added.
    bool missingEdgeSide = false;
};

}  // namespace vidrasense
