/*
 * Turns a TOML text into a ServiceConfig, or into one error message with its line and column.
 * LoadConfig and ParseConfig both go through Parse, which calls ReadService; that hands each table
 * to a reader of its own, which takes the keys through a Table with their types, ranges and
 * defaults checked. The first mistake throws a ConfigError, which Parse catches. The order in
 * ReadService matters, since cameras inherit the clip and retention defaults and action filters
 * are checked against the cameras. The SameSettings functions compare two configurations part by
 * part, leaving out where in the text they stood.
 */
#include "config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

namespace kest_service {
namespace {

// Thrown by the readers and caught in Parse, which puts the source name and the place before the
// message, so it does not leave this code.
struct ConfigError {
    Location at;
    std::string message;
};

Location LocationOf(const toml::source_region& region)
{
    return {region.begin.line, region.begin.column};
}

// Being noreturn lets the callers go on as if the check had passed, for instance dereferencing
// as_string() after a type test, without an else branch.
[[noreturn]] void Fail(const toml::node& at, const std::string& message)
{
    throw ConfigError{LocationOf(at.source()), message};
}

// The phrases carry their article because they complete messages such as "must be a string, not an
// integer".
const char* TypeName(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a number";
    case toml::node_type::boolean:
        return "true or false";
    default:
        return "a date or time";
    }
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string FormatNumber(double value)
{
    std::ostringstream s;
    s << value;
    return s.str();
}

// One table of the file: its keys are read through it, and whatever was not
// read is an unknown key.
class Table {
public:
    // Keeps a reference to the parsed table and no copy, so the TOML tree has to outlive it; Parse
    // holds the root until ReadService has returned.
    Table(const toml::table& table, std::string what) : table(table), what(std::move(what)) {}

    const std::string& What() const { return what; }
    Location Where() const { return LocationOf(table.source()); }

    // Notes the key as known even when the table does not have it. That is how RefuseUnknown can
    // list optional keys, and why a key read in some other way has to be looked up here as well.
    const toml::node* Find(const char* key)
    {
        known.insert(key);
        return table.get(key);
    }
    bool Has(const char* key) { return Find(key) != nullptr; }

    [[noreturn]] void FailAt(const toml::node& node, const char* key, const std::string& rule) const
    {
        Fail(node, what + ": '" + key + "' " + rule);
    }
    [[noreturn]] void FailHere(const std::string& message) const
    {
        Fail(table, what + ": " + message);
    }

    std::string String(const char* key, const std::string& fallback)
    {
        const toml::node* node = Find(key);
        if (!node)
            return fallback;
        if (!node->is_string())
            FailAt(*node, key, std::string("must be a string, not ") + TypeName(*node));
        return node->as_string()->get();
    }

    // Tells a missing key from an empty value, so that the message points at the table in the
    // first case and at the value in the second.
    std::string RequiredString(const char* key)
    {
        if (!Has(key))
            FailHere(std::string("'") + key + "' is missing");
        std::string value = String(key, "");
        if (value.empty())
            FailAt(*Find(key), key, "must not be empty");
        return value;
    }

    bool Bool(const char* key, bool fallback)
    {
        const toml::node* node = Find(key);
        if (!node)
            return fallback;
        if (!node->is_boolean())
            FailAt(*node, key, std::string("must be true or false, not ") + TypeName(*node));
        return node->as_boolean()->get();
    }

    // Takes whole and fractional numbers alike, so 5 and 5.0 are the same. The fallback is
    // returned as it is, without the range check.
    double Seconds(const char* key, double fallback, double low, double high)
    {
        const toml::node* node = Find(key);
        if (!node)
            return fallback;
        double value = 0;
        if (node->is_integer())
            value = double(node->as_integer()->get());
        else if (node->is_floating_point())
            value = node->as_floating_point()->get();
        else
            FailAt(*node, key, std::string("must be a number of seconds, not ") + TypeName(*node));
        // Written as a negated "inside" test because TOML has nan: both comparisons are false for
        // it, so it is refused, where "below low or above high" would let it through.
        if (!(value >= low && value <= high))
            FailAt(*node, key,
                   "must be from " + FormatNumber(low) + " to " + FormatNumber(high) +
                       " seconds (got " + FormatNumber(value) + ")");
        return value;
    }

    int64_t Integer(const char* key, int64_t fallback, int64_t low, int64_t high)
    {
        const toml::node* node = Find(key);
        if (!node)
            return fallback;
        if (!node->is_integer())
            FailAt(*node, key, std::string("must be an integer, not ") + TypeName(*node));
        int64_t value = node->as_integer()->get();
        if (value < low || value > high)
            FailAt(*node, key,
                   "must be from " + std::to_string(low) + " to " + std::to_string(high) +
                       " (got " + std::to_string(value) + ")");
        return value;
    }

