// The web server's API through a real HTTP client on 127.0.0.1: every route,
// its errors, the rules of who may do what (no secret, a wrong one, a change
// without the CSRF token, a page of another origin, a name that is not this
// server's), the files a camera serves by event id and no path a client
// names, the live updates, and the headers of every answer. The camera is a
// monitored camera of the test's own, fed as a host feeds one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "camera_monitor.h"
#include "region_map.h"
#include "web_access.h"
#include "web_server.h"

namespace {

using Json = nlohmann::json;
using kest_web::Outcome;

// The numbers in the tests rest on this size: region 1's grid comes out as 4 columns by 3 rows, so
// 12 blocks of 16x16. Another size would upset the maps in the apply test, the block numbers given
// to Report and its two-byte bitmap.
const uint32_t kWidth = 64;
const uint32_t kHeight = 48;
const int64_t kTicksPerSecond = VP_TICKS_PER_SECOND;

// Goes through the tool's own parser and map builder, so a region here starts out as one given on
// the command line would. The settings must be parsed first, since the id, the grid and the map
// are all derived from them. A failed step marks the test as failed but still returns the layout
// as far as it got.
kest_web::RegionLayout Layout(const std::string& spec)
{
    kest_web::RegionLayout layout;
    std::string error;
    EXPECT_TRUE(kest_tool::ParseRegion(spec, layout.settings, error)) << error;
    layout.id = layout.settings.id;
    layout.name = "region " + std::to_string(layout.id);
    layout.grid = kest_tool::GridOf(layout.settings, kWidth, kHeight);
    EXPECT_TRUE(kest_tool::BuildSensitivityMap(layout.settings, kWidth, kHeight, layout.map, error))
        << error;
    return layout;
}

// A camera whose changes the test sees: Apply sets the region as a host
// does once the library took it; Save writes nothing.
class TestCamera : public kest_web::MonitoredCamera {
public:
    // The source and both regions are set here, before a server is given the camera, so the first
    // request already finds regions 1 and 2.
    explicit TestCamera(std::string mediaFolder) : folder(std::move(mediaFolder))
    {
        Monitor().SetSource("test frames", false);
        Monitor().SetLayout(kWidth, kHeight,
                            {Layout("id=1,every-block=on"), Layout("id=2,block=32x32")});
    }

    // This is the name that appears in the routes, as in /api/cameras/cam1, and as the camera of a
    // live update.
    std::string Name() const override { return "cam1"; }

    Outcome Apply(const kest_web::RegionChange& change) override
    {
        // The layout starts empty and replaces the region's old one, so every field has to be
        // filled from the change. The grid is worked out again because the new settings may have
        // another block size.
        kest_web::RegionLayout layout;
        layout.id = change.regionId;
        layout.name = "region " + std::to_string(change.regionId);
        layout.settings = change.settings;
        layout.grid = kest_tool::GridOf(change.settings, kWidth, kHeight);
        layout.map = change.map;
        Monitor().SetRegion(layout);
        // The server answers on threads of its own while the test waits for the reply, so the list
        // of changes is shared between threads. The lock is taken only after SetRegion, so the
        // monitor is not called with this mutex held.
        std::lock_guard<std::mutex> lock(mutex);
        applied.push_back(change);
        return Outcome::Success();
    }

    Outcome Save(int32_t regionId, kest_web::SavedRegion& saved) override
    {
        // Region 2 stands for a host that cannot save: the code and the text here are what
        // SaveAndCalibrate expects back as status 409 and its error. Region 1 succeeds and only
        // names a map file in the media folder.
        if (regionId == 2)
            return Outcome::Refusal(Outcome::Code::kConflict, "this run saves nowhere");
        saved.mapFile = folder + "/region1.map";
        saved.spec = "id=1,map=" + saved.mapFile;
        return Outcome::Success();
    }

    std::vector<kest_web::RegionChange> Applied()
    {
        // Hands out a copy made under the lock, so the test can look through it while requests may
        // still add changes.
        std::lock_guard<std::mutex> lock(mutex);
        return applied;
    }

    // A frame with a bright block at column `column` of row 0.
    void Feed(uint64_t sequence, int64_t ticks)
    {
        // Two bytes per pixel, 64 * 48 * 2 = 6144 in all, each starting at 128. The loop then
        // writes a gradient into the first byte of each pair, wrapped to 8 bits: at x=63, y=47 it
        // is 252 + 94 = 346, stored as 90. The picture is the same for each call, so only the
        // stamp tells two frames apart.
        std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 2, 128);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                frame[(size_t(y) * kWidth + x) * 2] = uint8_t((x * 4 + y * 2) & 0xFF);
        const kest_web::FrameStamp stamp{sequence, ticks, 1700000000000000 + int64_t(sequence)};
        // The frame and its picture get the same stamp, which is how the picture route can name
        // the frame it shows.
        Monitor().NoteFrame(stamp);
        Monitor().OfferPicture(frame.data(), kWidth * 2, kWidth, kHeight, stamp);
    }

