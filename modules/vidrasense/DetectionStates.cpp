// Names of the detection's states, statuses and light modes.
#include "vidrasense/DetectionStates.h"

namespace vidrasense {

// Takes a plain int, so a number outside the listed states is accepted and gives "<unknown>"
// instead of failing.
std::string docStateName(int state) {
    switch (state) {
        case eDS_BadImage: return "eDS_BadImage";
        case eDS_DocumentAbsent: return "eDS_DocumentAbsent";
        case eDS_DocumentMoving: return "eDS_DocumentMoving";
        case eDS_DocumentFix: return "eDS_DocumentFix";
        case eDS_DocumentFixWait: return "eDS_DocumentFixWait";
        case eDS_DocumentPresent: return "eDS_DocumentPresent";
        default: return "<unknown>";
    }
}

// The text is the enumerator's own spelling, so renaming an enumerator means changing its string
// by hand as well.
std::string docStatusName(int status) {
    switch (status) {
        case eDocSt_NotReady: return "eDocSt_NotReady";
        case eDocSt_Ready: return "eDocSt_Ready";
        case eDocSt_MovingReady: return "eDocSt_MovingReady";
        case eDocSt_UnknownDocPresent: return "eDocSt_UnknownDocPresent";
        default: return "<unknown>";
    }
}

// A light mode added to the enumeration comes out as "<unknown>" until it gets its own case here.
std::string lightModeName(int light) {
    switch (light) {
        case LM_OFF: return "LM_OFF";
        case LM_WHITE: return "LM_WHITE";
        case LM_IR: return "LM_IR";
        case LM_IR_OFF_VD: return "LM_IR_OFF_VD";
        default: return "<unknown>";
    }
}

}  // namespace vidrasense
