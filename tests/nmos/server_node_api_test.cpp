/*
 * Tests a node server from outside, with HTTP requests to its Node API, Connection API and
 * manifest ports, and compares the answers with expected values, JSON schemas and the model behind
 * the server. Most tests start their own fixture and stop at once if it has no server; two build a
 * server by hand to see how opening or making it fails. Tests that change the model do so under
 * its write lock, in a block that ends before the next request. Schema checks are only queued
 * while answers come in, and count for nothing until run() is called and its report is found
 * empty.
 */
#include "server_fixture.h"

#include <chrono>
#include <ctime>
#include <regex>
#include <set>

using namespace server_test;

namespace
{

// Both prefixes end in a slash, since schema file names are appended to them directly.
const std::string is04 = "is-04/APIs/schemas/";
const std::string is05 = "is-05/APIs/schemas/";

// GETs a path, expects 200 and queues the body for validation against the schema.
web::json::value get_and_expect(schema_validation& v, unsigned short port, const std::string& path,
                                const std::string& schema)
{
    const auto r = request(port, "GET", path);
    EXPECT_EQ(200, r.status) << path << ": " << r.body;
    EXPECT_EQ("application/json", r.header("content-type")) << path;
    // The body is queued even when the status or content type was wrong, so the schema report can
    // add to those failures.
    v.expect(schema, r.body, "GET " + path);
    try
    {
        return r.json();
    }
    catch (const std::exception&)
    {
        ADD_FAILURE() << path << " did not answer JSON: " << r.body;
        // Null lets a caller that ignores the result carry on with its other paths, while one that
        // needs a list fails its own check on it.
        return web::json::value::null();
    }
}

} // namespace

// Walks both APIs from their base resources down, taking the ids for the deeper paths from the
// lists just answered, so that a list and its items are checked against each other. The ASSERTs on
// the way leave the test before v.run(), in which case the queued bodies are not validated at all.
TEST(NodeServerNodeApi, EveryGetAnswerValidatesAgainstItsSchema)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    schema_validation v;
    const auto node = f.node_base();
    const auto con = f.connection_base();

    get_and_expect(v, f.node_port, node, is04 + "nodeapi-base.json");
    get_and_expect(v, f.node_port, node + "/self", is04 + "node.json");
    // The counts are those of the resources in the fixture's model. Adding a resource there means
    // changing the number here.
    const struct
    {
        const char* path;
        const char* list_schema;
        const char* item_schema;
        std::size_t count;
    } collections[] = {
        {"devices", "devices.json", "device.json", 1},
        {"sources", "sources.json", "source.json", 2},
        {"flows", "flows.json", "flow.json", 2},
        {"senders", "senders.json", "sender.json", 2},
        {"receivers", "receivers.json", "receiver.json", 2},
    };
    for (const auto& c : collections)
    {
        const auto list = get_and_expect(v, f.node_port, node + "/" + c.path, is04 + c.list_schema);
        ASSERT_TRUE(list.is_array()) << c.path;
        EXPECT_EQ(c.count, list.size()) << c.path;
        for (const auto& item : list.as_array())
        {
            get_and_expect(v, f.node_port, node + "/" + c.path + "/" + U8(item.at(T("id")).as_string()),
                           is04 + c.item_schema);
        }
    }

    get_and_expect(v, f.connection_port, con, is05 + "connectionapi-base.json");
    get_and_expect(v, f.connection_port, con + "/bulk", is05 + "connectionapi-bulk.json");
    get_and_expect(v, f.connection_port, con + "/single", is05 + "connectionapi-single.json");
    for (const bool receiver : {false, true})
    {
        const std::string kind = receiver ? "receivers" : "senders";
        const auto ids =
            get_and_expect(v, f.connection_port, con + "/single/" + kind, is05 + "sender-receiver-base.json");
        ASSERT_EQ(2u, ids.size());
        for (const auto& id : ids.as_array())
        {
            auto listed = U8(id.as_string());
            // The Connection API lists ids as child paths, each with a slash at its end. It is cut
            // off here because the paths below add their own: "id/" becomes "id", and then
            // "id/constraints" instead of "id//constraints".
            ASSERT_EQ('/', listed.back());
            listed.pop_back();
            const auto base = con + "/single/" + kind + "/" + listed;
            get_and_expect(v, f.connection_port, base,
                           is05 + (receiver ? "connectionapi-receiver.json" : "connectionapi-sender.json"));
            get_and_expect(v, f.connection_port, base + "/constraints", is05 + "constraints-schema.json");
            // One schema serves both staged and active, as the two answers have the same shape; it
            // differs only between senders and receivers.
            const auto response_schema =
                is05 + (receiver ? "receiver-response-schema.json" : "sender-response-schema.json");
            get_and_expect(v, f.connection_port, base + "/staged", response_schema);
            get_and_expect(v, f.connection_port, base + "/active", response_schema);
            get_and_expect(v, f.connection_port, base + "/transporttype",
                           is05 + "transporttype-response-schema.json");
        }
    }

    // Error answers carry the NMOS error body.
    for (const auto& path : {node + "/senders/" + f.id(f.ids.video_receiver), node + "/nothing",
                             con + "/single/senders/not-an-id"})
    {
        // rfind(node, 0) can match only at position 0, which makes it a test for the prefix. Paths
        // under the Node API's base go to the node port, others to the connection port, unless
        // both are the same.
        const auto r = request(
            f.node_port == f.connection_port || path.rfind(node, 0) == 0 ? f.node_port : f.connection_port,
            "GET", path);
        EXPECT_EQ(404, r.status) << path;
        // Each error body has to satisfy the error schemas of both specifications, whichever API
        // gave the answer.
        v.expect(is04 + "error.json", r.body, "404 of " + path);
        v.expect(is05 + "error.json", r.body, "404 of " + path);
    }

    // The queued bodies are validated here, in one go. The report's text becomes the failure
    // message, so it has to stay the last step, after the last expect().
    const auto report = v.run();
    EXPECT_TRUE(report.empty()) << report;
}

