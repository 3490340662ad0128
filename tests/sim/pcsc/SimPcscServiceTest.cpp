// The simulated PC/SC service and the reader firmware model behind it.
#include <gtest/gtest.h>
#include <sim_pcsc/SimPcscService.h>
#include <sim_pcsc/SimRfidReaderFirmware.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using sim::pcsc::SimPcscService;
using sim::pcsc::SimRfidReaderFirmware;
using Bytes = std::vector<std::uint8_t>;

// Gives each test its own service with one context established; readers are added by the tests
// themselves.
class SimPcscServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(service.establishContext(SCARD_SCOPE_SYSTEM, &context), SCARD_S_SUCCESS);
    }

    // Direct sharing with protocol 0 needs no card in the reader. The check is an EXPECT because
    // gtest's ASSERT macros need a function returning void; after a failure the caller goes on
    // with whatever handle it got.
    SCARDHANDLE connect(const char* name) {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_EQ(service.connect(context, name, SCARD_SHARE_DIRECT, 0, &card, &protocol),
                  SCARD_S_SUCCESS);
        return card;
    }

    // Offers a 64-byte buffer and trims out to the count the service reports. A test that expects
    // an empty out therefore also checks that this count is 0.
    LONG control(SCARDHANDLE card, const Bytes& in, Bytes& out) {
        out.assign(64, 0);
        DWORD returned = 0;
        const LONG rc = service.control(card, 0x003136B0, in.data(), static_cast<DWORD>(in.size()),
                                        out.data(), static_cast<DWORD>(out.size()), &returned);
        out.resize(returned);
        return rc;
    }

    SimPcscService service;
    SCARDCONTEXT context = 0;
};

