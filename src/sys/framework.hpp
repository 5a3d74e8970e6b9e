#pragma once
// qel::Framework: the text and number toolkit every component holds by const pointer.

namespace qel {

class Framework {
public:
    // >>> text: construction, classes, transforms, split/join/kv, format, code pages
    // <<< text

    // >>> numbers: radix conversion, notation, Roman numerals, sizes, stamps
    // <<< numbers
};

} // namespace qel
