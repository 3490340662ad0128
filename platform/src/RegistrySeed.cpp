// Registry seed files: JSON that preloads the in-memory registry.
//
// Format. The top-level object maps a root to its keys; a root is "HKEY_CURRENT_USER" (or
// "HKCU") or "HKEY_LOCAL_MACHINE" (or "HKLM"). Each root maps key paths, "\"-separated and
// relative to the root, to an object of values; an empty object just creates the key (and
// every key on a path is created with it). As in the Windows registry, a path holds at most
// 512 names of at most 255 characters each; a seed with a longer one is refused whole. Each
// value is either
//   - a string: REG_SZ;
//   - an integer from 0 to 4294967295: REG_DWORD;
//   - an object {"type": <type name>, "data": <data>}, where the type name is one of
//     REG_SZ, REG_EXPAND_SZ, REG_LINK (data: string), REG_MULTI_SZ (data: array of strings),
//     REG_DWORD, REG_DWORD_BIG_ENDIAN (data: integer 0..4294967295), REG_QWORD (data: integer,
//     a negative one stored as its two's complement), REG_BINARY, REG_NONE (data: hexadecimal
//     text, two digits per byte, blanks and commas ignored, e.g. "00 1f ff");
//   - an object {"type": <type name or number>, "hex": <hexadecimal text>}: any type with its
//     data bytes exactly as given (no terminating null added), as the registry's store on disk
//     keeps a value that has no plainer form.
// The value name "" is the key's default value. String data is stored UTF-16LE with its
// terminating null (REG_MULTI_SZ with the extra null). jsoncpp keeps object members in name
// order, so the values of one key are created in name order, not file order.
//
// {
//   "HKEY_LOCAL_MACHINE": {
//     "Software\\Tarvik": {},
//     "Software\\Tarvik\\Orlenda": {
//       "LogToDebugView": 1,
//       "Title": "reader bench",
//       "Search": {"type": "REG_MULTI_SZ", "data": ["first", "second"]},
//       "Blob": {"type": "REG_BINARY", "data": "de ad be ef"}
//     }
//   }
// }
#include <json/json.h>

#include <cctype>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "RegistryTree.h"
#include "WideText.h"

namespace platform::registry::detail {
namespace {

[[noreturn]] void fail(const std::string& source, const std::string& where,
                       const std::string& what) {
    throw std::runtime_error("registry seed " + source + ": " + where + ": " + what);
}

std::vector<BYTE> utf16WithNull(const std::vector<std::string>& strings, bool extraNull) {
    std::vector<BYTE> bytes;
    auto put = [&bytes](wchar_t unit) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>((unit >> 8) & 0xFF));
    };
    for (const std::string& s : strings) {
        for (wchar_t unit : platform::detail::widen(s))
            put(unit);
        put(L'\0');
    }
    if (extraNull)
        put(L'\0');
    return bytes;
}

