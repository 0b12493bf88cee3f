// TLS: the loaders of the node's certificates, HTTPS listeners, and verified HTTPS clients. The
// certificates are made for each run with the openssl command.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <openssl/ssl.h>
#include <regex>

#include "behaviour_runner.h"
#include "nmos/http_router.h"
#include "nmos/http_server.h"
#include "nmos/node_behaviour.h"
#include "nmos/registry_client.h"
#include "nmos/tls.h"
#include "server_fixture.h"

namespace
{

using namespace server_test;

// Bounds every network exchange in probe_tls and every wait for registrations, so a peer that goes
// quiet becomes a failed expectation instead of a hung run. It is longer than the 10 second
// request timeouts used below, which therefore expire first.
const std::chrono::seconds limit{20};

// Binary mode keeps the text byte for byte, which the loader tests rely on when they compare whole
// files. A file that cannot be opened gives an empty string, not an error.
std::string read_text(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A CA, an ECDSA and an RSA server certificate for "localhost" and 127.0.0.1 signed by it (chain files
// hold the certificate, then the CA), a second CA that signed nothing here, DH parameters, an
// encrypted key and a file that is no PEM at all.
class TlsTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. All tests share the resulting files, so a test
    // must not change them.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/halvistra_tls_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir = made;
        // `set -e` ends the script at the first failing command, so its exit status covers every
        // step. The requests carry only CN=localhost; the names that clients verify come from
        // san.cnf, which has to be passed again when the CA signs because it is not part of the
        // request.
        const std::string script = "set -e; cd '" + dir + R"(';
            ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.crt -days 2 -subj /CN=$1; }
            ca test-ca; ca other-ca
            printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.cnf
            openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ecdsa.key
            openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key
            for k in ecdsa rsa; do
              openssl req -new -key $k.key -subj /CN=localhost -out $k.csr
              openssl x509 -req -in $k.csr -CA test-ca.crt -CAkey test-ca.key -CAcreateserial -days 2 -extfile san.cnf -out $k.crt
              cat $k.crt test-ca.crt > $k-chain.pem
            done
            openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem
            openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-128-cbc -pass pass:secret -out encrypted.key
            echo 'not a PEM file' > garbage.pem
        )";
        // Two shells read this text: the one std::system starts and the /bin/sh it launches. The
        // first would expand `$k` and `$1` to nothing inside the double quotes; escaped as `\$k`,
        // it passes `$k` on and the loop in the second shell expands it. The redirection belongs
        // to the outer shell, so the log collects the output of every command.
        const auto command = "/bin/sh -c \"" + escape(script) + "\" > '" + dir + "/openssl.log' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << read_text(dir + "/openssl.log");
    }

    static void TearDownTestSuite()
    {
        // The error_code overload keeps a failed cleanup from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Escapes the four characters that stay special between double quotes in a POSIX shell.
    // Everything else, single quotes and line breaks included, passes through unchanged, so the
    // script reaches the inner shell as written.
    static std::string escape(const std::string& text)
    {
        std::string out;
        for (char c : text)
        {
            if (c == '"' || c == '\\' || c == '$' || c == '`')
            {
                out += '\\';
            }
            out += c;
        }
        return out;
    }

    // Depends on `dir`, which is filled in by SetUpTestSuite, so it is of use only from running
    // tests and not from static initialisers.
    static std::string file(const std::string& name) { return dir + "/" + name; }

    // Builds one element of the `server_certificates` setting. Nothing is checked here, which lets
    // tests pass unknown algorithms, empty names and absent paths on to the loader.
    static web::json::value certificate_entry(const char* algorithm, const std::string& key,
                                              const std::string& chain)
    {
        auto entry = web::json::value::object();
        entry[T("key_algorithm")] = web::json::value::string(T(algorithm));
        entry[T("private_key_file")] = web::json::value::string(T(key.c_str()));
        entry[T("certificate_chain_file")] = web::json::value::string(T(chain.c_str()));
        return entry;
    }

    // ECDSA comes first; the test of the loader's order expects it at index 0 and RSA at index 1.
    static web::json::value both_certificates()
    {
        return web::json::value::array(
            {certificate_entry("ECDSA", file("ecdsa.key"), file("ecdsa-chain.pem")),
             certificate_entry("RSA", file("rsa.key"), file("rsa-chain.pem"))});
    }

    // Hands the CA's PEM text, not its path, to the context. The context is built anew on each
    // call, so a test may restrict the one it gets without affecting other requests.
    static nmos::http::client_options client(const std::string& ca_file)
    {
        nmos::http::client_options options;
        options.timeout = std::chrono::seconds(10);
        options.tls = nmos::make_client_tls_context(T(read_text(ca_file).c_str()));
        return options;
    }

    // No private key, nor any part of one, in a text.
    static void expect_no_key_material(const std::string& text)
    {
        // These words are in the BEGIN and END lines of plain and encrypted PEM keys alike, so one
        // search covers all key files.
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
        for (const char* key : {"ecdsa.key", "rsa.key", "encrypted.key"})
        {
            const auto pem = read_text(file(key));
            // Skips the BEGIN line, which holds no key data. For a 228-byte file whose first line
            // break is at index 27, body_start is 28 and the slice begins at 28 + 200 / 2 = 128.
            // If a key file could not be read, the slice would be empty, and since an empty string
            // is found in any text the check would fail, not pass unnoticed.
            const auto body_start = pem.find('\n') + 1;
            // Any 40 characters of the key's Base64 body would do; take the middle.
            const auto middle = pem.substr(body_start + (pem.size() - body_start) / 2, 40);
            EXPECT_EQ(text.find(middle), std::string::npos) << "key bytes in: " << text;
        }
    }

    // Static because the suite's set-up and tear-down are static and every test needs the same
    // directory.
    static std::string dir;
};

