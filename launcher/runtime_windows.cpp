// Stand-ins for the few parts of the C++ runtime that the launcher reaches. The library's
// own versions drag in the unwinder, the exception classes, the name demangler, printf and
// the pthread emulation, which together weigh more than the launcher itself.
//
// The launcher is built without exceptions and catches none, so anything the library would
// report by throwing ends the process here, as the uncaught exception did before.
#include <windows.h>

#include <bits/functexcept.h>
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <new>

namespace {

// Ends at once, without the C library's abort, which may show a message box: the
// launcher never shows anything.
[[noreturn]] void abortProcess() {
    TerminateProcess(GetCurrentProcess(), 3);
    std::abort();  // not reached
}

void* allocateOrNull(std::size_t size) noexcept { return std::malloc(size != 0 ? size : 1); }

void* allocateOrAbort(std::size_t size) {
    void* memory = allocateOrNull(size);
    if (memory == nullptr) abortProcess();
    return memory;
}

}  // namespace

// The nothrow forms must still answer null: std::stable_sort, for one, falls back to
// sorting in place when its buffer cannot be had.
void* operator new(std::size_t size) { return allocateOrAbort(size); }
void* operator new[](std::size_t size) { return allocateOrAbort(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }

// Every one of them, so that no use of another pulls the library's set back in (and
// with it a second definition of these).
namespace std {

void __throw_bad_exception() { abortProcess(); }
void __throw_bad_alloc() { abortProcess(); }
void __throw_bad_array_new_length() { abortProcess(); }
void __throw_bad_cast() { abortProcess(); }
void __throw_bad_typeid() { abortProcess(); }
void __throw_logic_error(const char*) { abortProcess(); }
void __throw_domain_error(const char*) { abortProcess(); }
void __throw_invalid_argument(const char*) { abortProcess(); }
void __throw_length_error(const char*) { abortProcess(); }
void __throw_out_of_range(const char*) { abortProcess(); }
void __throw_out_of_range_fmt(const char*, ...) { abortProcess(); }
void __throw_runtime_error(const char*) { abortProcess(); }
void __throw_range_error(const char*) { abortProcess(); }
void __throw_overflow_error(const char*) { abortProcess(); }
void __throw_underflow_error(const char*) { abortProcess(); }
void __throw_ios_failure(const char*) { abortProcess(); }
void __throw_ios_failure(const char*, int) { abortProcess(); }
void __throw_system_error(int) { abortProcess(); }
void __throw_future_error(int) { abortProcess(); }
void __throw_bad_function_call() { abortProcess(); }

}  // namespace std

// The library's handler would print the demangled exception type to a console that a GUI
// program does not have.
namespace __gnu_cxx {

void __verbose_terminate_handler() { abortProcess(); }

}  // namespace __gnu_cxx

// The same reading of the performance counter, and the same rounding, as the library's
// clock_gettime(CLOCK_MONOTONIC), without the pthread emulation that comes with it.
std::chrono::steady_clock::time_point std::chrono::steady_clock::now() noexcept {
    constexpr long long kNanosecondsPerSecond = 1'000'000'000;
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    long long seconds = counter.QuadPart / frequency.QuadPart;
    long long remainder = counter.QuadPart % frequency.QuadPart;
    long long nanoseconds = (remainder * kNanosecondsPerSecond + (frequency.QuadPart >> 1)) / frequency.QuadPart;
    return time_point(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

// The launcher never reads the wall clock, but the library keeps both clocks in one object,
// so a use of its system clock would bring a second steady clock that clashes with the one
// above. This one has the resolution of the system tick.
std::chrono::system_clock::time_point std::chrono::system_clock::now() noexcept {
    // FILETIME counts 100 ns steps since 1601, the clock nanoseconds since 1970.
    constexpr long long kStepsFrom1601To1970 = 116'444'736'000'000'000;
    FILETIME file;
    GetSystemTimeAsFileTime(&file);
    long long steps = (static_cast<long long>(file.dwHighDateTime) << 32 | file.dwLowDateTime) - kStepsFrom1601To1970;
    return time_point(std::chrono::nanoseconds(steps * 100));
}

// Function-local statics can be reached first by several connection threads at once, so
// their one-time initialisation stays guarded. Byte 0 of a guard is the compiler's "done"
// flag, which its inline fast path reads without a lock; byte 1 marks an initialisation
// under way in some thread.
namespace {

SRWLOCK guardLock = SRWLOCK_INIT;
CONDITION_VARIABLE guardChanged = CONDITION_VARIABLE_INIT;

unsigned char* guardBytes(__cxxabiv1::__guard* guard) { return reinterpret_cast<unsigned char*>(guard); }

void endInitialisation(__cxxabiv1::__guard* guard, bool done) {
    unsigned char* bytes = guardBytes(guard);
    AcquireSRWLockExclusive(&guardLock);
    bytes[1] = 0;
    if (done) __atomic_store_n(&bytes[0], 1, __ATOMIC_RELEASE);
    ReleaseSRWLockExclusive(&guardLock);
    WakeAllConditionVariable(&guardChanged);
}

}  // namespace

namespace __cxxabiv1 {

extern "C" int __cxa_guard_acquire(__guard* guard) {
    unsigned char* bytes = guardBytes(guard);
    if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) != 0) return 0;
    AcquireSRWLockExclusive(&guardLock);
    while (bytes[0] == 0 && bytes[1] != 0) SleepConditionVariableSRW(&guardChanged, &guardLock, INFINITE, 0);
    bool initialiseHere = bytes[0] == 0;
    if (initialiseHere) bytes[1] = 1;
    ReleaseSRWLockExclusive(&guardLock);
    return initialiseHere ? 1 : 0;
}

extern "C" void __cxa_guard_release(__guard* guard) noexcept { endInitialisation(guard, true); }

extern "C" void __cxa_guard_abort(__guard* guard) noexcept { endInitialisation(guard, false); }

}  // namespace __cxxabiv1
