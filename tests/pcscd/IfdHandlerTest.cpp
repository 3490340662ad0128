// The hosted reader driver's pcsc-lite entry points called as pcscd calls them, including
// with the arguments pcscd never sends.
#include <dlfcn.h>
#include <gtest/gtest.h>

extern "C" {
#include <ifdhandler.h>
}

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

constexpr DWORD kLun = 0x00010000;  // second reader, first slot, as pcscd numbers them
constexpr DWORD kOtherLun = 0x00020000;
constexpr DWORD kVendorEscape = 0x003136B0;
constexpr DWORD kReaderNameCode = 0x00312194;

// The handler's entry points, resolved as pcscd resolves them.
struct Handler {
    decltype(&IFDHCreateChannelByName) createChannelByName = nullptr;
    decltype(&IFDHCreateChannel) createChannel = nullptr;
    decltype(&IFDHCloseChannel) closeChannel = nullptr;
    decltype(&IFDHGetCapabilities) getCapabilities = nullptr;
    decltype(&IFDHSetProtocolParameters) setProtocolParameters = nullptr;
    decltype(&IFDHPowerICC) powerIcc = nullptr;
    decltype(&IFDHTransmitToICC) transmitToIcc = nullptr;
    decltype(&IFDHControl) control = nullptr;
    decltype(&IFDHICCPresence) iccPresence = nullptr;
};

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    ASSERT_NE(function, nullptr) << name;
}

Bytes escape(UCHAR command) {
    return {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, command, 0, 0, 0};
}

class IfdHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept loaded: pcscd, too, keeps a driver until it ends.
        library_ = dlopen(IFD_MIRBECK_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        ASSERT_NE(library_, nullptr) << dlerror();
        resolve(library_, "IFDHCreateChannelByName", h.createChannelByName);
        resolve(library_, "IFDHCreateChannel", h.createChannel);
        resolve(library_, "IFDHCloseChannel", h.closeChannel);
        resolve(library_, "IFDHGetCapabilities", h.getCapabilities);
        resolve(library_, "IFDHSetProtocolParameters", h.setProtocolParameters);
        resolve(library_, "IFDHPowerICC", h.powerIcc);
        resolve(library_, "IFDHTransmitToICC", h.transmitToIcc);
        resolve(library_, "IFDHControl", h.control);
        resolve(library_, "IFDHICCPresence", h.iccPresence);
        std::string name = "mirbeck:VendorName=Tarvik";
        ASSERT_EQ(h.createChannelByName(kLun, name.data()), IFD_SUCCESS);
    }

    void TearDown() override {
        if (h.closeChannel != nullptr) {
            EXPECT_EQ(h.closeChannel(kLun), IFD_SUCCESS);
        }
        if (library_ != nullptr)
            dlclose(library_);
    }

    void* library_ = nullptr;
    Handler h;
};

TEST_F(IfdHandlerTest, ControlPassesTheCodeAndCopiesTheAnswer) {
    Bytes request = escape(100);
    UCHAR reply[8] = {};
    DWORD returned = 99;
    EXPECT_EQ(h.control(kLun, kVendorEscape, request.data(), request.size(), reply, 2, &returned),
              IFD_SUCCESS);
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{22, 7, 0}));
}

