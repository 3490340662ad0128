// The exported entry points. Nothing thrown inside the library crosses them.
#include <exception>

#include "logging/Log.h"
#include "modularity/ModuleOrchestrator.h"
#include "pellaw/Pellaw.h"
#include "rfupdate/StatusCallback.h"

namespace {

// Shared by the catch blocks of processgl and isCommandSupported, which log here and then fall
// through to their failure value. The command prints as signed, so one above INT_MAX shows up
// negative in the log.
void logEscaped(const char* entry, int command, const char* reason) {
    common::log::print("", 1, "Modularity", "Exception in %s with call %d: %s", entry, command,
                       reason);
}

}  // namespace

extern "C" {

SDK_EXPORT int processgl(unsigned command, void* p1, const char* p2, int p3, void* p4) {
    // The reserved range, both ends included, is answered before instance() is reached, so no
    // module sees these commands and nothing is logged.
    if (command >= kReservedCommandFirst && command <= kReservedCommandLast)
        return ePCR_NotHandled;
    try {
        return common::modularity::ModuleOrchestrator::instance().processgl(
            static_cast<eProcessGlCommands>(command), p1, p2, p3, p4);
    } catch (const std::exception& e) {
        logEscaped("processgl", static_cast<int>(command), e.what());
    } catch (...) {
        logEscaped("processgl", static_cast<int>(command), "unknown exception");
    }
    // Reached only after a caught exception. The host gets the code it would get for a command
    // nobody took, so only the log tells the two apart.
    return ePCR_NotHandled;
}

SDK_EXPORT bool isCommandSupported(int command) {
    try {
        return common::modularity::ModuleOrchestrator::instance().isCommandRegistered(
            static_cast<eProcessGlCommands>(static_cast<unsigned>(command)));
    } catch (const std::exception& e) {
        logEscaped("isCommandSupported", command, e.what());
    } catch (...) {
        logEscaped("isCommandSupported", command, "unknown exception");
    }
    // A lookup that threw counts as unsupported.
    return false;
}

SDK_EXPORT StatusCallback SetStatusCallback(StatusCallback callback) {
    // The updater is the one subsystem that reports through it.
    return rfupdate::SetStatusCallback(callback);
}

}  // extern "C"
