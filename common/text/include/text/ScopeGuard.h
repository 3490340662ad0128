// Runs a callable when the owning scope ends, on every way out.
#pragma once

#include <functional>
#include <utility>

namespace common::text {

class ScopeGuard final {
public:
    explicit ScopeGuard(std::function<void()> callback) : callback_(std::move(callback)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    // A throwing callback cannot be reported from a destructor: the program ends with a message.
    ~ScopeGuard();

private:
    std::function<void()> callback_;
};

}  // namespace common::text