std::vector<BYTE> littleEndian(std::uint64_t value, int bytes) {
    std::vector<BYTE> out;
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<BYTE>(value >> (8 * i)));
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<DWORD> typeCode(const std::string& name) {
    static const std::pair<const char*, DWORD> kTypes[] = {
        {"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
        {"REG_DWORD", REG_DWORD},         {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
        {"REG_LINK", REG_LINK},           {"REG_MULTI_SZ", REG_MULTI_SZ},
        {"REG_QWORD", REG_QWORD},
    };
    for (const auto& [typeName, code] : kTypes)
        if (name == typeName)
            return code;
    return std::nullopt;
}

struct ValueReader {
    const std::string& source;
    std::string where;

    std::string text(const Json::Value& data) const {
        if (!data.isString())
            fail(source, where, "data must be a string");
        return data.asString();
    }

    std::uint32_t dword(const Json::Value& data) const {
        if (!data.isIntegral() || (data.isInt64() && data.asInt64() < 0) ||
            data.asUInt64() > std::numeric_limits<std::uint32_t>::max())
            fail(source, where, "data must be an integer from 0 to 4294967295");
        return static_cast<std::uint32_t>(data.asUInt64());
    }

    std::uint64_t qword(const Json::Value& data) const {
        if (!data.isIntegral())
            fail(source, where, "data must be an integer");
        if (data.isUInt64())
            return data.asUInt64();
        return static_cast<std::uint64_t>(data.asInt64());
    }

    std::vector<BYTE> hex(const Json::Value& data) const {
        const std::string digits = text(data);
        std::vector<BYTE> bytes;
        int high = -1;
        for (char c : digits) {
            if (c == ' ' || c == ',' || c == '\t')
                continue;
            const int d = hexDigit(c);
            if (d < 0)
                fail(source, where, "data must be hexadecimal digits");
            if (high < 0) {
                high = d;
            } else {
                bytes.push_back(static_cast<BYTE>(high * 16 + d));
                high = -1;
            }
        }
        if (high >= 0)
            fail(source, where, "hexadecimal data needs two digits per byte");
        return bytes;
    }

    // {"type": <name or number>, "hex": <bytes>}: the data exactly as stored.
    Value raw(const std::wstring& name, const Json::Value& spec) const {
        const Json::Value& type = spec["type"];
        DWORD code = REG_NONE;
        if (type.isString()) {
            const auto known = typeCode(type.asString());
            if (!known)
                fail(source, where, "unknown type \"" + type.asString() + "\"");
            code = *known;
        } else {
            code = dword(type);
        }
        return Value{name, code, hex(spec["hex"])};
    }

    Value typed(const std::wstring& name, const Json::Value& spec) const {
        if (spec.isMember("hex") && spec.isMember("type") && !spec.isMember("data"))
            return raw(name, spec);
        if (!spec.isMember("type") || !spec["type"].isString() || !spec.isMember("data"))
            fail(source, where, "a typed value needs \"type\" and \"data\"");
        const std::string type = spec["type"].asString();
        const Json::Value& data = spec["data"];
        if (type == "REG_SZ" || type == "REG_EXPAND_SZ" || type == "REG_LINK") {
            const DWORD code = type == "REG_SZ"          ? REG_SZ
                               : type == "REG_EXPAND_SZ" ? REG_EXPAND_SZ
                                                         : REG_LINK;
            return Value{name, code, utf16WithNull({text(data)}, false)};
        }
        if (type == "REG_MULTI_SZ") {
            if (!data.isArray())
                fail(source, where, "REG_MULTI_SZ data must be an array of strings");
            std::vector<std::string> strings;
            for (const Json::Value& s : data)
                strings.push_back(text(s));
            return Value{name, REG_MULTI_SZ, utf16WithNull(strings, true)};
        }
        if (type == "REG_DWORD")
            return Value{name, REG_DWORD, littleEndian(dword(data), 4)};
        if (type == "REG_DWORD_BIG_ENDIAN") {
            const std::uint32_t v = dword(data);
            return Value{name,
                         REG_DWORD_BIG_ENDIAN,
                         {static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16),
                          static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)}};
        }
        if (type == "REG_QWORD")
            return Value{name, REG_QWORD, littleEndian(qword(data), 8)};
        if (type == "REG_BINARY")
            return Value{name, REG_BINARY, hex(data)};
        if (type == "REG_NONE")
            return Value{name, REG_NONE, hex(data)};
        fail(source, where, "unknown type \"" + type + "\"");
    }

    Value read(const std::wstring& name, const Json::Value& spec) const {
        if (spec.isString())
            return Value{name, REG_SZ, utf16WithNull({spec.asString()}, false)};
        if (spec.isIntegral())
            return Value{name, REG_DWORD, littleEndian(dword(spec), 4)};
        if (spec.isObject())
            return typed(name, spec);
        fail(source, where, "a value is a string, an integer or {\"type\", \"data\"}");
    }
};

