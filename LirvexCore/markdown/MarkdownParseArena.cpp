#include "LirvexCore/markdown/MarkdownParseArena.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Chunks a finished arena left for this thread's next one, within a bound, each with how much of
// it was used: that part is zeroed again when the chunk is taken, not when it is left, so a
// process that renders once pays nothing for it.
constexpr std::size_t spareBound = 16 * 1024 * 1024;

struct Spares {
    struct Spare {
        char* start;
        std::size_t size;
        std::size_t used;
    };
    std::vector<Spare> chunks;
    std::size_t bytes = 0;

    ~Spares() {
        for (auto& chunk : chunks) std::free(chunk.start);
    }
};

thread_local Spares spares;

}  // namespace

ParseArena::ParseArena() : outer_(current) { current = this; }

ParseArena::~ParseArena() {
    current = outer_;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        Chunk& chunk = chunks_[i];
        if (spares.bytes + chunk.size <= spareBound) {
            // Every chunk but the last may have been used up to its end.
            const std::size_t used = i + 1 == chunks_.size() ? static_cast<std::size_t>(cursor_ - chunk.start) : chunk.size;
            spares.chunks.push_back({chunk.start, chunk.size, used});
            spares.bytes += chunk.size;
        } else {
            std::free(chunk.start);
        }
    }
}

ParseArena::Chunk ParseArena::newChunk(std::size_t atLeast) {
    for (std::size_t i = 0; i < spares.chunks.size(); ++i) {
        if (spares.chunks[i].size >= atLeast) {
            const auto spare = spares.chunks[i];
            spares.chunks.erase(spares.chunks.begin() + static_cast<std::ptrdiff_t>(i));
            spares.bytes -= spare.size;
            std::memset(spare.start, 0, spare.used);
            return {spare.start, spare.size};
        }
    }
    // Fresh zeroed memory: every block the arena hands out comes out zeroed.
    auto* start = static_cast<char*>(std::calloc(1, atLeast));
    if (!start) outOfMemory();
    return {start, atLeast};
}

cmark_mem* ParseArena::nodeAllocator() { return current ? &arenaAllocator : cmark_get_default_mem_allocator(); }

cmark_mem* ParseArena::allocator() { return &arenaAllocator; }

void* ParseArena::allocate(std::size_t size) {
    const std::size_t needed = sizeof(Header) + ((size + 15) & ~std::size_t{15});
    if (needed < size) outOfMemory();
    if (static_cast<std::size_t>(end_ - cursor_) < needed) {
        const Chunk chunk = newChunk(needed > nextChunk_ ? needed : nextChunk_);
        chunks_.push_back(chunk);
        cursor_ = chunk.start;
        end_ = cursor_ + chunk.size;
        if (nextChunk_ < 16 * 1024 * 1024) nextChunk_ *= 2;
    }
    auto* header = reinterpret_cast<Header*>(cursor_);
    header->arena = this;
    header->size = size;
    cursor_ += needed;
    return header + 1;
}

}  // namespace lirvex::MarkdownTree
