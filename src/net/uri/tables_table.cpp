// The URL codec's expressions and scheme ports.

#include "net/uri/tables.hpp"

namespace qel::uri {

const char* const SPLIT_PATTERN = R"re(^(([^:/?#]+):)?(\/\/([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)re";
const char* const MAILBOX_PATTERN =
    R"re(((?:([\w\-абвгдеёжзийклмнопрстуфхцчшщъыьэюя]+)\@)(\[(?:\:\:ffff\:\d{1,3}(?:\.\d{1,3}){3}|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4})|\:){1,6}\:[a-f\d]{1,4})|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){7}|(?:\:[a-f\d]{1,4}){1,6}\:\:|\:\:)|\:\:))\]|(?:\d{1,3}(?:\.\d{1,3}){3})|(?:(?:xn\-\-[\w\d]+\.){0,100}(?:xn\-\-[\w\d]+)|(?:[\w\-абвгдеёжзийклмнопрстуфхцчшщъыьэюя]+\.){0,100}[\w\-абвгдеёжзийклмнопрстуфхцчшщъыьэюя]+)\.(xn\-\-[\w\d]+|[a-zабвгдеёжзийклмнопрстуфхцчшщъыьэюя]+))))re";
const char* const AUTHORITY_PATTERN =
    R"re(^(?:(?:(.+)\:)?(?:(.+)\@))?((?:[^\:]+|(?:\[?(?:\:\:ffff\:\d{1,3}(?:\.\d{1,3}){3}|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4})|\:){1,6}\:[a-f\d]{1,4})|(?:[a-f\d]{1,4}(?:(?:\:[a-f\d]{1,4}){7}|(?:\:[a-f\d]{1,4}){1,6}\:\:|\:\:)|\:\:))\]?)))(?:\:(\d+))?$)re";

namespace {

constexpr SchemePort PORTS[] = {
    {"https", 443, true},   {"http", 80, true},         {"wss", 443, true},    {"ws", 80, true},
    {"ftp", 21, true},      {"mqtt", 1883, true},       {"mailto", 25, false}, {"redis", 6379, true},
    {"socks5", 1080, true}, {"postgresql", 5432, true},
};

} // namespace

// The array is static, so the span stays good for the whole run.
std::span<const SchemePort> schemePorts() noexcept { return PORTS; }

} // namespace qel::uri
