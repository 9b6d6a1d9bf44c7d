// A webhook: a JSON POST per event (EventJson) with libcurl, each attempt
// within the configured time, retried after a delay that doubles, then
// given up and counted. Retried: no connection, no answer in time, 5xx, 408,
// 429; any other answer outside 2xx refuses the event at once. Logs name the
// webhook and its scheme, host and path only: user names, passwords and
// queries in its URL, and its token, are never logged.
#ifndef KEST_SERVICE_WEBHOOK_SINK_H
#define KEST_SERVICE_WEBHOOK_SINK_H

#include <string>

#include "config.h"
#include "sink.h"

namespace kest_service {

class WebhookSink final : public QueuedSink {
public:
    WebhookSink(const WebhookConfig& config, Log& log);
    ~WebhookSink() override;
    WebhookSink(const WebhookSink&) = delete;
    WebhookSink& operator=(const WebhookSink&) = delete;

    const char* Kind() const override { return "webhook"; }

private:
    enum class Attempt { kDelivered, kRetry, kRefused, kCancelled };

    Outcome Deliver(const Event& event) override;
    Attempt Send(const std::string& body, std::string& why);
    static int Progress(void* self, long long, long long, long long, long long);

    WebhookConfig config;
    std::string target; // the URL as logs show it
    void* curl = nullptr;
    void* headers = nullptr;
};

// A URL as a log may show it: scheme, host, port and path; no user name,
// password, query or fragment.
std::string LoggableUrl(const std::string& url);

} // namespace kest_service

#endif
