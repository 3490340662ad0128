// Plain-value entry points through which the presence sensors drive the detection module.
#pragma once

#include "vidrasense/DocPos.h"

// Starts the detection module and its worker: processgl 1400.
int processglInit();

namespace vidrasense {

// kind 0: hand over the frame *value taken with light *in; *status, *pos and *out (sleep time)
//         receive the reply. All five pointers are required.
// kind 1: *value is the reader's model code.
// kind 2: *value receives the light needed, *in whether to switch it off after; *status and
//         *pos receive the result when both are given.
// kind 3: *value receives whether the reader is open.
// Returns processgl's result, or 1 for another kind, a missing pointer or an unreadable reply.
int processFunc(int kind, void* value, int* in, int* status, DocPos* pos, int* out);

// Sends one setting with command 1406: kind 0 only formatted documents, 5 detect mode, 6 frame
// mode, 19 region of interest (values: left, top, right, bottom; vertical from the bottom),
// 20 frame resolution (values[0], when given: KResolution). Returns processgl's result.
int setDetectMode(int kind, int value, const float* values);

}  // namespace vidrasense
