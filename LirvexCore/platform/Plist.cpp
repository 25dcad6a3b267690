#include "LirvexCore/platform/Plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

namespace lirvex {
namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

}  // namespace

std::optional<Plist::Dictionary> Plist::parseDictionary(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    PlistHandle root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

    Dictionary entries;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root.get(), &iterator);
    while (iterator != nullptr) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), iterator, &key, &value);
        if (key == nullptr) break;
        std::optional<std::string> text;
        if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
            char* chars = nullptr;
            plist_get_string_val(value, &chars);
            if (chars != nullptr) text = std::string(chars);
            std::free(chars);
        }
        entries.emplace(key, std::move(text));
        std::free(key);
    }
    std::free(iterator);
    return entries;
}

std::optional<Plist::Dictionary> Plist::readDictionary(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parseDictionary(content.str());
}

}  // namespace lirvex
