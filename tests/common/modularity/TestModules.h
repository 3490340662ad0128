// Modules for the module host's tests: scripted answers, call records, gates.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modularity/IProcessFunction.h"

namespace modtest {

// Records events from several threads in the order they happen.
class Recorder {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Answers each command with a scripted result (1 when none) and counts its calls.
class ScriptedModule : public moduleprocessgl::IProcessFunction {
public:
    explicit ScriptedModule(std::vector<eProcessGlCommands> commands,
                            std::map<unsigned, int> answers = {})
        : IProcessFunction(std::move(commands)), answers_(std::move(answers)) {}

    int process(unsigned command, void*, const char*, int, void*) override {
        std::lock_guard lock(mutex_);
        ++calls_[command];
        const auto it = answers_.find(command);
        return it != answers_.end() ? it->second : 1;
    }
    int calls(unsigned command) const {
        std::lock_guard lock(mutex_);
        const auto it = calls_.find(command);
        return it != calls_.end() ? it->second : 0;
    }
    void setAnswer(unsigned command, int result) {
        std::lock_guard lock(mutex_);
        answers_[command] = result;
    }

private:
    mutable std::mutex mutex_;
    std::map<unsigned, int> answers_;
    std::map<unsigned, int> calls_;
};

// Throws a standard exception for command 1000 and for 205.
class ThrowingModule : public moduleprocessgl::IProcessFunction {
public:
    ThrowingModule() : IProcessFunction({static_cast<eProcessGlCommands>(1000)}) {}
    int process(unsigned, void*, const char*, int, void*) override {
        throw std::runtime_error("boom");
    }
};

// Records the start and end of its initialisation under a name.
class RecordingModule : public moduleprocessgl::IProcessFunction {
public:
    RecordingModule(std::string name, Recorder& recorder,
                    std::vector<eProcessGlCommands> commands = {})
        : IProcessFunction(std::move(commands)), name_(std::move(name)), recorder_(recorder) {}
    int process(unsigned command, void*, const char*, int, void*) override {
        if (command != ePC_InitModules)
            return 1;
        recorder_.add(name_ + " start");
        recorder_.add(name_ + " end");
        return 0;
    }

private:
    std::string name_;
    Recorder& recorder_;
};

// Blocks in its initialisation until released; answers -5 so that every run calls it.
class GatedModule : public moduleprocessgl::IProcessFunction {
public:
    GatedModule() : IProcessFunction({}) {}
    int process(unsigned command, void*, const char*, int, void*) override {
        if (command != ePC_InitModules)
            return 1;
        std::unique_lock lock(mutex_);
        ++initCalls_;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return -5;
    }
    void waitUntilEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int initCalls() const {
        std::lock_guard lock(mutex_);
        return initCalls_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    int initCalls_ = 0;
};

}  // namespace modtest
