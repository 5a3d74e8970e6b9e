// Schemes and their connection records.
#include "core/transport/scheme.hpp"

#include "core/loop/freshid.hpp"
#include "sys/platform/sockets.hpp"

namespace qel {

namespace {

// The accessors return references, so an unknown id needs an empty string that outlives the call;
// a temporary would dangle.
const std::string& nothing() {
    static const std::string empty;
    return empty;
}

// The events a record's callback() takes, in this order.
constexpr const Callback::Name* SHARED_EVENTS[] = {&Scheme::Broker::READ, &Scheme::Broker::WRITE,
                                                   &Scheme::Broker::CLOSE, &Scheme::Broker::TIMEOUT};

} // namespace

// The event gets its base, socket and handler only in start(), so a new record watches nothing
// yet.
Scheme::Broker::Broker(uint16_t sid, const Framework* fmk, const Log* log)
    : registry(log), address(fmk, log), context(fmk, log), ident(freshId()), owner(sid),
      event(Event::type_t::EVENT, fmk, log) {}

// The handler set in start() captures this record, so the event is stopped before the members go.
Scheme::Broker::~Broker() { event.stop(); }

void Scheme::Broker::port(uint32_t value) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // Zero keeps the port already known, as an empty text does in ip() and mac(); these setters
    // cannot clear a value.
    if (value != 0) peerPort = value;
}

void Scheme::Broker::ip(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (!text.empty()) peerIp = text;
}

const std::string& Scheme::Broker::mac() const {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // A text set by hand wins over the one found in the address.
    return peerMac.empty() ? address.mac.text() : peerMac;
}

void Scheme::Broker::mac(const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (!text.empty()) peerMac = text;
}

void Scheme::Broker::sonet(sonet_t value) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    kind = value;
}

void Scheme::Broker::timeout(uint16_t seconds, Engine::method_t method) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // Only stores the seconds. The read and write values reach the socket when events() next
    // enables that direction.
    switch (method) {
    case Engine::method_t::READ:
        timeouts.read = seconds;
        break;
    case Engine::method_t::WRITE:
        timeouts.write = seconds;
        break;
    case Engine::method_t::CONNECT:
        timeouts.connect = seconds;
        break;
    }
}

void Scheme::Broker::base(Base* value) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // A running event keeps its old base until the next start() hands it this one.
    shared = value;
}

Scheme::Broker& Scheme::Broker::operator=(Base* value) {
    base(value);
    return *this;
}

void Scheme::Broker::start() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // The event takes its base, socket and handler by assignment, told apart by type, and needs
    // all three before it starts.
    event = shared;
    event = static_cast<uint64_t>(address.fd == -1 ? platform::INVALID_SOCKET : static_cast<uint64_t>(address.fd));
    event = Base::handler_t([this](uint64_t socket, Base::event_type_t kind) { callback(socket, kind); });
    event.start();
    // A restarted event has no modes asked for yet. With the old ones kept, watch() would take the
    // first request for a repeat and skip it.
    asked.clear();
}

void Scheme::Broker::stop() {
    std::lock_guard<std::recursive_mutex> hold(lock);
    event.stop();
    asked.clear();
}

void Scheme::Broker::watch(Base::event_type_t kind, Base::event_mode_t mode) {
    // Remembers the last mode asked for per event type, so repeated requests do not reach the
    // event loop. The first request passes even if it only disables.
    if (asked.has(kind) && asked.enabled(kind) == (mode == Base::event_mode_t::ENABLED)) return;
    event.mode(kind, mode);
    asked.add(kind);
    asked.set(kind, mode);
}