std::string TlsTest::dir;

TEST_F(TlsTest, TheServerCertificatesLoaderReadsEveryEntryInOrderAndLogsNoKeyMaterial)
{
    recording_gate gate;
    auto settings = web::json::value::object();
    settings[T("server_certificates")] = both_certificates();
    const auto load = nmos::make_load_server_certificates_handler(settings, gate);
    // The loader reads when called: settings changed after it was made do not count.
    settings[T("server_certificates")] = web::json::value::array();
    const auto certificates = load();
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(U8(certificates[0].key_algorithm), "ECDSA");
    EXPECT_EQ(U8(certificates[0].private_key), read_text(file("ecdsa.key")));
    EXPECT_EQ(U8(certificates[0].certificate_chain), read_text(file("ecdsa-chain.pem")));
    EXPECT_EQ(U8(certificates[1].key_algorithm), "RSA");
    EXPECT_EQ(U8(certificates[1].private_key), read_text(file("rsa.key")));
    // Checks whatever was recorded; it does not require the loader to log anything.
    for (const auto& text : gate.texts())
    {
        expect_no_key_material(text);
    }
    // The empty second argument stands for no DH parameters. This shows that the loaded texts also
    // work together as one context holding both certificates.
    EXPECT_NO_THROW(nmos::make_server_tls_context(certificates, {}));
}

