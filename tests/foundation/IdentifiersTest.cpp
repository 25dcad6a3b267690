/*
 * Tests ULID identifiers: their 26-digit Crockford base-32 text, parsing, ordering within one
 * millisecond, and uniqueness across threads and forked processes. It also covers the hex and
 * content-digest helpers. Several tests fix the time so that identifiers share a timestamp,
 * leaving only the sequencing of the random part to tell them apart.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

namespace lirvex {
namespace {

// Value of one Crockford digit.
int digitValue(char c) { return static_cast<int>(ULID::alphabet.find(c)); }

TEST(ULIDTest, EncodesTheExtremeValues) {
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    // Sixteen bytes are 128 bits spread over 26 five-bit digits (130 bits), so the first digit
    // carries only three bits and tops out at 7.
    EXPECT_EQ(ULID::base32String(zeros), std::string(26, '0'));
    EXPECT_EQ(ULID::base32String(ones), "7" + std::string(25, 'Z'));
}

TEST(ULIDTest, ParsesOnlyTwentySixAlphabetCharacters) {
    // Lower-case input is accepted and upper-cased on output.
    auto parsed = ULID::parse("01arz3ndektsv4rrffq69g5fav");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    // A first digit above 7 is still accepted, and string gives it back unchanged.
    EXPECT_EQ(ULID::parse("81ARZ3NDEKTSV4RRFFQ69G5FAV")->string(), "81ARZ3NDEKTSV4RRFFQ69G5FAV");

    // I, L, O and U are outside the Crockford alphabet, so each is refused, as are wrong lengths,
    // punctuation and the empty text.
    const char* refused[] = {
        "01ARZ3NDEKTSV4RRFFQ69G5FA",    // 25
        "01ARZ3NDEKTSV4RRFFQ69G5FAVX",  // 27
        "01ARZ3NDEKTSV4RRFFQ69G5FAI", "01ARZ3NDEKTSV4RRFFQ69G5FAL",
        "01ARZ3NDEKTSV4RRFFQ69G5FAO", "01ARZ3NDEKTSV4RRFFQ69G5FAU",
        "01ARZ3NDEKTSV4RRFFQ69G5FA-", "",
    };
    for (const char* text : refused) EXPECT_FALSE(ULID::parse(text)) << text;
}

TEST(ULIDTest, SameMillisecondIncrementsTheRandomPart) {
    const double t = 1765700000.123;
    ULID a(t), b(t);
    // The first ten digits are the millisecond timestamp, identical for both.
    EXPECT_EQ(a.string().substr(0, 10), b.string().substr(0, 10));
    EXPECT_LT(a, b);
    // b - a == 1 as 130-bit numbers: compare from the last digit with carry.
    int carry = 1;
    // Walking from the last digit, adding the carry to each of a's digits must give b's digit. The
    // carry stops once a digit below 31 absorbs it.
    for (std::size_t i = ULID::length; i-- > 0;) {
        int expected = (digitValue(a.string()[i]) + carry) % 32;
        carry = (digitValue(a.string()[i]) + carry) / 32;
        EXPECT_EQ(digitValue(b.string()[i]), expected) << i;
    }
}

TEST(ULIDTest, TimeBefore1970HasZeroTimestamp) {
    std::mt19937_64 generator(7);
    // A negative time clamps the timestamp to zero, with or without a caller generator.
    EXPECT_EQ(ULID(-5.0, generator).string().substr(0, 10), std::string(10, '0'));
    EXPECT_EQ(ULID(-5.0).string().substr(0, 10), std::string(10, '0'));
}

TEST(ULIDTest, CallerGeneratorFillsRandomPartBigEndian) {
    std::uint64_t values[] = {0x0102030405060708ULL, 0xFFFFFFFFFFFFABCDULL};
    int next = 0;
    // Each call returns the next value. The random part takes all eight bytes of the first value,
    // big-endian, and only the low two bytes of the second, after six zero timestamp bytes for
    // time 0.
    auto generator = [&] { return values[next++]; };
    ULID id(0.0, generator);
    std::array<std::uint8_t, 16> expected{0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB, 0xCD};
    EXPECT_EQ(id.string(), ULID::base32String(expected));
}

TEST(ULIDTest, ManyThreadsGetUniqueIncreasingIdentifiers) {
    constexpr int threads = 8, perThread = 1250;  // 10,000 in all
    std::mutex mutex;
    std::vector<ULID> taken;  // in the order the identifiers were made
    taken.reserve(threads * perThread);
    std::vector<std::thread> workers;
    const double t = currentTime();
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                std::lock_guard lock(mutex);  // makes "order taken" observable
                taken.emplace_back(t);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(threads * perThread));
    // All identifiers share one time, and the lock makes vector order the creation order. A strict
    // rise here means each identifier ranks above the one made just before it, whichever thread
    // made it.
    for (std::size_t i = 1; i < taken.size(); ++i) ASSERT_LT(taken[i - 1], taken[i]) << i;
}

TEST(ULIDTest, ConcurrentIdentifiersAreDistinct) {
    constexpr int threads = 8, perThread = 2000;
    std::vector<std::vector<ULID>> perWorker(threads);
    std::vector<std::thread> workers;
    const double t = currentTime();
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < perThread; ++i) perWorker[static_cast<std::size_t>(w)].emplace_back(t);
            // Each thread sees its own identifiers strictly increase.
            auto& mine = perWorker[static_cast<std::size_t>(w)];
            for (std::size_t i = 1; i < mine.size(); ++i) ASSERT_LT(mine[i - 1], mine[i]);
        });
    }
    for (auto& worker : workers) worker.join();
    std::vector<std::string> all;
    for (auto& list : perWorker)
        for (auto& id : list) all.push_back(id.string());
    // Sorting puts any duplicate next to its twin, so adjacent_find finds nothing only when all
    // 16,000 texts are distinct.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(ULIDTest, ForkedChildrenDoNotContinueTheParentsSequence) {
    const double t = 1765700000.5;
    ULID parent(t);  // the parent's source now holds a sequence for this millisecond
    std::vector<std::string> made;
    for (int child = 0; child < 2; ++child) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        // Each child makes one identifier for the parent's millisecond and writes its 26
        // characters to the pipe, exiting 1 on a short write. Both children and the parent's next
        // identifier must differ, so a child cannot simply continue the inherited sequence.
        pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            std::string text = ULID(t).string();
            ssize_t written = write(out[1], text.data(), text.size());
            _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        close(out[1]);
        char buffer[ULID::length];
        // The whole 26-character text must arrive in a single read.
        ASSERT_EQ(read(out[0], buffer, sizeof buffer), static_cast<ssize_t>(sizeof buffer));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        made.emplace_back(buffer, sizeof buffer);
    }
    EXPECT_NE(made[0], made[1]);
    EXPECT_NE(made[0], ULID(t).string());
}

TEST(DigestTest, HexAndContentDigest) {
    std::uint8_t bytes[] = {0, 15, 255};
    // Each byte becomes two lower-case hex digits; no bytes give an empty list.
    EXPECT_EQ(hexByteStrings(bytes), (std::vector<std::string>{"00", "0f", "ff"}));
    EXPECT_TRUE(hexByteStrings(std::vector<std::uint8_t>{}).empty());

    ContentDigest empty("");
    // A digest holds 32 bytes even for empty content, and equal contents give equal digests.
    EXPECT_EQ(empty.byteCount(), 32u);
    EXPECT_EQ(hexString(empty.bytes), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexString(ContentDigest("abc").bytes),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ContentDigest("文"), ContentDigest("文"));
    EXPECT_NE(ContentDigest("a"), ContentDigest("b"));
}

}  // namespace
}  // namespace lirvex
