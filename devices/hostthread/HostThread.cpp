#include "hostthread/HostThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace hostthread {

// What a thread shares with its slot and its successor; the thread keeps it alive until it is
// over.
struct HostThread::Watch::Life {
    Life(const HostThread* s, const void* k) : slot(s), key(k) {}
    std::atomic<const HostThread*> slot;  // the slot it belongs to (changed by adopt)
    const void* const key;
    std::mutex mutex;  // guards the flags and the clean-up
    std::condition_variable_any changed;
    bool finished = false;   // the thread touches nothing of its sensor any more
    bool inHost = false;     // inside the host's function (or waiting for a thread that is)
    bool holding = false;    // inside it holding what its key names (markHolding)
    bool abandoned = false;  // let go: it unwinds as soon as the host returns
    bool parked = false;
    bool stopAsked = false;
    bool endAsked = false;
    std::function<void()> cleanUp;             // left by a stop or an end
    bool cleaningUp = false;                   // the thread is running it
    std::function<void()> handedOver;          // by handOverFromHost, run on the way out
    bool handingOver = false;                  // past its body, running only what was handed
    // Waits for a life that runs only handed-over work, or is itself behind one: it does nothing
    // of its sensor until that work is over, and that work may wait for the caller's own action.
    bool behindHandOver = false;
    std::vector<std::function<void()>> atEnd;  // the thread's own
    std::thread::id id;                        // set under the slot's mutex
    std::mutex joinMutex;                      // the thread is joined or detached once
    std::thread thread;
    std::shared_ptr<Life> previous;  // the life it replaces, until that one is over (joinMutex)
    // The life it waits for before anything else, until that one is over (mutex): whether the
    // host holds this one is that one's answer, read through rather than from inHost, which
    // this thread updates only when it next gets to run. Kept alive by the thread.
    Life* waitsFor = nullptr;
};

namespace {

thread_local void* tlLife = nullptr;

// Unwinds a thread that was let go while it was inside the host's function.
struct LeftBehind {};

// The threads now inside the host's function, by key. A thread is alive while registered: it
// leaves the registry before it goes on.
struct InHost {
    std::mutex mutex;
    std::multimap<const void*, void*> keys;
};
InHost& inHostKeys() {
    static InHost* inHost = new InHost;  // never destroyed: a let-go thread may still leave
    return *inHost;
}

// The threads of every slot that are not over yet.
struct Live {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};
Live& live() {
    static Live* all = new Live;  // never destroyed: a let-go thread may end after exit began
    return *all;
}

void liveChange(int by) {
    Live& l = live();
    {
        std::lock_guard lock(l.mutex);
        l.count += by;
    }
    l.changed.notify_all();
}

}  // namespace

namespace {

// Whether the host's function holds the life now (its mutex held): its own call, or that of the
// life it waits for. Newer lives' mutexes are taken before older ones'.
template <class Life>
bool hostHolds(const Life& life) {
    if (life.waitsFor == nullptr)
        return life.inHost;
    std::lock_guard lock(life.waitsFor->mutex);
    return hostHolds(*life.waitsFor);
}

template <class Life>
void joinOrLetGo(Life& life, bool letGo) {
    std::lock_guard join(life.joinMutex);
    if (!life.thread.joinable())
        return;
    if (letGo || life.thread.get_id() == std::this_thread::get_id())
        life.thread.detach();
    else
        life.thread.join();
}

template <class Life>
void ask(Life& life, bool end) {
    {
        std::lock_guard lock(life.mutex);
        if (end)
            life.endAsked = true;
        else
            life.stopAsked = true;
    }
    life.changed.notify_all();
}

}  // namespace

