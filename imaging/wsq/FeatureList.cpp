// The name/value list carried by the NIST comment of a WSQ stream.
#include "wsq/FeatureList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace imaging::wsq {
namespace {

// Grows both arrays to newCapacity, which must not be below the current one, and nulls the added
// slots.
int reallocfet_ret(FeatureList* fet, int newCapacity) {
    auto* names = static_cast<char**>(
        std::realloc(fet->names, sizeof(char*) * static_cast<std::size_t>(newCapacity)));
    if (names == nullptr) {
        std::fprintf(stderr, "ERROR : reallocfet_ret : realloc : fet->names\n");
        return -2;
    }
    // Stored before the second realloc, because the first may already have released the old block.
    // If the second fails, names is merely larger than alloc says and the list remains usable.
    fet->names = names;
    auto* values = static_cast<char**>(
        std::realloc(fet->values, sizeof(char*) * static_cast<std::size_t>(newCapacity)));
    if (values == nullptr) {
        std::fprintf(stderr, "ERROR : reallocfet_ret : realloc : fet->values");
        return -3;
    }
    fet->values = values;
    for (int i = fet->alloc; i < newCapacity; ++i) {
        fet->names[i] = nullptr;
        fet->values[i] = nullptr;
    }
    fet->alloc = newCapacity;
    return 0;
}

// Newline is left out on purpose: string2fet relies on it to end a feature, so a name directly
// followed by a newline gets no value instead of taking the next line as one.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Creates an empty list with room for capacity features. On failure the parts already allocated
// are freed and *fet is not touched; on success the caller releases the list with freefet.
int allocfet_ret(FeatureList** fet, int capacity) {
    auto* list = static_cast<FeatureList*>(std::malloc(sizeof(FeatureList)));
    if (list == nullptr) {
        std::fprintf(stderr, "ERROR : allocfet_ret : malloc : fet\n");
        return -2;
    }
    list->names = static_cast<char**>(std::calloc(static_cast<std::size_t>(capacity), sizeof(char*)));
    if (list->names == nullptr) {
        std::fprintf(stderr, "ERROR : allocfet_ret : calloc : fet->names\n");
        std::free(list);
        return -3;
    }
    list->values = static_cast<char**>(std::calloc(static_cast<std::size_t>(capacity), sizeof(char*)));
    if (list->values == nullptr) {
        std::fprintf(stderr, "ERROR : allocfet_ret : calloc : fet->values\n");
        std::free(list->names);
        std::free(list);
        return -4;
    }
    list->alloc = capacity;
    list->num = 0;
    *fet = list;
    return 0;
}

// Exact, case-sensitive search of the num slots in use; returns the index or -1. Names in those
// slots are non-null, since updatefet_ret counts a slot after its name is stored.
int findfet(const char* name, const FeatureList* fet) {
    for (int i = 0; i < fet->num; ++i) {
        if (std::strcmp(fet->names[i], name) == 0)
            return i;
    }
    return -1;
}

// Sets the value of an existing name or appends a new feature, so names stay unique. Name and
// value are copied and the caller keeps its own strings; a null value means a feature without one.
// The value must not be the string stored in the list for that name, as it is freed before the
// copy is made.
int updatefet_ret(const char* name, const char* value, FeatureList* fet) {
    const int index = findfet(name, fet);
    if (index >= 0) {
        std::free(fet->values[index]);
        fet->values[index] = nullptr;
        if (value != nullptr) {
            fet->values[index] = strdup(value);
            if (fet->values[index] == nullptr) {
                std::fprintf(stderr, "ERROR : updatefet_ret : strdup : fet->values[]\n");
                return -2;
            }
        }
        return 0;
    }
    if (fet->num >= fet->alloc) {
        // Grows by a tenth, but by at least 10 slots: 50 becomes 60 and 250 becomes 275.
        const int growth = fet->alloc / 10 > 10 ? fet->alloc / 10 : 10;
        if (const int rc = reallocfet_ret(fet, fet->alloc + growth); rc != 0)
            return rc;
    }
    fet->names[fet->num] = strdup(name);
    if (fet->names[fet->num] == nullptr) {
        std::fprintf(stderr, "ERROR : updatefet_ret : strdup : fet->names[]\n");
        return -3;
    }
    if (value != nullptr) {
        fet->values[fet->num] = strdup(value);
        if (fet->values[fet->num] == nullptr) {
            std::fprintf(stderr, "ERROR : updatefet_ret : strdup : fet->values[]\n");
            std::free(fet->names[fet->num]);
            fet->names[fet->num] = nullptr;
            return -4;
        }
    }
    // Counted last, so a failed append leaves the visible list unchanged.
    fet->num++;
    return 0;
}

// Gives the caller its own copy to free. A feature without a value is a success with *value null,
// which differs from the -2 of an unknown name.
int extractfet_ret(char** value, const char* name, const FeatureList* fet) {
    const int index = findfet(name, fet);
    if (index < 0) {
        std::fprintf(stderr, "ERROR : extractfet_ret : feature %s not found\n", name);
        return -2;
    }
    if (fet->values[index] == nullptr) {
        *value = nullptr;
        return 0;
    }
    *value = strdup(fet->values[index]);
    if (*value == nullptr) {
        std::fprintf(stderr, "ERROR : extractfet_ret : strdup : value\n");
        return -3;
    }
    return 0;
}

int fet2string(char** text, const FeatureList* fet) {
    std::size_t size = 1;
    for (int i = 0; i < fet->num; ++i) {
        // The 2 covers the space after the name and a newline. The first feature has no newline,
        // so a non-empty list leaves one byte spare: A with value 1 and B without a value reserve
        // 8 bytes, while the text with its terminator takes 7.
        size += std::strlen(fet->names[i]) + 2;
        if (fet->values[i] != nullptr)
            size += std::strlen(fet->values[i]);
    }
    char* result = static_cast<char*>(std::malloc(size));
    if (result == nullptr) {
        std::fprintf(stderr, "ERROR : fet2string : malloc : str\n");
        return -2;
    }
    char* p = result;
    for (int i = 0; i < fet->num; ++i) {
        if (i > 0)
            *p++ = '\n';
        const std::size_t nameLength = std::strlen(fet->names[i]);
        std::memcpy(p, fet->names[i], nameLength);
        p += nameLength;
        *p++ = ' ';
        if (fet->values[i] != nullptr) {
            const std::size_t valueLength = std::strlen(fet->values[i]);
            std::memcpy(p, fet->values[i], valueLength);
            p += valueLength;
        }
    }
    *p = '\0';
    *text = result;
    return 0;
}

// Parses one feature per line: the first word is the name and the rest of the line, inner and
// trailing blanks included, is the value. "A two words" gives A the value "two words". A repeated
// name keeps its last value. On failure the partial list is freed and *fet is left alone.
int string2fet(FeatureList** fet, const char* text) {
    FeatureList* list = nullptr;
    if (const int rc = allocfet_ret(&list, kParsedFeatureCapacity); rc != 0)
        return rc;
    const char* p = text;
    while (true) {
        while (isBlank(*p) || *p == '\n')
            ++p;
        if (*p == '\0')
            break;
        const char* nameStart = p;
        while (*p != '\0' && !isBlank(*p) && *p != '\n')
            ++p;
        const std::size_t nameLength = static_cast<std::size_t>(p - nameStart);
        if (nameLength == 0) {
            std::fprintf(stderr, "ERROR : string2fet : empty name string found\n");
            freefet(list);
            return -2;
        }
        while (isBlank(*p))
            ++p;
        const char* valueStart = p;
        while (*p != '\0' && *p != '\n')
            ++p;
        const std::size_t valueLength = static_cast<std::size_t>(p - valueStart);
        // Each field must fit a fixed buffer with its terminator; longer ones are refused.
        if (nameLength >= kMaxFeatureLength || valueLength >= kMaxFeatureLength) {
            freefet(list);
            return -2;
        }
        // The slices of text have no terminator of their own, so they are copied into strings
        // before updatefet_ret reads them. An empty value is stored as null, which reverses what
        // fet2string writes for a missing one.
        const std::string name(nameStart, nameLength);
        const std::string value(valueStart, valueLength);
        if (const int rc =
                updatefet_ret(name.c_str(), value.empty() ? nullptr : value.c_str(), list);
            rc != 0) {
            freefet(list);
            return rc;
        }
    }
    *fet = list;
    return 0;
}

// Accepts null. Slots from num upward own no strings, and std::free ignores the null of a feature
// without a value.
void freefet(FeatureList* fet) {
    if (fet == nullptr)
        return;
    for (int i = 0; i < fet->num; ++i) {
        std::free(fet->names[i]);
        std::free(fet->values[i]);
    }
    std::free(fet->names);
    std::free(fet->values);
    std::free(fet);
}

}  // namespace imaging::wsq
