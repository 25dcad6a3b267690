/*
 * Counts OpenSSL's allocations through malloc and realloc replacements and refuses chosen ones by
 * returning null. refuse resets the shared counters; each later allocation takes the next number
 * and is refused when it is the chosen one or, in onward mode, any after it. Frees are not
 * counted.
 */
#include "tests/heap/OpenSSLRefusals.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace lirvex::test {
namespace {

std::atomic<std::size_t> made{0};
// The allocations refused: the one numbered `first` (1 the first; 0 for none) and, where `onward`,
// every one after it.
std::atomic<std::size_t> first{0};
std::atomic<bool> onward{false};
std::atomic<bool> came{false};

bool refuseThisAllocation() {
    const std::size_t nth = ++made;
    const std::size_t from = first.load();
    // With first 6 and onward set, allocations 1 to 5 are made and every one from 6 refused.
    const bool refused = from != 0 && (nth == from || (onward.load() && nth > from));
    if (refused) came = true;
    return refused;
}

void* refusingMalloc(std::size_t size, const char*, int) { return refuseThisAllocation() ? nullptr : std::malloc(size); }
void* refusingRealloc(void* block, std::size_t size, const char*, int) {
    return refuseThisAllocation() ? nullptr : std::realloc(block, size);
}
void openSSLFree(void* block, const char*, int) { std::free(block); }

void refuse(std::size_t from, bool andOnward) {
    first = 0;
    made = 0;
    came = false;
    onward = andOnward;
    // Cleared first and set last, so an allocation in between never meets the old number with a
    // fresh count.
    first = from;
}

}  // namespace

bool replaceOpenSSLAllocator() { return CRYPTO_set_mem_functions(refusingMalloc, refusingRealloc, openSSLFree) == 1; }

void refuseOpenSSLAllocation(std::size_t nth) { refuse(nth, false); }

// Allowing 5 refuses from the 6th on.
void refuseOpenSSLAllocationsAfter(std::size_t allowed) { refuse(allowed + 1, true); }

std::size_t openSSLAllocations() { return made.load(); }

bool openSSLRefusalCame() { return came.load(); }

}  // namespace lirvex::test