TEST(NodeServerNodeApi, SelfCarriesTheHrefAndApiEndpointsOfTheSettings)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const auto self = request(f.node_port, "GET", f.node_base() + "/self").json();
    const auto expected_href = "http://127.0.0.1:" + std::to_string(f.node_port) + "/";
    EXPECT_EQ(f.id(f.ids.node), U8(self.at(T("id")).as_string()));
    EXPECT_EQ(expected_href, U8(self.at(T("href")).as_string()));
    const auto endpoints = self.at(T("api")).at(T("endpoints"));
    ASSERT_EQ(1u, endpoints.size());
    EXPECT_EQ("127.0.0.1", U8(endpoints.at(0).at(T("host")).as_string()));
    EXPECT_EQ(f.node_port, endpoints.at(0).at(T("port")).as_integer());
    EXPECT_EQ("http", U8(endpoints.at(0).at(T("protocol")).as_string()));
}

// Compares whole bodies as text, so the order of the children and the absence of spaces count as
// well. With separate ports "/x-nmos" on the node port lists only "node/"; the shared listener is
// tested further down.
TEST(NodeServerNodeApi, BaseResourcesListTheirChildren)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const struct
    {
        std::string path;
        std::string body;
    } cases[] = {
        {"/", "[\"x-nmos/\"]"},
        {"/x-nmos", "[\"node/\"]"},
        {"/x-nmos/node", "[\"v1.3/\"]"},
        {"/x-nmos/node/v1.3", "[\"self/\",\"sources/\",\"flows/\",\"devices/\",\"senders/\",\"receivers/\"]"},
    };
    for (const auto& c : cases)
    {
        // Asks for each path with and without a slash at its end. The root already ends in one and
        // is simply requested twice, since adding another would make it "//", a different path.
        for (const auto& path : {c.path, c.path == "/" ? c.path : c.path + "/"})
        {
            const auto r = request(f.node_port, "GET", path);
            EXPECT_EQ(200, r.status) << path;
            EXPECT_EQ(c.body, r.body) << path;
        }
    }
}

