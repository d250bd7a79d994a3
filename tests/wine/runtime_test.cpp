// The launcher's stand-ins for parts of the C++ runtime, linked into this program in place
// of the library's own just as they are into qvel.exe: one-time initialisation of statics
// under contention, the monotonic clock, allocation, and failures that end the process.
#include "launcher/runtime_windows.cpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr DWORD kThreadWaitMilliseconds = 60000;

struct Launch {
    HANDLE start;
    void (*body)();
};

DWORD WINAPI runWhenStarted(void* parameter) {
    auto* launch = static_cast<Launch*>(parameter);
    WaitForSingleObject(launch->start, INFINITE);
    launch->body();
    return 0;
}

// Starts kThreads threads that call `body` as close to the same moment as they can, and
// waits for them all; false if any of them is still running after the bound.
bool runTogether(void (*body)()) {
    Launch launch{CreateEventW(nullptr, TRUE, FALSE, nullptr), body};
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i) threads.push_back(CreateThread(nullptr, 0, runWhenStarted, &launch, 0, nullptr));
    SetEvent(launch.start);
    DWORD waited = WaitForMultipleObjects(kThreads, threads.data(), TRUE, kThreadWaitMilliseconds);
    for (HANDLE thread : threads) CloseHandle(thread);
    CloseHandle(launch.start);
    return waited == WAIT_OBJECT_0;
}

// The initialisers sleep so that the other threads arrive while one of them runs.
std::atomic<int> slowRuns{0};
std::atomic<int> slowSeen{0};

int slowlyInitialised() {
    static const int value = [] {
        ++slowRuns;
        Sleep(50);
        return 42;
    }();
    return value;
}

std::atomic<int> failingRuns{0};
std::atomic<int> failingSeen{0};
std::atomic<int> failingThrown{0};

int initialisedOnTheSecondAttempt() {
    static const int value = [] {
        int run = ++failingRuns;
        Sleep(50);
        if (run == 1) throw run;
        return run;
    }();
    return value;
}

TEST(StaticInitialisation, RunsOnceWhileOtherThreadsWaitForIt) {
    ASSERT_TRUE(runTogether([] {
        if (slowlyInitialised() == 42) ++slowSeen;
    }));
    EXPECT_EQ(slowRuns.load(), 1);
    EXPECT_EQ(slowSeen.load(), kThreads);
}

TEST(StaticInitialisation, AnInitialiserThatThrowsLetsAWaitingThreadTryAgain) {
    ASSERT_TRUE(runTogether([] {
        try {
            if (initialisedOnTheSecondAttempt() == 2) ++failingSeen;
        } catch (int) {
            ++failingThrown;
        }
    }));
    EXPECT_EQ(failingRuns.load(), 2);
    EXPECT_EQ(failingThrown.load(), 1);
    EXPECT_EQ(failingSeen.load(), kThreads - 1);
}

// The counter read in nanoseconds the long way, so that no product overflows.
std::int64_t counterNanoseconds(const LARGE_INTEGER& counter, const LARGE_INTEGER& frequency) {
    std::int64_t seconds = counter.QuadPart / frequency.QuadPart;
    std::int64_t rest = counter.QuadPart % frequency.QuadPart;
    return seconds * 1'000'000'000 + rest * 1'000'000'000 / frequency.QuadPart;
}

TEST(SteadyClock, ReadsThePerformanceCounterInNanoseconds) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER before;
    LARGE_INTEGER after;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    QueryPerformanceCounter(&after);
    // Rounded to the nearest nanosecond, so up to one tick past the later reading.
    std::int64_t tick = 1'000'000'000 / frequency.QuadPart + 1;
    EXPECT_GE(now, counterNanoseconds(before, frequency));
    EXPECT_LE(now, counterNanoseconds(after, frequency) + tick);
}

TEST(SteadyClock, NeverGoesBack) {
    auto previous = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) {
        auto next = std::chrono::steady_clock::now();
        ASSERT_GE(next, previous);
        previous = next;
    }
}

TEST(Allocation, NothrowFormsAnswerNullWhenMemoryCannotBeHad) {
    std::size_t impossible = SIZE_MAX / 2;
    EXPECT_EQ(operator new(impossible, std::nothrow), nullptr);
    EXPECT_EQ(operator new[](impossible, std::nothrow), nullptr);
}

TEST(Allocation, EmptyRequestsGetDistinctBlocks) {
    void* first = operator new(0);
    void* second = operator new(0);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    operator delete(first);
    operator delete(second);
}

// Where the library would throw, the process ends: nothing is left to catch it.
TEST(LibraryFailuresDeathTest, EndTheProcessInsteadOfThrowing) {
    std::vector<int> empty;
    EXPECT_DEATH((void)empty.at(1), "");
    EXPECT_DEATH((void)operator new(SIZE_MAX / 2), "");
    EXPECT_DEATH(empty.reserve(empty.max_size() + 1), "");
}

}  // namespace
