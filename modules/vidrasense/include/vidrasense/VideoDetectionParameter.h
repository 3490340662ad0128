// Settings of the video document state machine.
#pragma once

namespace vidrasense {

// Plain settings block with the worker's defaults; read on the worker thread only.
class VideoDetectionParameter {
public:
    int readerOpenThreshold = 20;   // grey level
    int readerOpenPercentage = 5;
    int detectMode = 0;
    double changeThreshold = 0.02;          // changed-pixel fraction that counts as moving
    double presentChangeThreshold = 0.06;   // ... for a present document (halved once initialised)
    double altPresentChangeThreshold = 0.06;
    double centreTolerance = 2.0;        // per mille of the scale
    double scaledCentreTolerance = 0.0;  // pixels, follows the scale
    double angleTolerance = 2.0;         // degrees
    double reservedRatio = 0.4;
    int settleTime = 250;  // milliseconds at rest before a found document counts as present
    int reservedTime = 50;
    int fixDifferenceThreshold = 15;
    int cropThreshold = 30;
    float cropFillRatio = 0.15f;
    float backgroundThreshold = 40.0f;
    float backgroundUpdateRatio = 0.03f;
    float absenceRatio = 0.09f;
    int movingHold = 3;        // running counter of still frames that stay moving
    int movingHoldWide = 3;    // reload for frames wider than 1500 columns
    int movingHoldNarrow = 1;  // reload for frames of at most 1500 columns
};

}  // namespace vidrasense