    // An evaluation of region 1 at ticks in which the given blocks failed.
    void Report(int64_t ticks, const std::vector<uint32_t>& failing)
    {
        kest_tool::FailingBlocks blocks;
        blocks.time = ticks;
        // The count is fixed to region 1's 4x3 grid, and the report below always goes to region 1.
        // Block numbers must stay below 12, and each should be given once: the failing count is
        // the length of the list, while a repeated block sets its bit only once.
        blocks.blocks = 12;
        blocks.failing = uint32_t(failing.size());
        blocks.complete = true;
        // One bit per block, lowest bit first, so 12 blocks need two bytes. Blocks 0 and 5 give
        // 0x21 in the first byte; block 9 would be bit 1 of the second.
        blocks.bitmap.assign(2, 0);
        for (uint32_t block : failing)
            blocks.bitmap[block / 8] |= uint8_t(1u << (block % 8));
        Monitor().NoteReport(1, blocks);
    }

private:
    std::string folder;
    // Guards only the list of applied changes; the folder is set in the constructor and not
    // changed afterwards.
    std::mutex mutex;
    std::vector<kest_web::RegionChange> applied;
};

// Gives each test a folder and a camera of its own, but starts no server: a test calls Serve
// itself, so that it can choose the options first. Requests go over real connections, while
// Report, Feed and AddEvents act directly on the same camera object that the server holds.
class WebApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep runs side by side out of each other's files. A
        // folder left behind by an earlier process with the same id is removed before the new one
        // is made.
        folder = std::filesystem::temp_directory_path() /
                 ("kest-web-api-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "clips");
        // The first two bytes are those that open a JPEG file. The space after \xD8 matters: a hex
        // escape goes on for as long as hex digits follow, so an "a" directly after it would be
        // read as part of the number.
        std::ofstream(folder / "clips" / "shot.jpg") << "\xFF\xD8 a snapshot";
        // Lies one level above the clips, where a path with ".." would reach it. Its text is what
        // NoPathFromTheClientLeavesTheClips looks for in the answers, so the two must be changed
        // together.
        std::ofstream(folder / "secret.txt") << "outside the clips";
        camera = std::make_shared<TestCamera>((folder / "clips").string());
    }

    void TearDown() override
    {
        // The server is null when a test never called Serve. It is stopped before the folder goes,
        // so that no request is still reading files from it.
        if (server)
            server->Stop();
        std::filesystem::remove_all(folder);
    }

    void Serve(kest_web::ServerOptions options = kest_web::ServerOptions())
    {
        // The server shares ownership of the camera with the fixture, so what a test reports or
        // feeds after this shows up in the next answer. The port is asked for only after Start, by
        // Client.
        server.reset(new kest_web::WebServer(options, {camera}));
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }

    httplib::Client Client() const
    {
        // Each call makes a new client, which carries over no cookie or header from the one
        // before. A request therefore proves just what the headers written in the test prove. The
        // timeouts are in seconds and turn a server that hangs into a failed test.
        httplib::Client client("127.0.0.1", server->Port());
        client.set_connection_timeout(10);
        client.set_read_timeout(30);
        return client;
    }

    std::string Csrf()
    {
        // Asks for the session on a connection of its own, so a token has to hold beyond the
        // connection that fetched it. The result is empty when the answer has no token, as it is
        // for a visitor who has not signed in to a server with a secret.
        auto res = Client().Get("/api/session");
        EXPECT_TRUE(res);
        return Json::parse(res->body).value("csrf_token", "");
    }

    httplib::Result Post(const std::string& path, const Json& body, httplib::Headers headers)
    {
        // Adds no token by itself, so the tests of refused changes can use it as it is. The
        // content type matters too: the sign-in route answers 415 to a form.
        return Client().Post(path, headers, body.dump(), "application/json");
    }

    httplib::Result PostWithCsrf(const std::string& path, const Json& body)
    {
        return Post(path, body, {{"X-Kest-CSRF", Csrf()}});
    }

    // An event of region 1 with the snapshot in the clips folder, and one
    // without a file.
    void AddEvents()
    {
        // Makes event 1, motion at time 0 with a snapshot, and event 2, still at 1 s with no file.
        // The routes in the tests spell out these ids, so this has to be called once, on a camera
        // that has no events yet.
        kest_tool::FailingBlocks where;
        where.failing = 1;
        bool known = false;
        uint64_t frame = 0;
        const uint64_t first = camera->Monitor().NoteChange(1, true, 0, &where, known, frame);
        // The file is tied to the event by the id that NoteChange returned; the routes later find
        // it by that id alone.
        camera->Monitor().AttachFile(first, kest_web::MediaKind::kSnapshot,
                                     (folder / "clips" / "shot.jpg").string(), "image/jpeg");
        camera->Monitor().NoteChange(1, false, kTicksPerSecond, nullptr, known, frame);
    }

    std::filesystem::path folder;
    std::shared_ptr<TestCamera> camera;
    std::unique_ptr<kest_web::WebServer> server;
};

