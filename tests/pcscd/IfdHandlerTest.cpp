// The hosted reader driver's pcsc-lite entry points called as pcscd calls them, including
// with the arguments pcscd never sends.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

extern "C" {
#include <ifdhandler.h>
}

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "StandInControl.h"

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
        std::string name = deviceName();
        ASSERT_EQ(h.createChannelByName(kLun, name.data()), IFD_SUCCESS);
    }

    virtual std::string deviceName() { return "mirbeck:VendorName=Tarvik"; }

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

// A thread of its own that runs the calls handed to it, one at a time: pcscd calls the handler
// from its reader thread and from one thread per client.
class CallerThread final {
public:
    CallerThread() : thread_([this] { serve(); }) {}
    ~CallerThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    CallerThread(const CallerThread&) = delete;
    CallerThread& operator=(const CallerThread&) = delete;

    RESPONSECODE run(std::function<RESPONSECODE()> call) {
        std::packaged_task<RESPONSECODE()> task(std::move(call));
        std::future<RESPONSECODE> result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(task));
        }
        wake_.notify_all();
        return result.get();
    }

private:
    void serve() {
        for (;;) {
            std::packaged_task<RESPONSECODE()> call;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
                if (calls_.empty())
                    return;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            call();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<RESPONSECODE()>> calls_;  // guarded by mutex_
    bool stopping_ = false;                                 // guarded by mutex_
    std::thread thread_;
};

// pcscd's SCardReconnect(SCARD_UNPOWER_CARD) on a client's thread: a look at the card and a
// power-down, then a look and a power-up, with nothing of that thread between. Its reader
// thread polls meanwhile, and only what that thread sees moves the service's card state. Here
// the card is swapped for another after the power-down, and the reader thread hears of the
// removal before the reconnect's power-up (in one row it also sees the new card come and powers
// it up, as a reconnect held up for two polls would find it): the reconnect clears the old
// handle's events once its power-up succeeds, so that power-up must fail. Or the reconnect's
// own look hears of it first, and pcscd powers nothing up: the reader thread must still hear of
// it, or the service never sees the first card go nor the new one come. Either way the reader
// thread's own power-up of the new card succeeds, and a new handle talks to it. The stand-in
// counts each card's APDUs for the whole process, so every row has cards of its own.
enum class ReaderLook { HearsOfRemoval, PowersNewCard, AfterReconnectsLook };

struct ReconnectCase {
    const char* name;
    bool onDemand;
    ReaderLook readerLook;
    const char* oldCard;
    const char* newCard;
};

void PrintTo(const ReconnectCase& c, std::ostream* os) {
    *os << c.name;
}

// The handler with the stand-in's control socket, so that a test changes the card; in the
// background unless onDemand() says otherwise.
class IfdControlledTest : public IfdHandlerTest {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "ifd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        directory_ = pattern;
        control_ = directory_ + "/card.sock";
        IfdHandlerTest::SetUp();
    }

    void TearDown() override {
        IfdHandlerTest::TearDown();
        std::error_code error;
        std::filesystem::remove_all(directory_, error);
    }

    virtual bool onDemand() const { return false; }

    std::string deviceName() override {
        return std::string("mirbeck:VendorName=Tarvik") + (onDemand() ? ";PCSCMode=1" : "") +
               ";Control=" + control_;
    }

    RESPONSECODE look() { return h.iccPresence(kLun); }

    RESPONSECODE powerUp() {
        UCHAR atr[MAX_ATR_SIZE] = {};
        DWORD length = sizeof atr;
        return h.powerIcc(kLun, IFD_POWER_UP, atr, &length);
    }

    RESPONSECODE powerDown() {
        UCHAR atr[MAX_ATR_SIZE] = {};
        DWORD length = sizeof atr;
        return h.powerIcc(kLun, IFD_POWER_DOWN, atr, &length);
    }

    // What pcscd's client thread does for a handle once the card is powered: the protocol,
    // then a SELECT.
    RESPONSECODE selectAfterProtocol() {
        const RESPONSECODE protocol = h.setProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0);
        if (protocol != IFD_SUCCESS)
            return protocol;
        UCHAR select[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
        UCHAR reply[258] = {};
        DWORD length = sizeof reply;
        SCARD_IO_HEADER send{1, 8};
        const RESPONSECODE sent =
            h.transmitToIcc(kLun, send, select, sizeof select, reply, &length, nullptr);
        if (sent != IFD_SUCCESS)
            return sent;
        return length == 2 && reply[0] == 0x90 && reply[1] == 0x00 ? IFD_SUCCESS
                                                                   : IFD_COMMUNICATION_ERROR;
    }

    // Looks on the thread until it is told what is wanted: the driver reports a change from its
    // own threads, and the stand-in's tracking thread takes the report in. Bounded.
    RESPONSECODE lookUntil(CallerThread& thread, RESPONSECODE wanted) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        RESPONSECODE seen = thread.run([this] { return look(); });
        while (seen != wanted && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = thread.run([this] { return look(); });
        }
        return seen;
    }

    RESPONSECODE lookUntilPresent(CallerThread& thread) {
        return lookUntil(thread, IFD_ICC_PRESENT);
    }

    // The host's search for a card no earlier search found, on its own direct connection.
    RESPONSECODE search(CallerThread& host) {
        if (pcscdtest::askStandIn(control_, "await tracking\n") != "ok\n")
            return IFD_COMMUNICATION_ERROR;
        return host.run([this] {
            UCHAR request[] = {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 103, 0, 0, 4, 0, 0, 0, 0};
            UCHAR reply[8] = {};
            DWORD returned = 0;
            return h.control(kLun, kVendorEscape, request, sizeof request, reply, 0, &returned);
        });
    }

    bool ask(const std::string& request) {
        return pcscdtest::askStandIn(control_, request + "\n") == "ok\n";
    }

    std::string directory_;
    std::string control_;
};

