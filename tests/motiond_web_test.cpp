// kest-motiond's web page over HTTP on 127.0.0.1: a camera fed with vtest.avi
// is listed with its regions (every block tested unless a region says
// otherwise), a region's report and its events, whose snapshot and clip
// are the files the camera made (no path a client sends reaches the disk); a
// live camera's region changed from the page is carried out by the camera
// and saved as a map file, and a reload shows the cameras anew on the
// running server. An address other than the loopback without a secret is
// refused. Skipped without ffmpeg (libx264) or the clip.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "motiond_support.h"

namespace {

using namespace motiond_test;

const char* const kRegion = "rect=32:24:47:35,hold=1";

std::string WebTable(const std::string& dir)
{
    return "[web]\nlisten = \"127.0.0.1:0\"\nmaps_dir = " + Quoted(dir + "/maps") + "\n";
}

// The page's server as the service's log names it.
class Page {
public:
    explicit Page(Service& service)
    {
        json serving;
        if (!service.WaitFor("web page serving", 60, &serving))
            return;
        const std::string url = serving["url"];
        port = std::stoi(url.substr(url.rfind(':') + 1));
    }

    bool Serving() const { return port > 0; }

    httplib::Client Client() const
    {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(10);
        client.set_read_timeout(30);
        return client;
    }

    json Get(const std::string& path) const
    {
        auto res = Client().Get(path);
        if (!res || res->status != 200)
            return json();
        return json::parse(res->body, nullptr, false);
    }

    int Status(const std::string& path) const
    {
        auto res = Client().Get(path);
        return res ? res->status : -1;
    }

    httplib::Result Post(const std::string& path, const json& body) const
    {
        const std::string csrf = Get("/api/session").value("csrf_token", "");
        return Client().Post(path, {{"X-Kest-CSRF", csrf}}, body.dump(), "application/json");
    }

