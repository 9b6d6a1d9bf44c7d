// Runs the kest-motion binary for the tool's tests and reads its output.
#ifndef KEST_TESTS_TOOL_RUN_H
#define KEST_TESTS_TOOL_RUN_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_process.h"

namespace tool_test {

struct RunResult {
    int exitCode = -1; // -1: did not exit normally (killed by a signal)
    std::string out;
    std::string err;
};

using test_support::ReadFile;
using test_support::WriteFile;

// A fresh folder under TMPDIR, removed by the destructor.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("kest-tool-test") {}
};

// The arguments with "@dir" replaced by a folder.
inline std::vector<std::string> InFolder(const std::vector<std::string>& args,
                                         const std::string& folder)
{
    std::vector<std::string> out;
    for (std::string a : args) {
        size_t at = a.find("@dir");
        if (at != std::string::npos)
            a.replace(at, 4, folder);
        out.push_back(a);
    }
    return out;
}

// Runs a program (argv[0], looked up in PATH) with standard input from
// stdinPath. fileSizeLimit, when not 0, caps the size of every file it
// writes (RLIMIT_FSIZE, with SIGXFSZ ignored, so that a write past it fails
// as it would on a full disk). Waits for it without a time limit: CTest's
// timeout bounds it.
inline RunResult RunProgram(const std::vector<std::string>& args,
                            const std::string& stdinPath = "/dev/null", uint64_t fileSizeLimit = 0)
{
    TempDir dir;
    std::string outPath = dir.File("out"), errPath = dir.File("err");
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    RunResult result;
    pid_t pid = ::fork();
    if (pid < 0) {
        result.err = "fork failed";
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        int in = ::open(stdinPath.c_str(), O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0)
            ::_exit(126);
        if (fileSizeLimit != 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

// Runs the tool with the arguments; standard input from stdinPath (or
// /dev/null).
inline RunResult RunTool(const std::vector<std::string>& args,
                         const std::string& stdinPath = "/dev/null")
{
    std::vector<std::string> all = {KEST_MOTION_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, stdinPath);
}

// One event line of the tool's output. A motion start carries where the
// library found the motion: "blocks":{"failing":N,"rect":"C0:R0:C1:R1",
// "complete":true}.
struct Event {
    int32_t region = 0;
    bool motion = false;
    uint64_t frame = 0;
    double timeMs = 0;
    bool hasBlocks = false;
    uint32_t failing = 0;
    std::string rect; // empty for null
    bool complete = false;
};

inline bool FindNumber(const std::string& line, const std::string& key, double& value)
{
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos)
        return false;
    value = std::strtod(line.c_str() + at + key.size() + 3, nullptr);
    return true;
}

// Event lines in order; summary lines are skipped.
inline std::vector<Event> ParseEvents(const std::string& out)
{
    std::vector<Event> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"state\":") == std::string::npos)
            continue;
        Event e;
        double region = 0, frame = 0;
        FindNumber(line, "region", region);
        FindNumber(line, "frame", frame);
        FindNumber(line, "time_ms", e.timeMs);
        e.region = static_cast<int32_t>(region);
        e.frame = static_cast<uint64_t>(frame);
        e.motion = line.find("\"state\":\"motion\"") != std::string::npos;
        double failing = 0;
        e.hasBlocks = FindNumber(line, "failing", failing);
        e.failing = static_cast<uint32_t>(failing);
        size_t rect = line.find("\"rect\":\"");
        if (rect != std::string::npos)
            e.rect = line.substr(rect + 8, line.find('"', rect + 8) - (rect + 8));
        e.complete = line.find("\"complete\":true") != std::string::npos;
        events.push_back(e);
    }
    return events;
}

inline std::vector<Event> EventsOf(const std::vector<Event>& all, int32_t region)
{
    std::vector<Event> mine;
    for (const Event& e : all)
        if (e.region == region)
            mine.push_back(e);
    return mine;
}

// Summary line of a region, or "" when missing.
inline std::string SummaryOf(const std::string& out, int32_t region)
{
    std::istringstream lines(out);
    std::string key = "{\"summary\":{\"region\":" + std::to_string(region) + ",";
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size(), key) == 0)
            return line;
    return "";
}

// The output's lines in sorted order. A run paced at real time prints each
// callback as it arrives, and callbacks of different regions for one frame
// come in no fixed order; a fast scan prints them in frame and region order.
// The two hold the same lines.
inline std::vector<std::string> SortedLines(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Packed YUY2 frames, pitch 2 x width, chroma 128.
inline std::string Yuy2Frame(uint32_t width, uint32_t height,
                             uint8_t (*luma)(uint32_t x, uint32_t y, uint32_t n), uint32_t n)
{
    std::string frame(static_cast<size_t>(width) * height * 2, '\x80');
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            frame[(static_cast<size_t>(y) * width + x) * 2] = static_cast<char>(luma(x, y, n));
    return frame;
}

} // namespace tool_test

#endif