// pcscd's reader thread alone moves the service's card state. A client's thread whose first
// request powers the card up (a connect to a card the reader thread left unpowered) looks at
// the card first; hearing there that the card went fails that request only, and the reader
// thread still hears of the removal.
TEST_F(IfdControlledTest, AClientsFirstLookLeavesTheRemovalToTheReaderThread) {
    CallerThread reader;  // the first to look after the channel opened, as pcscd's reader thread
    CallerThread client;
    ASSERT_EQ(reader.run([this] { return look(); }), IFD_ICC_NOT_PRESENT);
    ASSERT_TRUE(ask("card iso 0C000001"));
    ASSERT_EQ(lookUntilPresent(reader), IFD_ICC_PRESENT);
    ASSERT_EQ(reader.run([this] { return powerUp(); }), IFD_SUCCESS);
    ASSERT_EQ(reader.run([this] { return powerDown(); }), IFD_SUCCESS);

    // Another kind of card in its place: the driver's scan reports the first gone.
    ASSERT_TRUE(ask("card iso 0D000000000001"));
    ASSERT_TRUE(ask("await removals 1"));
    ASSERT_EQ(lookUntil(client, IFD_ICC_NOT_PRESENT), IFD_ICC_NOT_PRESENT);
    ASSERT_EQ(lookUntil(reader, IFD_ICC_NOT_PRESENT), IFD_ICC_NOT_PRESENT)
        << "the reader thread never heard of the removal";
    ASSERT_EQ(lookUntilPresent(reader), IFD_ICC_PRESENT);
    ASSERT_EQ(reader.run([this] { return powerUp(); }), IFD_SUCCESS);
    EXPECT_EQ(client.run([this] { return selectAfterProtocol(); }), IFD_SUCCESS);
    EXPECT_TRUE(ask("apdus 0D000000000001 1"));
    EXPECT_TRUE(ask("apdus 0C000001 0"));
}

// pcscd's reader thread powers up a card its poll has just seen come, and that power request
// looks at the card first, on the same thread. A removal the driver reports between the poll
// and that look fails the power-up; the reader thread's next poll must still hear of it, or the
// service never sees the first card go and takes the card now there for it. On a busy machine
// the host's tracking thread may not have taken the driver's report back by then: the looks
// hear of the removal all the same. The stand-in counts each card's APDUs for the whole
// process, so every row has cards of its own.
struct PowerUpAfterRemovalCase {
    const char* name;
    bool trackingThreadStalled;
    const char* oldCard;
    const char* newCard;
};

