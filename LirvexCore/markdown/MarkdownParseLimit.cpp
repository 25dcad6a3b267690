#include "LirvexCore/markdown/MarkdownParseLimit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lirvex::MarkdownTree {
namespace {

thread_local ParseLimit* openLimit = nullptr;

std::atomic<std::uint64_t> nextLimitID{1};

[[noreturn]] void heapExhausted() {
    std::fputs("[lirvex] out of memory while parsing Markdown, aborting\n", stderr);
    std::abort();
}

}  // namespace

// Before every heap block: its size and, while the parse that allocated it is open, its place in
// that parse's list. 32 bytes keep the block as aligned as the C heap's own.
struct HeapBlocks {
    struct Header {
        Header* previous;
        Header* next;
        std::size_t size;
        // The limit whose list holds the block; 0 once none does.
        std::uint64_t owner;
    };
    static_assert(sizeof(Header) % alignof(std::max_align_t) == 0);
    static_assert(sizeof(Header) == ParseLimit::heapHeaderBytes);

    static Header* headerOf(void* block) { return static_cast<Header*>(block) - 1; }

    // The list of the parse that allocated the block, if it is still open on this thread. A parse
    // inside another may grow or free a block of the outer one; the block stays on its own list.
    static ParseLimit* listOf(const Header* header) {
        if (header->owner == 0) return nullptr;
        for (ParseLimit* limit = openLimit; limit; limit = limit->outer_) {
            if (header->owner == limit->id_) return limit;
        }
        return nullptr;
    }

    static void link(Header* header, ParseLimit* limit) {
        header->owner = limit->id_;
        header->previous = nullptr;
        header->next = static_cast<Header*>(limit->heapBlocks_);
        if (header->next) header->next->previous = header;
        limit->heapBlocks_ = header;
    }

    static void unlink(Header* header, ParseLimit* limit) {
        if (header->previous) {
            header->previous->next = header->next;
        } else {
            limit->heapBlocks_ = header->next;
        }
        if (header->next) header->next->previous = header->previous;
        header->owner = 0;
    }

    static void* allocate(std::size_t size) {
        if (size > ParseLimit::largestBlock) heapExhausted();
        const std::size_t capacity = ParseLimit::blockCapacity(size);
        ParseLimit::charge(ParseLimit::heldSize(capacity));
        auto* header = static_cast<Header*>(std::calloc(1, sizeof(Header) + capacity));
        if (!header) heapExhausted();
        header->size = capacity;
        if (openLimit) link(header, openLimit);
        return header + 1;
    }

    static void* calloc(std::size_t count, std::size_t size) {
        if (size != 0 && count > (SIZE_MAX - sizeof(Header)) / size) heapExhausted();
        return allocate(count * size);
    }

    // A block never shrinks, as the arena's do not: both count the largest size asked of a block.
    static void* realloc(void* block, std::size_t size) {
        if (!block) return allocate(size);
        if (size > ParseLimit::largestBlock) heapExhausted();
        Header* header = headerOf(block);
        size = ParseLimit::blockCapacity(size);
        if (size <= header->size) return block;
        ParseLimit* limit = listOf(header);
        if (limit) {
            // Only the innermost parse may be stopped: its caller's frame is the one a stop returns
            // to. A block of an outer parse grows on that parse's count and meets its cap later.
            limit->chargeHere(ParseLimit::heldSize(size) - ParseLimit::heldSize(header->size), limit == openLimit);
            unlink(header, limit);
        }
        auto* grown = static_cast<Header*>(std::realloc(header, sizeof(Header) + size));
        if (!grown) heapExhausted();
        if (limit) link(grown, limit);
        grown->size = size;
        return grown + 1;
    }

    static void free(void* block) {
        if (!block) return;
        Header* header = headerOf(block);
        if (ParseLimit* limit = listOf(header)) {
            unlink(header, limit);
            const std::size_t held = ParseLimit::heldSize(header->size);
            limit->used_ -= held < limit->used_ ? held : limit->used_;
        }
        std::free(header);
    }

    // Every block the stopped parse still held.
    static void freeAll(ParseLimit& limit) {
        auto* header = static_cast<Header*>(limit.heapBlocks_);
        while (header) {
            Header* next = header->next;
            std::free(header);
            header = next;
        }
        limit.heapBlocks_ = nullptr;
    }
};

namespace {

void* heapCalloc(std::size_t count, std::size_t size) { return HeapBlocks::calloc(count, size); }
void* heapRealloc(void* block, std::size_t size) { return HeapBlocks::realloc(block, size); }
void heapFree(void* block) { HeapBlocks::free(block); }

cmark_mem heapMemory{heapCalloc, heapRealloc, heapFree};

}  // namespace

ParseLimit::ParseLimit(std::size_t cap) : cap_(cap), id_(nextLimitID.fetch_add(1, std::memory_order_relaxed)) {}

ParseLimit::~ParseLimit() {
    // A finished parse's blocks belong to its tree now; they only leave the list.
    if (open_) openLimit = outer_;
}

bool ParseLimit::run(void (*parse)(void*), void* context) {
    outer_ = openLimit;
    openLimit = this;
    open_ = true;
    // Nothing with a destructor lives in this frame or in those a stop skips: the parse's own
    // frames are the library's C code and the allocators' plain functions.
    if (setjmp(stop_) != 0) {
        openLimit = outer_;
        open_ = false;
        HeapBlocks::freeAll(*this);
        return false;
    }
    parse(context);
    openLimit = outer_;
    open_ = false;
    heapBlocks_ = nullptr;
    return true;
}

void ParseLimit::charge(std::size_t bytes) {
    if (openLimit) openLimit->chargeHere(bytes, true);
}

std::size_t ParseLimit::remaining() {
    const ParseLimit* limit = openLimit;
    return limit ? limit->cap_ - limit->used_ : SIZE_MAX;
}

void ParseLimit::chargeHere(std::size_t bytes, bool mayStop) {
    if (bytes > cap_ - used_) {
        if (mayStop) std::longjmp(stop_, 1);
        used_ = cap_;
    } else {
        used_ += bytes;
    }
    if (used_ > peak_) peak_ = used_;
}

void ParseLimit::credit(std::size_t bytes) {
    ParseLimit* limit = openLimit;
    if (!limit) return;
    limit->used_ -= bytes < limit->used_ ? bytes : limit->used_;
}

cmark_mem* ParseLimit::heapAllocator() { return &heapMemory; }

}  // namespace lirvex::MarkdownTree
