// The client core's life on the loop: construction, start and stop, its events, and the road
// by which other threads hand it their operations.
#include "core/transport/client_core.hpp"

#include <utility>

namespace qel::client {

namespace {

// The events callback() takes beside the node's, in this order.
constexpr const Callback::Name* SHARED_EVENTS[] = {
    &Core::OPEN,     &Core::CONNECT, &Core::DISCONNECT,  &Core::CONNECT_PROXY, &Core::READ, &Core::READ_PROXY,
    &Core::READ_END, &Core::WRITE,   &Core::WRITE_PROXY, &Core::SSL_EVENT,     &Core::ERROR};
// The upstream is activated on the loop thread this soon after a start made elsewhere.
constexpr uint32_t ACTIVATION_MS = 1;

} // namespace

Core::Core(const Framework* fmk, const Log* log) : Core(nullptr, fmk, log) {}

Core::Core(DNS* dns, const Framework* fmk, const Log* log)
    : Node(fmk, log), sockets{fmk, log}, mailbox(std::make_shared<Mailbox>()),
      activation(Event::type_t::TIMER, fmk, log), timer(fmk, log) {
    mailbox->owner = this;
    if (dns != nullptr) resolver(dns);
    timer.verbose(false);
    bind(&timer);
}

Core::~Core() {
    if (working()) stop();
    activation.stop();
    {
        std::lock_guard<std::mutex> hold(mailbox->lock);
        mailbox->owner = nullptr;
        mailbox->posted.clear();
    }
    if (Base* shared = base(); shared != nullptr && mailbox->upstream != ~uint64_t{0} && !shared->isChildThread())
        deactivationUpstream(mailbox->upstream);
    close();
    remove();
    clearAllTimers();
}

void Core::callback(const Callback& other) {
    Node::callback(other);
    std::lock_guard<std::recursive_mutex> hold(nodeLock);
    for (const Callback::Name* event : SHARED_EVENTS) registry().set(*event, other);
}

void Core::stop() {
    if (!working()) return;
    close();
    qel::Core::stop();
}

void Core::launching(bool mode, bool status) {
    qel::Core::launching(mode, status);
    if (!mode) return;
    Base* shared = base();
    if (shared != nullptr && mailbox->upstream == ~uint64_t{0}) {
        if (!shared->isChildThread()) {
            activate();
        } else {
            activation.timeout(ACTIVATION_MS, false);
            activation = shared;
            activation = Base::handler_t([this](uint64_t, Base::event_type_t) { activate(); });
            activation.start();
            activation.mode(Base::event_type_t::TIMER, Base::event_mode_t::ENABLED);
        }
    }
    std::vector<uint16_t> ids;
    {
        std::lock_guard<std::recursive_mutex> hold(nodeLock);
        for (const auto& entry : schemes) ids.push_back(entry.first);
    }
    // After the walk, so "open" handlers may change the table.
    if (registry().is(OPEN))
        for (const uint16_t sid : ids) registry().call(OPEN, sid);
}

void Core::closedown(bool mode, bool status) {
    if (mode) {
        close();
        drain(mailbox);
        if (Base* shared = base(); shared != nullptr && mailbox->upstream != ~uint64_t{0} && !shared->isChildThread()) {
            deactivationUpstream(mailbox->upstream);
            mailbox->upstream = ~uint64_t{0};
        }
        activation.stop();
    }
    qel::Core::closedown(mode, status);
}

bool Core::elsewhere() const {
    if (!working()) return false;
    const Base* shared = base();
    return shared != nullptr && shared->isChildThread();
}

void Core::post(std::function<void()> operation) {
    bool notify = false;
    uint64_t upstream = ~uint64_t{0};
    {
        std::lock_guard<std::mutex> hold(mailbox->lock);
        mailbox->posted.push_back(std::move(operation));
        upstream = mailbox->upstream;
        if (!mailbox->signalled && upstream != ~uint64_t{0}) notify = mailbox->signalled = true;
    }
    // Outside the lock: a full pair blocks the sender while the loop drains.
    if (notify) qel::Core::upstream(upstream, 1);
}

void Core::activate() {
    activation.stop();
    if (mailbox->upstream != ~uint64_t{0}) return;
    std::weak_ptr<Mailbox> box = mailbox;
    const uint64_t id = activationUpstream([box](uint64_t) {
        if (const auto held = box.lock()) drain(held);
    });
    {
        std::lock_guard<std::mutex> hold(mailbox->lock);
        mailbox->upstream = id;
    }
    // What was posted before the upstream stood.
    drain(mailbox);
}

void Core::drain(const std::shared_ptr<Mailbox>& box) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> hold(box->lock);
        if (box->owner == nullptr) return;
        batch.swap(box->posted);
        box->signalled = false;
    }
    for (auto& operation : batch) vital(operation);
}

} // namespace qel::client