TEST(NodeServerNodeApi, PathsWithAndWithoutTrailingSlashAnswerAlike)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    for (const auto& path : {f.node_base() + "/self", f.node_base() + "/senders",
                             f.node_base() + "/senders/" + f.id(f.ids.video_sender)})
    {
        const auto plain = request(f.node_port, "GET", path);
        const auto slashed = request(f.node_port, "GET", path + "/");
        EXPECT_EQ(200, plain.status) << path;
        EXPECT_EQ(200, slashed.status) << path;
        // The bodies are compared with each other and not with a fixed text, so this holds
        // whatever the model contains.
        EXPECT_EQ(plain.body, slashed.body) << path;
    }
}

TEST(NodeServerNodeApi, UnknownPathsIdsAndVersionsAre404WithAnErrorBody)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const auto node = f.node_base();
    // An id has to exist and also be of the kind its path names, hence the real ids under the
    // wrong collection. The empty segment in "/x-nmos//node" is not folded away, and a known API
    // with another version is as unknown as an API that is not there.
    const std::string cases[] = {
        node + "/senders/" + f.id(f.ids.video_receiver), // a receiver's id under senders
        node + "/devices/" + f.id(f.ids.video_sender),
        node + "/flows/00000000-0000-4000-8000-000000000000",
        node + "/flows/not-a-uuid",
        node + "/flows/3E8E3E6F-AB76-4F3D-8DBA-3F4E9C3BAC44", // upper case is not an NMOS id
        node + "/nodes",
        node + "/self/extra",
        "/x-nmos/node/v1.2/self",
        "/x-nmos/query/v1.3",
        "/x-nmos//node",
        "/anything",
    };
    for (const auto& path : cases)
    {
        const auto r = request(f.node_port, "GET", path);
        EXPECT_EQ(404, r.status) << path;
        const auto body = r.json();
        EXPECT_EQ(404, body.at(T("code")).as_integer()) << path;
        EXPECT_FALSE(body.at(T("error")).as_string().empty()) << path;
        // Only the presence of "debug" is required, so its value may be null; "error" has to be a
        // text with something in it.
        EXPECT_TRUE(body.has_field(T("debug"))) << path;
        // Error answers need the CORS header too, since a browser would otherwise hide the status
        // and body from the calling script.
        EXPECT_EQ("*", r.header("access-control-allow-origin")) << path;
    }
}

TEST(NodeServerNodeApi, OtherMethodsAre405WithTheAllowedOnes)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    // The allow text is compared as a whole, so the order of the methods matters. The target
    // resource takes PUT but no GET, the reverse of the others, and a method nobody knows, such as
    // BREW, gets the same 405 as a known one that does not fit.
    const struct
    {
        std::string method, path, allow;
    } cases[] = {
        {"POST", f.node_base() + "/senders", "GET, HEAD, OPTIONS"},
        {"DELETE", f.node_base() + "/self", "GET, HEAD, OPTIONS"},
        {"PATCH", f.node_base() + "/receivers/" + f.id(f.ids.video_receiver), "GET, HEAD, OPTIONS"},
        {"GET", f.node_base() + "/receivers/" + f.id(f.ids.video_receiver) + "/target", "OPTIONS, PUT"},
        {"BREW", "/", "GET, HEAD, OPTIONS"},
    };
    for (const auto& c : cases)
    {
        const auto r = request(f.node_port, c.method, c.path);
        EXPECT_EQ(405, r.status) << c.method << " " << c.path;
        EXPECT_EQ(c.allow, r.header("allow")) << c.method << " " << c.path;
        EXPECT_EQ(405, r.json().at(T("code")).as_integer());
    }
}

