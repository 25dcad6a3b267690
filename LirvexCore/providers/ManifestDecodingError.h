#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace lirvex {

// Why a manifest (or a value inside one) could not be read from JSON, and where: the member
// names and array positions leading to the bad value. Reading never repairs a manifest, so the
// first such error ends it.
class ManifestDecodingError : public std::runtime_error {
public:
    enum class Kind {
        typeMismatch,   // a value of the wrong JSON type, or a tagged union without exactly one case
        keyNotFound,    // a required member is missing
        valueNotFound,  // a required value is null
        dataCorrupted,  // a text naming no case, a number out of range, or text that is not JSON
    };

    ManifestDecodingError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    // Member names, and "[n]" for array positions, outermost first.
    const std::vector<std::string>& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }
    // The description with its position, as shown to the person.
    std::string userMessage() const { return what(); }

    // The same error seen one level further out.
    ManifestDecodingError inside(std::string component) const;

private:
    Kind kind_;
    std::vector<std::string> codingPath_;
    std::string debugDescription_;
};

}  // namespace lirvex
