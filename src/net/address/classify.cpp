/*
 * Sorts an address into NONE, RESERVED, LOCAL or GLOBAL by the first special network of its kind
 * that holds it. mode() fills the table on first use, so calling initLocalNet() beforehand only
 * moves that work earlier. An entry whose end was left unparsed is matched by prefix, one with an
 * end as an inclusive range.
 */
#include "net/net.hpp"

#include <exception>

namespace qel {

void Net::initLocalNet() { buildTable(); }

// Built once: a failure keeps the entries made so far, and a table that is not empty is
// never built again.
void Net::buildTable() const {
    std::lock_guard<std::mutex> guard(lock);
    if (!table.empty()) return;
    try {
        for (const Special& row : specials()) {
            LocalNet entry;
            entry.reserved = row.reserved;
            entry.prefix = row.prefix;
            entry.end = std::make_unique<Net>(expression, log);
            entry.addr = std::make_unique<Net>(expression, log);
            entry.addr->parse(row.address, row.key);
            if (row.end) entry.end->parse(row.end, row.key);
            table.emplace(row.key, std::move(entry));
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
}

Net::mode_t Net::mode() const {
    if (count == 0) return mode_t::NONE;
    try {
        buildTable();
        const auto [first, last] = table.equal_range(kind);
        for (auto it = first; it != last; ++it) {
            const LocalNet& entry = it->second;
            bool inside = false;
            if (entry.end->type() == type_t::NONE) {
                bytes_t network{};
                inside = bytesAs(kind, network) && cut(network, kind, entry.prefix, addr_t::NETWORK) &&
                         network == entry.addr->bytes;
            } else {
                inside = *this >= *entry.addr && *this <= *entry.end;
            }
            if (inside) return entry.reserved ? mode_t::RESERVED : mode_t::LOCAL;
        }
    } catch (const std::exception& error) {
        critical(error.what());
    }
    // Also the answer after a caught exception.
    return mode_t::GLOBAL;
}

} // namespace qel