    // One of a few names, each standing for a value.
    template <typename T>
    T Choice(const char* key, T fallback, const std::vector<std::pair<std::string, T>>& names)
    {
        const toml::node* node = Find(key);
        if (!node)
            return fallback;
        // String refuses a value of another type, so from here on there is a text to compare.
        std::string value = String(key, "");
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].first == value)
                return names[i].second;
            // Builds the list for the message while searching. For three names the separators are
            // nothing, then a comma, then "or": "jpeg", "png" or "none".
            list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + Quoted(names[i].first);
        }
        FailAt(*node, key, "must be " + list + " (got " + Quoted(value) + ")");
    }

    uint64_t Bytes(const char* key, uint64_t fallback)
    {
        const toml::node* node = Find(key);
        if (!node)
            return fallback;
        // A negative integer fails this test and, not being a string, the next one too, and so
        // ends at the message below.
        if (node->is_integer() && node->as_integer()->get() >= 0)
            return uint64_t(node->as_integer()->get());
        uint64_t bytes = 0;
        if (node->is_string() && ParseByteSize(node->as_string()->get(), bytes))
            return bytes;
        FailAt(*node, key,
               "must be a size: bytes, or a number with K, M, G or T (powers of 1024), as \"20G\"");
    }

    // A missing key and an empty array both give an empty list; a caller that has to tell them
    // apart asks Has first, as ReadCommand does for argv.
    std::vector<std::string> Strings(const char* key)
    {
        std::vector<std::string> values;
        const toml::node* node = Find(key);
        if (!node)
            return values;
        const toml::array* array = node->as_array();
        if (!array)
            FailAt(*node, key, std::string("must be an array of strings, not ") + TypeName(*node));
        for (const toml::node& item : *array) {
            if (!item.is_string())
                FailAt(item, key, std::string("must hold strings only, not ") + TypeName(item));
            values.push_back(item.as_string()->get());
        }
        return values;
    }

    const toml::table* SubTable(const char* key)
    {
        const toml::node* node = Find(key);
        if (!node)
            return nullptr;
        if (!node->is_table())
            FailAt(*node, key, std::string("must be a table, not ") + TypeName(*node));
        return node->as_table();
    }

    // An array of tables ([[key]] ...), or nothing.
    std::vector<const toml::table*> Tables(const char* key)
    {
        std::vector<const toml::table*> tables;
        const toml::node* node = Find(key);
        if (!node)
            return tables;
        // A table written with single brackets, as [camera], is no array, hence the hint about the
        // double ones.
        const toml::array* array = node->as_array();
        if (!array)
            FailAt(*node, key, "must be written [[" + std::string(key) + "]]");
        for (const toml::node& item : *array) {
            if (!item.is_table())
                FailAt(item, key, std::string("must hold tables only, not ") + TypeName(item));
            tables.push_back(item.as_table());
        }
        return tables;
    }

    // A key that was never asked for is a mistake (most often a misspelling).
    void RefuseUnknown() const
    {
        // Has to run after the last read of the table, since a key not yet asked for would be
        // taken for a mistake. The set is sorted, so the message lists the known keys
        // alphabetically.
        for (auto&& [key, node] : table) {
            if (known.count(std::string(key.str())))
                continue;
            std::string list;
            for (const std::string& k : known)
                list += (list.empty() ? "" : ", ") + k;
            throw ConfigError{LocationOf(key.source()), what + ": unknown key '" +
                                                            std::string(key.str()) +
                                                            "' (known: " + list + ")"};
        }
    }

private:
    const toml::table& table;
    std::string what;
    std::set<std::string> known;
};

// Takes off line ends only, as an editor leaves them at the end of a file. Spaces stay, since they
// may belong to the secret: "abc \r\n" becomes "abc ".
std::string Trimmed(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    return text.substr(0, end);
}

