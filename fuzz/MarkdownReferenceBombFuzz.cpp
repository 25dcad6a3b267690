// Reference-heavy Markdown made from a short recipe, through the guarded parse of the whole-text
// renderer (the parse arena) and of the long-lived trees (the heap allocator): however far the
// library would expand it, the memory the parse and render take and the HTML they make stay within
// a small multiple of the text.
//
// A recipe is a first line "<destination repeats> <use repeats>" and then four parts separated by
// the byte 0x1F: the definition's start, the destination's repeated unit, the definition's end and
// the repeated use. The text is start + unit × repeats + end + use × repeats, at most 64 KiB.
// Links: lirvex_markdown
#include "LirvexCore/markdown/Markdown.h"
#include "fuzz/FuzzSupport.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIRVEX_FUZZ_COUNTS_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LIRVEX_FUZZ_COUNTS_HEAP 1
#endif

#ifdef LIRVEX_FUZZ_COUNTS_HEAP
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime's allocator interface, which GCC's runtime has without shipping its header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
}
#endif
#endif

namespace {

using lirvex::fuzz::check;

constexpr std::size_t largestText = 64 * 1024;

// The sanitizer's own count of the heap, the judge of what a parse really takes: the bytes in use
// and the most in use since the last reset.
struct HeapWatch {
    std::atomic<std::size_t> inUse{0};
    std::atomic<std::size_t> peak{0};
};
HeapWatch heapWatch;

#ifdef LIRVEX_FUZZ_COUNTS_HEAP
void onMalloc(const volatile void*, std::size_t size) {
    const std::size_t now = heapWatch.inUse.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t peak = heapWatch.peak.load(std::memory_order_relaxed);
    while (now > peak && !heapWatch.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void onFree(const volatile void* block) {
    if (!block || !__sanitizer_get_ownership(block)) return;
    heapWatch.inUse.fetch_sub(__sanitizer_get_allocated_size(block), std::memory_order_relaxed);
}

bool watching = [] { return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0; }();
#else
bool watching = false;
#endif

std::size_t leadingNumber(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::size_t value = 0;
    while (!line.empty() && line.front() >= '0' && line.front() <= '9') {
        value = value > 10'000'000 ? value : value * 10 + static_cast<std::size_t>(line.front() - '0');
        line.remove_prefix(1);
    }
    return value;
}

std::string repeated(std::string_view unit, std::size_t times, std::size_t room) {
    if (unit.empty()) return {};
    times = std::min(times, room / unit.size());
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.append(unit);
    return out;
}

// The text a recipe stands for; nothing when it is not one.
std::optional<std::string> textOf(std::string_view recipe) {
    const std::size_t lineEnd = recipe.find('\n');
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string_view counts = recipe.substr(0, lineEnd);
    const std::size_t unitRepeats = leadingNumber(counts);
    const std::size_t useRepeats = leadingNumber(counts);
    std::vector<std::string_view> parts;
    std::string_view rest = recipe.substr(lineEnd + 1);
    for (std::size_t at; parts.size() < 3 && (at = rest.find('\x1F')) != std::string_view::npos;) {
        parts.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    parts.push_back(rest);
    if (parts.size() != 4) return std::nullopt;
    std::string text(parts[0]);
    const std::size_t fixed = parts[0].size() + parts[2].size();
    if (fixed > largestText) return std::nullopt;
    // The destination may take half the room; the uses take what is left.
    text += repeated(parts[1], unitRepeats, (largestText - fixed) / 2);
    text += parts[2];
    text += repeated(parts[3], useRepeats, largestText - text.size());
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = textOf(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!text) return 0;
    namespace Budget = lirvex::MarkdownReferenceBudget;
    const std::size_t memoryCap = Budget::memoryCap(text->size());

    heapWatch.peak.store(heapWatch.inUse.load());
    const std::size_t before = heapWatch.inUse.load();
    std::size_t output = 0;
    {
        const auto html = lirvex::MarkdownRenderer().renderWithinBudget(*text);
        if (html) output = html->size();
    }
    if (auto parse = lirvex::MarkdownRenderer::parse(*text)) {
        char* html = cmark_render_html_with_mem(parse->root(), lirvex::MarkdownRenderer::options, parse->extensions(),
                                                cmark_get_default_mem_allocator());
        check(html != nullptr, "a tree that was parsed renders");
        output = std::max(output, std::string_view(html).size());
        std::free(html);
    }
    // The tree is within the cap, and what the HTML writer makes of a tree is a fraction of it.
    check(output <= memoryCap, "the HTML stays within the parse's cap");
    if (watching) {
        // The arena's chunks double up to 16 MiB past what it hands out; the renders copy their HTML
        // a few times.
        const std::size_t peak = heapWatch.peak.load() - before;
        check(peak <= 2 * memoryCap + 4 * output + (32u << 20), "a parse and its render stay within the cap");
    }
    return 0;
}
