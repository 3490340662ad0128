// SetupAPI listings and configuration-manager walks over the substitute's device tree.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Case tables print by their names, in test listings too.
template <typename Case, typename = decltype(std::declval<Case>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    // The defaulted template argument removes this overload for types without a name member, so
    // they keep their usual printing.
    return os << c.name;
}

namespace tree = platform::devicetree;

// {d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}
constexpr GUID kCameraClass = {
    0xd27c4f81, 0x96be, 0x4a05, {0x83, 0xf2, 0x5e, 0x1b, 0x0c, 0x7a, 0x94, 0xd6}};
constexpr GUID kOtherClass = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Holds copies of the strings, so an entry stays valid after its device information set is
// destroyed.
struct Listed {
    std::wstring path;
    DEVINST node;
    DWORD flags;
    std::wstring description;
};

// Everything a product loop over SetupDiEnumDeviceInterfaces would see.
std::vector<Listed> listInterfaces(const GUID& cls, DWORD flags) {
    // Also stays empty when the set cannot be opened, but that case has already failed the test
    // through the EXPECT below.
    std::vector<Listed> out;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, flags);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    if (set == INVALID_HANDLE_VALUE)
        return out;
    SP_DEVICE_INTERFACE_DATA data{};
    // SetupAPI checks cbSize to learn which structure it was given, so it is set before the first
    // call.
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data); ++i) {
        DWORD required = 0;
        // The first call passes no buffer and is meant to fail: it only reports the bytes needed.
        // The second call passes a buffer of just that size.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // This is the size of the fixed record, not of the buffer, which also has to hold the path
        // that runs past the record's end.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        EXPECT_TRUE(
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &device));
        WCHAR description[256] = {};
        // The result is not checked because a node may have no description. The zeroed buffer then
        // gives an empty string.
        SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_DEVICEDESC, nullptr,
                                          reinterpret_cast<PBYTE>(description), sizeof description,
                                          nullptr);
        out.push_back({detail->DevicePath, device.DevInst, data.Flags, description});
    }
    // The loop ends on any failure, so this makes sure it stopped because the list ran out. Errors
    // set inside the loop do not matter, as the last enumeration call sets its own.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return out;
}

std::string deviceId(DEVINST node) {
    char id[MAX_DEVICE_ID_LEN + 1] = {};
    EXPECT_EQ(CM_Get_Device_IDA(node, id, sizeof id, 0), CR_SUCCESS);
    return id;
}

// Gives an empty string when the property cannot be read, so a caller cannot tell a missing
// service from another failure.
std::string service(DEVINST node) {
    char text[64] = {};
    // Holds the buffer's capacity in bytes on the way in.
    ULONG length = sizeof text;
    if (CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_SERVICE, nullptr, text, &length, 0) !=
        CR_SUCCESS)
        return {};
    return text;
}

// The device tree is shared state, so each test starts from an empty one and leaves none of its
// nodes or listing failures behind.
class SetupApiTest : public ::testing::Test {
protected:
    void SetUp() override { tree::reset(); }
    void TearDown() override { tree::reset(); }
};