TEST_F(TlsTest, AServerCertificateThatCannotBeLoadedFailsNamingTheFileAndNothingOfTheKey)
{
    struct bad_case
    {
        const char* name;
        web::json::value entry;
        std::string named; // what the error must name
        // Only a part of the message. It and `named` must both occur in the same error, so the
        // right file with the wrong reason still fails the row.
        const char* reason;
    };
    // Each row spoils one thing and keeps the rest valid, so the error can only be about that.
    // Where one path is given as both key and chain, `named` also includes the words before the
    // path: the path alone would match whichever of the two was blamed. The last row expects
    // "server certificate 1" for the element at index 0, so the message counts from one.
    const std::vector<bad_case> cases{
        {"missing key file", certificate_entry("ECDSA", file("absent.key"), file("ecdsa-chain.pem")),
         file("absent.key"), "No such file"},
        {"missing chain file", certificate_entry("ECDSA", file("ecdsa.key"), file("absent.pem")),
         file("absent.pem"), "No such file"},
        {"key of the other algorithm", certificate_entry("ECDSA", file("rsa.key"), file("rsa-chain.pem")),
         file("rsa.key"), "not ECDSA"},
        {"chain of another key", certificate_entry("RSA", file("rsa.key"), file("ecdsa-chain.pem")),
         file("ecdsa-chain.pem"), "does not belong"},
        {"encrypted key", certificate_entry("ECDSA", file("encrypted.key"), file("ecdsa-chain.pem")),
         file("encrypted.key"), "unencrypted"},
        {"key file that is no PEM", certificate_entry("ECDSA", file("garbage.pem"), file("ecdsa-chain.pem")),
         file("garbage.pem"), "no usable"},
        {"chain file that is no PEM", certificate_entry("ECDSA", file("ecdsa.key"), file("garbage.pem")),
         file("garbage.pem"), "no PEM certificate"},
        {"key file given as the chain", certificate_entry("ECDSA", file("ecdsa.key"), file("ecdsa.key")),
         "certificate chain file \"" + file("ecdsa.key"),
         "no PEM certificate: it holds a private key instead"},
        {"chain file given as the key",
         certificate_entry("ECDSA", file("ecdsa-chain.pem"), file("ecdsa-chain.pem")),
         "private key file \"" + file("ecdsa-chain.pem"), "it holds a certificate instead"},
        {"unknown algorithm", certificate_entry("DSA", file("ecdsa.key"), file("ecdsa-chain.pem")), "\"DSA\"",
         "must be \"ECDSA\" or \"RSA\""},
        {"no key file named", certificate_entry("RSA", "", file("rsa-chain.pem")), "private_key_file",
         "names no"},
        {"entry that is no object", web::json::value::string(T("rsa.key")), "server certificate 1",
         "not a JSON object"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new gate for each row, so that text logged for one case is not blamed on the next.
        recording_gate gate;
        auto settings = web::json::value::object();
        settings[T("server_certificates")] = web::json::value::array({c.entry});
        // Made outside the try block: creating the loader must succeed even with a bad entry, and
        // the error is due only when it is called.
        const auto load = nmos::make_load_server_certificates_handler(settings, gate);
        try
        {
            // A std::runtime_error is the only accepted outcome. A normal return reaches
            // ADD_FAILURE, and an exception of another type leaves the test body and fails the
            // test.
            load();
            ADD_FAILURE() << "loaded";
        }
        catch (const std::runtime_error& e)
        {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.named), std::string::npos) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            // The error text is held to the same rule as the log, since callers are likely to
            // print it.
            expect_no_key_material(what);
        }
        for (const auto& text : gate.texts())
        {
            expect_no_key_material(text);
        }
    }
}

TEST_F(TlsTest, TheDhAndCaLoadersReadTheirFilesAndNameTheFileThatFails)
{
    recording_gate gate;
    const auto empty = web::json::value::object();
    // Both settings are optional: without the setting the loader returns an empty string and does
    // not throw.
    EXPECT_EQ(nmos::make_load_dh_param_handler(empty, gate)(), utility::string_t{});
    EXPECT_EQ(nmos::make_load_ca_certificates_handler(empty, gate)(), utility::string_t{});

    auto settings = web::json::value::object();
    settings[T("dh_param_file")] = web::json::value::string(T(file("dh.pem").c_str()));
    settings[T("ca_certificate_file")] = web::json::value::string(T(file("test-ca.crt").c_str()));
    EXPECT_EQ(U8(nmos::make_load_dh_param_handler(settings, gate)()), read_text(file("dh.pem")));
    EXPECT_EQ(U8(nmos::make_load_ca_certificates_handler(settings, gate)()), read_text(file("test-ca.crt")));

    // Returns an AssertionResult so that EXPECT_TRUE prints the message that lacked the path, or
    // "loaded" when nothing was thrown. The path must occur in the error of a std::runtime_error.
    const auto fails_naming = [](const std::function<utility::string_t()>& load, const std::string& path)
    {
        try
        {
            load();
            return ::testing::AssertionFailure() << "loaded";
        }
        catch (const std::runtime_error& e)
        {
            if (std::string(e.what()).find(path) == std::string::npos)
            {
                return ::testing::AssertionFailure() << e.what();
            }
            return ::testing::AssertionSuccess();
        }
    };
    settings[T("dh_param_file")] = web::json::value::string(T(file("garbage.pem").c_str()));
    // A readable and well-formed PEM file that holds a key instead of a certificate, so the
    // refusal has to come from the content. The absent file is tried separately below.
    settings[T("ca_certificate_file")] = web::json::value::string(T(file("ecdsa.key").c_str()));
    EXPECT_TRUE(fails_naming(nmos::make_load_dh_param_handler(settings, gate), file("garbage.pem")));
    EXPECT_TRUE(fails_naming(nmos::make_load_ca_certificates_handler(settings, gate), file("ecdsa.key")));
    settings[T("ca_certificate_file")] = web::json::value::string(T(file("absent.crt").c_str()));
    EXPECT_TRUE(fails_naming(nmos::make_load_ca_certificates_handler(settings, gate), file("absent.crt")));
}

