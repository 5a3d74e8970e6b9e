// One rate-service request per cycle, through the client stack.
#include "app/livefetcher.hpp"

#include "client/qel.hpp"
#include "core/transport/client_core.hpp"
#include "net/uri.hpp"

#include <utility>

namespace orvel {

LiveFetcher::LiveFetcher(const qel::Framework* fmk, const qel::Log* log, Trust trust)
    : fmk(fmk), log(log), trust(std::move(trust)) {}

std::vector<char> LiveFetcher::get(const std::string& url, const Currency::headers_t& headers) {
    // The facade goes before its core: the core's node keeps the facade's resolver.
    qel::client::Core core(fmk, log);
    qel::client::QEL facade(&core, fmk, log);
    core.verbose(false);
    core.proto(qel::Engine::proto_t::HTTP1_1);
    if (!trust.caFile.empty()) {
        qel::Node::SSL settings;
        settings.ca = trust.caFile;
        settings.capath = trust.caPath;
        core.ssl(settings);
    }
    facade.mode({qel::client::Web::flag_t::NOT_INFO});
    facade.waitTimeDetect(READ_TIMEOUT, WRITE_TIMEOUT, CONNECT_TIMEOUT);
    const qel::URI uri(fmk, log);
    return facade.GET(uri.parse(url), qel::client::QEL::headers_t(headers.begin(), headers.end()));
}

} // namespace orvel
