/*
 * Translates direct function calls into numbered module-host commands that carry JSON text both
 * ways. processFunc passes its arguments to dispatch, which picks a command by kind and unpacks
 * the reply into the caller's pointers, while setDetectMode builds a settings request. These paths
 * and processglInit all end in sendCommand, which turns an exception from the host into a result
 * code. Nothing is kept here between calls.
 */
#include "vidrasense/Adaptors.h"

#include <exception>
#include <string>

#include <json/value.h>

#include "logging/Log.h"
#include "modularity/ModuleOrchestrator.h"
#include "vidrasense/JsonText.h"

namespace {

// The same road as a command from the host: the module host, with nothing thrown escaping.
int sendCommand(unsigned command, void* p1, const char* p2, void* p4) {
    try {
        return common::modularity::ModuleOrchestrator::instance().processgl(
            static_cast<eProcessGlCommands>(command), p1, p2, 0, p4);
    } catch (const std::exception& e) {
        common::log::printStream(std::string(), 1, "Vidrasense.dll", "processgl ", command,
                                 " failed: ", e.what());
    } catch (...) {
        common::log::printStream(std::string(), 1, "Vidrasense.dll", "processgl ", command,
                                 " failed");
    }
    // Reached only after an exception. The callers below also use 1 for bad arguments and
    // unreadable replies, so the log line is what tells these cases apart.
    return 1;
}

// Returns -1 when the reply text does not parse, otherwise the command's own result. A nonzero
// result can therefore come with a filled reply, and dispatch still copies its fields out.
int readReply(unsigned command, Json::Value& reply) {
    const char* text = nullptr;
    const int result = sendCommand(command, nullptr, nullptr, static_cast<void*>(&text));
    if (vidrasense::parseJsonText(text, &reply) != 0)
        return -1;
    return result;
}

}  // namespace

int processglInit() {
    return sendCommand(1400, nullptr, nullptr, nullptr);
}

namespace vidrasense {

namespace {

int sendFrame(void* value, int* in, int* status, DocPos* pos, int* out) {
    if (value == nullptr || in == nullptr || status == nullptr || pos == nullptr ||
        out == nullptr)
        return 1;
    Json::Value request(Json::objectValue);
    request["ImageLigthType"] = *in;
    std::string text;
    jsonToCompactString(request, text);
    const char* replyText = nullptr;
    const int result = sendCommand(1405, value, text.c_str(), static_cast<void*>(&replyText));
    // A zero result without reply text also ends here, as 0, with status, pos and out left as the
    // caller had them.
    if (result != 0 || replyText == nullptr)
        return result;
    Json::Value reply;
    if (parseJsonText(replyText, &reply) != 0)
        return 1;
    DocPos read{};
    // The whole struct is assigned back to the caller below, so the fresh copy first takes over
    // the caller's spare.
    read.spare = pos->spare;
    docPosFromJson(reply["DocPos"], read);
    *status = reply.get("DetectStatus", 0).asInt();
    *pos = read;
    *out = reply.get("SleepTime", 0).asInt();
    return 0;
}

// The meaning of value depends on kind: 0 passes it on untouched as the command's p1, 1 reads an
// int from it, 2 and 3 write an int to it.
int dispatch(int kind, void* value, int* in, int* status, DocPos* pos, int* out) {
    switch (kind) {
    case 0:
        return sendFrame(value, in, status, pos, out);
    case 1: {
        if (value == nullptr)
            return 1;
        Json::Value request(Json::objectValue);
        request["DeviceType"] = *static_cast<const int*>(value);
        std::string text;
        jsonToCompactString(request, text);
        return sendCommand(1402, nullptr, text.c_str(), nullptr);
    }
    case 2: {
        Json::Value reply;
        const int result = readReply(1403, reply);
        if (result == -1)
            return 1;
        if (value != nullptr)
            *static_cast<int*>(value) = reply.get("NeedLight", 0).asInt();
        if (in != nullptr)
            *in = reply.get("LightOffAfter", 0).asInt();
        // Status and position are filled only as a pair; if either pointer is null, the other is
        // left alone too.
        if (status != nullptr && pos != nullptr) {
            DocPos read{};
            read.spare = pos->spare;
            docPosFromJson(reply["DocPos"], read);
            *status = reply.get("DetectStatus", 0).asInt();
            *pos = read;
        }
        return result;
    }
    case 3: {
        Json::Value reply;
        const int result = readReply(1404, reply);
        if (result == -1)
            return 1;
        if (value != nullptr)
            *static_cast<int*>(value) = reply.get("IsReaderOpen", 0).asInt();
        return result;
    }
    default:
        return 1;
    }
}

}  // namespace

int processFunc(int kind, void* value, int* in, int* status, DocPos* pos, int* out) {
    common::log::printStream(std::string(), 3, "Vidrasense.dll", "vidrasense::processFunc start");
    const int result = dispatch(kind, value, in, status, pos, out);
    common::log::printStream(std::string(), 3, "Vidrasense.dll",
                             "vidrasense::processFunc stop, hr=", result);
    return result;
}

// Each call sends at most one 1406 command. Kind 5 with value 1, for example, sends a request
// whose DetectMode is 1.
int setDetectMode(int kind, int value, const float* values) {
    Json::Value request;  // null unless the kind names a setting
    switch (kind) {
    case 0:
        request["DetectOnlyFormattedDoc"] = value;
        break;
    case 5:
        request["DetectMode"] = value;
        break;
    case 6:
        request["VideodetectionFrameMode"] = value;
        break;
    case 19:
        // Four floats are read here, in the order left, top, right, bottom, and value is ignored.
        // With null values the request stays null.
        if (values != nullptr) {
            Json::Value roi(Json::objectValue);
            roi["left"] = static_cast<double>(values[0]);
            roi["top"] = static_cast<double>(values[1]);
            roi["right"] = static_cast<double>(values[2]);
            roi["bottom"] = static_cast<double>(values[3]);
            request["ImageROI"] = roi;
        }
        break;
    case 20:
        request["VideodetectionFramePpm"] = value;
        // The resolution factor is optional: with null values the request carries the Ppm setting
        // alone.
        if (values != nullptr)
            request["VideodetectionKResolution"] = static_cast<double>(values[0]);
        break;
    default:
        break;
    }
    std::string text;
    jsonToCompactString(request, text);
    // Empty text means there is nothing to send, which counts as success.
    if (text.empty())
        return 0;
    return sendCommand(1406, nullptr, text.c_str(), nullptr);
}

}  // namespace vidrasense
