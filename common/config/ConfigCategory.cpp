// Configuration categories and their typed look-ups.
#include "config/ConfigCategory.h"

#include <sstream>
#include <stdexcept>

namespace common::config {

// Implements a tree of named text values in which each category owns its children through unique
// pointers. Copying therefore has to clone every child, and the clones recurse through this
// constructor down to the leaves. Look-ups throw on a missing name and hand out copies, so a
// result stays valid after the tree it came from is gone.
ConfigCategory::ConfigCategory(const ConfigCategory& other) : values_(other.values_) {
    for (const auto& [name, child] : other.subcategories_)
        subcategories_.emplace(name, std::make_unique<ConfigCategory>(*child));
}

ConfigCategory& ConfigCategory::operator=(const ConfigCategory& other) {
    if (this != &other) {
        // The copy is complete before anything here is replaced: if it throws, this category keeps
        // its old content, and assigning one of its own descendants works too.
        ConfigCategory copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::string ConfigCategory::GetStringValue(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end())
        throw std::invalid_argument("ConfigCategory::GetStringValue() no such value name");
    return it->second;
}

std::int64_t ConfigCategory::GetIntValue(const std::string& name) const {
    std::istringstream text(GetStringValue(name));
    // Parsing into 32 bits makes the range check: "2147483648" fails although the return type
    // could hold it, while "12abc" gives 12.
    std::int32_t value = 0;
    text >> value;
    if (text.fail())
        throw std::logic_error("ConfigCategory::GetIntValue() value is not int");
    return value;
}

ConfigCategory ConfigCategory::GetCategory(const std::string& name) const {
    const auto it = subcategories_.find(name);
    if (it == subcategories_.end())
        throw std::invalid_argument("ConfigCategory::GetCategory() no such category name");
    return *it->second;
}

std::vector<std::string> ConfigCategory::categoryNames() const {
    std::vector<std::string> names;
    // Names come out in the map's sorted order.
    for (const auto& [name, child] : subcategories_)
        names.push_back(name);
    return names;
}

void ConfigCategory::setSubcategories(std::map<std::string, ConfigCategory> subcategories) {
    subcategories_.clear();
    for (auto& [name, child] : subcategories)
        subcategories_.emplace(name, std::make_unique<ConfigCategory>(std::move(child)));
}

}  // namespace common::config
