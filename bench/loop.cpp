// The event loop against libevent and libuv, each doing the same work in the same run:
// timer lateness, wake-ups from another thread, READ events over many sockets (with the bytes
// going round, and left unread), and the CPU an idle loop burns with many armed intervals.
#include "core/loop/core.hpp"
#include "core/loop/event.hpp"
#include "core/loop/timer.hpp"
#include "sys/log.hpp"
#include "sys/platform/sockets.hpp"

#include "ratio.hpp"

#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int TIMERS = 1000;        // concurrent one-shot timers, 1 to 50 ms
constexpr int ROUND_TRIPS = 4000;   // wake-ups from another thread, each answered
constexpr int PAIRS = 100;          // socket pairs kept busy at once
constexpr int READ_EVENTS = 40000;  // READ events per run
constexpr int KEPT_EVENTS = 400000; // READ events per run when the bytes stay unread
constexpr int INTERVALS = 1000;     // armed 1 s intervals while idle
// Long enough for each 1 s interval to come due twice, at 1000 and 2000 ms, before the end at 2500
// ms.
constexpr int IDLE_MS = 2500;       // how long the idle loop is watched
// Odd, like the other two repetition counts, so the median is the result of one actual run and not
// the mean of two.
constexpr int REPETITIONS = 41;     // of the wake-up and READ event runs
constexpr int TIMER_RUNS = 21;      // of the lateness runs
constexpr int IDLE_RUNS = 5;        // of the idle runs

qel::Log& quiet() {
    static qel::Log log(nullptr);
    // The static initialiser empties the set of log outputs exactly once, however often quiet() is
    // called. The log itself is shared by all qel benchmarks and outlives their loops.
    static const bool once = [] {
        log.mode({});
        return true;
    }();
    (void)once;
    return log;
}

std::vector<uint32_t> delays() {
    // A fixed seed gives every library and every repetition the same list of delays. Both bounds
    // are included, so about 20 of the 1000 timers share each millisecond.
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> pick(1, 50);
    std::vector<uint32_t> all(TIMERS);
    for (auto& delay : all) delay = pick(random);
    return all;
}

// Keeps the fraction of a microsecond, and the sign: a timer that fires early yields a negative
// lateness.
double micros(Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); }

// Lateness of every firing over all iterations; median or p99 becomes the cost.
void report(benchmark::State& state, std::vector<double>& late, bool p99) {
    // Sorts the caller's vector in place and needs at least one entry. With one iteration of 1000
    // timers the median is read at index 500 and the p99 at 990, the tenth largest value.
    std::sort(late.begin(), late.end());
    const double median = late[late.size() / 2];
    const double tail = late[late.size() * 99 / 100];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = tail;
    state.counters["cost"] = p99 ? tail : median;
}

// --- timer lateness ----------------------------------------------------------------------

void latenessQel(benchmark::State& state, bool p99) {
    const std::vector<uint32_t> wanted = delays();
    std::vector<double> late;
    for (auto _ : state) {
        qel::Core owner(nullptr, &quiet());
        owner.verbose(false);
        qel::Timer timer(nullptr, &quiet());
        int fired = 0;
        for (const uint32_t delay : wanted) {
            // Due from the moment it is armed: making a thousand timers takes time too.
            const auto due = Clock::now() + std::chrono::milliseconds(delay);
            // `due` is captured by value because each timer has its own; everything else is shared
            // by reference and must live until start() returns. A short timer can come due while
            // later ones are still being armed, and that wait counts as lateness.
            timer.on(timer.timeout(delay), [&, due] {
                late.push_back(micros(Clock::now() - due));
                // The last firing ends the loop, so start() returns only after all 1000 values are
                // in `late`.
                if (++fired == TIMERS) owner.stop();
            });
        }
        owner.start();
    }
    report(state, late, p99);
}

// What one libevent callback needs. The library takes a plain function pointer and one void
// pointer, so nothing can be captured and the state travels in this struct.
struct EventTimer {
    Clock::time_point due;
    std::vector<double>* late;
    int* fired;
    event_base* base;
    event* handle;
};