HostThread::~HostThread() {
    // Destroyed on one of its own threads (from a host's function): every life of the slot, the
    // calling one, the current one and any between, is let go; each touches nothing of its
    // sensor any more and unwinds as soon as the host returns.
    if (onThisThread()) {
        std::shared_ptr<Life> life = current();
        if (life != nullptr)
            ask(*life, true);
        letGoHere();
        while (life != nullptr) {
            {
                std::lock_guard lock(life->mutex);
                if (!life->finished)
                    life->abandoned = true;
            }
            life->changed.notify_all();
            joinOrLetGo(*life, true);
            std::shared_ptr<Life> before;
            {
                std::lock_guard join(life->joinMutex);
                before = life->previous;
            }
            life = std::move(before);
        }
        return;
    }
    // One let go already is the host's until the host returns.
    if (const std::shared_ptr<Life> life = current()) {
        std::lock_guard lock(life->mutex);
        if (life->abandoned)
            return;
    }
    end();
    // One the end found waiting behind a hand-over has not begun: it never will.
    if (const std::shared_ptr<Life> life = current()) {
        {
            std::lock_guard lock(life->mutex);
            if (!life->finished)
                life->abandoned = true;
        }
        life->changed.notify_all();
    }
}

void HostThread::letGoHere() {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr)
        return;
    {
        std::lock_guard lock(life->mutex);
        if (!life->finished)
            life->abandoned = true;
    }
    life->changed.notify_all();
}

std::shared_ptr<HostThread::Life> HostThread::current() const {
    std::lock_guard guard(mutex_);
    return life_;
}

void HostThread::start(std::function<void()> body, std::function<void()> settle) {
    std::lock_guard guard(mutex_);
    auto life = std::make_shared<Life>(this, key_);
    const std::shared_ptr<Life> previous = life_;
    liveChange(1);
    try {
        std::lock_guard join(life->joinMutex);
        using Pack = std::tuple<std::shared_ptr<Life>, std::shared_ptr<Life>, std::function<void()>,
                                std::function<void()>>;
        auto pack = std::make_shared<Pack>(life, previous, std::move(body), std::move(settle));
        life->waitsFor = previous.get();  // before the thread can clear it
        life->thread = std::thread([pack]() mutable {
            {
                // What the thread holds is dropped before it counts itself over.
                Pack own = std::move(*pack);
                pack.reset();
                run(std::get<0>(own), std::get<1>(own), std::get<2>(own), std::get<3>(own));
            }
            liveChange(-1);
        });
        life->id = life->thread.get_id();
        life->previous = previous;
    } catch (...) {
        liveChange(-1);
        throw;
    }
    if (previous != nullptr)
        ask(*previous, true);
    life_ = std::move(life);
}

int HostThread::liveThreads() {
    Live& l = live();
    std::lock_guard lock(l.mutex);
    return l.count;
}

bool HostThread::waitAllOver(int boundMs) {
    Live& l = live();
    std::unique_lock lock(l.mutex);
    return l.changed.wait_for(lock, std::chrono::milliseconds(boundMs),
                              [&] { return l.count == 0; });
}

bool HostThread::handOverHere(std::function<void()> work) {
    if (!onThisThread())
        return false;
    auto* life = static_cast<Life*>(tlLife);
    {
        std::lock_guard lock(life->mutex);
        life->handedOver = std::move(work);
        life->endAsked = true;
    }
    life->changed.notify_all();
    return true;
}

void HostThread::adopt(HostThread& other) {
    std::shared_ptr<Life> taken;
    {
        std::lock_guard guard(other.mutex_);
        taken = std::move(other.life_);
    }
    if (taken == nullptr)
        return;
    ask(*taken, true);
    // Every life the taken one still waits for comes along: a caller on any of them is this
    // slot's, and the slot left behind has none.
    for (std::shared_ptr<Life> life = taken; life != nullptr;) {
        life->slot = this;
        std::shared_ptr<Life> before;
        {
            std::lock_guard join(life->joinMutex);
            before = life->previous;
        }
        life = std::move(before);
    }
    std::lock_guard guard(mutex_);
    life_ = std::move(taken);
}

void HostThread::askStop() {
    if (const std::shared_ptr<Life> life = current())
        ask(*life, false);
}

