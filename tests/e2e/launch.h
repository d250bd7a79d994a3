// Runs the x86_64 launcher under Wine the way a user would start it, inside the namespace
// that in-namespace.sh made, and reports what it did: its exit, its wall time, and the
// command line of the interpreter that it started (a stand-in "cmd.exe" first in the search
// path, which records how it was started).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "tests/peers/test_server.h"
#include "tests/peers/wine_runner.h"

namespace qvel::e2e {

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Launch {
    peers::WineOutcome process;
    std::optional<std::string> commandLine;  // the stand-in's; empty when none was started
};

// The stand-in's record of how it was started, as its strings (the command line first and
// the environment entries last); empty when there is no record.
std::optional<std::vector<std::string>> readStandinRecord(const std::string& path);

// The host part of an address such as "https://www.example.com".
std::string hostOf(const std::string& address);
// The command line that opening `address` gives the interpreter.
std::string startOf(const std::string& address);

// Each test gets a fresh stand-in folder and a hosts file that maps the probe's and the
// public host to 127.0.0.1; it is skipped when not run through in-namespace.sh with a
// prepared Wine prefix.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Lines added to the namespace's hosts file, e.g. "::1 www.example.com".
    Failure addHosts(const std::vector<std::string>& lines);
    // Runs qvel.exe to its end (the proxy variables of the test's own environment are
    // removed first; `environment` comes on top) and waits, bounded, for the stand-in's record.
    Result<Launch> launch(const Environment& environment = {});
    // The test's own folder, first in the launcher's search path.
    const std::string& standinDir() const { return standinDir_; }

private:
    std::string standinDir_;
};

}  // namespace qvel::e2e