void latenessLibevent(benchmark::State& state, bool p99) {
    const std::vector<uint32_t> wanted = delays();
    std::vector<double> late;
    for (auto _ : state) {
        event_base* base = event_base_new();
        int fired = 0;
        // Sized once and never grown: each event keeps the address of its entry, which a
        // reallocation would leave dangling.
        std::vector<EventTimer> timers(TIMERS);
        for (int i = 0; i < TIMERS; ++i) {
            EventTimer& t = timers[i];
            t = {Clock::now() + std::chrono::milliseconds(wanted[i]), &late, &fired, base, nullptr};
            t.handle = evtimer_new(
                base,
                [](evutil_socket_t, short, void* data) {
                    auto* mine = static_cast<EventTimer*>(data);
                    mine->late->push_back(micros(Clock::now() - mine->due));
                    ++*mine->fired;
                },
                &t);
            // The delay fits entirely in the microsecond field, which must stay below one million:
            // the longest, 50 ms, gives 50000.
            const timeval wait{0, static_cast<suseconds_t>(wanted[i]) * 1000};
            evtimer_add(t.handle, &wait);
        }
        event_base_dispatch(base); // returns when no timer is left
        // Events are freed before the base they belong to.
        for (auto& t : timers) event_free(t.handle);
        event_base_free(base);
    }
    report(state, late, p99);
}

struct UvTimer {
    uv_timer_t handle;
    Clock::time_point due;
    std::vector<double>* late;
};

void latenessLibuv(benchmark::State& state, bool p99) {
    const std::vector<uint32_t> wanted = delays();
    std::vector<double> late;
    for (auto _ : state) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        std::vector<UvTimer> timers(TIMERS);
        for (int i = 0; i < TIMERS; ++i) {
            UvTimer& t = timers[i];
            t.due = Clock::now() + std::chrono::milliseconds(wanted[i]);
            t.late = &late;
            t.handle.data = &t;
            uv_timer_init(&loop, &t.handle);
            // Outside a run the loop's clock stands still: without this the later timers would
            // count from before their arming and fire early.
            uv_update_time(&loop);
            uv_timer_start(
                &t.handle,
                [](uv_timer_t* handle) {
                    auto* mine = static_cast<UvTimer*>(handle->data);
                    mine->late->push_back(micros(Clock::now() - mine->due));
                    // A fired one-shot timer is inactive but still belongs to the loop. Closing it
                    // here lets uv_run finish the close before it returns; otherwise uv_loop_close
                    // would refuse with UV_EBUSY.
                    uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
                },
                wanted[i], 0);
        }
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
    report(state, late, p99);
}

// --- wake-ups from another thread --------------------------------------------------------

void perTrip(benchmark::State& state, Clock::duration spent) {
    // Both counters come from the total over all iterations. If 4000 trips take 20 ms, that is
    // 200000 wake-ups per second at a cost of 5000 ns each.
    const double trips = static_cast<double>(state.iterations()) * ROUND_TRIPS;
    state.counters["wakeups_per_s"] = trips / std::chrono::duration<double>(spent).count();
    state.counters["cost"] = std::chrono::duration<double, std::nano>(spent).count() / trips;
}

void wakeQel(benchmark::State& state) {
    Clock::duration spent{};
    for (auto _ : state) {
        qel::Core owner(nullptr, &quiet());
        owner.verbose(false);
        // Starts at zero and ties the threads into lock step: the child sends one wake-up and
        // waits until the loop has answered it, so no more than one is ever outstanding.
        std::binary_semaphore pong(0);
        int served = 0;
        // Registered before the child starts, because the child sends to this id.
        const uint64_t id = owner.activationUpstream([&](uint64_t) {
            pong.release();
            if (++served == ROUND_TRIPS) owner.stop();
        });
        // The span covers starting and joining the child as well as the trips, in all three
        // versions alike, and is spread over the 4000 trips.
        const auto begin = Clock::now();
        std::thread child([&] {
            for (int i = 0; i < ROUND_TRIPS; ++i) {
                owner.upstream(id, static_cast<uint64_t>(i) + 1);
                pong.acquire();
            }
        });
        owner.start();
        child.join();
        spent += Clock::now() - begin;
    }
    perTrip(state, spent);
}

struct PipeWake {
    int reader;
    int served;
    std::binary_semaphore* pong;
    event_base* base;
};