void PrintTo(const PowerUpAfterRemovalCase& c, std::ostream* os) {
    *os << c.name;
}

class IfdPowerUpAfterRemovalTest : public IfdControlledTest,
                                   public ::testing::WithParamInterface<PowerUpAfterRemovalCase> {};

TEST_P(IfdPowerUpAfterRemovalTest, TheReaderThreadsPowerUpLeavesTheRemovalToItsNextPoll) {
    const PowerUpAfterRemovalCase& c = GetParam();
    const std::string oldCard = c.oldCard;
    const std::string newCard = c.newCard;
    CallerThread reader;  // the first to look after the channel opened, as pcscd's reader thread
    CallerThread client;
    ASSERT_EQ(reader.run([this] { return look(); }), IFD_ICC_NOT_PRESENT);
    ASSERT_TRUE(ask("card iso " + oldCard));
    ASSERT_EQ(lookUntilPresent(reader), IFD_ICC_PRESENT);  // the poll that sees the card come

    // Another card in its place; the driver's scan reports the first gone.
    if (c.trackingThreadStalled) {
        ASSERT_TRUE(ask("tracking thread stall"));
    }
    ASSERT_TRUE(ask("card iso " + newCard));
    ASSERT_TRUE(ask("await removals 1"));
    const auto powerRequest = [this] {
        const RESPONSECODE seen = look();
        return seen == IFD_ICC_PRESENT ? powerUp() : seen;
    };
    EXPECT_NE(reader.run(powerRequest), IFD_SUCCESS)
        << "the reader thread powered up another card than the one its poll saw";
    // Nor does a client's power request before the service has heard of the removal.
    EXPECT_NE(client.run(powerRequest), IFD_SUCCESS)
        << "a client powered up the card now there before the service heard the first go";
    ASSERT_EQ(reader.run([this] { return look(); }), IFD_ICC_NOT_PRESENT)
        << "the reader thread's poll never heard of the removal";
    ASSERT_TRUE(ask("tracking thread resume"));

    // The new card is seen come and powered up; a handle talks to it.
    ASSERT_EQ(lookUntilPresent(reader), IFD_ICC_PRESENT);
    ASSERT_EQ(reader.run(powerRequest), IFD_SUCCESS);
    EXPECT_EQ(client.run([this] { return selectAfterProtocol(); }), IFD_SUCCESS);
    EXPECT_TRUE(ask("apdus " + newCard + " 1"));
    EXPECT_TRUE(ask("apdus " + oldCard + " 0"));
}

const PowerUpAfterRemovalCase kPowerUpAfterRemovalCases[] = {
    {"TrackingThreadPrompt", false, "0E000001", "0F000001"},
    {"TrackingThreadStalled", true, "0E000002", "0F000002"},
};

