#pragma once

// The memory one parse may hold, counted where the parser's memory comes from. The library we link
// has no bound of its own: a few kilobytes of link references, or a table whose rows are padded to
// a wide header, make it build a tree of hundreds of megabytes. Counting what it really allocates,
// rather than predicting it from the text, holds for every input. Not part of the public headers.

#include <cmark-gfm.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>

namespace lirvex::MarkdownTree {

// While `run` is under way, every allocation of the parse arena and of `heapAllocator` on this
// thread is charged to the limit. The allocation that would pass the cap does not return: control
// goes back to `run`, which reports the parse as stopped. Everything the parse allocated is then
// dropped by its allocator, the arena's at once with the arena, the heap's blocks here, so the
// parser's half-built state is never touched again.
class ParseLimit {
public:
    explicit ParseLimit(std::size_t cap);
    ~ParseLimit();
    ParseLimit(const ParseLimit&) = delete;
    ParseLimit& operator=(const ParseLimit&) = delete;

    // Calls `parse(context)` with this limit open on this thread; false when it was stopped at the
    // cap. `parse` may only call into the library: a stop skips its frames without unwinding them.
    bool run(void (*parse)(void*), void* context);

    // Counts `bytes` against the limit open on this thread, if any; does not return past the cap.
    static void charge(std::size_t bytes);
    // Gives back what a block freed during the parse was charged: the limit counts what the parse
    // holds, however its allocator lays it out, so that both allocators give a text one verdict.
    static void credit(std::size_t bytes);

    // The most the parse held at once.
    std::size_t peak() const { return peak_; }

    // The allocator of trees that outlive the call that parsed them: the C heap with a small header
    // before each block, which lets a stopped parse free every block it still held. Trees made
    // with it are freed with the library's own functions; an HTML buffer meant for `free` is
    // rendered with the default allocator, not the tree's.
    static cmark_mem* heapAllocator();

    // What a block of `size` bytes is charged, the same in both allocators: the arena's capacity of
    // it, whole words and at least two, so that every freed block can hold a free-list link.
    static constexpr std::size_t chargedSize(std::size_t size) {
        return size <= 16 ? 16 : (size + 7) & ~std::size_t{7};
    }

private:
    friend struct HeapBlocks;

    // Counts against this limit; past the cap it stops the parse when `mayStop`, else it only
    // leaves the limit full.
    void chargeHere(std::size_t bytes, bool mayStop);

    std::size_t cap_;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
    std::uint64_t id_;
    ParseLimit* outer_ = nullptr;
    bool open_ = false;
    // The heap blocks this parse allocated and has not freed, newest first.
    void* heapBlocks_ = nullptr;
    std::jmp_buf stop_;
};

}  // namespace lirvex::MarkdownTree