TEST(NodeServerNodeApi, OptionsAnswersThePreflightAndEveryAnswerHasCors)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const auto target = f.node_base() + "/receivers/" + f.id(f.ids.video_receiver) + "/target";
    // The last argument holds raw header lines, so each one brings its own "\r\n".
    const auto pre = request(f.node_port, "OPTIONS", target, {},
                             "Origin: http://controller\r\nAccess-Control-Request-Method: PUT\r\n"
                             "Access-Control-Request-Headers: content-type, x-custom\r\n");
    EXPECT_EQ(200, pre.status);
    EXPECT_EQ("*", pre.header("access-control-allow-origin"));
    EXPECT_NE(std::string::npos, pre.header("access-control-allow-methods").find("PUT"));
    // The headers that the preflight asked for come back word for word. Without such a request, as
    // in the plain OPTIONS below, a fixed list is answered.
    EXPECT_EQ("content-type, x-custom", pre.header("access-control-allow-headers"));
    EXPECT_EQ("3600", pre.header("access-control-max-age"));

    const auto plain = request(f.node_port, "OPTIONS", f.node_base() + "/self");
    EXPECT_EQ(200, plain.status);
    EXPECT_EQ("Content-Type, Accept", plain.header("access-control-allow-headers"));

    EXPECT_EQ("*",
              request(f.node_port, "GET", f.node_base() + "/self").header("access-control-allow-origin"));
}

// Both requests use one connection on purpose. If the server sent body bytes after the HEAD
// answer, they would stand in front of the GET answer and spoil its reading.
TEST(NodeServerNodeApi, HeadAnswersLikeGetWithoutABody)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    connection c(f.node_port);
    c.send(make_request("HEAD", f.node_base() + "/senders"));
    // A HEAD answer announces the length of a body that never follows, so the reader must not wait
    // for one.
    const auto head = c.read(true);
    c.send(make_request("GET", f.node_base() + "/senders"));
    const auto get = c.read();
    EXPECT_EQ(200, head.status);
    EXPECT_EQ(200, get.status);
    EXPECT_TRUE(head.body.empty());
    // Content-Length of the HEAD answer must be the size that GET really sends, which only holds
    // while the model stays unchanged between the two.
    EXPECT_EQ(std::to_string(get.body.size()), head.header("content-length"));
}

TEST(NodeServerNodeApi, ListsFollowTheModel)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    // Takes the first sender in the list. The checks below rely on that being the video sender,
    // also after it was modified.
    const auto label_of_first = [&]
    {
        return U8(
            request(f.node_port, "GET", f.node_base() + "/senders").json().at(0).at(T("label")).as_string());
    };
    // Makes sure that the first renaming is a visible change; with this label already in place, an
    // outdated list would pass.
    ASSERT_NE("renamed", label_of_first());
    // Every change shows in the next answer, however the lists are produced.
    for (const char* label : {"renamed", "renamed again"})
    {
        {
            // The inner block releases the lock before the request goes out, so the test does not
            // hold the model while it waits for an answer about it.
            auto lock = f.model->write_lock();
            nmos::modify_resource(f.model->node_resources, f.ids.video_sender,
                                  [&](nmos::resource& r)
                                  { r.data[T("label")] = web::json::value::string(T(label)); });
        }
        EXPECT_EQ(label, label_of_first());
    }
    nmos::resource audio_sender;
    {
        auto lock = f.model->write_lock();
        // Copies the resource before the erase, which would leave the iterator from find_resource
        // dangling. The copy is put back into the model later.
        audio_sender = *nmos::find_resource(f.model->node_resources, f.ids.audio_sender);
        nmos::erase_resource(f.model->node_resources, f.ids.audio_sender);
    }
    auto senders = request(f.node_port, "GET", f.node_base() + "/senders").json();
    ASSERT_EQ(1u, senders.size());
    EXPECT_EQ(f.id(f.ids.video_sender), U8(senders.at(0).at(T("id")).as_string()));
    EXPECT_EQ(404,
              request(f.node_port, "GET", f.node_base() + "/senders/" + f.id(f.ids.audio_sender)).status);

    // One sender goes and another comes between two requests, so the list keeps its length.
    {
        // Both changes happen under one lock, so no request can see the list with no sender or
        // with two. A list rebuilt only when its length differs would still show the video sender
        // here, as it goes from one entry to one entry.
        auto lock = f.model->write_lock();
        nmos::erase_resource(f.model->node_resources, f.ids.video_sender);
        nmos::insert_resource(f.model->node_resources, std::move(audio_sender));
    }
    senders = request(f.node_port, "GET", f.node_base() + "/senders").json();
    ASSERT_EQ(1u, senders.size());
    EXPECT_EQ(f.id(f.ids.audio_sender), U8(senders.at(0).at(T("id")).as_string()));
}

