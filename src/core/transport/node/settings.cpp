// The node's settings: protocol, socket kind, family, send mode, budgets, TLS and bind list.
#include "core/transport/node.hpp"

#include "net/dns.hpp"
#include "sys/log.hpp"
#include "sys/platform/inet.hpp"

namespace qel {

namespace {

constexpr const char* SCTP_REFUSED = "SCTP sockets are not available on this system; the socket kind stays as it was";
constexpr const char* UNIX_REFUSED = "Unix sockets are not available on this system; the setting stays as it was";

// The events callback() takes beside the core's, in this order.
constexpr const Callback::Name* SHARED_EVENTS[] = {&Node::UNAVAILABLE, &Node::AVAILABLE};

} // namespace

Node::Node(const Framework* fmk, const Log* log) : Core(fmk, log), net(log), uri(fmk, log), engine(fmk, log) {}

// Schemes and records are only forgotten here, not freed: the tables hold plain pointers.
Node::~Node() {
    remove();
    // A send still inside the locks on another thread finishes before the tables go.
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
}

void Node::callback(const Callback& other) {
    Core::callback(other);
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    for (const Callback::Name* event : SHARED_EVENTS) registry().set(*event, other);
}

void Node::refuse(const char* what) const {
    // The text goes in as an argument of a fixed format, so a percent sign in it is printed and
    // not interpreted. Without a log the refusal is silent.
    if (log != nullptr) log->print("%s", Log::flag_t::CRITICAL, what);
}

void Node::proto(Engine::proto_t value) {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    protocol = value;
}

Node& Node::operator=(Engine::proto_t value) {
    proto(value);
    return *this;
}

// The lock spans the lookup and the engine's query, so a remove() on another thread cannot take
// the record away in between.
Engine::proto_t Node::proto(uint64_t bid) {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    Scheme::Broker* record = broker(bid);
    return record != nullptr ? engine.proto(record->context) : Engine::proto_t::NONE;
}

void Node::sonet(Scheme::sonet_t value) {
    if (value == Scheme::sonet_t::SCTP) return refuse(SCTP_REFUSED);
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    // enqueue() reads the kind at each send to decide whether to record a datagram length, so a
    // change counts for later sends and leaves queued bytes as they are.
    kind = value;
}

Node& Node::operator=(Scheme::sonet_t value) {
    sonet(value);
    return *this;
}

void Node::family(Scheme::family_t value) {
    if (value == Scheme::family_t::UNIX) return refuse(UNIX_REFUSED);
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    addressFamily = value;
    // Tells a chosen IPV4 from the default IPV4, which look the same in addressFamily. NONE is
    // stored too, but clears the flag.
    familyChosen = value == Scheme::family_t::IPV4 || value == Scheme::family_t::IPV6;
}

Node& Node::operator=(Scheme::family_t value) {
    family(value);
    return *this;
}

void Node::sockname(const std::string&) { refuse(UNIX_REFUSED); }

void Node::sockpath(const std::string&) { refuse(UNIX_REFUSED); }

void Node::sending(sending_t value) {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    sendMode = value;
}

uint64_t Node::memoryAvailableSize() const {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    return memoryBudget;
}

void Node::memoryAvailableSize(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    // Sets what may still be taken, not a total: bytes already queued are not subtracted and come
    // back on top. With 500 bytes queued, setting 1000 leaves 1500 once they are written.
    memoryBudget = bytes;
}

uint64_t Node::brokerAvailableSize() const {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    return brokerLimit;
}

void Node::brokerAvailableSize(uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    // Lowering the limit drops nothing; a queue already above it just gets no more room until it
    // has drained.
    brokerLimit = bytes;
}

uint64_t Node::brokerQueuedSize(uint64_t bid) const {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    const auto found = queued.find(bid);
    return found != queued.end() ? found->second : 0;
}

void Node::ssl(const SSL& settings) {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    // Fields are not filtered here: empty ones reach the engine as they are.
    engine.verify(settings.verify);
    engine.ciphers(settings.ciphers);
    engine.crl(settings.crl);
    engine.ca(settings.ca, settings.capath);
    if (settings.host.empty())
        engine.certificate(settings.cert, settings.key);
    else
        engine.certificate(settings.host, settings.cert, settings.key);
}

Node& Node::operator=(const SSL& settings) {
    ssl(settings);
    return *this;
}

void Node::resolver(DNS* value) {
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    // The resolver is borrowed, so it has to outlive its use here. With a null one, network()
    // skips names and still takes literals.
    dns = value;
}

Node& Node::operator=(DNS& value) {
    resolver(&value);
    return *this;
}

void Node::network(const std::vector<std::string>& addresses, Scheme::family_t family, Scheme::sonet_t sonet) {
    // Both refusals come before anything is stored, so a refused call leaves the family, the kind
    // and the bind list alone. If both apply, the Unix text is the one logged.
    if (family == Scheme::family_t::UNIX || sonet == Scheme::sonet_t::SCTP)
        return refuse(family == Scheme::family_t::UNIX ? UNIX_REFUSED : SCTP_REFUSED);
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    kind = sonet;
    addressFamily = family;
    familyChosen = family == Scheme::family_t::IPV4 || family == Scheme::family_t::IPV6;
    // An empty list is a way to set just the family and the kind.
    if (addresses.empty()) return;
    if (dns != nullptr) dns->network(addresses);
    // Names are looked up only for a definite family. Under NONE they are skipped, so the IPv4
    // fallback in `af` is not used then.
    const bool inet = family == Scheme::family_t::IPV4 || family == Scheme::family_t::IPV6;
    const int32_t af = family == Scheme::family_t::IPV6 ? platform::FAMILY_IPV6 : platform::FAMILY_IPV4;
    for (const std::string& text : addresses) {
        const Net::type_t type = net.host(text);
        if (type == Net::type_t::IPV4 || type == Net::type_t::IPV6) {
            // Added behind the entries already there, the two wildcard defaults included, and
            // without comparing the literal with the family.
            networks.push_back(text);
        } else if (inet && dns != nullptr) {
            // A name that does not resolve is left out without a message, and the loop goes on
            // with the next one.
            const std::string address = dns->host(af, text);
            if (!address.empty()) networks.push_back(address);
        }
    }
}

} // namespace qel