void HostThread::letRun() {
    if (const std::shared_ptr<Life> life = current()) {
        std::lock_guard lock(life->mutex);
        life->stopAsked = false;
    }
}

void HostThread::askEnd() {
    if (const std::shared_ptr<Life> life = current())
        ask(*life, true);
}

bool HostThread::mayWaitForSuccessor(const std::shared_ptr<Life>& current) {
    auto* own = static_cast<Life*>(tlLife);
    if (own == nullptr || own == current.get())
        return false;
    {
        std::lock_guard lock(own->mutex);
        if (!own->handingOver)
            return false;
    }
    // Along the lives each waits for, until one is over.
    std::shared_ptr<Life> life = current;
    while (life != nullptr) {
        if (life.get() == own)
            return false;
        std::shared_ptr<Life> before;
        {
            std::lock_guard join(life->joinMutex);
            before = life->previous;
        }
        life = std::move(before);
    }
    return true;
}

HostThread::Ended HostThread::end(const std::function<void()>& beforeWait) {
    const std::shared_ptr<Life> life = current();
    if (life == nullptr)
        return Ended::NoThread;
    ask(*life, true);
    // A thread of this slot cannot wait for itself, nor for a successor that waits for it. One
    // whose body is over, freeing the owner it was handed (its release), waits for a successor
    // started meanwhile that does not wait for it: that one runs in the owner about to go.
    if (onThisThread() && !mayWaitForSuccessor(life))
        return Ended::OwnThread;
    if (beforeWait)
        beforeWait();
    {
        std::unique_lock lock(life->mutex);
        const auto over = [&] {
            return life->finished || life->handingOver || life->behindHandOver;
        };
        life->changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), over);
        // One let go before touches nothing of the sensor: it is not waited for past the bound.
        if (life->abandoned && !life->finished)
            return Ended::LeftBehind;
        // Past the bound only the host keeps it: in the sensor's own code it is on its way out.
        life->changed.wait(lock, [&] { return over() || hostHolds(*life); });
        if (!life->finished && (life->handingOver || life->behindHandOver)) {
            // Its body is over, or it has not begun and waits behind one whose body is, and what
            // that one still runs waits for the caller's action to end (the owner's release,
            // say): waited for here, they would wait for each other. One that has not begun
            // stays the slot's, asked to end: should that work free the owner, the owner's end
            // on that thread lets it go before it begins.
            const bool begun = life->handingOver;
            lock.unlock();
            joinOrLetGo(*life, true);
            std::lock_guard guard(mutex_);
            if (begun && life_ == life)
                life_.reset();
            return Ended::Joined;
        }
        if (!life->finished) {
            life->abandoned = true;
            lock.unlock();
            joinOrLetGo(*life, true);
            return Ended::LeftBehind;
        }
    }
    joinOrLetGo(*life, false);
    std::lock_guard guard(mutex_);
    if (life_ == life)
        life_.reset();
    return Ended::Joined;
}

bool HostThread::waitParked(int boundMs) const {
    return watch().waitParked(boundMs);
}

HostThread::Watch HostThread::watch() const {
    return Watch(current());
}

bool HostThread::Watch::waitParked(int boundMs) const {
    if (life_ == nullptr)
        return true;
    Life& life = *life_;
    std::unique_lock lock(life.mutex);
    // Behind a hand-over it does nothing of its sensor until that work is over.
    const auto done = [&] { return life.parked || life.finished || life.behindHandOver; };
    if (life.changed.wait_for(lock, std::chrono::milliseconds(boundMs), done))
        return true;
    // Past the bound only the host keeps it: in the sensor's own code it is on its way.
    life.changed.wait(lock, [&] { return done() || hostHolds(life); });
    return done();
}

void HostThread::notParked() {
    if (const std::shared_ptr<Life> life = current()) {
        std::lock_guard lock(life->mutex);
        if (!life->endAsked)
            life->parked = false;
    }
}