// Compares with the ASCII ranges and not with isdigit, so that the locale has no say in what a
// name may hold.
bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsAsciiAlnum(char c)
{
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first character may not be a digit: "_A1" passes, "1A" and the empty name do not.
bool IsEnvironmentName(const std::string& name)
{
    if (name.empty() || IsAsciiDigit(name[0]))
        return false;
    for (char c : name)
        if (!(IsAsciiAlnum(c) || c == '_'))
            return false;
    return true;
}

// Where the file's relative paths start.
struct Context {
    std::filesystem::path folder;
};

// An absolute path is returned unchanged. With the folder "/etc/app", "../tls/ca.pem" becomes
// "/etc/tls/ca.pem"; this works on the text alone, so symbolic links are not followed and the file
// need not exist.
std::string Resolved(const Context& context, const std::string& path)
{
    std::filesystem::path p(path);
    return p.is_absolute() ? path : (context.folder / p).lexically_normal().string();
}

const size_t kLongestSecret = 4096;

// A secret named by <prefix>_file or <prefix>_env; <prefix> itself is refused,
// so that the configuration (often readable by all) never holds one.
Secret ReadSecret(Table& table, const Context& context, const std::string& prefix)
{
    // Returns an empty Secret when neither key is given, which leaves it to the caller whether one
    // is needed. The messages name the file or the variable, never the value.
    std::string fileKey = prefix + "_file";
    std::string envKey = prefix + "_env";
    if (const toml::node* inline_value = table.Find(prefix.c_str()))
        table.FailAt(*inline_value, prefix.c_str(),
                     "is not written in the configuration: name a file that holds it with '" +
                         fileKey + "', or an environment variable with '" + envKey + "'");
    // Both keys are looked up before either is used, so that both count as known and giving the
    // two together is noticed.
    const toml::node* fileNode = table.Find(fileKey.c_str());
    const toml::node* envNode = table.Find(envKey.c_str());
    if (fileNode && envNode)
        table.FailAt(*envNode, envKey.c_str(), "and '" + fileKey + "' exclude each other");
    if (fileNode) {
        std::string path = Resolved(context, table.String(fileKey.c_str(), ""));
        std::ifstream in(path, std::ios::binary);
        if (!in)
            table.FailAt(*fileNode, fileKey.c_str(),
                         "names '" + path + "', which cannot be read: " + std::strerror(errno));
        // One byte more than allowed is asked for, so that a longer file shows itself without
        // being read whole. The limit holds before trimming: 4096 characters and a line end are
        // 4097 bytes and are refused.
        std::string text(kLongestSecret + 1, '\0');
        in.read(&text[0], std::streamsize(text.size()));
        // A short file sets the stream's fail state, but gcount still tells how many bytes
        // arrived, and the rest of the buffer is cut off.
        text.resize(size_t(in.gcount()));
        if (text.size() > kLongestSecret)
            table.FailAt(*fileNode, fileKey.c_str(),
                         "names '" + path + "', which is longer than " +
                             std::to_string(kLongestSecret) + " bytes");
        std::string value = Trimmed(text);
        if (value.empty())
            table.FailAt(*fileNode, fileKey.c_str(), "names '" + path + "', which is empty");
        return Secret(value);
    }
    if (envNode) {
        std::string name = table.String(envKey.c_str(), "");
        if (!IsEnvironmentName(name))
            table.FailAt(*envNode, envKey.c_str(), "must be an environment variable's name");
        const char* value = std::getenv(name.c_str());
        // A variable that is set but empty counts as not set, as an empty file is refused above.
        if (!value || !*value)
            table.FailAt(*envNode, envKey.c_str(),
                         "names the environment variable " + name + ", which is not set");
        return Secret(value);
    }
    return Secret();
}

// The failure points at the key's node, so the key has to be in the table whenever the name is
// bad. A default handed in here therefore has to be a plain name itself, as "region1" is.
void RequireName(Table& table, const char* key, const std::string& name)
{
    if (!IsPlainName(name))
        table.FailAt(*table.Find(key), key,
                     "must be 1 to 64 letters, digits, '_' or '-' (got '" + name + "')");
}

// A topic level or prefix: no wildcards, no empty levels.
void RequireTopic(Table& table, const char* key, const std::string& topic)
{
    // The tests for a slash at either end and for "//" find the empty levels: "/a", "a/" and
    // "a//b" each have one. '+' and '#' are wildcards in MQTT and not allowed in a topic that is
    // published to.
    bool ok = !topic.empty() && topic.front() != '/' && topic.back() != '/' &&
              topic.find("//") == std::string::npos &&
              topic.find_first_of("+#") == std::string::npos;
    if (!ok)
        table.FailAt(*table.Find(key), key,
                     "must be a topic without '+', '#' or empty levels (got '" + topic + "')");
}

void RequireReadable(Table& table, const char* key, const std::string& path)
{
    // Opened just to find a wrong path or missing rights while the configuration is read, when the
    // message can still name the line; nothing is read from it.
    std::ifstream in(path);
    if (!in)
        table.FailAt(*table.Find(key), key,
                     "names '" + path + "', which cannot be read: " + std::strerror(errno));
}

// The clips argument comes in holding the defaults and is a copy, so a key that is not given keeps
// its inherited value and the caller's defaults stay as they were. This serves both the [clips]
// table and a camera's own.
ClipConfig ReadClips(Table& table, const Context& context, ClipConfig clips)
{
    clips.enabled = table.Bool("enabled", clips.enabled);
    // Asked first because RequiredString would refuse a missing key, while here a missing one
    // keeps the inherited folder and just an empty one is an error.
    if (table.Has("dir"))
        clips.dir = Resolved(context, table.RequiredString("dir"));
    clips.preSeconds = table.Seconds("pre", clips.preSeconds, 0, 60);
    clips.postSeconds = table.Seconds("post", clips.postSeconds, 0, 600);
    clips.maxSeconds = table.Seconds("max", clips.maxSeconds, 1, 3600);
    clips.format = table.Choice<ClipFormat>(
        "format", clips.format, {{"mp4", ClipFormat::kMp4}, {"mkv", ClipFormat::kMatroska}});
    clips.snapshot = table.Choice<SnapshotFormat>("snapshot", clips.snapshot,
                                                  {{"jpeg", SnapshotFormat::kJpeg},
                                                   {"png", SnapshotFormat::kPng},
                                                   {"none", SnapshotFormat::kNone}});
    table.RefuseUnknown();
    return clips;
}

RetentionConfig ReadRetention(Table& table, RetentionConfig retention)
{
    retention.maxBytes = table.Bytes("max_size", retention.maxBytes);
    retention.minFreeBytes = table.Bytes("min_free", retention.minFreeBytes);
    table.RefuseUnknown();
    return retention;
}

// A region is either a plain string, taken as the spec, or a table with a name and a spec. Without
// a name it is called by its place counted from 1, so index 0 gives "region1". The spec itself is
// not checked here.
RegionConfig ReadRegion(const toml::node& node, size_t index, const std::string& camera)
{
    RegionConfig region;
    region.location = LocationOf(node.source());
    std::string fallbackName = "region" + std::to_string(index + 1);
    if (node.is_string()) {
        region.name = fallbackName;
        region.spec = node.as_string()->get();
        return region;
    }
    if (!node.is_table())
        Fail(node, "camera '" + camera + "': a region must be a table { name = ..., spec = ... } " +
                       "or a --region string, not " + TypeName(node));
    Table table(*node.as_table(), "camera '" + camera + "' region " + std::to_string(index + 1));
    region.name = table.String("name", fallbackName);
    RequireName(table, "name", region.name);
    region.spec = table.String("spec", "");
    table.RefuseUnknown();
    return region;
}

// Needs exactly one of the three keys. The loop goes over all three even after a match, so that a
// second one is found and reported along with the first.
void ReadInput(Table& table, CameraConfig& camera)
{
    // The two arrays run in parallel: the key at an index belongs to the kind at the same index,
    // so they have to be changed together.
    const char* keys[] = {"url", "file", "device"};
    const InputKind kinds[] = {InputKind::kUrl, InputKind::kFile, InputKind::kDevice};
    const char* given = nullptr;
    for (size_t i = 0; i < 3; ++i) {
        if (!table.Has(keys[i]))
            continue;
        if (given)
            table.FailAt(*table.Find(keys[i]), keys[i],
                         std::string("and '") + given + "' exclude each other: one input a camera");
        given = keys[i];
        camera.kind = kinds[i];
        camera.input = table.RequiredString(keys[i]);
    }
    if (!given)
        table.FailHere("needs its input: 'url', 'file' or 'device'");
    // Reads the kind set in the loop above, so it has to come after it: a device defaults to
    // "v4l2", the other two to an empty format.
    camera.format = table.String("format", camera.kind == InputKind::kDevice ? "v4l2" : "");
    if (const toml::table* options = table.SubTable("input_options")) {
        // The option names are free, so they are walked directly instead of through a Table, and
        // no unknown key is refused among them.
        for (auto&& [key, value] : *options) {
            if (!value.is_string())
                Fail(value, table.What() + ": input option '" + std::string(key.str()) +
                                "' must be a string, not " + TypeName(value));
            camera.inputOptions.emplace_back(std::string(key.str()), value.as_string()->get());
        }
    }
}

CameraConfig ReadCamera(const toml::table& node, const Context& context, const ServiceConfig& base)
{
    CameraConfig camera;
    camera.location = LocationOf(node.source());
    // The first view serves to read the name; from then on a second view of the same table puts
    // that name into the messages.
    Table table(node, "[[camera]]");
    camera.name = table.RequiredString("name");
    RequireName(table, "name", camera.name);
    Table named(node, "camera '" + camera.name + "'");
    // Each Table keeps its own set of known keys, so the name has to be looked up again here or
    // RefuseUnknown would reject it.
    named.Find("name");
    ReadInput(named, camera);

    if (const toml::node* regions = named.Find("region")) {
        const toml::array* array = regions->as_array();
        if (!array)
            named.FailAt(*regions, "region",
                         "must be an array of regions: [[camera.region]] tables or strings");
        std::set<std::string> names;
        for (size_t i = 0; i < array->size(); ++i) {
            RegionConfig region = ReadRegion(*array->get(i), i, camera.name);
            // Also catches a clash with a generated name: a first region named "region2" followed
            // by an unnamed one, which is called "region2" too.
            if (!names.insert(region.name).second)
                Fail(*array->get(i), "camera '" + camera.name + "': region name '" + region.name +
                                         "' is given twice");
            camera.regions.push_back(region);
        }
    }

    // The camera starts from the shared defaults, so [clips] has to be read before the cameras.
    camera.clips = base.clips;
    if (const toml::node* clips = named.Find("clips")) {
        // A bare true or false changes just the switch and leaves the other inherited settings
        // alone; a table can override each of them.
        if (clips->is_boolean()) {
            camera.clips.enabled = clips->as_boolean()->get();
        } else if (clips->is_table()) {
            Table clipTable(*clips->as_table(), "camera '" + camera.name + "' clips");
            camera.clips = ReadClips(clipTable, context, base.clips);
        } else {
            named.FailAt(*clips, "clips",
                         std::string("must be true, false or a table, not ") + TypeName(*clips));
        }
    }
    camera.retention = base.retention;
    if (const toml::table* retention = named.SubTable("retention")) {
        Table retentionTable(*retention, "camera '" + camera.name + "' retention");
        camera.retention = ReadRetention(retentionTable, base.retention);
    }
    camera.stallSeconds = named.Seconds("stall", camera.stallSeconds, 0.5, 600);
    camera.wallClock =
        named.Choice<bool>("clock", camera.wallClock, {{"media", false}, {"wall", true}});
    named.RefuseUnknown();
    return camera;
}

// Relies on config.cameras being complete, since a camera name that is not in it is an error.
// Region names are taken over without such a check.
ActionFilter ReadFilter(Table& table, const ServiceConfig& config)
{
    ActionFilter filter;
    std::set<std::string> cameras;
    for (const CameraConfig& camera : config.cameras)
        cameras.insert(camera.name);
    filter.cameras = table.Strings("cameras");
    for (const std::string& name : filter.cameras)
        if (!cameras.count(name))
            table.FailAt(*table.Find("cameras"), "cameras", "names no camera '" + name + "'");
    filter.regions = table.Strings("regions");
    // A given list replaces the default choice: start and end are switched off first and come back
    // only if listed. So ["clip"] means clips without start or end, and an empty list leaves both
    // off.
    if (table.Has("events")) {
        filter.onStart = filter.onEnd = false;
        for (const std::string& event : table.Strings("events")) {
            if (event == "start")
                filter.onStart = true;
            else if (event == "end")
                filter.onEnd = true;
            else if (event == "clip")
                filter.onClip = true;
            else if (event == "camera")
                filter.onCamera = true;
            else
                table.FailAt(*table.Find("events"), "events",
                             "holds \"start\", \"end\", \"clip\" or \"camera\" (got \"" + event +
                                 "\")");
        }
    }
    return filter;
}

void ReadTls(Table& table, const Context& context, TlsConfig& tls)
{
    // The table's mere presence switches TLS on, as enabled defaults to true; it takes an explicit
    // false to keep the table and go without.
    tls.enabled = table.Bool("enabled", true);
    const char* files[] = {"ca_file", "cert_file", "key_file"};
    // Pointers to the three fields, in the order of the keys above, so that one loop can resolve
    // and check each path.
    std::string* targets[] = {&tls.caFile, &tls.certFile, &tls.keyFile};
    for (size_t i = 0; i < 3; ++i) {
        if (!table.Has(files[i]))
            continue;
        *targets[i] = Resolved(context, table.RequiredString(files[i]));
        RequireReadable(table, files[i], *targets[i]);
    }
    if (table.Has("ca_dir"))
        tls.caDir = Resolved(context, table.RequiredString("ca_dir"));
    // The system's certificate folder is used just when neither a file nor a folder is given, so
    // that naming one's own authority does not add the system's to it.
    if (tls.caFile.empty() && tls.caDir.empty())
        tls.caDir = "/etc/ssl/certs";
    // True when exactly one of the two is empty: a certificate is of no use without its key, nor a
    // key without its certificate.
    if (tls.certFile.empty() != tls.keyFile.empty())
        table.FailHere("'cert_file' and 'key_file' go together");
    tls.verifyHost = table.Bool("verify_host", true);
    table.RefuseUnknown();
}

void ReadMqtt(Table& table, const Context& context, MqttConfig& mqtt)
{
    mqtt.location = table.Where();
    mqtt.enabled = table.Bool("enabled", true);
    mqtt.host = table.String("host", mqtt.host);
    if (mqtt.host.empty())
        table.FailAt(*table.Find("host"), "host", "must not be empty");
    // TLS is read before the port because the port's default depends on it: 8883 with TLS, 1883
    // without.
    if (const toml::table* tls = table.SubTable("tls")) {
        Table tlsTable(*tls, "[mqtt.tls]");
        ReadTls(tlsTable, context, mqtt.tls);
    }
    mqtt.port = uint16_t(table.Integer("port", mqtt.tls.enabled ? 8883 : 1883, 1, 65535));
    mqtt.clientId = table.String("client_id", mqtt.clientId);
    RequireName(table, "client_id", mqtt.clientId);
    mqtt.username = table.String("username", "");
    mqtt.password = ReadSecret(table, context, "password");
    // MQTT 3.1.1 does not allow a password without a user name.
    if (!mqtt.password.Empty() && mqtt.username.empty())
        table.FailHere("a password needs a 'username'");
    mqtt.topicPrefix = table.String("topic_prefix", mqtt.topicPrefix);
    RequireTopic(table, "topic_prefix", mqtt.topicPrefix);
    mqtt.discovery = table.Bool("discovery", mqtt.discovery);
    mqtt.discoveryPrefix = table.String("discovery_prefix", mqtt.discoveryPrefix);
    RequireTopic(table, "discovery_prefix", mqtt.discoveryPrefix);
    mqtt.qos = int(table.Integer("qos", mqtt.qos, 0, 2));
    // The range checks come before the casts in this function, so the narrowing loses nothing.
    mqtt.keepaliveSeconds = uint32_t(table.Integer("keepalive", mqtt.keepaliveSeconds, 5, 3600));
    mqtt.queue = uint32_t(table.Integer("queue", mqtt.queue, 1, 100000));
    // The minimum is read first, as it is both the lower limit for the maximum and part of its
    // default. Were the default maximum 60 and the minimum set to 120, the maximum would become
    // 120; an explicit 60 would be refused.
    mqtt.reconnectMinSeconds = table.Seconds("reconnect_min", mqtt.reconnectMinSeconds, 0.01, 3600);
    mqtt.reconnectMaxSeconds =
        table.Seconds("reconnect_max", std::max(mqtt.reconnectMaxSeconds, mqtt.reconnectMinSeconds),
                      mqtt.reconnectMinSeconds, 3600);
    mqtt.connectTimeoutSeconds =
        table.Seconds("connect_timeout", mqtt.connectTimeoutSeconds, 0.1, 600);
    table.RefuseUnknown();
}

// An action's name: given, plain, and no other action's.
std::string ReadActionName(const toml::table& node, const std::string& kind,
                           std::set<std::string>& names)
{
    // The names set is shared by webhooks and commands, so a webhook and a command cannot have the
    // same name either.
    Table first(node, "[[" + kind + "]]");
    std::string name = first.RequiredString("name");
    RequireName(first, "name", name);
    if (!names.insert(name).second)
        first.FailAt(*first.Find("name"), "name", "'" + name + "' is given to another action too");
    return name;
}

WebhookConfig ReadWebhook(const toml::table& node, const Context& context,
                          const ServiceConfig& config, std::set<std::string>& names)
{
    WebhookConfig hook;
    hook.location = LocationOf(node.source());
    hook.name = ReadActionName(node, "webhook", names);
    Table table(node, "webhook '" + hook.name + "'");
    // The name was read through another Table in ReadActionName and has to be made known to this
    // one as well.
    table.Find("name");
    hook.url = table.RequiredString("url");
    if (hook.url.rfind("http://", 0) != 0 && hook.url.rfind("https://", 0) != 0)
        table.FailAt(*table.Find("url"), "url", "must start with http:// or https://");
    hook.token = ReadSecret(table, context, "token");
    hook.timeoutSeconds = table.Seconds("timeout", hook.timeoutSeconds, 0.1, 300);
    hook.retries = uint32_t(table.Integer("retries", hook.retries, 0, 100));
    hook.retryDelaySeconds = table.Seconds("retry_delay", hook.retryDelaySeconds, 0, 600);
    hook.queue = uint32_t(table.Integer("queue", hook.queue, 1, 100000));
    hook.filter = ReadFilter(table, config);
    table.RefuseUnknown();
    return hook;
}

CommandConfig ReadCommand(const toml::table& node, const ServiceConfig& config,
                          std::set<std::string>& names)
{
    CommandConfig command;
    command.location = LocationOf(node.source());
    command.name = ReadActionName(node, "command", names);
    Table table(node, "command '" + command.name + "'");
    table.Find("name");
    // Strings gives an empty list for a missing key, so the missing case is told apart here, where
    // there is no node to point at.
    if (!table.Has("argv"))
        table.FailHere(
            "'argv' is missing: the program and its arguments, as [\"/usr/bin/x\", ...]");
    command.argv = table.Strings("argv");
    // The order of the tests counts: the list and then the first string have to be non-empty
    // before the first character is read. An absolute path is needed because posix_spawn does not
    // search PATH.
    if (command.argv.empty() || command.argv[0].empty() || command.argv[0][0] != '/')
        table.FailAt(*table.Find("argv"), "argv",
                     "must start with the program's absolute path (no shell runs it)");
    if (const toml::table* env = table.SubTable("env")) {
        for (auto&& [key, value] : *env) {
            std::string name(key.str());
            // Names starting with KEST_ are refused because Deliver appends the event's variables
            // after the configured ones, and a name given twice would leave it to the program
            // which value it sees. The error is thrown directly, to point at the key and not at
            // its value.
            if (!IsEnvironmentName(name) || name.rfind("KEST_", 0) == 0)
                throw ConfigError{
                    LocationOf(key.source()),
                    table.What() + ": env name '" + name +
                        "' must be a variable's name that does not start with KEST_ " +
                        "(those carry the event)"};
            if (!value.is_string())
                Fail(value, table.What() + ": env '" + name + "' must be a string, not " +
                                TypeName(value));
            command.environment[name] = value.as_string()->get();
        }
    }
    command.timeoutSeconds = table.Seconds("timeout", command.timeoutSeconds, 0.1, 3600);
    command.queue = uint32_t(table.Integer("queue", command.queue, 1, 100000));
    command.filter = ReadFilter(table, config);
    table.RefuseUnknown();
    return command;
}

WebConfig ReadWeb(Table& table, const Context& context)
{
    WebConfig web;
    web.location = table.Where();
    web.enabled = table.Bool("enabled", true);
    web.listen = table.String("listen", web.listen);
    if (web.listen.empty())
        table.FailAt(*table.Find("listen"), "listen", "must not be empty");
    // The path is resolved and the file is tried, but its content is not looked at here.
    if (table.Has("secret_hash_file")) {
        web.secretHashFile = Resolved(context, table.RequiredString("secret_hash_file"));
        RequireReadable(table, "secret_hash_file", web.secretHashFile);
    }
    if (table.Has("maps_dir"))
        web.mapsDir = Resolved(context, table.RequiredString("maps_dir"));
    table.RefuseUnknown();
    return web;
}

void ReadService(const toml::table& root, const Context& context, ServiceConfig& config)
{
    Table top(root, "the file");
    if (const toml::table* log = top.SubTable("log")) {
        Table table(*log, "[log]");
        std::vector<std::pair<std::string, LogLevel>> levels;
        // The choices come from LogLevelName, so the names accepted in the file and those it
        // returns cannot drift apart.
        for (LogLevel level :
             {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarning, LogLevel::kError})
            levels.emplace_back(LogLevelName(level), level);
        config.logLevel = table.Choice("level", config.logLevel, levels);
        table.RefuseUnknown();
    }
    // This table and [retention] have to be read before the cameras, which copy both as their
    // defaults.
    if (const toml::table* clips = top.SubTable("clips")) {
        Table table(*clips, "[clips]");
        config.clips = ReadClips(table, context, config.clips);
    }
    if (const toml::table* web = top.SubTable("web")) {
        Table table(*web, "[web]");
        config.web = ReadWeb(table, context);
    }
    if (const toml::table* retention = top.SubTable("retention")) {
        Table table(*retention, "[retention]");
        config.retention = ReadRetention(table, config.retention);
    }
    std::set<std::string> cameraNames;
    for (const toml::table* node : top.Tables("camera")) {
        CameraConfig camera = ReadCamera(*node, context, config);
        // The set tells a repeated name from a new one on insertion, and the error points at the
        // second camera's table.
        if (!cameraNames.insert(camera.name).second)
            throw ConfigError{camera.location, "camera name '" + camera.name + "' is given twice"};
        config.cameras.push_back(std::move(camera));
    }
    if (config.cameras.empty())
        top.FailHere("names no camera: add a [[camera]] table with a name and an input");
    if (const toml::table* mqtt = top.SubTable("mqtt")) {
        Table table(*mqtt, "[mqtt]");
        ReadMqtt(table, context, config.mqtt);
    }
    // Actions come after the cameras, against which ReadFilter checks their camera names.
    std::set<std::string> actionNames;
    for (const toml::table* node : top.Tables("webhook"))
        config.webhooks.push_back(ReadWebhook(*node, context, config, actionNames));
    for (const toml::table* node : top.Tables("command"))
        config.commands.push_back(ReadCommand(*node, config, actionNames));
    // Comes last, once each top-level table has been asked for; an earlier call would refuse the
    // tables not yet read.
    top.RefuseUnknown();
}

std::string Place(const std::string& source, const Location& at)
{
    return source + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

bool Parse(const std::string& text, const std::string& sourceName, const Context& context,
           ServiceConfig& config, std::string& error)
{
    // Filled apart from the caller's config and moved over at the very end, so that after an error
    // the caller still has its earlier configuration unchanged.
    ServiceConfig parsed;
    parsed.path = sourceName;
    try {
        toml::table root = toml::parse(text, sourceName);
        ReadService(root, context, parsed);
    } catch (const toml::parse_error& e) {
        error = Place(sourceName, LocationOf(e.source())) + ": " + std::string(e.description());
        return false;
    } catch (const ConfigError& e) {
        error = Place(sourceName, e.at) + ": " + e.message;
        return false;
    }
    config = std::move(parsed);
    return true;
}

} // namespace

bool LoadConfig(const std::string& path, ServiceConfig& config, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Made absolute first, since the parent of a bare file name is empty. Relative paths inside
    // the file then start from its own folder, not from where the service was started.
    Context context{std::filesystem::absolute(path).parent_path()};
    return Parse(text.str(), path, context, config, error);
}

bool ParseConfig(const std::string& text, const std::string& sourceName, ServiceConfig& config,
                 std::string& error)
{
    // A text has no folder of its own, so its relative paths start from the current one.
    Context context{std::filesystem::current_path()};
    return Parse(text, sourceName, context, config, error);
}

std::string PlaceOf(const ServiceConfig& config, const Location& location)
{
    return Place(config.path, location);
}

namespace {

// The Tied functions return tuples of references, which cost no copies but are valid only as long
// as their argument. A field added to one of these structs has to be added here too, or a change
// to it goes unnoticed by SameSettings.
auto Tied(const ClipConfig& c)
{
    return std::tie(c.enabled, c.dir, c.preSeconds, c.postSeconds, c.maxSeconds, c.format,
                    c.snapshot);
}

auto Tied(const RetentionConfig& r)
{
    return std::tie(r.maxBytes, r.minFreeBytes);
}

auto Tied(const TlsConfig& t)
{
    return std::tie(t.enabled, t.caFile, t.caDir, t.certFile, t.keyFile, t.verifyHost);
}

auto Tied(const ActionFilter& f)
{
    return std::tie(f.cameras, f.regions, f.onStart, f.onEnd, f.onClip, f.onCamera);
}

// The form of std::equal with both ends also finds lists of different length unequal. Order
// counts, while a region's location does not, so moving the text within the file is no change.
bool SameRegions(const std::vector<RegionConfig>& a, const std::vector<RegionConfig>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const RegionConfig& x, const RegionConfig& y) {
                          return x.name == y.name && x.spec == y.spec;
                      });
}

} // namespace