int Status(const httplib::Result& res)
{
    // A request that got no answer becomes -1, which equals no HTTP status, so a comparison fails
    // with a readable value instead of reading a null result.
    return res ? res->status : -1;
}

std::string ErrorOf(const httplib::Result& res)
{
    if (!res)
        return "(no answer)";
    // Parsing without exceptions gives a discarded value for a body that is not JSON. That is not
    // an object, so the raw body is returned, which lets one helper serve both JSON errors and
    // plain pages.
    const Json body = Json::parse(res->body, nullptr, false);
    return body.is_object() ? body.value("error", "") : res->body;
}

TEST_F(WebApiTest, EveryReadingRouteAnswers)
{
    Serve();
    AddEvents();
    camera->Report(kTicksPerSecond, {0, 5});
    struct Case {
        std::string path;
        std::string type;
        std::string key; // in the JSON answer
    };
    // The type is compared as a prefix, so a charset after it is allowed, and an empty key means
    // the body is not parsed as JSON. The picture route is left out because it answers 503 until a
    // frame has been fed. A window of 300 is the largest taken; ReadingErrors has 301 refused.
    const Case cases[] = {
        {"/", "text/html", ""},
        {"/index.html", "text/html", ""},
        {"/app.js", "text/javascript", ""},
        {"/style.css", "text/css", ""},
        {"/icon.svg", "image/svg+xml", ""},
        {"/api/session", "application/json", "csrf_token"},
        {"/api/options", "application/json", "region_keys"},
        {"/api/cameras", "application/json", "cameras"},
        {"/api/cameras/cam1", "application/json", "regions"},
        {"/api/cameras/cam1/state", "application/json", "regions"},
        {"/api/cameras/cam1/regions", "application/json", "regions"},
        {"/api/cameras/cam1/regions/1", "application/json", "entries"},
        {"/api/cameras/cam1/regions/1/blocks", "application/json", "report"},
        {"/api/cameras/cam1/regions/1/heat", "application/json", "failures"},
        {"/api/cameras/cam1/regions/1/heat?window=300", "application/json", "failures"},
        {"/api/cameras/cam1/regions/1/map", "text/plain", ""},
        {"/api/cameras/cam1/events", "application/json", "events"},
        {"/api/cameras/cam1/events?limit=1", "application/json", "events"},
        {"/api/cameras/cam1/events/1/snapshot", "image/jpeg", ""},
    };
    for (const Case& c : cases) {
        auto res = Client().Get(c.path);
        ASSERT_EQ(Status(res), 200) << c.path << ": " << ErrorOf(res);
        EXPECT_EQ(res->get_header_value("Content-Type").find(c.type), 0u) << c.path;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
        EXPECT_EQ(res->get_header_value("Content-Security-Policy").find("default-src 'self'"), 0u)
            << c.path;
        if (!c.key.empty()) {
            EXPECT_TRUE(Json::parse(res->body).contains(c.key)) << c.path << ": " << res->body;
        }
    }
}

TEST_F(WebApiTest, AnswersSayWhatTheyShow)
{
    Serve();
    AddEvents();
    camera->Report(kTicksPerSecond, {0, 5});
    const Json region = Json::parse(Client().Get("/api/cameras/cam1/regions/1")->body);
    // A grid of 4 by 3 gives the 12 entries below, numbered along the rows from the top left.
    EXPECT_EQ(region["grid"]["columns"], 4);
    EXPECT_EQ(region["grid"]["rows"], 3);
    EXPECT_EQ(region["entries"].size(), 12u);
    EXPECT_EQ(region["entries"][0], VP_SENSITIVITY_ENTRY(2, 8));
    // Checks the way back from the bitmap: Report packed blocks 0 and 5 into bits, and the answer
    // lists them as numbers again. Likewise one second of ticks comes back as 1000 ms.
    EXPECT_EQ(region["report"]["failing_blocks"], Json::array({0, 5}));
    EXPECT_EQ(region["report"]["time_ms"], 1000.0);
    const Json heat = Json::parse(Client().Get("/api/cameras/cam1/regions/1/heat")->body);
    // One report was made, so a block that failed in it counts 1 and its neighbour 0.
    EXPECT_EQ(heat["evaluations"], 1);
    EXPECT_EQ(heat["failures"][5], 1);
    EXPECT_EQ(heat["failures"][4], 0);
    const Json events = Json::parse(Client().Get("/api/cameras/cam1/events")->body)["events"];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["state"], "still"); // newest first
    EXPECT_TRUE(events[0]["snapshot"].is_null());
    EXPECT_EQ(events[1]["snapshot"], "/api/cameras/cam1/events/1/snapshot");
    auto map = Client().Get("/api/cameras/cam1/regions/1/map");
    EXPECT_NE(map->get_header_value("Content-Disposition").find("cam1-region1.map"),
              std::string::npos);
    EXPECT_NE(map->body.find("2/8 2/8 2/8 2/8"), std::string::npos) << map->body;
    EXPECT_EQ(Client().Get("/api/cameras/cam1/events/1/snapshot")->body, "\xFF\xD8 a snapshot");
}

