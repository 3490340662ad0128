// The name/value list carried by the NIST comment of a WSQ stream.
#pragma once

#include <cstdlib>

namespace imaging::wsq {

// The text that opens a NIST comment, and the name of the list's entry count.
inline constexpr char kNistComment[] = "NIST_COM";

// Longest name or value string2fet accepts, terminator included.
inline constexpr int kMaxFeatureLength = 512;
// Capacity string2fet starts with.
inline constexpr int kParsedFeatureCapacity = 100;

// A list of name/value pairs in insertion order. All strings are malloc'd and owned by the
// list; a value may be null (absent). Not thread-safe; release it with freefet.
struct FeatureList {
    int alloc;
    int num;
    char** names;
    char** values;
};

int allocfet_ret(FeatureList** fet, int capacity);
// Replaces the value of `name` (null leaves it absent) or appends the pair.
int updatefet_ret(const char* name, const char* value, FeatureList* fet);
// *value becomes a malloc'd copy of the value of `name`, or null when the value is absent.
int extractfet_ret(char** value, const char* name, const FeatureList* fet);
// Returns the index of `name`, or -1; writes nothing to standard error.
int findfet(const char* name, const FeatureList* fet);
// "name value" lines joined by newlines, no newline after the last line.
int fet2string(char** text, const FeatureList* fet);
int string2fet(FeatureList** fet, const char* text);
void freefet(FeatureList* fet);

// unique_ptr deleters for a list and for the malloc'd strings and buffers the coder hands out.
struct FetDeleter {
    void operator()(FeatureList* fet) const { freefet(fet); }
};
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace imaging::wsq
