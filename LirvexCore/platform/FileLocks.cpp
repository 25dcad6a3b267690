/*
 * Takes an exclusive flock by polling with a growing pause, and finds the process holding a flock
 * by matching the file's device and inode against the kernel's lock table. Neither function keeps
 * state between calls.
 */
#include "LirvexCore/platform/FileLocks.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace lirvex::FileLocks {

// The pause doubles from 1 ms (1, 2, 4, 8, 16) and is capped at 20 ms. No sleep runs past
// `giveUp`.
Outcome lockExclusive(int fd, std::chrono::milliseconds wait) {
    const auto giveUp = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Outcome::locked;
        // An interrupted attempt is retried at once, without a pause.
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Outcome::unavailable;
        const auto now = std::chrono::steady_clock::now();
        if (now >= giveUp) return Outcome::busy;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, giveUp - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

std::optional<pid_t> flockHolder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    // Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:02:131090 0 EOF": the device's major and
    // minor numbers in hexadecimal, the inode in decimal. A line with "->" is a waiter, not a holder.
    char file[64];
    // For example, device 8:2 and inode 131090 give "08:02:131090", the table's own form.
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(info.st_dev), ::minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find("->") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string number, kind, mode, access, device;
        long pid = 0;
        if (!(fields >> number >> kind >> mode >> access >> pid >> device)) continue;
        // The first FLOCK entry for this file with a positive pid is returned.
        if (kind == "FLOCK" && device == file && pid > 0) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

}  // namespace lirvex::FileLocks