TEST_F(SetupApiTest, ListsOnlyPresentInterfacesOfTheAskedClass) {
    const DEVINST hub = tree::addHostController(tree::UsbHost::Xhci);
    // The three devices differ in product id and instance id, so each gets a path of its own. One
    // stays, one is unplugged and one has another interface class.
    const DEVINST first = tree::addUsbDevice(hub, 0x1A2B, 0xE2A0, L"5&1F2E3D4C&0&1", L"Reader A");
    const DEVINST second = tree::addUsbDevice(hub, 0x1A2B, 0xE222, L"5&1F2E3D4C&0&2", L"Reader B");
    const DEVINST other = tree::addUsbDevice(hub, 0x1A2B, 0x0001, L"5&1F2E3D4C&0&3", L"Keyboard");
    const std::wstring firstPath = tree::addUsbInterface(first, kCameraClass);
    tree::addUsbInterface(second, kCameraClass);
    tree::addUsbInterface(other, kOtherClass);
    tree::unplug(second);

    const auto present = listInterfaces(kCameraClass, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_EQ(present.size(), 1u);
    // The path is the device id in lower case with its backslashes turned to #, followed by the
    // class GUID. USB\VID_1A2B&PID_E2A0\5&1F2E3D4C&0&1 becomes
    // usb#vid_1a2b&pid_e2a0#5&1f2e3d4c&0&1.
    EXPECT_EQ(
        present[0].path,
        L"\\\\?\\usb#vid_1a2b&pid_e2a0#5&1f2e3d4c&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}");
    EXPECT_EQ(present[0].path, firstPath);
    EXPECT_EQ(present[0].node, first);
    EXPECT_EQ(present[0].flags, SPINT_ACTIVE);
    EXPECT_EQ(present[0].description, L"Reader A");

    // Without DIGCF_PRESENT the unplugged reader's interface is listed, but not active.
    const auto all = listInterfaces(kCameraClass, DIGCF_DEVICEINTERFACE);
    // Two of the three interfaces: the keyboard's belongs to the other class. They come in the
    // order they were added, so the unplugged one is at index 1.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].node, second);
    EXPECT_EQ(all[1].flags, 0u);

    // Plugging the device in again brings back its interface without adding it a second time.
    tree::plug(second);
    EXPECT_EQ(listInterfaces(kCameraClass, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).size(), 2u);
}

TEST_F(SetupApiTest, UnpluggingAHubTakesTheDevicesBelowIt) {
    const DEVINST root = tree::addHostController(tree::UsbHost::Ehci);
    const DEVINST hub = tree::addHub(root);
    const DEVINST reader = tree::addUsbDevice(hub, 0x1A2B, 0xE2A0, L"6&0&1", L"Reader");
    tree::addUsbInterface(reader, kCameraClass);
    // Only the hub is unplugged. The reader below it must vanish from the present list and from
    // the configuration manager as well.
    tree::unplug(hub);
    EXPECT_TRUE(listInterfaces(kCameraClass, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).empty());
    DEVINST parent = 0;
    EXPECT_EQ(CM_Get_Parent(&parent, reader, 0), CR_NO_SUCH_DEVNODE);
    tree::plug(hub);
    EXPECT_EQ(CM_Get_Parent(&parent, reader, 0), CR_SUCCESS);
    // The reader comes back under the same hub, so unplugging hides the nodes without losing their
    // links.
    EXPECT_EQ(parent, hub);
}

TEST_F(SetupApiTest, ASetIsASnapshotHeldAsAHandle) {
    const DEVINST hub = tree::addHostController(tree::UsbHost::Xhci);
    const DEVINST reader = tree::addUsbDevice(hub, 0x1A2B, 0xE2A0, L"5&1&0&1", L"Reader");
    tree::addUsbInterface(reader, kCameraClass);
    // Counted after the tree is built, so the rise by one below is due to the set alone.
    const std::size_t before = platform::handles::openCount();
    HDEVINFO set = SetupDiGetClassDevsA(&kCameraClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::handles::openCount(), before + 1);
    // Unplugged after the set was made but before it is read. The calls below must still find the
    // interface, its path and its description.
    tree::unplug(reader);

    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kCameraClass, 0, &data));
    char buffer[512];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    ASSERT_TRUE(
        SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, &device));
    EXPECT_STREQ(detail->DevicePath,
                 "\\\\?\\usb#vid_1a2b&pid_e2a0#5&1&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}");
    char description[8] = {};
    DWORD required = 0;
    // Only 4 of the buffer's 8 bytes are offered. "Reader" needs 6 characters and a null, so the
    // call fails and reports 7; the next call offers all 8 and succeeds.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                                   reinterpret_cast<PBYTE>(description), 4,
                                                   &required));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(required, 7u);
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                                  reinterpret_cast<PBYTE>(description),
                                                  sizeof description, nullptr));
    EXPECT_STREQ(description, "Reader");

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(platform::handles::openCount(), before);
    // The first destroy closed the handle, so a second one is refused and does not lower the open
    // count again.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApiTest, AnInterfaceOnAnUnknownNodeIsNeverPresent) {
    // No node 4242 was added, so the interface has no device that could be plugged in. It is
    // listed only when DIGCF_PRESENT is left out, with no active flag and no description.
    tree::addInterface(kOtherClass, L"\\\\?\\stray#{0}", 4242);
    EXPECT_TRUE(listInterfaces(kOtherClass, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).empty());
    const auto all = listInterfaces(kOtherClass, DIGCF_DEVICEINTERFACE);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].flags, 0u);
    EXPECT_EQ(all[0].description, L"");
}

