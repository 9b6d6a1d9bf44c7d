// A command: a program run for each event with the event in environment
// variables (EventEnvironment) and as one JSON line on its standard input.
// The program and its arguments come from the configuration alone and are
// executed directly (posix_spawn, no shell), so that event data can change
// no command line; the environment is built afresh, so that the service's
// own (which may hold a password) does not reach it. A command that outlives
// its time limit is stopped with its process group (SIGTERM, then SIGKILL);
// its exit status, and on failure the start of its output, are logged. One
// command runs at a time for each action.
#ifndef KEST_SERVICE_COMMAND_SINK_H
#define KEST_SERVICE_COMMAND_SINK_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "sink.h"

namespace kest_service {

struct CommandRun {
    enum class End { kExited, kSignalled, kTimedOut, kCancelled, kNotStarted };
    End end = End::kNotStarted;
    int status = 0;     // the exit status, or the signal that ended it
    std::string output; // the first bytes of its standard output and error
    std::string error;  // why it did not start
    double seconds = 0;
};

const char* CommandEndName(CommandRun::End end);

// Runs argv[0] (an absolute path) with exactly env as its environment and
// input on its standard input, in its own process group with default signal
// handling, from "/"; waits at most limit, or until cancelled() says so.
CommandRun RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, std::chrono::milliseconds limit,
                      const std::function<bool()>& cancelled);

class CommandSink final : public QueuedSink {
public:
    CommandSink(const CommandConfig& config, Log& log);
    ~CommandSink() override;
    CommandSink(const CommandSink&) = delete;
    CommandSink& operator=(const CommandSink&) = delete;

    const char* Kind() const override { return "command"; }

private:
    Outcome Deliver(const Event& event) override;

    CommandConfig config;
};

} // namespace kest_service

#endif