TEST_F(WebApiTest, ReadingErrors)
{
    Serve();
    AddEvents();
    struct Case {
        std::string path;
        int status;
        std::string says;
    };
    // The two long numbers differ on purpose: ten digits still count as a region number and are
    // repeated whole in the error, although they do not fit 32 bits, while eleven digits match no
    // route. The three event cases tell apart an event without a file, one with a file of another
    // kind, and no such event. An empty text matches any error.
    const Case cases[] = {
        {"/api/cameras/nope", 404, "no camera 'nope'"},
        {"/api/cameras/nope/regions", 404, "no camera"},
        {"/api/cameras/cam1/regions/7", 404, "no region 7"},
        {"/api/cameras/cam1/regions/9999999999", 404, "no region 9999999999"},
        {"/api/cameras/cam1/regions/99999999999", 404, "not found"},
        {"/api/cameras/cam1/regions/x", 404, ""},
        {"/api/cameras/cam1/regions/1/heat?window=0", 400, "window"},
        {"/api/cameras/cam1/regions/1/heat?window=301", 400, "window"},
        {"/api/cameras/cam1/regions/1/heat?window=ten", 400, "window"},
        {"/api/cameras/cam1/events?limit=0", 400, "limit"},
        {"/api/cameras/cam1/events?limit=-1", 400, "limit"},
        {"/api/cameras/cam1/picture.jpg", 503, "no picture yet"},
        {"/api/cameras/cam1/events/2/snapshot", 404, "no snapshot"},
        {"/api/cameras/cam1/events/1/clip", 404, "no clip"},
        {"/api/cameras/cam1/events/9/snapshot", 404, "no snapshot"},
        {"/api/nothing", 404, "not found"},
        {"/api/cameras/cam1/regions/1/apply", 405, "use POST"},
        {"/api/login", 405, "use POST"},
        {"/nothing.html", 404, ""},
    };
    for (const Case& c : cases) {
        auto res = Client().Get(c.path);
        EXPECT_EQ(Status(res), c.status) << c.path;
        EXPECT_NE(ErrorOf(res).find(c.says), std::string::npos) << c.path << ": " << ErrorOf(res);
    }
}

// Only the files a camera made reach the file system, by the event's id:
// no path a client sends does, however it is spelt.
TEST_F(WebApiTest, NoPathFromTheClientLeavesTheClips)
{
    Serve();
    AddEvents();
    // The same aim spelt in several ways: plain dots, encoded slashes, encoded dots, an absolute
    // path in place of the id, and paths beside the API. The one with a query is a valid request
    // whose query must have no effect.
    const std::string tries[] = {
        "/api/cameras/cam1/events/../../secret.txt",
        "/api/cameras/cam1/events/1/../../../secret.txt",
        "/api/cameras/cam1/events/..%2F..%2Fsecret.txt/snapshot",
        "/api/cameras/cam1/events/1%2F..%2F..%2Fsecret.txt/snapshot",
        "/api/cameras/cam1/events/%2e%2e/snapshot",
        "/api/cameras/cam1/events/1/snapshot/../../../secret.txt",
        "/api/cameras/cam1/events/" + (folder / "secret.txt").string() + "/snapshot",
        "/api/cameras/cam1/events/1/snapshot?path=../secret.txt",
        "/../secret.txt",
        "/..%2Fsecret.txt",
        "/etc/passwd",
        "/index.html/../../secret.txt",
    };
    for (const std::string& path : tries) {
        auto res = Client().Get(path);
        ASSERT_TRUE(res) << path;
        // The two texts are marks of the files aimed at: the first is the content of secret.txt,
        // the second is how the root entry of /etc/passwd begins. They are looked for whatever the
        // status is, so an error page that quoted a file would fail as well.
        EXPECT_EQ(res->body.find("outside the clips"), std::string::npos) << path;
        EXPECT_EQ(res->body.find("root:"), std::string::npos) << path;
        if (path.find("?path=") == std::string::npos) {
            EXPECT_GE(res->status, 400) << path;
        } else {
            EXPECT_EQ(res->body, "\xFF\xD8 a snapshot") << path; // the query names nothing
        }
    }
    // A file the camera made and that is gone since is not served.
    std::filesystem::remove(folder / "clips" / "shot.jpg");
    EXPECT_EQ(Status(Client().Get("/api/cameras/cam1/events/1/snapshot")), 404);
}

