// The first byte picks what the rest is: the currency cache file, or a rate-service answer
// to the rates, a search or a price query. The tables then plan and convert as a run would.
#include "quiet.hpp"

#include "app/currency.hpp"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using orvel::Currency;
    static const std::string path = "/tmp/ezo-fuzz-currency-" + std::to_string(::getpid()) + ".json";
    if (size == 0) return 0;
    Currency currency(&fuzz::framework(), &fuzz::log(), [] { return int64_t{1'700'000'000}; });
    const std::vector<char> body(data + 1, data + size);
    switch (data[0] % 4) {
    case 0:
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(body.data(), 1, body.size(), file);
            std::fclose(file);
        }
        currency.cache(path);
        currency.read();
        currency.cache(""); // the run below must not write the file nor take its lock
        break;
    case 1:
        currency.update(std::string(Currency::CURRENCY_RATES), body);
        break;
    case 2:
        currency.update(std::string(Currency::CURRENCY_SEARCH) + "abc", body);
        break;
    default:
        currency.update(
            std::string(Currency::CURRENCY_PRICE) + "abc-id,eth" + std::string(Currency::CURRENCY_PRICE_PARAMS), body);
        break;
    }
    currency.need("usd", "abc", true);
    std::string result;
    currency.convert("1,5", "usd", "abc", result);
    currency.convert("2", "eth", "eur", result);
    return 0;
}
