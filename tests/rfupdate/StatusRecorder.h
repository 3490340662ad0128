// Records the updater's status reports through the host callback.
#pragma once

#include <rfupdate/StatusCallback.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct Report {
    const void* sender;
    int code;
    std::string text;
};

// Installs itself as the status callback for its lifetime.
class StatusRecorder {
public:
    StatusRecorder() {
        current() = this;
        rfupdate::SetStatusCallback(&record);
    }
    ~StatusRecorder() {
        rfupdate::SetStatusCallback(nullptr);
        current() = nullptr;
    }
    StatusRecorder(const StatusRecorder&) = delete;
    StatusRecorder& operator=(const StatusRecorder&) = delete;

    // Code and text of every report so far.
    std::vector<std::pair<int, std::string>> codesAndTexts() const {
        std::vector<std::pair<int, std::string>> out;
        for (const Report& r : reports)
            out.emplace_back(r.code, r.text);
        return out;
    }
    void clear() { reports.clear(); }

    std::vector<Report> reports;
    // Sees each report as it comes, inside the callback (a host may call in from there).
    std::function<void(const Report&)> onReport;

private:
    static StatusRecorder*& current() {
        static StatusRecorder* recorder = nullptr;
        return recorder;
    }
    static void WINAPI record(const void* sender, int code, const char* text) {
        StatusRecorder* recorder = current();
        if (recorder == nullptr)
            return;
        recorder->reports.push_back({sender, code, text});
        if (recorder->onReport) {
            const Report copy = recorder->reports.back();  // a report made inside may move it
            recorder->onReport(copy);
        }
    }
};

}  // namespace testsupport