TEST_F(WebApiTest, ThePictureIsTheLatestFrameEncodedOnce)
{
    Serve();
    auto client = Client();
    EXPECT_EQ(Status(client.Get("/api/cameras/cam1/picture.jpg")), 503); // says someone watches
    // The order is ask, feed, ask: the refused request above comes before the frame is offered.
    // Sequence 7 at 0.7 s comes back below as the frame number in the header.
    camera->Feed(7, 7 * kTicksPerSecond / 10);
    auto res = client.Get("/api/cameras/cam1/picture.jpg");
    ASSERT_EQ(Status(res), 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(res->get_header_value("X-Kest-Frame"), "7");
    ASSERT_GE(res->body.size(), 4u);
    // The cast is needed where char is signed: there the byte 0xFF would compare as -1 and never
    // equal 255. The size check before it keeps both reads inside the body.
    EXPECT_EQ(uint8_t(res->body[0]), 0xFF);
    EXPECT_EQ(uint8_t(res->body[1]), 0xD8);
    kest_web::PictureFrame first, again;
    ASSERT_TRUE(camera->Picture(first));
    ASSERT_TRUE(camera->Picture(again));
    // Compares addresses, not contents. The first result still holds its bytes, so a second
    // encoding could not have landed at the same address.
    EXPECT_EQ(first.jpeg.get(), again.jpeg.get()); // no frame since: the same bytes
    EXPECT_EQ(first.width, kWidth);
    EXPECT_EQ(first.height, kHeight);
}

TEST_F(WebApiTest, ApplyChangesTheRegionAndRefusesWhatTheToolRefuses)
{
    Serve();
    const std::string apply = "/api/cameras/cam1/regions/1/apply";
    // Three rows of four: "-" ignores a block, "3/9" gives radius and threshold, and a bare "2"
    // gives the radius only. Entry 4 is the first of the second row, so it is the 3/9, and entry 5
    // takes the region's threshold of 8.
    const std::string map = "- - 2/8 2/8\n3/9 2 2 2\n2 2 2 2\n";
    auto res =
        PostWithCsrf(apply, Json{{"settings", {{"radius", 3}, {"edge", false}}}, {"map", map}});
    ASSERT_EQ(Status(res), 200) << ErrorOf(res);
    const Json region = Json::parse(res->body);
    // The settings went out as a JSON number and a JSON false, and come back as 3 and "off". The
    // camera's own copy is checked further down, so the answer and what the host received must
    // agree.
    EXPECT_EQ(region["settings"]["radius"], 3);
    EXPECT_EQ(region["settings"]["edge"], "off");
    EXPECT_EQ(region["entries"][0], VP_IGNORED_ENTRY);
    EXPECT_EQ(region["entries"][4], VP_SENSITIVITY_ENTRY(3, 9));
    EXPECT_EQ(region["entries"][5], VP_SENSITIVITY_ENTRY(2, 8)); // "R" takes the threshold
    const auto applied = camera->Applied();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].map.size(), 12u);
    EXPECT_FALSE(applied[0].settings.edgeAware);

    struct Case {
        Json body;
        std::string says;
    };
    // Each body has one thing wrong, and the error must name it. The radius with a comma tries to
    // slip a second key into the value. A block 128 wide does not fit once into a frame 64 wide.
    // The map ignores 2 of the 12 blocks, which leaves 10, so min-blocks=12 could not be reached.
    const Case refused[] = {
        {Json{{"settings", {{"interval", 5000}}}}, "interval=5000"},
        {Json{{"settings", {{"block", "17x16"}}}}, "block=17x16"},
        {Json{{"settings", {{"block", "128x16"}}}}, "leaves no whole block"},
        {Json{{"settings", {{"threshold", -1}}}}, "threshold"},
        {Json{{"settings", {{"radius", "2,rect=0:0:0:0"}}}}, "is not a value"},
        {Json{{"settings", {{"rect", "0:0:1:1"}}}}, "'rect' cannot be set here"},
        {Json{{"settings", {{"id", 2}}}}, "'id' cannot be set here"},
        {Json{{"settings", {{"min-blocks", 12}}}, {"map", map}}, "min-blocks=12"},
        {Json{{"settings", "interval=100"}}, "settings: expected an object"},
        {Json{{"map", "2 2 2 2\n"}}, "map: 1 block rows, the grid has 3"},
        {Json{{"map", "2 2 2\n2 2 2\n2 2 2\n"}}, "map: line 1: 3 entries"},
        {Json{{"map", "9/99 2 2 2\n2 2 2 2\n2 2 2 2\n"}}, "map: line 1: '9/99'"},
        {Json{{"map", 5}}, "map: expected the text"},
        {Json{{"colour", "red"}}, "'colour'"},
        {Json::array({1, 2}), "expected a JSON object"},
    };
    for (const Case& c : refused) {
        auto answer = PostWithCsrf(apply, c.body);
        EXPECT_EQ(Status(answer), 400) << c.body.dump();
        EXPECT_NE(ErrorOf(answer).find(c.says), std::string::npos)
            << c.body.dump() << ": " << ErrorOf(answer);
    }
    // Posted by hand because the helpers take a Json value and so can send only well-formed text.
    auto notJson = Client().Post(apply, {{"X-Kest-CSRF", Csrf()}}, "{", "application/json");
    EXPECT_EQ(Status(notJson), 400);
    // The token is valid here, so the 404 comes from the unknown region and not from the access
    // check.
    EXPECT_EQ(Status(PostWithCsrf("/api/cameras/cam1/regions/9/apply", Json::object())), 404);
    EXPECT_EQ(camera->Applied().size(), 1u); // nothing refused reached the camera
}

