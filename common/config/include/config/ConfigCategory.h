// One registry key read whole: its values as text and its subkeys as sub-categories.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace common::config {

// A value type: copies are deep, and a category owns its sub-categories. Not thread-safe.
class ConfigCategory {
public:
    ConfigCategory() = default;
    ConfigCategory(const ConfigCategory& other);
    ConfigCategory& operator=(const ConfigCategory& other);
    ConfigCategory(ConfigCategory&&) noexcept = default;
    ConfigCategory& operator=(ConfigCategory&&) noexcept = default;
    ~ConfigCategory() = default;

    // Throws std::invalid_argument when there is no such value.
    std::string GetStringValue(const std::string& name) const;
    // The value read as a 32-bit signed decimal number (leading blanks skipped, reading stops
    // at the first non-digit). Throws as GetStringValue, or std::logic_error when the text does
    // not begin with a number in range.
    std::int64_t GetIntValue(const std::string& name) const;
    // A copy of the sub-category; throws std::invalid_argument when there is none.
    ConfigCategory GetCategory(const std::string& name) const;

    const std::map<std::string, std::string>& values() const { return values_; }
    std::vector<std::string> categoryNames() const;
    bool empty() const { return values_.empty() && subcategories_.empty(); }

    void setValues(std::map<std::string, std::string> values) { values_ = std::move(values); }
    void setSubcategories(std::map<std::string, ConfigCategory> subcategories);

private:
    std::map<std::string, std::string> values_;
    std::map<std::string, std::unique_ptr<ConfigCategory>> subcategories_;
};

}  // namespace common::config
