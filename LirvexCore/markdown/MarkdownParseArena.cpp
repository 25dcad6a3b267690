#include "LirvexCore/markdown/MarkdownParseArena.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lirvex::MarkdownTree {
namespace {

// The arena every allocation of this thread goes to while it is open. The library's allocator
// interface carries no context; a block remembers its arena for reallocation.
thread_local ParseArena* current = nullptr;

struct Header {
    ParseArena* arena;
    std::size_t size;
};
static_assert(sizeof(Header) == 16);

[[noreturn]] void outOfMemory() {
    std::fputs("[lirvex] out of memory while rendering Markdown, aborting\n", stderr);
    std::abort();
}

void* arenaCalloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) outOfMemory();
    return current->allocate(count * size);
}

void* arenaRealloc(void* pointer, std::size_t size) {
    if (!pointer) return current->allocate(size);
    Header* header = static_cast<Header*>(pointer) - 1;
    if (size <= header->size) return pointer;
    void* grown = header->arena->allocate(size);
    std::memcpy(grown, pointer, header->size);
    return grown;
}

void arenaFree(void*) {}

cmark_mem arenaAllocator{arenaCalloc, arenaRealloc, arenaFree};

}  // namespace

ParseArena::ParseArena() : outer_(current) { current = this; }

ParseArena::~ParseArena() {
    current = outer_;
    for (void* chunk : chunks_) std::free(chunk);
}

cmark_mem* ParseArena::nodeAllocator() { return current ? &arenaAllocator : cmark_get_default_mem_allocator(); }

cmark_mem* ParseArena::allocator() { return &arenaAllocator; }

void* ParseArena::allocate(std::size_t size) {
    const std::size_t needed = sizeof(Header) + ((size + 15) & ~std::size_t{15});
    if (needed < size) outOfMemory();
    if (static_cast<std::size_t>(end_ - cursor_) < needed) {
        const std::size_t chunkSize = needed > nextChunk_ ? needed : nextChunk_;
        // Fresh zeroed chunks, never reused within the arena: every block comes out zeroed.
        void* chunk = std::calloc(1, chunkSize);
        if (!chunk) outOfMemory();
        chunks_.push_back(chunk);
        cursor_ = static_cast<char*>(chunk);
        end_ = cursor_ + chunkSize;
        if (nextChunk_ < 16 * 1024 * 1024) nextChunk_ *= 2;
    }
    auto* header = reinterpret_cast<Header*>(cursor_);
    header->arena = this;
    header->size = size;
    cursor_ += needed;
    return header + 1;
}

}  // namespace lirvex::MarkdownTree
