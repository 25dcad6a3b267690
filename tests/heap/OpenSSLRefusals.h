#pragma once

// OpenSSL's allocations through an allocator of the test's, counted, with some of them refused.
// OpenSSL takes an allocator of its own only before it has allocated anything, so a test replaces
// it in a freshly forked child, before anything in the child hashes.

#include <cstddef>

namespace lirvex::test {

// OpenSSL allocates through the functions here from now on; false when it had allocated already.
bool replaceOpenSSLAllocator();

// From now on, counting afresh from 1: OpenSSL's `nth` allocation is refused (0: none).
void refuseOpenSSLAllocation(std::size_t nth);
// From now on, counting afresh: the first `allowed` allocations are made, every later one refused.
void refuseOpenSSLAllocationsAfter(std::size_t allowed);

// OpenSSL's allocations since the count was last set, and whether one of them was refused.
std::size_t openSSLAllocations();
bool openSSLRefusalCame();

}  // namespace lirvex::test