// Compares what was read from the file, except the location, so that lines added above a camera do
// not make it look changed.
bool SameSettings(const CameraConfig& a, const CameraConfig& b)
{
    return std::tie(a.name, a.kind, a.input, a.format, a.inputOptions, a.stallSeconds,
                    a.wallClock) == std::tie(b.name, b.kind, b.input, b.format, b.inputOptions,
                                             b.stallSeconds, b.wallClock) &&
           SameRegions(a.regions, b.regions) && Tied(a.clips) == Tied(b.clips) &&
           Tied(a.retention) == Tied(b.retention);
}

bool SameSettings(const WebConfig& a, const WebConfig& b)
{
    return std::tie(a.enabled, a.listen, a.secretHashFile, a.mapsDir) ==
           std::tie(b.enabled, b.listen, b.secretHashFile, b.mapsDir);
}

bool SameSettings(const MqttConfig& a, const MqttConfig& b)
{
    // The password itself is compared, not the key that named it: a new password in the same file
    // is a change, while the same one moved to an environment variable is not.
    return std::tie(a.enabled, a.host, a.port, a.clientId, a.username, a.password.Reveal(),
                    a.topicPrefix, a.discovery, a.discoveryPrefix, a.qos, a.keepaliveSeconds,
                    a.queue, a.reconnectMinSeconds, a.reconnectMaxSeconds,
                    a.connectTimeoutSeconds) ==
               std::tie(b.enabled, b.host, b.port, b.clientId, b.username, b.password.Reveal(),
                        b.topicPrefix, b.discovery, b.discoveryPrefix, b.qos, b.keepaliveSeconds,
                        b.queue, b.reconnectMinSeconds, b.reconnectMaxSeconds,
                        b.connectTimeoutSeconds) &&
           Tied(a.tls) == Tied(b.tls);
}