void HostThread::cleanUpAtPark(std::function<void()> work) {
    if (const std::shared_ptr<Life> life = current()) {
        std::lock_guard lock(life->mutex);
        if (!life->finished)
            life->cleanUp = std::move(work);
    }
}

void HostThread::dropCleanUp() {
    if (const std::shared_ptr<Life> life = current()) {
        std::lock_guard lock(life->mutex);
        // A thread asked to end never runs again: what its end left is still to be done.
        if (!life->endAsked)
            life->cleanUp = nullptr;
    }
}

bool HostThread::cleanUpPending() const {
    if (const std::shared_ptr<Life> life = current()) {
        std::lock_guard lock(life->mutex);
        // Pending until done: a stop that finds it running waits for the park after it.
        return life->cleanUp != nullptr || life->cleaningUp;
    }
    return false;
}

std::thread::id HostThread::threadId() const {
    std::lock_guard guard(mutex_);
    return life_ != nullptr ? life_->id : std::thread::id();
}

bool HostThread::onThisThread() const {
    const auto* life = static_cast<Life*>(tlLife);
    return life != nullptr && life->slot == this;
}

bool HostThread::mayReport() {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr)
        return true;
    std::lock_guard lock(life->mutex);
    return !life->stopAsked && !life->endAsked;
}

bool HostThread::endingHere() {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr)
        return false;
    std::lock_guard lock(life->mutex);
    return life->endAsked;
}

bool HostThread::enterHost() {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr)
        return true;
    {
        std::lock_guard lock(life->mutex);
        if (life->stopAsked || life->endAsked)
            return false;
        life->inHost = true;
    }
    if (life->key != nullptr) {
        InHost& in = inHostKeys();
        std::lock_guard guard(in.mutex);
        in.keys.emplace(life->key, life);
    }
    life->changed.notify_all();
    return true;
}

void HostThread::leaveHost() {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr)
        return;
    if (life->key != nullptr) {
        InHost& in = inHostKeys();
        std::lock_guard guard(in.mutex);
        const auto [first, last] = in.keys.equal_range(life->key);
        for (auto it = first; it != last; ++it) {
            if (it->second == life) {
                in.keys.erase(it);
                break;
            }
        }
    }
    bool abandoned = false;
    {
        std::lock_guard lock(life->mutex);
        life->inHost = false;
        life->holding = false;
        abandoned = life->abandoned;
    }
    // A successor that waits for this thread is no longer inside the host either.
    life->changed.notify_all();
    if (abandoned)
        throw LeftBehind{};
}

bool HostThread::inHostWith(const void* key) {
    InHost& in = inHostKeys();
    std::lock_guard guard(in.mutex);
    return in.keys.count(key) != 0;
}

bool HostThread::onThreadWith(const void* key) {
    const auto* life = static_cast<Life*>(tlLife);
    return life != nullptr && key != nullptr && life->key == key;
}

void HostThread::markHolding(bool holding) {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr)
        return;
    std::lock_guard lock(life->mutex);
    life->holding = holding && life->inHost;
}

bool HostThread::holdingInHostWith(const void* key) {
    InHost& in = inHostKeys();
    std::lock_guard registry(in.mutex);
    const auto [first, last] = in.keys.equal_range(key);
    for (auto it = first; it != last; ++it) {
        auto& life = *static_cast<Life*>(it->second);
        std::lock_guard lock(life.mutex);
        if (life.holding)
            return true;
    }
    return false;
}

bool HostThread::handOverFromHost(const void* key, std::function<void()> work, bool holding) {
    InHost& in = inHostKeys();
    std::lock_guard registry(in.mutex);
    const auto [first, last] = in.keys.equal_range(key);
    for (auto it = first; it != last; ++it) {
        auto& life = *static_cast<Life*>(it->second);
        {
            std::lock_guard lock(life.mutex);
            if (!life.inHost || life.handedOver || (holding && !life.holding))
                continue;
            life.handedOver = std::move(work);
            life.endAsked = true;
        }
        life.changed.notify_all();
        return true;
    }
    return false;
}