void wakeLibevent(benchmark::State& state) {
    Clock::duration spent{};
    for (auto _ : state) {
        int ends[2];
        if (::pipe(ends) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        event_base* base = event_base_new();
        std::binary_semaphore pong(0);
        PipeWake wake{ends[0], 0, &pong, base};
        // EV_PERSIST keeps the event armed after it fires. Without it the loop would run out of
        // events after the first trip and return, and join() would wait forever for a child still
        // waiting for its answer.
        event* readable = event_new(
            base, ends[0], EV_READ | EV_PERSIST,
            [](evutil_socket_t socket, short, void* data) {
                auto* mine = static_cast<PipeWake*>(data);
                char byte;
                // The child writes the next byte only after this one is answered, so one read
                // empties the pipe and each event stands for one wake-up.
                if (::read(socket, &byte, 1) != 1) return;
                mine->pong->release();
                // The persistent event would keep dispatch running, so the loop must be broken
                // explicitly. The semaphore is released first, which lets the child leave its last
                // wait.
                if (++mine->served == ROUND_TRIPS) event_base_loopbreak(mine->base);
            },
            &wake);
        event_add(readable, nullptr);
        const auto begin = Clock::now();
        std::thread child([&] {
            const char byte = 1;
            for (int i = 0; i < ROUND_TRIPS; ++i) {
                if (::write(ends[1], &byte, 1) != 1) return;
                pong.acquire();
            }
        });
        event_base_dispatch(base);
        child.join();
        spent += Clock::now() - begin;
        event_free(readable);
        event_base_free(base);
        ::close(ends[0]);
        ::close(ends[1]);
    }
    perTrip(state, spent);
}

struct AsyncWake {
    uv_async_t handle;
    int served = 0;
    std::binary_semaphore* pong;
};

void wakeLibuv(benchmark::State& state) {
    Clock::duration spent{};
    for (auto _ : state) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        std::binary_semaphore pong(0);
        AsyncWake wake;
        wake.pong = &pong;
        wake.handle.data = &wake;
        // The handle must be initialised before the child thread exists, since the child sends on
        // it at once. uv_async_send is the one libuv call that may come from another thread.
        uv_async_init(&loop, &wake.handle, [](uv_async_t* handle) {
            auto* mine = static_cast<AsyncWake*>(handle->data);
            mine->pong->release();
            // The async handle is all that keeps this loop alive, so closing it ends uv_run. The
            // child sends nothing after the last trip, so the closed handle is not used again.
            if (++mine->served == ROUND_TRIPS) uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr);
        });
        const auto begin = Clock::now();
        std::thread child([&] {
            for (int i = 0; i < ROUND_TRIPS; ++i) {
                // libuv may merge several sends into one callback. Waiting for the answer before
                // the next send keeps the count at one callback per send; with merged ones
                // `served` would never reach 4000.
                uv_async_send(&wake.handle);
                pong.acquire();
            }
        });
        uv_run(&loop, UV_RUN_DEFAULT);
        child.join();
        spent += Clock::now() - begin;
        uv_loop_close(&loop);
    }
    perTrip(state, spent);
}

// --- READ events over many socket pairs --------------------------------------------------

// Keeps the calling thread on one processor, the same for every READ run, while it lives. A
// thread the system moves between processors runs at two speeds on this machine, and how many
// runs fell on which decided the comparison more than the loops did.
class Pinned {
public:
    Pinned() {
        // The old mask is saved before anything changes. If the processor is unknown or the mask
        // can't be read, `pinned` stays false, the thread runs where it likes and the destructor
        // restores nothing.
        pinned = processor() >= 0 && ::sched_getaffinity(0, sizeof(before), &before) == 0;
        if (!pinned) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor(), &one);
        // Pid 0 means the calling thread. The result decides whether the destructor has a mask to
        // put back.
        pinned = ::sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~Pinned() {
        if (pinned) ::sched_setaffinity(0, sizeof(before), &before);
    }
    // A copy would put the old mask back when it died, while the first object still counted on the
    // pinning.
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    static int processor() {
        // Chosen on the first call and kept for the life of the process, so later runs go to the
        // same processor wherever they happen to start. A failure gives -1, which the constructor
        // tests for.
        static const int chosen = ::sched_getcpu();
        return chosen;
    }
    cpu_set_t before;
    bool pinned = false;
};