// What the Windows registry itself refuses: a tree deeper than 512 levels, a key name longer
// than 255 characters.
constexpr std::size_t kRegistryMaxDepth = 512;
constexpr std::size_t kRegistryMaxNameChars = 255;

// The start of a key path for a message: a refused path may be tens of kilobytes long.
std::string shortened(const std::string& path) {
    constexpr std::size_t kShown = 60;
    return path.size() <= kShown ? path : path.substr(0, kShown) + "...";
}

void checkKeyPath(const std::string& source, const std::string& rootName, const std::string& path,
                  const std::vector<std::wstring>& pieces) {
    const std::string where = rootName + "\\" + shortened(path);
    if (pieces.size() > kRegistryMaxDepth)
        fail(source, where,
             "key path is " + std::to_string(pieces.size()) +
                 " levels deep; the registry holds at most " + std::to_string(kRegistryMaxDepth));
    for (const std::wstring& piece : pieces) {
        if (piece.size() > kRegistryMaxNameChars)
            fail(source, where,
                 "key name of " + std::to_string(piece.size()) +
                     " characters; the registry allows at most " +
                     std::to_string(kRegistryMaxNameChars));
    }
}

HKEY rootNamed(const std::string& name) {
    if (name == "HKEY_CURRENT_USER" || name == "HKCU")
        return HKEY_CURRENT_USER;
    if (name == "HKEY_LOCAL_MACHINE" || name == "HKLM")
        return HKEY_LOCAL_MACHINE;
    return nullptr;
}

}  // namespace

std::string readSeedFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("registry seed " + path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// others null: a member that names no root is a fault. Else it is kept there.
std::vector<SeedEntry> parseDocument(const std::string& json, const std::string& source,
                                     Json::Value* others) {
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &document, &errors))
        fail(source, "JSON", errors);
    if (!document.isObject())
        fail(source, "top level", "must be an object of roots");

    std::vector<SeedEntry> entries;
    for (const std::string& rootName : document.getMemberNames()) {
        const HKEY root = rootNamed(rootName);
        if (root == nullptr && others != nullptr) {
            (*others)[rootName] = document[rootName];
            continue;
        }
        if (root == nullptr)
            fail(source, rootName, "unknown root");
        const Json::Value& keys = document[rootName];
        if (!keys.isObject())
            fail(source, rootName, "must be an object of key paths");
        for (const std::string& path : keys.getMemberNames()) {
            const Json::Value& values = keys[path];
            const std::string where = rootName + "\\" + shortened(path);
            if (!values.isObject())
                fail(source, where, "must be an object of values");
            const std::wstring widePath = platform::detail::widen(path);
            checkKeyPath(source, rootName, path, splitKeyPath(widePath));
            entries.push_back(SeedEntry{root, widePath, std::nullopt});
            for (const std::string& name : values.getMemberNames()) {
                const ValueReader reader{source, where + " \"" + name + "\""};
                entries.push_back(SeedEntry{
                    root, widePath, reader.read(platform::detail::widen(name), values[name])});
            }
        }
    }
    return entries;
}

}  // namespace

std::vector<SeedEntry> parseSeed(const std::string& json, const std::string& source) {
    return parseDocument(json, source, nullptr);
}

std::vector<SeedEntry> parseStore(const std::string& json, const std::string& source,
                                  Json::Value* others) {
    Json::Value ignored(Json::objectValue);
    return parseDocument(json, source, others != nullptr ? others : &ignored);
}

void applySeedLocked(Tree& t, const std::vector<SeedEntry>& entries) {
    for (const SeedEntry& e : entries) {
        const auto key = createPathLocked(rootLocked(t, e.root), splitKeyPath(e.path));
        if (e.value)
            setValueLocked(*key, e.value->name, e.value->type, e.value->data);
    }
}

}  // namespace platform::registry::detail
