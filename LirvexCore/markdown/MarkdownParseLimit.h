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

// The process's one allowance for what parses and their passes hold at once
// (MarkdownReferenceBudget::processAllowance). Drawn from in steps by `Draw`s, never past it.
//
// What the process can still hold is read only when the draws need it: while the draws of the
// process stay under `lookFrom` nothing is read (the machine's share still bounds them), so that a
// short note costs no system call. A draw that would pass what is left looks at the room again
// (HoldableMemory::room), so the figure follows what the process took meanwhile, its threads' heap
// pools and what they kept of what was freed among it; once the draws fall back under `lookFrom`
// the figure is forgotten and the next growth looks afresh. A draw too small to be looked at
// in advance can still find the system out of memory: the allocation it is for is then refused,
// and the parse stops (ParseLimit::refused) rather than the process.
struct ProcessAllowance {
    static constexpr std::size_t lookFrom = std::size_t{8} << 20;

    // Draws `wanted` bytes, or just `needed` where not all of `wanted` is left; what was drawn, 0
    // when not even `needed` is left once other work under way has ended or waits too.
    static std::size_t draw(std::size_t needed, std::size_t wanted);
    static void giveBack(std::size_t bytes);
    // Around a parse, or a document's passes, on this thread: work that draws as it goes, which a
    // draw that cannot be given waits for. Nested work on one thread counts once. A child forked
    // while other threads work counts only the work of the thread that forked.
    static void beginWork();
    static void endWork();
    // What is left to draw.
    static std::size_t left();
    // How many times the process has looked at its room; for tests.
    static std::size_t looks();
};

// A document's work on this thread, from before its parse until what it drew is given back: what
// a draw that cannot be given waits for (ProcessAllowance::draw). Held around the whole of an entry
// point, so that a document between its parse and its passes, or giving back, is not taken for
// one that will never give back.
class WorkScope {
public:
    WorkScope() { ProcessAllowance::beginWork(); }
    ~WorkScope() { ProcessAllowance::endWork(); }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;
};

// What one parse, or the passes of one document, drew from the process allowance; given back when
// it goes. It draws ahead in steps that grow with what it holds (an eighth of it, at least a
// mebibyte), so that parses on several threads do not meet on the allowance at every allocation;
// where a step is no longer left, it draws just what it needs, so that one parse alone may use the
// whole allowance.
class Draw {
public:
    Draw() = default;
    ~Draw() { ProcessAllowance::giveBack(drawn_); }
    Draw(Draw&& other) noexcept : drawn_(other.drawn_), held_(other.held_) { other.drawn_ = other.held_ = 0; }
    Draw& operator=(Draw&& other) noexcept;
    Draw(const Draw&) = delete;
    Draw& operator=(const Draw&) = delete;

    // Makes sure `total` bytes are drawn; false, with nothing more drawn, where the allowance has
    // not that much left. Inline, as every allocation of a parse asks it and nearly all are
    // already covered.
    bool cover(std::size_t total) { return total <= drawn_ || drawMore(total); }
    // Adds `bytes` to what this draw holds, as `cover` does; for work that only grows.
    bool add(std::size_t bytes);
    // Gives back what was drawn past `total`.
    void keep(std::size_t total);
    std::size_t drawn() const { return drawn_; }
    // What was drawn, now the caller's to give back (ProcessAllowance::giveBack); nothing is left
    // here.
    std::size_t release();

private:
    bool drawMore(std::size_t total);

    std::size_t drawn_ = 0;
    std::size_t held_ = 0;
};

