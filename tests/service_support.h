// What the service's tests share: a temporary folder, a child process with
// its output read under bounded waits, a free port on 127.0.0.1, a real
// Mosquitto broker of the test's own (a config with a password file), and an
// MQTT subscriber that records what it receives.
#ifndef KEST_TESTS_SERVICE_SUPPORT_H
#define KEST_TESTS_SERVICE_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"

extern char** environ;

namespace service_test {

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
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kest-service.XXXXXX";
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
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A TCP port on 127.0.0.1 that is free now.
inline int FreeTcpPort()
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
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

// A child process; its standard output and error (merged) read by lines.
class Process {
public:
    explicit Process(std::vector<std::string> args, std::vector<std::string> extraEnv = {})
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
            readEnd = fds[0];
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

    // Sends the signal and waits for the exit; the exit status (128 + signal
    // when it was killed), -1 when it had gone already. With `again`, the
    // signal is sent again every 200 ms (for a program that may miss one
    // that comes early).
    int Stop(int signal, double seconds = 10, bool again = false)
    {
        if (pid <= 0)
            return -1;
        ::kill(pid, signal);
        auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        auto resend = Clock::now() + std::chrono::milliseconds(200);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            if (again && Clock::now() > resend) {
                ::kill(pid, signal);
                resend = Clock::now() + std::chrono::milliseconds(200);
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
        auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        for (;;) {
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                log += line + "\n";
                if (line.find(text) != std::string::npos) {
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

    // What it printed, read until it ends or `seconds` pass.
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
};

// Runs a program to its end (at most `seconds`); its output and status.
struct RunResult {
    int status = -1;
    std::string output;
};

inline RunResult Run(std::vector<std::string> args, double seconds = 60)
{
    Process p(std::move(args));
    RunResult r;
    r.output = p.Output(seconds);
    r.status = p.Stop(0, seconds);
    return r;
}

inline bool HaveProgram(const std::string& name)
{
    return Run({"sh", "-c", "command -v " + name + " >/dev/null"}, 10).status == 0;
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

// The service's log lines as a test reads them.
class LogLines {
public:
    kest_service::Log log{[this](const std::string& line) {
                              std::lock_guard<std::mutex> lock(mutex);
                              lines.push_back(line);
                          },
                          kest_service::LogLevel::kDebug};

    std::string All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all;
    }
    // The lines with this message, oldest first.
    std::vector<kest_service::Json> With(const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<kest_service::Json> found;
        for (const std::string& l : lines) {
            kest_service::Json line = kest_service::Json::parse(l);
            if (line["msg"] == message)
                found.push_back(line);
        }
        return found;
    }
    size_t Count(const std::string& message) { return With(message).size(); }
    kest_service::Json Last(const std::string& message)
    {
        std::vector<kest_service::Json> found = With(message);
        return found.empty() ? kest_service::Json(nullptr) : found.back();
    }
    bool WaitFor(const std::string& message, double seconds)
    {
        return WaitUntil([&] { return Count(message) > 0; }, seconds);
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A Mosquitto broker on 127.0.0.1 with its own configuration: no anonymous
// clients, one user from a password file; TLS when given a certificate.
class Broker {
public:
    static constexpr const char* kUser = "kest";
    static constexpr const char* kPassword = "pa$$ w0rd;`x`";

    struct Tls {
        std::string caFile, certFile, keyFile;
    };

    explicit Broker(const std::string& folder, Tls tls = {}) : folder(folder), tls(std::move(tls))
    {
        port = FreeTcpPort();
        RunResult made =
            Run({"mosquitto_passwd", "-b", "-c", folder + "/passwd", kUser, kPassword});
        passwordFileMade = made.status == 0;
        std::string auth = "allow_anonymous false\npassword_file " + folder + "/passwd\n";
        // Its log is read only when a test fails: a few lines a connection,
        // so that the pipe it writes to never fills.
        std::string conf = "per_listener_settings true\npersistence false\n"
                           "log_type error\nlog_type warning\nlog_type notice\n"
                           "log_type information\n"
                           "listener " +
                           std::to_string(port) + " 127.0.0.1\n" + auth;
        if (!this->tls.certFile.empty()) {
            tlsPort = FreeTcpPort();
            conf += "listener " + std::to_string(tlsPort) + " 127.0.0.1\n" + auth + "cafile " +
                    this->tls.caFile + "\ncertfile " + this->tls.certFile + "\nkeyfile " +
                    this->tls.keyFile + "\n";
        }
        // As root it would change to the user "mosquitto", which cannot read
        // the test's files.
        if (::geteuid() == 0)
            conf += "user root\n";
        WriteFile(folder + "/mosquitto.conf", conf);
    }

    bool Start()
    {
        process = std::make_unique<Process>(
            std::vector<std::string>{"mosquitto", "-c", folder + "/mosquitto.conf"});
        return passwordFileMade && process->Running() && process->WaitForLine(" running", 20);
    }
    // Mosquitto sets its running flag after it says "running", so that a
    // SIGTERM that comes at once may be lost: it is sent until it ends.
    int Stop() { return process ? process->Stop(SIGTERM, 10, true) : -1; }
    std::string Log() { return process ? process->Output(0.1) : ""; }

    int port = -1;    // plain MQTT
    int tlsPort = -1; // MQTT over TLS, when given a certificate

private:
    std::string folder;
    Tls tls;
    bool passwordFileMade = false;
    std::unique_ptr<Process> process;
};

// A client of the broker that subscribes to "#" and keeps every message,
// retained ones marked.
class Subscriber {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained;
        Clock::time_point received;
    };

    Subscriber(int port, const std::string& pattern = "#")
    {
        mosquitto_lib_init();
        client = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(client, Broker::kUser, Broker::kPassword);
        mosquitto_connect_callback_set(client, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, s->pattern.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(client, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->subscribed = true;
        });
        mosquitto_message_callback_set(client, [](mosquitto*, void* self,
                                                  const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->messages.push_back(
                {m->topic, std::string(static_cast<const char*>(m->payload), size_t(m->payloadlen)),
                 m->retain, Clock::now()});
        });
        this->pattern = pattern;
        mosquitto_connect(client, "127.0.0.1", port, 30);
        mosquitto_loop_start(client);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        mosquitto_destroy(client);
    }

    bool WaitSubscribed(double seconds)
    {
        return WaitUntil(
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                return subscribed;
            },
            seconds);
    }

    void Publish(const std::string& topic, const std::string& payload, bool retain = false)
    {
        mosquitto_publish(client, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1,
                          retain);
    }

    std::vector<Message> Messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    // Waits for a message on topic with payload (any payload when empty).
    bool WaitFor(const std::string& topic, const std::string& payload, double seconds,
                 Message* found = nullptr)
    {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                for (const Message& m : messages)
                    if (m.topic == topic && (payload.empty() || m.payload == payload)) {
                        if (found)
                            *found = m;
                        return true;
                    }
                return false;
            },
            seconds);
    }

    // Messages on topic, in order.
    std::vector<Message> On(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Message> on;
        for (const Message& m : messages)
            if (m.topic == topic)
                on.push_back(m);
        return on;
    }

private:
    mosquitto* client = nullptr;
    std::string pattern;
    std::mutex mutex;
    bool subscribed = false;
    std::vector<Message> messages;
};

} // namespace service_test

#endif
