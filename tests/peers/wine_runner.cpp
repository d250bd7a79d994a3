/*
 * Runs a Windows program under the Wine loader as a child process and captures what it writes.
 * runWine builds the argument list from the loader, the program and its arguments, and the
 * environment from this process's own with the run's overrides applied. It spawns the child in a
 * process group of its own, with standard input from /dev/null and standard output and error on
 * two pipes. A loop then polls both pipes, reaps the child without blocking, and kills the whole
 * group once the run's bound passes. After the child exits it keeps reading for at most two
 * seconds. winePath maps a Linux path onto Wine's Z: drive.
 */
#include "tests/peers/wine_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

extern char** environ;

namespace qvel::peers {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Output that a program's own children still write after it has ended is read this long.
constexpr milliseconds kDrainAfterExit{2000};
// How often the end of the program is looked for while its output is quiet.
constexpr milliseconds kExitPollInterval{5};

class Pipe {
public:
    Pipe() {
        // O_CLOEXEC keeps these ends out of the child except as the descriptors dup2 installs
        // there; if pipe2 fails, both ends are -1 and ok() reports it.
        if (::pipe2(ends_, O_CLOEXEC) != 0) {
            ends_[0] = ends_[1] = -1;
        }
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool ok() const { return ends_[0] >= 0; }
    int readEnd() const { return ends_[0]; }
    int writeEnd() const { return ends_[1]; }
    // A closed end is marked -1, so closing twice is harmless, and poll ignores an entry whose
    // read end is -1.
    void closeEnd(int which) {
        if (ends_[which] >= 0) {
            ::close(ends_[which]);
            ends_[which] = -1;
        }
    }

private:
    int ends_[2];
};

bool sameName(const std::string& entry, const std::string& name) {
    // Comparing with "name=" keeps PATH from matching an entry such as PATHEXT=....
    return entry.compare(0, name.size() + 1, name + "=") == 0;
}

// This process's environment with the overrides applied; of two overrides for one name the
// later one counts.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
    // An override with no value removes the name: its inherited entry is dropped here, and nothing
    // is appended for it below.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& change) { return sameName(*entry, change.first); });
        if (!overridden) {
            entries.emplace_back(*entry);
        }
    }
    for (auto at = overrides.begin(); at != overrides.end(); ++at) {
        // Example: overrides {A=1, A unset} drop the inherited A, skip A=1 because a later A
        // follows, and append nothing for the unset one, so A is gone.
        bool laterOne =
            std::any_of(std::next(at), overrides.end(), [&](const auto& later) { return later.first == at->first; });
        if (at->second && !laterOne) {
            entries.push_back(at->first + "=" + *at->second);
        }
    }
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        // The pointers point into texts, which must stay alive and unchanged until posix_spawn has
        // used them; the final nullptr ends the array.
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads what is there; closes the pipe's read end at its end of file.
void readAvailable(Pipe& pipe, std::string& into) {
    char buffer[4096];
    ssize_t got = ::read(pipe.readEnd(), buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe.closeEnd(0);
    }
}

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

}  // namespace

std::string winePath(const std::string& linuxPath) {
    // Example: "/tmp/a.exe" becomes "Z:\tmp\a.exe".
    std::string path = "Z:" + linuxPath;
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

Result<WineOutcome> runWine(const WineRun& run) {
    Pipe out;
    Pipe err;
    if (!out.ok() || !err.ok()) {
        return makeError(std::string("pipe2: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so the program never waits on the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), 2);
    // A group of its own, so that a program that outlives the bound goes with its children.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Process group 0 makes the child lead a new group whose id is its pid, which kill(-child)
    // below relies on.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> arguments{kWineLoader, run.program};
    arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
    std::vector<std::string> environment = environmentWith(run.environment);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);

    Clock::time_point start = Clock::now();
    pid_t child = -1;
    int spawned = posix_spawn(&child, kWineLoader, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        // posix_spawn returns the error number instead of setting errno.
        return makeError(std::string("cannot start ") + kWineLoader + ": " + std::strerror(spawned));
    }
    // The parent's write ends must be closed here; otherwise the pipes never reach end of file and
    // every run would drain until the two-second cutoff.
    out.closeEnd(1);
    err.closeEnd(1);

    WineOutcome outcome;
    bool ended = false;
    Clock::time_point endedAt{};
    // Runs until both pipes are at end of file and the child is reaped, or until two seconds after
    // the reap when descendants still hold the pipes open.
    while (out.readEnd() >= 0 || err.readEnd() >= 0 || !ended) {
        if (!ended && since(start) > run.bound) {
            ::kill(-child, SIGKILL);
            outcome.killed = true;
        }
        if (ended && since(endedAt) > kDrainAfterExit) {
            break;
        }
        pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(kExitPollInterval.count()));
        if (fds[0].revents) {
            readAvailable(out, outcome.out);
        }
        if (fds[1].revents) {
            readAvailable(err, outcome.err);
        }
        int status = 0;
        // WNOHANG returns at once; wallTime is taken at the reap, so it can run up to a poll
        // interval past the actual exit.
        if (!ended && ::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            endedAt = Clock::now();
            outcome.wallTime = since(start);
            // A child ended by a signal, including the kill above, gets exit code -1.
            outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    return outcome;
}

}  // namespace qvel::peers