void Scheme::Broker::events(mode_t mode, Engine::method_t method) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (address.fd == -1 || shared == nullptr) return;
    const bool on = mode == mode_t::ENABLED;
    // Modes other than ENABLED and DISABLED are ignored.
    if (!on && mode != mode_t::DISABLED) return;
    const auto state = on ? Base::event_mode_t::ENABLED : Base::event_mode_t::DISABLED;
    switch (method) {
    case Engine::method_t::READ:
        watch(Base::event_type_t::READ, state);
        // Disabling ends here and leaves the CLOSE watch and the socket timeout as they were.
        if (!on) return;
        // Watching either direction also watches for the close, so a reader that never writes
        // still learns of it.
        watch(Base::event_type_t::CLOSE, Base::event_mode_t::ENABLED);
        // Seconds become milliseconds, widened first: the largest value, 65535, gives 65535000,
        // which fits 32 bits.
        applyTimeout(static_cast<uint32_t>(timeouts.read) * 1000, Engine::method_t::READ);
        return;
    case Engine::method_t::WRITE:
        watch(Base::event_type_t::WRITE, state);
        if (!on) return;
        watch(Base::event_type_t::CLOSE, Base::event_mode_t::ENABLED);
        applyTimeout(static_cast<uint32_t>(timeouts.write) * 1000, Engine::method_t::WRITE);
        return;
    default:
        return;
    }
}

void Scheme::Broker::socketTimeout(uint32_t milliseconds, Engine::method_t method) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // Split from applyTimeout() so that events(), which already holds the lock, can call that part
    // directly.
    applyTimeout(milliseconds, method);
}

void Scheme::Broker::applyTimeout(uint32_t milliseconds, Engine::method_t method) {
    if (method != Engine::method_t::READ && method != Engine::method_t::WRITE) return;
    uint32_t& last = applied[method == Engine::method_t::READ ? 0 : 1];
    // The new value is remembered only when the socket accepted it, so a failed call is tried
    // again next time, while an unchanged value costs no system call.
    if (last != milliseconds && context.timeout(milliseconds, method)) last = milliseconds;
}

void Scheme::Broker::callback(uint64_t, Base::event_type_t kind) {
    // Handlers run without the record's lock taken here; stop() takes it and lets it go before
    // CLOSE is raised.
    switch (kind) {
    case Base::event_type_t::READ:
        registry.call(READ, ident);
        return;
    case Base::event_type_t::WRITE:
        registry.call(WRITE, ident);
        return;
    case Base::event_type_t::CLOSE:
        // Stopped first, so the CLOSE handler meets a record that no longer watches its socket;
        // only another start() resumes it.
        stop();
        registry.call(CLOSE, ident);
        return;
    default:
        return;
    }
}

void Scheme::Broker::callback(const Callback& other) {
    std::lock_guard<std::recursive_mutex> hold(lock);
    // A name the other registry lacks leaves ours as it is.
    for (const Callback::Name* event : SHARED_EVENTS) registry.set(*event, other);
}

Scheme::~Scheme() { brokers.clear(); }

// Destroys the records, each stopping its event. The node's table holds plain pointers to them, so
// its entries have to go too, as Node::remove(sid) does for both.
void Scheme::clear() { brokers.clear(); }

const Scheme::Broker* Scheme::find(uint64_t bid) const {
    if (bid == 0) return nullptr;
    const auto found = brokers.find(bid);
    return found != brokers.end() ? found->second.get() : nullptr;
}

uint64_t Scheme::socket(uint64_t bid) const {
    const Broker* broker = find(bid);
    // An unknown id and a closed socket give the same answer; a caller that must tell them apart
    // has to look the record up.
    return broker == nullptr || broker->address.fd == -1 ? platform::INVALID_SOCKET
                                                         : static_cast<uint64_t>(broker->address.fd);
}

uint32_t Scheme::port(uint64_t bid) const {
    const Broker* broker = find(bid);
    return broker != nullptr ? broker->port() : 0;
}

const std::string& Scheme::ip(uint64_t bid) const {
    const Broker* broker = find(bid);
    return broker != nullptr ? broker->ip() : nothing();
}

const std::string& Scheme::mac(uint64_t bid) const {
    const Broker* broker = find(bid);
    return broker != nullptr ? broker->mac() : nothing();
}

} // namespace qel
