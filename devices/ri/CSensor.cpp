// The older readers' lights-controller presence sensor: the document switch on the lights
// controller, reached through the bridge's command channel, watched by a polling thread.
#include "ri/CSensor.h"

#include <platform/win32.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ri/Logging.h"
#include "ri/SectionWait.h"

namespace ri {
namespace {

// Returned when the first byte of a reply is not the opcode that was sent, so that a reply to
// something else is not read as a status or a state.
constexpr int kBadEcho = -12;
// calibrate() stops with this when the switch already shows a document. prepareThread() turns it
// into kNoThread, so through Initialize it is seen in the log and not in the result.
constexpr int kDocumentPresent = -20;
constexpr std::uint8_t kPresentByte = 0x0D;
// cycle() returns one of these two periods: without a document the switch is asked twice as often,
// so an arrival is noticed sooner than a removal.
constexpr int kSensorPresentPeriodMs = 300;
constexpr int kSensorAbsentPeriodMs = 150;
constexpr std::uint16_t kSensingVersion = 0x250C;  // controllers that start and stop sensing

const char* stateName(int state) {
    return state == SS_DOCUMENT_PRESENT ? "SS_DOCUMENT_PRESENT" : "SS_DOCUMENT_ABSENT";
}

}  // namespace

// The thread goes before the event, because its cycle may still signal the event through report().
CSensor::~CSensor() {
    StopThread();
    closeEvent();
}

// Waits without a bound. An unbound sensor has no section to enter, so the guard comes back empty
// and the caller goes on without one.
std::unique_lock<CriticalSection> CSensor::lockIfBound() {
    if (!binding_.bound())
        return {};
    return std::unique_lock(*binding_.lock);
}

// The bounded counterpart of lockIfBound(). The wait can run out, so callers test owns_lock() or
// sectionBusy() before they touch shared state.
std::unique_lock<CriticalSection> CSensor::enterWithin() {
    return enterSectionWithin(binding_.bound() ? binding_.lock : nullptr);
}

// Keeps host calls such as Initialize, RunSensor and StopSensor from overlapping. The order is
// this hold first and the critical section second; taking them the other way round in a new method
// could deadlock with the existing ones.
hostthread::ActionHold CSensor::enterAction(const char* where) {
    hostthread::ActionHold guard = actions_.enter();
    if (!guard.owns_lock()) {
        logLine("%s: ERROR - another host action is still running after %d ms", where,
                kActionWaitMs);
        return guard;
    }
    actions_.setKey(binding_.bound() ? binding_.lock : nullptr);
    return guard;
}

bool CSensor::sectionBusy(const std::unique_lock<CriticalSection>& guard, const char* where) const {
    return ri::sectionBusy(guard, binding_.bound() ? binding_.lock : nullptr, where);
}

// Detaches the thread object under the section and hands it to the caller, who ends it after the
// section is released, since a cycle may be waiting for that section. With a null busy the wait
// has no bound; otherwise a timeout sets *busy and leaves running_ and thread_ as they were. A
// null result without *busy means there is nothing for this caller to end.
std::unique_ptr<SensorThread> CSensor::takeThreadToStop(bool* busy) {
    const std::unique_lock<CriticalSection> guard = busy != nullptr ? enterWithin() : lockIfBound();
    if (busy != nullptr) {
        *busy = binding_.bound() && !guard.owns_lock();
        if (*busy)
            return nullptr;
    }
    running_ = false;
    // A thread cannot wait for its own end. The object stays in thread_, marked as terminating,
    // until reapThread() or the next makeThread() takes it over from elsewhere.
    if (thread_ != nullptr && thread_->owner().onThisThread()) {
        thread_->terminate();  // it ends once it has left the critical section
        return nullptr;
    }
    return std::move(thread_);
}

void CSensor::StopThread() {
    takeThreadToStop().reset();  // ends it within the bound
}

// False has two causes: the section could not be entered, and the thread is still in thread_, or
// the thread was detached but did not end in time. A call from the sensor's own thread counts as
// success, as that thread has been told to end.
bool CSensor::stopThreadWithin() {
    bool busy = false;
    const std::unique_ptr<SensorThread> ending = takeThreadToStop(&busy);
    if (busy)
        return false;
    // One let go ends on its own, touching only what it shares.
    return ending == nullptr || ending->end();
}

// False also means that there is no thread to take the work; the work is then not run here, and
// the caller has to deal with it. Holding the section keeps thread_ from being detached during the
// call.
bool CSensor::handOverAfterCycle(std::function<void()> work) {
    const std::unique_lock<CriticalSection> guard = lockIfBound();
    return thread_ != nullptr && thread_->handOverAfterCycle(std::move(work));
}

// Collects a thread that was told to end from its own callback. True also covers the cases with
// nothing to collect; false means that the section was not entered, which is also the answer for
// an unbound sensor, hence the bound() test before the first call in Initialize.
bool CSensor::reapThread() {
    std::unique_ptr<SensorThread> ended;
    {
        const std::unique_lock<CriticalSection> guard = enterWithin();
        if (!guard.owns_lock())
            return false;
        if (thread_ == nullptr || !thread_->terminating() || thread_->owner().onThisThread())
            return true;
        ended = std::move(thread_);
    }
    // Destroyed after the inner block has released the section, which the ending thread may still
    // need in order to finish.
    ended.reset();
    return true;
}

// Binds the sensor to a reader, reads the light version that RunSensor and StopSensor choose their
// commands by, and prepares the polling thread if bPrepareThread is 1. Without a thread, a later
// RunSensor returns kOk and starts nothing.
int CSensor::Initialize(IReaderDevice* reader, int bPrepareThread) {
    if (reader == nullptr)
        return kBadArgument;
    const hostthread::ActionHold action = enterAction("CSensor::Initialize");
    if (!action.owns_lock())
        return kFailed;
    static constexpr char kBusyLine[] =
        "CSensor::Initialize: ERROR - the critical section is still held after %d ms";
    // A sensor bound already may have a thread inside the host's function, holding the section
    // the reader's own accessors take: it is entered first, within the bound, and held
    // (recursively) through the reader's, the light's and the controller's entries.
    if (binding_.bound() && !reapThread()) {
        logLine(kBusyLine, kStopWaitMs);
        return kFailed;
    }
    std::unique_lock<CriticalSection> guard = enterWithin();
    if (binding_.bound() && !guard.owns_lock()) {
        logLine(kBusyLine, kStopWaitMs);
        return kFailed;
    }
    if (reader->GetUsbDevice() == nullptr) {
        logLine("CSensor::Initialize: ERROR - IUSBDevice interface is NULL");
        return kNoInterface;
    }
    ILight* light = reader->GetLight(false);
    if (light == nullptr) {
        logLine("CSensor::Initialize: ERROR - ILight interface is NULL");
        return kNoInterface;
    }
    if (!binding_.bind(reader))
        return kNoLock;
    // The guard still belongs to the lock of the earlier binding, or to none. What follows must be
    // covered by the new lock, so the old hold is dropped before the new section is waited for.
    if (guard.mutex() != binding_.lock) {
        // First bound now, or to another reader.
        guard = {};
        if (!reapThread()) {
            logLine(kBusyLine, kStopWaitMs);
            return kFailed;
        }
        guard = enterWithin();
        if (sectionBusy(guard, "CSensor::Initialize"))
            return kFailed;
    }
    if (light_ != light)
        light_ = light;  // a running thread may be reading it
    logLine("CSensor::Initialize(): GetVersion");
    if (const int r = light_->GetVersion(&lightVersion_, false); r != kOk)
        return r;
    if (bPrepareThread == 1) {
        if (const int r = prepareThread(); r != kOk)
            return r;
    }
    if (!noIndicator_) {
        diode(3, 0);
        diode(0, 1);
    }
    return kOk;
}

// Supplies just the release command; the order of stopping, closing and releasing is left to
// uninitializeWith(), which runs this lambda inside the section once the thread has been dealt
// with.
int CSensor::Uninitialize() {
    return uninitializeWith("CSensor::Uninitialize: START", "CSensor::Uninitialize: END(%d)",
                            [this] {
                                // The reply is not looked at: the sensor is going anyway.
                                std::uint8_t buffer[3] = {0xE9, 0x35, 0x00};
                                return binding_.usb->Command(buffer, 3, buffer, 2);
                            });
}

// The start line must contain ": START", since the text before it becomes the name for errors:
// "CSensor::Uninitialize: START" gives "CSensor::Uninitialize". The end line needs one %d for the
// result.
int CSensor::uninitializeWith(const char* startLine, const char* endLine,
                              const std::function<int()>& release) {
    // The start line is the class's "<name>::Uninitialize: START".
    const std::string name(startLine, std::string(startLine).rfind(": START"));
    const hostthread::ActionHold action = enterAction(name.c_str());
    if (!action.owns_lock())
        return kFailed;
    if (!binding_.bound())
        return kOk;
    {
        // Entered briefly so that a blocked section is found before anything has been changed: on
        // this return the thread still runs and the event is still open.
        const std::unique_lock<CriticalSection> guard = enterWithin();
        if (sectionBusy(guard, name.c_str()))
            return kFailed;
        logLine(startLine);
    }
    // A callback on the thread only asks it to end; any other caller joins it here, outside
    // the critical section the thread may be waiting for.
    const bool ended = stopThreadWithin();
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, name.c_str())) {
        logLine(endLine, kFailed);
        return kFailed;
    }
    closeEvent();
    int r = release();
    if (!ended) {
        std::string line(startLine);
        line = line.substr(0, line.rfind("START")) +
               "ERROR - the sensor thread is still in the host's callback after %d ms; it ends "
               "on its own";
        logLine(line.c_str(), kStopWaitMs);
        // An error from the release command takes precedence; the thread's failure to end shows in
        // the result when the release itself went well.
        if (r == kOk)
            r = kFailed;
    }
    logLine(endLine, r);
    return r;
}

