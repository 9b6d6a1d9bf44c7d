// The service's configuration: a complete file read into its settings, every
// mistake refused with its place in the file, secrets taken from a file or
// the environment and never quoted, and sizes in their short form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "service_support.h"

namespace {

using namespace kest_service;
using service_test::TempDir;
using service_test::WriteFile;

const char* const kCamera = "[[camera]]\nname = \"porch\"\nurl = \"rtsp://127.0.0.1/a\"\n";

// Goes through LoadConfig and a real file, because relative paths and the secret's file are looked
// up from the file's own folder. Settings left out of a camera are as much the subject as those
// written: they must come from the shared tables or the defaults.
TEST(ServiceConfig, ACompleteFileGivesEverySetting)
{
    TempDir dir;
    // The password file ends in a newline, as an editor would leave it; the value read must come
    // without it.
    WriteFile(dir.File("mqtt.password"), "s3cret!\n");
    WriteFile(dir.File("ca.pem"), "not checked here");
    ::setenv("KEST_TEST_HOOK_TOKEN", "tok-123", 1);
    std::string file = dir.File("service.toml");
    WriteFile(file, R"(
[log]
level = "debug"

[clips]
dir = "clips"
pre = 3
post = 4.5
max = 120
format = "mkv"
snapshot = "png"

[retention]
max_size = "2G"
min_free = 1048576

[mqtt]
host = "broker.local"
username = "kest"
password_file = "mqtt.password"
topic_prefix = "home/kest"
qos = 0
queue = 32
reconnect_min = 0.5
reconnect_max = 8
tls = { ca_file = "ca.pem", verify_host = false }

[[webhook]]
name = "nvr"
url = "https://127.0.0.1:8443/hook?k=1"
token_env = "KEST_TEST_HOOK_TOKEN"
timeout = 2
retries = 5
retry_delay = 0.25
cameras = ["porch"]
events = ["start", "clip"]

[[command]]
name = "notify"
argv = ["/usr/bin/logger", "-t", "kest"]
env = { HOME = "/var/lib/kest-motion" }
timeout = 3
regions = ["door"]

[[camera]]
name = "porch"
url = "rtsp://192.168.1.20/stream1"
input_options = { rtsp_transport = "tcp" }
region = [ { name = "door", spec = "id=1,rect=0:0:10:10" }, "id=2,hold=5" ]
retention = { max_size = "500M" }

[[camera]]
name = "garden"
file = "/srv/garden.mp4"
clips = false

[[camera]]
name = "hall"
device = "/dev/video0"
clips = { pre = 10, format = "mp4" }
stall = 3
clock = "wall"
)");
    ServiceConfig config;
    std::string error;
    // Stops the test on failure, with the parser's message, since the checks below would only
    // report settings that were never filled in.
    ASSERT_TRUE(LoadConfig(file, config, error)) << error;
    EXPECT_EQ(config.path, file);

    EXPECT_EQ(config.logLevel, LogLevel::kDebug);
    EXPECT_EQ(config.clips.dir, dir.File("clips")) << "relative to the file's folder";
    EXPECT_EQ(config.clips.preSeconds, 3);
    EXPECT_EQ(config.clips.postSeconds, 4.5);
    EXPECT_EQ(config.clips.maxSeconds, 120);
    EXPECT_EQ(config.clips.format, ClipFormat::kMatroska);
    EXPECT_EQ(config.clips.snapshot, SnapshotFormat::kPng);
    // 2G is a power of 1024: 2 * 2^30 = 2147483648 bytes. The next line's plain number is taken as
    // bytes.
    EXPECT_EQ(config.retention.maxBytes, 2ull << 30);
    EXPECT_EQ(config.retention.minFreeBytes, 1048576u);

    const MqttConfig& mqtt = config.mqtt;
    // No key in the file says so: the [mqtt] table being there is what turns it on. The tls table
    // works the same way further down.
    EXPECT_TRUE(mqtt.enabled);
    EXPECT_EQ(mqtt.host, "broker.local");
    EXPECT_EQ(mqtt.port, 8883) << "TLS's port unless given";
    EXPECT_EQ(mqtt.password.Reveal(), "s3cret!") << "the file's line without its newline";
    EXPECT_EQ(mqtt.topicPrefix, "home/kest");
    EXPECT_EQ(mqtt.qos, 0);
    EXPECT_EQ(mqtt.queue, 32u);
    EXPECT_EQ(mqtt.reconnectMinSeconds, 0.5);
    EXPECT_EQ(mqtt.reconnectMaxSeconds, 8);
    EXPECT_TRUE(mqtt.tls.enabled);
    EXPECT_EQ(mqtt.tls.caFile, dir.File("ca.pem"));
    EXPECT_FALSE(mqtt.tls.verifyHost);

    // The sizes of the lists are asserted, not just expected, because indexing an empty vector
    // below would be undefined behaviour.
    ASSERT_EQ(config.webhooks.size(), 1u);
    const WebhookConfig& hook = config.webhooks[0];
    EXPECT_EQ(hook.name, "nvr");
    EXPECT_EQ(hook.token.Reveal(), "tok-123");
    EXPECT_EQ(hook.retries, 5u);
    EXPECT_EQ(hook.retryDelaySeconds, 0.25);
    EXPECT_EQ(hook.filter.cameras, std::vector<std::string>{"porch"});
    // A written events list replaces the default one: start and clip are named, so end is off,
    // though it is on where no list is given.
    EXPECT_TRUE(hook.filter.onStart);
    EXPECT_FALSE(hook.filter.onEnd);
    EXPECT_TRUE(hook.filter.onClip);

    ASSERT_EQ(config.commands.size(), 1u);
    const CommandConfig& command = config.commands[0];
    EXPECT_EQ(command.argv, (std::vector<std::string>{"/usr/bin/logger", "-t", "kest"}));
    EXPECT_EQ(command.environment.at("HOME"), "/var/lib/kest-motion");
    EXPECT_EQ(command.filter.regions, std::vector<std::string>{"door"});
    // This command has no events key, so it shows the default: start and end, but not clip.
    EXPECT_TRUE(command.filter.onStart && command.filter.onEnd && !command.filter.onClip);

    ASSERT_EQ(config.cameras.size(), 3u);
    const CameraConfig& porch = config.cameras[0];
    EXPECT_EQ(porch.kind, InputKind::kUrl);
    EXPECT_EQ(porch.inputOptions,
              (std::vector<std::pair<std::string, std::string>>{{"rtsp_transport", "tcp"}}));
    ASSERT_EQ(porch.regions.size(), 2u);
    EXPECT_EQ(porch.regions[0].name, "door");
    EXPECT_EQ(porch.regions[0].spec, "id=1,rect=0:0:10:10") << "kept as written";
    // The place counts every region of the camera, named or not: door is the first, so the unnamed
    // second is region2 and not region1.
    EXPECT_EQ(porch.regions[1].name, "region2") << "a string region is named by its place";
    EXPECT_EQ(PlaceOf(config, porch.regions[1].location), file + ":49:61");
    EXPECT_EQ(porch.retention.maxBytes, 500ull << 20);
    // Inheritance goes key by key: porch writes only max_size, so that becomes 500M in place of 2G
    // while min_free stays as the shared table has it.
    EXPECT_EQ(porch.retention.minFreeBytes, 1048576u) << "the rest from [retention]";
    EXPECT_EQ(porch.clips.format, ClipFormat::kMatroska) << "the rest from [clips]";

    EXPECT_EQ(config.cameras[1].kind, InputKind::kFile);
    // The clips key takes either a plain false, as here, or a table of settings, as in camera
    // hall.
    EXPECT_FALSE(config.cameras[1].clips.enabled);
    const CameraConfig& hall = config.cameras[2];
    EXPECT_EQ(hall.kind, InputKind::kDevice);
    // The file gives hall no input format; it follows from the input being a device.
    EXPECT_EQ(hall.format, "v4l2");
    EXPECT_EQ(hall.clips.preSeconds, 10);
    // hall's own clips table sets pre and format only, so post is still the 4.5 of the shared
    // [clips] table.
    EXPECT_EQ(hall.clips.postSeconds, 4.5);
    EXPECT_EQ(hall.clips.format, ClipFormat::kMp4);
    EXPECT_EQ(hall.stallSeconds, 3);
    EXPECT_TRUE(hall.wallClock);
    EXPECT_EQ(porch.stallSeconds, 5) << "a live input's default";
    EXPECT_FALSE(porch.wallClock) << "the stream's own time stamps unless asked";
    ::unsetenv("KEST_TEST_HOOK_TOKEN");
}

TEST(ServiceConfig, DefaultsNeedOnlyACamera)
{
    ServiceConfig config;
    std::string error;
    // ParseConfig works on text already in memory; t.toml is never created and serves as the name
    // at the front of messages.
    ASSERT_TRUE(ParseConfig(kCamera, "t.toml", config, error)) << error;
    EXPECT_FALSE(config.mqtt.enabled);
    EXPECT_TRUE(config.webhooks.empty() && config.commands.empty());
    ASSERT_EQ(config.cameras.size(), 1u);
    EXPECT_TRUE(config.cameras[0].regions.empty());
    EXPECT_TRUE(config.cameras[0].clips.enabled);
    EXPECT_EQ(config.cameras[0].clips.format, ClipFormat::kMp4);
    EXPECT_EQ(config.cameras[0].clips.preSeconds, 5);
    // With no [retention] table at all, a camera still gets a floor of 1 GiB of free space.
    EXPECT_EQ(config.cameras[0].retention.minFreeBytes, 1ull << 30);
}

struct Mistake {
    const char* text; // appended after kCamera unless it names its own camera
    bool ownCamera;
    const char* message; // expected after "t.toml:"
};

// Carries no state; it exists so that each row runs as a test of its own and one wrong message
// does not hide the others.
class ServiceConfigMistake : public ::testing::TestWithParam<Mistake> {};

TEST_P(ServiceConfigMistake, IsRefusedWithItsPlace)
{
    const Mistake& m = GetParam();
    std::string text = m.ownCamera ? m.text : std::string(kCamera) + m.text;
    ServiceConfig config;
    std::string error;
    // Only expected, so that the message is still compared when the text is wrongly accepted.
    EXPECT_FALSE(ParseConfig(text, "t.toml", config, error));
    // The whole message is compared, not a part of it, so a change of wording, of the known keys
    // listed or of a column shows up here.
    EXPECT_EQ(error, std::string("t.toml:") + m.message);
}

const Mistake kMistakes[] = {
    {"[clips]\npre = -1\n", false, "5:7: [clips]: 'pre' must be from 0 to 60 seconds (got -1)"},
    {"[clips]\nmax = \"long\"\n", false,
     "5:7: [clips]: 'max' must be a number of seconds, not a string"},
    {"[clips]\nformat = \"avi\"\n", false,
     "5:10: [clips]: 'format' must be \"mp4\" or \"mkv\" (got \"avi\")"},
    {"[clips]\nprerol = 3\n", false,
     "5:1: [clips]: unknown key 'prerol' (known: dir, enabled, format, max, post, pre, snapshot)"},
    {"[retention]\nmax_size = \"12X\"\n", false,
     "5:12: [retention]: 'max_size' must be a size: bytes, or a number with K, M, G or T "
     "(powers of 1024), as \"20G\""},
    {"[mqtt]\npassword = \"hunter2\"\nusername = \"u\"\n", false,
     "5:12: [mqtt]: 'password' is not written in the configuration: name a file that holds it "
     "with 'password_file', or an environment variable with 'password_env'"},
    {"[mqtt]\nusername = \"u\"\npassword_env = \"KEST_TEST_UNSET_VARIABLE\"\n", false,
     "6:16: [mqtt]: 'password_env' names the environment variable KEST_TEST_UNSET_VARIABLE, "
     "which is not set"},
    {"[mqtt]\nport = 70000\n", false, "5:8: [mqtt]: 'port' must be from 1 to 65535 (got 70000)"},
    {"[mqtt]\ntopic_prefix = \"a/#\"\n", false,
     "5:16: [mqtt]: 'topic_prefix' must be a topic without '+', '#' or empty levels (got 'a/#')"},
    {"[[webhook]]\nname = \"h\"\nurl = \"ftp://x\"\n", false,
     "6:7: webhook 'h': 'url' must start with http:// or https://"},
    {"[[webhook]]\nname = \"h\"\nurl = \"http://x\"\ncameras = [\"yard\"]\n", false,
     "7:11: webhook 'h': 'cameras' names no camera 'yard'"},
    {"[[webhook]]\nname = \"h\"\nurl = \"http://x\"\nevents = [\"stop\"]\n", false,
     "7:10: webhook 'h': 'events' holds \"start\", \"end\", \"clip\" or \"camera\" (got \"stop\")"},
    {"[[command]]\nname = \"c\"\nargv = [\"notify-send\"]\n", false,
     "6:8: command 'c': 'argv' must start with the program's absolute path (no shell runs it)"},
    {"[[command]]\nname = \"c\"\nargv = [\"/bin/true\"]\nenv = { KEST_CAMERA = \"x\" }\n", false,
     "7:9: command 'c': env name 'KEST_CAMERA' must be a variable's name that does not start "
     "with KEST_ (those carry the event)"},
    {"[[command]]\nname = \"c\"\n", false,
     "4:1: command 'c': 'argv' is missing: the program and its arguments, as [\"/usr/bin/x\", "
     "...]"},
    {"[[webhook]]\nname = \"x\"\nurl = \"http://a\"\n[[command]]\nname = \"x\"\nargv = "
     "[\"/bin/true\"]\n",
     false, "8:8: [[command]]: 'name' 'x' is given to another action too"},
    {"[[camera]]\nname = \"front door\"\nurl = \"x\"\n", true,
     "2:8: [[camera]]: 'name' must be 1 to 64 letters, digits, '_' or '-' (got 'front door')"},
    {"[[camera]]\nname = \"a\"\n", true,
     "1:1: camera 'a': needs its input: 'url', 'file' or 'device'"},
    {"[[camera]]\nname = \"a\"\nurl = \"x\"\nfile = \"y\"\n", true,
     "4:8: camera 'a': 'file' and 'url' exclude each other: one input a camera"},
    {"[[camera]]\nname = \"a\"\nurl = \"x\"\nregion = [{ name = \"d\" }, { name = \"d\" }]\n", true,
     "4:27: camera 'a': region name 'd' is given twice"},
    {"[[camera]]\nname = \"a\"\nurl = \"x\"\nregion = [{ nmae = \"d\" }]\n", true,
     "4:13: camera 'a' region 1: unknown key 'nmae' (known: name, spec)"},
    {"[[camera]]\nname = \"a\"\nurl = \"x\"\n[[camera]]\nname = \"a\"\nfile = \"y\"\n", true,
     "4:1: camera name 'a' is given twice"},
    {"[[camera]]\nname = \"a\"\nurl = \"x\"\nstall = 0.1\n", true,
     "4:9: camera 'a': 'stall' must be from 0.5 to 600 seconds (got 0.1)"},
    {"[[camera]]\nname = \"a\"\nurl = \"x\"\nclock = \"utc\"\n", true,
     "4:9: camera 'a': 'clock' must be \"media\" or \"wall\" (got \"utc\")"},
    {"[log]\nlevel = \"loud\"\n", true,
     "2:9: [log]: 'level' must be \"debug\", \"info\", \"warning\" or \"error\" (got \"loud\")"},
    {"[log]\nlevel = \"info\"\n", true,
     "1:1: the file: names no camera: add a [[camera]] table with a name and an input"},
    {"[[camera]\nname = \"a\"\n", true,
     "1:10: Error while parsing table header: expected ']', saw '\\n'"},
};

// ValuesIn numbers the tests by row, from 0, so a failure ending in /3 is the fourth row;
// inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ServiceConfigMistake, ::testing::ValuesIn(kMistakes));

TEST(ServiceConfig, ASecretIsReadButNeverQuoted)
{
    TempDir dir;
    const std::string secret = "correct horse battery";
    // The line ends in CR and LF here, and both must be dropped; a CR left behind would become
    // part of the password.
    WriteFile(dir.File("pw"), secret + "\r\n");
    // [mqtt] is the last table, so a line appended to this text falls into it, as the qos line
    // below does.
    std::string good = std::string(kCamera) + "[mqtt]\nusername = \"u\"\npassword_file = \"" +
                       dir.File("pw") + "\"\n";
    ServiceConfig config;
    std::string error;
    ASSERT_TRUE(ParseConfig(good, "t.toml", config, error)) << error;
    EXPECT_EQ(config.mqtt.password.Reveal(), secret);

    // A later mistake in the same table says nothing of the secret.
    ASSERT_FALSE(ParseConfig(good + "qos = 5\n", "t.toml", config, error));
    // Looks for a word from the middle of the secret rather than the whole, so a message quoting
    // only part of it around that word is caught too.
    EXPECT_EQ(error.find("horse"), std::string::npos) << error;

    ::setenv("KEST_TEST_SECRET", secret.c_str(), 1);
    // Both sources exist and hold the same secret, so the refusal can only come from the two keys
    // being given together, not from a variable that is unset or a file that cannot be read.
    std::string both = std::string(kCamera) + "[mqtt]\nusername = \"u\"\npassword_file = \"" +
                       dir.File("pw") + "\"\npassword_env = \"KEST_TEST_SECRET\"\n";
    ASSERT_FALSE(ParseConfig(both, "t.toml", config, error));
    EXPECT_NE(error.find("'password_env' and 'password_file' exclude each other"),
              std::string::npos)
        << error;
    EXPECT_EQ(error.find("horse"), std::string::npos) << error;
    ::unsetenv("KEST_TEST_SECRET");

    // Only a newline: once the line end is dropped nothing is left, and an empty token is refused
    // instead of being used.
    WriteFile(dir.File("empty"), "\n");
    std::string empty = std::string(kCamera) + "[[webhook]]\nname = \"h\"\nurl = \"http://x\"\n" +
                        "token_file = \"" + dir.File("empty") + "\"\n";
    ASSERT_FALSE(ParseConfig(empty, "t.toml", config, error));
    EXPECT_NE(error.find("which is empty"), std::string::npos) << error;
    std::string missing = std::string(kCamera) + "[mqtt]\nusername = \"u\"\npassword_file = \"" +
                          dir.File("none") + "\"\n";
    ASSERT_FALSE(ParseConfig(missing, "t.toml", config, error));
    EXPECT_NE(error.find("cannot be read: No such file or directory"), std::string::npos) << error;
}

// What a reload compares: the settings, never their places in the file.
TEST(ServiceConfig, SameSettingsAreTheSettingsAloneNotWhereTheyStand)
{
    TempDir dir;
    WriteFile(dir.File("a.pw"), "one\n");
    WriteFile(dir.File("b.pw"), "two\n");
    // The strings searched for below must each occur in this text, and replaced() changes only the
    // first match. The command table stands last, and its argv line is the last line.
    const std::string base = "[[camera]]\nname = \"porch\"\nurl = \"rtsp://127.0.0.1/a\"\n"
                             "region = [ \"id=1,hold=3\" ]\n"
                             "[mqtt]\nusername = \"u\"\npassword_file = \"" +
                             dir.File("a.pw") +
                             "\"\n"
                             "[[webhook]]\nname = \"h\"\nurl = \"http://127.0.0.1/h\"\n"
                             "[[command]]\nname = \"c\"\nargv = [\"/bin/true\"]\n";
    // Uses EXPECT because gtest's ASSERT macros return without a value, which does not compile in
    // a lambda that returns a configuration.
    auto parse = [](const std::string& text) {
        ServiceConfig config;
        std::string error;
        EXPECT_TRUE(ParseConfig(text, "t.toml", config, error)) << error;
        return config;
    };
    // Parses the base text with one piece changed. If the piece is not found, find gives npos and
    // replace throws std::out_of_range, so a pattern that no longer matches fails the test instead
    // of comparing two equal configurations.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return parse(text);
    };
    const ServiceConfig a = parse(base);
    // Three lines in front move every table, and so every recorded place, down by three while all
    // settings stay the same.
    const ServiceConfig moved = parse("\n\n# the same, further down\n" + base);
    EXPECT_TRUE(SameSettings(a.cameras[0], moved.cameras[0]));
    EXPECT_TRUE(SameSettings(a.mqtt, moved.mqtt));
    EXPECT_TRUE(SameSettings(a.webhooks[0], moved.webhooks[0]));
    EXPECT_TRUE(SameSettings(a.commands[0], moved.commands[0]));