// Each event reads a byte from one end and writes it back from the other, so every pair keeps
// exactly one byte in flight.
struct Pairs {
    // The parentheses matter: they make vectors of 100 entries, which socketPair then fills, where
    // braces would make vectors holding the single value 100.
    explicit Pairs(bool keep) : keep(keep), wanted(keep ? KEPT_EVENTS : READ_EVENTS), near(PAIRS), far(PAIRS) {
        for (int i = 0; i < PAIRS; ++i) qel::platform::socketPair(near[i], far[i]);
    }
    ~Pairs() {
        for (int i = 0; i < PAIRS; ++i) {
            qel::platform::closeSocket(near[i]);
            qel::platform::closeSocket(far[i]);
        }
    }
    void prime() {
        // Gives every near end one byte to report. It is called once the watchers are in place and
        // before the clock starts; without it no READ event would come and the loop would wait
        // forever.
        for (const uint64_t socket : far) qel::platform::sendBytes(socket, "x", 1);
    }
    // One event on pair i; true while more are wanted. Unless `keep`, the byte goes round:
    // read from one end and written back from the other. Kept, it stays unread, and a
    // level-triggered loop reports the socket again at its next pass: the loop alone is measured.
    bool bounce(size_t i, int& events) {
        if (!keep) {
            char byte;
            qel::platform::receiveBytes(near[i], &byte, 1);
            qel::platform::sendBytes(far[i], &byte, 1);
        }
        // All pairs share one counter, so the total is fixed but not each pair's part. The 40000th
        // event is the first to return false. A loop may still deliver ready sockets of the same
        // pass after being told to stop; those count on and get false again.
        return ++events < wanted;
    }
    void drain() {
        char byte;
        for (const uint64_t socket : near) {
            // With blocking off, reading an empty socket returns at once and ends the inner loop
            // instead of hanging.
            qel::platform::blocking(socket, false);
            while (qel::platform::receiveBytes(socket, &byte, 1) > 0) {}
        }
    }
    const bool keep;
    const int wanted; // events per run
    std::vector<uint64_t> near;
    std::vector<uint64_t> far;
};

void perEvent(benchmark::State& state, Clock::duration spent, int wanted) {
    // Uses the wanted number of events, not the few that may arrive after the stop. 40000 events
    // in 20 ms make 2 million per second at 500 ns each.
    const double events = static_cast<double>(state.iterations()) * wanted;
    state.counters["events_per_s"] = events / std::chrono::duration<double>(spent).count();
    state.counters["cost"] = std::chrono::duration<double, std::nano>(spent).count() / events;
}

void readQel(benchmark::State& state, bool keep) {
    // Comes first so that the loop, the sockets and all iterations run on the chosen processor;
    // the old mask returns when the function ends.
    const Pinned pinned;
    Clock::duration spent{};
    for (auto _ : state) {
        qel::Core owner(nullptr, &quiet());
        owner.verbose(false);
        Pairs pairs(keep);
        int events = 0;
        std::vector<std::unique_ptr<qel::Event>> watched;
        for (size_t i = 0; i < PAIRS; ++i) {
            auto event = std::make_unique<qel::Event>(qel::Event::type_t::EVENT, nullptr, &quiet());
            *event = owner.base();
            *event = qel::Base::handler_t([&, i](uint64_t, qel::Base::event_type_t) {
                if (!pairs.bounce(i, events)) owner.stop();
            });
            *event = pairs.near[i];
            // Base, callback and socket are assigned before start(), and READ is enabled after it.
            event->start();
            event->mode(qel::Base::event_type_t::READ, qel::Base::event_mode_t::ENABLED);
            // The vector holds pointers, so its growth moves those and leaves the Event objects
            // where they are.
            watched.push_back(std::move(event));
        }
        pairs.prime();
        const auto begin = Clock::now();
        owner.start();
        spent += Clock::now() - begin;
        // The watchers go before the sockets are drained, and well before `pairs` closes them at
        // the end of the iteration.
        watched.clear();
        pairs.drain();
    }
    perEvent(state, spent, keep ? KEPT_EVENTS : READ_EVENTS);
}

struct EventRead {
    Pairs* pairs;
    size_t index;
    int* events;
    event_base* base;
};