    // Asks until `done` takes the answer or `seconds` pass.
    json Await(const std::string& path, double seconds,
               const std::function<bool(const json&)>& done) const
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            json answer = Get(path);
            if (!answer.is_null() && done(answer))
                return answer;
            if (std::chrono::steady_clock::now() > deadline)
                return json();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    int port = 0;
};

std::set<std::string> CameraNames(const json& list)
{
    std::set<std::string> names;
    for (const json& camera : list["cameras"])
        names.insert(camera["name"].get<std::string>());
    return names;
}

TEST(MotiondWeb, FileCameraListedWithItsReportEventsAndTheirOwnFiles)
{
    const std::string footage = Footage();
    if (footage.empty())
        GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
    TempDir dir("kest-motiond");
    Service service(dir.path, "[clips]\ndir = " + Quoted(dir.path + "/clips") + "\npost = 1\n" +
                                  WebTable(dir.path) +
                                  "[[camera]]\nname = \"lawn\"\nfile = " + Quoted(footage) +
                                  "\nregion = [ { name = \"corner\", spec = \"" + kRegion +
                                  "\" },\n { name = \"cheap\", spec = \"rect=0:12:15:23,"
                                  "every-block=off\" } ]\n");
    Page page(service);
    ASSERT_TRUE(page.Serving()) << service.Log();
    // The clips are finished before the camera says it ended.
    ASSERT_TRUE(service.WaitFor("camera ended", 120)) << service.Log();

    const json cameras = page.Get("/api/cameras");
    ASSERT_EQ(CameraNames(cameras), std::set<std::string>{"lawn"}) << cameras.dump();
    EXPECT_EQ(cameras["cameras"][0]["frames"], 795);
    EXPECT_EQ(cameras["cameras"][0]["width"], 768);

    const json region = page.Get("/api/cameras/lawn/regions/1");
    EXPECT_EQ(region["name"], "corner");
    EXPECT_EQ(region["grid"]["columns"], 48);
    // The page shows every failing block, unless a region says otherwise.
    EXPECT_NE(region["spec"].get<std::string>().find("every-block=on"), std::string::npos)
        << region["spec"];
    const json cheap = page.Get("/api/cameras/lawn/regions/2");
    EXPECT_NE(cheap["spec"].get<std::string>().find("every-block=off"), std::string::npos)
        << cheap["spec"];
    const json blocks = page.Get("/api/cameras/lawn/regions/1/blocks");
    ASSERT_TRUE(blocks["report"].is_object()) << blocks.dump();
    // A report is read after each frame is handed over: one of the last.
    EXPECT_GE(blocks["report"]["frame"].get<int>(), 790);

    const json events = page.Get("/api/cameras/lawn/events?limit=1000")["events"];
    json withClip, without;
    for (const json& event : events) {
        if (event["state"] == "motion" && event["clip"].is_string() && withClip.is_null())
            withClip = event;
        if (event["clip"].is_null() && without.is_null())
            without = event;
    }
    ASSERT_FALSE(withClip.is_null()) << events.dump();
    ASSERT_FALSE(without.is_null()) << "every motion end has no file: " << events.dump();
    EXPECT_GT(withClip["failing"].get<int>(), 0);

    auto clip = page.Client().Get(withClip["clip"].get<std::string>());
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->status, 200);
    EXPECT_EQ(clip->get_header_value("Content-Type"), "video/mp4");
    auto snapshot = page.Client().Get(withClip["snapshot"].get<std::string>());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->status, 200);
    EXPECT_EQ(snapshot->get_header_value("Content-Type"), "image/jpeg");
    // The very bytes of a clip the camera wrote into its own folder.
    std::set<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path + "/clips/lawn"))
        made.insert(ReadFile(entry.path().string()));
    EXPECT_EQ(made.count(clip->body), 1u);
    EXPECT_EQ(made.count(snapshot->body), 1u);

    const std::string event =
        "/api/cameras/lawn/events/" + std::to_string(without["id"].get<int>());
    const std::string clipsDir = dir.path + "/clips/lawn";
    struct Refused {
        std::string path;
    } refused[] = {
        {event + "/clip"},
        {event + "/snapshot"},
        {"/api/cameras/lawn/events/999999/clip"},
        {"/api/cameras/lawn/events/../../../../etc/passwd"},
        {"/api/cameras/lawn/events/1/..%2F..%2F..%2Fetc%2Fpasswd"},
        {"/api/cameras/lawn/events/" + clipsDir + "/clip"},
        {"/api/cameras/..%2Fclips%2Flawn/events/1/clip"},
        {"/..%2F..%2Fetc%2Fpasswd"},
        {"/api/cameras/lawn/events/%2E%2E/clip"},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(page.Status(r.path), 404) << r.path;
    EXPECT_EQ(service.Stop(), 0) << service.Log();
}

// The map text with every block ignored but one, which stays as it was.
std::string OneBlockLeft(const std::string& map, int column, int row)
{
    std::istringstream in(map);
    std::string line, out;
    int r = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            out += line + "\n";
            continue;
        }
        std::istringstream entries(line);
        std::string entry;
        int c = 0;
        while (entries >> entry) {
            out += (c == column && r == row ? entry : std::string("-")) + " ";
            ++c;
        }
        out += "\n";
        ++r;
    }
    return out;
}

