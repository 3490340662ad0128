// list and params: the reader library's device list and parameter gateway, shown as text.
#include "Commands.h"

#include <platform/win32.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceParams.h"
#include "StartedReader.h"
#include "access/DeviceListApi.h"
#include "chips/CCamOV5640_2.h"
#include "ci/CCamReaderDevice.h"
#include "ci/IReaderDevice.h"

namespace readertool {
namespace {

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[200];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// A record's text field up to its NUL, never past the field.
template <std::size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

void printRecord(std::ostream& out, int index, const DeviceListRecord& r) {
    if (r.size == 0) {
        out << "[" << index << "] not read: the reader could not be opened or started\n";
        return;
    }
    out << "[" << index << "] " << field(r.devicePath) << "\n"
        << "    description: " << field(r.description) << "\n"
        << format("    serial: 0x%08X (%u), label \"%s\"\n", r.serialNumber, r.serialNumber,
                  field(r.labelSerial).c_str())
        << format("    model: index %u, model-light code 0x%X\n", r.modelIndex, r.modelLightCode)
        << format("    firmware: 0x%04X\n", r.firmwareVersion)
        << format("    lights: code 0x%04X, controller version 0x%04X\n", r.lightsCode,
                  r.lightsVersion);
}

// Fills bytes as the id's row says; the gateway's result.
int readParam(IReaderDevice& device, const ParamInfo& param, std::vector<std::uint8_t>& bytes) {
    switch (param.read) {
        case ParamRead::Plain:
            bytes.assign(param.size, 0);
            return device.ReadDeviceParam(param.id, bytes.data());
        case ParamRead::WriteOnly:
            bytes.clear();
            return 0;
        case ParamRead::SettingsRequest: {
            bytes.assign(kSettingsShown, 0);
            HighLevelSettingsRequest request{bytes.data(), kSettingsShown};
            return device.ReadDeviceParam(param.id, &request);
        }
        case ParamRead::FocusQuery: {
            std::int16_t position = 0;
            ci::FocusQuery query{1, 0, 0, &position};
            const int result = device.ReadDeviceParam(param.id, &query);
            bytes.assign(sizeof position, 0);
            std::memcpy(bytes.data(), &position, sizeof position);
            return result;
        }
        case ParamRead::LensShadingData: {
            std::uint32_t status = 0;
            const int statusResult = device.ReadDeviceParam(33, &status);
            if (statusResult != 0)
                return statusResult;
            bytes.assign(kLensShadingRoom, 0);
            const int result = device.ReadDeviceParam(param.id, bytes.data());
            bytes.resize(lensShadingLength(status));
            return result;
        }
    }
    return -2;
}

// One id's lines; false when it could not be read.
bool showParam(IReaderDevice& device, int id, std::ostream& out) {
    const ParamInfo* param = findParam(id);
    if (param == nullptr) {
        out << format("%2d: not a device parameter\n", id);
        return false;
    }
    std::vector<std::uint8_t> bytes;
    const int result = readParam(device, *param, bytes);
    if (result != 0) {
        out << format("%2d %s: failed (%d)\n", id, param->name, result);
        return false;
    }
    // A value of several lines goes below its name, indented.
    std::string text = param->decode(bytes);
    const bool lines = text.find('\n') != std::string::npos;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        text.insert(at + 1, "    ");
    out << format("%2d %s:", id, param->name) << (lines ? "\n    " : " ") << text << "\n";
    return true;
}

std::optional<int> parseId(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value < -0x7FFFFFFFL || value > 0x7FFFFFFFL)
        return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

int listReaders(Session& session, const std::vector<std::string>& args) {
    if (!args.empty()) {
        session.err << "readertool: list takes no arguments\n";
        return kExitUsage;
    }
    DeviceList list{};
    const int result = GetDevicesListLocked(&list);
    if (result == kDeviceListNoReader) {
        session.out << "no camera reader attached\n";
        return kExitFailure;
    }
    const int count = list.records == nullptr ? 0 : list.count;
    session.out << count << (count == 1 ? " reader" : " readers") << "\n";
    for (int i = 0; i < count; ++i)
        printRecord(session.out, i, list.records[i]);
    if (result != kDeviceListOk) {
        session.err << "readertool: the list stopped early (" << result << ")\n";
        return kExitFailure;
    }
    return kExitOk;
}

int showParams(Session& session, const std::vector<std::string>& args) {
    if (args.empty()) {
        session.err << "readertool: params needs a reader path or index\n";
        return kExitUsage;
    }
    std::vector<int> ids;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::optional<int> id = parseId(args[i]);
        if (!id) {
            session.err << "readertool: " << args[i] << " is not a parameter id\n";
            return kExitUsage;
        }
        ids.push_back(*id);
    }
    const bool askedFor = !ids.empty();
    if (!askedFor)
        ids = defaultParamIds();

    const std::optional<std::string> path = readerPath(args[0]);
    if (!path) {
        session.err << "readertool: the list has no reader " << args[0] << "\n";
        return kExitFailure;
    }
    int result = 0;
    std::string step;
    std::unique_ptr<StartedReader> reader = StartedReader::open(*path, {}, result, step);
    if (!reader) {
        session.err << "readertool: " << *path << ": could not " << step << " the reader";
        session.err << (step == "start" ? " (" + std::to_string(result) + ")\n" : "\n");
        return kExitFailure;
    }
    session.out << *path << "\n";
    bool allRead = true;
    for (int id : ids)
        allRead = showParam(reader->device(), id, session.out) && allRead;
    // Without ids the tool shows what there is; a failed read is part of the picture.
    return allRead || !askedFor ? kExitOk : kExitFailure;
}

}  // namespace readertool