// Gives each resource two labels in turn and reads it twice after each, four requests per
// resource. The first read after a change must not get the previous document, and the second, with
// nothing changed in between, must agree with the model just as well.
TEST(NodeServerNodeApi, SelfAndSingleResourcesFollowTheModel)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const struct
    {
        const char* what;
        nmos::id id;
        std::string path;
    } cases[] = {
        {"self", f.ids.node, f.node_base() + "/self"},
        {"a sender", f.ids.video_sender, f.node_base() + "/senders/" + f.id(f.ids.video_sender)},
        {"a receiver", f.ids.audio_receiver, f.node_base() + "/receivers/" + f.id(f.ids.audio_receiver)},
    };
    for (const auto& c : cases)
    {
        // A document is served from what was made of it until it changes, and anew after each change.
        for (const char* label : {"relabelled", "relabelled again"})
        {
            {
                auto lock = f.model->write_lock();
                nmos::modify_resource(f.model->node_resources, c.id,
                                      [&](nmos::resource& r)
                                      { r.data[T("label")] = web::json::value::string(T(label)); });
            }
            for (int i = 0; i < 2; ++i)
            {
                const auto answer = request(f.node_port, "GET", c.path);
                ASSERT_EQ(200, answer.status) << c.what;
                EXPECT_EQ(label, U8(answer.json().at(T("label")).as_string())) << c.what;
                // The lambda returns a copy of the version and lets go of the read lock as it
                // returns, so the comparison below needs no lock.
                const auto version = [&]
                {
                    auto lock = f.model->read_lock();
                    return nmos::find_resource(f.model->node_resources, c.id)->data.at(T("version"));
                }();
                EXPECT_EQ(version, answer.json().at(T("version"))) << c.what;
            }
        }
    }
}

TEST(NodeServerNodeApi, ManifestHrefServesTheSendersTransportFile)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const auto sender =
        request(f.node_port, "GET", f.node_base() + "/senders/" + f.id(f.ids.video_sender)).json();
    const auto href = U8(sender.at(T("manifest_href")).as_string());
    const auto prefix = "http://127.0.0.1:" + std::to_string(f.manifest_port);
    // The prefix has no slash at its end, so cutting it off leaves a path that starts with one.
    // With port 5000 it is 21 characters long, and the request path begins at character 21 of the
    // href.
    ASSERT_EQ(0u, href.rfind(prefix, 0)) << href;
    const auto r = request(f.manifest_port, "GET", href.substr(prefix.size()));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("application/sdp", r.header("content-type"));
    EXPECT_EQ("no-cache", r.header("cache-control"));
    EXPECT_EQ(sender_sdp, r.body);

    // A sender without a transport file, and an id that is no sender.
    {
        auto lock = f.model->write_lock();
        // The transport file belongs to the sender's entry in connection_resources; the entry of
        // the same id in node_resources stays as it is, and so does the href.
        nmos::modify_resource(f.model->connection_resources, f.ids.video_sender,
                              [](nmos::resource& r)
                              {
                                  r.data[T("transportfile")][T("data")] = web::json::value::null();
                                  r.data[T("transportfile")][T("type")] = web::json::value::null();
                              });
    }
    EXPECT_EQ(404, request(f.manifest_port, "GET", href.substr(prefix.size())).status);
    EXPECT_EQ(404, request(f.manifest_port, "GET",
                           "/x-manifest/senders/" + f.id(f.ids.video_receiver) + "/manifest")
                       .status);
}

