// Compact JSON writing and tolerant parsing over jsoncpp.
#include "vidrasense/JsonText.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace vidrasense {

// Writes jsoncpp values as one-line text with non-ASCII characters escaped, and reads text back
// through one parser, where null, empty and malformed input all give the same return of 1.
int jsonToCompactString(const Json::Value& root, std::string& out) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = false;
    out = Json::writeString(builder, root);
    return 0;
}

int parseJson(const std::string& in, Json::Value* root) {
    if (in.empty() || root == nullptr)
        return 1;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(in.data(), in.data() + in.size(), root, &errors) ? 0 : 1;
    } catch (const Json::Exception&) {
        return 1;  // nesting beyond the reader's stack limit is reported by throwing
    }
}

int parseJsonText(const char* text, Json::Value* root) {
    if (text == nullptr)
        return 1;
    return parseJson(std::string(text), root);
}

// The status is dropped: null or empty text gives a null value, which the caller cannot tell from
// the text "null".
Json::Value jsonFromText(const char* text) {
    Json::Value value;
    parseJsonText(text, &value);
    return value;
}

}  // namespace vidrasense
