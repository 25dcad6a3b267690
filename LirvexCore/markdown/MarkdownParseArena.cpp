#include "LirvexCore/markdown/MarkdownParseArena.h"

#include "LirvexCore/markdown/MarkdownParseLimit.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace lirvex::MarkdownTree {
namespace {

// The arena every allocation of this thread goes to while it is open. The library's allocator
// interface carries no context; a block remembers its arena for reallocation.
thread_local ParseArena* current = nullptr;

// Before every block, eight bytes: its capacity, a multiple of 8, whether it was allocated on its
// own, and the nesting depth of its arena among this thread's open arenas, which finds the arena
// from the innermost one. Eight bytes rather than a pointer and a size: a large tree has hundreds of
// thousands of blocks.
constexpr unsigned depthShift = 48;
constexpr std::uint64_t largeFlag = std::uint64_t{1} << 47;
constexpr std::uint64_t capacityMask = largeFlag - 1;

std::uint64_t& headerOf(void* block) { return *(static_cast<std::uint64_t*>(block) - 1); }
std::size_t capacityOf(void* block) { return static_cast<std::size_t>(headerOf(block) & capacityMask); }
bool isLarge(void* block) { return (headerOf(block) & largeFlag) != 0; }

void* arenaCalloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) ParseLimit::refused();
    return current->allocate(count * size);
}

void* arenaRealloc(void* pointer, std::size_t size) {
    if (!pointer) return current->allocate(size);
    return ParseArena::reallocate(pointer, size);
}

void arenaFree(void* pointer) { ParseArena::release(pointer); }

std::size_t rounded(std::size_t size) {
    static_assert(ParseLimit::blockCapacity(ParseLimit::largestBlock) <= capacityMask);
    if (size > ParseLimit::largestBlock) ParseLimit::refused();
    return ParseLimit::blockCapacity(size);
}

cmark_mem arenaAllocator{arenaCalloc, arenaRealloc, arenaFree};

// Chunks a finished arena left for this thread's next one, within a bound, each with how much of
// it was used: that part is zeroed again as the next arena reaches it, not when it is left, so a
// process that renders once pays nothing for it.
constexpr std::size_t spareBound = 16 * 1024 * 1024;

// How much of a used chunk is zeroed at a time: just ahead of the blocks handed out, so that the
// parse writes them while they are still in the processor's cache. Zeroing megabytes at once and
// then filling them goes through memory twice, and a notebook may parse chunk after chunk of them.
constexpr std::size_t zeroedAhead = 64 * 1024;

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

ParseArena::ParseArena() : outer_(current), depth_(current ? current->depth_ + 1 : 0) { current = this; }

ParseArena::~ParseArena() {
    current = outer_;
    while (large_) {
        LargeBlock* next = large_->next;
        std::free(large_);
        large_ = next;
    }
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        Chunk& chunk = chunks_[i];
        if (spares.bytes + chunk.size <= spareBound) {
            // Every chunk but the last may have been used up to its end.
            const std::size_t used =
                i + 1 == chunks_.size() ? static_cast<std::size_t>(std::max(cursor_, dirtyEnd_) - chunk.start) : chunk.size;
            try {
                spares.chunks.push_back({chunk.start, chunk.size, used});
                spares.bytes += chunk.size;
                continue;
            } catch (const std::bad_alloc&) {
                // Kept for no one: the chunk goes as one past the bound does.
            }
        }
        std::free(chunk.start);
    }
}

ParseArena::Chunk ParseArena::newChunk(std::size_t atLeast) {
    for (std::size_t i = 0; i < spares.chunks.size(); ++i) {
        if (spares.chunks[i].size >= atLeast) {
            const auto spare = spares.chunks[i];
            spares.chunks.erase(spares.chunks.begin() + static_cast<std::ptrdiff_t>(i));
            spares.bytes -= spare.size;
            return {spare.start, spare.size, spare.used};
        }
    }
    // Fresh zeroed memory: every block the arena hands out comes out zeroed.
    auto* start = static_cast<char*>(ParseLimit::systemCalloc(atLeast));
    if (!start) ParseLimit::refused();
    return {start, atLeast, 0};
}

bool ParseArena::widen(std::size_t bytes) {
    const auto left = static_cast<std::size_t>(chunkEnd_ - cursor_);
    if (left < bytes) return false;
    if (end_ >= dirtyEnd_) {
        end_ = chunkEnd_;
        return true;
    }
    const auto ready = static_cast<std::size_t>(end_ - cursor_);
    char* const next = cursor_ + std::min(left, std::max(bytes, ready + zeroedAhead));
    std::memset(end_, 0, static_cast<std::size_t>(std::min(next, dirtyEnd_) - end_));
    end_ = next < dirtyEnd_ ? next : chunkEnd_;
    return true;
}

cmark_mem* ParseArena::nodeAllocator() { return current ? &arenaAllocator : ParseLimit::heapAllocator(); }

cmark_mem* ParseArena::allocator() { return &arenaAllocator; }

ParseArena& ParseArena::owner(void* block) {
    const auto depth = static_cast<unsigned>(headerOf(block) >> depthShift);
    ParseArena* arena = current;
    while (arena->depth_ != depth) arena = arena->outer_;
    return *arena;
}

