/*
 * Runs a program with a given environment and standard input, collects the start of its output and
 * stops it when its time is up. RunCommand spawns the child with two pipes and then loops in one
 * thread: write input, look for the child's end, act on the deadline, poll until something
 * happens. Fd and SigpipeBlock undo their work on every return path. CommandSink::Deliver builds
 * the environment and the JSON line from an event, calls RunCommand and turns its result into a
 * log entry and an outcome.
 */
#include "command_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace kest_service {
namespace {

using Clock = std::chrono::steady_clock;

const size_t kOutputKept = 4096;
const std::chrono::milliseconds kTermGrace(1000);
const char* const kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Owns one descriptor, -1 meaning none. Copying is deleted because two owners would close the same
// number twice, perhaps after it was given to another file.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd; }
    void Reset(int value)
    {
        Close();
        fd = value;
    }
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

bool MakePipe(Fd& readEnd, Fd& writeEnd)
{
    int fds[2];
    // O_CLOEXEC keeps these ends out of programs that other threads start at the same time; the
    // dup2 copies made in Spawn do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
    return true;
}

void SetNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The pointers lead into the given strings, which have to outlive the list and stay unchanged. The
// null at the end is where posix_spawn stops reading.
std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    std::vector<char*> list;
    for (std::string& s : strings)
        list.push_back(&s[0]);
    list.push_back(nullptr);
    return list;
}

// The child: stdin from inRead, stdout and stderr into outWrite, nothing
// else inherited, its own process group, default signals, from "/".
int Spawn(std::vector<std::string> argv, std::vector<std::string> env, int inRead, int outWrite,
          pid_t& pid)
{
    // The child carries these out in the order given: the pipe ends are copied to 0, 1 and 2
    // before everything from 3 up is closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite, 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // The child would otherwise inherit the thread's mask, in which SigpipeBlock has SIGPIPE
    // blocked.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 makes a new group whose number is the child's pid, which SignalGroup relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args = CStrings(argv);
    std::vector<char*> vars = CStrings(env);
    int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), vars.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// SIGPIPE stays blocked on this thread while a command runs, so that a
// command that closes its standard input early costs a write error, not the
// service; one left pending is taken before the mask returns.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    }
    ~SigpipeBlock()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        timespec zero = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

private:
    sigset_t previous;
};

class ChildWatch {
public:
    // A descriptor that becomes readable when the child ends (-1 on kernels
    // without pidfd_open).
    explicit ChildWatch(pid_t pid) : pid(pid), pidfd(int(::syscall(SYS_pidfd_open, pid, 0))) {}
    int EndFd() const { return pidfd.Get(); }
    // Whether it has ended; reaps it.
    bool Ended(int& status)
    {
        // Once the child is reaped its pid may be given to another process, so the kept status is
        // returned and waitpid is not called again.
        if (reaped) {
            status = lastStatus;
            return true;
        }
        pid_t r = ::waitpid(pid, &lastStatus, WNOHANG);
        if (r == pid) {
            reaped = true;
            status = lastStatus;
        }
        return reaped;
    }
    void SignalGroup(int signal) { ::kill(-pid, signal); }

private:
    pid_t pid;
    Fd pidfd;
    bool reaped = false;
    int lastStatus = 0;
};

void ReadOutput(int fd, std::string& kept, bool& open)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // What does not fit is read and dropped, so that a talkative command does not block on
            // a full pipe: with 4000 bytes kept and 200 read, 96 are appended.
            size_t room = kOutputKept - std::min(kOutputKept, kept.size());
            kept.append(buffer, std::min(room, size_t(n)));
            continue;
        }
        // EAGAIN means empty for now and leaves the output open; end of file or another error ends
        // it.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            open = false;
        if (n == 0 || errno != EINTR)
            return;
    }
}

// Writes what the pipe takes and keeps the position in written for the next call. Once the input
// is through, or the reader is gone, the descriptor is closed: the command sees the end of its
// input and RunCommand stops calling.
void WriteInput(Fd& fd, const std::string& input, size_t& written)
{
    while (written < input.size()) {
        ssize_t n = ::write(fd.Get(), input.data() + written, input.size() - written);
        if (n > 0) {
            written += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        break; // EPIPE: the command does not read it
    }
    fd.Close();
}

int MillisecondsUntil(Clock::time_point until, int most)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // A deadline in the past gives 0, since poll takes a negative time as forever; one 2500 ms
    // away with most at 100 gives 100.
    return int(std::max<int64_t>(0, std::min<int64_t>(left, most)));
}

} // namespace

const char* CommandEndName(CommandRun::End end)
{
    switch (end) {
    case CommandRun::End::kExited:
        return "exited";
    case CommandRun::End::kSignalled:
        return "signalled";
    case CommandRun::End::kTimedOut:
        return "timed out";
    case CommandRun::End::kCancelled:
        return "stopped with the service";
    default:
        return "not started";
    }
}

