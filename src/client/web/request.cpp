// The request record every client queues.
#include "client/web.hpp"

#include <algorithm>
#include <utility>

namespace qel::client {

Web::Request::Request(Request&& other) noexcept
    : id(other.id), agent(other.agent), url(std::move(other.url)), method(other.method),
      entity(std::move(other.entity)), compressors(std::move(other.compressors)), headers(std::move(other.headers))
{
    other.compressors.clear();
    other.headers.clear();
}

Web::Request& Web::Request::operator=(Request&& other)
{
    if (this == &other) return *this;
    id = other.id;
    agent = other.agent;
    url = std::move(other.url);
    method = other.method;
    entity = std::move(other.entity);
    compressors = std::move(other.compressors);
    headers = std::move(other.headers);
    other.compressors.clear();
    other.headers.clear();
    return *this;
}

bool Web::Request::operator==(const Request& other) const
{
    if (id != other.id || agent != other.agent || method != other.method || !(url == other.url) ||
        compressors != other.compressors || headers.size() != other.headers.size())
        return false;
    if (entity.size() != other.entity.size() ||
        (entity.size() != 0 && !std::equal(entity.data(), entity.data() + entity.size(), other.entity.data())))
        return false;
    for (const auto& [name, value] : headers) {
        const auto found = other.headers.find(name);
        if (found == other.headers.end() || found->second != value) return false;
    }
    return true;
}

qel::Web::headers_t Web::list(const headers_t& headers)
{
    return qel::Web::headers_t(headers.begin(), headers.end());
}

Web::headers_t Web::map(const qel::Web::headers_t& headers)
{
    return headers_t(headers.begin(), headers.end());
}

} // namespace qel::client