TEST_F(TlsTest, ServerContextsNeedACertificateAndOnlyOnePerKeyAlgorithm)
{
    EXPECT_THROW(nmos::make_server_tls_context({}, {}), std::runtime_error);
    recording_gate gate;
    auto settings = web::json::value::object();
    // Both entries are valid alone: the same key, once with its chain file and once with the
    // single certificate. The loader call therefore stands outside the try block and must succeed;
    // the duplicate is found only when the context is built from the whole list.
    settings[T("server_certificates")] =
        web::json::value::array({certificate_entry("ECDSA", file("ecdsa.key"), file("ecdsa-chain.pem")),
                                 certificate_entry("ECDSA", file("ecdsa.key"), file("ecdsa.crt"))});
    const auto certificates = nmos::make_load_server_certificates_handler(settings, gate)();
    try
    {
        nmos::make_server_tls_context(certificates, {});
        ADD_FAILURE() << "two ECDSA certificates taken";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("only one certificate per key algorithm"), std::string::npos);
    }
    // CA text without any certificate is an error when the context is made, not later at the first
    // connection.
    EXPECT_THROW(nmos::make_client_tls_context(T("no certificate here")), std::runtime_error);
}

// A node server with HTTPS listeners on loopback.
class secure_node
{
public:
    // Tries up to five ports, because a port that was free when picked can be taken before the
    // server listens on it. A failed open does not throw from here: `server` stays null and
    // `error` holds the reason. Callers must test `server`, since `error` keeps the text of an
    // earlier attempt even when a later one succeeds.
    explicit secure_node(const web::json::value& certificates, const std::string& dh_file = {})
    {
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            port = free_port();
            model = std::make_unique<nmos::node_model>();
            // One port is used for all three arguments, so url() and the probes need a single
            // number.
            write_settings(model->settings, port, port, port);
            model->settings[T("server_secure")] = web::json::value::boolean(true);
            model->settings[T("server_certificates")] = certificates;
            model->settings[T("dh_param_file")] = web::json::value::string(T(dh_file.c_str()));
            build_node(*model, ids);
            nmos::experimental::node_implementation implementation;
            // The loaders take their settings when they are made, so the certificate and DH
            // settings have to be in the model before this point.
            implementation.load_server_certificates_handler =
                nmos::make_load_server_certificates_handler(model->settings, gate);
            implementation.load_dh_param_handler = nmos::make_load_dh_param_handler(model->settings, gate);
            server = std::make_unique<nmos::server>(
                nmos::experimental::make_node_server(*model, implementation, log_model, gate));
            try
            {
                // wait() rethrows the failure of the open task, which is how an error from the
                // certificate loader reaches the catch block.
                server->open().wait();
                return;
            }
            catch (const std::exception& e)
            {
                error = e.what();
                // Has to happen before the next attempt replaces `model`, from which this server
                // was built. It also leaves the null pointer that tells callers the open failed.
                server.reset();
                // Another port cannot cure any other failure, such as a missing certificate file,
                // so those end the loop at once and keep their message.
                if (error.find("cannot listen") == std::string::npos)
                {
                    return; // not a port clash
                }
            }
        }
    }
    ~secure_node()
    {
        // Null when no attempt succeeded. Otherwise the server is closed here, while the model,
        // gate and log model are all still alive.
        if (server)
        {
            server->close().wait();
        }
    }

    std::string url(const std::string& host, const std::string& path) const
    {
        return "https://" + host + ":" + std::to_string(port) + path;
    }

    recording_gate gate;
    nmos::experimental::log_model log_model;
    node_ids ids;
    unsigned short port = 0;
    std::unique_ptr<nmos::node_model> model;
    // Declared after the gate, the log model and the model, so it is destroyed before them; keep
    // that order.
    std::unique_ptr<nmos::server> server;
    std::string error;
};

