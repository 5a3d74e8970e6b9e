// The client base: construction, the wiring to a core and to the user, start and stop, and
// the handlers every client shares.
#include "client/web.hpp"

#include "sys/framework.hpp"

#include <algorithm>
#include <functional>
#include <span>

namespace qel::client {

using namespace std::placeholders;

// Adds this client to the readers of the shared settings and routes later handler changes through
// callbackEvent(). The record pointer refers into the shared object, so it stays valid only while
// that object lives.
Web::Web(const Framework* fmk, const Log* log)
    : uri(fmk, log), scheme(fmk, log), proxyHttp(fmk, log), callbacks(log), buffer(fmk, log), timer(fmk, log), fmk(fmk),
      log(log), shared(std::make_shared<Shared>()), record(&shared->settings) {
    shared->readers.push_back(this);
    proxyHttp.identity(qel::Http::identity_t::PROXY);
    callbacks.observe([this](Callback::event_t event, uint64_t fid, const std::shared_ptr<Callback::Function>& fn) {
        callbackEvent(event, fid, fn);
    });
    // Body pieces of a proxy's reply take this path; the proxy side reads them back from the
    // module when it reports a refused tunnel.
    chunkingOn(proxyHttp, [this](uint64_t id, const std::vector<char>& chunk, const qel::Http* http) {
        chunking(id, chunk, http);
    });
    timer.verbose(false);
}

Web::Web(Core* core, const Framework* fmk, const Log* log) : Web(fmk, log) {
    // The bound handlers dispatch through the virtual slots, so the derived overrides run.
    Web::core(core);
}

// The handlers bound by core() carry a bare pointer to this object. They are replaced with empty
// ones before the scheme is removed, so nothing the core raises during or after the removal can
// reach a half-destroyed client. The order of the two last calls matters for that reason.
Web::~Web() {
    // Only a client attached by core() holds a scheme id; a lent core stays as it is.
    if (clientCore == nullptr || scheme.sid == 0) return;
    Callback inert(log);
    inert.on(Core::OPEN, [](uint16_t) {});
    inert.on(qel::Core::STATUS, [](qel::Core::status_t) {});
    inert.on(Core::CONNECT, [](uint64_t, uint16_t) {});
    inert.on(Core::DISCONNECT, [](uint64_t, uint16_t) {});
    inert.on(Core::CONNECT_PROXY, [](uint64_t, uint16_t) {});
    inert.on(Core::READ_PROXY, [](const char*, uint64_t, uint64_t, uint16_t) {});
    inert.on(Core::SSL_EVENT, [](const URI::URL&, uint64_t, uint16_t) { return false; });
    inert.on(Core::READ, [](const char*, uint64_t, uint64_t, uint16_t) {});
    inert.on(Core::WRITE, [](const char*, uint64_t, uint64_t, uint16_t) {});
    inert.on(Node::AVAILABLE, [](uint64_t, uint64_t) {});
    inert.on(Core::READ_END, [](uint64_t, uint16_t) {});
    clientCore->callback(inert);
    clientCore->remove(scheme.sid);
}

// Tells how many more bytes may be handed to the core for one connection, aiming to keep its queue
// about half full. With a limit of 1000, 700 queued and 300 of them discounted as written, 400
// count against a target of 500, so 100 bytes may follow if the memory budget allows.
uint64_t Web::sendRoom(const Core& core, uint64_t bid, uint64_t written) {
    const uint64_t budget = core.memoryAvailableSize();
    const uint64_t limit = core.brokerAvailableSize();
    if (limit == 0) return std::min(budget, UNQUEUED_PIECE);
    uint64_t queued = core.brokerQueuedSize(bid);
    // The subtraction is unsigned: taking off more than is queued would wrap to a huge number and
    // block sending.
    queued -= std::min(queued, written);
    // At least 1, since a limit of 1 would halve to 0 and leave no room even with an empty queue.
    const uint64_t target = std::max<uint64_t>(limit / 2, 1);
    return queued >= target ? 0 : std::min(target - queued, budget);
}

void Web::chunkingOn(qel::Http& module, std::function<chunking_event_t> fn) {
    module.events().on(qel::Http::CHUNKING,
                       [fn = std::move(fn)](uint64_t id, std::span<const char> piece, const qel::Http* http) {
                           fn(id, std::vector<char>(piece.begin(), piece.end()), http);
                       });
}

// Prepares the body storage before a body arrives. With a capacity of 4096, an announced 1000
// keeps the storage, while 10000 drops it and reserves afresh.
void Web::room(qel::Http& module, int64_t announced) {
    Buffer& held = module.parser().body();
    // Bytes are already held, and a reset would lose them.
    if (!held.empty()) return;
    // Storage left from an earlier body serves when it holds this one, or when its length is
    // not told.
    if (held.capacity() != 0 && (announced <= 0 || held.capacity() >= static_cast<uint64_t>(announced))) return;
    held.reset();
    // A length above the parser's limit reserves nothing up front, so an announced number alone
    // cannot claim that memory.
    if (announced > 0 && static_cast<uint64_t>(announced) <= module.parser().limit())
        held.reserve(static_cast<uint64_t>(announced));
}

void Web::holdAnswer(Answer& answer, int32_t sid, uint64_t rid, qel::Http& module) const {
    const qel::Web::Response& response = module.response();
    answer.sid = sid;
    answer.rid = rid;
    answer.code = response.code;
    answer.message = response.message;
    module.body();
    // Moved, not copied: the answer owns the body from here on, and the module no longer holds it
    // for later readers.
    answer.body = std::move(module.parser().body());
    // The handlers wanted only: without "complete" the fields are not copied.
    answer.entity = answer.body.empty() ? Callback::Held<entity_event_t>() : callbacks.hold(ENTITY);
    answer.complete = callbacks.hold(COMPLETE);
    if (answer.complete)
        answer.fields(module.headers());
    else
        answer.fields({});
}

void Web::Answer::entityNotice() {
    if (entity && !body.empty()) entity(sid, rid, code, message, body.raw());
}

// Unlike the entity notice, this one is raised for an empty body too.
void Web::Answer::completeNotice() {
    if (complete) complete(sid, rid, code, message, body.raw(), headers);
}

void Web::Answer::clear() {
    entity.reset();
    complete.reset();
    message.clear();
    body.reset();
    // Fields the spare would keep may stay where they are, for the next answer to refill in
    // place; a large head goes as before.
    bool small = headers.size() == order.size();
    for (const auto* field : order)
        small = small && field->first.capacity() + field->second.capacity() <= SPARE_FIELD_BYTES;
    if (!small) fields({});
}

// Refills the header map with as few allocations as possible: values only when the names repeat,
// otherwise through recycled map nodes. An empty list just empties the map, keeping small nodes as
// spares.
void Web::Answer::fields(const qel::Web::headers_t& from) {
    // The names the last answer had, in its order (a server's heads mostly repeat): the map
    // stands as a refill would leave it, only the values change.
    if (!from.empty() && from.size() == order.size() && headers.size() == order.size()) {
        // Names must match in number, spelling and position. If two of three agree and the third
        // differs, the map is rebuilt.
        size_t same = 0;
        while (same < from.size() && order[same]->first == from[same].first) ++same;
        if (same == from.size()) {
            for (size_t i = 0; i < same; ++i) order[i]->second = from[i].second;
            return;
        }
    }
    // These pointers refer into the map's nodes, which are about to be extracted and perhaps
    // freed, so they go first.
    order.clear();
    while (!headers.empty()) {
        headers_t::node_type node = headers.extract(headers.begin());
        if (spare.size() < SPARE_FIELDS && node.key().capacity() + node.mapped().capacity() <= SPARE_FIELD_BYTES)
            spare.push_back(std::move(node));
    }
    if (from.empty()) return;
    // Sized as a map built from the list would be, so the fields come in the same order.
    headers.reserve(from.size());
    const bool kept = from.size() <= SPARE_FIELDS;
    for (const auto& [name, value] : from) {
        headers_t::iterator field;
        if (spare.empty()) {
            field = headers.emplace(name, value);
        } else {
            headers_t::node_type node = std::move(spare.back());
            spare.pop_back();
            // A key may be changed only while its node is outside the map.
            node.key() = name;
            node.mapped() = value;
            field = headers.insert(std::move(node));
        }
        // Map nodes keep their address through a rehash, so the pointer stays good until the node
        // is extracted.
        if (kept) order.push_back(&*field);
    }
}

// Both closures share one answer, which lives until the last of them is gone. The module's body is
// taken even when neither handler is set.
void Web::deferAnswer(Callback& deferred, int32_t sid, uint64_t rid, qel::Http& module) const {
    const auto answer = std::make_shared<Answer>(fmk, log);
    holdAnswer(*answer, sid, rid, module);
    if (answer->entity) deferred.on(DEFERRED_ENTITY, [answer] { answer->entityNotice(); });
    if (answer->complete) deferred.on(DEFERRED_COMPLETE, [answer] { answer->completeNotice(); });
}

void Web::core(Core* core) {
    if (core == nullptr) {
        if (clientCore == nullptr) return;
        clientCore->remove(scheme.sid);
        clientCore = nullptr;
        return;
    }
    clientCore = core;
    core->scheme(&scheme);
    Callback bound(log);
    bound.on(Core::OPEN, &Web::openEvent, this, _1);
    bound.on(qel::Core::STATUS, &Web::statusEvent, this, _1);
    bound.on(Core::CONNECT, &Web::connectEvent, this, _1, _2);
    bound.on(Core::DISCONNECT, &Web::disconnectEvent, this, _1, _2);
    bound.on(Core::CONNECT_PROXY, &Web::proxyConnectEvent, this, _1, _2);
    bound.on(Core::READ_PROXY, &Web::proxyReadEvent, this, _1, _2, _3, _4);
    bound.on(Core::SSL_EVENT, &Web::enableSSLEvent, this, _1, _2, _3);
    bound.on(Core::READ, &Web::readEvent, this, _1, _2, _3, _4);
    core->callback(bound);
}

void Web::callback(const Callback& from) {
    for (const Callback::Name* event : SHARED) callbacks.set(*event, from);
}

// An idle core is started and the opening follows from its OPEN event; a running one will not
// announce itself again, so the event is called directly.
void Web::start() {
    started = true;
    buffer.clear();
    if (clientCore == nullptr || scheme.url.empty()) return;
    if (!clientCore->working()) {
        clientCore->start();
    } else if (scheme.sid != 0) {
        openEvent(scheme.sid);
    }
}

void Web::stop() {
    buffer.clear();
    if (clientCore != nullptr && clientCore->working()) {
        flush();
        // With the address gone, start() opens nothing until init() supplies a new one.
        scheme.url.clear();
        if (record->stopCore) {
            clientCore->stop();
        } else {
            // This close must not reconnect.
            const bool alive = scheme.alive;
            scheme.alive = false;
            clientCore->close(bid);
            scheme.alive = alive;
        }
    }
    // Last: flush() starts an exchange, and a stop from inside a handler must leave it ended.
    started = false;
}

void Web::open() {
    if (clientCore != nullptr && scheme.sid != 0) openEvent(scheme.sid);
}

void Web::reset() {
    if (clientCore != nullptr && clientCore->working()) clientCore->reset(bid);
}

// An empty argument leaves the matching setting as it was.
void Web::init(const std::string& dest, const std::vector<qel::Http::compressor_t>& list) {
    if (!dest.empty()) {
        scheme.clear();
        scheme.url = uri.parse(dest);
    }
    if (!list.empty()) record->compressors = list;
}

void Web::statusEvent(qel::Core::status_t status) {
    if (record->pingEnabled && clientCore != nullptr) {
        if (status == qel::Core::status_t::START) {
            clientCore->bind(&timer);
            // An id of 0 means no timer was made, so there is nothing to attach the ping to.
            if (const uint16_t id = timer.interval(record->pingPeriod); id != 0) timer.on(id, &Web::pinging, this, id);
        } else if (status == qel::Core::status_t::STOP) {
            timer.clear();
            clientCore->unbind(&timer);
        }
    }
    callbacks.call(STATUS, status);
}

void Web::openEvent(uint16_t sid) {
    if (sid == 0 || clientCore == nullptr) return;
    guard_t guard(&handlerStack);
    // READ_PROXY: a proxy challenge answered through a new connection.
    if (!guard.access({event_t::READ, event_t::CONNECT, event_t::READ_PROXY}, event_t::OPEN)) return;
    // A connection that already stands is reused by running the connect step again on it.
    if (scheme.stage == Scheme::stage_t::CONNECTED) {
        if (scheme.isProxy())
            proxyConnectEvent(bid, sid);
        else
            connectEvent(bid, sid);
    } else {
        clientCore->open(sid);
    }
}

bool Web::enableSSLEvent(const URI::URL& url, uint64_t, uint16_t) {
    if (record->tlsDisabled || url.empty()) return false;
    return fmk->compare(url.scheme, "https") || fmk->compare(url.scheme, "wss");
}

void Web::errors(uint64_t, Log::flag_t level, http::error_t code, const std::string& text) {
    callbacks.call(ERROR, level, code, text);
}

void Web::chunking(uint64_t, const std::vector<char>& chunk, const qel::Http* http) {
    if (chunk.empty() || http == nullptr) return;
    // The piece is stored before the user hears of it, so the module's body is complete when the
    // reply ends.
    const_cast<qel::Http*>(http)->body(chunk);
    callbacks.call(CHUNKS, 1, 0, chunk);
}

} // namespace qel::client
