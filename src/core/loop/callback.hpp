#pragma once
// qel::Callback: a registry of named callbacks. The component below raises an event by
// calling it in its registry; the component above has stored a function under it, or
// shared one in from another registry with set(), so one function is reachable from every
// layer that raises the event.
//
// An event is a typed constant declared beside its signature by the component that raises it,
// and registering, calling and looking up take that constant, so a misspelt event or a
// function of another signature does not compile:
//
//   using connect_event_t = void(uint64_t, uint16_t);
//   static constexpr Callback::Event<connect_event_t> CONNECT{"connect"};
//   registry.on(CONNECT, &Client::connected, this, _1, _2);
//   registry.call(CONNECT, id, scheme);        // runs it
//   registry.call(CONNECT, id);                // does not compile
//
// A list of events shared between registries holds their untyped names:
//
//   constexpr const Callback::Name* SHARED[] = {&Client::CONNECT, &Client::READ};
//   for (const Callback::Name* event : SHARED) registry.set(*event, other);
//
// One name carries one signature within a registry and within every registry it is shared
// into. The name becomes a 64-bit id (fid): up to 8 bytes packed little-endian (for a constant,
// once, when it is made), longer names through CityHash64; 0 (the empty name) never holds an
// entry. An entry runs under the signature it was stored with, where a by-value parameter and a
// const-reference one count as the same; an entry stored with fixed values also runs as void().
//
// The mutex is held only while the map or the observer changes; lookups and calls take no
// lock, so a registry is changed and called on one thread (or set up before others call it).
// The observer and the entries always run outside the mutex, and a call holds its own copy
// of the entry, so an entry may replace or clear itself or its registry. Nothing throws: a
// failure is logged as critical and the neutral result returned; running out of memory while
// storing ends the process with exit code 1 after "Memory allocation error".

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel {

class Log;

class Callback {
public:
    // Names up to this length are their own id: no hashing on the hot path.
    static constexpr size_t PACKED_NAME = 8;

    // An event's name without its signature: what sharing, testing and removing an entry take.
    class Name {
    public:
        constexpr explicit Name(const char* name) noexcept
            : name(name), size(name == nullptr ? 0 : std::char_traits<char>::length(name)), packed(pack(name, size)) {}
        // A name of bytes, which may hold a NUL.
        constexpr Name(const char* name, size_t size) noexcept
            : name(name), size(name == nullptr ? 0 : size), packed(pack(name, this->size)) {}
        const char* const name;
        const size_t size;
        // The id of a name up to PACKED_NAME bytes, made with the constant; 0 for a longer
        // name, which is hashed where it is used.
        const uint64_t packed;

        // The bytes packed little-endian; 0 for a longer name.
        static constexpr uint64_t pack(const char* name, size_t size) noexcept {
            if (size > PACKED_NAME) return 0;
            uint64_t id = 0;
            for (size_t i = 0; i < size; ++i) id |= uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
            return id;
        }
    };

    // An event raised with signature A.
    template <typename A> class Event : public Name {
    public:
        using signature = A;
        constexpr explicit Event(const char* name) noexcept : Name(name) {}
    };

    enum class event_t : uint8_t {
        NONE = 0,
        SET = 1,   // an entry was stored, replaced or shared in
        ERASE = 2, // an entry was removed by name
        CALL = 3   // an entry is about to run
    };

    // The base of every entry.
    class Function {
    public:
        virtual ~Function() = default;
        // An entry stored with fixed values answers its no-argument form; others null.
        virtual const std::function<void()>* fixed() const noexcept { return nullptr; }

        const void* const signature; // the entry's normalised signature (see kind<>)

    protected:
        explicit Function(const void* signature) noexcept : signature(signature) {}
    };

private:
    // By-value and const-reference parameters meet in the const-reference form; other
    // references stay as they are.
    template <typename T> using param_t =
        std::conditional_t<std::is_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>, T,
                           const std::remove_cvref_t<T>&>;

    template <typename A> struct traits;
    template <typename R, typename... P> struct traits<R(P...)> {
        using result = R;
        using normal = R(param_t<P>...);
    };

    template <typename N> static constexpr char kind = 0; // one address per signature

public:
    template <typename A> using result_t = typename traits<A>::result;
    template <typename A> using normal_t = typename traits<A>::normal;

    // One function object of a normalised signature N, and for an entry of fixed values its
    // form without arguments.
    template <typename N> class BasicFunction final : public Function {
    public:
        explicit BasicFunction(std::function<N> function, std::function<void()> bare = {})
            : Function(&kind<N>), function(std::move(function)), bare(std::move(bare)) {}
        const std::function<void()>* fixed() const noexcept override { return bare ? &bare : nullptr; }

        std::function<N> function;

    private:
        std::function<void()> bare;
    };

    using observer_t = std::function<void(event_t, uint64_t, const std::shared_ptr<Function>&)>;

    explicit Callback(const Log* log) noexcept : log(log) {}
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    uint64_t fid(const Name& event) const noexcept { return id(event); }

    // Stores fn under the event, as its signature: fn alone; a member function with its object
    // and placeholders; or a function with fixed values, which then runs with those values
    // whatever the caller passes, none included. Answers the id.
    template <typename A, typename F, typename... V>
    uint64_t on(const Event<A>& event, F&& fn, V&&... values) noexcept {
        static_assert(sizeof...(V) > 0 || std::is_constructible_v<std::function<normal_t<A>>, F&&>,
                      "the handler does not take the event's arguments");
        return _on<A>(id(event), std::forward<F>(fn), std::forward<V>(values)...);
    }
    // Runs the entry; a missing entry, or one stored under another signature, runs nothing and
    // answers the value-initialised result.
    template <typename A, typename... T> result_t<A> call(const Event<A>& event, T&&... args) const noexcept {
        static_assert(std::is_invocable_v<std::function<normal_t<A>>, T&&...>,
                      "the arguments do not match the event's signature");
        return _call<A>(id(event), std::forward<T>(args)...);
    }
    // A copy of the entry's function; empty when there is none.
    template <typename A> std::function<A> get(const Event<A>& event) const noexcept { return _get<A>(id(event)); }

    // An entry taken out of its registry as get() takes it, without copying its function: it
    // shares the entry, so it runs what was stored even once the registry replaced or dropped it.
    template <typename A> class Held {
    public:
        Held() noexcept = default;
        explicit operator bool() const noexcept { return run != nullptr; }
        // Like a call of get()'s copy, a failure of the function reaches the caller.
        template <typename... T> result_t<A> operator()(T&&... args) const { return (*run)(std::forward<T>(args)...); }
        void reset() noexcept {
            run = nullptr;
            entry.reset();
        }

    private:
        friend class Callback;
        std::shared_ptr<Function> entry;
        const std::function<normal_t<A>>* run = nullptr;
    };
    // The entry as a Held; empty when there is none or it has another signature.
    template <typename A> Held<A> hold(const Event<A>& event) const noexcept { return _hold<A>(id(event)); }
    // False for an event without an entry.
    bool is(const Name& event) const noexcept { return _is(id(event)); }
    // Shares the other registry's entry of the event into this one; nothing when it has none.
    void set(const Name& event, const Callback& other) noexcept { _set(id(event), other); }
    // Removes the event's entry and tells the observer (with the removed entry); nothing when
    // there is none. A shared entry lives on in its other registries.
    void erase(const Name& event) noexcept { _erase(id(event)); }

    // Runs every entry callable without arguments, in ascending id order; a failure ends the run.
    void call() const noexcept;
    void clear() noexcept;
    void observe(observer_t observer) noexcept;

private:
    // The forms by id that the typed ones reach; an id of 0 holds nothing.
    template <typename A, typename F, typename... V> uint64_t _on(uint64_t id, F&& fn, V&&... values) noexcept {
        if (id == 0) return 0;
        std::shared_ptr<Function> entry;
        try {
            entry = make<A>(std::forward<F>(fn), std::forward<V>(values)...);
        } catch (const std::bad_alloc&) {
            outOfMemory();
        } catch (const std::exception& error) {
            report(log, error.what());
            return 0;
        }
        store(id, std::move(entry));
        return id;
    }
    bool _is(uint64_t id) const noexcept;
    void _set(uint64_t id, const Callback& other) noexcept;
    template <typename A, typename... T> result_t<A> _call(uint64_t id, T&&... args) const noexcept {
        using R = result_t<A>;
        const Log* const sink = log; // the entry may destroy this registry
        try {
            const std::shared_ptr<Function> entry = find(id);
            if (!entry) return R();
            if constexpr (std::is_same_v<normal_t<A>, void()>) {
                const std::function<void()>* run = runnable(*entry);
                if (run == nullptr) return;
                tell(event_t::CALL, id, entry);
                (*run)(); // our copy of the entry keeps it alive while it runs
                return;
            } else {
                if (entry->signature != &kind<normal_t<A>>) return R();
                tell(event_t::CALL, id, entry);
                return static_cast<const BasicFunction<normal_t<A>>&>(*entry).function(std::forward<T>(args)...);
            }
        } catch (const std::exception& error) {
            report(sink, error.what());
        } catch (...) {
            report(sink, "unknown failure in a callback");
        }
        return R();
    }
    template <typename A> std::function<A> _get(uint64_t id) const noexcept {
        try {
            const std::shared_ptr<Function> entry = find(id);
            if (!entry) return {};
            if constexpr (std::is_same_v<normal_t<A>, void()>) {
                const std::function<void()>* run = runnable(*entry);
                return run != nullptr ? *run : std::function<void()>();
            } else {
                if (entry->signature != &kind<normal_t<A>>) return {};
                return std::function<A>(static_cast<const BasicFunction<normal_t<A>>&>(*entry).function);
            }
        } catch (const std::exception& error) {
            report(log, error.what());
        }
        return {};
    }
    template <typename A> Held<A> _hold(uint64_t id) const noexcept {
        Held<A> held;
        try {
            std::shared_ptr<Function> entry = find(id);
            if (!entry) return held;
            if constexpr (std::is_same_v<normal_t<A>, void()>) {
                held.run = runnable(*entry);
            } else {
                if (entry->signature != &kind<normal_t<A>>) return held;
                held.run = &static_cast<const BasicFunction<normal_t<A>>&>(*entry).function;
            }
            if (held.run != nullptr) held.entry = std::move(entry);
        } catch (const std::exception& error) {
            report(log, error.what());
        }
        return held;
    }
    void _erase(uint64_t id) noexcept;

    template <typename A, typename F, typename... V> static std::shared_ptr<Function> make(F&& fn, V&&... values) {
        using N = normal_t<A>;
        if constexpr (sizeof...(V) == 0) {
            return std::make_shared<BasicFunction<N>>(std::function<N>(std::forward<F>(fn)));
        } else {
            auto bound = std::bind(std::forward<F>(fn), std::forward<V>(values)...);
            if constexpr ((... || (std::is_placeholder_v < std::decay_t < V >>> 0))) {
                return std::make_shared<BasicFunction<N>>(std::function<N>(std::move(bound)));
            } else {
                // A bind of fixed values ignores the arguments it is called with.
                std::function<void()> bare(bound);
                return std::make_shared<BasicFunction<N>>(std::function<N>(std::move(bound)), std::move(bare));
            }
        }
    }

    static uint64_t id(const char* name, size_t size) noexcept;
    // A constant has its length, and its id when packed, already.
    static uint64_t id(const Name& event) noexcept {
        return event.size <= PACKED_NAME ? event.packed : id(event.name, event.size);
    }
    static const std::function<void()>* runnable(const Function& entry) noexcept {
        if (entry.signature == &kind<void()>) return &static_cast<const BasicFunction<void()>&>(entry).function;
        return entry.fixed();
    }
    [[noreturn]] void outOfMemory() const noexcept;
    static void report(const Log* log, const char* text) noexcept;

    std::shared_ptr<Function> find(uint64_t id) const;
    void store(uint64_t id, std::shared_ptr<Function> entry) noexcept;
    void tell(event_t event, uint64_t id, const std::shared_ptr<Function>& entry) const {
        if (observer) observer(event, id, entry);
    }

    // The entries by id, open addressing over a power-of-two array kept at most half full, so a
    // lookup mostly reads one slot; a free slot holds id 0, which names nothing.
    class Table {
    public:
        // Null when the id holds nothing.
        const std::shared_ptr<Function>* find(uint64_t id) const noexcept;
        // The id's entry, made empty when it holds none; grows the array first when needed
        // (which may throw, leaving the table as it was).
        std::shared_ptr<Function>& slot(uint64_t id);
        // Takes the id's entry out; empty when there was none.
        std::shared_ptr<Function> take(uint64_t id) noexcept;
        // Every entry, in ascending id order.
        std::vector<std::pair<uint64_t, std::shared_ptr<Function>>> all() const;
        bool empty() const noexcept { return count == 0; }
        void swap(Table& other) noexcept;

    private:
        struct Slot {
            uint64_t id = 0;
            std::shared_ptr<Function> entry;
        };
        // Where the id's probe starts: the high bits of a Fibonacci hash.
        size_t home(uint64_t id) const noexcept { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> shift); }
        size_t next(size_t index) const noexcept { return (index + 1) & mask; }
        void grow();

        std::vector<Slot> slots;
        size_t count = 0;
        size_t mask = 0; // the array's size less one
        unsigned shift = 64;
    };

    mutable std::mutex mutex;
    Table entries;
    observer_t observer;
    const Log* log;
};

} // namespace qel
