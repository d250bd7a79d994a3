// The benchmark's native side. Inside the namespace that tests/e2e/in-namespace.sh makes, it
// plays the probed site for each case (a test server on 127.0.0.1:443, or a hosts file that
// sends the probe elsewhere), lets bench_runner start the launcher, the WinHTTP reference, a
// trivial program and a program that only starts the interpreter, in turn, under Wine, then
// measures their peak memory from Linux, and prints one Markdown table of the figures with
// the targets met or missed.
//
// Usage: bench_driver --runner EXE --qvel EXE --reference EXE --trivial EXE --start-only EXE
//                     --standin EXE [--runs N] [--memory-runs M] [--bound-ms B] [--shipped EXE]
//                     [--case NAME ...]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/addresses.h"
#include "tests/peers/test_server.h"
#include "tests/peers/wine_runner.h"

// The driver's own environment, copied by environmentWith for each program that peakResidentMiB
// starts.
extern char** environ;

namespace qvel::bench {
namespace {

namespace fs = std::filesystem;
using peers::Behaviour;
using peers::Milliseconds;

// The probe's wait limit in ms; verdictFor and printReport subtract it from the net times of
// limitDecides cases to get the overshoot.
constexpr double kLimitMs = 500;
// Ten requests at 60 ms each take 600 ms, so the chain ends only after the 500 ms limit has
// passed.
constexpr Milliseconds kRedirectDelay{60};
constexpr int kRedirectChain = 10;  // requests; the last one is answered 200

// The figures the launcher is held to.
constexpr double kOvershootMedianMs = 10;
constexpr double kOvershootP95Ms = 20;
// The fast path is met when qvel's net median is at most 0.8 times WinHTTP's, e.g. 40 ms against
// 60 ms gives 0.67.
constexpr double kFastPathRatio = 0.8;
constexpr double kQuickFailureMs = 50;
// Held against the worst case, i.e. the largest qvel peak above the trivial program over all cases
// run.
constexpr double kMemoryAboveTrivialMiB = 4;
constexpr double kShippedSizeKiB = 350;

// The labels under which bench_runner reports each program.
constexpr char kTrivial[] = "trivial";
// These labels go to bench_runner with --program and come back in its "run" lines, so parseRuns
// keys the series by them; they must match exactly.
constexpr char kQvel[] = "qvel";
constexpr char kReference[] = "winhttp";
constexpr char kStartOnly[] = "start-only";

// Chooses which target verdictFor applies to a case and whether printReport fills the overshoot
// columns.
enum class Kind {
    fastPath,      // the server answers 200 at once
    limitDecides,  // only the 500 ms limit ends the wait
    quickFailure,  // the set-up fails by itself, at once
};

struct BenchCase {
    std::string name;
    std::string description;
    Kind kind;
    std::optional<Behaviour> server;  // on 127.0.0.1:443
    // With no line for the probe's host, the "unresolvable" case leaves the probe with no address
    // at all.
    std::string probeHostAddress;     // what the hosts file maps the probe's host to; empty: nothing
};

std::string hostOf(const std::string& address) {
    std::size_t start = address.find("://");
    return start == std::string::npos ? address : address.substr(start + 3);
}

Behaviour answering200(peers::Alpn alpn) { return {.alpn = alpn, .responses = {{"/", {.status = 200}}}}; }

// Each request of the chain is answered after kRedirectDelay; together they outlast the limit.
Behaviour redirectChain() {
    // Step 0 serves "/" and points to "/1", and so on up to step 9, which serves "/9" with 200 and
    // no Location header.
    Behaviour behaviour{.alpn = peers::Alpn::http11};
    for (int step = 0; step < kRedirectChain; ++step) {
        std::string target = step == 0 ? "/" : "/" + std::to_string(step);
        peers::Response response{.status = 301, .delay = kRedirectDelay};
        if (step + 1 < kRedirectChain) {
            response.headerLines.push_back("Location: /" + std::to_string(step + 1));
        } else {
            response.status = 200;
        }
        behaviour.responses[target] = response;
    }
    return behaviour;
}

std::vector<BenchCase> allCases() {
    return {
        {"h1-200", "200 over HTTP/1.1", Kind::fastPath, answering200(peers::Alpn::http11), "127.0.0.1"},
        {"h2-200", "200 over HTTP/2", Kind::fastPath, answering200(peers::Alpn::h2), "127.0.0.1"},
        {"silent-before-tls", "accepts, never answers the TLS handshake", Kind::limitDecides,
         Behaviour{.stage = peers::Stage::silentBeforeHandshake}, "127.0.0.1"},
        {"silent-after-tls", "completes TLS, never sends the response header", Kind::limitDecides,
         Behaviour{.stage = peers::Stage::silentAfterHandshake}, "127.0.0.1"},
        {"redirects", "10 redirects, each answered after 60 ms", Kind::limitDecides, redirectChain(), "127.0.0.1"},
        {"blackhole", "SYNs dropped (10.99.0.1)", Kind::limitDecides, std::nullopt, "10.99.0.1"},
        {"refused", "connection refused", Kind::quickFailure, std::nullopt, "127.0.0.1"},
        {"unresolvable", "no address for the host", Kind::quickFailure, std::nullopt, ""},
    };
}

// The defaults hold when an option is not given; the six program paths have no default and must be
// given.
struct Options {
    int runs = 25;
    int memoryRuns = 5;
    int boundMs = 4000;
    std::string runner;
    std::string qvel;
    std::string reference;
    std::string trivial;
    std::string startOnly;
    std::string standin;
    std::string shipped;
    // Case names from repeated --case options; empty means every case. Names that match no case
    // select nothing.
    std::vector<std::string> only;
};

bool parseOptions(int argc, char** argv, Options& options) {
    std::map<std::string, std::string*> paths{
        {"--runner", &options.runner},         {"--qvel", &options.qvel},       {"--reference", &options.reference},
        {"--trivial", &options.trivial},       {"--start-only", &options.startOnly},
        {"--standin", &options.standin},       {"--shipped", &options.shipped}};
    std::map<std::string, int*> numbers{
        {"--runs", &options.runs}, {"--memory-runs", &options.memoryRuns}, {"--bound-ms", &options.boundMs}};
    // Options come as name–value pairs after the program name, so a valid argc is odd; an even
    // count means a name has no value.
    if (argc % 2 == 0) return false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        // A repeated option overwrites the earlier value, except --case, which accumulates.
        if (paths.count(name)) {
            *paths[name] = argv[i + 1];
        } else if (numbers.count(name)) {
            *numbers[name] = std::atoi(argv[i + 1]);
        } else if (name == "--case") {
            options.only.push_back(argv[i + 1]);
        } else {
            return false;
        }
    }
    bool pathsGiven = !options.runner.empty() && !options.qvel.empty() && !options.reference.empty() &&
                      !options.trivial.empty() && !options.startOnly.empty() && !options.standin.empty();
    // --shipped is optional, so it is not among the required paths.
    return pathsGiven && options.runs > 0 && options.memoryRuns > 0 && options.boundMs > 0;
}

// What one program did over the runs of one case.
struct Series {
    // Wall times in ms, one per measured round, converted from bench_runner's microseconds.
    std::vector<double> ms;
    // Filled later by measureMemory, one entry per memory round, so it is empty while parseRuns
    // builds the series.
    std::vector<double> peakMiB;
    std::map<std::string, int> opened;  // "public", "fallback", "none", "killed", ...
    // Counts runs with a non-zero exit code, not counting those reported as killed.
    int failedExits = 0;
};

// The values are taken by copy so they can be sorted without touching the caller's series; with no
// values the result is NaN, which fixed prints as "n/a".
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank: for 25 values and 0.95, ceil(23.75) = 24, giving the 24th smallest; for 0.5,
    // ceil(12.5) = 13, the middle one.
    std::size_t rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    // The clamp keeps a share of 0 at the smallest value and a share above 1 at the largest.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// With an even count this is the lower of the two middle values, e.g. the 2nd of 4.
double median(const std::vector<double>& values) { return percentile(values, 0.5); }

std::string openedAs(const std::string& commandLine) {
    if (commandLine == "-") return "none";
    if (commandLine == "killed" || commandLine == "cannot-start") return commandLine;
    // The record holds the interpreter's full command line, so only an exact match with either
    // address counts; anything else is "other".
    if (commandLine == "cmd /c start " + std::string(kPublicAddress)) return "public";
    if (commandLine == "cmd /c start " + std::string(kFallbackAddress)) return "fallback";
    return "other";
}

// Lines "run LABEL ROUND MICROSECONDS EXIT_CODE OPENED..." of bench_runner.
std::map<std::string, Series> parseRuns(const std::string& out) {
    std::map<std::string, Series> series;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Removing the trailing carriage return keeps it out of the OPENED text, which would
        // otherwise never match in openedAs.
        if (!line.empty() && line.back() == '\r') line.pop_back();  // written in text mode under Wine
        std::istringstream fields(line);
        std::string tag, label, opened;
        long long round = 0, microseconds = 0, exitCode = 0;
        // Lines that are not "run" lines, or whose numeric fields do not parse, are skipped;
        // timeRuns later catches any runs missing because of this.
        if (!(fields >> tag >> label >> round >> microseconds >> exitCode) || tag != "run") continue;
        // OPENED is read as the rest of the line because a command line such as "cmd /c start …"
        // contains spaces.
        std::getline(fields >> std::ws, opened);
        Series& s = series[label];
        s.ms.push_back(static_cast<double>(microseconds) / 1000.0);
        s.opened[openedAs(opened)]++;
        // The bool adds 0 or 1.
        s.failedExits += exitCode != 0 && opened != "killed";
    }
    return series;
}

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::vector<std::string> environmentWith(const Environment& overrides) {
    std::vector<std::string> entries;
    // Each inherited "NAME=value" entry is dropped when an override has the same name; the "=" in
    // the comparison keeps "HTTP_PROXY" from matching "HTTP_PROXY_X".
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& override) {
            return text.compare(0, override.first.size() + 1, override.first + "=") == 0;
        });
        if (!replaced) entries.push_back(std::move(text));
    }
    for (const auto& [name, value] : overrides) {
        // An override without a value only removes the variable; one with a value is appended
        // after the inherited entries.
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

// The pointers point into the strings themselves, so the vector of strings must outlive the
// pointers and stay unchanged; the final null ends the argv or envp array.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The kernel's high-water mark of the program's resident set, in MiB (what Wine reports as the
// peak working set). The loader becomes the Windows process, in the same Linux process, and
// does not wait for what that process starts, so the figure is the program's alone. A program
// that outlives the bound is killed; its peak so far still counts.
Result<double> peakResidentMiB(const std::string& program, const Environment& environment, Milliseconds bound) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads from /dev/null and both outputs write to it, so the loader's messages
    // stay out of the report.
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group id 0 makes the child the leader of a new group whose id is its own pid, so the
    // kill of -child below reaches it and anything it started in that group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> arguments{peers::kWineLoader, program};
    std::vector<std::string> entries = environmentWith(environment);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(entries);
    pid_t child = -1;
    // The argument vector starts with the loader's own path as argv[0], followed by the program it
    // is to run.
    int spawned = posix_spawn(&child, peers::kWineLoader, &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return makeError(std::string("cannot start ") + peers::kWineLoader);

    auto giveUpAt = std::chrono::steady_clock::now() + bound;
    int status = 0;
    rusage usage{};
    // With WNOHANG, wait4 returns 0 while the child still runs; it fills usage only once it reaps
    // the child, so the loop polls every 2 ms until then.
    while (::wait4(child, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > giveUpAt) {
            ::kill(-child, SIGKILL);
            ::wait4(child, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(Milliseconds(2));
    }
    // Linux reports ru_maxrss in KiB, so 20480 becomes 20.0 MiB.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Rewritten in place: the namespace's /etc/hosts is a bind mount of this very file.
Failure writeHosts(const std::string& probeHostAddress) {
    // The path is set by tests/e2e/in-namespace.sh, and without it there is no hosts file to
    // rewrite.
    const char* path = std::getenv("QVEL_E2E_HOSTS");
    if (path == nullptr) return makeError("QVEL_E2E_HOSTS is not set: run inside tests/e2e/in-namespace.sh");
    // Truncating and writing keeps the same file under the bind mount; a file replaced by renaming
    // would not show up inside the namespace.
    std::ofstream hosts(path, std::ios::trunc);
    // The public address's host always resolves to the local test server, whatever the case.
    hosts << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " << hostOf(kPublicAddress) << "\n";
    if (!probeHostAddress.empty()) hosts << probeHostAddress << " " << hostOf(kProbeAddress) << "\n";
    if (!hosts.good()) return makeError(std::string("cannot write ") + path);
    return std::nullopt;
}

// A folder holding the stand-in as "cmd.exe", first in the search path of every program run.
class StandinFolder {
public:
    static Result<std::unique_ptr<StandinFolder>> make(const std::string& standin) {
        char pattern[] = "/tmp/qvel-bench.XXXXXX";
        // mkdtemp replaces the X's in pattern with the name it created, so pattern holds the real
        // path afterwards.
        if (mkdtemp(pattern) == nullptr) return makeError("mkdtemp failed");
        // The folder is owned before the copy, so a failed copy still removes the directory
        // through the destructor.
        auto folder = std::unique_ptr<StandinFolder>(new StandinFolder(pattern));
        std::error_code error;
        fs::copy_file(standin, folder->path_ / "cmd.exe", error);
        if (error) return makeError("cannot copy the stand-in " + standin + ": " + error.message());
        return folder;
    }
    ~StandinFolder() {
        std::error_code ignored;
        // Errors are ignored so that destruction never throws; a folder that cannot be removed is
        // left behind.
        fs::remove_all(path_, ignored);
    }
    // Copying is disabled so that exactly one object removes the folder.
    StandinFolder(const StandinFolder&) = delete;
    StandinFolder& operator=(const StandinFolder&) = delete;

    std::string path() const { return path_.string(); }
    std::string record() const { return (path_ / "cmd.exe.record").string(); }

private:
    explicit StandinFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// No proxy, and the stand-in interpreter first in the search path.
Environment probeEnvironment(const StandinFolder& standin) {
    Environment environment;
    // Each name is paired with no value, so environmentWith removes it from what the programs
    // inherit.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
        environment.emplace_back(name, std::nullopt);
    }
    environment.emplace_back("WINEPATH", peers::winePath(standin.path()));
    return environment;
}

struct Program {
    std::string label;
    std::string path;
    bool opens;  // starts the interpreter
};

std::vector<Program> programsOf(const Options& options) {
    // The order sets where bench_runner's rotation starts and the fixed order of measureMemory's
    // rounds.
    return {{kTrivial, options.trivial, false},
            {kQvel, options.qvel, true},
            {kReference, options.reference, true},
            {kStartOnly, options.startOnly, true}};
}

// Timing and the choice made, from inside Wine.
Result<std::map<std::string, Series>> timeRuns(const Options& options, const StandinFolder& standin) {
    std::vector<Program> programs = programsOf(options);
    // One bench_runner invocation times every round of every program for this case.
    peers::WineRun run{.program = options.runner, .environment = probeEnvironment(standin)};
    run.arguments = {"--rounds", std::to_string(options.runs), "--record", peers::winePath(standin.record()),
                     "--bound-ms", std::to_string(options.boundMs)};
    for (const Program& program : programs) {
        run.arguments.insert(run.arguments.end(),
                             {"--program", program.label, program.opens ? "1" : "0", peers::winePath(program.path)});
    }
    // Every run, warm-up rounds included, ends within its bound (twice over: the run itself,
    // then the wait for the stand-in's record).
    long long runs = static_cast<long long>(programs.size()) * (options.runs + 2);
    // With the defaults, 4 programs × 27 runs = 108, and 108 × 2 × 4000 ms plus 60 s of slack
    // gives 924000 ms; the 2 matches bench_runner's default warm-up rounds, as no --warmup is
    // passed.
    run.bound = Milliseconds(60000 + runs * 2 * options.boundMs);
    Result<peers::WineOutcome> outcome = peers::runWine(run);
    if (!outcome) return outcome.error();
    if (outcome->killed || outcome->exitCode != 0)
        return makeError("bench_runner failed (exit " + std::to_string(outcome->exitCode) + "): " + outcome->err);
    std::map<std::string, Series> series = parseRuns(outcome->out);
    for (const Program& program : programs) {
        // Looking up a label that never appeared creates an empty series with 0 runs, so a program
        // missing from the output fails here too.
        if (series[program.label].ms.size() != static_cast<std::size_t>(options.runs))
            return makeError("bench_runner reported too few runs of " + program.label + ":\n" + outcome->out +
                             outcome->err);
    }
    return series;
}

// The stand-in that a run started has written its record; it is given a moment to end, so
// that it does not share the machine with the next run.
void awaitStandin(const StandinFolder& standin, Milliseconds bound) {
    auto giveUpAt = std::chrono::steady_clock::now() + bound;
    while (!fs::exists(standin.record()) && std::chrono::steady_clock::now() < giveUpAt) {
        std::this_thread::sleep_for(Milliseconds(10));
    }
    std::this_thread::sleep_for(Milliseconds(50));
    std::error_code ignored;
    // Removing the record keeps the next run's wait from ending on a record left over from this
    // one.
    fs::remove(standin.record(), ignored);
}

// Peak memory, from Linux: a few runs of each program, one at a time.
Failure measureMemory(const Options& options, const StandinFolder& standin, std::map<std::string, Series>& series) {
    Milliseconds bound{options.boundMs};
    // Rounds run every program in turn, one at a time, so only one program's memory is measured at
    // any moment.
    for (int round = 0; round < options.memoryRuns; ++round) {
        for (const Program& program : programsOf(options)) {
            // Each program gets the same environment as in the timed runs, so its peak is taken
            // under the same conditions.
            Result<double> peak = peakResidentMiB(program.path, probeEnvironment(standin), bound);
            if (!peak) return peak.error();
            series[program.label].peakMiB.push_back(*peak);
            if (program.opens) awaitStandin(standin, bound);
        }
    }
    return std::nullopt;
}

struct CaseResult {
    BenchCase benchCase;
    std::map<std::string, Series> series;  // by program label
};

Result<CaseResult> runCase(const BenchCase& benchCase, const Options& options) {
    // The hosts file is written first, so it is in place before any program of this case runs.
    if (Failure failure = writeHosts(benchCase.probeHostAddress)) return *failure;
    // The server lives until runCase returns, so it answers during both the timed runs and the
    // memory runs.
    std::unique_ptr<peers::TestServer> server;
    if (benchCase.server) {
        Result<std::unique_ptr<peers::TestServer>> started = peers::TestServer::start(*benchCase.server, {.port = 443});
        if (!started) return started.error();
        server = std::move(*started);
    }
    // A new folder is made for each case and removed when runCase returns.
    Result<std::unique_ptr<StandinFolder>> standin = StandinFolder::make(options.standin);
    if (!standin) return standin.error();
    Result<std::map<std::string, Series>> series = timeRuns(options, **standin);
    if (!series) return series.error();
    if (Failure failure = measureMemory(options, **standin, *series)) return *failure;
    return CaseResult{benchCase, std::move(*series)};
}

std::string fixed(double value, int decimals = 0) {
    // NaN stands for a figure that cannot be computed, e.g. a percentile of no values.
    if (std::isnan(value)) return "n/a";
    char text[32];
    // The precision comes from decimals, e.g. 12.46 with 1 decimal gives "12.5", and with the
    // default 0 gives "12".
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A program's wall time less the trivial program's median, as median and 95th percentile.
struct Net {
    double median;
    double p95;
    int killed;  // runs stopped at the bound: the figures are then lower bounds

    std::string text() const {
        // With any killed run both figures get "≥", e.g. "≥ 512 (≥ 530)", because the bound cut
        // those runs short.
        std::string atLeast = killed ? "≥ " : "";
        return atLeast + fixed(median) + " (" + atLeast + fixed(p95) + ")";
    }
};

Net netOf(const Series& program, const Series& trivial) {
    // The trivial program's median is subtracted from both the median and the p95, which removes
    // Wine's own cost of starting and ending a program.
    double base = median(trivial.ms);
    auto killed = program.opened.find("killed");
    return {median(program.ms) - base, percentile(program.ms, 0.95) - base,
            killed == program.opened.end() ? 0 : killed->second};
}

std::string openedSummary(const Series& series) {
    std::string text;
    for (const auto& [what, count] : series.opened) {
        // The map is ordered by name, so e.g. "fallback 3, public 22" always lists the names
        // alphabetically.
        text += (text.empty() ? "" : ", ") + what + " " + std::to_string(count);
    }
    if (series.failedExits) text += ", " + std::to_string(series.failedExits) + " non-zero exits";
    return text;
}

double peakAboveTrivial(const Series& program, const Series& trivial) {
    // Medians of the memory rounds, so one unusually high or low round does not decide the figure.
    return median(program.peakMiB) - median(trivial.peakMiB);
}

struct Verdict {
    std::string target;
    std::string measured;
    bool met;
};

struct Shipped {
    // NaN when the file cannot be read; NaN is not ≤ the size limit, so the verdict is then missed
    // and the size shows as "n/a".
    double kib = NAN;
    bool streamsOrLocale = false;
};

// Type names that only iostreams and the locale machinery leave in a program.
Shipped inspectShipped(const std::string& path) {
    Shipped shipped;
    std::ifstream in(path, std::ios::binary);
    if (!in) return shipped;
    // The whole file is read, and each marker is searched as a plain byte substring, so a match
    // anywhere in the file counts.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    shipped.kib = static_cast<double>(bytes.size()) / 1024.0;
    for (const char* marker : {"ios_base", "basic_ostream", "basic_istream", "locale5facet", "numpunct"}) {
        shipped.streamsOrLocale = shipped.streamsOrLocale || bytes.find(marker) != std::string::npos;
    }
    return shipped;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string oneMinute;
    in >> oneMinute;
    return oneMinute.empty() ? "n/a" : oneMinute;
}

Verdict verdictFor(const BenchCase& benchCase, const Net& mine, double ratio, double startOnlyMs) {
    const std::string& name = benchCase.name;
    switch (benchCase.kind) {
    case Kind::limitDecides: {
        // E.g. a net median of 507 ms gives an overshoot of 7 ms, within the 10 ms target.
        double median = mine.median - kLimitMs;
        double p95 = mine.p95 - kLimitMs;
        return {"overshoot, " + name,
                "median " + fixed(median) + " ms (≤ " + fixed(kOvershootMedianMs) + "), p95 " + fixed(p95) + " ms (≤ " +
                    fixed(kOvershootP95Ms) + "); starting the interpreter alone takes " + fixed(startOnlyMs) + " ms",
                median <= kOvershootMedianMs && p95 <= kOvershootP95Ms};
    }
    // The ratio compares net medians, e.g. 40 ms against 60 ms gives 0.67, within 0.8.
    case Kind::fastPath:
        return {"fast path, " + name, "qvel / WinHTTP " + fixed(ratio, 2) + " (≤ " + fixed(kFastPathRatio, 1) + ")",
                ratio <= kFastPathRatio};
    case Kind::quickFailure:
        // Here the net median itself is held to the 50 ms target, since the set-up fails at once
        // and no limit is involved.
        return {"quick failure, " + name,
                fixed(mine.median) + " ms past the trivial program (≤ " + fixed(kQuickFailureMs) +
                    "); starting the interpreter alone takes " + fixed(startOnlyMs) + " ms",
                mine.median <= kQuickFailureMs};
    }
    // Reached only by a Kind outside the three handled above.
    return {};
}

void printReport(const std::vector<CaseResult>& results, const Options& options, const std::string& loadBefore) {
    std::printf("\n| case | qvel − trivial, ms: median (p95) | WinHTTP − trivial, ms: median (p95) | qvel / WinHTTP "
                "| overshoot past 500 ms: median (p95) | of which starting the interpreter | peak memory above "
                "trivial, MiB (qvel; WinHTTP) | opened (qvel; WinHTTP) |\n|---|---|---|---|---|---|---|---|\n");
    std::vector<Verdict> verdicts;
    // Starts below any possible value so that the first case's figure always becomes the maximum.
    double worstMemory = -INFINITY;
    for (const CaseResult& result : results) {
        const Series& trivial = result.series.at(kTrivial);
        Net mine = netOf(result.series.at(kQvel), trivial);
        Net reference = netOf(result.series.at(kReference), trivial);
        double startOnlyMs = netOf(result.series.at(kStartOnly), trivial).median;
        double ratio = mine.median / reference.median;
        // When WinHTTP runs were killed, its median is only a lower bound, so the ratio is marked
        // as an upper bound with "≤".
        std::string ratioText = (reference.killed ? "≤ " : "") + fixed(ratio, 2);
        std::string overshoot = "–";
        std::string startShare = "–";
        // Overshoot and the interpreter's start-up time are shown only where the limit ends the
        // wait; other cases get a dash.
        if (result.benchCase.kind == Kind::limitDecides) {
            overshoot = fixed(mine.median - kLimitMs) + " (" + fixed(mine.p95 - kLimitMs) + ")";
            startShare = fixed(startOnlyMs);
        }
        double memory = peakAboveTrivial(result.series.at(kQvel), trivial);
        worstMemory = std::max(worstMemory, memory);
        std::printf("| %s: %s | %s | %s | %s | %s | %s | %s; %s | %s; %s |\n", result.benchCase.name.c_str(),
                    result.benchCase.description.c_str(), mine.text().c_str(), reference.text().c_str(),
                    ratioText.c_str(), overshoot.c_str(), startShare.c_str(), fixed(memory, 1).c_str(),
                    fixed(peakAboveTrivial(result.series.at(kReference), trivial), 1).c_str(),
                    openedSummary(result.series.at(kQvel)).c_str(),
                    openedSummary(result.series.at(kReference)).c_str());
        verdicts.push_back(verdictFor(result.benchCase, mine, ratio, startOnlyMs));
    }
    verdicts.push_back({"peak memory", "at most " + fixed(worstMemory, 1) + " MiB above the trivial program (≤ " +
                                           fixed(kMemoryAboveTrivialMiB) + ")",
                        worstMemory <= kMemoryAboveTrivialMiB});
    if (!options.shipped.empty()) {
        Shipped shipped = inspectShipped(options.shipped);
        verdicts.push_back({"size of the shipped program",
                            fixed(shipped.kib, 1) + " KiB (≤ " + fixed(kShippedSizeKiB) + "), " +
                                (shipped.streamsOrLocale ? "iostreams or locale code present"
                                                         : "no iostreams or locale code"),
                            shipped.kib <= kShippedSizeKiB && !shipped.streamsOrLocale});
    }

    std::printf("\nWall times from CreateProcessW to the end of the wait, inside Wine; %d runs of each program per "
                "case, in turn. The trivial program (Wine's own start and end of a program), median (p95) ms:",
                options.runs);
    for (const CaseResult& result : results) {
        const Series& trivial = result.series.at(kTrivial);
        std::printf(" %s %s (%s);", result.benchCase.name.c_str(), fixed(median(trivial.ms)).c_str(),
                    fixed(percentile(trivial.ms, 0.95)).c_str());
    }
    if (!results.empty()) {
        // The trivial program's peak is given from the first case only.
        std::printf(" its peak resident set %s MiB (%d runs per case).",
                    fixed(median(results.front().series.at(kTrivial).peakMiB), 1).c_str(), options.memoryRuns);
    }
    std::printf(" WinHTTP runs stopped at the %d ms bound make its figures lower bounds (≥). Load average "
                "(1 min) at the start %s, at the end %s, on %u processors.\n",
                options.boundMs, loadBefore.c_str(), loadAverage().c_str(), std::thread::hardware_concurrency());
    std::printf("\nTargets:\n");
    for (const Verdict& verdict : verdicts) {
        std::printf("- %s: %s — %s\n", verdict.target.c_str(), verdict.measured.c_str(),
                    verdict.met ? "**met**" : "**missed**");
    }
}

}  // namespace
}  // namespace qvel::bench

int main(int argc, char** argv) {
    using namespace qvel::bench;
    Options options;
    // Any parse failure prints the usage and exits with 2.
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: bench_driver --runner EXE --qvel EXE --reference EXE --trivial EXE --start-only "
                             "EXE --standin EXE [--runs N] [--memory-runs M] [--bound-ms B] [--shipped EXE] "
                             "[--case NAME ...]\n");
        return 2;
    }
    // Taken before any case runs, so the report can compare the load at the start with the load at
    // the end.
    std::string loadBefore = loadAverage();
    std::vector<CaseResult> results;
    // Cases run in the order of allCases, whatever order the --case options were given in.
    for (const BenchCase& benchCase : allCases()) {
        if (!options.only.empty() &&
            std::find(options.only.begin(), options.only.end(), benchCase.name) == options.only.end())
            continue;
        std::fprintf(stderr, "case %s: %d runs of each program...\n", benchCase.name.c_str(), options.runs);
        qvel::Result<CaseResult> result = runCase(benchCase, options);
        if (!result) {
            std::fprintf(stderr, "case %s failed: %s\n", benchCase.name.c_str(), result.error().text.c_str());
            // The first failing case ends the benchmark with exit 1, and no report is printed.
            return 1;
        }
        results.push_back(std::move(*result));
    }
    printReport(results, options, loadBefore);
    return 0;
}