// While `run` is under way, every allocation of the parse arena and of `heapAllocator` on this
// thread is charged to the limit, and drawn from the process allowance. The allocation that would
// pass the cap does not return: control goes back to `run`, which reports the parse as stopped, and
// so does one the system refuses (`refused`). Everything the parse allocated is then dropped by its
// allocator, the arena's at once with the arena, the heap's blocks here, so the parser's half-built
// state is never touched again. Outside `run` the allocators throw std::bad_alloc where the system
// refuses, which the entry points turn into their refusal; the library is built with unwind
// information (scripts/setup) so that it passes through its frames.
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
    // An allocation of either allocator that the system refused: stops the innermost parse open on
    // this thread as its cap does, or throws std::bad_alloc where none is open.
    [[noreturn]] static void refused();
    // Gives back what a block freed during the parse was charged: the limit counts what the parse
    // holds, however its allocator lays it out, so that both allocators give a text one verdict.
    static void credit(std::size_t bytes);

    // The most the parse held at once.
    std::size_t peak() const { return peak_; }
    // What the parse drew from the process allowance, cut to its peak; the tree of a finished
    // parse holds it until the tree goes.
    Draw takeDraw();

    // The allocator of trees that outlive the call that parsed them, and of the HTML rendered from
    // any tree: the C heap with a small header before each block, which lets a stopped parse free
    // every block it still held. What it allocates is freed through it (or the library's own
    // functions for a tree), never with `free`.
    static cmark_mem* heapAllocator();

    // The C heap's calloc and realloc as both allocators call them. For tests, `RefusedAllocation`
    // makes one of them on its thread fail as the system fails one when memory runs out.
    static void* systemCalloc(std::size_t size);
    static void* systemRealloc(void* block, std::size_t size);
    class RefusedAllocation {
    public:
        // The `nth` system allocation on this thread from now on, 1 the next, returns nothing.
        explicit RefusedAllocation(std::size_t nth);
        ~RefusedAllocation();
        RefusedAllocation(const RefusedAllocation&) = delete;
        RefusedAllocation& operator=(const RefusedAllocation&) = delete;
        // Whether the refusal has come.
        bool came() const;
    };

    // The largest block either allocator makes (the arena's headers hold 47 bits of capacity);
    // asking for more is running out of memory.
    static constexpr std::size_t largestBlock = (std::size_t{1} << 47) - 8;

    // The capacity of a block of `size` bytes, the same in both allocators: whole words and at
    // least two, so that every freed arena block can hold a free-list link.
    static constexpr std::size_t blockCapacity(std::size_t size) {
        return size <= 16 ? 16 : (size + 7) & ~std::size_t{7};
    }

    // What a block of `capacity` bytes is charged, the same in both allocators: what the C heap
    // holds for it as `heapAllocator` lays it out, its header and the block in one glibc chunk (the
    // request and the chunk's 8-byte size field in 16-byte steps, which is malloc_usable_size plus
    // that field), and from 128 KiB on, where glibc may map a block on its own, in whole pages with
    // a second size field. Counting a block's capacity alone let a parse hold 1.37 times its cap in
    // a process, where a tree of small nodes pays the header and the chunk's rounding on each. The
    // arena holds less for the same block (an 8-byte header in a shared chunk): charging both alike
    // keeps one verdict for a text, and what the arena does not use of the charge pays for its
    // chunks. Not measured at run time: a sanitizer's usable size is only what was asked, and the
    // arena's blocks are no blocks of the C heap.
    static constexpr std::size_t heldSize(std::size_t capacity) {
        const std::size_t chunk = (heapHeaderBytes + capacity + 8 + 15) & ~std::size_t{15};
        if (chunk < mappedFrom) return chunk;
        return (chunk + 8 + pageBytes - 1) & ~(pageBytes - 1);
    }

    // What the limit open on this thread may still be charged, within its cap and what the process
    // allowance has left; no bound when none is open.
    static std::size_t remaining();

private:
    friend struct HeapBlocks;

    // The header `heapAllocator` puts before each block.
    static constexpr std::size_t heapHeaderBytes = 32;
    // The smallest chunk glibc may map on its own (its threshold moves up from there), and the
    // page it maps in.
    static constexpr std::size_t mappedFrom = 128 * 1024;
    static constexpr std::size_t pageBytes = 4096;

    // Counts against this limit and draws from the process allowance; past either it stops the
    // parse when `mayStop`, else it only leaves the limit full. Inline where what was drawn
    // already covers the charge, as it does for nearly every allocation of a parse.
    void chargeHere(std::size_t bytes, bool mayStop) {
        if (bytes <= cap_ - used_ && used_ + bytes <= draw_.drawn()) {
            used_ += bytes;
            if (used_ > peak_) peak_ = used_;
        } else {
            chargeBeyondDraw(bytes, mayStop);
        }
    }
    void chargeBeyondDraw(std::size_t bytes, bool mayStop);

    std::size_t cap_;
    Draw draw_;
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