// Wakes the thread that Initialize prepared. A call while the sensor runs, or without a usable
// thread, returns kOk and sends nothing to the controller.
int CSensor::RunSensor() {
    const hostthread::ActionHold action = enterAction("CSensor::RunSensor");
    if (!action.owns_lock())
        return kFailed;
    if (!binding_.bound())
        return kOk;
    // A failed reapThread() gives an empty guard, so both ways of missing the section end in the
    // one error branch below.
    const std::unique_lock<CriticalSection> guard =
        reapThread() ? enterWithin() : std::unique_lock<CriticalSection>();
    if (!guard.owns_lock()) {
        logLine("CSensor::RunSensor: ERROR - the critical section is still held after %d ms",
                kStopWaitMs);
        return kFailed;
    }
    if (thread_ == nullptr || thread_->terminating() || running_)
        return kOk;
    logLine("CSensor::RunSensor: START sensor thread");
    std::uint8_t status = 0;
    // Version 0x250C and above gets E9 40 01, while 0x250B gets E9 00 00, a 30 ms rest and a check
    // of the status byte, where a nonzero status becomes the result.
    if (lightVersion_ >= kSensingVersion) {
        if (const int r = controller(0x40, 0x01, &status); r != kOk)
            return r;
    } else {
        if (const int r = controller(0x00, 0x00, &status); r != kOk)
            return r;
        Sleep(30);
        if (status != 0)
            return status;
    }
    // Set after the controller has accepted the command: an early return above leaves it false, so
    // that the host can call again.
    running_ = true;
    thread_->resume();
    return kOk;
}

