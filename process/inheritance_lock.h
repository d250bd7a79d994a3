// One process-wide lock around every moment in which a handle of this process is inheritable.
// The starter holds it while it makes the child's handles inheritable and creates the
// process; code that creates a handle inheritable and then clears the flag in a separate step
// (a socket, for instance) holds it across both steps, so no child inherits a handle that
// was never meant for it.
#pragma once

namespace qvel::process {

void lockHandleInheritance();
void unlockHandleInheritance();

// Holds the lock for its lifetime.
class HandleInheritanceGuard {
public:
    HandleInheritanceGuard() { lockHandleInheritance(); }
    HandleInheritanceGuard(const HandleInheritanceGuard&) = delete;
    HandleInheritanceGuard& operator=(const HandleInheritanceGuard&) = delete;
    ~HandleInheritanceGuard() { unlockHandleInheritance(); }
};

}  // namespace qvel::process