    // Each row changes one setting of the camera. Those that start from "region = [" put a new
    // line before it and keep the region as it was; the region moves down a line, but the moved
    // copy above shows that this alone makes no difference. The row with door keeps the spec and
    // changes only the name, which would otherwise be region1.
    const struct {
        const char* from;
        const char* to;
    } cameraChanges[] = {
        {"hold=3", "hold=4"},
        {"rtsp://127.0.0.1/a", "rtsp://127.0.0.1/b"},
        {"region = [ \"id=1,hold=3\" ]",
         "region = [ { name = \"door\", spec = \"id=1,hold=3\" } ]"},
        {"region = [", "clips = { pre = 1 }\nregion = ["},
        {"region = [", "retention = { max_size = \"1G\" }\nregion = ["},
        {"region = [", "stall = 2\nregion = ["},
        {"region = [", "input_options = { rtsp_transport = \"tcp\" }\nregion = ["},
    };
    for (const auto& change : cameraChanges)
        EXPECT_FALSE(SameSettings(a.cameras[0], replaced(change.from, change.to).cameras[0]))
            << change.to;
    // The two files hold different text, so the password read differs along with the file's name.
    EXPECT_FALSE(SameSettings(a.mqtt, replaced("a.pw", "b.pw").mqtt)) << "a new password";
    // The closing quote ties the match to the end of the webhook's address; a bare /h could match
    // earlier, inside the temporary folder's path.
    EXPECT_FALSE(SameSettings(a.webhooks[0], replaced("/h\"", "/i\"").webhooks[0]));
    EXPECT_FALSE(SameSettings(a.commands[0], replaced("/bin/true", "/bin/false").commands[0]));
    // The filter counts as a setting: the program stays the same, but clip alone replaces the
    // default of start and end.
    EXPECT_FALSE(SameSettings(a.commands[0], replaced("argv = [\"/bin/true\"]",
                                                      "argv = [\"/bin/true\"]\nevents = [\"clip\"]")
                                                 .commands[0]));
}

