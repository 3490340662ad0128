// Test modules registered at load in a fixed order; they report their end and any release
// command through the debugger output, which outlives the library.
#include <platform/win32.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/CImageCodec.h"
#include "imaging/ImageCommands.h"
#include "imaging/ImageRegistry.h"
#include "modularity/ModuleOrchestrator.h"

namespace unloadtest {

class FirstModule : public moduleprocessgl::IProcessFunction {
public:
    FirstModule()
        : IProcessFunction(
              {ePC_InitModules, ePC_ReleaseModules, static_cast<eProcessGlCommands>(3001)}) {}
    ~FirstModule() override { OutputDebugStringA("destroyed first\n"); }
    int process(unsigned command, void*, const char*, int, void*) override {
        if (command == ePC_ReleaseModules)
            OutputDebugStringA("206 first\n");
        return command == 3001 || command == ePC_InitModules ? 0 : 1;
    }
};

class SecondModule : public moduleprocessgl::IProcessFunction {
public:
    SecondModule()
        : IProcessFunction({ePC_ReleaseModules, static_cast<eProcessGlCommands>(3002),
                            static_cast<eProcessGlCommands>(3003),
                            static_cast<eProcessGlCommands>(3004)}) {}
    ~SecondModule() override { OutputDebugStringA("destroyed second\n"); }
    int process(unsigned command, void*, const char*, int, void*) override {
        if (command == ePC_ReleaseModules)
            OutputDebugStringA("206 second\n");
        if (command == 3003)
            throw 42;  // outside the standard exception family
        if (command == 3004)
            throw std::runtime_error("no such thing");
        return command == 3002 ? -4 : 1;
    }
};

// Decodes through the image library's commands on the caller's thread: a WSQ picture (the
// wavelet transform) and a JPEG cut short, whose warning reaches a sink set on the thread.
// 0 when both decoded and the warning arrived.
class CodecModule : public moduleprocessgl::IProcessFunction {
public:
    CodecModule() : IProcessFunction({static_cast<eProcessGlCommands>(3005)}) {}
    int process(unsigned command, void*, const char*, int, void*) override {
        if (command != 3005)
            return 1;
        int warnings = 0;
        imaging::SetCodecWarningSink([&warnings](const std::string&) { ++warnings; });
        const std::vector<unsigned char> wsq = encoded(imaging::kFormatWsq);
        std::vector<unsigned char> jpeg = encoded(imaging::kFormatJpeg);
        jpeg.resize(jpeg.size() / 2);
        const bool decoded = !wsq.empty() && !jpeg.empty() && decodes(wsq) && decodes(jpeg);
        // The sink is left in place: the library frees it when it unloads.
        imaging::SetCodecWarningSink([](const std::string&) {});
        return decoded && warnings > 0 ? 0 : 2;
    }

private:
    static std::vector<unsigned char> encoded(int format) {
        constexpr int kSide = 64;
        RawImageContainer* image = imaging::CreateRawImage(8, kSide, kSide, kSide * kSide, 19685, 19685);
        if (image == nullptr)
            return {};
        for (int i = 0; i < kSide * kSide; ++i)
            image->bits[i] = static_cast<unsigned char>((i * 37) ^ (i >> 6));
        ResultContainer holder{};
        holder.type = KDPM_ResultType_RawImage;
        holder.light = imaging::kDefaultLight;
        holder.payload = image;
        void* data = nullptr;
        int size = 0;
        imaging::SaveRequest request{format, 75, &holder, nullptr, &data, &size};
        imaging::CommandParams params{&request, nullptr};
        std::vector<unsigned char> bytes;
        if (imaging::ExecuteCommand(9, &params) == imaging::kImageOk && data != nullptr)
            bytes.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
        return bytes;
    }
    static bool decodes(const std::vector<unsigned char>& bytes) {
        ResultContainer* out = nullptr;
        return imaging::DecodeImageFromMemory(bytes.data(), static_cast<int>(bytes.size()), &out) ==
                   imaging::kImageOk &&
               out != nullptr && out->payload != nullptr;
    }
};

}  // namespace unloadtest

namespace {

common::modularity::ModuleRegistration<unloadtest::FirstModule> first;
common::modularity::ModuleRegistration<unloadtest::SecondModule> second;
common::modularity::ModuleRegistration<unloadtest::CodecModule> codecs;

}  // namespace
