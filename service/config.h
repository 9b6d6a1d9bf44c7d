// The service's configuration: one TOML file (read with toml++) that names
// the cameras, their regions, what happens on motion (MQTT, webhooks,
// commands), the clips and the disk they may use. Only the service's own keys
// are checked here; a region stays the text of kest-motion's --region option,
// for the region parser that owns that syntax.
//
// Every mistake is refused with one message that starts with "FILE:LINE:COLUMN: "
// and names the table, the key and its rule. A misspelt key is a mistake too,
// so that a setting never silently keeps its default. Secrets are read from a
// file or the environment, never from the configuration itself, and no
// message ever quotes one.
#ifndef KEST_SERVICE_CONFIG_H
#define KEST_SERVICE_CONFIG_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kest_service {

// A password or token. It converts to nothing: it cannot be printed, logged
// or put into JSON by mistake; Reveal() hands it to the library that needs it.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value(std::move(value)) {}
    bool Empty() const { return value.empty(); }
    const std::string& Reveal() const { return value; }

private:
    std::string value;
};

struct Location {
    uint32_t line = 0;
    uint32_t column = 0;
};

enum class LogLevel { kDebug, kInfo, kWarning, kError };

enum class InputKind { kUrl, kFile, kDevice };
enum class ClipFormat { kMp4, kMatroska };
enum class SnapshotFormat { kNone, kJpeg, kPng };

// Which events an action takes.
struct ActionFilter {
    std::vector<std::string> cameras; // empty: every camera
    std::vector<std::string> regions; // region names; empty: every region
    bool onStart = true;
    bool onEnd = true;
    bool onClip = false;
    bool onCamera = false; // a camera's input lost or restored
};

struct TlsConfig {
    bool enabled = false;
    std::string caFile; // empty: the system's trust store (caDir)
    std::string caDir;
    std::string certFile; // a client certificate, with keyFile
    std::string keyFile;
    bool verifyHost = true; // the broker's name must match its certificate
};

struct MqttConfig {
    bool enabled = false;
    std::string host = "127.0.0.1";
    uint16_t port = 1883; // 8883 with TLS unless given
    std::string clientId = "kest-motion";
    std::string username;
    Secret password;
    TlsConfig tls;
    std::string topicPrefix = "kestmotion";
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    int qos = 1;
    uint32_t keepaliveSeconds = 30;
    uint32_t queue = 256;
    double reconnectMinSeconds = 1;
    double reconnectMaxSeconds = 60;
    double connectTimeoutSeconds = 10;
    Location location;
};

struct WebhookConfig {
    std::string name;
    std::string url;
    Secret token; // sent as "Authorization: Bearer <token>" when set
    double timeoutSeconds = 5;
    uint32_t retries = 3;
    double retryDelaySeconds = 1; // doubled after each failed attempt
    uint32_t queue = 64;
    ActionFilter filter;
    Location location;
};

struct CommandConfig {
    std::string name;
    std::vector<std::string> argv;                  // argv[0] is an absolute path
    std::map<std::string, std::string> environment; // added to the event's variables
    double timeoutSeconds = 10;
    uint32_t queue = 16;
    ActionFilter filter;
    Location location;
};

struct ClipConfig {
    bool enabled = true;
    std::string dir = "/var/lib/kest-motion/clips"; // each camera records into dir/<camera>
    double preSeconds = 5;
    double postSeconds = 5;
    double maxSeconds = 300;
    ClipFormat format = ClipFormat::kMp4;
    SnapshotFormat snapshot = SnapshotFormat::kJpeg;
};

struct RetentionConfig {
    uint64_t maxBytes = 0;              // per camera; 0: no cap
    uint64_t minFreeBytes = 1ull << 30; // of the clips' file system
};

// The name of a camera's one region when it gives none, and of its n-th
// region without a name: "region<n>".
const char* const kDefaultRegionName = "region1";

struct RegionConfig {
    std::string name;
    std::string spec; // kest-motion's --region syntax, unparsed; empty: the default region
    Location location;
};

struct CameraConfig {
    std::string name;
    InputKind kind = InputKind::kUrl;
    std::string input;  // the URL, path or device
    std::string format; // an input format ("v4l2" for a device unless given); empty: probe
    std::vector<std::pair<std::string, std::string>> inputOptions;
    std::vector<RegionConfig> regions; // empty: one default region
    ClipConfig clips;                  // the [clips] table with this camera's changes
    RetentionConfig retention;
    double stallSeconds = 5; // a live input silent this long is lost, and opened again
    bool wallClock = false;  // frame times from their arrival, not the stream's time stamps
    Location location;
};

// The web page ([web]): served only when the table is there.
struct WebConfig {
    bool enabled = false;
    std::string listen = "127.0.0.1:8080"; // ADDRESS:PORT, or a port alone (on 127.0.0.1)
    // The argon2id hash of the page's secret, in this file's first line
    // (kest-motion --hash-password); empty: no secret, which only a
    // loopback address allows.
    std::string secretHashFile;
    std::string mapsDir; // where the page saves a region's map; empty: nowhere
    Location location;
};

struct ServiceConfig {
    std::string path; // the file it was read from, for messages
    LogLevel logLevel = LogLevel::kInfo;
    WebConfig web;
    MqttConfig mqtt;
    std::vector<WebhookConfig> webhooks;
    std::vector<CommandConfig> commands;
    ClipConfig clips;
    RetentionConfig retention;
    std::vector<CameraConfig> cameras;
};

// Reads and checks the file. On failure error holds one line that starts
// with the place of the mistake ("service.toml:12:5: ...").
bool LoadConfig(const std::string& path, ServiceConfig& config, std::string& error);
// The same for text in memory; sourceName stands for the file in messages and
// relative paths (of secrets) are taken from the current folder.
bool ParseConfig(const std::string& text, const std::string& sourceName, ServiceConfig& config,
                 std::string& error);

// "FILE:LINE:COLUMN", for messages about a setting found later (a region
// whose --region text another parser refuses).
std::string PlaceOf(const ServiceConfig& config, const Location& location);

// Whether two settings are the same, their places in the file aside: what a
// reload compares to leave a camera or an action running.
bool SameSettings(const CameraConfig& a, const CameraConfig& b);
bool SameSettings(const MqttConfig& a, const MqttConfig& b);
bool SameSettings(const WebhookConfig& a, const WebhookConfig& b);
bool SameSettings(const CommandConfig& a, const CommandConfig& b);
bool SameSettings(const WebConfig& a, const WebConfig& b);

// "12G", "500M", "64K", "1.5T" (powers of 1024) or plain digits, in bytes.
bool ParseByteSize(const std::string& text, uint64_t& bytes);

// What may name a camera, a region or an action: 1 to 64 of A-Z a-z 0-9 _ -,
// so that it is safe in an MQTT topic, a file name and an environment value.
bool IsPlainName(const std::string& name);

const char* LogLevelName(LogLevel level);

} // namespace kest_service

#endif
