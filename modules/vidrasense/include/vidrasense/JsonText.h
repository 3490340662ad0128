// JSON text helpers shared by the detection module and its callers.
#pragma once

#include <string>

#include <json/value.h>

namespace vidrasense {

// out = root on one line, without indentation, members by name, reals with 17 digits.
int jsonToCompactString(const Json::Value& root, std::string& out);
// 0 when the whole text parsed into *root; 1 for empty or bad text (never throws for it).
int parseJson(const std::string& in, Json::Value* root);
// parseJson of a zero-terminated text; a null pointer counts as empty.
int parseJsonText(const char* text, Json::Value* root);
// The value parsed from text, or null (or what was read before an error) when it does not parse.
Json::Value jsonFromText(const char* text);

}  // namespace vidrasense
