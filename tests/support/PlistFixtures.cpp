/*
 * Builds property lists with libplist and serializes them as XML or binary. writePlist turns
 * entries into a dictionary and writes it to a file; libplistBytes parses XML text through
 * libplist and writes it back out. Both serialize through encoded, and a PlistHandle frees each
 * root when it leaves scope.
 */
#include "tests/support/PlistFixtures.h"

#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace lirvex::test {
namespace {

// Lets unique_ptr free a root node with plist_free.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// libplist allocates the output buffer; it is copied into the string and then released with free.
// A null buffer means nothing was produced.
std::string encoded(plist_t root, PlistFormat format) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (format == PlistFormat::xml) {
        plist_to_xml(root, &bytes, &length);
    } else {
        plist_to_bin(root, &bytes, &length);
    }
    if (bytes == nullptr) throw std::runtime_error("libplist wrote nothing");
    std::string result(bytes, length);
    std::free(bytes);
    return result;
}

}  // namespace

void writePlist(const std::filesystem::path& file, const std::vector<PlistEntry>& entries, PlistFormat format) {
    PlistHandle dictionary(plist_new_dict());
    for (const auto& [key, value] : entries) {
        // A negative integer is cast to unsigned before storing, so -1 is stored as
        // 18446744073709551615.
        plist_t node = std::holds_alternative<std::string>(value)
                           ? plist_new_string(std::get<std::string>(value).c_str())
                           : plist_new_uint(static_cast<std::uint64_t>(std::get<std::int64_t>(value)));
        plist_dict_set_item(dictionary.get(), key.c_str(), node);
    }
    const std::string bytes = encoded(dictionary.get(), format);
    std::filesystem::create_directories(file.parent_path());
    // The bytes are encoded before the file is opened, so an encoding failure leaves no file.
    // fclose is checked too, because buffered bytes are flushed there.
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write " + file.string());
}

std::string libplistBytes(std::string_view xml, PlistFormat format) {
    plist_t raw = nullptr;
    // The length is passed explicitly, so `xml` need not be null-terminated. A parse failure
    // leaves `raw` null, which the check below turns into an exception.
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
    PlistHandle root(raw);
    if (!root) throw std::runtime_error("libplist does not read the fixture:\n" + std::string(xml));
    return encoded(root.get(), format);
}

}  // namespace lirvex::test