TEST_F(IfdHandlerTest, RefusedEscapeIsNotSupported) {
    Bytes request = escape(247);
    UCHAR reply[8] = {};
    DWORD returned = 99;
    EXPECT_EQ(h.control(kLun, kVendorEscape, request.data(), request.size(), reply, sizeof reply,
                        &returned),
              IFD_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
}

TEST_F(IfdHandlerTest, SecondChannelIsRefusedAndTheFirstStays) {
    std::string name = "mirbeck:";
    EXPECT_EQ(h.createChannelByName(kOtherLun, name.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.createChannel(kOtherLun, 0), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.closeChannel(kOtherLun), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(h.iccPresence(kLun), IFD_ICC_NOT_PRESENT);
}

struct CapabilityCase {
    const char* name;
    DWORD tag;
    RESPONSECODE result;
    Bytes value;
};

void PrintTo(const CapabilityCase& c, std::ostream* os) {
    *os << c.name;
}

class IfdCapabilityTest : public IfdHandlerTest,
                          public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(IfdCapabilityTest, AnswersTheSlotTags) {
    const CapabilityCase& c = GetParam();
    UCHAR value[64] = {};
    DWORD length = sizeof value;
    EXPECT_EQ(h.getCapabilities(kLun, c.tag, &length, value), c.result);
    if (c.result == IFD_SUCCESS) {
        EXPECT_EQ(Bytes(value, value + length), c.value);
    }
}

const CapabilityCase kCapabilityCases[] = {
    {"SlotsNumber", TAG_IFD_SLOTS_NUMBER, IFD_SUCCESS, {1}},
    {"SimultaneousAccess", TAG_IFD_SIMULTANEOUS_ACCESS, IFD_SUCCESS, {1}},
    {"SlotThreadSafe", TAG_IFD_SLOT_THREAD_SAFE, IFD_SUCCESS, {0}},
    {"ThreadSafe", TAG_IFD_THREAD_SAFE, IFD_SUCCESS, {0}},
    {"AtrWithoutCardIsEmpty", TAG_IFD_ATR, IFD_SUCCESS, {}},
    {"PollingThreadIsUnknown", TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, IFD_ERROR_TAG, {}},
};

INSTANTIATE_TEST_SUITE_P(Tags, IfdCapabilityTest, ::testing::ValuesIn(kCapabilityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One call with arguments pcscd would not send, or in a state that cannot serve it.
struct MisuseCase {
    const char* name;
    std::function<RESPONSECODE(const Handler&)> call;
    RESPONSECODE result;
};

void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class IfdMisuseTest : public IfdHandlerTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(IfdMisuseTest, FailsWithoutHarm) {
    EXPECT_EQ(GetParam().call(h), GetParam().result);
    // The reader still answers afterwards.
    Bytes request = escape(100);
    UCHAR reply[2] = {};
    DWORD returned = 0;
    EXPECT_EQ(h.control(kLun, kVendorEscape, request.data(), request.size(), reply, 2, &returned),
              IFD_SUCCESS);
}

RESPONSECODE controlWith(const Handler& h, DWORD lun, DWORD code, Bytes request, UCHAR* reply,
                         DWORD replyLength, DWORD* returned) {
    return h.control(lun, code, request.empty() ? nullptr : request.data(), request.size(), reply,
                     replyLength, returned);
}

UCHAR gReply[300];
DWORD gLength;

RESPONSECODE transmitWith(const Handler& h, DWORD protocol, PUCHAR tx, DWORD txLength,
                          PDWORD rxLength) {
    SCARD_IO_HEADER send{protocol, 8};
    return h.transmitToIcc(kLun, send, tx, txLength, gReply, rxLength, nullptr);
}

UCHAR gSelect[] = {0x00, 0xA4, 0x04, 0x00};

const MisuseCase kMisuseCases[] = {
    {"ControlWithoutCountPointer",
     [](const Handler& h) {
         return controlWith(h, kLun, kVendorEscape, escape(100), gReply, 8, nullptr);
     },
     IFD_COMMUNICATION_ERROR},
    {"ControlWithoutReplyBuffer",
     [](const Handler& h) {
         return controlWith(h, kLun, kVendorEscape, escape(100), nullptr, 8, &gLength);
     },
     IFD_COMMUNICATION_ERROR},
    {"ControlWithoutRequestBuffer",
     [](const Handler& h) {
         return h.control(kLun, kVendorEscape, nullptr, 11, gReply, 8, &gLength);
     },
     IFD_COMMUNICATION_ERROR},
    {"ControlReplyTooShortForTheName",
     [](const Handler& h) {
         return controlWith(h, kLun, kReaderNameCode, {}, gReply, 4, &gLength);
     },
     IFD_ERROR_INSUFFICIENT_BUFFER},
    {"ControlTruncatedEscape",
     [](const Handler& h) {
         return controlWith(h, kLun, kVendorEscape, {'T', 'A', 'R'}, gReply, 8, &gLength);
     },
     IFD_NOT_SUPPORTED},
    {"ControlOnAnotherLun",
     [](const Handler& h) {
         return controlWith(h, kOtherLun, kVendorEscape, escape(100), gReply, 8, &gLength);
     },
     IFD_NO_SUCH_DEVICE},
    {"PowerWithoutAtrBuffer",
     [](const Handler& h) { return h.powerIcc(kLun, IFD_POWER_UP, nullptr, &gLength); },
     IFD_COMMUNICATION_ERROR},
    {"PowerWithoutAtrLength",
     [](const Handler& h) { return h.powerIcc(kLun, IFD_POWER_UP, gReply, nullptr); },
     IFD_COMMUNICATION_ERROR},
    {"PowerWithUnknownAction",
     [](const Handler& h) { return h.powerIcc(kLun, 499, gReply, &gLength); }, IFD_NOT_SUPPORTED},
    {"PowerUpWithoutCard",
     [](const Handler& h) { return h.powerIcc(kLun, IFD_POWER_UP, gReply, &gLength); },
     IFD_ERROR_POWER_ACTION},
    {"TransmitWithoutLengthPointer",
     [](const Handler& h) { return transmitWith(h, 1, gSelect, sizeof gSelect, nullptr); },
     IFD_COMMUNICATION_ERROR},
    {"TransmitWithoutRequest",
     [](const Handler& h) {
         gLength = sizeof gReply;
         return transmitWith(h, 1, nullptr, 4, &gLength);
     },
     IFD_COMMUNICATION_ERROR},
    {"TransmitRawProtocol",
     [](const Handler& h) {
         gLength = sizeof gReply;
         return transmitWith(h, 2, gSelect, sizeof gSelect, &gLength);
     },
     IFD_PROTOCOL_NOT_SUPPORTED},
    {"TransmitWithoutCard",
     [](const Handler& h) {
         gLength = sizeof gReply;
         return transmitWith(h, 1, gSelect, sizeof gSelect, &gLength);
     },
     IFD_ICC_NOT_PRESENT},
    {"CapabilitiesWithoutLength",
     [](const Handler& h) {
         return h.getCapabilities(kLun, TAG_IFD_SLOTS_NUMBER, nullptr, gReply);
     },
     IFD_COMMUNICATION_ERROR},
    {"CapabilitiesWithoutValue",
     [](const Handler& h) {
         gLength = 1;
         return h.getCapabilities(kLun, TAG_IFD_SLOTS_NUMBER, &gLength, nullptr);
     },
     IFD_COMMUNICATION_ERROR},
    {"CapabilitiesIntoNoRoom",
     [](const Handler& h) {
         gLength = 0;
         return h.getCapabilities(kLun, TAG_IFD_SLOTS_NUMBER, &gLength, gReply);
     },
     IFD_ERROR_INSUFFICIENT_BUFFER},
    {"ChannelWithoutName",
     [](const Handler& h) { return h.createChannelByName(kOtherLun, nullptr); },
     IFD_COMMUNICATION_ERROR},
    {"ProtocolT0", [](const Handler& h) { return h.setProtocolParameters(kLun, 1, 0, 0, 0, 0); },
     IFD_PROTOCOL_NOT_SUPPORTED},
};

INSTANTIATE_TEST_SUITE_P(Calls, IfdMisuseTest, ::testing::ValuesIn(kMisuseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
