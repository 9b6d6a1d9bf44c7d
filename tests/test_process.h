// What the tests of the hosts share: temporary folders and files, free ports
// on 127.0.0.1, bounded waits, and child processes (the tool, the service,
// a broker, ffmpeg, a web server) whose output is read by lines under
// bounded waits and which are stopped by their own ids.
#ifndef KEST_TESTS_TEST_PROCESS_H
#define KEST_TESTS_TEST_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

using Clock = std::chrono::steady_clock;

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A fresh folder under TMPDIR, removed by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kest-test")
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()))
            path = buf.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A port on 127.0.0.1 that is free now.
inline int FreePort(int type)
{
    int s = ::socket(AF_INET, type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

inline int FreeTcpPort()
{
    return FreePort(SOCK_STREAM);
}

inline int FreeUdpPort()
{
    return FreePort(SOCK_DGRAM);
}

// Polls `done` every 5 ms until it holds or `seconds` pass.
inline bool WaitUntil(const std::function<bool()>& done, double seconds)
{
    auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!done()) {
        if (Clock::now() > until)
            return false;
        ::usleep(5000);
    }
    return true;
}

// A child process, its standard input /dev/null. What it prints is read by
// lines through one pipe: its standard output and error (kMerged), its
// standard output only (kStdout; its errors go where the test's go), or
// nothing (kNone: its output goes to /dev/null, its errors where the
// test's go).
class Process {
public:
    enum class Output { kMerged, kStdout, kNone };

    explicit Process(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
                     Output output = Output::kMerged)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int fds[2] = {-1, -1};
        if (output != Output::kNone && ::pipe2(fds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            if (output == Output::kMerged)
                posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
            readEnd = fds[0];
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        for (std::string& e : extraEnv)
            env.push_back(e);
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    ~Process()
    {
        Stop(SIGKILL);
        if (readEnd >= 0)
            ::close(readEnd);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Running() const { return pid > 0; }
    pid_t Pid() const { return pid; }

    // Sends a signal without waiting.
    void Signal(int signal)
    {
        if (pid > 0)
            ::kill(pid, signal);
    }

    // Sends the signal and waits for the exit; the exit status (128 + signal
    // when it was killed), -1 when it had gone already, -2 when it was
    // killed after `seconds`. With `again`, the signal is sent again every
    // 200 ms (for a program that may miss one that comes early).
    int Stop(int signal, double seconds = 10, bool again = false)
    {
        if (pid <= 0)
            return -1;
        ::kill(pid, signal);
        return Wait(seconds, again ? signal : 0);
    }

    // Waits up to `seconds` for the exit (then kills it: -2); the exit
    // status as Stop gives it. A resend signal other than 0 is sent again
    // every 200 ms meanwhile.
    int Wait(double seconds, int resend = 0)
    {
        if (pid <= 0)
            return -1;
        auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        auto next = Clock::now() + std::chrono::milliseconds(200);
        int status = 0;
        while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
            if (Clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::wait4(pid, &status, 0, &usage);
                pid = -1;
                return -2;
            }
            if (resend != 0 && Clock::now() > next) {
                ::kill(pid, resend);
                next = Clock::now() + std::chrono::milliseconds(200);
            }
            ::usleep(5000);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Waits up to `seconds` for an output line containing `text`; every
    // line read is added to log.
    bool WaitForLine(const std::string& text, double seconds, std::string* found = nullptr)
    {
        return WaitForLineWhere(
            [&](const std::string& line) { return line.find(text) != std::string::npos; }, seconds,
            found);
    }

    // The same for a line that `matches`.
    bool WaitForLineWhere(const std::function<bool(const std::string&)>& matches, double seconds,
                          std::string* found = nullptr)
    {
        auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        for (;;) {
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                log += line + "\n";
                if (matches(line)) {
                    if (found)
                        *found = line;
                    return true;
                }
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || !ReadSome(int(left)))
                return false;
        }
    }

    // What it printed, read until it ends or `seconds` pass: the whole log.
    std::string Output(double seconds)
    {
        auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || !ReadSome(int(left)))
                break;
        }
        log += pending;
        pending.clear();
        return log;
    }

    // Everything not read by lines yet, until the pipe closes (or stays
    // silent for 5 s); added to log too.
    std::string Rest()
    {
        while (ReadSome(5000)) {
        }
        std::string rest = pending;
        log += pending;
        pending.clear();
        return rest;
    }

    // The CPU time it used, user and system, all its threads (its own
    // children's not), once it has ended.
    double CpuSeconds() const
    {
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    std::string log;

private:
    bool ReadSome(int milliseconds)
    {
        pollfd p = {readEnd, POLLIN, 0};
        if (readEnd < 0 || ::poll(&p, 1, milliseconds) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = ::read(readEnd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, size_t(n));
        return true;
    }

    pid_t pid = -1;
    int readEnd = -1;
    std::string pending;
    rusage usage = {};
};

} // namespace test_support

#endif
