// The router's dispatch by request target: which route a target reaches, with which parameters,
// whether its segments are percent-encoded or not, and the answers for targets that reach none.
#include "nmos/http_router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{

// Both handlers answer with a JSON string that names the route reached. The senders route also
// echoes its id parameter, so a test sees from the body alone what the router passed on.
nmos::http::router make_router()
{
    nmos::http::router router;
    router.add("GET", "/x-nmos/node/v1.3/self",
               [](const nmos::http::request&, nmos::http::response& res, const nmos::http::route_parameters&)
               { nmos::http::set_json(res, 200, "\"self\""); });
    router.add(
        "GET", "/x-nmos/node/v1.3/senders/{id}",
        [](const nmos::http::request&, nmos::http::response& res, const nmos::http::route_parameters& p)
        { nmos::http::set_json(res, 200, "\"sender " + p.at("id") + "\""); });
    return router;
}

// Every copy gets its own leading slash, so "a" taken 2 times gives "/a/a", a path of two
// segments.
std::string repeated(const std::string& segment, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
    {
        out += "/" + segment;
    }
    return out;
}

TEST(HttpRouter, TargetsReachTheirRouteEncodedOrNot)
{
    const auto router = make_router();
    // Decoding must follow splitting: in "senders/a%2Fb%20c" the encoded slash does not start a
    // new segment, so the id arrives as "a/b c". A single trailing slash is ignored, but an empty
    // segment in the middle matches nothing. Malformed encoding gives 400 even on a path of 41
    // segments that fits neither route.
    const struct
    {
        std::string target;
        unsigned int status;
        std::string body; // the route's answer, or a part of the error text
    } cases[] = {
        {"/x-nmos/node/v1.3/self", 200, "\"self\""},
        {"/x-nmos/node/v1.3/self/", 200, "\"self\""},
        {"/x-nmos/node/v1.3/self?x=1&y=/2", 200, "\"self\""},
        {"/x-nmos/node/v1.3/self#part", 200, "\"self\""},
        {"/x-nmos/node/v1.3/s%65lf", 200, "\"self\""},
        {"/x-nmos/node/v1.3/senders/abc", 200, "\"sender abc\""},
        {"/x-nmos/node/v1.3/senders/a%2Fb%20c", 200, "\"sender a/b c\""},
        {"/x-nmos/node/v1.3/senders/abc/", 200, "\"sender abc\""},
        {"/x-nmos/node/v1.3//self", 404, "no resource at /x-nmos/node/v1.3//self"},
        {"/x-nmos/node/v1.3/senders/", 404, "no resource at"},
        {"/x-nmos/node/v1.3/senders/%61" + repeated("b", 20), 404, "no resource at"},
        {repeated("a", 40), 404, "no resource at"},
        {"/x-nmos/node/v1.3/s%zzlf", 400, "bad percent-encoding"},
        {repeated("a", 40) + "/%4", 400, "'%' without two hex digits"},
        {"x-nmos/node/v1.3/self", 400, "must be a path beginning with '/'"},
    };
    for (const auto& c : cases)
    {
        nmos::http::request req;
        req.method = "GET";
        req.target = c.target;
        nmos::http::response res;
        router.handle(req, res);
        EXPECT_EQ(c.status, res.status) << c.target;
        // The body is searched rather than compared, because the error cases give only a fragment
        // of the text.
        EXPECT_NE(std::string::npos, res.body.find(c.body)) << c.target << " -> " << res.body;
        // These two headers are expected on the 400 and 404 answers as well, so the router has to
        // set them on its error paths too.
        EXPECT_EQ("*", res.header("Access-Control-Allow-Origin")) << c.target;
        EXPECT_EQ("application/json", res.header("Content-Type")) << c.target;
    }
}

TEST(HttpRouter, RoutesLongerThanTheLimitAreRefused)
{
    nmos::http::router router;
    const auto handler = [](const nmos::http::request&, nmos::http::response&,
                            const nmos::http::route_parameters&) {};
    // The limit is inclusive: a route of exactly max_route_segments is accepted and one segment
    // more throws.
    EXPECT_NO_THROW(router.add("GET", repeated("a", nmos::http::router::max_route_segments), handler));
    EXPECT_THROW(router.add("GET", repeated("a", nmos::http::router::max_route_segments + 1), handler),
                 std::invalid_argument);
}

TEST(HttpRouter, SetHeaderReplacesEveryFieldOfThatName)
{
    nmos::http::response res;
    // The fields are appended directly so that the name occurs twice, in different case, with
    // another field between them.
    res.headers.emplace_back("content-type", "text/plain");
    res.headers.emplace_back("X-Other", "1");
    res.headers.emplace_back("Content-Type", "text/html");
    res.set_header("Content-Type", "application/json");
    // A fatal check, since the next lines index both elements.
    ASSERT_EQ(2u, res.headers.size());
    EXPECT_EQ("X-Other", res.headers[0].first);
    EXPECT_EQ("Content-Type", res.headers[1].first);
    EXPECT_EQ("application/json", res.header("CONTENT-TYPE"));
}

} // namespace
