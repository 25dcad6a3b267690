#include "LirvexCore/markdown/MarkdownParseLimit.h"

#include "LirvexCore/markdown/MarkdownReferenceBudget.h"
#include "LirvexCore/platform/HoldableMemory.h"
#include "LirvexCore/platform/PhysicalMemory.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <pthread.h>

namespace lirvex::MarkdownTree {
namespace {

thread_local ParseLimit* openLimit = nullptr;

std::atomic<std::uint64_t> nextLimitID{1};

// What the draws of the process hold together, and what they may until the room is looked at
// again: `ProcessAllowance::lookFrom` while it is not known.
std::atomic<std::size_t> drawnTotal{0};
std::atomic<std::size_t> allowanceTotal{ProcessAllowance::lookFrom};
std::atomic<std::size_t> roomLooks{0};

constexpr std::size_t smallestStep = std::size_t{1} << 20;

// One look at the room at a time: draws that meet the end of the figure together take the figure
// the first one read, rather than each reading the same files.
std::mutex lookMutex;

// Threads with a parse or a document's passes under way, and those of them waiting for another to
// give back what it drew (`waiting`, under the lock). Only a draw the allowance cannot give takes
// the lock, and whoever gives back or ends work while one may wait (`waitingNow`). A draw about to
// wait raises `waitingNow` before its last look at what is drawn and who works, and a thread that
// gives back or ends lowers its figure before it reads `waitingNow` (all sequentially consistent):
// so either the look sees the change, or the thread that made it sees the draw and wakes it under
// the lock, which the draw holds until it waits. No wakeup is lost.
std::mutex waitMutex;
std::condition_variable givenBack;
std::atomic<std::size_t> working{0};
std::size_t waiting = 0;
std::atomic<std::size_t> waitingNow{0};
thread_local unsigned workDepth = 0;

// What the draws may hold together now. The machine's share holds whether or not the room was
// looked at: it costs no system call.
std::size_t allowedNow() {
    return std::min(allowanceTotal.load(std::memory_order_relaxed),
                    MarkdownReferenceBudget::machineShare(PhysicalMemory::bytes()));
}

std::size_t drawNow(std::size_t needed, std::size_t wanted) {
    std::size_t drawn = drawnTotal.load();
    for (;;) {
        const std::size_t total = allowedNow();
        const std::size_t left = total > drawn ? total - drawn : 0;
        if (left < needed) return 0;
        // A step ahead only where the whole step is left: what one draw took of the rest ahead of
        // its need would be refused to the next, the HTML render of the same document among them.
        const std::size_t taken = std::max(wanted, needed) <= left ? std::max(wanted, needed) : needed;
        if (drawnTotal.compare_exchange_weak(drawn, drawn + taken)) return taken;
    }
}

// Sets the figure from what the process can still hold now. A room that cannot be read for want
// of memory leaves nothing to draw.
void lookAtRoom() {
    roomLooks.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::size_t> room;
    try {
        room = HoldableMemory::room();
    } catch (const std::bad_alloc&) {
        room = 0;
    }
    allowanceTotal.store(MarkdownReferenceBudget::processAllowance(drawnTotal.load(std::memory_order_relaxed), room,
                                                                   PhysicalMemory::bytes()),
                         std::memory_order_relaxed);
}

void wakeWaiters() {
    if (waitingNow.load() == 0) return;
    const std::lock_guard lock(waitMutex);
    givenBack.notify_all();
}

// A child has only the thread that forked: the work of the others never ends there, and the
// locks may have been held by threads it does not have. The locks are held across the fork so
// that the state they guard is whole in the child, which makes them anew (a condition variable
// copied from the parent may count waiters the child does not have) and counts only its own
// thread's work.
void beforeFork() {
    lookMutex.lock();
    waitMutex.lock();
}

void afterForkInParent() {
    waitMutex.unlock();
    lookMutex.unlock();
}

void afterForkInChild() {
    new (&lookMutex) std::mutex;
    new (&waitMutex) std::mutex;
    new (&givenBack) std::condition_variable;
    working.store(workDepth > 0 ? 1 : 0);
    waiting = 0;
    waitingNow.store(0);
}

[[maybe_unused]] const bool forkHandled = [] {
    ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    return true;
}();

// The test seam's count of system allocations on this thread until the refused one; 0 for none.
thread_local std::size_t refusedIn = 0;
thread_local bool refusalCame = false;

bool refusedNow() {
    if (refusedIn == 0 || --refusedIn > 0) return false;
    refusalCame = true;
    return true;
}

}  // namespace

// Parses at once draw as they grow, so several that together need more than the allowance would
// each stop the others halfway, and none would be shown where one alone fits. A draw that the
// allowance cannot give therefore looks at the room again, and where that does not give it either,
// waits while another thread's work is under way and not waiting itself: that work either ends and
// gives back, or waits too. The last to find every other one waiting is refused instead, and what
// it gives back lets the others go on; so one of them always finishes, and no wait lasts longer
// than other work under way.
std::size_t ProcessAllowance::draw(std::size_t needed, std::size_t wanted) {
    if (const std::size_t drawn = drawNow(needed, wanted)) return drawn;
    for (;;) {
        {
            const std::lock_guard look(lookMutex);
            if (const std::size_t drawn = drawNow(needed, wanted)) return drawn;
            lookAtRoom();
            if (const std::size_t drawn = drawNow(needed, wanted)) return drawn;
        }
        std::unique_lock lock(waitMutex);
        waitingNow.fetch_add(1);
        std::size_t drawn = drawNow(needed, wanted);
        const std::size_t workers = working.load();
        const std::size_t others = workers - std::min<std::size_t>(workers, workDepth > 0 ? 1 : 0);
        const bool refused = drawn == 0 && others <= waiting;
        if (drawn == 0 && !refused) {
            ++waiting;
            givenBack.wait(lock);
            --waiting;
            drawn = drawNow(needed, wanted);
        }
        waitingNow.fetch_sub(1);
        if (drawn != 0 || refused) return drawn;
    }
}

void ProcessAllowance::giveBack(std::size_t bytes) {
    if (bytes == 0) return;
    const std::size_t before = drawnTotal.fetch_sub(bytes);
    // Back under the threshold, the figure is forgotten: the next growth looks at the room afresh.
    if (before >= lookFrom && before - bytes < lookFrom) allowanceTotal.store(lookFrom, std::memory_order_relaxed);
    wakeWaiters();
}

void ProcessAllowance::beginWork() {
    if (workDepth++ > 0) return;
    working.fetch_add(1);
}

void ProcessAllowance::endWork() {
    if (--workDepth > 0) return;
    working.fetch_sub(1);
    wakeWaiters();
}

std::size_t ProcessAllowance::left() {
    const std::size_t total = allowedNow();
    const std::size_t drawn = drawnTotal.load(std::memory_order_relaxed);
    return total > drawn ? total - drawn : 0;
}

std::size_t ProcessAllowance::looks() { return roomLooks.load(std::memory_order_relaxed); }

Draw& Draw::operator=(Draw&& other) noexcept {
    if (this != &other) {
        ProcessAllowance::giveBack(drawn_);
        drawn_ = other.drawn_;
        held_ = other.held_;
        other.drawn_ = other.held_ = 0;
    }
    return *this;
}

bool Draw::drawMore(std::size_t total) {
    const std::size_t needed = total - drawn_;
    const std::size_t step = std::max(smallestStep, drawn_ / 8);
    const std::size_t drawn = ProcessAllowance::draw(needed, std::max(needed, step));
    if (drawn == 0) return false;
    drawn_ += drawn;
    return true;
}

bool Draw::add(std::size_t bytes) {
    if (bytes > SIZE_MAX - held_ || !cover(held_ + bytes)) return false;
    held_ += bytes;
    return true;
}

std::size_t Draw::release() {
    const std::size_t drawn = drawn_;
    drawn_ = held_ = 0;
    return drawn;
}

void Draw::keep(std::size_t total) {
    if (total >= drawn_) return;
    ProcessAllowance::giveBack(drawn_ - total);
    drawn_ = total;
}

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
        if (size > ParseLimit::largestBlock) ParseLimit::refused();
        const std::size_t capacity = ParseLimit::blockCapacity(size);
        ParseLimit::charge(ParseLimit::heldSize(capacity));
        auto* header = static_cast<Header*>(ParseLimit::systemCalloc(sizeof(Header) + capacity));
        if (!header) ParseLimit::refused();
        header->size = capacity;
        if (openLimit) link(header, openLimit);
        return header + 1;
    }

    static void* calloc(std::size_t count, std::size_t size) {
        if (size != 0 && count > (SIZE_MAX - sizeof(Header)) / size) ParseLimit::refused();
        return allocate(count * size);
    }

    // A block never shrinks, as the arena's do not: both count the largest size asked of a block.
    static void* realloc(void* block, std::size_t size) {
        if (!block) return allocate(size);
        if (size > ParseLimit::largestBlock) ParseLimit::refused();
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
        auto* grown = static_cast<Header*>(ParseLimit::systemRealloc(header, sizeof(Header) + size));
        if (!grown) {
            // The block is still whole, and still its parse's to free.
            if (limit) link(header, limit);
            ParseLimit::refused();
        }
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
    ProcessAllowance::beginWork();
    outer_ = openLimit;
    openLimit = this;
    open_ = true;
    // Nothing with a destructor lives in this frame or in those a stop skips: the parse's own
    // frames are the library's C code and the allocators' plain functions.
    if (setjmp(stop_) != 0) {
        openLimit = outer_;
        open_ = false;
        HeapBlocks::freeAll(*this);
        draw_.keep(0);
        ProcessAllowance::endWork();
        return false;
    }
    parse(context);
    openLimit = outer_;
    open_ = false;
    heapBlocks_ = nullptr;
    ProcessAllowance::endWork();
    return true;
}

