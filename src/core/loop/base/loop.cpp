// The poll loop: passes, the dispatch of what the poll reported, and the switches of the loop.
#include "core/loop/base.hpp"

#include "sys/log.hpp"
#include "sys/platform/files.hpp"
#include "sys/platform/logfile.hpp"
#include "sys/platform/pipes.hpp"
#include "sys/platform/timers.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace qel {

namespace {

using event_type_t = Base::event_type_t;

// Sleep steps while frozen, and of easy mode without a rate.
constexpr int32_t FROZEN_STEP_MS = 100;
constexpr int32_t EASY_STEP_MS = 10;
// Ready sockets served per pass; the rest come at the next.
constexpr size_t READY_BATCH = 256;
constexpr size_t SYNTHETIC_MAX = READY_BATCH / 2;
// Passes in a row that report a socket the set should not hold before it is made anew.
constexpr uint32_t STRAY_PASSES = 2;
// After an upstream value the loop keeps looking without sleeping for a short while: a thread
// that answers at once is then served without waking a sleeping loop, which costs tens of
// microseconds a wake-up. A look that finds nothing makes the next SPIN_RESTS upstream passes
// sleep at once, so senders that answer slowly cost little CPU.
constexpr std::chrono::microseconds SPIN_SPAN{20};
constexpr uint32_t SPIN_RESTS = 16;

// Runs a function when the scope ends, however it ends.
template <class Function> class Finally {
public:
    explicit Finally(Function function) : function(std::move(function)) {}
    ~Finally() { function(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    Function function;
};

// The handler to run for kind, if it is set and the kind enabled (a registration holds no
// empty handler).
const Base::handler_t* runnable(const Base::Peer& peer, event_type_t kind) {
    return peer.kinds.enabled(kind) ? peer.handler.get() : nullptr;
}

} // namespace

uint64_t Base::wid() const noexcept { return std::hash<std::thread::id>()(std::this_thread::get_id()); }

bool Base::isChildThread() const noexcept {
    return std::this_thread::get_id() != loopThread.load(std::memory_order_acquire);
}

bool Base::wrongThread(const char* method, bool child) const {
    if (isChildThread() != child) return false;
    if (log != nullptr)
        log->print(child ? "Method \"%s\" cannot be called in a child thread"
                         : "Method \"%s\" cannot be called in a main thread",
                   Log::flag_t::WARNING, method);
    return true;
}

void Base::start() {
    if (started.exchange(true)) return;
    const uint64_t run = runs.fetch_add(1, std::memory_order_acq_rel) + 1;
    try {
        {
            // A forked process shares its parent's set and kernel timer: changes there would
            // reach both.
            std::lock_guard<std::mutex> lock(table);
            if (pollSetOwner != platform::logfile::processId()) {
                timers.reopen();
                remakePollSet();
            }
        }
        loopThread = std::this_thread::get_id();
        isLaunched = true;
        // One batch a run, so a nested run (rebase) has its own.
        std::array<platform::PollEntry, READY_BATCH> ready;
        while (started.load(std::memory_order_acquire)) pass(run, ready.data());
    } catch (const std::exception& error) {
        if (started.load() && log != nullptr) log->print("%s", Log::flag_t::CRITICAL, error.what());
    } catch (...) {
        if (started.load() && log != nullptr) log->print("%s", Log::flag_t::CRITICAL, "unknown failure in a handler");
    }
    // Also after a failure, so the loop can start again.
    started = false;
    isLaunched = false;
}

void Base::pass(uint64_t run, platform::PollEntry* ready) {
    if (frozen.load(std::memory_order_acquire)) {
        nap(FROZEN_STEP_MS);
        return;
    }
    size_t count = 0;
    std::vector<std::unique_ptr<const handler_t>> done;
    {
        std::lock_guard<std::mutex> lock(table);
        if (running == 0) done.swap(retired);
        if (!touched.empty()) sync();
        timers.sync();
        // What the kernel cannot report, reported as poll would, in half a batch at most.
        const size_t closed = std::min(closedFound.size(), SYNTHETIC_MAX);
        for (size_t i = 0; i < closed; ++i)
            ready[count++] = platform::PollEntry{static_cast<int32_t>(closedFound[i]), 0, platform::POLL_INVALID};
        closedFound.erase(closedFound.begin(), closedFound.begin() + static_cast<ptrdiff_t>(closed));
        for (const auto& [socket, events] : alwaysReady) {
            const auto bits = static_cast<int16_t>(events & (platform::POLL_READ | platform::POLL_WRITE));
            if (bits != 0 && count < SYNTHETIC_MAX)
                ready[count++] = platform::PollEntry{static_cast<int32_t>(socket), 0, bits};
        }
    }
    done.clear(); // unlocked: what a handler holds may call into the base as it goes
    const bool paced = easy.load(std::memory_order_acquire);
    const int32_t rate = timeout.load(std::memory_order_acquire);
    const int got = await(ready + count, READY_BATCH - count, paced || count > 0 ? 0 : rate);
    // A handler ran a loop of its own (rebase): that one served the rest.
    if (!dispatch(ready, count, got, run)) return;
    if (paced)
        nap(rate < 1 ? EASY_STEP_MS : rate);
    else if (frozen.load(std::memory_order_acquire))
        nap(FROZEN_STEP_MS);
}

bool Base::dispatch(const platform::PollEntry* ready, size_t count, int got, uint64_t run) {
    std::unique_lock<std::mutex> lock(table);
    if (got < 0) {
        const std::string text = platform::errorText(platform::error());
        if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text.c_str());
    }
    // The whole batch is looked up under one lock and its handlers run unlocked while nothing
    // changes the registrations; after a change each entry is looked up when its turn comes.
    std::array<Step, READY_BATCH> steps;
    const size_t reported = count; // what came before the wait: closed descriptors and files
    count += got > 0 ? static_cast<size_t>(got) : 0;
    plan(ready, 0, reported, steps.data());
    const bool stray = plan(ready, reported, count, steps.data());
    if (got >= 0) noteStrays(stray);
    size_t planned = count; // steps before it hold while the version is `stamp`
    uint64_t stamp = version.load(std::memory_order_relaxed);
    // Handlers taken out while the batch runs stay until the next pass: a step may name one.
    ++running;
    const Finally ended([&] {
        if (!lock.owns_lock()) lock.lock();
        --running;
    });
    for (size_t i = 0; i < count; ++i) {
        const platform::PollEntry entry = ready[i];
        const auto socket = static_cast<uint64_t>(entry.socket);
        if (socket == wakeReader) {
            drainWake();
            continue;
        }
        if (socket == timers.socket()) {
            if (!expire(lock, run)) return false;
            continue;
        }
        if (i >= planned || version.load(std::memory_order_relaxed) != stamp) {
            if (!lock.owns_lock()) lock.lock();
            plan(ready, i, i + 1, steps.data());
            planned = i + 1;
            stamp = version.load(std::memory_order_relaxed);
        }
        const Step& step = steps[i];
        if (step.locked) {
            if (!lock.owns_lock()) lock.lock();
            serve(lock, socket, entry.returned);
        } else if (step.handler != nullptr) {
            if (lock.owns_lock()) lock.unlock();
            (*step.handler)(socket, step.kind);
        }
        if (runs.load(std::memory_order_acquire) != run) return false;
    }
    return true;
}

int Base::await(platform::PollEntry* ready, size_t capacity, int32_t timeout) {
    const bool spin = afterUpstream && timeout != 0;
    afterUpstream = false;
    if (spin && spinRests > 0) {
        --spinRests;
    } else if (spin) {
        const auto until = std::chrono::steady_clock::now() + SPIN_SPAN;
        do {
            const int got = platform::waitSet(pollSet, ready, capacity, 0);
            if (got != 0) return got;
        } while (std::chrono::steady_clock::now() < until);
        spinRests = SPIN_RESTS;
    }
    return platform::waitSet(pollSet, ready, capacity, timeout);
}

void Base::noteStrays(bool found) {
    // One pass may see a socket another thread took out meanwhile; a set that keeps
    // reporting it holds what it should not.
    strayPasses = found ? strayPasses + 1 : 0;
    if (strayPasses >= STRAY_PASSES) {
        strayPasses = 0;
        remakePollSet();
    }
}

bool Base::plan(const platform::PollEntry* ready, size_t from, size_t to, Step* steps) noexcept {
    using platform::POLL_READ, platform::POLL_WRITE, platform::POLL_HANGUP;
    bool stray = false;
    for (size_t i = from; i < to; ++i) {
        const auto socket = static_cast<uint64_t>(ready[i].socket);
        const auto ways = static_cast<int16_t>(ready[i].returned & (POLL_READ | POLL_WRITE | POLL_HANGUP));
        const Peer* peer = peers.find(socket);
        Step& step = steps[i];
        stray = stray || ((peer == nullptr || !peer->inSet) && socket != wakeReader && socket != timers.socket());
        // Upstreams, hang-ups and sockets ready both ways are served with the table locked.
        step.locked = peer == nullptr || !peer->polled || peer->kind != event_type_t::NONE ||
                      (ways != POLL_READ && ways != POLL_WRITE);
        step.kind = ways == POLL_READ ? event_type_t::READ : event_type_t::WRITE;
        step.handler = step.locked ? nullptr : runnable(*peer, step.kind);
    }
    return stray;
}

void Base::serve(std::unique_lock<std::mutex>& lock, uint64_t socket, int16_t returned) {
    uint64_t owner = 0;
    bool seen = false;
    if ((returned & platform::POLL_READ) != 0) {
        if (const Peer* peer = polledPeer(socket)) {
            owner = peer->id;
            seen = true;
            if (peer->kind == event_type_t::STREAM) {
                afterUpstream = true;
                lock.unlock();
                readUpstream(socket, owner);
                lock.lock();
            } else if (const handler_t* handler = runnable(*peer, event_type_t::READ)) {
                call(lock, *handler, socket, event_type_t::READ);
            }
        }
    }
    if ((returned & platform::POLL_WRITE) != 0) {
        const Peer* peer = polledPeer(socket);
        if (peer != nullptr && (!seen || peer->id == owner)) {
            owner = peer->id;
            seen = true;
            if (const handler_t* handler = runnable(*peer, event_type_t::WRITE))
                call(lock, *handler, socket, event_type_t::WRITE);
        }
    }
    if ((returned & platform::POLL_HANGUP) != 0) {
        Peer* peer = peers.find(socket);
        if (peer == nullptr) {
            dropEntry(socket);
        } else if (peer->polled && (!seen || peer->id == owner)) {
            // The registration goes first, so its handler sees the socket gone from the base;
            // counted as running meanwhile, the handler is retired with it, not destroyed.
            const handler_t* handler = runnable(*peer, event_type_t::CLOSE);
            ++running;
            erase(peer->id, socket);
            --running;
            if (handler != nullptr) call(lock, *handler, socket, event_type_t::CLOSE);
        }
    }
}

bool Base::expire(std::unique_lock<std::mutex>& lock, uint64_t run) {
    if (!lock.owns_lock()) lock.lock();
    timers.fired();
    // What comes due while the batch runs fires in it too, but not what is armed meanwhile:
    // an interval whose handler outlasts its period fires once a batch, and sockets get their
    // turn in between.
    const uint64_t mark = timers.mark();
    uint64_t now = platform::steadyNanoseconds();
    while (true) {
        uint64_t timer = timers.expire(now, mark);
        if (timer == TimerHeap::NONE) {
            now = platform::steadyNanoseconds();
            timer = timers.expire(now, mark);
            if (timer == TimerHeap::NONE) break;
        }
        // A timer removed or re-armed by an earlier handler of the batch left the heap or
        // comes after the mark; an armed one is always polled, with TIMER enabled.
        const Peer* peer = polledPeer(timer);
        if (peer == nullptr) continue;
        const uint64_t owner = peer->id;
        if (const handler_t* handler = runnable(*peer, event_type_t::TIMER))
            call(lock, *handler, timer, event_type_t::TIMER);
        if (runs.load(std::memory_order_acquire) != run) return false;
        // The next period counts from here, so two runs are never less than a period apart;
        // unless the handler disabled, removed or re-armed the timer itself.
        const Peer* after = polledPeer(timer);
        if (after != nullptr && after->id == owner && after->persist && after->kinds.enabled(event_type_t::TIMER) &&
            !timers.armed(timer))
            timers.armIn(timer, after->delay);
    }
    return true;
}

void Base::call(std::unique_lock<std::mutex>& lock, const handler_t& handler, uint64_t socket, event_type_t kind) {
    ++running;
    lock.unlock();
    try {
        handler(socket, kind);
    } catch (...) {
        lock.lock();
        --running;
        throw;
    }
    lock.lock();
    --running;
}

void Base::stop() {
    if (!started.exchange(false)) return;
    clear();
    wake();
}

void Base::rebase() {
    if (wrongThread("rebase", true) || !started.load()) return;
    started = false;
    start();
}

void Base::kick() {
    if (started.load()) wake();
}

void Base::recreate() { wake(); }

void Base::freeze(bool flag) {
    frozen = flag;
    if (!flag) wake();
}

void Base::easily(bool flag) {
    easy = flag;
    if (!flag) timeout = -1;
    wake();
}

void Base::rate(uint32_t milliseconds) {
    timeout = milliseconds == 0 ? -1 : static_cast<int32_t>(milliseconds > INT32_MAX ? INT32_MAX : milliseconds);
}

void Base::wake() noexcept {
    const unsigned char byte = 1;
    // A full pipe already holds a wake-up: a failed write loses nothing.
    platform::writePipe(wakeWriter, &byte, 1);
    {
        std::lock_guard<std::mutex> lock(napMutex);
        napWoken = true;
    }
    napSignal.notify_all();
}

void Base::drainWake() noexcept {
    unsigned char bytes[64];
    while (platform::readPipe(wakeReader, bytes, sizeof(bytes)) > 0) {}
}

void Base::nap(int32_t milliseconds) {
    std::unique_lock<std::mutex> lock(napMutex);
    napSignal.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return napWoken; });
    napWoken = false;
}

} // namespace qel
