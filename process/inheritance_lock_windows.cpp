#include "process/inheritance_lock.h"

#include <windows.h>

namespace qvel::process {
namespace {

// Statically initialised and never destroyed, so it works before and after main as well.
SRWLOCK inheritanceLock = SRWLOCK_INIT;

}  // namespace

void lockHandleInheritance() { AcquireSRWLockExclusive(&inheritanceLock); }

void unlockHandleInheritance() { ReleaseSRWLockExclusive(&inheritanceLock); }

}  // namespace qvel::process