// Nothing was parsed, so the message has the path alone, without a line and column, followed by
// the system's reason.
TEST(ServiceConfig, AMissingFileIsNamed)
{
    ServiceConfig config;
    std::string error;
    EXPECT_FALSE(LoadConfig("/nonexistent/service.toml", config, error));
    EXPECT_EQ(error, "/nonexistent/service.toml: cannot be read: No such file or directory");
}

TEST(ServiceConfig, SizesInShortForm)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t bytes;
    };
    // Units are powers of 1024 and fractions are allowed: 1.5T is 1.5 * 2^40 = 3 * 2^39. A digit
    // must come first, and one unit letter at most may follow directly, so .5M, 5 G and 5GB are
    // refused. The last rows stand on the edge of 64 bits: 16777216T is 2^24 * 2^40 = 2^64, one
    // more than fits, while 16777215T still does.
    const Case cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"64K", true, 64 << 10},
        {"500M", true, 500ull << 20},
        {"12G", true, 12ull << 30},
        {"1.5T", true, 3ull << 39},
        {"0.5K", true, 512},
        {"", false, 0},
        {"G", false, 0},
        {"5 G", false, 0},
        {"5GB", false, 0},
        {"1.2.3M", false, 0},
        {".5M", false, 0},
        {"-1", false, 0},
        {"99999999999999999999", false, 0},
        {"16777216T", false, 0},
        {"16777215T", true, 16777215ull << 40},
    };
    for (const Case& c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(ParseByteSize(c.text, bytes), c.ok) << c.text;
        // For refused text only the result is checked; what is left in bytes is not part of what
        // this test promises.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(ServiceConfig, PlainNames)
{
    // Letters, digits, '_' and '-' pass, up to and including 64 characters; 65 is one too many.
    EXPECT_TRUE(IsPlainName("porch_2-left"));
    EXPECT_TRUE(IsPlainName(std::string(64, 'a')));
    EXPECT_FALSE(IsPlainName(std::string(65, 'a')));
    // The empty name is refused as well, and so is an accented letter, here the two UTF-8 bytes of
    // é: only ASCII letters count. '/', '+' and '#' have a meaning of their own in MQTT topics,
    // and '/' in paths too.
    for (const char* bad : {"", "a b", "a/b", "a+b", "a#b", "caf\xc3\xa9", "a$(x)", "a.b"})
        EXPECT_FALSE(IsPlainName(bad)) << bad;
}

} // namespace
