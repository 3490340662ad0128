// The detection module as the sensors reach it, with a window onto its traffic: every command
// goes on to a real detection module, and is recorded with the virtual time it arrived at (and,
// for a frame, a copy of its pixels). A test may patch members of the module's answers, or
// refuse a command, to bring about answers the module gives only in rare scenes.
#pragma once

#include <json/value.h>
#include <platform/win32.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modularity/IProcessFunction.h"
#include "modularity/ModuleOrchestrator.h"
#include "vidrasense/JsonText.h"
#include "vidrasense/Vidrasense.h"

namespace ritest {

struct ModuleCall {
    unsigned command = 0;
    std::uint64_t atMs = 0;
    std::string text;  // p2, empty for null
    std::vector<std::uint8_t> frame;
    int width = 0;
    int height = 0;
    int kind = 0;
};

// What a test does to one answer: refuse the command (result 1, the module not reached), or
// overwrite members of the module's reply.
struct ModulePatch {
    bool refuse = false;
    std::map<std::string, int> members;
    std::map<std::string, float> position;  // members of "DocPos"
};

class DetectionRelay final : public moduleprocessgl::IProcessFunction {
public:
    static constexpr unsigned kId = 0x7E1A53;

    DetectionRelay()
        : IProcessFunction(
              {static_cast<eProcessGlCommands>(1400), static_cast<eProcessGlCommands>(1401),
               static_cast<eProcessGlCommands>(1402), static_cast<eProcessGlCommands>(1403),
               static_cast<eProcessGlCommands>(1404), static_cast<eProcessGlCommands>(1405),
               static_cast<eProcessGlCommands>(1406)}),
          real_(std::make_unique<vidrasense::Vidrasense>()) {}

    int process(unsigned command, void* p1, const char* p2, int p3, void* p4) override {
        ModuleCall call;
        call.command = command;
        call.atMs = platform::clock::nowMs();
        call.text = p2 != nullptr ? p2 : "";
        if (command == 1405 && p1 != nullptr) {
            const auto* desc = static_cast<const vidrasense::VideoFrameDesc*>(p1);
            call.width = desc->width;
            call.height = desc->height;
            call.kind = desc->kind;
            if (desc->pixels != nullptr && desc->width > 0 && desc->height > 0)
                call.frame.assign(desc->pixels,
                                  desc->pixels + static_cast<std::size_t>(desc->width) *
                                                     static_cast<std::size_t>(desc->height));
        }
        ModulePatch patch;
        {
            std::lock_guard guard(mutex_);
            std::deque<ModulePatch>& queue = queued_[command];
            if (!queue.empty()) {
                patch = queue.front();
                queue.pop_front();
            } else if (const auto it = standing_.find(command); it != standing_.end()) {
                patch = it->second;
            }
        }
        int result = 1;
        if (!patch.refuse) {
            result = real_->process(command, p1, p2, p3, p4);
            if (result == 0 && (!patch.members.empty() || !patch.position.empty()) && p4 != nullptr)
                rewrite(patch, static_cast<const char**>(p4));
        }
        std::function<void()> hook;
        {
            std::lock_guard guard(mutex_);
            calls_.push_back(std::move(call));
            if (const auto it = hooks_.find(command); it != hooks_.end())
                hook = it->second;
        }
        changed_.notify_all();
        if (hook)
            hook();  // on the caller's thread, once the answer is in
        return result;
    }

    // Runs on the caller's thread after each answer to command; null removes it.
    void onCall(unsigned command, std::function<void()> hook) {
        std::lock_guard guard(mutex_);
        if (hook)
            hooks_[command] = std::move(hook);
        else
            hooks_.erase(command);
    }

    // The next answers to command, one patch each; afterwards the standing patch, if any.
    void queue(unsigned command, std::vector<ModulePatch> patches) {
        std::lock_guard guard(mutex_);
        for (ModulePatch& p : patches)
            queued_[command].push_back(std::move(p));
    }
    void always(unsigned command, ModulePatch patch) {
        std::lock_guard guard(mutex_);
        standing_[command] = std::move(patch);
    }
    std::vector<ModuleCall> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::vector<ModuleCall> calls(unsigned command) const {
        std::vector<ModuleCall> out;
        for (ModuleCall& c : calls())
            if (c.command == command)
                out.push_back(std::move(c));
        return out;
    }
    void clear() {
        std::lock_guard guard(mutex_);
        calls_.clear();
    }
    // Waits (real time, long: only a hang reaches it) until n calls of command have arrived.
    bool waitCalls(unsigned command, std::size_t n) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] {
            std::size_t seen = 0;
            for (const ModuleCall& c : calls_)
                seen += c.command == command ? 1 : 0;
            return seen >= n;
        });
    }

private:
    void rewrite(const ModulePatch& patch, const char** reply) {
        Json::Value root;
        if (*reply == nullptr || vidrasense::parseJsonText(*reply, &root) != 0)
            return;
        for (const auto& [name, value] : patch.members)
            root[name] = value;
        for (const auto& [name, value] : patch.position)
            root["DocPos"][name] = value;
        thread_local std::string text;
        vidrasense::jsonToCompactString(root, text);
        *reply = text.c_str();
    }

    std::unique_ptr<vidrasense::Vidrasense> real_;
    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable changed_;
    std::vector<ModuleCall> calls_;
    std::map<unsigned, std::deque<ModulePatch>> queued_;
    std::map<unsigned, ModulePatch> standing_;
    std::map<unsigned, std::function<void()>> hooks_;
};

// Puts a relay in the process's module host for the life of the object.
class DetectionRelayRegistration {
public:
    DetectionRelayRegistration() : relay_(std::make_shared<DetectionRelay>()) {
        common::modularity::ModuleOrchestrator::instance().addModule(relay_, DetectionRelay::kId,
                                                                     "DetectionRelay", {});
    }
    ~DetectionRelayRegistration() {
        common::modularity::ModuleOrchestrator::instance().removeModule(DetectionRelay::kId);
    }
    DetectionRelayRegistration(const DetectionRelayRegistration&) = delete;
    DetectionRelayRegistration& operator=(const DetectionRelayRegistration&) = delete;
    DetectionRelay& relay() { return *relay_; }

private:
    std::shared_ptr<DetectionRelay> relay_;
};

}  // namespace ritest
