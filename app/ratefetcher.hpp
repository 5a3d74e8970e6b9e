#pragma once
// orvel::RateFetcher: the currency road's one way to the rate service, a synchronous HTTPS
// GET. The road depends on this interface alone, so that a real client takes the place of
// the offline one without touching the road.
#include "app/currency.hpp"

#include <string>
#include <vector>

namespace orvel {

struct Road;

class RateFetcher {
public:
    // Where the connection's trusted roots come from; empty texts mean the defaults.
    struct Trust {
        std::string caFile;
        std::string caPath;
    };

    virtual ~RateFetcher() = default;
    // The answer's body, empty when the exchange failed (the fetcher logs why). The headers
    // may carry the service key, which never reaches a log.
    virtual std::vector<char> get(const std::string& url, const Currency::headers_t& headers) = 0;
};

namespace roads {

// The currency road over a given fetcher.
int currency(Road& road, RateFetcher& fetcher);

} // namespace roads
} // namespace orvel
