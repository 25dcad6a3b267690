#pragma once

#include <string>
#include <string_view>

namespace lirvex {

// The HTML of the whole document as the core's renderer writes it; empty when rendering fails.
// The one place the preview calls the renderer.
std::string renderMarkdownDocument(std::string_view markdown);

}  // namespace lirvex
