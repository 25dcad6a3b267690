#pragma once

// A self-contained page showing every typographic role and shipped face, for design review. It is
// built from the tables that drive the product, so what it shows is what the product uses.

#include <string>

namespace lirvex {

namespace TypeSpecimenHTML {
// The whole document; the same text on every call.
std::string page();
}  // namespace TypeSpecimenHTML

}  // namespace lirvex