CommandRun RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, std::chrono::milliseconds limit,
                      const std::function<bool()>& cancelled)
{
    CommandRun run;
    auto start = Clock::now();
    if (argv.empty()) {
        run.error = "no program";
        return run;
    }
    SigpipeBlock sigpipe;
    Fd inRead, inWrite, outRead, outWrite;
    if (!MakePipe(inRead, inWrite) || !MakePipe(outRead, outWrite)) {
        run.error = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    pid_t pid = -1;
    int rc = Spawn(argv, env, inRead.Get(), outWrite.Get(), pid);
    // The parent's copies of the child's ends have to go, or reading would never see the end of
    // the output and writing never EPIPE.
    inRead.Close();
    outWrite.Close();
    if (rc != 0) {
        run.error = std::strerror(rc);
        return run;
    }
    SetNonBlocking(inWrite.Get());
    SetNonBlocking(outRead.Get());
    ChildWatch child(pid);

    size_t written = 0;
    bool outputOpen = true;
    auto deadline = start + limit;
    bool terminated = false, killed = false;
    int status = 0;
    for (;;) {
        if (inWrite.Get() >= 0)
            WriteInput(inWrite, input, written);
        // Tested before the deadline, so that a command that has already ended is not reported as
        // timed out.
        if (child.Ended(status))
            break;
        auto now = Clock::now();
        // The deadline serves several phases. With a limit of 10 s, SIGTERM goes out at 10 s and
        // SIGKILL at 11 s; then it moves an hour on, since a deadline in the past would make poll
        // return at once and the loop spin.
        if (!terminated && (now >= deadline || cancelled())) {
            run.end = now >= deadline ? CommandRun::End::kTimedOut : CommandRun::End::kCancelled;
            child.SignalGroup(SIGTERM);
            terminated = true;
            deadline = now + kTermGrace;
        } else if (terminated && !killed && now >= deadline) {
            child.SignalGroup(SIGKILL);
            killed = true;
            deadline = now + std::chrono::hours(1);
        }
        // poll skips entries with a negative descriptor, so closed input, ended output and a
        // missing pidfd need no case of their own.
        pollfd fds[3] = {{inWrite.Get(), POLLOUT, 0},
                         {outputOpen ? outRead.Get() : -1, POLLIN, 0},
                         {child.EndFd(), POLLIN, 0}};
        // Without a pidfd the child's end is looked for every 10 ms.
        int most = child.EndFd() >= 0 ? 100 : 10;
        if (::poll(fds, 3, MillisecondsUntil(deadline, most)) > 0 && (fds[1].revents != 0))
            ReadOutput(outRead.Get(), run.output, outputOpen);
    }
    // Output written just before the end may still be in the pipe. The descriptor does not block,
    // so a descendant that holds the other end open cannot delay the return.
    if (outputOpen)
        ReadOutput(outRead.Get(), run.output, outputOpen);
    if (!terminated) {
        run.end = WIFEXITED(status) ? CommandRun::End::kExited : CommandRun::End::kSignalled;
    } else {
        // What the command started is stopped with it.
        child.SignalGroup(SIGKILL);
    }
    run.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? WTERMSIG(status)
                                       : 0;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

CommandSink::CommandSink(const CommandConfig& config, Log& log)
    : QueuedSink(config.name, config.queue, log), config(config)
{
}

CommandSink::~CommandSink()
{
    // Called here and not left to the base class, because Deliver reads config, a member that is
    // already destroyed when the base destructor runs.
    Stop(std::chrono::milliseconds(0));
}

QueuedSink::Outcome CommandSink::Deliver(const Event& event)
{
    std::map<std::string, std::string> variables = {{"PATH", kDefaultPath}, {"LANG", "C.UTF-8"}};
    // Configured values replace the two defaults, as the map holds one value for a name.
    for (const auto& [name, value] : config.environment)
        variables[name] = value;
    std::vector<std::string> env;
    for (const auto& [name, value] : variables)
        env.push_back(name + "=" + value);
    for (std::string& variable : EventEnvironment(event))
        env.push_back(std::move(variable));
    // Indent -1 keeps the JSON on one line, and replace puts a substitute character in place of
    // invalid UTF-8, for which dump would otherwise throw.
    std::string input =
        EventJson(event).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

    CommandRun run = RunCommand(config.argv, env, input,
                                std::chrono::milliseconds(int64_t(config.timeoutSeconds * 1000)),
                                [this] { return Cancelled(); });
    Json fields = {{"command", Name()},
                   {"program", config.argv[0]},
                   {"event", EventKindName(event.kind)},
                   {"camera", event.camera}};
    if (run.end == CommandRun::End::kNotStarted) {
        fields["error"] = run.error;
        log.Error("command did not start", fields);
        return Outcome::kFailed;
    }
    fields["end"] = CommandEndName(run.end);
    fields[run.end == CommandRun::End::kExited ? "status" : "signal"] = run.status;
    fields["seconds"] = run.seconds;
    bool ok = run.end == CommandRun::End::kExited && run.status == 0;
    if (ok) {
        log.Info("command ran", fields);
        return Outcome::kDelivered;
    }
    if (!run.output.empty())
        fields["output"] = run.output;
    if (run.end == CommandRun::End::kCancelled) {
        log.Warning("command stopped with the service", fields);
        return Outcome::kFailed;
    }
    log.Warning("command failed", fields);
    return Outcome::kFailed;
}

} // namespace kest_service