TEST_F(TlsTest, HttpsListenersServeTheNodeApiWithHttpsHrefsUnderBothCertificates)
{
    secure_node node(both_certificates(), file("dh.pem"));
    ASSERT_TRUE(node.server) << node.error;

    const auto answer = nmos::http::send_request("GET", node.url("127.0.0.1", "/x-nmos/node/v1.3/self"), {},
                                                 client(file("test-ca.crt")));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto self = web::json::value::parse(T(answer.body.c_str()));
    EXPECT_EQ(U8(self.at(T("href")).as_string()).rfind("https://", 0), 0u) << answer.body;
    EXPECT_EQ(U8(self.at(T("api")).at(T("endpoints")).at(0).at(T("protocol")).as_string()), "https");

    // By name too, and each certificate is served to a client that takes only its kind of signature.
    for (const char* sigalgs : {"ECDSA+SHA256", "rsa_pss_rsae_sha256:RSA+SHA256"})
    {
        SCOPED_TRACE(sigalgs);
        auto options = client(file("test-ca.crt"));
        // Changes the context itself, so each round makes its own client options. OpenSSL returns
        // 1 on success; without the check a rejected list would leave the defaults in force and
        // the round would prove nothing.
        ASSERT_EQ(SSL_CTX_set1_sigalgs_list(options.tls->native_handle(), sigalgs), 1);
        try
        {
            const auto res = nmos::http::send_request(
                "GET", node.url("localhost", "/x-nmos/node/v1.3/devices"), {}, options);
            EXPECT_EQ(res.status, 200u);
        }
        catch (const nmos::http::client_error& e)
        {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST_F(TlsTest, AClientThatTrustsAnotherCaIsRefusedAndPlainHttpGetsNoAnswer)
{
    secure_node node(both_certificates());
    ASSERT_TRUE(node.server) << node.error;
    try
    {
        nmos::http::send_request("GET", node.url("127.0.0.1", "/x-nmos/node/v1.3/self"), {},
                                 client(file("other-ca.crt")));
        ADD_FAILURE() << "a peer verified against the wrong CA";
    }
    catch (const nmos::http::client_error& e)
    {
        // The request must fail for the right reason: a timeout or a refused connection would also
        // raise client_error.
        EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
    }
    // https:// without any trust configured is refused before connecting.
    EXPECT_THROW(
        nmos::http::send_request("GET", node.url("127.0.0.1", "/"), {}, nmos::http::client_options{}),
        nmos::http::client_error);
    nmos::http::client_options plain;
    plain.timeout = std::chrono::seconds(10);
    EXPECT_THROW(
        nmos::http::send_request("GET", "http://127.0.0.1:" + std::to_string(node.port) + "/", {}, plain),
        nmos::http::client_error);
}

TEST_F(TlsTest, ACertificateThatCannotBeLoadedFailsTheOpenNamingTheFile)
{
    const auto missing = file("absent-chain.pem");
    // The key file is valid and only the chain is absent, so the error has to name the chain file.
    // It is no port clash, so secure_node gives up after the first attempt.
    secure_node node(web::json::value::array({certificate_entry("ECDSA", file("ecdsa.key"), missing)}));
    EXPECT_FALSE(node.server);
    EXPECT_NE(node.error.find(missing), std::string::npos) << node.error;
    // A failed open must leave no listener behind on the port.
    EXPECT_FALSE(can_connect(node.port));

    // An empty list is refused as well, and the error then names the setting, as there is no file
    // to name.
    secure_node none(web::json::value::array());
    EXPECT_FALSE(none.server);
    EXPECT_NE(none.error.find("server_certificates"), std::string::npos) << none.error;
}

// One GET over a TLS connection whose client offers only `ciphers` for TLS 1.2 (and, with tls13, TLS
// 1.3 as well): the suite the server chose and the answer's status line and header, or no suite when
// the handshake was refused. The server's certificate is not checked: only the suites matter here.
struct tls_probe
{
    // Stays empty until the handshake has completed, which is how a refusal shows.
    std::string cipher;
    // Runs from the status line through the blank line, without the body. It is empty if the
    // request could not be sent or no complete header arrived.
    std::string header;
};

// Runs one connection on its own io_context and returns whatever was reached. It uses EXPECT and
// not ASSERT, because ASSERT needs a function that returns void.
tls_probe probe_tls(unsigned short port, const std::string& ciphers, bool tls13, const std::string& path)
{
    namespace net = boost::asio;
    net::io_context io;
    net::ssl::context context(net::ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();
    // The cipher list set below governs TLS 1.2 and older only. Without this cap a client offering
    // just a refused suite would still connect through TLS 1.3 and hide the refusal.
    SSL_CTX_set_max_proto_version(ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, ciphers.c_str()), 1) << ciphers;
    net::ssl::stream<net::ip::tcp::socket> stream(io, context);
    boost::system::error_code ec;
    stream.next_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    tls_probe result;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::string answer;
    // The handshake, write and read are chained as asynchronous steps so that run_for can put one
    // limit on all of them. The handlers refer to local variables, which works because they run
    // only inside run_for, before this function returns.
    stream.async_handshake(net::ssl::stream_base::client,
                           [&](const boost::system::error_code& ec)
                           {
                               if (ec)
                               {
                                   return;
                               }
                               result.cipher = SSL_get_cipher_name(stream.native_handle());
                               net::async_write(stream, net::buffer(request),
                                                [&](const boost::system::error_code& ec, std::size_t)
                                                {
                                                    if (ec)
                                                    {
                                                        return;
                                                    }
                                                    // `n` counts up to and including the blank line;
                                                    // `answer` may already hold body bytes beyond it,
                                                    // hence the substr. On an error `n` is 0 and the
                                                    // header stays empty.
                                                    net::async_read_until(
                                                        stream, net::dynamic_buffer(answer), "\r\n\r\n",
                                                        [&](const boost::system::error_code&, std::size_t n)
                                                        { result.header = answer.substr(0, n); });
                                                });
                           });
    // Returns early once no step is pending, so a refused handshake ends the probe at once instead
    // of waiting for the limit.
    io.run_for(limit);
    return result;
}

TEST_F(TlsTest, Tls12TakesOnlyEphemeralKeyExchangeInTheServersOrderAndAnswersCarryHstsAndDate)
{
    // No DH file is given, so the DHE row below also shows that this key exchange works without
    // one.
    secure_node node(both_certificates());
    ASSERT_TRUE(node.server) << node.error;
    const std::string self = "/x-nmos/node/v1.3/self";
    // The last row offers the same TLS 1.2 suite that the first row expects to be refused, so it
    // can succeed only through TLS 1.3. The DHE row asks for a different path, so the header
    // checks are not confined to the node's own resource.
    const struct
    {
        const char* offered;
        bool tls13;
        const char* chosen; // empty: refused; "TLS_": any TLS 1.3 suite
        std::string path;
    } cases[] = {
        // Static RSA key exchange has no forward secrecy, whatever it encrypts with.
        {"AES128-SHA", false, "", self},
        {"AES256-GCM-SHA384", false, "", self},
        {"AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256", false, "", self},
        // The client's first choice is CBC: the server's order puts authenticated encryption first.
        {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384", false, "ECDHE-RSA-AES256-GCM-SHA384", self},
        {"ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305", false, "ECDHE-ECDSA-CHACHA20-POLY1305",
         self},
        {"DHE-RSA-AES128-SHA:DHE-RSA-AES128-GCM-SHA256", false, "DHE-RSA-AES128-GCM-SHA256", "/nothing/here"},
        // CBC is still taken from a client that has nothing better.
        {"ECDHE-RSA-AES128-SHA", false, "ECDHE-RSA-AES128-SHA", self},
        {"AES128-SHA", true, "TLS_", self},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.offered) + (c.tls13 ? " and TLS 1.3" : ""));
        const auto probe = probe_tls(node.port, c.offered, c.tls13, c.path);
        // Handled before the prefix check because rfind of an empty string at position 0 gives 0
        // for any cipher, so a suite that was wrongly accepted would pass.
        if (std::string(c.chosen).empty())
        {
            EXPECT_EQ(probe.cipher, "") << "a suite without forward secrecy was taken";
            continue;
        }
        // A prefix match lets "TLS_" stand for any TLS 1.3 suite, for example
        // TLS_AES_256_GCM_SHA384. The full names of the other rows are still decisive, since the
        // client offers only the suites in its row.
        EXPECT_EQ(probe.cipher.rfind(c.chosen, 0), 0u) << probe.cipher;
        // The line breaks at both ends make this match a whole header line, so a longer value or
        // extra directives would fail. The same holds for the Date pattern, where the day always
        // has two digits.
        EXPECT_NE(probe.header.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos)
            << probe.header;
        EXPECT_TRUE(
            std::regex_search(probe.header, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} "
                                                       "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n")))
            << probe.header;
    }
}

