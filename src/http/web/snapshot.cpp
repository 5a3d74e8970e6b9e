// The parser's snapshot: the message and the reading position, without counters or decoder.
#include "http/snapshot.hpp"
#include "http/web.hpp"

namespace qel {

namespace {

constexpr uint64_t SMALLEST_ENTRY = 16; // a header entry: two empty texts

} // namespace

// The order and the width of these fields are the format: the reading dump() takes them back in
// the same order with the same types, so a change here needs the same change there.
Buffer Web::dump() const {
    http::Snapshot::Writer out;
    out.put(messageId);
    out.put(static_cast<uint8_t>(side));
    out.put(marks[0]);
    out.put(marks[1]);
    out.put(static_cast<uint8_t>(step));
    out.put(bodyLength);
    out.put(separator);
    out.put(responseRecord.code);
    out.put(responseRecord.version);
    out.put(static_cast<uint8_t>(requestRecord.method));
    out.put(requestRecord.version);
    // An empty URL is written as an empty text, which the reader takes as nothing to restore.
    out.text(requestRecord.url.empty() ? std::string() : uri.url(requestRecord.url));
    out.text(responseRecord.message);
    out.text(std::string_view(content.data(), content.size()));
    // The type is spelled out because size_t need not be the type the reader's 64-bit count
    // expects.
    out.put<uint64_t>(store.size());
    for (const auto& [name, value] : store) {
        out.text(name);
        out.text(value);
    }
    Buffer snapshot(fmk, log);
    snapshot.push(out.bytes.data(), out.bytes.size());
    return snapshot;
}

void Web::dump(const Buffer& snapshot) {
    if (!snapshot.empty()) dump(snapshot.data(), snapshot.size());
}

// Everything is read into locals first, and the parser is touched only after the whole snapshot
// has been accepted, so a damaged one changes nothing.
void Web::dump(const char* bytes, uint64_t size) {
    if (bytes == nullptr || size == 0) return;
    http::Snapshot::Reader in(bytes, size);
    uint64_t id = 0;
    uint8_t hid = 0;
    uint8_t state = 0;
    uint8_t method = 0;
    std::array<int64_t, 2> positions{};
    int64_t announced = 0;
    char mark = 0;
    uint32_t code = 0;
    double responseVersion = 0;
    double requestVersion = 0;
    std::string url;
    std::string reason;
    std::string held;
    uint64_t count = 0;
    // The chain stops at the first field that cannot be read.
    bool valid = in.get(id) && in.get(hid) && in.get(positions[0]) && in.get(positions[1]) && in.get(state) &&
                 in.get(announced) && in.get(mark) && in.get(code) && in.get(responseVersion) && in.get(method) &&
                 in.get(requestVersion) && in.text(url) && in.text(reason) && in.text(held) &&
                 in.count(count, SMALLEST_ENTRY);
    headers_t entries;
    for (uint64_t entry = 0; valid && entry < count; ++entry) {
        std::string name;
        std::string value;
        valid = in.text(name) && in.text(value);
        // Entries without a name or a value are left out, as header() does.
        if (valid && !name.empty() && !value.empty()) entries.emplace_back(std::move(name), std::move(value));
    }
    // Bytes left over make the snapshot invalid too. The three bounds are the highest values
    // accepted: an enumerator added behind SERVER, HEADERS or CONNECT would be refused until its
    // bound is moved.
    valid = valid && in.done() && hid <= static_cast<uint8_t>(hid_t::SERVER) &&
            state <= static_cast<uint8_t>(state_t::HEADERS) && method <= static_cast<uint8_t>(method_t::CONNECT);
    if (!valid) {
        if (log != nullptr) log->print("%s", Log::flag_t::WARNING, "The parser snapshot is damaged: nothing restored");
        return;
    }
    messageId = id;
    side = static_cast<hid_t>(hid);
    marks = positions;
    step = static_cast<state_t>(state);
    bodyLength = announced;
    separator = mark;
    responseRecord.code = code;
    responseRecord.version = responseVersion;
    requestRecord.method = static_cast<method_t>(method);
    requestRecord.version = requestVersion;
    // An empty URL or message leaves the present one in place, and held content is appended to
    // what is there; only the store is replaced outright. A parser that already held a message
    // therefore needs clear() first to end up with the snapshot's alone.
    if (!url.empty()) requestRecord.url = uri.parse(url);
    if (!reason.empty()) responseRecord.message = std::move(reason);
    if (!held.empty()) content.push(held.data(), held.size());
    store = std::move(entries);
}

} // namespace qel