TEST(NodeServerNodeApi, EqualPortsShareOneListener)
{
    node_server_fixture f({}, {}, true);
    ASSERT_TRUE(f.server);
    EXPECT_EQ(f.node_port, f.connection_port);
    const auto apis = request(f.node_port, "GET", "/x-nmos").json();
    // A set makes the comparison independent of the order in which the two APIs are listed.
    std::set<std::string> names;
    for (const auto& name : apis.as_array())
    {
        names.insert(U8(name.as_string()));
    }
    EXPECT_EQ((std::set<std::string>{"node/", "connection/"}), names);
    EXPECT_EQ(200, request(f.node_port, "GET", f.node_base() + "/self").status);
    EXPECT_EQ(200, request(f.node_port, "GET", f.connection_base() + "/single/senders").status);
    // The manifests are reached through the shared port as well, next to both APIs.
    EXPECT_EQ(
        200,
        request(f.node_port, "GET", "/x-manifest/senders/" + f.id(f.ids.video_sender) + "/manifest").status);
}

TEST(NodeServerNodeApi, APortInUseFailsTheOpenAndTheWaitRethrowsIt)
{
    // Hold a port, then ask the server to listen on it.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one. getsockname then reads
    // back which it was, in network byte order, hence the ntohs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(blocker, 1));
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto taken = ntohs(addr.sin_port);

    nmos::node_model model;
    // The port in use stands between two free ones, so the failed open has other listeners to give
    // up or never start. Opening the same server again below shows whether it did.
    write_settings(model.settings, free_port(), taken, free_port());
    recording_gate gate;
    nmos::experimental::log_model log_model;
    // Declared after the model, the gate and the log model, so it is destroyed before them.
    auto server = nmos::experimental::make_node_server(model, {}, log_model, gate);
    auto task = server.open();
    try
    {
        task.wait();
        ADD_FAILURE() << "the open succeeded on a port in use";
    }
    catch (const std::exception& e)
    {
        // The message has to contain the port number, which tells an operator which of the ports
        // is taken.
        EXPECT_NE(std::string::npos, std::string(e.what()).find(std::to_string(taken))) << e.what();
    }
    EXPECT_FALSE(server.is_open());
    ::close(blocker);

    // Nothing was left behind: the same server opens once the port is free.
    server.open().wait();
    EXPECT_TRUE(server.is_open());
    server.close().wait();
    EXPECT_FALSE(server.is_open());
}

TEST(NodeServerNodeApi, SettingsWithAPortOutOfRangeAreRefused)
{
    nmos::node_model model;
    // 70000 is above 65535, the highest TCP port. The refusal comes from make_node_server itself,
    // before any open, and has to name the setting at fault.
    write_settings(model.settings, 70000, -1, -1);
    recording_gate gate;
    nmos::experimental::log_model log_model;
    try
    {
        nmos::experimental::make_node_server(model, {}, log_model, gate);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("node_port")) << e.what();
    }
}

TEST(NodeServerNodeApi, EachRequestIsLoggedOnceWithItsDetailsBelowInfo)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const auto path = f.node_base() + "/self";
    ASSERT_EQ(200, request(f.node_port, "GET", path).status);
    // The client can have its answer before the server has logged the request, so counting without
    // this wait could find nothing.
    ASSERT_TRUE(f.gate.wait_for("200 OK"));
    std::size_t count = 0;
    for (const auto& m : f.gate.messages())
    {
        if (m.uri == path)
        {
            ++count;
            EXPECT_EQ("GET", m.method);
            EXPECT_EQ("127.0.0.1", m.remote);
            EXPECT_LT(m.severity, slog::severities::info);
        }
    }
    EXPECT_EQ(1u, count);
}