TEST_F(WebApiTest, SaveAndCalibrate)
{
    Serve();
    auto saved = PostWithCsrf("/api/cameras/cam1/regions/1/save", Json::object());
    ASSERT_EQ(Status(saved), 200) << ErrorOf(saved);
    EXPECT_NE(Json::parse(saved->body)["map_file"].get<std::string>().find("region1.map"),
              std::string::npos);
    auto refused = PostWithCsrf("/api/cameras/cam1/regions/2/save", Json::object());
    // The camera's conflict becomes 409, and its text reaches the client unchanged.
    EXPECT_EQ(Status(refused), 409);
    EXPECT_EQ(ErrorOf(refused), "this run saves nowhere");

    const std::string calibrate = "/api/cameras/cam1/regions/1/calibrate";
    // Nothing has been reported yet, so there is nothing to base a proposal on. This has to come
    // before the reports below.
    auto early = PostWithCsrf(calibrate, Json::object());
    EXPECT_EQ(Status(early), 409);
    EXPECT_NE(ErrorOf(early).find("evaluations"), std::string::npos) << ErrorOf(early);
    // Block 3 fails in every evaluation, block 7 in one of 40.
    for (int i = 0; i < 40; ++i)
        camera->Report(int64_t(i + 1) * kTicksPerSecond / 10,
                       i == 0 ? std::vector<uint32_t>{3, 7} : std::vector<uint32_t>{3});
    // The 40 reports lie 0.1 s apart, from 0.1 s to 4 s, so a window of 60 s holds them all. Block
    // 3 failed in 40 of 40 and is proposed as ignored; block 7 failed in 1 of 40, a share of
    // 0.025, and keeps its 2/8.
    auto proposal = PostWithCsrf(calibrate, Json{{"window_s", 60}});
    ASSERT_EQ(Status(proposal), 200) << ErrorOf(proposal);
    const Json body = Json::parse(proposal->body);
    EXPECT_EQ(body["evaluations"], 40);
    EXPECT_EQ(body["newly_ignored"], 1);
    EXPECT_EQ(body["entries"][3], VP_IGNORED_ENTRY);
    EXPECT_EQ(body["entries"][7], VP_SENSITIVITY_ENTRY(2, 8));
    EXPECT_TRUE(camera->Applied().empty()); // a proposal changes nothing
    // Three bad values: an empty window, a share above 1, and text where a number belongs.
    EXPECT_EQ(Status(PostWithCsrf(calibrate, Json{{"window_s", 0}})), 400);
    EXPECT_EQ(Status(PostWithCsrf(calibrate, Json{{"max_failing_share", 1.5}})), 400);
    EXPECT_EQ(Status(PostWithCsrf(calibrate, Json{{"window_s", "long"}})), 400);
}