bool HostThread::handOverOnThreadWith(const void* key, std::function<void()> work) {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr || key == nullptr || life->key != key)
        return false;
    {
        std::lock_guard lock(life->mutex);
        if (life->handedOver)
            return false;
        life->handedOver = std::move(work);
        life->endAsked = true;
    }
    life->changed.notify_all();
    return true;
}

bool HostThread::handedOverHere() {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr)
        return false;
    std::lock_guard lock(life->mutex);
    return life->handedOver != nullptr;
}

void HostThread::markParked(bool parked) {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr)
        return;
    if (parked) {
        std::function<void()> work;
        {
            // Left before the request that it waits for (an end leaves it first): kept until
            // then, not dropped by a park on the thread's way.
            std::lock_guard lock(life->mutex);
            if (life->stopAsked || life->endAsked) {
                work = std::move(life->cleanUp);
                life->cleanUp = nullptr;
                life->cleaningUp = work != nullptr;
            }
        }
        if (work)
            work();
    }
    {
        std::lock_guard lock(life->mutex);
        life->cleaningUp = false;
        life->parked = parked;
    }
    life->changed.notify_all();
}

void HostThread::atThreadEnd(std::function<void()> work) {
    auto* life = static_cast<Life*>(tlLife);
    if (life == nullptr) {
        work();
        return;
    }
    life->atEnd.push_back(std::move(work));
}

void HostThread::run(const std::shared_ptr<Life>& life, const std::shared_ptr<Life>& previous,
                     const std::function<void()>& body, const std::function<void()>& settle) {
    tlLife = life.get();
    bool left = false;
    try {
        if (previous != nullptr) {
            // The thread this one replaces ended from its own callback, or was let go inside it:
            // this one waits for it to be over, and is inside the host while that one is.
            std::unique_lock lock(previous->mutex);
            const auto behind = [&] { return previous->handingOver || previous->behindHandOver; };
            while (!previous->finished) {
                const bool inHost = previous->inHost;
                const bool behindNow = behind();
                lock.unlock();
                {
                    std::lock_guard own(life->mutex);
                    life->inHost = inHost;
                    life->behindHandOver = behindNow;
                }
                life->changed.notify_all();
                lock.lock();
                previous->changed.wait(lock, [&] {
                    return previous->finished || previous->inHost != inHost ||
                           behind() != behindNow;
                });
            }
            lock.unlock();
            joinOrLetGo(*previous, false);
            {
                std::lock_guard join(life->joinMutex);
                life->previous.reset();
            }
            std::lock_guard own(life->mutex);
            life->inHost = false;
            life->behindHandOver = false;
            life->waitsFor = nullptr;
            if (life->abandoned)
                throw LeftBehind{};
        }
        body();
    } catch (const LeftBehind&) {
        left = true;
    }
    if (!left) {
        if (settle)
            settle();
        std::function<void()> work;
        {
            std::lock_guard lock(life->mutex);
            work = std::move(life->cleanUp);
            life->cleanUp = nullptr;
            life->cleaningUp = work != nullptr;
        }
        if (work)
            work();
        std::lock_guard lock(life->mutex);
        life->cleaningUp = false;
    }
    // Handed over from another thread: what keeps the sensor's owner alive until now.
    std::function<void()> handedOver;
    {
        std::lock_guard lock(life->mutex);
        handedOver = std::move(life->handedOver);
        life->handedOver = nullptr;
    }
    if (handedOver) {
        // No cycle follows: a stop waiting for this thread to park is answered, and can return
        // before the work (which may wait for that stop to be over) frees the sensor.
        {
            std::lock_guard lock(life->mutex);
            life->parked = true;
            life->handingOver = true;
        }
        life->changed.notify_all();
        handedOver();
    }
    // From here on the sensor may be gone.
    for (const auto& work : life->atEnd)
        work();
    {
        std::lock_guard lock(life->mutex);
        life->finished = true;
    }
    life->changed.notify_all();
    tlLife = nullptr;
}

}  // namespace hostthread
