#pragma once

// An arena for the trees the whole-text entry points parse, use and drop within one call: nodes
// are never freed one by one, and the whole tree goes at once when the call ends. Freeing a large
// tree node by node costs about a fifth of its parse. A thread keeps a few spare chunks for its
// next render, so that rendering again does not fault in fresh pages. Not part of the public
// headers.

#include <cmark-gfm.h>

#include <cstddef>
#include <vector>

namespace lirvex::MarkdownTree {

class ParseArena {
public:
    ParseArena();
    ~ParseArena();
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    // The allocator of this thread's innermost arena while one is open, else the library's own.
    // The passes create their nodes with it, so that a tree never mixes the two.
    static cmark_mem* nodeAllocator();
    cmark_mem* allocator();

    // Zeroed, 16-byte aligned; aborts when memory runs out, as the library's own allocator does.
    void* allocate(std::size_t size);

private:
    struct Chunk {
        char* start = nullptr;
        std::size_t size = 0;
    };
    Chunk newChunk(std::size_t atLeast);

    std::vector<Chunk> chunks_;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
    std::size_t nextChunk_ = 64 * 1024;
    ParseArena* outer_ = nullptr;
};

}  // namespace lirvex::MarkdownTree
