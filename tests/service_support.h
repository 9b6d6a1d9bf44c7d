// What the service's tests share: the hosts' test support (temporary
// folders, child processes read under bounded waits, free ports on
// 127.0.0.1), a real Mosquitto broker of the test's own (a config with a
// password file), and an MQTT subscriber that records what it receives.
#ifndef KEST_TESTS_SERVICE_SUPPORT_H
#define KEST_TESTS_SERVICE_SUPPORT_H

#include <mosquitto.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "test_process.h"

namespace service_test {

using test_support::Clock;
using test_support::FreeTcpPort;
using test_support::FreeUdpPort;
using test_support::Process;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WaitUntil;
using test_support::WriteFile;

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
        int64_t receivedUnixMicros; // the wall clock then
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
                 m->retain, Clock::now(), kest_tool::UnixMicrosNow()});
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