int CSensor::StopSensor() {
    const hostthread::ActionHold action = enterAction("CSensor::StopSensor");
    if (!action.owns_lock())
        return kFailed;
    if (!binding_.bound())
        return kOk;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensor::StopSensor"))
        return kFailed;
    if (thread_ != nullptr && running_) {
        logLine("CSensor::StopSensor: STOP sensor thread");
        // Cleared before the controller is told, so if the command fails the sensor still counts
        // as stopped and another StopSensor does not repeat the command.
        running_ = false;
        thread_->suspend();
        if (lightVersion_ >= kSensingVersion) {
            std::uint8_t status = 0;
            if (const int r = controller(0x40, 0x00, &status); r != kOk)
                return r;
        }
    }
    if (!noIndicator_)
        diode(3, 0);
    return kOk;
}

bool CSensor::IsRunning() {
    if (!binding_.bound())
        return running_;
    // Past the bound the flag is read as it stands.
    const std::unique_lock<CriticalSection> guard = enterWithin();
    return running_;
}

// Gives the last state the polling thread noted, without asking the controller. On an error the
// caller's variable is left unchanged.
int CSensor::GetState(int* state) {
    if (state == nullptr)
        return kBadArgument;
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensor::GetState"))
        return kFailed;
    *state = state_;
    return kOk;
}