// Goes through a whole subscription: the sender's own JSON is PUT to the receiver's target, the
// server fetches that sender's manifest, and the result must show in both the Connection API and
// the Node API. An empty object then undoes it, and a table of bad requests follows.
TEST(NodeServerNodeApi, PutTargetConnectsTheReceiverThroughItsSendersTransportFile)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const auto target = f.node_base() + "/receivers/" + f.id(f.ids.video_receiver) + "/target";
    const auto active_path =
        f.connection_base() + "/single/receivers/" + f.id(f.ids.video_receiver) + "/active";
    schema_validation v;

    // Subscribe to a sender of this very node: its manifest is fetched over HTTP like any other.
    const auto sender = request(f.node_port, "GET", f.node_base() + "/senders/" + f.id(f.ids.video_sender));
    const auto put = request(f.node_port, "PUT", target, sender.body);
    ASSERT_EQ(202, put.status) << put.body;
    EXPECT_EQ(sender.json(), put.json());
    v.expect("is-04/APIs/schemas/nodeapi-receiver-target.json", put.body, "PUT target answer");
    // Read straight after the 202 without waiting, so the activation has to be complete by the
    // time the PUT is answered. The same goes for the receiver's subscription in the Node API
    // below.
    auto active = request(f.connection_port, "GET", active_path).json();
    EXPECT_EQ(f.id(f.ids.video_sender), U8(active.at(T("sender_id")).as_string()));
    EXPECT_TRUE(active.at(T("master_enable")).as_bool());
    EXPECT_EQ(sender_sdp, U8(active.at(T("transport_file")).at(T("data")).as_string()));
    const auto leg = active.at(T("transport_params")).at(0);
    EXPECT_EQ("239.10.10.1", U8(leg.at(T("multicast_ip")).as_string()));
    EXPECT_EQ("127.0.0.1", U8(leg.at(T("interface_ip")).as_string()))
        << "\"auto\" resolved from the constraints";
    auto receiver =
        request(f.node_port, "GET", f.node_base() + "/receivers/" + f.id(f.ids.video_receiver)).json();
    EXPECT_EQ(f.id(f.ids.video_sender), U8(receiver.at(T("subscription")).at(T("sender_id")).as_string()));

    // {} unsubscribes.
    const auto off = request(f.node_port, "PUT", target, "{}");
    ASSERT_EQ(202, off.status) << off.body;
    EXPECT_EQ("{}", off.body);
    active = request(f.connection_port, "GET", active_path).json();
    EXPECT_FALSE(active.at(T("master_enable")).as_bool());
    EXPECT_TRUE(active.at(T("sender_id")).is_null());
    receiver = request(f.node_port, "GET", f.node_base() + "/receivers/" + f.id(f.ids.video_receiver)).json();
    EXPECT_FALSE(receiver.at(T("subscription")).at(T("active")).as_bool());
    EXPECT_TRUE(receiver.at(T("subscription")).at(T("sender_id")).is_null());

    // Refusals.
    auto no_manifest = sender.json();
    no_manifest[T("manifest_href")] = web::json::value::null();
    auto unreachable = sender.json();
    // free_port() supplies a port with no listener expected on it, so the fetch fails at
    // connecting.
    unreachable[T("manifest_href")] = web::json::value::string(
        T(("http://127.0.0.1:" + std::to_string(free_port()) + "/x-manifest/senders/x/manifest").c_str()));
    auto not_http = sender.json();
    not_http[T("manifest_href")] = web::json::value::string(T("file:///etc/passwd"));
    // "fault" is a part of the expected "error" text, not all of it. The two 404 cases send "{}",
    // which was accepted above, so only the id in the path can be at fault.
    const struct
    {
        std::string path, body;
        int status;
        const char* fault;
    } cases[] = {
        {target, "{\"id\":1}", 400, "id: must be a string, not an integer"},
        {target, "{\"id\":\"6b1b6b9c-dea9-4c6a-80ed-6c7bcf6edf77\"}", 400, "the Sender lacks the member"},
        {target, "[]", 400, "must be a JSON object"},
        {target, U8(no_manifest.serialize()), 400, "no manifest_href"},
        {target, U8(unreachable.serialize()), 400, "cannot get the Sender's transport file"},
        {target, U8(not_http.serialize()), 400, "only http:// URLs"},
        {f.node_base() + "/receivers/00000000-0000-4000-8000-000000000000/target", "{}", 404, "no receiver"},
        {f.node_base() + "/receivers/" + f.id(f.ids.video_sender) + "/target", "{}", 404, "no receiver"},
    };
    for (const auto& c : cases)
    {
        const auto r = request(f.node_port, "PUT", c.path, c.body);
        EXPECT_EQ(c.status, r.status) << c.body;
        EXPECT_NE(std::string::npos, U8(r.json().at(T("error")).as_string()).find(c.fault)) << r.body;
    }
    const auto report = v.run();
    EXPECT_TRUE(report.empty()) << report;
}

