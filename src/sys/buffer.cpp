/*
 * Queues bytes in one vector that two positions divide into consumed, unread and spare parts, with
 * offset <= written <= storage.size() holding between calls. push() checks the cap, has rss()
 * squeeze consumed bytes out when the spare part is too small, then has append() write and advance
 * written, while erase() only moves offset. The helpers run under the mutex their caller holds;
 * std::mutex is not recursive, so none of them may lock it again.
 */
#include "sys/buffer.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"
#include "sys/platform/memory.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace qel {

namespace {

// Room of at least this much (a body of an announced length, say) is faulted in ahead of the
// writes, a step at a time: one call a step instead of a fault a page, and never much more
// resident than was written.
constexpr uint64_t PREPARED_FROM = 1 << 20;
constexpr uint64_t PREPARED_STEP = 1 << 20;

// Sizes in messages read as "100 Mb"; without a toolkit, as a plain count.
std::string sizeText(const Framework* fmk, uint64_t bytes) {
    return fmk != nullptr ? fmk->bytes(static_cast<double>(bytes), false) : std::to_string(bytes) + " bytes";
}

} // namespace

Buffer::Buffer(const Framework* fmk, const Log* log) noexcept : fmk(fmk), log(log) {}

Buffer::Buffer(const Buffer& other) : fmk(other.fmk), log(other.log) {
    std::lock_guard<std::mutex> lock(other.mutex);
    written = other.written;
    offset = other.offset;
    maxMemory = other.maxMemory;
    storage = other.storage;
}

Buffer::Buffer(Buffer&& other) noexcept : fmk(other.fmk), log(other.log) {
    std::lock_guard<std::mutex> lock(other.mutex);
    // Zeroing both positions along with emptying the storage leaves the source a valid empty
    // buffer; a written above storage.size() would make the unsigned subtraction in rss() wrap.
    written = std::exchange(other.written, 0);
    offset = std::exchange(other.offset, 0);
    maxMemory = other.maxMemory;
    storage = std::move(other.storage);
    std::vector<char>().swap(other.storage);
}

void Buffer::critical(const char* text) const {
    // The text goes through %s, since an exception's message may hold percent signs that would
    // otherwise be read as format directives.
    if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, text);
}

// The storage keeps its size, so afterwards its full length counts as spare and append()
// overwrites it in place.
void Buffer::wipe() noexcept {
    written = 0;
    offset = 0;
    std::fill(storage.begin(), storage.end(), '\0');
}

bool Buffer::push(const void* data, uint64_t size) {
    if (data == nullptr || size == 0) return false;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t unread = written - offset;
        // Comparing with maxMemory - size avoids a sum that could wrap. With a cap of 100, 60
        // unread bytes and a push of 50, 60 > 50 holds, so the push fails and the 60 bytes are
        // dropped as well.
        if (size > maxMemory || unread > maxMemory - size) {
            // The sum is written without overflowing past 64 bits.
            const uint64_t wanted = size > UINT64_MAX - unread ? UINT64_MAX : unread + size;
            if (log != nullptr)
                log->print("You are trying to map %s of data into a %s data buffer, which is impossible",
                           Log::flag_t::CRITICAL, sizeText(fmk, wanted).c_str(), sizeText(fmk, maxMemory).c_str());
            wipe();
            return false;
        }
        if (!rss(size) || !append(static_cast<const char*>(data), size)) {
            critical("Binary data buffer is corrupted");
            wipe();
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        critical(error.what());
        return false;
    }
}

bool Buffer::rss(uint64_t size) {
    if (size == 0) return false;
    try {
        if (storage.size() - written >= size) return true;
        const uint64_t unread = written - offset;
        if (unread + size > maxMemory) return false;
        // Consumed bytes are squeezed out before the storage grows.
        if (offset != 0) {
            // The ranges can overlap, hence memmove. With 10 bytes of storage, written 10 and
            // offset 6, a push of 5 moves 4 bytes to the front and leaves 6 spare, so nothing has
            // to grow.
            std::memmove(storage.data(), storage.data() + offset, unread);
            offset = 0;
            written = unread;
        }
        return true;
    } catch (const std::exception& error) {
        critical(error.what());
        return false;
    }
}

