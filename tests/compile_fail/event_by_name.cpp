// target: qel_loop
// error: no matching function for call to .+Callback::call<.+connect_event_t>.const char
// Only the typed forms are public: a call by the name's text does not compile.
#include "core/loop/callback.hpp"

namespace {
using connect_event_t = void(uint64_t, uint16_t);
constexpr qel::Callback::Event<connect_event_t> CONNECT{"connect"};
} // namespace

void raise(const qel::Callback& registry) {
    registry.call(CONNECT, uint64_t{1}, uint16_t{2});
#ifdef EZO_COMPILE_FAIL
    registry.call<connect_event_t>("connect", uint64_t{1}, uint16_t{2});
#endif
}
