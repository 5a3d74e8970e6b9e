// target: qel_loop
// error: the arguments do not match the event's signature
// An event raised with arguments its signature does not take.
#include "core/loop/callback.hpp"

namespace {
using connect_event_t = void(uint64_t, uint16_t);
constexpr qel::Callback::Event<connect_event_t> CONNECT{"connect"};
} // namespace

void raise(const qel::Callback& registry) {
    registry.call(CONNECT, uint64_t{1}, uint16_t{2});
#ifdef EZO_COMPILE_FAIL
    registry.call(CONNECT, std::string("one"));
#endif
}