INSTANTIATE_TEST_SUITE_P(Rows, IfdPowerUpAfterRemovalTest,
                         ::testing::ValuesIn(kPowerUpAfterRemovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

class IfdReconnectTest : public IfdControlledTest,
                         public ::testing::WithParamInterface<ReconnectCase> {
protected:
    bool onDemand() const override { return GetParam().onDemand; }
};

TEST_P(IfdReconnectTest, PowerUpOfAReconnectWhoseCardWentFails) {
    const ReconnectCase& c = GetParam();
    CallerThread reader;  // its first look makes it pcscd's reader thread
    CallerThread client;
    CallerThread host;
    const std::string oldCard = c.oldCard;
    const std::string newCard = c.newCard;
    ASSERT_EQ(reader.run([this] { return look(); }), IFD_ICC_NOT_PRESENT);
    ASSERT_TRUE(ask("card iso " + oldCard));
    if (c.onDemand) {
        ASSERT_EQ(search(host), IFD_SUCCESS);
    }
    ASSERT_EQ(lookUntilPresent(reader), IFD_ICC_PRESENT);
    ASSERT_EQ(reader.run([this] { return powerUp(); }), IFD_SUCCESS);
    ASSERT_EQ(client.run([this] { return selectAfterProtocol(); }), IFD_SUCCESS);
    ASSERT_TRUE(ask("apdus " + oldCard + " 1"));

    // The reconnect's first half; in the background the power-down returns once the driver's
    // scan has reported the old card gone, on demand the host's search reports it.
    ASSERT_TRUE(
        ask((c.onDemand ? "after power-down card iso " : "after power-down reported card iso ") +
            newCard));
    ASSERT_EQ(client.run([this] { return look(); }), IFD_ICC_PRESENT);
    ASSERT_EQ(client.run([this] { return powerDown(); }), IFD_SUCCESS);
    if (c.onDemand) {
        ASSERT_EQ(search(host), IFD_SUCCESS);
    }
    ASSERT_TRUE(ask("await removals 1"));
    RESPONSECODE resumed = IFD_ICC_NOT_PRESENT;
    if (c.readerLook == ReaderLook::AfterReconnectsLook) {
        ASSERT_EQ(lookUntil(client, IFD_ICC_NOT_PRESENT), IFD_ICC_NOT_PRESENT);
    }
    ASSERT_EQ(lookUntil(reader, IFD_ICC_NOT_PRESENT), IFD_ICC_NOT_PRESENT)
        << "the reader thread never heard of the removal";
    // The reader thread's power-up right after the change is not judged here: on a loaded
    // machine the driver may not have the new card's answer ready yet.
    RESPONSECODE readerPowered = IFD_ERROR_POWER_ACTION;
    if (c.readerLook == ReaderLook::PowersNewCard) {
        ASSERT_EQ(lookUntilPresent(reader), IFD_ICC_PRESENT);
        readerPowered = reader.run([this] { return powerUp(); });
    }

    // The reconnect's second half: when its look finds a card, it powers up; the handle talks
    // on only when that succeeds.
    // pcscd's reconnect looks once: the reader thread waits until the driver shows the new card.
    if (c.readerLook != ReaderLook::AfterReconnectsLook) {
        ASSERT_EQ(lookUntilPresent(reader), IFD_ICC_PRESENT);
        ASSERT_EQ(client.run([this] { return look(); }), IFD_ICC_PRESENT);
        resumed = client.run([this] { return powerUp(); });
        if (resumed == IFD_SUCCESS)
            client.run([this] { return selectAfterProtocol(); });
    }
    EXPECT_NE(resumed, IFD_SUCCESS) << "the reconnect handed the old handle the new card";
    EXPECT_TRUE(ask("apdus " + newCard + " 0")) << "the old handle reached the new card";
    EXPECT_TRUE(ask("apdus " + oldCard + " 1"));

    // The reader thread powers up the card it saw come; a new handle talks to it.
    if (readerPowered != IFD_SUCCESS) {
        ASSERT_EQ(lookUntilPresent(reader), IFD_ICC_PRESENT);
        ASSERT_EQ(reader.run([this] { return powerUp(); }), IFD_SUCCESS)
            << "the reader thread's power-up of the new card failed";
    }
    CallerThread next;
    EXPECT_EQ(next.run([this] { return selectAfterProtocol(); }), IFD_SUCCESS);
    EXPECT_TRUE(ask("apdus " + newCard + (resumed == IFD_SUCCESS ? " 2" : " 1")));
}

const ReconnectCase kReconnectCases[] = {
    {"BackgroundReaderHeardOfTheRemoval", false, ReaderLook::HearsOfRemoval, "0A000001",
     "0B000001"},
    {"BackgroundReaderPoweredTheNewCard", false, ReaderLook::PowersNewCard, "0A000002", "0B000002"},
    {"BackgroundReconnectLookedFirst", false, ReaderLook::AfterReconnectsLook, "0A000004",
     "0B000004"},
    {"OnDemandReaderHeardOfTheRemoval", true, ReaderLook::HearsOfRemoval, "0A000003", "0B000003"},
    {"OnDemandReconnectLookedFirst", true, ReaderLook::AfterReconnectsLook, "0A000005", "0B000005"},
};

INSTANTIATE_TEST_SUITE_P(Rows, IfdReconnectTest, ::testing::ValuesIn(kReconnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