bool SameSettings(const WebhookConfig& a, const WebhookConfig& b)
{
    return std::tie(a.name, a.url, a.token.Reveal(), a.timeoutSeconds, a.retries,
                    a.retryDelaySeconds, a.queue) == std::tie(b.name, b.url, b.token.Reveal(),
                                                              b.timeoutSeconds, b.retries,
                                                              b.retryDelaySeconds, b.queue) &&
           Tied(a.filter) == Tied(b.filter);
}

bool SameSettings(const CommandConfig& a, const CommandConfig& b)
{
    return std::tie(a.name, a.argv, a.environment, a.timeoutSeconds, a.queue) ==
               std::tie(b.name, b.argv, b.environment, b.timeoutSeconds, b.queue) &&
           Tied(a.filter) == Tied(b.filter);
}

// Splits the text into a number and an optional unit: "1.5K" gives "1.5" and "K", then 1 shifted
// by 10 bits, 1024, and half of 1024, 512, together 1536. On failure bytes is left untouched.
bool ParseByteSize(const std::string& text, uint64_t& bytes)
{
    size_t digits = 0;
    while (digits < text.size() && (IsAsciiDigit(text[digits]) || text[digits] == '.'))
        ++digits;
    std::string number = text.substr(0, digits);
    std::string unit = text.substr(digits);
    // Refuses a missing number, a point at either end, as in ".5" or "5.", and a second point,
    // where the first and the last one found differ, as in "1.2.3".
    if (number.empty() || number.front() == '.' || number.back() == '.' ||
        number.find('.') != number.rfind('.'))
        return false;
    const std::string units = "KMGT";
    int shift = 0;
    // The place in the list gives the power of 1024: K is at 0 and shifts by 10, T is at 3 and
    // shifts by 40. Lower-case letters and longer units such as "GB" are refused.
    if (unit.size() == 1 && units.find(unit[0]) != std::string::npos)
        shift = 10 * int(units.find(unit[0]) + 1);
    else if (!unit.empty())
        return false;
    // Whole numbers exactly; a fraction to the byte below.
    size_t point = number.find('.');
    // Without a point the position is npos, and substr then takes the entire number.
    std::string whole = number.substr(0, point);
    // The largest number of 19 digits is just under 10 to the 19th and fits 64 bits, which end
    // near 1.8 times that, so strtoull cannot overflow.
    if (whole.size() > 19)
        return false;
    uint64_t value = std::strtoull(whole.c_str(), nullptr, 10);
    // Refuses a value whose upper bits the shift would push out. For K the largest one let through
    // is UINT64_MAX shifted right by 10.
    if (shift > 0 && value > (UINT64_MAX >> shift))
        return false;
    bytes = value << shift;
    if (point != std::string::npos) {
        double fraction = std::strtod(("0" + number.substr(point)).c_str(), nullptr);
        // Without a unit the factor is 1, so the fraction of "1.5" is rounded down to nothing and
        // the result is 1 byte.
        bytes += uint64_t(std::floor(fraction * double(uint64_t(1) << shift)));
    }
    return true;
}

// With no slash, dot or space let through, such a name can stand as one part of a path or a topic.
// The length is counted in bytes, which here equal characters, as just ASCII passes.
bool IsPlainName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!(IsAsciiAlnum(c) || c == '_' || c == '-'))
            return false;
    return true;
}

const char* LogLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::kDebug:
        return "debug";
    case LogLevel::kInfo:
        return "info";
    case LogLevel::kWarning:
        return "warning";
    default:
        return "error";
    }
}

} // namespace kest_service
