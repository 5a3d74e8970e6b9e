// Classifies the text as a host, reads it as an address, a mask and a reverse-lookup name,
// and writes what was read in every form.
#include "quiet.hpp"

#include "net/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static qel::Net net(&fuzz::log());
    const std::string text = fuzz::text(data, size);
    net.parse(text, net.host(text));
    for (const auto form : {qel::Net::format_t::LONG, qel::Net::format_t::SHORT, qel::Net::format_t::MIDDLE})
        net.get(form);
    net.mask2Prefix(text);
    net.mapping(text);
    net.arpa(text);
    net.arpa();
    net.parse(text);
    return 0;
}
