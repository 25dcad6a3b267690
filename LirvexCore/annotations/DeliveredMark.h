#pragma once

#include <cstdint>
#include <string>

namespace lirvex {

// How far an annotation database's delivered rows have changed other than by growing at the end.
// `lineage` is drawn when the file starts keeping the count, so another file (or this one after
// its triggers were lost) never matches; `epoch` is raised by triggers in the file on every write
// that puts a delivered row anywhere but after all earlier ones, or takes one away or moves it.
struct DeliveredEpoch {
    std::int64_t lineage = 0;
    std::int64_t epoch = 0;

    friend bool operator==(const DeliveredEpoch&, const DeliveredEpoch&) = default;
};

// A place in the order of the delivered walks (creation time, then the identifier as stored),
// with the database's epoch when the rows up to it were found settled.
struct DeliveredMark {
    double createdAt = 0;
    std::string id;
    DeliveredEpoch epoch;

    friend bool operator==(const DeliveredMark&, const DeliveredMark&) = default;
};

}  // namespace lirvex
