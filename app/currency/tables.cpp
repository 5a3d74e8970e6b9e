// Codes, rates, the conversion and the simple settings of orvel::Currency.
#include "app/currency.hpp"

#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

namespace orvel {

namespace {

using transform_t = qel::Framework::transform_t;
using check_t = qel::Framework::check_t;

// Longest code the service is ever asked about.
constexpr size_t kCodeLimit = 64;
// Digits after the point: fiat, other currencies, and the most a tiny result may get.
constexpr int kFiatDigits = 2;
constexpr int kCoinDigits = 8;
constexpr int kMaxDigits = 20;
// Enough for "%.*f" of any finite double with kMaxDigits decimals.
constexpr size_t kFormatBuffer = 512;

// These characters need no escaping in a request path, which lets `need` append a code to the
// search path as it is.
bool codeByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

} // namespace

// The framework and the log are neither copied nor deleted here and must outlive the object. The
// log may be null; the framework may not, as it is used without a test.
Currency::Currency(const qel::Framework* fmk, const qel::Log* log, clock_t clock)
    : fs(fmk, log), clock(std::move(clock)), fmk(fmk), log(log) {}

// Gives the lock back, so that other processes need not wait for it to grow stale.
Currency::~Currency() { release(); }

// A supplied clock must count from the same epoch as file times, because `lease` subtracts a lock
// file's modification time from it.
int64_t Currency::now() const {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Currency::critical(const char* text) const {
    if (log != nullptr) log->print("%s", qel::Log::flag_t::CRITICAL, text);
}

// The first transform returns a trimmed copy, the second changes that copy in place. " BTC "
// becomes "btc", while "us$" gives "".
std::string Currency::symbol(const std::string& text) const {
    std::string code = fmk->transform(text, transform_t::TRIM);
    fmk->transform(code, transform_t::LOWER);
    if (code.empty() || code.size() > kCodeLimit) return {};
    for (const char c : code)
        if (!codeByte(static_cast<unsigned char>(c))) return {};
    return code;
}

double Currency::rate(const std::string& code, bool& fiat) const {
    fiat = false;
    if (const auto found = rateTable.find(code); found != rateTable.end()) {
        fiat = found->second.fiat;
        return found->second.value;
    }
    const auto coin = coinTable.find(code);
    const auto usd = rateTable.find("usd");
    // Both figures are in dollars: if the base is worth 60000 dollars and a coin 3000, the base is
    // worth 20 coins.
    if (coin != coinTable.end() && coin->second.usd > 0 && usd != rateTable.end())
        return usd->second.value / coin->second.usd;
    return 0;
}

bool Currency::convert(const std::string& amount, const std::string& from, const std::string& to, std::string& result) {
    result.clear();
    lastError.clear();
    try {
        std::string number = fmk->transform(amount, transform_t::TRIM);
        if (number.empty() || !(fmk->is(number, check_t::NUMBER) || fmk->is(number, check_t::DECIMAL))) {
            lastError = "Amount must be a number";
            return false;
        }
        bool fiat = false;
        const double source = rate(symbol(from), fiat);
        // Overwrites the flag set for the source: the target currency alone decides how the result
        // is formatted.
        const double target = rate(symbol(to), fiat);
        if (!(source > 0) || !(target > 0)) {
            lastError = "Unknown currency: " + (source > 0 ? to : from);
            return false;
        }
        // A decimal comma reads as a point.
        for (char& c : number)
            if (c == ',') c = '.';
        double value = 0;
        try {
            value = std::stod(number);
        } catch (const std::logic_error&) {
            lastError = "Amount is out of range";
            return false;
        }
        // Goes through the base: 10 units at a source rate of 60000 and a target rate of 54000
        // give 9.
        double f = target * value / source;
        // A negative zero amount ("-0") shows as zero, as a result that strips to "-0" does.
        if (f == 0) f = 0;
        if (std::isnan(f) || std::fabs(f) > std::numeric_limits<double>::max()) {
            lastError = "Amount is out of range";
            return false;
        }
        int digits = fiat ? kFiatDigits : kCoinDigits;
        if (f != 0 && std::fabs(f) < 1) {
            // Gives small results four significant digits. For 0.00123456 the logarithm's floor is
            // -3, so k is 6 and the text is "0.001235". The limit of 20 keeps extremely small
            // values from growing without end.
            const int k = -static_cast<int>(std::floor(std::log10(std::fabs(f)))) + 3;
            if (k > digits) digits = std::min(k, kMaxDigits);
        }
        char buffer[kFormatBuffer];
        const int length = std::snprintf(buffer, sizeof(buffer), "%.*f", digits, f);
        if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
            lastError = "Amount is out of range";
            return false;
        }
        std::string text(buffer, static_cast<size_t>(length));
        // Fiat amounts with the usual two decimals keep their zeros, as in "9.00"; others lose
        // them, so "20.00000000" becomes "20".
        if (!(fiat && digits == kFiatDigits) && text.find('.') != std::string::npos) {
            while (text.ends_with('0')) text.pop_back();
            if (text.ends_with('.')) text.pop_back();
        }
        // A tiny negative amount such as -1e-30 has no digit left within 20 decimals and strips to
        // "-0".
        if (text == "-0") text = "0";
        result = std::move(text);
        return true;
    } catch (const std::exception& e) {
        lastError = e.what();
        result.clear();
        return false;
    }
}

void Currency::ttl(int64_t seconds) { ttlSeconds = seconds > 0 ? seconds : 600; }

void Currency::url(const std::string& text) {
    // Trailing slashes go because the request paths begin with one. An empty result returns the
    // choice of address to the plan in `host`.
    baseUrl = fmk->transform(text, transform_t::TRIM);
    while (baseUrl.ends_with('/')) baseUrl.pop_back();
}

void Currency::key(const std::string& text, bool paid) {
    serviceKey = text;
    // An empty key turns the paid plan off whatever `paid` says, so requests go to the free
    // address.
    pro = paid && !text.empty();
    fmk->transform(serviceKey, transform_t::TRIM);
}

} // namespace orvel
