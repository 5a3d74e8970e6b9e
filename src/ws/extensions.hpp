#pragma once
// qel::ws::Extensions: the grammar of a Sec-WebSocket-Extensions value, both ways. "," separates
// extensions and ";" an extension's parameters, so one extension is one group of tokens: its
// name, then each parameter as "name" or "name=value".
//
//     "permessage-deflate; client_max_window_bits=10, x-foo"
//         <-> {{"permessage-deflate", "client_max_window_bits=10"}, {"x-foo"}}
//
// Reading drops blanks around tokens and unquotes quoted values (client_max_window_bits="10"
// reads as client_max_window_bits=10); a value read from a peer holds at most MAX_TOKENS
// tokens. Pure functions: any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace qel::ws {

class Extensions {
public:
    using group_t = std::vector<std::string>;
    using list_t = std::vector<group_t>;

    // A peer's header with more is refused: real offers and answers hold a handful.
    static constexpr uint64_t MAX_TOKENS = 128;

    // Appends the value's extensions to `into`; false, with the first MAX_TOKENS tokens
    // read, when the value holds more.
    static bool read(const std::string& value, list_t& into);
    // The header value of the groups; empty tokens and groups are left out.
    static std::string write(const list_t& groups);
};

} // namespace qel::ws