// One refused detail call: the two sizes the caller claims and the last error expected for them.
struct BadCallCase {
    const char* name;
    DWORD structSize;  // cbSize the caller puts in the detail record
    DWORD bufferSize;
    DWORD error;
};

class InterfaceDetailTest : public SetupApiTest,
                            public ::testing::WithParamInterface<BadCallCase> {};

TEST_P(InterfaceDetailTest, RefusesWithTheWindowsError) {
    const BadCallCase& c = GetParam();
    const DEVINST hub = tree::addHostController(tree::UsbHost::Xhci);
    tree::addUsbInterface(tree::addUsbDevice(hub, 0x1A2B, 0xE2A0, L"5&1&0&1", L"Reader"),
                          kCameraClass);
    HDEVINFO set = SetupDiGetClassDevsW(&kCameraClass, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kCameraClass, 0, &data));
    // The real buffer is 1024 bytes in each case, whatever bufferSize claims, so writing the
    // record's cbSize below stays within it.
    std::vector<BYTE> buffer(1024);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = c.structSize;
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(set, &data, detail, c.bufferSize, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), c.error);
    SetupDiDestroyDeviceInfoList(set);
}

// Each row gets one thing wrong. The first has the right record size but claims 16 bytes, too few
// for the path; the second has ample room but a record size of 6.
const BadCallCase kBadCalls[] = {
    {"BufferTooSmall", sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), 16, ERROR_INSUFFICIENT_BUFFER},
    {"WrongRecordSize", 6, 1024, ERROR_INVALID_USER_BUFFER},
};
// The case name becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Calls, InterfaceDetailTest, ::testing::ValuesIn(kBadCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupApiTest, AClassThatCannotBeListedFails) {
    // The failure is tied to one class: listing another still gives a valid set, even though no
    // interface of that class exists.
    tree::failClassListing(kCameraClass);
    EXPECT_EQ(SetupDiGetClassDevsW(&kCameraClass, nullptr, nullptr,
                                   DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    HDEVINFO other =
        SetupDiGetClassDevsW(&kOtherClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    SetupDiDestroyDeviceInfoList(other);
    // A null class is refused here because DIGCF_ALLCLASSES is not given with it.
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// behindHub changes only the depth of the walk, while host decides the root hub's id prefix and
// the controller's service.
struct TopologyCase {
    const char* name;
    tree::UsbHost host;
    bool behindHub;
    const char* rootHubPrefix;
    const char* controllerService;
};

class HostTopologyTest : public SetupApiTest, public ::testing::WithParamInterface<TopologyCase> {};

// Walks from the reader up the way the host check does, to the PCI controller and beyond.
TEST_P(HostTopologyTest, ParentsLeadToTheHostController) {
    const TopologyCase& c = GetParam();
    // Returns the root hub, not the controller, which is its parent. Devices are attached below
    // this node.
    const DEVINST rootHub = tree::addHostController(c.host);
    const DEVINST attach = c.behindHub ? tree::addHub(rootHub) : rootHub;
    const DEVINST reader = tree::addUsbDevice(attach, 0x1A2B, 0xE2A0, L"7&0&1", L"Reader");

    std::vector<std::string> ids;
    DEVINST node = reader;
    DEVINST parent = 0;
    // Collects the ids of the ancestors from the nearest up, without the reader's own. The loop
    // ends when a node has no parent, which leaves node at the top of the tree.
    while (CM_Get_Parent(&parent, node, 0) == CR_SUCCESS) {
        ids.push_back(deviceId(parent));
        node = parent;
    }
    EXPECT_EQ(node, tree::root());
    // Behind a hub the chain is hub, root hub, PCI controller and tree root, four ids. Directly on
    // the root hub it is three, so the root hub's index moves from 1 to 0.
    ASSERT_EQ(ids.size(), c.behindHub ? 4u : 3u);
    const std::size_t hubAt = c.behindHub ? 1 : 0;
    if (c.behindHub) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(ids[0].rfind("USB\\VID_", 0), 0u) << ids[0];
    }
    EXPECT_EQ(ids[hubAt].rfind(c.rootHubPrefix, 0), 0u) << ids[hubAt];
    EXPECT_EQ(ids[hubAt + 1].rfind("PCI\\", 0), 0u) << ids[hubAt + 1];
    EXPECT_EQ(ids[hubAt + 2], "HTREE\\ROOT\\0");
    // The ids are only text, so the controller's node is fetched again as the root hub's parent to
    // read its service.
    DEVINST controller = 0;
    ASSERT_EQ(CM_Get_Parent(&controller, rootHub, 0), CR_SUCCESS);
    EXPECT_EQ(service(controller), c.controllerService);
}

const TopologyCase kTopologies[] = {
    {"Usb3RootHub", tree::UsbHost::Xhci, false, "USB\\ROOT_HUB30\\", "usbxhci"},
    {"Usb3BehindHub", tree::UsbHost::Xhci, true, "USB\\ROOT_HUB30\\", "usbxhci"},
    {"Usb2RootHub", tree::UsbHost::Ehci, false, "USB\\ROOT_HUB20\\", "usbehci"},
    {"Usb2BehindHub", tree::UsbHost::Ehci, true, "USB\\ROOT_HUB20\\", "usbehci"},
};
INSTANTIATE_TEST_SUITE_P(Hosts, HostTopologyTest, ::testing::ValuesIn(kTopologies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupApiTest, ConfigurationManagerReportsSizesAndMissingValues) {
    const DEVINST node = tree::addNode({L"USB\\VID_1A2B&PID_E2A0\\1", L"", L"Reader", 0});
    char exact[23];  // the id's 23 characters, no room for the null
    // One character short of the 23-character id, so it fails, while exactly 23 succeeds without a
    // terminating null. That is why the string below is built with an explicit length.
    EXPECT_EQ(CM_Get_Device_IDA(node, exact, 22, 0), CR_BUFFER_SMALL);
    EXPECT_EQ(CM_Get_Device_IDA(node, exact, 23, 0), CR_SUCCESS);
    EXPECT_EQ(std::string(exact, 23), "USB\\VID_1A2B&PID_E2A0\\1");
    ULONG size = 0;
    EXPECT_EQ(CM_Get_Device_ID_Size(&size, node, 0), CR_SUCCESS);
    // The reported size leaves out the null, so a caller that wants a terminated string must
    // allocate one more: 24 here.
    EXPECT_EQ(size, 23u);

    ULONG length = 0;
    // A missing value is told apart from a short buffer, even though this call and the next both
    // offer no buffer at all.
    EXPECT_EQ(CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_SERVICE, nullptr, nullptr, &length, 0),
              CR_NO_SUCH_VALUE);
    ULONG type = 0;
    EXPECT_EQ(
        CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_DEVICEDESC, &type, nullptr, &length, 0),
        CR_BUFFER_SMALL);
    // Unlike the id's size, a property's length counts the null: six characters of "Reader" and
    // one more. The type is filled in although the call failed.
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(type, REG_SZ);
    DEVINST parent = 0;
    // Node 0 is not a valid handle, while 9999 is well formed but names no node, so the two give
    // different errors. A null result pointer is refused even for a node that exists.
    EXPECT_EQ(CM_Get_Parent(&parent, 0, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(CM_Get_Parent(&parent, 9999, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(CM_Get_Parent(nullptr, node, 0), CR_INVALID_POINTER);
}

}  // namespace