TEST_F(TlsTest, AHandshakeThatStallsEndsAtTheHeaderTime)
{
    recording_gate gate;
    auto settings = web::json::value::object();
    settings[T("server_certificates")] = both_certificates();
    const auto tls =
        nmos::make_server_tls_context(nmos::make_load_server_certificates_handler(settings, gate)(), {});
    nmos::http::server_options options;
    options.threads = 1;
    // Much shorter than the idle timeout below, so a connection that closes promptly can only have
    // been ended by the header time. This also shows that the time already runs during the
    // handshake, before any HTTP byte.
    options.header_timeout = std::chrono::milliseconds(300);
    options.idle_timeout = std::chrono::minutes(5);
    // The option is a function that returns the context; the captured pointer keeps the context
    // alive as long as the function exists.
    options.tls = [tls] { return tls; };
    nmos::http::server server(options);
    server.add_listener(0, [](const nmos::http::request&, nmos::http::response& res) { res.body = "x"; });
    server.open();
    // Port 0 lets the system choose, so the real number can be asked for only after open(). This
    // client connects and sends nothing at all.
    connection silent(server.bound_port(0));
    // A TLS record header whose ClientHello never follows.
    connection partial(server.bound_port(0));
    // The explicit length is needed because the last byte is zero; without it the string would end
    // one byte early.
    partial.send(std::string("\x16\x03\x01\x02\x00", 5));
    EXPECT_TRUE(silent.closed_by_peer());
    EXPECT_TRUE(partial.closed_by_peer());
}