void readLibevent(benchmark::State& state, bool keep) {
    const Pinned pinned;
    Clock::duration spent{};
    for (auto _ : state) {
        event_base* base = event_base_new();
        Pairs pairs(keep);
        int events = 0;
        std::vector<EventRead> contexts(PAIRS);
        std::vector<event*> handles;
        for (size_t i = 0; i < PAIRS; ++i) {
            contexts[i] = {&pairs, i, &events, base};
            // Without EV_ET the event is level-triggered, which the kept variant depends on: an
            // unread byte makes the socket ready again at every pass.
            event* handle = event_new(
                base, static_cast<evutil_socket_t>(pairs.near[i]), EV_READ | EV_PERSIST,
                [](evutil_socket_t, short, void* data) {
                    auto* mine = static_cast<EventRead*>(data);
                    if (!mine->pairs->bounce(mine->index, *mine->events)) event_base_loopbreak(mine->base);
                },
                &contexts[i]);
            event_add(handle, nullptr);
            handles.push_back(handle);
        }
        pairs.prime();
        const auto begin = Clock::now();
        event_base_dispatch(base);
        spent += Clock::now() - begin;
        for (event* handle : handles) event_free(handle);
        event_base_free(base);
        pairs.drain();
    }
    perEvent(state, spent, keep ? KEPT_EVENTS : READ_EVENTS);
}

struct UvRead {
    uv_poll_t handle;
    Pairs* pairs;
    size_t index;
    int* events;
};

void readLibuv(benchmark::State& state, bool keep) {
    const Pinned pinned;
    Clock::duration spent{};
    for (auto _ : state) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        Pairs pairs(keep);
        int events = 0;
        // Sized once, because libuv keeps the address of each handle and `data` points back to its
        // entry.
        std::vector<UvRead> polls(PAIRS);
        for (size_t i = 0; i < PAIRS; ++i) {
            UvRead& p = polls[i];
            p.pairs = &pairs;
            p.index = i;
            p.events = &events;
            p.handle.data = &p;
            uv_poll_init(&loop, &p.handle, static_cast<int>(pairs.near[i]));
            uv_poll_start(&p.handle, UV_READABLE, [](uv_poll_t* handle, int, int) {
                auto* mine = static_cast<UvRead*>(handle->data);
                // uv_stop only asks: uv_run still finishes the current pass, so bounce() can be
                // called a few more times.
                if (!mine->pairs->bounce(mine->index, *mine->events)) uv_stop(handle->loop);
            });
        }
        pairs.prime();
        const auto begin = Clock::now();
        uv_run(&loop, UV_RUN_DEFAULT);
        spent += Clock::now() - begin;
        // Stopping the loop left the polls active. uv_close merely requests the close; the second
        // uv_run carries it out, so that the loop can be closed and the handles destroyed before
        // `pairs` closes the sockets beneath them.
        for (auto& p : polls) uv_close(reinterpret_cast<uv_handle_t*>(&p.handle), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
        pairs.drain();
    }
    perEvent(state, spent, keep ? KEPT_EVENTS : READ_EVENTS);
}

// --- idle CPU with many armed intervals --------------------------------------------------

void cpuCost(benchmark::State& state, std::clock_t used) {
    // Processor time, not elapsed time, so a loop asleep adds nothing. With a million ticks per
    // second, 5000 ticks in one iteration are 0.005 s, shown as 5 in cpu_ms.
    const double seconds = static_cast<double>(used) / CLOCKS_PER_SEC / static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = seconds * 1000;
    state.counters["cost"] = seconds;
}

void idleQel(benchmark::State& state) {
    std::clock_t used = 0;
    for (auto _ : state) {
        qel::Core owner(nullptr, &quiet());
        owner.verbose(false);
        qel::Timer timer(nullptr, &quiet());
        // The callbacks are empty, so what is measured is the loop's own work of waking and
        // re-arming. Arming happens before the clock is read and is left out.
        for (int i = 0; i < INTERVALS; ++i) timer.on(timer.interval(1000), [] {});
        // Intervals never run out, so this one-shot timer is what ends start().
        timer.on(timer.timeout(IDLE_MS), [&] { owner.stop(); });
        const std::clock_t begin = std::clock();
        owner.start();
        used += std::clock() - begin;
    }
    cpuCost(state, used);
}

