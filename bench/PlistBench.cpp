// Reading a reader bundle's Info.plist of 30 entries (strings, numbers, a flag, a nested array of
// document types), XML and binary, from memory into the top-level dictionary. Baseline: libplist,
// which read these files before, parsing the same bytes and walking its top-level dictionary into
// the same map. Each benchmark reports the ratio ours ÷ libplist as "x_libplist".
#include "LirvexCore/platform/Plist.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Builds the test bytes with libplist: 24 generated string entries plus name, version, two flags,
// a real and the document-type array make 30 top-level keys, serialized as binary when `binary` is
// true and as XML otherwise.
std::string infoPlist(bool binary) {
    plist_t root = plist_new_dict();
    for (int i = 0; i < 24; ++i) {
        plist_dict_set_item(root, ("CFBundleEntry" + std::to_string(i)).c_str(),
                            plist_new_string(("app.lirvex.value-" + std::to_string(i)).c_str()));
    }
    plist_dict_set_item(root, "CFBundleName", plist_new_string("Lirvex 阅读器"));
    plist_dict_set_item(root, "CFBundleVersion", plist_new_uint(42));
    plist_dict_set_item(root, "LSRequiresNativeExecution", plist_new_bool(1));
    plist_dict_set_item(root, "NSHighResolutionCapable", plist_new_bool(1));
    plist_dict_set_item(root, "LSMinimumSystemVersion", plist_new_real(13.0));
    plist_t types = plist_new_array();
    // Each of the 8 extensions gets a dictionary of its own, holding a one-element extension array
    // and a role string.
    for (const char* extension : {"md", "markdown", "csv", "tsv", "json", "yaml", "toml", "xml"}) {
        plist_t type = plist_new_dict();
        plist_t extensions = plist_new_array();
        plist_array_append_item(extensions, plist_new_string(extension));
        plist_dict_set_item(type, "CFBundleTypeExtensions", extensions);
        plist_dict_set_item(type, "CFBundleTypeRole", plist_new_string("Viewer"));
        plist_array_append_item(types, type);
    }
    plist_dict_set_item(root, "CFBundleDocumentTypes", types);
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (binary) {
        plist_to_bin(root, &bytes, &length);
    } else {
        plist_to_xml(root, &bytes, &length);
    }
    plist_free(root);
    // libplist allocated `bytes`; it is copied into the string before being released with
    // std::free.
    std::string out(bytes, length);
    std::free(bytes);
    return out;
}

// Maps each top-level key to its text when the value is a string node; every other node type
// (number, flag, real, array) maps to an empty optional.
lirvex::Plist::Dictionary withLibplist(const std::string& bytes) {
    lirvex::Plist::Dictionary entries;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // Aborting rather than returning an empty map keeps a failed parse from being timed as a fast
    // one.
    if (!root) std::abort();
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root, iterator, &key, &value);
        // A null key from the iterator marks the end of the dictionary.
        if (key == nullptr) break;
        std::optional<std::string> text;
        if (plist_get_node_type(value) == PLIST_STRING) {
            char* chars = nullptr;
            plist_get_string_val(value, &chars);
            text = std::string(chars);
            std::free(chars);
        }
        // The key is copied into the map before libplist's copy is freed.
        entries.emplace(key, std::move(text));
        std::free(key);
    }
    std::free(iterator);
    plist_free(root);
    return entries;
}

void readInfoPlist(benchmark::State& state) {
    const std::string bytes = infoPlist(state.range(0) == 1);
    // Both readers must produce the same map before any timing; otherwise the whole run aborts.
    if (lirvex::Plist::parseDictionary(bytes) != withLibplist(bytes)) std::abort();
    double ours = 0, baseline = 0;
    for (auto _ : state) {
        // Ours and libplist run back to back in every iteration, so a busy moment slows both
        // alike.
        auto start = Clock::now();
        benchmark::DoNotOptimize(lirvex::Plist::parseDictionary(bytes));
        auto middle = Clock::now();
        benchmark::DoNotOptimize(withLibplist(bytes));
        auto end = Clock::now();
        ours += std::chrono::duration<double>(middle - start).count();
        baseline += std::chrono::duration<double>(end - middle).count();
    }
    // Ratio of the summed times, so below 1 means ours is faster; the per-run figures divide by
    // iterations, e.g. 0.002 s over 100 iterations gives 20 µs.
    state.counters["x_libplist"] = ours / baseline;
    state.counters["ours_us"] = ours / static_cast<double>(state.iterations()) * 1e6;
    state.counters["libplist_us"] = baseline / static_cast<double>(state.iterations()) * 1e6;
    state.SetLabel(state.range(0) == 1 ? "binary" : "XML");
}

}  // namespace

// Argument 0 reads the XML form, 1 the binary one.
BENCHMARK(readInfoPlist)->Arg(0)->Arg(1);
