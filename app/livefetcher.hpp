#pragma once
// orvel::LiveFetcher: the rate service over HTTPS. Each get() is one cycle of its own: a fresh
// client core and request facade, HTTP/1.1 offered in TLS negotiation, the configured CA file
// (with its directory) or the system's trust store, the host name checked, quiet core lines,
// 15 s to read, 15 s to write and 10 s to connect, one GET with the given headers. It returns
// only after the exchange has ended; any failure gives an empty body, and the headers (which
// may carry the service key) never reach a log.
#include "app/ratefetcher.hpp"

namespace qel {
class Framework;
class Log;
} // namespace qel

namespace orvel {

class LiveFetcher final : public RateFetcher {
public:
    // Seconds of the connection: reading, writing, connecting.
    static constexpr uint16_t READ_TIMEOUT = 15;
    static constexpr uint16_t WRITE_TIMEOUT = 15;
    static constexpr uint16_t CONNECT_TIMEOUT = 10;

    LiveFetcher(const qel::Framework* fmk, const qel::Log* log, Trust trust);

    std::vector<char> get(const std::string& url, const Currency::headers_t& headers) override;

private:
    const qel::Framework* fmk;
    const qel::Log* log;
    Trust trust;
};

} // namespace orvel