TEST_F(SimPcscServiceTest, ListsReadersAsAMultiStringInEachWay) {
    service.addReader("A", nullptr);
    service.addReader("Bc", nullptr);
    const char expected[] = "A\0Bc\0";  // plus the terminating NUL: 6 characters
    DWORD length = 0;
    // First way: without a buffer the call just reports the needed length. That is A, NUL, B, c,
    // NUL and the final NUL, 6 in all.
    ASSERT_EQ(service.listReaders(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, 6u);

    char small[3];
    length = sizeof small;
    EXPECT_EQ(service.listReaders(context, nullptr, small, &length), SCARD_E_INSUFFICIENT_BUFFER);

    LPSTR allocated = nullptr;
    // With SCARD_AUTOALLOCATE the service allocates the list and the buffer argument is really a
    // pointer to a pointer, hence the cast. The caller owns the result until it calls freeMemory.
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(service.listReaders(context, nullptr, reinterpret_cast<LPSTR>(&allocated), &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::memcmp(allocated, expected, 6), 0);
    EXPECT_EQ(service.outstandingAllocations(), 1);
    EXPECT_EQ(service.freeMemory(context, allocated), SCARD_S_SUCCESS);
    // A second release of the same memory is refused and not counted, so freeCount() stays at 1.
    EXPECT_EQ(service.freeMemory(context, allocated), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(service.freeCount(), 1);
}

TEST_F(SimPcscServiceTest, ReleasedContextIsInvalidAndItsConnectionsGone) {
    service.addReader("A", nullptr);
    const SCARDHANDLE card = connect("A");
    EXPECT_EQ(service.releaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(service.isValidContext(context), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(service.releaseContext(context), SCARD_E_INVALID_HANDLE);
    // Releasing the context ended its connections as well, so the card handle is no longer valid
    // even though disconnect was never called on it.
    EXPECT_EQ(service.disconnect(card, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    // Counts the successful release and not the refused second one.
    EXPECT_EQ(service.releaseCount(), 1);
}

TEST_F(SimPcscServiceTest, SharedConnectionNeedsACard) {
    service.addReader("A", nullptr);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(
        service.connect(context, "A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
        SCARD_E_NO_SMARTCARD);
    // Direct sharing rules out the missing card as a reason, which leaves the unknown name.
    EXPECT_EQ(service.connect(context, "B", SCARD_SHARE_DIRECT, 0, &card, &protocol),
              SCARD_E_UNKNOWN_READER);
}

TEST_F(SimPcscServiceTest, ReplyLargerThanTheBufferIsRefused) {
    service.addReader("A", [](DWORD, const Bytes&, Bytes& reply) {
        // 100 bytes against the 64 that control() offers. Nothing is delivered in part: the count
        // must be 0, as the empty out shows.
        reply.assign(100, 0x55);
        return SCARD_S_SUCCESS;
    });
    Bytes out;
    EXPECT_EQ(control(connect("A"), {1}, out), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(out.empty());
}

struct EscapeCase {
    const char* name;
    DWORD controlCode;
    // A well-formed request here has the six signature letters, 0xFF, the command, two zeros, the
    // number of data bytes and then the data, so it is at least 11 bytes long.
    Bytes request;
    LONG expected;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds the parameter to an existing fixture, so these cases can use the context
// and connect() of SimPcscServiceTest.
class FirmwareEscapeTest : public SimPcscServiceTest,
                           public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(FirmwareEscapeTest, RejectsMalformedRequests) {
    const EscapeCase& c = GetParam();
    SimRfidReaderFirmware firmware(service);
    // Plugging puts the reader on the service's list under its default name; connecting by that
    // name would fail before this.
    firmware.plug();
    const SCARDHANDLE card = connect(SimRfidReaderFirmware::kDefaultName);
    Bytes out(64);
    DWORD returned = 0;
    EXPECT_EQ(service.control(card, c.controlCode, c.request.data(),
                              static_cast<DWORD>(c.request.size()), out.data(), 64, &returned),
              c.expected);
    EXPECT_EQ(returned, 0u);
    // The request is turned down before it counts as a command, so the firmware's record stays
    // empty.
    EXPECT_TRUE(firmware.commands().empty());
}

// Each request has a single defect. ShortRequest stops at 10 bytes, before the data length;
// LengthBeyondData announces 4 bytes and carries 3; OtherControlCode sends a well-formed request,
// so the code alone causes its different error.
const EscapeCase kEscapeCases[] = {
    {"ShortRequest",
     0x003136B0,
     {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 100, 0, 0},
     SCARD_E_INVALID_PARAMETER},
    {"WrongSignature",
     0x003136B0,
     {'T', 'A', 'R', 'V', 'I', 'X', 0xFF, 100, 0, 0, 0},
     SCARD_E_INVALID_PARAMETER},
    {"LengthBeyondData",
     0x003136B0,
     {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 245, 0, 0, 4, 1, 2, 3},
     SCARD_E_INVALID_PARAMETER},
    {"OtherControlCode",
     0x00312000,
     {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 100, 0, 0, 0},
     SCARD_E_UNSUPPORTED_FEATURE},
};

INSTANTIATE_TEST_SUITE_P(Requests, FirmwareEscapeTest, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimPcscServiceTest, FirmwareLeavesTheListForItsBootLoader) {
    SimRfidReaderFirmware firmware(service);
    std::vector<SimRfidReaderFirmware::BootMode> booted;
    firmware.setBootHook([&](SimRfidReaderFirmware::BootMode mode) { booted.push_back(mode); });
    firmware.plug();
    const SCARDHANDLE card = connect(SimRfidReaderFirmware::kDefaultName);
    Bytes out;
    // Command 247 is still answered with success; after it the reader is off the list and the boot
    // hook has been called once with MassStorage.
    EXPECT_EQ(control(card, {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 247, 0, 0, 0}, out),
              SCARD_S_SUCCESS);
    EXPECT_TRUE(service.readerNames().empty());
    EXPECT_EQ(booted, (std::vector<SimRfidReaderFirmware::BootMode>{
                          SimRfidReaderFirmware::BootMode::MassStorage}));
    // The handle from before the switch gets a reader error, not an invalid-handle one: the
    // connection is still known but its reader is gone.
    EXPECT_EQ(control(card, {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 100, 0, 0, 0}, out),
              SCARD_E_READER_UNAVAILABLE);
}

TEST_F(SimPcscServiceTest, FirmwareStoresAWrittenSerial) {
    SimRfidReaderFirmware firmware(service);
    firmware.plug();
    const SCARDHANDLE card = connect(SimRfidReaderFirmware::kDefaultName);
    Bytes out;
    // Command 245 stores the four data bytes and answers without data; command 124 then reads them
    // back in the same order.
    EXPECT_EQ(control(card, {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 245, 0, 0, 4, 9, 8, 7, 6}, out),
              SCARD_S_SUCCESS);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(control(card, {'T', 'A', 'R', 'V', 'I', 'K', 0xFF, 124, 0, 0, 0}, out),
              SCARD_S_SUCCESS);
    EXPECT_EQ(out, (Bytes{9, 8, 7, 6}));
}

}  // namespace