bool Buffer::append(const char* data, uint64_t size) {
    try {
        // Spare bytes of the storage are overwritten, the rest appended: nothing is zero-filled
        // first, and the storage grows by doubling.
        const uint64_t inPlace = std::min<uint64_t>(size, storage.size() - written);
        prepare(size);
        if (inPlace != 0) std::memcpy(storage.data() + written, data, inPlace);
        // Reached only once the spare part is used up, so the inserted bytes directly follow the
        // copied ones. With storage 10, written 8 and size 5, two bytes are copied, three
        // inserted, and written becomes 13.
        if (inPlace < size) storage.insert(storage.end(), data + inPlace, data + size);
        written += size;
        return true;
    } catch (const std::exception& error) {
        critical(error.what());
        return false;
    }
}

void Buffer::prepare(uint64_t size) noexcept {
    const uint64_t end = written + size;
    const uint64_t room = storage.capacity();
    // Growth copies into new storage, and that copy faults its pages in anyway.
    if (room < PREPARED_FROM || end > room) return;
    // A different address means the vector has new storage, by growth, swap or assignment, so the
    // old mark no longer applies and restarts at written.
    if (storage.data() != preparedIn) {
        preparedIn = storage.data();
        prepared = written;
    }
    if (end <= prepared) return;
    const uint64_t from = std::max(prepared, written);
    // The mark runs one step past the write, so small writes seldom get here: in a 10 MiB reserve
    // a first push of 64 KiB sets it to 1088 KiB, and the next sixteen such pushes return above.
    prepared = std::min(room, end + PREPARED_STEP);
    platform::preparePages(storage.data() + from, storage.data() + prepared);
}

void Buffer::erase(uint64_t n) {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        if (empty()) return;
        offset += std::min(n, written - offset);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Buffer::clear() {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the early return, so a call on an empty buffer shows in cleared() too.
        ++drops;
        if (storage.empty() || written == 0) return;
        wipe();
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Buffer::reset() {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        ++drops;
        if (storage.empty()) return;
        written = 0;
        offset = 0;
        std::vector<char>().swap(storage);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Buffer::reserve(uint64_t n) {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        storage.reserve(n);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Buffer::setMaxMemory(uint64_t n) {
    if (n == 0) return;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        // Content already held stays until the next push: with 80 bytes unread and the cap lowered
        // to 50, even a push of 1 fails and empties the buffer.
        maxMemory = n;
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

void Buffer::swap(Buffer& other) {
    if (this == &other) return;
    try {
        // Both mutexes are taken without deadlock even if another thread swaps the same pair in
        // the opposite order. Locking one mutex twice is undefined, hence the self check above.
        std::scoped_lock lock(mutex, other.mutex);
        std::swap(written, other.written);
        std::swap(offset, other.offset);
        std::swap(maxMemory, other.maxMemory);
        storage.swap(other.storage);
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

const std::vector<char>& Buffer::raw() {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        if (storage.empty()) {
            written = 0;
            offset = 0;
        } else if (offset != 0 || storage.size() > written) {
            // With offset 3 and written 8 the copy holds 5 bytes. Swapping it in frees the old
            // storage at the end of this block, and any reserved capacity with it.
            std::vector<char> exact(storage.begin() + static_cast<std::ptrdiff_t>(offset),
                                    storage.begin() + static_cast<std::ptrdiff_t>(written));
            storage.swap(exact);
            offset = 0;
            written = storage.size();
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return storage;
}

Buffer& Buffer::operator=(const std::vector<char>& bytes) {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        storage = bytes;
        offset = 0;
        written = storage.size();
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return *this;
}

Buffer& Buffer::operator=(std::vector<char>&& bytes) {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        storage = std::move(bytes);
        offset = 0;
        written = storage.size();
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return *this;
}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this == &other) return *this;
    try {
        std::scoped_lock lock(mutex, other.mutex);
        // The vector copy can throw, so it comes first: positions taken over before a failed copy
        // could point past the end of the storage.
        storage = other.storage;
        written = other.written;
        offset = other.offset;
        maxMemory = other.maxMemory;
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) {
    if (this == &other) return *this;
    try {
        std::scoped_lock lock(mutex, other.mutex);
        storage = std::move(other.storage);
        std::vector<char>().swap(other.storage);
        written = std::exchange(other.written, 0);
        offset = std::exchange(other.offset, 0);
        maxMemory = other.maxMemory;
    } catch (const std::exception& error) {
        critical(error.what());
    }
    return *this;
}

bool Buffer::operator==(const Buffer& other) const noexcept {
    return written == other.written && offset == other.offset && storage == other.storage;
}

std::istream& operator>>(std::istream& in, Buffer& buffer) {
    std::string word;
    if (in >> word) buffer.push(word.data(), word.size());
    return in;
}

std::ostream& operator<<(std::ostream& out, const Buffer& buffer) {
    if (!buffer.empty()) out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    return out;
}

} // namespace qel
