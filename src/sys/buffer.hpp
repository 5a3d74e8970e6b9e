#pragma once
// qel::Buffer: the guarded byte queue that carries protocol data.
//
// Bytes are appended at the back with push() and consumed from the front with erase()
// or the typed pop() while they stay in place: consumed bytes are squeezed out only when
// a later push needs room, so reading never moves memory. The storage grows by doubling,
// or fills the room reserve() made (for a body of an announced length), and is never
// zero-filled first. A memory cap (100 MiB by default) bounds what the buffer may hold; a
// push past it empties the buffer and fails.
// Failures are logged as CRITICAL, never thrown.
//
// Writers take the buffer's mutex; the read operations take none, and a pointer from
// data() is valid only until the next push, raw(), reset(), swap or assignment, so a
// buffer is read by the thread that writes it or under the owner's own lock.

#include <cstdint>
#include <cstring>
#include <istream>
#include <mutex>
#include <ostream>
#include <type_traits>
#include <vector>

namespace qel {

class Framework;
class Log;

class Buffer {
public:
    static constexpr uint64_t DEFAULT_MAX_MEMORY = 104'857'600;

    // The numeric types the typed access reads and writes, in machine byte order.
    template <typename T> static constexpr bool scalar_v =
        std::is_same_v<T, int8_t> || std::is_same_v<T, char> || std::is_same_v<T, uint8_t> ||
        std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t> ||
        std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
        std::is_same_v<T, float> || std::is_same_v<T, double>;

    Buffer(const Framework* fmk, const Log* log) noexcept;
    // The copy holds exactly the source's storage and reports through its logger.
    Buffer(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    ~Buffer() = default;

    Buffer& operator=(const std::vector<char>& bytes);
    Buffer& operator=(std::vector<char>&& bytes);
    // The framework and logger pointers stay with each buffer.
    Buffer& operator=(const Buffer& other);
    Buffer& operator=(Buffer&& other);
    // Same positions and same storage bytes, consumed and spare bytes included.
    bool operator==(const Buffer& other) const noexcept;

    // Appends; false for no data, past the memory cap or when no room can be made.
    bool push(const void* data, uint64_t size);
    // Consumes up to n bytes from the front.
    void erase(uint64_t n);
    // Drops the content and zero-fills the storage, keeping its capacity.
    void clear();
    // Drops the content and frees the storage.
    void reset();
    // How many times clear() or reset() ran: a reader that works on bytes of its own before it
    // keeps their rest here sees whether someone dropped the content meanwhile.
    uint64_t cleared() const noexcept { return drops; }
    void reserve(uint64_t n);
    // 0 is ignored.
    void setMaxMemory(uint64_t n);
    void swap(Buffer& other);

    bool empty() const noexcept { return written == 0 || written == offset; }
    // Unread bytes.
    uint64_t size() const noexcept { return written - offset; }
    uint64_t capacity() const noexcept { return storage.capacity(); }
    // The first unread byte; null when nothing is unread.
    const char* data() const noexcept { return empty() ? nullptr : storage.data() + offset; }
    // Reshapes the storage to exactly the unread bytes and returns it.
    const std::vector<char>& raw();

    explicit operator uint64_t() const noexcept { return size(); }
    explicit operator const char*() const noexcept { return data(); }
    explicit operator const std::vector<char>&() { return raw(); }

    // Whole T values in the unread bytes.
    template <typename T>
    requires scalar_v<T> uint64_t count()
    const noexcept { return empty() ? 0 : size() / sizeof(T); }
    // The T at the read offset; 0 when fewer bytes are unread.
    template <typename T>
    requires scalar_v<T> T front()
    const noexcept { return size() >= sizeof(T) ? load<T>(offset) : T{}; }
    // The T ending at the write end; 0 when fewer bytes are unread.
    template <typename T>
    requires scalar_v<T> T back()
    const noexcept { return size() >= sizeof(T) ? load<T>(written - sizeof(T)) : T{}; }
    // The index-th T after the read offset; 0 past the data.
    template <typename T>
    requires scalar_v<T> T at(uint64_t index)
    const noexcept { return index < count<T>() ? load<T>(offset + index * sizeof(T)) : T{}; }
    // Consumes one T, or what is left when less is unread.
    template <typename T>
    requires scalar_v<T>
    void pop() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!empty()) offset += size() < sizeof(T) ? size() : sizeof(T);
    }
    // Overwrites the index-th T after the read offset; nothing past the data.
    template <typename T>
    requires scalar_v<T>
    void set(T value, uint64_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        if (index < count<T>()) std::memcpy(storage.data() + offset + index * sizeof(T), &value, sizeof(T));
    }

private:
    template <typename T> T load(uint64_t at) const noexcept {
        T value;
        std::memcpy(&value, storage.data() + at, sizeof(T));
        return value;
    }
    // Makes room for size more bytes at the write end (squeezing consumed bytes out), within
    // the cap; called under the mutex.
    bool rss(uint64_t size);
    // Writes the bytes at the write end, growing the storage as needed; under the mutex.
    bool append(const char* data, uint64_t size);
    // Faults the pages of large reserved room in ahead of a write of size bytes.
    void prepare(uint64_t size) noexcept;
    // Drops the content under the mutex the caller holds.
    void wipe() noexcept;
    void critical(const char* text) const;

    uint64_t written = 0; // bytes written, counted from the storage's first byte
    uint64_t offset = 0;  // bytes consumed from the front
    uint64_t drops = 0;   // calls of clear() and reset()
    uint64_t maxMemory = DEFAULT_MAX_MEMORY;
    mutable std::mutex mutex;
    std::vector<char> storage;
    // The storage whose pages prepare() made resident, up to `prepared` bytes from its start.
    const char* preparedIn = nullptr;
    uint64_t prepared = 0;
    const Framework* fmk;
    const Log* log;
};

// Reads one word and pushes it when not empty.
std::istream& operator>>(std::istream& in, Buffer& buffer);
// Writes the unread bytes.
std::ostream& operator<<(std::ostream& out, const Buffer& buffer);

} // namespace qel