void* ParseArena::allocate(std::size_t size) {
    const std::size_t capacity = rounded(size);
    const std::size_t sizeClass = capacity / 8;
    if (sizeClass > reusedClasses) return allocateLarge(capacity);
    // Charged before anything changes: a parse stopped here leaves the arena as it was.
    ParseLimit::charge(ParseLimit::heldSize(capacity));
    if (freeBlocks_[sizeClass]) {
        void* block = freeBlocks_[sizeClass];
        std::memcpy(&freeBlocks_[sizeClass], block, sizeof(void*));
        std::memset(block, 0, capacity);
        return block;
    }
    const std::size_t needed = sizeof(std::uint64_t) + capacity;
    if (static_cast<std::size_t>(end_ - cursor_) < needed && !widen(needed)) {
        // No larger than the parse may still hold: a chunk that doubles past the cap would be
        // memory the parse never counts.
        const std::size_t wanted = std::min(nextChunk_, ParseLimit::remaining());
        const Chunk chunk = newChunk(std::max(needed, wanted));
        bool listed = true;
        try {
            chunks_.push_back(chunk);
        } catch (const std::bad_alloc&) {
            listed = false;
        }
        // Refused only once the handler has ended: a stop jumps to the parse's start, and one taken
        // from inside the handler would leave the caught exception on the thread for good.
        if (!listed) {
            std::free(chunk.start);
            ParseLimit::refused();
        }
        cursor_ = chunk.start;
        end_ = cursor_;
        chunkEnd_ = cursor_ + chunk.size;
        dirtyEnd_ = cursor_ + chunk.dirty;
        widen(needed);
        if (nextChunk_ < 16 * 1024 * 1024) nextChunk_ *= 2;
    }
    void* block = cursor_ + sizeof(std::uint64_t);
    headerOf(block) = capacity | (std::uint64_t{depth_} << depthShift);
    cursor_ += needed;
    return block;
}

void* ParseArena::reallocate(void* block, std::size_t size) {
    const std::size_t old = capacityOf(block);
    if (size <= old) return block;
    const std::size_t capacity = rounded(size);
    if (isLarge(block)) return reallocateLarge(block, capacity);
    ParseArena& arena = owner(block);
    // The newest block of the chunk grows where it stands while it stays of a reused size; what it
    // takes is still zeroed.
    if (capacity / 8 <= reusedClasses && static_cast<char*>(block) + old == arena.cursor_ &&
        (static_cast<std::size_t>(arena.end_ - arena.cursor_) >= capacity - old || arena.widen(capacity - old))) {
        ParseLimit::charge(ParseLimit::heldSize(capacity) - ParseLimit::heldSize(old));
        arena.cursor_ += capacity - old;
        headerOf(block) = capacity | (std::uint64_t{arena.depth_} << depthShift);
        return block;
    }
    // Counted as the heap counts a move, the old size given back before the new one is charged, so
    // that a text meets its cap at the same allocation in both.
    ParseLimit::credit(ParseLimit::heldSize(old));
    void* grown = arena.allocate(size);
    std::memcpy(grown, block, old);
    arena.recycle(block);
    return grown;
}

void ParseArena::release(void* block) {
    if (!block) return;
    ParseLimit::credit(ParseLimit::heldSize(capacityOf(block)));
    ParseArena& arena = owner(block);
    if (isLarge(block)) {
        auto* large = reinterpret_cast<LargeBlock*>(static_cast<char*>(block) - sizeof(std::uint64_t)) - 1;
        arena.unlinkLarge(large);
        std::free(large);
        return;
    }
    arena.recycle(block);
}

void ParseArena::recycle(void* block) {
    // Every block holds at least the link to the next free block of its class.
    const std::size_t sizeClass = capacityOf(block) / 8;
    std::memcpy(block, &freeBlocks_[sizeClass], sizeof(void*));
    freeBlocks_[sizeClass] = block;
}

void ParseArena::linkLarge(LargeBlock* large) {
    large->previous = nullptr;
    large->next = large_;
    if (large_) large_->previous = large;
    large_ = large;
}

void ParseArena::unlinkLarge(LargeBlock* large) {
    if (large->previous) {
        large->previous->next = large->next;
    } else {
        large_ = large->next;
    }
    if (large->next) large->next->previous = large->previous;
}

void* ParseArena::allocateLarge(std::size_t capacity) {
    ParseLimit::charge(ParseLimit::heldSize(capacity));
    auto* large =
        static_cast<LargeBlock*>(ParseLimit::systemCalloc(sizeof(LargeBlock) + sizeof(std::uint64_t) + capacity));
    if (!large) ParseLimit::refused();
    linkLarge(large);
    void* block = reinterpret_cast<char*>(large + 1) + sizeof(std::uint64_t);
    headerOf(block) = capacity | largeFlag | (std::uint64_t{depth_} << depthShift);
    return block;
}

void* ParseArena::reallocateLarge(void* block, std::size_t capacity) {
    ParseArena& arena = owner(block);
    const std::size_t old = capacityOf(block);
    ParseLimit::charge(ParseLimit::heldSize(capacity) - ParseLimit::heldSize(old));
    auto* large = reinterpret_cast<LargeBlock*>(static_cast<char*>(block) - sizeof(std::uint64_t)) - 1;
    arena.unlinkLarge(large);
    auto* grown =
        static_cast<LargeBlock*>(ParseLimit::systemRealloc(large, sizeof(LargeBlock) + sizeof(std::uint64_t) + capacity));
    if (!grown) {
        // The block is still whole, and still the arena's to free.
        arena.linkLarge(large);
        ParseLimit::refused();
    }
    arena.linkLarge(grown);
    void* moved = reinterpret_cast<char*>(grown + 1) + sizeof(std::uint64_t);
    // Every block the arena hands out is zeroed, grown ones included.
    std::memset(static_cast<char*>(moved) + old, 0, capacity - old);
    headerOf(moved) = capacity | largeFlag | (std::uint64_t{arena.depth_} << depthShift);
    return moved;
}

}  // namespace lirvex::MarkdownTree
