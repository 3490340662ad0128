// SetupAPI and the configuration manager over the substitute's device tree.
#include "platform/SetupApi.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

#include "WideText.h"
#include "platform/Errors.h"
#include "platform/Handles.h"
#include "platform/Registry.h"

namespace platform::devicetree {
namespace {

// The flag holds only what was done to this node itself. Unplugging a hub leaves the records below
// it unchanged, and presentLocked works out their absence by walking up.
struct NodeRecord {
    Node node;
    bool plugged = true;
};

// Interfaces name their node by id and are kept apart from the nodes. addInterface doesn't check
// the id, so a record may name a node the tree doesn't hold.
struct InterfaceRecord {
    GUID classGuid;
    std::wstring path;
    DEVINST node;
};

constexpr DEVINST kRoot = 1;

struct Tree {
    std::mutex mutex;  // guards everything below
    std::map<DEVINST, NodeRecord> nodes;
    std::vector<InterfaceRecord> interfaces;
    // Classes whose listing makeSet refuses; failClassListing keeps each class in here at most
    // once.
    std::vector<GUID> failingClasses;
    // Grows with each added node and goes back only on a reset, so ids aren't reused between two
    // resets, even for unplugged nodes.
    DEVINST next = kRoot;
    unsigned hostCount = 0;  // numbers the instance ids the builders make
};

// Call with the mutex held, or before the tree is shared. The root is put back at once, since
// addNode hangs parentless nodes on it. Ids start again at 2, so a DEVINST kept from before a
// reset may name a different node afterwards.
void resetLocked(Tree& t) {
    t.nodes.clear();
    t.interfaces.clear();
    t.failingClasses.clear();
    t.nodes[kRoot] = NodeRecord{Node{L"HTREE\\ROOT\\0", L"", L"", 0}, true};
    t.next = kRoot + 1;
    t.hostCount = 0;
}

// The static's initializer runs once, even when several threads arrive together, so callers find a
// tree that already has its root. The mutex isn't taken here: whoever calls must lock it before
// touching the tree.
Tree& tree() {
    static Tree* t = [] {
        auto* fresh = new Tree;  // never destroyed: handles may outlive static destruction
        resetLocked(*fresh);
        return fresh;
    }();
    return *t;
}

// A node is in the tree when it and every node above it are plugged.
bool presentLocked(const Tree& t, DEVINST node) {
    // The root's parent is 0, which ends the walk with success. The walk can't loop, because
    // addNode accepts as parent only a node that already exists. An argument of 0 skips the loop
    // and counts as present; withNode turns 0 away beforehand.
    while (node != 0) {
        const auto it = t.nodes.find(node);
        if (it == t.nodes.end() || !it->second.plugged)
            return false;
        node = it->second.node.parent;
    }
    return true;
}

// Four upper-case digits, padded with zeros: 0xA1 gives "00A1". The mask drops higher bits, so the
// text and its null fit the buffer whatever the value.
std::wstring hex4(unsigned value) {
    wchar_t text[8];
    std::swprintf(text, 8, L"%04X", value & 0xFFFF);
    return text;
}

std::wstring lower(std::wstring text) {
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// Registry-style text of a GUID, lower case as device paths carry it.
std::wstring guidTextLower(const GUID& g) {
    // The text takes 38 characters, braces and dashes included, plus the null.
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace

// Info sets made earlier are unaffected, as they hold copies of what they listed.
void reset() {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    resetLocked(t);
}

DEVINST root() {
    return kRoot;
}

// Takes the mutex itself, so it must not be called with the tree locked: the mutex isn't
// recursive.
DEVINST addNode(const Node& node) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    NodeRecord record{node, true};
    // A parent of 0 or an unknown one becomes the root, so no added node is left without a way up.
    // An unplugged parent is accepted, and the new node then stays absent until that parent is
    // plugged in again.
    if (record.node.parent == 0 || t.nodes.count(record.node.parent) == 0)
        record.node.parent = kRoot;
    const DEVINST id = t.next++;
    t.nodes[id] = std::move(record);
    return id;
}

void addInterface(const GUID& classGuid, const std::wstring& path, DEVINST node) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    t.interfaces.push_back({classGuid, path, node});
}

// Sets this node's own flag only: the node stays absent while something above it is unplugged.
// Unknown ids are ignored.
void plug(DEVINST node) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    if (const auto it = t.nodes.find(node); it != t.nodes.end())
        it->second.plugged = true;
}

// The record stays in the map, so plug can bring the node back with the same id and everything
// below it. The root can't be unplugged, as that would make the whole tree absent.
void unplug(DEVINST node) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    if (const auto it = t.nodes.find(node); it != t.nodes.end() && node != kRoot)
        it->second.plugged = false;
}

