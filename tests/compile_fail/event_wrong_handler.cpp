// target: qel_loop
// error: the handler does not take the event's arguments
// A handler stored under an event whose arguments it does not take.
#include "core/loop/callback.hpp"

#include <string>

namespace {
using connect_event_t = void(uint64_t, uint16_t);
constexpr qel::Callback::Event<connect_event_t> CONNECT{"connect"};
} // namespace

void listen(qel::Callback& registry) {
    registry.on(CONNECT, [](uint64_t, uint16_t) {});
#ifdef EZO_COMPILE_FAIL
    registry.on(CONNECT, [](const std::string&) {});
#endif
}
