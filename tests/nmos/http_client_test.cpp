#include <gtest/gtest.h>

#include <string>

#include "nmos/http_client.h"
#include "nmos/http_server.h"
#include "nmos/registry_client.h"

namespace
{

// Answers every request with a body of 5,000 bytes, written with its header in one piece.
struct large_answers
{
    large_answers()
    {
        server.add_listener(0, [](const nmos::http::request&, nmos::http::response& res)
                            { res.body = std::string(5000, 'a'); });
        server.open();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server.bound_port(0)) + "/"; }

    nmos::http::server server;
};

} // namespace

TEST(HttpClient, AnAnswerLargerThanTheBoundIsRefusedWhateverReadBringsIt)
{
    large_answers peer;
    try
    {
        nmos::http::get(peer.url(), std::chrono::seconds(20), 1000);
        ADD_FAILURE() << "the answer was taken";
    }
    catch (const nmos::http::client_error& e)
    {
        EXPECT_EQ(nmos::http::client_error::failure::too_large, e.why()) << e.what();
    }
    nmos::http::client_options options;
    options.timeout = std::chrono::seconds(20);
    options.max_body_bytes = 1000;
    try
    {
        nmos::http::send_request("GET", peer.url(), {}, options);
        ADD_FAILURE() << "the answer was taken";
    }
    catch (const nmos::http::client_error& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("larger than 1000 bytes")) << e.what();
    }
    // Within the bound, or without a body (HEAD), the answer is taken.
    EXPECT_EQ(5000u, nmos::http::get(peer.url(), std::chrono::seconds(20), 5000).body.size());
    EXPECT_EQ(200u, nmos::http::send_request("HEAD", peer.url(), {}, options).status);
}

// A port beyond 16 bits is refused as it stands, rather than cut to another port and fetched there.
TEST(HttpClient, APortOutOfRangeIsABadUrl)
{
    large_answers peer;
    const auto port = peer.server.bound_port(0);
    const auto url = "http://127.0.0.1:" + std::to_string(port + 65536) + "/";
    try
    {
        nmos::http::get(url, std::chrono::seconds(20), 10000);
        ADD_FAILURE() << "the answer was taken";
    }
    catch (const nmos::http::client_error& e)
    {
        EXPECT_EQ(nmos::http::client_error::failure::bad_url, e.why()) << e.what();
        EXPECT_EQ("GET " + url + ": the URL's port is out of range", std::string(e.what()));
    }
}