void ParseLimit::charge(std::size_t bytes) {
    if (openLimit) openLimit->chargeHere(bytes, true);
}

void ParseLimit::refused() {
    if (ParseLimit* limit = openLimit) std::longjmp(limit->stop_, 1);
    throw std::bad_alloc();
}

void* ParseLimit::systemCalloc(std::size_t size) { return refusedNow() ? nullptr : std::calloc(1, size); }

void* ParseLimit::systemRealloc(void* block, std::size_t size) {
    return refusedNow() ? nullptr : std::realloc(block, size);
}

ParseLimit::RefusedAllocation::RefusedAllocation(std::size_t nth) {
    refusedIn = nth;
    refusalCame = false;
}

ParseLimit::RefusedAllocation::~RefusedAllocation() { refusedIn = 0; }

bool ParseLimit::RefusedAllocation::came() const { return refusalCame; }

std::size_t ParseLimit::remaining() {
    const ParseLimit* limit = openLimit;
    if (!limit) return SIZE_MAX;
    const std::size_t drawable = limit->draw_.drawn() - std::min(limit->used_, limit->draw_.drawn()) + ProcessAllowance::left();
    return std::min(limit->cap_ - limit->used_, drawable);
}

Draw ParseLimit::takeDraw() {
    draw_.keep(peak_);
    return std::move(draw_);
}

void ParseLimit::chargeBeyondDraw(std::size_t bytes, bool mayStop) {
    if (bytes > cap_ - used_ || !draw_.cover(used_ + bytes)) {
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
