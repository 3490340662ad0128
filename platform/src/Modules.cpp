// The table of built-in modules behind LoadLibrary, GetProcAddress and FreeLibrary.
#include "platform/Modules.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/Errors.h"
#include "platform/Hid.h"
#include "text/FileNameText.h"

namespace platform::modules {
namespace {

// One module name's record. Its address is the HMODULE, so records live as long as the
// process: a handle a caller still holds never points at freed memory.
struct Module {
    std::string name;  // upper case
    std::vector<Export> exports;
    bool present = true;
    int loads = 0;
};

struct Table {
    std::mutex mutex;         // guards the records' contents
    std::list<Module> items;  // never shrinks: see Module
};

std::vector<Export> hidExports() {
    return {
        {"HidD_GetHidGuid", exportOf(&HidD_GetHidGuid)},
        {"HidD_GetAttributes", exportOf(&HidD_GetAttributes)},
        {"HidD_GetManufacturerString", exportOf(&HidD_GetManufacturerString)},
        {"HidD_GetProductString", exportOf(&HidD_GetProductString)},
        {"HidD_GetFeature", exportOf(&HidD_GetFeature)},
        {"HidD_SetFeature", exportOf(&HidD_SetFeature)},
        {"HidD_SetOutputReport", exportOf(&HidD_SetOutputReport)},
    };
}

std::string upper(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The name LoadLibrary looks for: the last path component, upper case, ".DLL" when it has no
// extension (a trailing dot means "no extension, add none").
std::string moduleKey(const std::string& fileName) {
    const auto slash = fileName.find_last_of("\\/");
    std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    if (!base.empty() && base.back() == '.')
        base.pop_back();
    else if (base.find('.') == std::string::npos)
        base += ".DLL";
    return upper(base);
}

Module* findLocked(Table& t, const std::string& key) {
    for (auto& m : t.items)
        if (m.name == key)
            return &m;
    return nullptr;
}

Module& addLocked(Table& t, const std::string& key, std::vector<Export> exports) {
    Module* m = findLocked(t, key);
    if (m == nullptr)
        m = &t.items.emplace_back();
    m->name = key;
    m->exports = std::move(exports);
    m->present = true;
    return *m;
}

void resetLocked(Table& t) {
    for (auto& m : t.items) {
        m.present = false;
        m.exports.clear();
        m.loads = 0;
    }
    addLocked(t, "HID.DLL", hidExports());
}

Table& table() {
    static Table* t = [] {
        auto* fresh = new Table;  // never destroyed: module handles may outlive static teardown
        resetLocked(*fresh);
        return fresh;
    }();
    return *t;
}

// The record behind a handle given out by LoadLibrary and not yet freed, or null.
Module* loadedLocked(Table& t, HMODULE module) {
    for (auto& m : t.items)
        if (static_cast<void*>(&m) == module)
            return m.loads > 0 ? &m : nullptr;
    return nullptr;
}

HMODULE load(const std::string& fileName) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Module* m = fileName.empty() ? nullptr : findLocked(t, moduleKey(fileName));
    if (m == nullptr || !m->present) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    ++m->loads;
    SetLastError(ERROR_SUCCESS);
    return m;
}

}  // namespace

void addModule(const std::string& name, std::vector<Export> exports) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    addLocked(t, moduleKey(name), std::move(exports));
}

bool removeModule(const std::string& name) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Module* m = findLocked(t, moduleKey(name));
    if (m == nullptr || !m->present)
        return false;
    m->present = false;
    return true;
}

bool removeExport(const std::string& module, const std::string& procName) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    Module* m = findLocked(t, moduleKey(module));
    if (m == nullptr)
        return false;
    const auto before = m->exports.size();
    m->exports.erase(std::remove_if(m->exports.begin(), m->exports.end(),
                                    [&](const Export& e) { return e.first == procName; }),
                     m->exports.end());
    return m->exports.size() != before;
}

int loadCount(const std::string& name) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const Module* m = findLocked(t, moduleKey(name));
    return m == nullptr ? 0 : m->loads;
}

void reset() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    resetLocked(t);
}

}  // namespace platform::modules

namespace modules = platform::modules;

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return modules::load(fileName);
}

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return modules::load(
        common::text::wideToName(fileName == nullptr ? std::wstring() : std::wstring(fileName)));
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    auto& t = modules::table();
    std::lock_guard lock(t.mutex);
    const modules::Module* m = modules::loadedLocked(t, module);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A value below 0x10000 is an ordinal, not a text: none are exported here.
    if (reinterpret_cast<std::uintptr_t>(procName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    for (const auto& [name, function] : m->exports) {
        if (name == procName) {  // export names are case-sensitive
            SetLastError(ERROR_SUCCESS);
            return function;
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    auto& t = modules::table();
    std::lock_guard lock(t.mutex);
    modules::Module* m = modules::loadedLocked(t, module);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --m->loads;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