int CSensor::GetExtendedState(int* value) {
    if (value == nullptr)
        return kBadArgument;
    *value = 0;
    return kOk;
}

int CSensor::SetParameter(int id, void* data) {
    const std::unique_lock<CriticalSection> guard = enterWithin();
    if (sectionBusy(guard, "CSensor::SetParameter"))
        return kFailed;
    switch (id) {
        case SP_NO_INDICATOR:
            if (data == nullptr)
                return kBadArgument;
            noIndicator_ = *static_cast<const std::uint8_t*>(data) != 0;
            return kOk;
        case 2:
            return -1;
        case SP_CALLBACK:
            // Keeps the address of the host's callback variable, not the callback itself: report()
            // reads through it at each change, so the variable must stay alive while it is set.
            // Null switches reporting back to the event.
            holder_ = static_cast<SensorCallback*>(data);
            return kOk;
        default:
            // Known ids without a meaning for this sensor are accepted without effect, and ids
            // outside 1 to 13 are refused.
            return id >= 1 && id <= 13 ? kOk : kBadArgument;
    }
}

// An event that is already open is kept, so preparing again does not change the handle. The
// reader's flag chooses between a fixed name and one made from the reader's GUID.
bool CSensor::makeEvent() {
    if (event() != nullptr)
        return true;
    bool plain = false;
    binding_.reader->GetPassportEventFlag(&plain);
    if (plain) {
        // Auto-reset and unsignalled at first: one SetEvent releases one waiter and the event then
        // clears itself.
        plainEvent_ = CreateEventA(nullptr, FALSE, FALSE, "RdrPassUSBEvent_Passport");
        return plainEvent_ != nullptr;
    }
    // The GUID stays zero when the reader cannot read it.
    std::uint8_t record[32] = {};
    binding_.reader->ReadDeviceParam(1, record);
    GUID guid{};
    std::memcpy(&guid, record, sizeof guid);
    namedEvent_.Create(&guid);
    return namedEvent_.valid();
}

// Can be called repeatedly, as Uninitialize followed by the destructor does, because the plain
// handle is nulled once closed.
void CSensor::closeEvent() {
    namedEvent_.Close();
    if (plainEvent_ != nullptr) {
        CloseHandle(plainEvent_);
        plainEvent_ = nullptr;
    }
}

// The event comes first, since the thread's reports may need it. A live thread is kept without a
// new calibration.
int CSensor::prepareThread() {
    logLine("CSensor::PrepareThread: START");
    if (!makeEvent()) {
        logLine("CSensor::PrepareThread: END(%d)", kNoThread);
        return kNoThread;
    }
    logLine("CSensor::PrepareThread: Event DOCUMENT_PRESENCE_EVENT was created");
    int result = kOk;
    // One asked to end from its own callback is replaced: the new thread ends it first.
    if (thread_ == nullptr || thread_->terminating()) {
        if (const int r = calibrate(); r != kOk) {
            logLine("CSensor::PrepareThread: ERROR - Could not callibrate sensor");
            logLine("CSensor::PrepareThread: END(%d)", r);
            return kNoThread;
        }
        makeThread(0, [this] { return cycle(); });
    }
    logLine("CSensor::PrepareThread: END(%d)", result);
    return result;
}

void CSensor::makeThread(int startDelayMs, std::function<int()> cycle,
                         std::function<int(int)> after) {
    // One asked to end from its own callback is handed to the new thread, which ends it first.
    std::unique_ptr<SensorThread> previous = std::move(thread_);
    thread_ = std::make_unique<SensorThread>(
        *binding_.lock, startDelayMs,
        [this] {
            // Kept here because report() passes this handle to the host's callback as its first
            // argument.
            deviceHandle_ = binding_.usb->GetDeviceHandle();
            logLine("SensorThread: START");
        },
        std::move(cycle), std::move(after), std::move(previous));
}