void idleLibevent(benchmark::State& state) {
    std::clock_t used = 0;
    for (auto _ : state) {
        event_base* base = event_base_new();
        std::vector<event*> handles;
        const timeval second{1, 0};
        for (int i = 0; i < INTERVALS; ++i) {
            // With -1 for a descriptor this is a pure timer, and EV_PERSIST re-arms it with the
            // same second after each firing.
            event* handle = event_new(
                base, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
            event_add(handle, &second);
            handles.push_back(handle);
        }
        event* end = evtimer_new(
            base, [](evutil_socket_t, short, void* data) { event_base_loopbreak(static_cast<event_base*>(data)); },
            base);
        // Split because the microsecond field can't hold a whole second: 2500 ms becomes 2 s and
        // 500000 us.
        const timeval idle{IDLE_MS / 1000, (IDLE_MS % 1000) * 1000};
        evtimer_add(end, &idle);
        const std::clock_t begin = std::clock();
        event_base_dispatch(base);
        used += std::clock() - begin;
        for (event* handle : handles) event_free(handle);
        event_free(end);
        event_base_free(base);
    }
    cpuCost(state, used);
}

void idleLibuv(benchmark::State& state) {
    std::clock_t used = 0;
    for (auto _ : state) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        // One entry more than the intervals: the last, at index 1000, is the one-shot timer that
        // stops the loop.
        std::vector<uv_timer_t> timers(INTERVALS + 1);
        for (int i = 0; i < INTERVALS; ++i) {
            uv_timer_init(&loop, &timers[i]);
            uv_timer_start(
                &timers[i], [](uv_timer_t*) {}, 1000, 1000);
        }
        uv_timer_init(&loop, &timers[INTERVALS]);
        uv_timer_start(
            &timers[INTERVALS], [](uv_timer_t* handle) { uv_stop(handle->loop); }, IDLE_MS, 0);
        const std::clock_t begin = std::clock();
        uv_run(&loop, UV_RUN_DEFAULT);
        used += std::clock() - begin;
        // The 1000 repeating timers are still active after uv_stop. They are closed, and a second
        // run completes the closing before the loop and the vector go away.
        for (auto& timer : timers) uv_close(reinterpret_cast<uv_handle_t*>(&timer), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
    cpuCost(state, used);
}

void registerAll() {
    // The machine's pace drifts by more than the loops differ, and a loop that loses the
    // processor for a few milliseconds makes every timer due meanwhile late: all groups run in
    // repetitions, shuffled among each other, and compare by their medians.
    const auto repeated = [](benchmark::internal::Benchmark* run, int times) {
        // One iteration per repetition makes each repetition a full, separate run with its own
        // loop, and only the aggregates over them are printed.
        run->Iterations(1)->Repetitions(times)->ReportAggregatesOnly(true)->UseRealTime();
    };
    // The median and the p99 are measured in separate runs: the flag is passed on to the benchmark
    // and picks which of the two becomes its cost.
    for (const bool p99 : {false, true}) {
        const std::string group = p99 ? "lateness_p99/" : "lateness_median/";
        repeated(benchmark::RegisterBenchmark((group + "qel").c_str(), latenessQel, p99), TIMER_RUNS);
        repeated(benchmark::RegisterBenchmark((group + "libevent").c_str(), latenessLibevent, p99), TIMER_RUNS);
        repeated(benchmark::RegisterBenchmark((group + "libuv").c_str(), latenessLibuv, p99), TIMER_RUNS);
    }
    repeated(benchmark::RegisterBenchmark("wakeups/qel", wakeQel), REPETITIONS);
    repeated(benchmark::RegisterBenchmark("wakeups/libevent", wakeLibevent), REPETITIONS);
    repeated(benchmark::RegisterBenchmark("wakeups/libuv", wakeLibuv), REPETITIONS);
    for (const bool keep : {false, true}) {
        const std::string group = keep ? "read_kept/" : "read_events/";
        repeated(benchmark::RegisterBenchmark((group + "qel").c_str(), readQel, keep), REPETITIONS);
        repeated(benchmark::RegisterBenchmark((group + "libevent").c_str(), readLibevent, keep), REPETITIONS);
        repeated(benchmark::RegisterBenchmark((group + "libuv").c_str(), readLibuv, keep), REPETITIONS);
    }
    repeated(benchmark::RegisterBenchmark("idle_cpu/qel", idleQel), IDLE_RUNS);
    repeated(benchmark::RegisterBenchmark("idle_cpu/libevent", idleLibevent), IDLE_RUNS);
    repeated(benchmark::RegisterBenchmark("idle_cpu/libuv", idleLibuv), IDLE_RUNS);
}

} // namespace

int main(int argc, char** argv) {
    // Registration must come before run(), which is also handed the flag that shuffles the
    // repetitions of different benchmarks among each other.
    registerAll();
    return bench::run(argc, argv, {"--benchmark_enable_random_interleaving=true"});
}
