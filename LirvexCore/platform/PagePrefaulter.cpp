#include "LirvexCore/platform/PagePrefaulter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace lirvex {

namespace {

std::size_t systemPageBytes() {
    static const std::size_t bytes = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    }();
    return bytes;
}

// Backs [from, to) as a write fault would; false where the kernel refuses.
bool backForWriting(std::uintptr_t from, std::uintptr_t to) {
#if defined(MADV_POPULATE_WRITE)
    return ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
#else
    (void)from;
    (void)to;
    return false;
#endif
}

}  // namespace

PagePrefaulter::PagePrefaulter(void* data, std::size_t bytes, std::size_t aheadStretches)
    : address_(reinterpret_cast<std::uintptr_t>(data)), bytes_(bytes), aheadStretches_(std::max<std::size_t>(aheadStretches, 1)) {
    const std::size_t page = systemPageBytes();
    begin_ = address_ & ~(page - 1);
    end_ = bytes == 0 ? begin_ : ((address_ + bytes + page - 1) & ~(page - 1));
    backedEnd_ = begin_;
    thread_ = std::thread([this] { run(); });
}

PagePrefaulter::~PagePrefaulter() { stop(); }

bool PagePrefaulter::available() {
#if defined(MADV_POPULATE_WRITE)
    // An empty range is checked for the request alone.
    static int probe = 0;
    const auto page = reinterpret_cast<std::uintptr_t>(&probe) & ~(systemPageBytes() - 1);
    return ::madvise(reinterpret_cast<void*>(page), 0, MADV_POPULATE_WRITE) == 0;
#else
    return false;
#endif
}

std::size_t PagePrefaulter::stretchEnd(std::size_t offset) const {
    return stretchStart(address_ + offset) + stretchBytes - address_;
}

void PagePrefaulter::advance(std::size_t writtenBytes) {
    const std::uintptr_t stretch = stretchStart(address_ + (writtenBytes > 0 ? writtenBytes - 1 : 0));
    std::unique_lock lock(mutex_);
    written_ = writtenBytes;
    changed_.notify_all();
    changed_.wait(lock, [&] { return backing_ != stretch; });
}

void PagePrefaulter::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PagePrefaulter::finish(std::size_t usedBytes) {
    stop();
    // Whole stretches only, past the one the writer ended in, so no huge page it uses is split;
    // and only pages wholly inside the buffer, so nothing beside it is touched.
    const std::uintptr_t usedEnd = stretchStart(address_ + usedBytes + stretchBytes - 1);
    const std::uintptr_t releaseEnd = std::min(backedEnd_, (address_ + bytes_) & ~(systemPageBytes() - 1));
    // The writer wrote nothing past `usedBytes`: these pages hold nothing.
    if (releaseEnd > usedEnd) ::madvise(reinterpret_cast<void*>(usedEnd), releaseEnd - usedEnd, MADV_DONTNEED);
}

void PagePrefaulter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        // The writer faults the stretch it is in by itself; the thread starts after it, and skips
        // what the writer has already passed.
        const std::uintptr_t next = stretchStart(address_ + (written_ > 0 ? written_ - 1 : 0)) + stretchBytes;
        const std::uintptr_t from = std::max(backedEnd_, next);
        const std::uintptr_t limit = std::min(end_, next + aheadStretches_ * stretchBytes);
        if (from >= limit) {
            if (from >= end_) return;
            changed_.wait(lock);
            continue;
        }
        // A writer that enters this stretch meanwhile waits for it (see `advance`).
        backing_ = stretchStart(from);
        const std::uintptr_t to = std::min(backing_ + stretchBytes, end_);
        lock.unlock();
        const bool backed = backForWriting(from, to);
        lock.lock();
        backing_ = idle;
        changed_.notify_all();
        if (!backed) return;  // the kernel refused
        backedEnd_ = to;
    }
}

}  // namespace lirvex