// Request and reply share the buffer, so the echo check sees what the device wrote over the
// opcode. kOk covers the transfer and the echo; the device's own verdict is in *status, which is
// left unwritten on an error.
int CSensor::controller(std::uint8_t command, std::uint8_t argument, std::uint8_t* status) {
    std::uint8_t buffer[3] = {0xE9, command, argument};
    if (const int r = binding_.usb->Command(buffer, 3, buffer, 2); r != kOk)
        return r;
    if (buffer[0] != 0xE9)
        return kBadEcho;
    *status = buffer[1];
    return kOk;
}

// One byte goes out and four come back: echo, status, state byte and one that is not read. E8 00
// 0D means present with result 0; E8 05 0D also sets present but returns 5, so callers discard the
// state.
int CSensor::getStateReal(int* state) {
    std::uint8_t buffer[4] = {0xE8, 0, 0, 0};
    if (const int r = binding_.usb->Command(buffer, 1, buffer, 4); r != kOk)
        return r;
    if (buffer[0] != 0xE8)
        return kBadEcho;
    *state = buffer[2] == kPresentByte ? SS_DOCUMENT_PRESENT : SS_DOCUMENT_ABSENT;
    return buffer[1];
}

// The steps depend on their order: initialise, make sure no document lies there, then calibrate,
// so 1B is not sent with a document in place. The pauses add up to 550 ms, during which Initialize
// holds the section.
int CSensor::calibrate() {
    logLine("CSensor::Calibrate: START");
    Sleep(150);
    logLine("CSensor::Calibrate(): Init 36 00");
    std::uint8_t status = 0;
    if (const int r = controller(0x36, 0x00, &status); r != kOk)
        return r;
    if (status != 0)
        return status;
    Sleep(150);
    logLine("CSensor::Calibrate(): GetStateReal");
    int state = SS_DOCUMENT_ABSENT;
    if (const int r = getStateReal(&state); r != kOk)
        return r;
    if (state == SS_DOCUMENT_PRESENT)
        return kDocumentPresent;
    Sleep(150);
    logLine("CSensor::Calibrate(): Calibrate 1B 00");
    if (const int r = controller(0x1B, 0x00, &status); r != kOk)
        return r;
    Sleep(100);
    logLine("CSensor::Calibrate: END(%d)", static_cast<int>(status));
    return status;
}

void CSensor::diode(int colour, std::uint8_t which) {
    DiodeColorParams params{colour, which, 0};
    light_->ExecuteCommand(5, &params);
}

// The event is signalled only when no callback is set. It carries no state, so a host woken by it
// has to ask GetState.
void CSensor::report(int state) {
    SensorCallback callback = holder_ != nullptr ? *holder_ : nullptr;
    if (callback != nullptr) {
        if (SensorThread::callHost([&] {
                callback(deviceHandle_, kSensorCallbackState, static_cast<unsigned>(state),
                         nullptr);
            }))
            logLine("SensorThread: Run Callback %s", stateName(state));
    } else if (event() != nullptr) {
        logLine("SensorThread: Set event %s", stateName(state));
        SetEvent(event());
    }
}

// The new state is stored before the report, so a host that calls GetState from its callback reads
// the value it is being told. An unchanged state returns early and tells nobody.
void CSensor::noteState(int state, bool withDiode) {
    if (state == state_)
        return;
    state_ = state;
    if (withDiode && !noIndicator_ && light_ != nullptr)
        diode(state == SS_DOCUMENT_PRESENT ? 1 : 2, 0);
    report(state);
}

// A failed read keeps the last known state and reports nothing; the next try follows after the
// shorter period.
int CSensor::cycle() {
    int state = SS_DOCUMENT_ABSENT;
    if (const int r = getStateReal(&state); r != kOk) {
        logLine("SensorThread: GetStateReal error = 0x%X", static_cast<unsigned>(r));
        return kSensorAbsentPeriodMs;
    }
    noteState(state, true);
    return state == SS_DOCUMENT_PRESENT ? kSensorPresentPeriodMs : kSensorAbsentPeriodMs;
}

}  // namespace ri