TEST_F(WebApiTest, WithoutASecretAChangeStillNeedsTheCsrfToken)
{
    Serve();
    const std::string apply = "/api/cameras/cam1/regions/1/apply";
    // An empty object is a valid change that sets nothing, so in the cases below the headers alone
    // decide the status.
    const Json body = Json::object();
    struct Case {
        std::string name;
        httplib::Headers headers;
        int status;
    };
    // The tokens are fetched while the table is built, before the first post, so they also have to
    // outlast the changes made ahead of them.
    const Case cases[] = {
        {"no token", {}, 403},
        {"a wrong token", {{"X-Kest-CSRF", "0000"}}, 403},
        {"the token from another origin",
         {{"X-Kest-CSRF", Csrf()}, {"Origin", "http://evil.example"}},
         403},
        {"the token", {{"X-Kest-CSRF", Csrf()}}, 200},
        {"the token from this origin",
         {{"X-Kest-CSRF", Csrf()},
          {"Origin", "http://127.0.0.1:" + std::to_string(server->Port())}},
         200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Status(Post(apply, body, c.headers)), c.status) << c.name;
    // One for each of the two cases with status 200: a refused request must not reach the camera.
    EXPECT_EQ(camera->Applied().size(), 2u);
    // A name made to point at this machine by a page elsewhere (DNS
    // rebinding) reaches nothing.
    auto rebound = Client().Get("/api/cameras", {{"Host", "evil.example"}});
    EXPECT_EQ(Status(rebound), 403);
    // The port in the name differs from the server's and is still accepted: the check is on the
    // host name.
    EXPECT_EQ(Status(Client().Get("/api/cameras", {{"Host", "localhost:1"}})), 200);
    EXPECT_EQ(Status(Post("/api/login", Json{{"password", "x"}}, {})), 409); // none to give
}

// The same fixture with a secret set. The server is already running when a test begins, so these
// tests do not call Serve, and they add the session or the secret to each request themselves.
class WebAuthTest : public WebApiTest {
protected:
    void SetUp() override
    {
        // The base comes first because it makes the camera that Serve hands to the server. The
        // options carry only a hash of the secret, and an empty hash means that hashing failed.
        WebApiTest::SetUp();
        std::string error;
        kest_web::ServerOptions options;
        options.secretHash = kest_web::HashSecret("open sesame", error);
        ASSERT_FALSE(options.secretHash.empty()) << error;
        Serve(options);
    }

    // Signs in: the session cookie and the session's CSRF token.
    void SignIn(std::string& cookie, std::string& csrf)
    {
        // Needs no CSRF token, since there is no session yet for one to belong to.
        auto res = Post("/api/login", Json{{"password", "open sesame"}}, {});
        ASSERT_EQ(Status(res), 200) << ErrorOf(res);
        const std::string set = res->get_header_value("Set-Cookie");
        EXPECT_NE(set.find("HttpOnly"), std::string::npos);
        EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
        // Keeps what stands before the first semicolon, the name=value pair. The attributes after
        // it are meant for the browser and do not belong in a Cookie header sent back.
        cookie = set.substr(0, set.find(';'));
        csrf = Json::parse(res->body)["csrf_token"];
    }
};

TEST_F(WebAuthTest, EveryRouteButThePageAndSignInNeedsTheSecret)
{
    // No event or frame exists in this test, so the snapshot and the picture would have nothing to
    // show even to a signed-in client. The 401 shows that access is decided before anything is
    // looked up.
    const std::string closed[] = {
        "/api/options",
        "/api/cameras",
        "/api/cameras/cam1",
        "/api/cameras/cam1/regions/1/heat",
        "/api/cameras/cam1/picture.jpg",
        "/api/updates",
        "/api/cameras/cam1/events/1/snapshot",
    };
    for (const std::string& path : closed) {
        EXPECT_EQ(Status(Client().Get(path)), 401) << path << " without a secret";
        EXPECT_EQ(Status(Client().Get(path, {{"Authorization", "Bearer wrong"}})), 401)
            << path << " with a wrong token";
        EXPECT_EQ(Status(Client().Get(path, {{"Cookie", "kest_session=forged"}})), 401)
            << path << " with a forged session";
    }
    EXPECT_EQ(Status(Client().Get("/")), 200);
    EXPECT_EQ(Status(Client().Get("/app.js")), 200);
    // The page may read this route before signing in, to learn that it has to ask for the secret.
    // The token is withheld until then.
    const Json session = Json::parse(Client().Get("/api/session")->body);
    EXPECT_EQ(session["auth_required"], true);
    EXPECT_EQ(session["signed_in"], false);
    EXPECT_FALSE(session.contains("csrf_token"));
    auto bearer = Client().Get("/api/cameras", {{"Authorization", "Bearer open sesame"}});
    EXPECT_EQ(Status(bearer), 200);
}

TEST_F(WebAuthTest, ASessionChangesOnlyWithItsCsrfToken)
{
    std::string cookie, csrf;
    SignIn(cookie, csrf);
    EXPECT_EQ(Status(Client().Get("/api/cameras", {{"Cookie", cookie}})), 200);
    const Json session = Json::parse(Client().Get("/api/session", {{"Cookie", cookie}})->body);
    EXPECT_EQ(session["csrf_token"], csrf);
    const std::string apply = "/api/cameras/cam1/regions/1/apply";
    std::string otherCookie, otherCsrf;
    // A second session beside the first. Its token is used below to show that a token counts only
    // with its own cookie, and its cookie to show that signing out ends one session and not both.
    SignIn(otherCookie, otherCsrf);
    struct Case {
        std::string name;
        httplib::Headers headers;
        int status;
    };
    // 401 means the sender is not known, 403 that a known session may not make this change. The
    // secret in an Authorization header needs no token, as a browser does not attach it by itself
    // the way it does a cookie. A wrong one is refused even beside a good session: there is no
    // falling back to the cookie.
    const Case cases[] = {
        {"a session without the token", {{"Cookie", cookie}}, 403},
        {"a session with another session's token",
         {{"Cookie", cookie}, {"X-Kest-CSRF", otherCsrf}},
         403},
        {"a session with the open page's token", {{"Cookie", cookie}, {"X-Kest-CSRF", ""}}, 403},
        {"the token without a session", {{"X-Kest-CSRF", csrf}}, 401},
        {"a session and its token from another origin",
         {{"Cookie", cookie}, {"X-Kest-CSRF", csrf}, {"Origin", "http://evil.example"}},
         403},
        {"a session and its token", {{"Cookie", cookie}, {"X-Kest-CSRF", csrf}}, 200},
        {"a script with the secret", {{"Authorization", "Bearer open sesame"}}, 200},
        {"a script with a wrong secret and a session",
         {{"Authorization", "Bearer wrong"}, {"Cookie", cookie}, {"X-Kest-CSRF", csrf}},
         401},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Status(Post(apply, Json::object(), c.headers)), c.status) << c.name;
    EXPECT_EQ(camera->Applied().size(), 2u);
    // Signing out ends the session.
    EXPECT_EQ(
        Status(Post("/api/logout", Json::object(), {{"Cookie", cookie}, {"X-Kest-CSRF", csrf}})),
        200);
    EXPECT_EQ(Status(Client().Get("/api/cameras", {{"Cookie", cookie}})), 401);
    EXPECT_EQ(Status(Client().Get("/api/cameras", {{"Cookie", otherCookie}})), 200);
}

TEST_F(WebAuthTest, SigningIn)
{
    auto form =
        Client().Post("/api/login", "password=open+sesame", "application/x-www-form-urlencoded");
    EXPECT_EQ(Status(form), 415); // what a form of another site could send
    EXPECT_EQ(Status(Post("/api/login", Json{{"secret", "open sesame"}}, {})), 400);
    EXPECT_EQ(Status(Post("/api/login", Json{{"password", "open sesame"}},
                          {{"Origin", "http://evil.example"}})),
              403);
    // The three refusals above must not count as failed guesses; if they did, the limit would be
    // reached inside this loop and a 429 would come too early. It is the request after the last
    // allowed failure that is blocked.
    for (size_t i = 0; i < kest_web::Access::kFailuresAllowed; ++i)
        EXPECT_EQ(Status(Post("/api/login", Json{{"password", "guess"}}, {})), 401);
    auto blocked = Post("/api/login", Json{{"password", "open sesame"}}, {});
    EXPECT_EQ(Status(blocked), 429); // even the right one, for the rest of the minute
    EXPECT_FALSE(blocked->get_header_value("Retry-After").empty());
    // A script's token is not a sign-in.
    EXPECT_EQ(Status(Client().Get("/api/cameras", {{"Authorization", "Bearer open sesame"}})), 200);
}

TEST(WebServerStart, RefusesAnAddressBeyondLoopbackWithoutASecret)
{
    auto camera = std::make_shared<TestCamera>("/nonexistent");
    kest_web::ServerOptions options;
    // This address means every network interface, so the server could be reached from other
    // machines. The camera's folder need not exist, because neither server gets past Start.
    options.address = "0.0.0.0";
    kest_web::WebServer open(options, {camera});
    std::string error;
    EXPECT_FALSE(open.Start(error));
    EXPECT_NE(error.find("needs a password or token"), std::string::npos) << error;
    // The address stays open to the network, but now a secret is given, so the refusal must come
    // from its form: a plain password in place of a hash.
    options.secretHash = "plain text";
    kest_web::WebServer badHash(options, {camera});
    EXPECT_FALSE(badHash.Start(error));
    EXPECT_NE(error.find("not an argon2id hash"), std::string::npos) << error;
}

TEST_F(WebApiTest, LiveUpdatesCarryEveryCameraAndAreBounded)
{
    kest_web::ServerOptions options;
    options.streamsMax = 1;
    Serve(options);
    // Reported before the stream is opened, so that the first update already carries it.
    camera->Report(kTicksPerSecond, {1});
    std::string received;
    auto client = Client();
    client.set_read_timeout(60);
    // The first update comes within the publisher's period; the bound is
    // the read timeout, which fails the test.
    auto res = client.Get("/api/updates", [&](const char* data, size_t length) {
        // The data arrives in pieces that may break anywhere, so the search runs over all that has
        // come so far. A blank line ends an event, and only after it is the data line sure to be
        // complete.
        received.append(data, length);
        if (received.find("event: camera") != std::string::npos &&
            received.find("\n\n", received.find("event: camera")) != std::string::npos) {
            // While this stream is open, a second one is refused.
            EXPECT_EQ(Status(Client().Get("/api/updates")), 503);
            // Returning false makes the client break off the request, so its result is not a
            // success. That is why the checks below look at the text received and not at the
            // result.
            return false;
        }
        return true;
    });
    ASSERT_NE(received.find("event: camera"), std::string::npos) << received;
    const size_t data = received.find("data: ", received.find("event: camera"));
    // The 6 is the length of "data: ". The JSON runs from there to the end of that line.
    const Json update =
        Json::parse(received.substr(data + 6, received.find('\n', data) - data - 6));
    EXPECT_EQ(update["camera"], "cam1");
    // Block 1 sets bit 1 of the first byte, so the two bytes are 02 00, which is AgA= in base64.
    EXPECT_EQ(update["regions"][0]["report"]["bitmap"], "AgA=") << update.dump(); // block 1 of 12
}

} // namespace