// A registry over HTTPS that takes every registration.
class secure_registry
{
public:
    // The routes are added before the server opens, so no request can arrive while the router is
    // still being filled. The handlers capture `this`, so the object must stay where it was built.
    explicit secure_registry(std::shared_ptr<boost::asio::ssl::context> tls)
    {
        nmos::http::server_options options;
        options.address = "127.0.0.1";
        options.threads = 2;
        options.tls = [tls] { return tls; };
        server_.reset(new nmos::http::server(options));
        router_.add("POST", "/x-nmos/registration/v1.3/resource",
                    [this](const nmos::http::request& req, nmos::http::response& res,
                           const nmos::http::route_parameters&)
                    {
                        const auto body = web::json::value::parse(T(req.body.c_str()));
                        // Handlers can run on two threads at once, and the test thread reads the
                        // same list.
                        std::lock_guard<std::mutex> lock(mutex_);
                        // Recorded before the answer is written, so a client that has its 201 can
                        // count on the post being visible to wait_posts.
                        posted_.push_back(U8(body.at(T("type")).as_string()));
                        changed_.notify_all();
                        nmos::http::set_json(res, 201, U8(body.at(T("data")).serialize()));
                    });
        router_.add(
            "POST", "/x-nmos/registration/v1.3/health/nodes/{id}",
            [](const nmos::http::request&, nmos::http::response& res, const nmos::http::route_parameters&)
            { nmos::http::set_json(res, 200, "{\"health\": \"1\"}"); });
        router_.add("DELETE", "/x-nmos/registration/v1.3/resource/{type}/{id}",
                    [](const nmos::http::request&, nmos::http::response& res,
                       const nmos::http::route_parameters&) { res.status = 204; });
        server_->add_listener(0, [this](const nmos::http::request& req, nmos::http::response& res)
                              { router_.handle(req, res); });
        server_->open();
        port = server_->bound_port(0);
    }
    // Closing here matters because the members are destroyed in reverse order: the list, the
    // condition variable, the mutex and the router go before server_, and a handler still running
    // would use them.
    ~secure_registry() { server_->close(); }

