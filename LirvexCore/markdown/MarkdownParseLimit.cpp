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

    static Header* headerOf(void* block) { return static_cast<Header*>(block) - 1; }

    // The list of the parse open on this thread when it allocated the block, if still open.
    static ParseLimit* listOf(const Header* header) {
        return openLimit && header->owner == openLimit->id_ ? openLimit : nullptr;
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
        ParseLimit::charge(size);
        auto* header = static_cast<Header*>(std::calloc(1, sizeof(Header) + size));
        if (!header) heapExhausted();
        header->size = size;
        if (openLimit) link(header, openLimit);
        return header + 1;
    }

    static void* calloc(std::size_t count, std::size_t size) {
        if (size != 0 && count > (SIZE_MAX - sizeof(Header)) / size) heapExhausted();
        return allocate(count * size);
    }

    static void* realloc(void* block, std::size_t size) {
        if (!block) return allocate(size);
        if (size > SIZE_MAX - sizeof(Header)) heapExhausted();
        Header* header = headerOf(block);
        ParseLimit* limit = listOf(header);
        if (limit && size > header->size) ParseLimit::charge(size - header->size);
        if (limit) unlink(header, limit);
        auto* grown = static_cast<Header*>(std::realloc(header, sizeof(Header) + size));
        if (!grown) heapExhausted();
        if (limit) {
            if (size < grown->size) limit->used_ -= grown->size - size;
            link(grown, limit);
        }
        grown->size = size;
        return grown + 1;
    }

    static void free(void* block) {
        if (!block) return;
        Header* header = headerOf(block);
        if (ParseLimit* limit = listOf(header)) {
            unlink(header, limit);
            limit->used_ -= header->size;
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
    ParseLimit* limit = openLimit;
    if (!limit) return;
    if (bytes > limit->cap_ - limit->used_) std::longjmp(limit->stop_, 1);
    limit->used_ += bytes;
}

cmark_mem* ParseLimit::heapAllocator() { return &heapMemory; }

}  // namespace lirvex::MarkdownTree