namespace
{

// The moment an answer's Date names, in seconds since 1970; -1 when it is no IMF-fixdate.
std::time_t parse_http_date(const std::string& text)
{
    // Static, so the pattern is compiled once for all calls. regex_match has to cover the whole
    // text, so anything before or after the date makes it fail.
    static const std::regex form(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d\\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "(\\d{4}) (\\d\\d):(\\d\\d):(\\d\\d) GMT");
    std::smatch m;
    if (!std::regex_match(text, m, form))
    {
        return -1;
    }
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm utc{};
    utc.tm_mday = std::stoi(m[2]);
    // Each name takes three letters, so its position divided by 3 is the month counted from 0, as
    // tm_mon wants it: "Mar" is found at 6 and gives 2. Only the first letter of a name is a
    // capital, so no match can straddle two names.
    utc.tm_mon = static_cast<int>(months.find(m[3].str()) / 3);
    utc.tm_year = std::stoi(m[4]) - 1900;
    utc.tm_hour = std::stoi(m[5]);
    utc.tm_min = std::stoi(m[6]);
    utc.tm_sec = std::stoi(m[7]);
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone. It also
    // carries over a day the month lacks, so 31 Apr becomes 1 May.
    const auto time = ::timegm(&utc);
    // The day's name must be the date's own.
    std::tm back{};
    ::gmtime_r(&time, &back);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // "Thu, 01 Jan 1970 00:00:00 GMT" gives 0, whose tm_wday is 4, "Thu", and is accepted. The
    // same date with "Fri" gives -1.
    return m[1] == days[back.tm_wday] ? time : -1;
}

} // namespace

TEST(NodeServerNodeApi, EveryAnswerCarriesTheDateItWasMade)
{
    node_server_fixture f;
    ASSERT_TRUE(f.server);
    const auto sender = f.id(f.ids.video_sender);
    const auto href = U8(request(f.node_port, "GET", f.node_base() + "/senders/" + sender)
                             .json()
                             .at(T("manifest_href"))
                             .as_string());
    // Keeps the path alone, as request() takes the port separately. An href without this part
    // makes substr throw, which fails the test.
    const auto manifest_path = href.substr(href.find("/x-manifest/"));
    // Covers all three ports, HEAD, a file answer and the 404 and 405 errors, since those answers
    // may be put together in different places.
    const struct
    {
        unsigned short port;
        const char* method;
        std::string path;
        int status;
    } cases[] = {
        {f.node_port, "GET", f.node_base() + "/self", 200},
        {f.node_port, "HEAD", f.node_base() + "/self", 200},
        {f.node_port, "GET", f.node_base() + "/nothing", 404},
        {f.connection_port, "GET", f.connection_base() + "/single/senders/", 200},
        {f.connection_port, "GET", f.connection_base() + "/single/senders/" + sender + "/transportfile", 200},
        {f.connection_port, "DELETE", f.connection_base() + "/single/senders/", 405},
        {f.manifest_port, "GET", manifest_path, 200},
    };
    for (const auto& c : cases)
    {
        // Adds the method and path to each failure in this round, so the checks below need no
        // message of their own.
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // Read as the server reads it: time() may read a coarser clock, a few milliseconds behind,
        // and so be still in the second before the answer's own.
        const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        const auto r = request(c.port, c.method, c.path);
        const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        EXPECT_EQ(c.status, r.status);
        const auto date = parse_http_date(r.header("date"));
        EXPECT_NE(-1, date) << "not an HTTP date: '" << r.header("date") << "'";
        // The clock's own second at the answer, not a stale text.
        EXPECT_LE(before, date);
        // Date has whole seconds, so the bounds do too. A request sent at 10.2 s, answered at 10.9
        // s and read at 11.1 s may carry 10 or 11, while a text kept from second 9 fails the lower
        // bound.
        EXPECT_GE(after, date);
    }
}
