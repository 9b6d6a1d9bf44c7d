/*
 * Posts each event as JSON through one libcurl handle, which the constructor sets up and the
 * worker thread then reuses. Deliver builds the body once and calls Send until the answer is final
 * or the attempts run out, with a Pause between attempts. A stop reaches both places: Pause
 * returns false, and the progress callback aborts a running transfer.
 */
#include "webhook_sink.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace kest_service {
namespace {

// Each webhook's constructor comes through here, but libcurl's global set-up must run only once,
// before the first handle is made.
void InitialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Claims every byte as consumed: a smaller count would make libcurl fail the transfer, and with no
// callback it would write the body to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*)
{
    return size * count;
}

bool Retryable(long status)
{
    return status >= 500 || status == 408 || status == 429;
}

// A part the URL lacks, such as a port, comes back as an empty string. The text belongs to
// libcurl, so it is copied before curl_free.
std::string UrlPart(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text)
        return "";
    std::string value(text);
    curl_free(text);
    return value;
}

} // namespace

// Builds the result from chosen parts instead of cutting the rest out. A URL with a password, port
// 8443, path /hook and a query keeps its scheme, host, :8443 and /hook. One that does not parse is
// not echoed at all.
std::string LoggableUrl(const std::string& url)
{
    CURLU* parsed = curl_url();
    if (!parsed)
        return "(url)";
    std::string shown = "(unreadable url)";
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        std::string port = UrlPart(parsed, CURLUPART_PORT);
        shown = UrlPart(parsed, CURLUPART_SCHEME) + "://" + UrlPart(parsed, CURLUPART_HOST) +
                (port.empty() ? "" : ":" + port) + UrlPart(parsed, CURLUPART_PATH);
    }
    curl_url_cleanup(parsed);
    return shown;
}

WebhookSink::WebhookSink(const WebhookConfig& config, Log& log)
    : QueuedSink(config.name, config.queue, log), config(config), target(LoggableUrl(config.url))
{
    InitialiseCurlOnce();
    CURL* handle = curl_easy_init();
    curl = handle;
    if (!handle)
        return;
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    // A header name with no value removes that header: otherwise libcurl may send it with a larger
    // body and wait for the server's go-ahead.
    list = curl_slist_append(list, "Expect:");
    if (!config.token.Empty())
        list = curl_slist_append(list, ("Authorization: Bearer " + config.token.Reveal()).c_str());
    // The handle refers to this list without copying it, so the list must live until the handle is
    // cleaned up.
    headers = list;
    long timeoutMs = long(config.timeoutSeconds * 1000);
    curl_easy_setopt(handle, CURLOPT_URL, config.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "kest-motion/" KEST_SERVICE_VERSION);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so a 302 reaches Send as the final status and refuses the event.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, DiscardBody);
    // libcurl calls the progress function only while NOPROGRESS is 0.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &WebhookSink::Progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
}

WebhookSink::~WebhookSink()
{
    // The worker uses the handle and the headers, so it must be joined before they are freed. The
    // base destructor also terminates the program if the thread is still joinable.
    Stop(std::chrono::milliseconds(0));
    curl_easy_cleanup(static_cast<CURL*>(curl));
    curl_slist_free_all(static_cast<curl_slist*>(headers));
}

int WebhookSink::Progress(void* self, long long, long long, long long, long long)
{
    // A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which Send
    // reports as kCancelled.
    return static_cast<WebhookSink*>(self)->Cancelled() ? 1 : 0;
}

WebhookSink::Attempt WebhookSink::Send(const std::string& body, std::string& why)
{
    CURL* handle = static_cast<CURL*>(curl);
    if (!handle) {
        why = "libcurl could not start";
        return Attempt::kRetry;
    }
    // libcurl keeps only the pointer, so body must outlive the transfer; Deliver holds it across
    // all attempts.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    CURLcode rc = curl_easy_perform(handle);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return Attempt::kCancelled;
    if (rc != CURLE_OK) {
        why = curl_easy_strerror(rc);
        return Attempt::kRetry;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status < 300)
        return Attempt::kDelivered;
    why = "HTTP status " + std::to_string(status);
    return Retryable(status) ? Attempt::kRetry : Attempt::kRefused;
}

QueuedSink::Outcome WebhookSink::Deliver(const Event& event)
{
    // Invalid UTF-8 in an event's text becomes a replacement character; the default handler would
    // throw on the worker thread.
    std::string body = EventJson(event).dump(-1, ' ', false, Json::error_handler_t::replace);
    uint32_t attempts = config.retries + 1;
    double delay = config.retryDelaySeconds;
    for (uint32_t attempt = 1;; ++attempt) {
        std::string why;
        Attempt result = Send(body, why);
        if (result == Attempt::kDelivered) {
            if (attempt > 1)
                log.Info("webhook delivered after retries",
                         {{"webhook", Name()}, {"target", target}, {"attempts", attempt}});
            return Outcome::kDelivered;
        }
        if (result == Attempt::kCancelled)
            return Outcome::kCancelled;
        Json fields = {{"webhook", Name()},
                       {"target", target},
                       {"event", EventKindName(event.kind)},
                       {"camera", event.camera},
                       {"attempt", attempt},
                       {"attempts", attempts},
                       {"error", why}};
        if (result == Attempt::kRefused) {
            log.Error("webhook refused an event", fields);
            return Outcome::kFailed;
        }
        if (attempt >= attempts) {
            log.Error("webhook gave up on an event", fields);
            return Outcome::kFailed;
        }
        log.Warning("webhook attempt failed", fields);
        CountRetry();
        if (!Pause(std::chrono::milliseconds(int64_t(delay * 1000))))
            return Outcome::kCancelled;
        // A configured delay of 5 seconds gives waits of 5, 10, 20, 40, 60 and 60. The cap does
        // not apply to the first wait.
        delay = std::min(delay * 2, 60.0);
    }
}

} // namespace kest_service