bool isPresent(DEVINST node) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    return presentLocked(t, node);
}

// Makes makeSet fail for this class until it is called again with false or the tree is reset. A
// listing of all classes doesn't look at this list.
void failClassListing(const GUID& classGuid, bool fail) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    auto& list = t.failingClasses;
    // The class is taken out first in either case, so repeated calls with true leave one entry and
    // a single false clears it.
    list.erase(std::remove(list.begin(), list.end(), classGuid), list.end());
    if (fail)
        list.push_back(classGuid);
}

// Adds two nodes, a PCI controller under the root and its root hub under the controller, and
// returns the hub, since that is what devices are attached to. The controller can be reached from
// it through CM_Get_Parent.
DEVINST addHostController(UsbHost host) {
    unsigned n = 0;
    {
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        // The number is drawn in its own short lock, because addNode below takes the same mutex
        // and would deadlock if it were still held. Numbers start at 1 after a reset and are
        // shared with addHub, which keeps the generated ids apart.
        n = ++t.hostCount;
    }
    // For the first controller after a reset n is 1, so the PCI id ends in "00A1" and the hub id
    // carries "2C1E".
    const bool xhci = host == UsbHost::Xhci;
    const std::wstring pciId = std::wstring(L"PCI\\VEN_8086&DEV_") + (xhci ? L"A36D" : L"1E2D") +
                               L"&SUBSYS_00000000&REV_04\\3&11583659&0&" + hex4(0xA0 + n);
    const DEVINST controller = addNode(
        {pciId, xhci ? L"usbxhci" : L"usbehci",
         xhci ? L"USB xHCI Compliant Host Controller" : L"USB Enhanced Host Controller", kRoot});
    const std::wstring hubId = std::wstring(L"USB\\") + (xhci ? L"ROOT_HUB30" : L"ROOT_HUB20") +
                               L"\\4&" + hex4(0x2C1D + n) + L"A0B1&0";
    return addNode({hubId, xhci ? L"USBHUB3" : L"usbhub", L"USB Root Hub", controller});
}

// Draws from the same counter as addHostController and, like it, lets go of the lock before
// addNode. With n = 2 the instance part reads "5&1F02C3D2&0&2".
DEVINST addHub(DEVINST parentHub) {
    unsigned n = 0;
    {
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        n = ++t.hostCount;
    }
    return addNode(
        {L"USB\\VID_05E3&PID_0610\\5&" + hex4(0x1F00 + n) + L"C3D2&0&" + std::to_wstring(n),
         L"usbhub", L"Generic USB Hub", parentHub});
}

// The ids become four hex digits each, so vendor 0x5E3 is written "VID_05E3". Nothing checks that
// the instance is unique: two devices given the same one get separate nodes with equal device ids.
DEVINST addUsbDevice(DEVINST hub, WORD vendorId, WORD productId, const std::wstring& instance,
                     const std::wstring& description, const std::wstring& service) {
    return addNode({L"USB\\VID_" + hex4(vendorId) + L"&PID_" + hex4(productId) + L"\\" + instance,
                    service, description, hub});
}

// Builds the device path from the node's id, registers it and returns it. An unknown device gives
// an empty string and registers nothing.
std::wstring addUsbInterface(DEVINST device, const GUID& classGuid) {
    std::wstring deviceId;
    {
        // The id is copied out under the lock, and the lock ends with this block because
        // addInterface takes it again.
        Tree& t = tree();
        std::lock_guard lock(t.mutex);
        const auto it = t.nodes.find(device);
        if (it == t.nodes.end())
            return {};
        deviceId = it->second.node.deviceId;
    }
    std::replace(deviceId.begin(), deviceId.end(), L'\\', L'#');
    const std::wstring path = lower(L"\\\\?\\" + deviceId + L"#" + guidTextLower(classGuid));
    addInterface(classGuid, path, device);
    return path;
}

}  // namespace platform::devicetree

