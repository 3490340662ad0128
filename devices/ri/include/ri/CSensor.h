// The older readers' presence sensors. For now a sensor binds and reports no document; the
// polling threads come later. StopThread is what the reader calls before it goes, outside its
// critical section, so a running thread ends cooperatively before the components it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ci/ISensor.h"
#include "ri/Binding.h"

namespace ri {

class CSensor : public ISensor {
public:
    CSensor() = default;
    explicit CSensor(std::size_t workingBytes) : working_(workingBytes) {}
    virtual ~CSensor() = default;
    CSensor(const CSensor&) = delete;
    CSensor& operator=(const CSensor&) = delete;

    int Initialize(IReaderDevice* reader, int bPrepareThread) override;
    int Uninitialize() override;
    int RunSensor() override;
    int StopSensor() override;
    bool IsRunning() override;
    int GetState(int* state) override;
    int GetExtendedState(int* value) override;
    int SetParameter(int id, void* data) override;

    // Ends the polling thread, if one runs, and waits for it. Never called under the lock.
    virtual void StopThread() {}

    std::size_t workingBytes() const { return working_.size(); }

protected:
    Binding binding_;
    std::vector<std::uint8_t> working_;
};

}  // namespace ri