TEST(MotiondWeb, LiveCameraChangedFromThePageSavedAndShownAnewOnReload)
{
    const std::string footage = Footage();
    if (footage.empty())
        GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
    TempDir dir("kest-motiond");
    LiveCamera live(FreeUdpPort(), footage);
    const std::string head = "[clips]\nenabled = false\n" + WebTable(dir.path);
    // The whole frame: the pedestrians cross it.
    const std::string yard = "[[camera]]\nname = \"yard\"\nurl = " + Quoted(live.Url()) +
                             "\nregion = [ { name = \"all\", spec = \"hold=1\" } ]\n";
    Service service(dir.path, head + yard);
    Page page(service);
    ASSERT_TRUE(page.Serving()) << service.Log();
    ASSERT_TRUE(service.WaitFor("camera up", 60)) << service.Log();
    const int kept = 0; // the top-left block, still in vtest.avi
    // Before the change, the pedestrians make other blocks fail.
    const auto othersFailing = [&](const json& b) {
        if (!b["report"].is_object())
            return false;
        for (const json& block : b["report"]["failing_blocks"])
            if (block.get<int>() != kept)
                return true;
        return false;
    };
    ASSERT_FALSE(page.Await("/api/cameras/yard/regions/1/blocks", 120, othersFailing).is_null());

    auto map = page.Client().Get("/api/cameras/yard/regions/1/map");
    ASSERT_TRUE(map && map->status == 200);
    const json region = page.Get("/api/cameras/yard/regions/1");
    auto applied =
        page.Post("/api/cameras/yard/regions/1/apply",
                  json{{"settings", region["settings"]}, {"map", OneBlockLeft(map->body, 0, 0)}});
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->status, 200) << applied->body;
    const double setAt = json::parse(applied->body)["set_at_ms"];
    EXPECT_TRUE(service.WaitFor("region changed on the web page", 10)) << service.Log();

    // Twenty evaluations of the new settings: only the block left may fail.
    std::set<uint64_t> seen;
    const json after = page.Await("/api/cameras/yard/regions/1/blocks", 60, [&](const json& b) {
        const json& report = b["report"];
        if (!report.is_object() || report["time_ms"].get<double>() <= setAt)
            return false;
        for (const json& block : report["failing_blocks"])
            EXPECT_EQ(block.get<int>(), kept) << report.dump();
        seen.insert(report["frame"].get<uint64_t>());
        return seen.size() >= 20;
    });
    EXPECT_FALSE(after.is_null()) << "evaluations seen: " << seen.size();

    auto saved = page.Post("/api/cameras/yard/regions/1/save", json::object());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    const json files = json::parse(saved->body);
    auto exported = page.Client().Get("/api/cameras/yard/regions/1/map");
    ASSERT_TRUE(exported);
    EXPECT_EQ(ReadFile(files["map_file"]), exported->body);
    EXPECT_EQ(files["map_file"].get<std::string>().rfind(dir.path + "/maps/", 0), 0u);

    // A reload adds a camera: the running server shows both.
    service.Reload(head + yard + "[[camera]]\nname = \"porch\"\nfile = " + Quoted(footage) +
                   "\nregion = [ \"" + kRegion + "\" ]\n");
    ASSERT_TRUE(service.WaitFor("configuration reloaded", 60)) << service.Log();
    const json both = page.Await("/api/cameras", 30, [](const json& list) {
        return CameraNames(list) == std::set<std::string>{"porch", "yard"};
    });
    EXPECT_FALSE(both.is_null()) << page.Get("/api/cameras").dump();
    EXPECT_EQ(service.Stop(), 0) << service.Log();
}

TEST(MotiondWeb, AnAddressBeyondTheLoopbackNeedsASecret)
{
    TempDir dir("kest-motiond");
    const std::string camera = "[[camera]]\nname = \"lawn\"\nfile = \"/dev/null\"\n";
    WriteFile(dir.path + "/open.toml", "[web]\nlisten = \"0.0.0.0:0\"\n" + camera);
    RunResult open = service_test::Run({KEST_MOTIOND, "--check", dir.path + "/open.toml"});
    EXPECT_EQ(open.status, 2);
    EXPECT_NE(open.output.find("open.toml:1:1: [web]: 'listen' names 0.0.0.0"), std::string::npos)
        << open.output;
    WriteFile(dir.path + "/bad.hash", "not a hash\n");
    WriteFile(dir.path + "/hashed.toml",
              "[web]\nlisten = \"0.0.0.0:0\"\nsecret_hash_file = \"bad.hash\"\n" + camera);
    RunResult hashed = service_test::Run({KEST_MOTIOND, "--check", dir.path + "/hashed.toml"});
    EXPECT_EQ(hashed.status, 2);
    EXPECT_NE(hashed.output.find("'secret_hash_file'"), std::string::npos) << hashed.output;
}

} // namespace