namespace {

namespace tree = platform::devicetree;

// One listing: what the tree held when the set was made.
struct DeviceInfoSet final : platform::handles::Object {
    // Copied from the tree, so plugging, unplugging or a reset after the listing changes neither
    // the entries nor the present flag.
    struct Interface {
        GUID classGuid;
        std::wstring path;
        DEVINST node;
        bool present;
    };
    struct Device {
        std::wstring description;
        std::wstring service;
    };
    std::vector<Interface> interfaces;
    // Holds the nodes behind the listed interfaces, not the whole tree; an interface whose node
    // the tree didn't know has no entry here.
    std::map<DEVINST, Device> devices;
};

// Returns null and sets ERROR_INVALID_HANDLE when the handle isn't an info set. On success the
// last error is left alone, for the caller to set.
std::shared_ptr<DeviceInfoSet> setOf(HDEVINFO set) {
    auto found = platform::handles::getAs<DeviceInfoSet>(set);
    if (!found)
        SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

// Both character versions end here; they drop the enumerator and the window, so neither narrows
// the listing.
HDEVINFO makeSet(const GUID* classGuid, DWORD flags) {
    if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_FLAGS);  // only interface listings are served
        return INVALID_HANDLE_VALUE;
    }
    // With DIGCF_ALLCLASSES the GUID isn't used at all and may be null. The checks below test
    // allClasses before they dereference the pointer.
    const bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
    if (classGuid == nullptr && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    {
        // The tree stays locked for the whole copy, so the set shows a single moment of it. Calls
        // made inside must be the Locked ones.
        auto& t = tree::tree();
        std::lock_guard lock(t.mutex);
        if (!allClasses && std::find(t.failingClasses.begin(), t.failingClasses.end(),
                                     *classGuid) != t.failingClasses.end()) {
            SetLastError(ERROR_INVALID_DATA);
            return INVALID_HANDLE_VALUE;
        }
        for (const auto& i : t.interfaces) {
            if (!allClasses && i.classGuid != *classGuid)
                continue;
            // Without DIGCF_PRESENT absent interfaces are listed too, and the stored flag later
            // decides whether SPINT_ACTIVE is reported.
            const bool present = tree::presentLocked(t, i.node);
            if ((flags & DIGCF_PRESENT) != 0 && !present)
                continue;
            set->interfaces.push_back({i.classGuid, i.path, i.node, present});
            // A node with several interfaces gets one entry, written again with the same values.
            if (const auto node = t.nodes.find(i.node); node != t.nodes.end())
                set->devices[i.node] = {node->second.node.description, node->second.node.service};
        }
    }
    // An empty listing is still a success: the caller gets a valid set whose first enumeration
    // answers ERROR_NO_MORE_ITEMS.
    SetLastError(ERROR_SUCCESS);
    return platform::handles::add(std::move(set));
}

// The pointer points into the set's vector, so the caller must hold the set for as long as it uses
// the result.
const DeviceInfoSet::Interface* interfaceOf(const DeviceInfoSet& set,
                                            const SP_DEVICE_INTERFACE_DATA* data) {
    // Reserved holds the index plus one, as SetupDiEnumDeviceInterfaces stores it. A structure
    // that was zeroed but never filled is therefore refused instead of naming the first interface.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        data->Reserved == 0 || data->Reserved > set.interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set.interfaces[data->Reserved - 1];
}

bool fillDevice(const DeviceInfoSet::Interface& i, PSP_DEVINFO_DATA device) {
    // no
    if (device == nullptr)
        return true;
    // The device is an optional output, so null passes as success above; one that is given must
    // carry the right cbSize before anything is written to it.
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    device->ClassGuid = i.classGuid;
    device->DevInst = i.node;
    device->Reserved = i.node;
    return true;
}

// The two-call detail query: a first call without buffer learns the size.
template <typename Detail, typename Text>
BOOL interfaceDetail(Detail* detail, DWORD detailSize, PDWORD requiredSize, const Text& path) {
    using Unit = typename Text::value_type;
    // Counted from where the path starts, not from sizeof(Detail), which may include padding and
    // the placeholder array. A narrow path of 10 characters needs the offset plus 11 bytes.
    const DWORD required =
        static_cast<DWORD>(offsetof(Detail, DevicePath) + (path.size() + 1) * sizeof(Unit));
    // Written before any check can fail, so the caller learns the size from the failing first call
    // as well.
    if (requiredSize != nullptr)
        *requiredSize = required;
    if (detail == nullptr) {
        // No buffer with size 0 is the regular size query; no buffer with a claimed size is a
        // caller's mistake and gets a different error.
        SetLastError(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // cbSize is the fixed size of the structure, not of the buffer the caller allocated; that one
    // comes in detailSize.
    if (detail->cbSize != sizeof(Detail)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(Unit));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

template <typename Text>
BOOL propertyReply(const Text& text, PDWORD dataType, PBYTE buffer, DWORD bufferSize,
                   PDWORD requiredSize) {
    using Unit = typename Text::value_type;
    // In bytes with the null, so the wide version asks for sizeof(wchar_t) times as much as the
    // narrow one for the same ASCII text.
    const DWORD required = static_cast<DWORD>((text.size() + 1) * sizeof(Unit));
    if (requiredSize != nullptr)
        *requiredSize = required;
    if (dataType != nullptr)
        *dataType = REG_SZ;
    // Size and type are already stored here, so a call with a null buffer serves as the size
    // query. Nothing is copied in part: the buffer gets the whole text or stays untouched.
    if (buffer == nullptr || bufferSize < required) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), required);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

const std::wstring* deviceProperty(HDEVINFO handle, PSP_DEVINFO_DATA device, DWORD property,
                                   std::shared_ptr<DeviceInfoSet>& keep) {
    // The returned text lives inside the set. Handing the set out through keep holds it alive for
    // the caller even if another thread closes the handle meanwhile.
    keep = setOf(handle);
    if (!keep)
        return nullptr;
    if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Looked up by DevInst alone, in the set's copy and not in the live tree, so a device
    // unplugged since the listing still answers.
    const auto it = keep->devices.find(device->DevInst);
    if (it == keep->devices.end()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return nullptr;
    }
    const std::wstring* text = nullptr;
    if (property == SPDRP_DEVICEDESC)
        text = &it->second.description;
    else if (property == SPDRP_SERVICE)
        text = &it->second.service;
    else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (text->empty()) {
        SetLastError(ERROR_INVALID_DATA);  // Windows' answer for a property the device lacks
        return nullptr;
    }
    return text;
}

// Runs body on the present node, with the tree locked.
template <typename Body>
CONFIGRET withNode(DEVINST node, ULONG flags, Body body) {
    // The flags are judged before the node, so a call wrong in both gets CR_INVALID_FLAG.
    if (flags != 0)
        return CR_INVALID_FLAG;
    if (node == 0)
        return CR_INVALID_DEVNODE;
    auto& t = tree::tree();
    std::lock_guard lock(t.mutex);
    // An unplugged node, or one below an unplugged hub, gets the same answer as an id that never
    // existed.
    if (!tree::presentLocked(t, node))
        return CR_NO_SUCH_DEVNODE;
    // The lookup can't fail, as presentLocked has just found the node under the same lock. The
    // body must not call anything that locks the tree, such as isPresent or addNode.
    return body(t, t.nodes.at(node).node);
}

// The detail query of either character set; pathOf gives the path in the caller's characters.
template <typename Detail, typename PathOf>
BOOL interfaceDetailOf(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data, Detail* detail,
                       DWORD detailSize, PDWORD requiredSize, PSP_DEVINFO_DATA device,
                       PathOf pathOf) {
    const auto set = setOf(handle);
    if (!set)
        return FALSE;
    // Points into the set, which the local shared_ptr holds until the return.
    const auto* i = interfaceOf(*set, data);
    // The device is filled before the buffer is looked at, so a mere size query already delivers
    // it. Whichever helper fails has set the last error.
    if (i == nullptr || !fillDevice(*i, device))
        return FALSE;
    return interfaceDetail(detail, detailSize, requiredSize, pathOf(i->path));
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR, HWND, DWORD flags) {
    return makeSet(classGuid, flags);
}

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR, HWND, DWORD flags) {
    return makeSet(classGuid, flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device, const GUID* classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data) {
    const auto set = setOf(handle);
    if (!set)
        return FALSE;
    if (classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // Counts matching interfaces only. With classes A, B, A and memberIndex 1 for class A, the
    // first entry is number 0, B is skipped, and the third entry answers.
    DWORD seen = 0;
    for (std::size_t k = 0; k < set->interfaces.size(); ++k) {
        const auto& i = set->interfaces[k];
        if (i.classGuid != *classGuid || (device != nullptr && device->DevInst != i.node))
            continue;
        if (seen++ != memberIndex)
            continue;
        data->InterfaceClassGuid = i.classGuid;
        data->Flags = i.present ? SPINT_ACTIVE : 0;
        // The position in the whole set plus one, not memberIndex: in a set A, B, A the second A
        // stores 3. interfaceOf turns it back.
        data->Reserved = k + 1;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // Marks the regular end: callers raise memberIndex from 0 until this error appears.
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device) {
    return interfaceDetailOf(handle, data, detail, detailSize, requiredSize, device,
                             [](const auto& path) { return platform::detail::narrow(path); });
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA device) {
    // The explicit return type hands the stored path on by reference; without it the lambda would
    // return a copy.
    return interfaceDetailOf(handle, data, detail, detailSize, requiredSize, device,
                             [](const auto& path) -> const auto& { return path; });
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA device, DWORD property,
                                       PDWORD dataType, PBYTE buffer, DWORD bufferSize,
                                       PDWORD requiredSize) {
    // Must stay in scope until the reply is written, since text points into the set it holds.
    std::shared_ptr<DeviceInfoSet> keep;
    const std::wstring* text = deviceProperty(handle, device, property, keep);
    if (text == nullptr)
        return FALSE;
    return propertyReply(platform::detail::narrow(*text), dataType, buffer, bufferSize,
                         requiredSize);
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA device, DWORD property,
                                       PDWORD dataType, PBYTE buffer, DWORD bufferSize,
                                       PDWORD requiredSize) {
    std::shared_ptr<DeviceInfoSet> keep;
    const std::wstring* text = deviceProperty(handle, device, property, keep);
    if (text == nullptr)
        return FALSE;
    return propertyReply(*text, dataType, buffer, bufferSize, requiredSize);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    // Checked first, so that a handle of another kind is refused and not closed by mistake.
    if (!setOf(handle))
        return FALSE;
    return CloseHandle(handle);
}

CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST child, ULONG flags) {
    if (parent == nullptr)
        return CR_INVALID_POINTER;
    *parent = 0;
    return withNode(child, flags, [&](auto&, const tree::Node& node) {
        // The root has no parent. The output was set to 0 before the query, so this failure, like
        // those of withNode, leaves 0 behind.
        if (node.parent == 0)
            return CR_NO_SUCH_DEVNODE;
        *parent = node.parent;
        return CR_SUCCESS;
    });
}

CONFIGRET CM_Get_Child(PDEVINST child, DEVINST parent, ULONG flags) {
    if (child == nullptr)
        return CR_INVALID_POINTER;
    *child = 0;
    return withNode(parent, flags, [&](auto& t, const tree::Node&) {
        // The map runs in id order and ids grow, so this finds the child that was added first
        // among those still plugged. Absent children are passed over.
        for (const auto& [id, record] : t.nodes)
            if (record.node.parent == parent && tree::presentLocked(t, id)) {
                *child = id;
                return CR_SUCCESS;
            }
        return CR_NO_SUCH_DEVNODE;
    });
}

// The length is that of the narrow text without its null, so a caller who wants a terminated id
// must allocate one more.
CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST node, ULONG flags) {
    if (length == nullptr)
        return CR_INVALID_POINTER;
    *length = 0;
    return withNode(node, flags, [&](auto&, const tree::Node& n) {
        *length = static_cast<ULONG>(platform::detail::narrow(n.deviceId).size());
        return CR_SUCCESS;
    });
}

CONFIGRET CM_Get_Device_IDA(DEVINST node, LPSTR buffer, ULONG bufferLength, ULONG flags) {
    if (buffer == nullptr)
        return CR_INVALID_POINTER;
    return withNode(node, flags, [&](auto&, const tree::Node& n) {
        const std::string id = platform::detail::narrow(n.deviceId);
        // For an id of 10 characters a length of 9 fails, 10 copies the id without a null, and 11
        // adds the null.
        if (bufferLength < id.size())
            return CR_BUFFER_SMALL;
        // As on Windows, an id that fills the buffer exactly comes back without its null.
        std::memcpy(buffer, id.data(), id.size());
        if (bufferLength > id.size())
            buffer[id.size()] = '\0';
        return CR_SUCCESS;
    });
}

CONFIGRET CM_Get_DevNode_Registry_PropertyA(DEVINST node, ULONG property, PULONG dataType,
                                            PVOID buffer, PULONG length, ULONG flags) {
    // length is both input and output. A null buffer is allowed only with a length of 0, which is
    // how the size is asked for.
    if (length == nullptr || (buffer == nullptr && *length != 0))
        return CR_INVALID_POINTER;
    if (property != CM_DRP_SERVICE && property != CM_DRP_DEVICEDESC)
        return CR_INVALID_PROPERTY;
    return withNode(node, flags, [&](auto&, const tree::Node& n) {
        const std::string text =
            platform::detail::narrow(property == CM_DRP_SERVICE ? n.service : n.description);
        // Reported before length is touched, so for a missing value it keeps what the caller
        // passed in.
        if (text.empty())
            return CR_NO_SUCH_VALUE;
        const auto needed = static_cast<ULONG>(text.size() + 1);
        if (dataType != nullptr)
            *dataType = REG_SZ;
        // needed is at least 2 here, so a length of 0 always ends in this branch and the copy
        // below never sees the null buffer. For "usbhub" the caller is told 7.
        if (*length < needed) {
            *length = needed;
            return CR_BUFFER_SMALL;
        }
        std::memcpy(buffer, text.c_str(), needed);
        *length = needed;
        return CR_SUCCESS;
    });
}
