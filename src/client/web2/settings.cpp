// The HTTP/2 client base's settings: the SETTINGS map with its defaults and clamp, and the
// credentials kept for every stream.
#include "client/web2.hpp"

#include <algorithm>

namespace qel::client {

namespace {

using key_t = qel::Http2::settings_t;

// MAX_FRAME_SIZE may be neither below the initial size nor above 2^24 - 1.
constexpr uint32_t FRAME_SIZE_MIN = 16'384;
constexpr uint32_t FRAME_SIZE_MAX = 16'777'215;

// The connection's window opens as far as a stream's: at the protocol's 65,535 bytes it would
// cap every stream together at one such window a round trip.
constexpr uint32_t WINDOW = 268'435'455; // 2^28 - 1

// Keys added when absent; present values stay as given.
constexpr std::pair<key_t, uint32_t> DEFAULTS[] = {
    {key_t::STREAMS, 128},         {key_t::WINDOW_SIZE, WINDOW},
    {key_t::PAYLOAD_SIZE, WINDOW}, {key_t::HEADER_TABLE_SIZE, 4'096},
    {key_t::ENABLE_PUSH, 0},
};

} // namespace

void Web2::settings(const settings_map_t& map) {
    if (!map.empty() && &map != &sessionSettings) sessionSettings = map;
    const auto frame = sessionSettings.find(key_t::FRAME_SIZE);
    if (frame == sessionSettings.end())
        sessionSettings.emplace(key_t::FRAME_SIZE, FRAME_SIZE_MIN);
    else
        frame->second = std::clamp(frame->second, FRAME_SIZE_MIN, FRAME_SIZE_MAX);
    for (const auto& [key, value] : DEFAULTS) sessionSettings.emplace(key, value);
}

void Web2::settingChanged(setting_t what) {
    Web::settingChanged(what);
    if (what != setting_t::USER) return;
    if (!config().login.empty()) login = config().login;
    if (!config().password.empty()) password = config().password;
}

} // namespace qel::client
