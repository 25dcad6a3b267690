#pragma once

// An arena for the trees the whole-text entry points parse, use and drop within one call: nodes
// are never freed one by one, and the whole tree goes at once when the call ends. Freeing a large
// tree node by node costs about a fifth of its parse. What the parser frees on its way (delimiter
// records, buffers it outgrew) is reused for blocks of the same size, as a general allocator
// would, so the arena touches little more memory than the tree itself: on a fresh process each
// new page is a fault. Blocks too large to reuse by size (the text buffers the parser grows) take
// memory of their own and give it back when freed, so that what the arena holds is what the parse
// holds. A thread keeps a few spare chunks for its next render, so that rendering again does not
// fault in fresh pages. Not part of the public headers.

#include <cmark-gfm.h>

#include <array>
#include <cstddef>
#include <vector>

namespace lirvex::MarkdownTree {

class ParseArena {
public:
    ParseArena();
    ~ParseArena();
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    // The allocator of this thread's innermost arena while one is open, else that of the trees that
    // outlive their parse. The passes create their nodes with it, so that a tree never mixes two:
    // the library frees some of a node's parts with its tree's allocator.
    static cmark_mem* nodeAllocator();
    cmark_mem* allocator();

    // Zeroed, 8-byte aligned (the library's records hold nothing wider). Where the system has no
    // memory for it, the parse open on this thread stops, or std::bad_alloc is thrown where none
    // is open (ParseLimit::refused); the arena stays as it was.
    void* allocate(std::size_t size);
    // A block of at least `size` bytes holding the block's bytes, in place when it has room.
    static void* reallocate(void* block, std::size_t size);
    // Makes a block of up to `reusedClasses` × 8 bytes available to the next allocation of its size;
    // a larger one goes back to the C heap.
    static void release(void* block);

private:
    static constexpr std::size_t reusedClasses = 512;

    // The open arena of this thread a block came from.
    static ParseArena& owner(void* block);

    struct Chunk {
        char* start = nullptr;
        std::size_t size = 0;
        // How far from its start a chunk an earlier arena left may still hold that arena's bytes.
        std::size_t dirty = 0;
    };
    Chunk newChunk(std::size_t atLeast);
    // Makes `bytes` more of the current chunk ready to hand out, zeroing what an earlier arena
    // left there; false where the chunk has not that much left.
    bool widen(std::size_t bytes);

    // A block of more than `reusedClasses` × 8 bytes, allocated on its own; the arena's list of them
    // frees those left when it goes.
    struct LargeBlock {
        LargeBlock* previous;
        LargeBlock* next;
    };
    // Puts a small block on its class's free list.
    void recycle(void* block);
    void* allocateLarge(std::size_t capacity);
    static void* reallocateLarge(void* block, std::size_t capacity);
    void unlinkLarge(LargeBlock* large);
    void linkLarge(LargeBlock* large);

    std::vector<Chunk> chunks_;
    LargeBlock* large_ = nullptr;
    // Blocks are handed out from `cursor_` up to `end_`, the part of the current chunk zeroed so
    // far; what an earlier arena left in the rest of it reaches `dirtyEnd_`.
    char* cursor_ = nullptr;
    char* end_ = nullptr;
    char* chunkEnd_ = nullptr;
    char* dirtyEnd_ = nullptr;
    // Small to begin with: the chunk comes zeroed, and zeroing memory a small note never uses costs
    // its start-up a page fault per 4 KiB; the chunks double from there.
    std::size_t nextChunk_ = 16 * 1024;
    ParseArena* outer_ = nullptr;
    unsigned depth_ = 0;
    // Freed blocks by size in 8-byte units, each list linked through the blocks' first bytes.
    std::array<void*, reusedClasses + 1> freeBlocks_{};
};

}  // namespace lirvex::MarkdownTree
