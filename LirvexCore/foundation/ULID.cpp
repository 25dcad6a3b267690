#include "LirvexCore/foundation/ULID.h"

#include "LirvexCore/platform/SecureRandom.h"

#include <pthread.h>

#include <cmath>
#include <mutex>

namespace lirvex {
namespace {

// Bytes 0–5: the low 48 bits of the milliseconds, big-endian; bytes 6–15: the random part.
std::array<std::uint8_t, 16> assemble(std::uint64_t milliseconds, const std::array<std::uint8_t, 10>& random) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(milliseconds >> (40 - 8 * i));
    for (int i = 0; i < 10; ++i) bytes[6 + i] = random[i];
    return bytes;
}

// The random part from two 64-bit draws: all of the first, the low 16 bits of the second.
std::array<std::uint8_t, 10> randomPart(std::uint64_t a, std::uint64_t b) {
    std::array<std::uint8_t, 10> random{};
    for (int i = 0; i < 8; ++i) random[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
    random[8] = static_cast<std::uint8_t>(b >> 8);
    random[9] = static_cast<std::uint8_t>(b);
    return random;
}

// The process-wide source of monotonic identifiers.
struct MonotonicSource {
    std::mutex lock;
    std::uint64_t lastMilliseconds = 0;
    std::array<std::uint8_t, 10> lastRandom{};
    bool hasLastRandom = false;

    static MonotonicSource& shared() {
        static auto* source = [] {
            auto* made = new MonotonicSource();
            // A forked child must not continue its parent's sequence: two children taking an
            // identifier in the same millisecond would otherwise make the same one. The lock is
            // held across the fork so the child never inherits it locked by a thread it lacks.
            pthread_atfork([] { shared().lock.lock(); }, [] { shared().lock.unlock(); },
                           [] {
                               auto& child = shared();
                               child.hasLastRandom = false;
                               child.lastMilliseconds = 0;
                               child.lock.unlock();
                           });
            return made;
        }();
        return *source;
    }

    static bool increment(std::array<std::uint8_t, 10>& random) {
        for (std::size_t i = random.size(); i-- > 0;) {
            if (random[i] == 255) {
                random[i] = 0;
                continue;
            }
            ++random[i];
            return true;
        }
        return false;
    }

    std::array<std::uint8_t, 16> next(double timestamp) {
        std::lock_guard guard(lock);
        std::uint64_t m = ULID::milliseconds(timestamp);
        bool incremented = false;
        if (m == lastMilliseconds && hasLastRandom) incremented = increment(lastRandom);
        if (!incremented) {
            std::uint64_t a = SecureRandom::next64();
            std::uint64_t b = SecureRandom::next64();
            lastRandom = randomPart(a, b);
        }
        lastMilliseconds = m;
        hasLastRandom = true;
        return assemble(m, lastRandom);
    }
};

}  // namespace

std::uint64_t ULID::milliseconds(double timestamp) {
    if (!(timestamp > 0)) return 0;
    double ms = std::trunc(timestamp * 1000.0);
    if (ms >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(ms);
}

ULID::ULID(double timestamp) {
    std::array<std::uint8_t, 16> bytes = MonotonicSource::shared().next(timestamp);
    string_ = base32String(bytes);
}

std::string ULID::fromParts(double timestamp, std::uint64_t high, std::uint16_t low) {
    return base32String(assemble(milliseconds(timestamp), randomPart(high, low)));
}

std::string ULID::base32String(const std::array<std::uint8_t, 16>& bytes) {
    // 130 bits (two zero bits, then the 128-bit value) cut into 26 groups of five from the top.
    std::string text(length, '0');
    for (std::size_t group = 0; group < length; ++group) {
        int value = 0;
        for (int bit = 0; bit < 5; ++bit) {
            int position = static_cast<int>(group) * 5 + bit - 2;  // bit index within the 128 bits
            int b = 0;
            if (position >= 0) b = (bytes[static_cast<std::size_t>(position / 8)] >> (7 - position % 8)) & 1;
            value = (value << 1) | b;
        }
        text[group] = alphabet[static_cast<std::size_t>(value)];
    }
    return text;
}

std::optional<ULID> ULID::parse(std::string_view text) {
    if (text.size() != length) return std::nullopt;
    ULID id;
    id.string_.resize(length);
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (alphabet.find(c) == std::string_view::npos) return std::nullopt;
        id.string_[i] = c;
    }
    return id;
}

}  // namespace lirvex
