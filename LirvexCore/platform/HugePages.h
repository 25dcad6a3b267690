#pragma once

#include <cstddef>

namespace lirvex {

// Large buffers that are filled at once (a whole document widened to UTF-16, the tables built over
// its lines) pay one page fault per 4 KiB page touched, which can cost more than the filling
// itself. Where the system offers transparent huge pages on request, a buffer of several MiB is
// backed by 2 MiB pages instead. Only advice: nothing changes where the system declines.
namespace HugePages {

// Call on memory just reserved and not yet written. Buffers below a few MiB are left alone; only
// whole 2 MiB pages inside the range are advised.
void advise(const void* data, std::size_t bytes);

}  // namespace HugePages
}  // namespace lirvex
