#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace lirvex {

// A large buffer written front to back in fresh anonymous memory pays for every page the kernel
// clears on first touch: on a virtual machine a fresh 2 MiB page costs milliseconds, as much as
// the work that fills it. A `PagePrefaulter` has the stretches ahead of the writer backed on a
// thread of its own, so that clearing them overlaps the writing.
//
// It only ever asks the kernel to back pages as a write would (`MADV_POPULATE_WRITE`), which never
// changes what a page holds: the writer may write anywhere at any time, also into a stretch being
// backed. Where the kernel lacks the request the thread ends at once and the writer faults as
// before. The buffer must stay mapped until `finish` or the destructor has returned.
class PagePrefaulter {
public:
    // 2 MiB: the stretch backed at a time, one huge page where the buffer has them. Stretches lie
    // on 2 MiB boundaries of the address space.
    static constexpr std::size_t stretchBytes = std::size_t{2} << 20;

    // Starts the thread; throws `std::system_error` where no thread can be started. `aheadStretches`
    // bounds how many stretches past the writer's are backed.
    PagePrefaulter(void* data, std::size_t bytes, std::size_t aheadStretches);
    ~PagePrefaulter();
    PagePrefaulter(const PagePrefaulter&) = delete;
    PagePrefaulter& operator=(const PagePrefaulter&) = delete;

    // Where, from the buffer's start, the stretch holding byte `offset` ends.
    std::size_t stretchEnd(std::size_t offset) const;

    // The writer is about to write the buffer up to `writtenBytes`, into the next stretch: call it
    // as the writer enters each stretch. Should the thread be backing that very stretch, it waits
    // for it: faulting it meanwhile would have the kernel clear a second page and drop one.
    void advance(std::size_t writtenBytes);

    // Stops and joins the thread. Whole stretches it backed past the one holding the last of
    // `usedBytes` are given back (they read as zero again), so a buffer reserved generously keeps
    // only what was written. Call once, after the last write; the destructor stops without giving
    // anything back.
    void finish(std::size_t usedBytes);

    // How far the thread got, from the buffer's start; meaningful once it has stopped.
    std::size_t backedBytes() const { return backedEnd_ > address_ ? backedEnd_ - address_ : 0; }

    // Whether the running kernel takes the request at all.
    static bool available();

private:
    void run();
    void stop();
    std::uintptr_t stretchStart(std::uintptr_t address) const { return address & ~(stretchBytes - 1); }

    static constexpr std::uintptr_t idle = 0;

    std::uintptr_t address_;  // the buffer as given
    std::size_t bytes_;
    std::uintptr_t begin_;    // its first page
    std::uintptr_t end_;      // past its last page
    std::size_t aheadStretches_;
    std::uintptr_t backedEnd_;  // written by the thread only, read after the join

    // Both ways, the writer and the thread wake each other with the one condition.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t written_ = 0;
    bool stopping_ = false;
    std::uintptr_t backing_ = idle;  // the stretch the thread is backing, or `idle`
    std::thread thread_;
};

}  // namespace lirvex
