#pragma once
// The inner workings shared by the sources of orvel::Cef: the mode × type cells, the
// conversions of one value between its text, its binary form and a scalar (orvel::Scalar, whose
// CEF row types the texts of mode NONE), and the escapes.

#include "app/events/cef.hpp"
#include "app/formats/scalar.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

struct CefCodec {
    using type_t = Cef::type_t;
    using mode_t = Cef::mode_t;

    // How a value of a type is stored under a mode.
    enum class form_t : uint8_t {
        TEXT = 0,    // its text
        BOUNDED = 1, // its text, no longer than the entry's length
        TYPED = 2    // its binary form
    };

    // Outcome of turning a text into the binary form.
    enum class encoded_t : uint8_t {
        TYPED = 0,  // the bytes are the binary form
        RANGE = 1,  // a number beyond its type: keep the text
        REFUSED = 2 // not a value of the type
    };

    // One row of the cells: a type's binary width (0: 4 or 16 for IP, none for STRING), its
    // form under each mode, and its conversions.
    struct Cell {
        uint8_t width;
        form_t forms[4]; // NONE, LOW, MEDIUM, STRONG
        encoded_t (*encode)(Cef& record, const std::string& text, std::vector<char>& bytes);
        // The binary form back; called only for a value whose size fits the type.
        void (*decode)(const Cef& record, const std::vector<char>& bytes, Scalar& out);
        // A number at the start of a text kept as text; false leaves the text.
        bool (*read)(const std::string& text, Scalar& out);
    };

    static const Cell& cell(type_t type) noexcept;
    static form_t form(type_t type, mode_t mode) noexcept;

    // Whether the stored value of the key is read in its binary form under the record's
    // current mode: the cell says so, its size fits and it was not kept as text.
    static bool binary(const Cef& record, const std::string& key, const Cef::Extension& entry,
                       const std::vector<char>& bytes) noexcept;
    // The value as a scalar by the record's mode: the binary form decoded, else for number
    // types the number its text starts with, else the text.
    static Scalar scalar(const Cef& record, const std::string& key, const Cef::Extension& entry,
                         const std::vector<char>& bytes);

    // CEF escapes of a header field (header) or an extension value.
    static std::string escape(const std::string& text, bool header);
    static void escape(std::string& out, const char* text, std::size_t size, bool header);
    static std::string unescape(const std::string& text, bool header);

    // The level word of the severity number: 0-3 Low, 4-6 Medium, 7-8 High, 9-10 Very-High,
    // none above.
    static void levelOf(Cef::Event& event);
    // The severity number of one of the four level words (any case); false for another word.
    static bool severityOf(const qel::Framework& framework, Cef::Event& event, const std::string& word);

    // "1,5" reads as 1.5.
    static std::string decimalPoint(const std::string& text);

    static void warn(const Cef& record, const std::string& message);
    static void critical(const Cef& record, const char* message);
    static const qel::Framework& framework(const Cef& record) noexcept { return *record.framework; }
    static qel::Net& net(const Cef& record) noexcept { return record.net; }
    static qel::Chrono& chrono(Cef& record) noexcept { return record.chrono; }
    static const qel::Chrono& chrono(const Cef& record) noexcept { return record.chrono; }
    static const std::string& timeFormat(const Cef& record) noexcept { return record.timeFormat; }
};

} // namespace orvel
