#pragma once
// qel::Chrono: the millisecond date engine.

namespace qel {

class Chrono {
public:
    // >>> core: record, calendar, zones, writer
    // <<< core

    // >>> reading: field readers, parse, standard forms, fields, periods, durations
    // <<< reading
};

} // namespace qel