    // `n` is the total since construction, not a number of new posts. A total already reached
    // returns true at once, and false means the limit passed first.
    bool wait_posts(std::size_t n) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return posted_.size() >= n; });
    }
    // Returns a copy made under the lock, so callers can inspect it while handlers go on adding.
    std::vector<std::string> posted() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }

    unsigned short port = 0;

private:
    std::unique_ptr<nmos::http::server> server_;
    nmos::http::router router_;
    // Mutable, like the condition variable, so that the const functions wait_posts and posted can
    // lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> posted_;
};

TEST_F(TlsTest, RegistrationOverHttpsVerifiesTheRegistry)
{
    recording_gate loader_gate;
    auto certificate_settings = web::json::value::object();
    certificate_settings[T("server_certificates")] = both_certificates();
    // One registry serves both rounds, so its list keeps growing and the checks below compare
    // against a count taken in each round.
    secure_registry registry(nmos::make_server_tls_context(
        nmos::make_load_server_certificates_handler(certificate_settings, loader_gate)(), {}));

    for (const char* ca : {"test-ca.crt", "other-ca.crt"})
    {
        SCOPED_TRACE(ca);
        const bool trusted = std::string(ca) == "test-ca.crt";
        nmos::node_model model;
        node_ids ids;
        write_settings(model.settings, free_port(), free_port(), free_port());
        model.settings[T("registry_address")] = web::json::value::string(T("127.0.0.1"));
        model.settings[T("registration_port")] = web::json::value::number(registry.port);
        model.settings[T("client_secure")] = web::json::value::boolean(true);
        model.settings[T("ca_certificate_file")] = web::json::value::string(T(file(ca).c_str()));
        // Short heartbeat and backoff times let the node register or retry within fractions of a
        // second, well inside the waiting limit.
        model.settings[T("registration_heartbeat_interval")] = web::json::value::number(0.05);
        model.settings[T("registration_request_timeout")] = web::json::value::number(10);
        model.settings[T("discovery_backoff_min")] = web::json::value::number(0.02);
        model.settings[T("discovery_backoff_max")] = web::json::value::number(0.05);
        build_node(model, ids);
        recording_gate gate;
        nmos::experimental::node_implementation implementation;
        implementation.load_ca_certificates_handler =
            nmos::make_load_ca_certificates_handler(model.settings, gate);
        // Declared outside the inner block because both values are checked after the behaviour is
        // gone.
        std::size_t before = 0;
        bool done = false;
        {
            // The block ends this object's life before the checks that follow, so the final count
            // and the recorded texts are read after its destructor has run.
            behaviour_runner behaviour(model, gate, std::move(implementation));
            behaviour.start();
            before = registry.posted().size();
            // Each round waits for its own sign of completion: ten more posts when the CA is
            // trusted, or the verification error in the log when it is not. With 12 posts already
            // listed, the trusted round would wait for 22.
            done = trusted ? registry.wait_posts(before + 10) : gate.wait_for("certificate verify failed");
        }
        EXPECT_TRUE(done);
        if (!trusted)
        {
            // If the trusted round left 12 posts, `before` is 12 in the second round and the total
            // must still be 12 here.
            EXPECT_EQ(registry.posted().size(), before) << "a registration reached an unverified registry";
        }
        for (const auto& text : gate.texts())
        {
            expect_no_key_material(text);
        }
    }
}

} // namespace
