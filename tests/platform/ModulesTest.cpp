// Run-time loading of the HID library and its calls over HID devices in the device tree.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Case tables print by their names, in test listings too.
template <typename Case, typename = decltype(std::declval<Case>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    // Only types with a name member reach this operator, because the default template argument is
    // ill-formed for others.
    return os << c.name;
}

using platform::devices::Request;

// Spelled exactly as the lookups need them, since export names are compared with their case.
const char* const kHidExports[] = {
    "HidD_GetHidGuid", "HidD_GetManufacturerString", "HidD_GetProductString", "HidD_GetFeature",
    "HidD_SetFeature", "HidD_GetAttributes",         "HidD_SetOutputReport",
};

using GetHidGuidFn = void(WINAPI*)(LPGUID);
using GetAttributesFn = BOOLEAN(WINAPI*)(HANDLE, PHIDD_ATTRIBUTES);
using ReportFn = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);

// The reset brings back modules and exports that a test removed and drops those it added, so the
// tests can run in any order.
class ModulesTest : public ::testing::Test {
protected:
    void SetUp() override { platform::modules::reset(); }
    void TearDown() override { platform::modules::reset(); }
};

TEST_F(ModulesTest, HidLibraryLoadsWithItsSevenExports) {
    HMODULE hid = LoadLibraryA("HID.DLL");
    ASSERT_NE(hid, nullptr);
    for (const char* name : kHidExports)
        EXPECT_NE(GetProcAddress(hid, name), nullptr) << name;
    EXPECT_EQ(GetProcAddress(hid, "HidD_GetPreparsedData"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(hid, "hidd_gethidguid"), nullptr);  // names are case-sensitive
    // A small integer in place of a name pointer asks for an export by ordinal. Ordinals are not
    // found, even one as low as 3 in a library with seven exports.
    EXPECT_EQ(GetProcAddress(hid, reinterpret_cast<LPCSTR>(std::uintptr_t{3})), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(hid));
}

TEST_F(ModulesTest, ExportsAreTheLibrarysFunctions) {
    HMODULE hid = LoadLibraryA("HID.DLL");
    ASSERT_NE(hid, nullptr);
    auto getGuid = reinterpret_cast<GetHidGuidFn>(GetProcAddress(hid, "HidD_GetHidGuid"));
    ASSERT_NE(getGuid, nullptr);
    GUID guid{};
    getGuid(&guid);
    // {4D1E55B2-F16F-11CF-88CB-001111000030}
    const GUID expected = {
        0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    EXPECT_EQ(guid, expected);
    // The looked-up address equals the directly linked function, so both ways of calling reach the
    // same code. The cast also ties the alias to the real signature.
    EXPECT_EQ(reinterpret_cast<GetAttributesFn>(GetProcAddress(hid, "HidD_GetAttributes")),
              &HidD_GetAttributes);
    EXPECT_TRUE(FreeLibrary(hid));
}

struct NameCase {
    const char* name;
    const char* fileName;
    bool loads;
};

class ModuleNameTest : public ModulesTest, public ::testing::WithParamInterface<NameCase> {};

// A name that loads must lead to the one HID module, however it is written. That is why the count
// is asked for under a fixed name and not the one used for loading.
TEST_P(ModuleNameTest, FindsTheModuleByFileName) {
    const NameCase& c = GetParam();
    HMODULE module = LoadLibraryA(c.fileName);
    if (!c.loads) {
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        return;
    }
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(platform::modules::loadCount("HID.DLL"), 1);
    EXPECT_TRUE(FreeLibrary(module));
}

// The directory part and letter case are ignored, and a name without a dot gets the extension
// added. "hid." ends in a dot, so it stays without extension and matches nothing. An empty name
// counts as a module that is not found.
const NameCase kNameCases[] = {
    {"UpperCase", "HID.DLL", true},
    {"LowerCase", "hid.dll", true},
    {"NoExtension", "hid", true},
    {"WithDirectory", "C:\\Windows\\System32\\hid.dll", true},
    {"TrailingDotMeansNoExtension", "hid.", false},
    {"OtherLibrary", "setupapi.dll", false},
    {"Empty", "", false},
};

INSTANTIATE_TEST_SUITE_P(Names, ModuleNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a null pointer is a parameter error; the empty string in the table above gives
// ERROR_MOD_NOT_FOUND.
TEST_F(ModulesTest, EmptyNameIsAParameterError) {
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ModulesTest, RemovedExportIsNotFoundOthersStay) {
    HMODULE hid = LoadLibraryA("HID.DLL");
    ASSERT_NE(hid, nullptr);
    EXPECT_TRUE(platform::modules::removeExport("HID.DLL", "HidD_GetFeature"));
    // The second removal reports FALSE because the export is already gone.
    EXPECT_FALSE(platform::modules::removeExport("HID.DLL", "HidD_GetFeature"));
    // The handle was loaded before the removal, so lookups go to the current exports and not to a
    // copy made at load time.
    EXPECT_EQ(GetProcAddress(hid, "HidD_GetFeature"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(hid, "HidD_SetFeature"), nullptr);
    EXPECT_TRUE(FreeLibrary(hid));

    // The reset puts the removed export back, which a fresh load then shows.
    platform::modules::reset();
    hid = LoadLibraryA("HID.DLL");
    EXPECT_NE(GetProcAddress(hid, "HidD_GetFeature"), nullptr);
    EXPECT_TRUE(FreeLibrary(hid));
}

// Removing a module blocks new loads only. A handle from before the removal keeps its exports and
// can still be freed.
TEST_F(ModulesTest, RemovedModuleDoesNotLoadButLoadedHandlesStillWork) {
    HMODULE held = LoadLibraryA("HID.DLL");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(platform::modules::removeModule("hid.dll"));
    EXPECT_FALSE(platform::modules::removeModule("HID.DLL"));
    // Cleared so that the error checked below must come from the failed load.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryA("HID.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(GetProcAddress(held, "HidD_GetAttributes"), nullptr);
    EXPECT_TRUE(FreeLibrary(held));

    platform::modules::reset();
    EXPECT_NE(LoadLibraryW(L"HID.DLL"), nullptr);
}

// Loads are counted per module and not per handle value, so the handle lives until the last
// matching free.
TEST_F(ModulesTest, FreeLibraryBalancesLoads) {
    HMODULE first = LoadLibraryA("HID.DLL");
    HMODULE second = LoadLibraryW(L"hid.dll");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);  // one module, counted twice
    EXPECT_EQ(platform::modules::loadCount("HID.DLL"), 2);
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_NE(GetProcAddress(second, "HidD_GetHidGuid"), nullptr);  // still loaded once
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(platform::modules::loadCount("HID.DLL"), 0);
    // Once freed as often as loaded the handle is dead: no lookups, no further frees.
    EXPECT_EQ(GetProcAddress(first, "HidD_GetHidGuid"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The refused free has not pushed the count below zero.
    EXPECT_EQ(platform::modules::loadCount("HID.DLL"), 0);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

// The calling convention has to match the function type that the test casts the found address to.
int WINAPI answer() {
    return 42;
}

TEST_F(ModulesTest, TestsMayAddModules) {
    // Registered with its extension and in lower case, then loaded as "EXTRA": added modules
    // follow the same name rules as the HID library.
    platform::modules::addModule("extra.dll", {{"Answer", platform::modules::exportOf(&answer)}});
    HMODULE extra = LoadLibraryA("EXTRA");
    ASSERT_NE(extra, nullptr);
    FARPROC found = GetProcAddress(extra, "Answer");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(reinterpret_cast<int(WINAPI*)()>(found)(), 42);
    EXPECT_TRUE(FreeLibrary(extra));
    platform::modules::reset();
    EXPECT_EQ(LoadLibraryA("EXTRA.DLL"), nullptr);
}

// A HID device that keeps its feature report and takes output reports; no input reports.
class FeatureDevice final : public platform::hid::DeviceEndpoint {
public:
    explicit FeatureDevice(const platform::hid::Attributes& a)
        : DeviceEndpoint(a, L"Maker", L"Bridge") {}
    // Byte 0 is the report id, 0x05, and the rest is payload. The id is stored with the report, so
    // it is also part of what a caller gets back.
    std::vector<BYTE> feature{0x05, 0x11, 0x22, 0x33};
    std::vector<BYTE> lastOutput;  // read by the test after its call returned

protected:
    // The caller's buffer arrives as input with the wanted report id in its first byte. The empty
    // check must come first, because the second condition reads that byte.
    void getFeature(const std::shared_ptr<Request>& request) override {
        if (request->input().empty() || request->input()[0] != feature[0])
            request->complete(ERROR_INVALID_PARAMETER);  // unknown report id
        else
            request->reply(feature);
    }
    // Replaces the stored report as a whole, its id included, so a later getFeature compares
    // against the id set here.
    void setFeature(const std::shared_ptr<Request>& request) override {
        feature = request->input();
        request->complete(ERROR_SUCCESS, static_cast<DWORD>(request->input().size()));
    }
    // Keeps the bytes just as they came, with the report id in front, and reports them all as
    // taken.
    void setOutputReport(const std::shared_ptr<Request>& request) override {
        lastOutput = request->input();
        request->complete(ERROR_SUCCESS, static_cast<DWORD>(request->input().size()));
    }
};

// HID devices in the tree, found as the product finds them: the class GUID from the library,
// the class listed through SetupAPI, each path opened and asked for its attributes.
class HidDevicesTest : public ::testing::Test {
protected:
    // The handle count is taken after the resets, so it describes the state the test body starts
    // from.
    void SetUp() override {
        platform::modules::reset();
        platform::devicetree::reset();
        platform::devices::reset();
        handlesBefore_ = platform::handles::openCount();
    }
    // The count is checked before the resets run, so it shows what the test itself left open.
    void TearDown() override {
        EXPECT_EQ(platform::handles::openCount(), handlesBefore_);
        platform::devices::reset();
        platform::devicetree::reset();
        platform::modules::reset();
    }

    // Owns its path, so it stays valid after the device information set is destroyed.
    struct Found {
        std::wstring path;
        HIDD_ATTRIBUTES attributes;
    };

    // Walks the whole chain: class GUID, device set, interface by index, path, open handle,
    // attributes. It closes each handle and destroys the set, so repeated calls leave the handle
    // count unchanged.
    static std::vector<Found> listHidDevices() {
        std::vector<Found> out;
        GUID hidClass{};
        HidD_GetHidGuid(&hidClass);
        HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        SP_DEVICE_INTERFACE_DATA data{};
        // SetupAPI uses cbSize to recognise the structure version, so it is set before the first
        // call.
        data.cbSize = sizeof data;
        // The index goes up until the call returns FALSE, which ends the list.
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, i, &data); ++i) {
            DWORD required = 0;
            // This first call only asks for the size. It has no buffer to fill, so its return
            // value is not checked.
            SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
            std::vector<BYTE> buffer(required);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
            // Holds the size of the fixed structure, not of the buffer, which is larger because
            // the path follows in it.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            EXPECT_TRUE(
                SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
            HANDLE device =
                CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(device, INVALID_HANDLE_VALUE);
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof attributes;
            EXPECT_TRUE(HidD_GetAttributes(device, &attributes));
            CloseHandle(device);
            // The path is copied into a string here, since the buffer behind detail ends with this
            // pass.
            out.push_back({detail->DevicePath, attributes});
        }
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return out;
    }

    // Opens without FILE_FLAG_OVERLAPPED by default, so HID calls on the handle finish before they
    // return.
    static HANDLE open(const std::wstring& path, DWORD flags = 0) {
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    }

    std::size_t handlesBefore_ = 0;
};

TEST_F(HidDevicesTest, ListedDevicesGiveTheirAttributes) {
    const auto other = platform::hid::addDevice(
        std::make_shared<FeatureDevice>(platform::hid::Attributes{0x046D, 0xC077, 0x7200}));
    const auto bridge = platform::hid::addDevice(
        std::make_shared<FeatureDevice>(platform::hid::Attributes{0x1B67, 0x0013, 0x0102}));

    // The devices are listed in the order they were added, which the index checks below rely on.
    const auto found = listHidDevices();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, other.path);
    EXPECT_EQ(found[0].attributes.VendorID, 0x046D);
    EXPECT_EQ(found[0].attributes.ProductID, 0xC077);
    EXPECT_EQ(found[0].attributes.VersionNumber, 0x7200);
    // The vendor and product ids appear in the path as four lower-case hex digits, and the path
    // ends in the HID class GUID.
    EXPECT_EQ(found[1].path,
              L"\\\\?\\hid#vid_1b67&pid_0013#7&2f1e3d4c&0&0001#"
              L"{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_EQ(found[1].attributes.Size, sizeof(HIDD_ATTRIBUTES));
    EXPECT_EQ(found[1].attributes.VendorID, 0x1B67);
    EXPECT_EQ(found[1].attributes.ProductID, 0x0013);
    EXPECT_EQ(found[1].attributes.VersionNumber, 0x0102);

    // Unplugged, it is no longer listed as present.
    platform::devicetree::unplug(other.node);
    const auto remaining = listHidDevices();
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining[0].attributes.ProductID, 0x0013);
}

TEST_F(HidDevicesTest, AttributesOnAnOverlappedHandle) {
    const auto added = platform::hid::addDevice(
        std::make_shared<FeatureDevice>(platform::hid::Attributes{0x1B67, 0x0013, 0x0001}));
    HANDLE device = open(added.path, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES attributes{};
    // Size was left at 0 here, and the call still succeeds and fills in the attributes.
    EXPECT_TRUE(HidD_GetAttributes(device, &attributes));
    EXPECT_EQ(attributes.ProductID, 0x0013);
    EXPECT_FALSE(HidD_GetAttributes(device, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(device);
}

// A device that is no HID device does not answer the class driver's controls.
TEST_F(HidDevicesTest, NonHidEndpointHasNoAttributes) {
    const std::wstring path =
        L"\\\\?\\usb#vid_1b67&pid_e2a5#1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}";
    // The base class is registered as it is, so its own handling of an I/O control answers the
    // request.
    platform::devices::registerEndpoint(path, std::make_shared<platform::devices::Endpoint>());
    HANDLE device = open(path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES attributes{};
    EXPECT_FALSE(HidD_GetAttributes(device, &attributes));
    // The open works, and only the HID control fails, which lets a caller tell a device of another
    // kind from a missing one.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(device);
    EXPECT_FALSE(HidD_GetAttributes(INVALID_HANDLE_VALUE, &attributes));
}

TEST_F(HidDevicesTest, FeatureOutputAndStringCallsReachTheDevice) {
    auto endpoint = std::make_shared<FeatureDevice>(platform::hid::Attributes{0x1B67, 0x0013, 1});
    const auto added = platform::hid::addDevice(endpoint);
    HANDLE device = open(added.path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);

    // Only the report id is set; the other three bytes are overwritten by the device's report.
    BYTE report[4] = {0x05, 0, 0, 0};
    EXPECT_TRUE(HidD_GetFeature(device, report, sizeof report));
    EXPECT_EQ(std::vector<BYTE>(report, report + 4), (std::vector<BYTE>{0x05, 0x11, 0x22, 0x33}));
    // The device keeps one report, with id 0x05, so id 0x07 is refused by its getFeature.
    BYTE wrongId[4] = {0x07, 0, 0, 0};
    EXPECT_FALSE(HidD_GetFeature(device, wrongId, sizeof wrongId));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    BYTE newFeature[4] = {0x05, 0xAA, 0xBB, 0xCC};
    EXPECT_TRUE(HidD_SetFeature(device, newFeature, sizeof newFeature));
    // The handle is synchronous, so the endpoint has finished with its fields when the call
    // returns and the test may read them directly.
    EXPECT_EQ(endpoint->feature, (std::vector<BYTE>{0x05, 0xAA, 0xBB, 0xCC}));
    BYTE output[3] = {0x00, 0x01, 0x02};
    EXPECT_TRUE(HidD_SetOutputReport(device, output, sizeof output));
    EXPECT_EQ(endpoint->lastOutput, (std::vector<BYTE>{0x00, 0x01, 0x02}));
    // A null report with a length is refused as a parameter error.
    EXPECT_FALSE(HidD_SetOutputReport(device, nullptr, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    WCHAR text[16] = {};
    // The size is in bytes, not characters: 16 units make 32 bytes.
    EXPECT_TRUE(HidD_GetManufacturerString(device, text, sizeof text));
    EXPECT_EQ(std::wstring(text), L"Maker");
    EXPECT_TRUE(HidD_GetProductString(device, text, sizeof text));
    EXPECT_EQ(std::wstring(text), L"Bridge");
    // "Bridge" takes 7 units with its null, and only 3 are offered.
    EXPECT_FALSE(HidD_GetProductString(device, text, 3 * sizeof(WCHAR)));  // no room for the null
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(device);
}

// The plain class overrides no report handler and was given no strings, so the calls must fail
// with an error and not leave the caller waiting.
TEST_F(HidDevicesTest, DeviceWithoutFeaturesFailsCleanly) {
    const auto added = platform::hid::addDevice(std::make_shared<platform::hid::DeviceEndpoint>(
        platform::hid::Attributes{0x1B67, 0x0013, 1}));
    HANDLE device = open(added.path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    BYTE report[8] = {};
    EXPECT_FALSE(HidD_GetFeature(device, report, sizeof report));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(HidD_SetFeature(device, report, sizeof report));
    WCHAR text[16] = {};
    EXPECT_FALSE(HidD_GetManufacturerString(device, text, sizeof text));
    CloseHandle(device);
}

}  // namespace
