/*
 * Builds a manifest decoding error's shown message from its description and coding path, and
 * rebuilds the error one path component further out as decoding unwinds.
 */
#include "LirvexCore/providers/ManifestDecodingError.h"

namespace lirvex {

// The message is built by an immediately-invoked lambda because the base is initialised before the
// members, which then move the same parameters.
ManifestDecodingError::ManifestDecodingError(Kind kind, std::vector<std::string> codingPath,
                                             std::string debugDescription)
    : std::runtime_error([&] {
          // Dots go only between member names, never before "[n]": {"hooks","[2]","events"} gives
          // "hooks[2].events". An empty path leaves the description alone.
          std::string position;
          for (const auto& component : codingPath) {
              if (!position.empty() && !component.starts_with('[')) position += '.';
              position += component;
          }
          return position.empty() ? debugDescription : debugDescription + "（位置：" + position + "）";
      }()),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

// The new component goes first and kind and description carry over; the constructor rebuilds the
// message from the longer path.
ManifestDecodingError ManifestDecodingError::inside(std::string component) const {
    std::vector<std::string> path;
    path.reserve(codingPath_.size() + 1);
    path.push_back(std::move(component));
    path.insert(path.end(), codingPath_.begin(), codingPath_.end());
    return ManifestDecodingError(kind_, std::move(path), debugDescription_);
}

}  // namespace lirvex
