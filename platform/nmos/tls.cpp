/*
 * Loads the PEM files named in the settings and builds TLS contexts from such text with OpenSSL.
 * The three handler makers return callbacks that read the files, parse them so that a mistake is
 * reported with the file's name, and return the PEM text; the two context makers parse that text
 * again and install what it holds. Failures found here are thrown as std::runtime_error. OpenSSL's
 * error queue belongs to the thread, so it is cleared before calls whose failure is to be
 * explained, and emptied when the reason is taken.
 */
#include "nmos/tls.h"

#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cpprest/asyncrt_utils.h>
#include <cstring>
#include <fstream>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sstream>
#include <stdexcept>
#include <string>

#include "nmos/slog.h"

namespace nmos
{

namespace
{

struct bio_deleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct pkey_deleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct x509_deleter
{
    void operator()(X509* cert) const { X509_free(cert); }
};
typedef std::unique_ptr<BIO, bio_deleter> bio_ptr;
typedef std::unique_ptr<EVP_PKEY, pkey_deleter> pkey_ptr;
typedef std::unique_ptr<X509, x509_deleter> x509_ptr;

// Encrypted keys are not supported: refuse them at once instead of letting OpenSSL ask for a
// pass phrase on a terminal the service does not have.
int no_pass_phrase(char*, int, int, void*)
{
    return -1;
}

bio_ptr memory_bio(const std::string& text)
{
    // BIO_new_mem_buf reads the text in place without copying it, so the string must outlive the
    // BIO.
    bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio)
    {
        throw std::runtime_error("out of memory");
    }
    return bio;
}

// The reason of the last OpenSSL failure, without any of the data that was being read; the error
// queue is left empty.
std::string openssl_reason()
{
    std::string reason;
    // ERR_get_error hands out the oldest entry first, so the first reason is kept and the later
    // turns only drain the queue. A queue already empty, as after read_certificates met no PEM
    // start line, gives "no usable PEM data".
    while (const unsigned long code = ERR_get_error())
    {
        if (reason.empty())
        {
            const char* text = ERR_reason_error_string(code);
            reason = text != nullptr ? text : "unknown error";
        }
    }
    return reason.empty() ? std::string("no usable PEM data") : reason;
}

// Whether the text has a PEM block whose label ends with this text ("PRIVATE KEY" matches every
// kind of private key block). Only the labels are looked at, never what the blocks hold.
bool holds_pem_block(const std::string& pem, const std::string& label_end)
{
    static const std::string begin = "-----BEGIN ";
    static const std::string dashes = "-----";
    for (auto at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + begin.size()))
    {
        const auto label_start = at + begin.size();
        const auto label_stop = pem.find(dashes, label_start);
        if (label_stop == std::string::npos)
        {
            return false;
        }
        // A block headed "BEGIN RSA PRIVATE KEY" has the label "RSA PRIVATE KEY", which ends with
        // "PRIVATE KEY" and matches; "CERTIFICATE REQUEST" does not end with "CERTIFICATE" and
        // does not.
        const auto label = pem.substr(label_start, label_stop - label_start);
        if (label.size() >= label_end.size() &&
            label.compare(label.size() - label_end.size(), label_end.size(), label_end) == 0)
        {
            return true;
        }
    }
    return false;
}

// Why a text gave no certificate or no private key. The usual mistake, one file given in the
// place of the other, is named as such; otherwise OpenSSL's reason. The error queue is left empty.
std::string reason_nothing_read(const std::string& pem, const char* wanted_label, const char* other_label,
                                const char* other_name)
{
    // A text with both kinds of block, or an encrypted key where a key is wanted, has the wanted
    // label and so gets OpenSSL's reason. The other path does not call openssl_reason and has to
    // clear the queue itself.
    if (!holds_pem_block(pem, wanted_label) && holds_pem_block(pem, other_label))
    {
        ERR_clear_error();
        return std::string("it holds ") + other_name + " instead";
    }
    return openssl_reason();
}

std::string reason_no_certificate(const std::string& pem)
{
    return reason_nothing_read(pem, "CERTIFICATE", "PRIVATE KEY", "a private key");
}

std::string reason_no_private_key(const std::string& pem)
{
    return reason_nothing_read(pem, "PRIVATE KEY", "CERTIFICATE", "a certificate");
}

// Returns null for a text without a readable key and leaves the OpenSSL errors queued, for the
// caller to explain through openssl_reason.
pkey_ptr read_private_key(const std::string& pem)
{
    ERR_clear_error();
    auto bio = memory_bio(pem);
    return pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
}

std::vector<x509_ptr> read_certificates(const std::string& pem)
{
    ERR_clear_error();
    auto bio = memory_bio(pem);
    std::vector<x509_ptr> certificates;
    // Each call reads on from where the last one stopped and passes over PEM blocks of other
    // kinds, so the certificates come out in file order.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr))
    {
        certificates.emplace_back(cert);
    }
    // The loop ends at the end of the text (expected) or at a block that is no certificate.
    const auto last = ERR_peek_last_error();
    // Running out of text is reported as PEM_R_NO_START_LINE even after good certificates; left
    // queued, it could be taken for the cause of a later failure.
    if (ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
    {
        ERR_clear_error();
    }
    return certificates;
}

pkey_ptr read_parameters(const std::string& pem)
{
    ERR_clear_error();
    auto bio = memory_bio(pem);
    return pkey_ptr(PEM_read_bio_Parameters(bio.get(), nullptr));
}

// The key algorithm a key is used with, as the settings name it.
std::string algorithm_of(const EVP_PKEY* key)
{
    // Both RSA kinds give one name, which load_server_certificate compares with the settings and
    // make_server_tls_context uses to find duplicates. An Ed25519 key, for example, gets the
    // default text, which equals neither accepted name.
    switch (EVP_PKEY_get_base_id(key))
    {
    case EVP_PKEY_EC:
        return "ECDSA";
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
        return "RSA";
    default:
        return "an unsupported algorithm";
    }
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string read_file(const std::string& path, const std::string& what)
{
    // Cleared so that a value left by an earlier call is not reported. Opening a stream need not
    // set errno, hence the fallback text when it is still 0.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        const int error = errno;
        throw std::runtime_error("cannot read the " + what + " " + quoted(path) + ": " +
                                 (error != 0 ? std::strerror(error) : "cannot open the file"));
    }
    std::ostringstream content;
    // An empty file sets the fail bit of content, not of file, and comes back as an empty string;
    // the callers then refuse it for holding no PEM block.
    content << file.rdbuf();
    if (file.bad())
    {
        throw std::runtime_error("cannot read the " + what + " " + quoted(path) + ": read error");
    }
    return content.str();
}

std::string member_text(const web::json::value& entry, const char* key)
{
    const auto name = utility::conversions::to_string_t(key);
    // A missing member and one that is not a string both come back empty, so
    // load_server_certificate reports the two alike.
    if (!entry.has_field(name) || !entry.at(name).is_string())
    {
        return {};
    }
    return utility::conversions::to_utf8string(entry.at(name).as_string());
}

std::string describe_entry(std::size_t index, const std::string& algorithm)
{
    return "server certificate " + std::to_string(index + 1) +
           (algorithm.empty() ? "" : " (" + algorithm + ")");
}

// The checks go from the settings to the key file to the chain file, and the first thing wrong is
// the one named. The result carries the PEM text of both files; the parsed objects serve for
// checking and are freed on return.
certificate load_server_certificate(const web::json::value& entry, std::size_t index)
{
    if (!entry.is_object())
    {
        throw std::runtime_error(describe_entry(index, "") +
                                 " in \"server_certificates\" is not a JSON object");
    }
    const auto algorithm = member_text(entry, "key_algorithm");
    const auto name = describe_entry(index, algorithm);
    if (algorithm != "ECDSA" && algorithm != "RSA")
    {
        throw std::runtime_error(name + " has the key algorithm " + quoted(algorithm) +
                                 "; it must be \"ECDSA\" or \"RSA\"");
    }
    const auto key_path = member_text(entry, "private_key_file");
    const auto chain_path = member_text(entry, "certificate_chain_file");
    if (key_path.empty())
    {
        throw std::runtime_error(name + " names no \"private_key_file\"");
    }
    if (chain_path.empty())
    {
        throw std::runtime_error(name + " names no \"certificate_chain_file\"");
    }

    const auto key_pem = read_file(key_path, "private key file");
    const auto key = read_private_key(key_pem);
    if (!key)
    {
        throw std::runtime_error(
            "the private key file " + quoted(key_path) + " of " + name +
            " holds no usable unencrypted PEM private key: " + reason_no_private_key(key_pem));
    }
    const auto key_algorithm = algorithm_of(key.get());
    if (key_algorithm != algorithm)
    {
        throw std::runtime_error("the private key file " + quoted(key_path) + " of " + name +
                                 " holds a key for " + key_algorithm + ", not " + algorithm);
    }

    const auto chain_pem = read_file(chain_path, "certificate chain file");
    const auto chain = read_certificates(chain_pem);
    if (chain.empty())
    {
        throw std::runtime_error("the certificate chain file " + quoted(chain_path) + " of " + name +
                                 " holds no PEM certificate: " + reason_no_certificate(chain_pem));
    }
    ERR_clear_error();
    // A server presents the first certificate as its own, so the file must start with it and the
    // issuers follow; a file with the issuer first fails here.
    if (X509_check_private_key(chain.front().get(), key.get()) != 1)
    {
        // The message below does not use the queued mismatch error, so it is removed before it can
        // be blamed for a later failure.
        ERR_clear_error();
        throw std::runtime_error("the first certificate of the certificate chain file " + quoted(chain_path) +
                                 " of " + name + " does not belong to the private key file " +
                                 quoted(key_path));
    }
    return certificate{utility::conversions::to_string_t(algorithm),
                       utility::conversions::to_string_t(key_pem),
                       utility::conversions::to_string_t(chain_pem)};
}

void require_tls12(boost::asio::ssl::context& context)
{
    context.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                        boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                        boost::asio::ssl::context::no_tlsv1_1);
    // Only the lower end is set, which leaves TLS 1.3 available where the library has it.
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
    {
        throw std::runtime_error("cannot require TLS 1.2: " + openssl_reason());
    }
}

} // namespace

load_server_certificates_callback make_load_server_certificates_handler(const settings& settings,
                                                                        slog::base_gate& gate)
{
    // The callback holds its own copy of the settings but only a reference to the gate, so the
    // gate must outlive it. The files are read at each call: a certificate renewed under the same
    // path is picked up by the next call.
    return [settings, &gate]()
    {
        const auto entries = fields::server_certificates(settings);
        std::vector<certificate> certificates;
        for (std::size_t i = 0; i < entries.size(); ++i)
        {
            // An entry that fails throws out of the callback, so the caller gets all the
            // certificates or none.
            certificates.push_back(load_server_certificate(entries.at(i), i));
            slog::log(gate, slog::severities::more_info)
                << "Loaded "
                << describe_entry(i, utility::conversions::to_utf8string(certificates.back().key_algorithm))
                << " from " << quoted(member_text(entries.at(i), "certificate_chain_file"));
        }
        return certificates;
    };
}

load_dh_param_callback make_load_dh_param_handler(const settings& settings, slog::base_gate& gate)
{
    return [settings, &gate]() -> utility::string_t
    {
        const auto path = utility::conversions::to_utf8string(fields::dh_param_file(settings));
        // An empty path is no error: given the empty text, make_server_tls_context leaves the
        // choice of parameters to OpenSSL.
        if (path.empty())
        {
            return {};
        }
        const auto pem = read_file(path, "DH parameters file");
        // The parsed parameters are dropped; reading them is a check made while the file's name is
        // still known.
        if (!read_parameters(pem))
        {
            throw std::runtime_error("the DH parameters file " + quoted(path) +
                                     " holds no usable PEM DH parameters: " + openssl_reason());
        }
        slog::log(gate, slog::severities::more_info) << "Loaded DH parameters from " << quoted(path);
        return utility::conversions::to_string_t(pem);
    };
}

load_ca_certificates_callback make_load_ca_certificates_handler(const settings& settings,
                                                                slog::base_gate& gate)
{
    return [settings, &gate]() -> utility::string_t
    {
        const auto path = utility::conversions::to_utf8string(fields::ca_certificate_file(settings));
        // make_client_tls_context refuses the empty text returned here, so a missing setting
        // becomes an error only when a client context is built from it.
        if (path.empty())
        {
            return {};
        }
        const auto pem = read_file(path, "CA certificate file");
        if (read_certificates(pem).empty())
        {
            throw std::runtime_error("the CA certificate file " + quoted(path) +
                                     " holds no PEM certificate: " + reason_no_certificate(pem));
        }
        slog::log(gate, slog::severities::more_info) << "Loaded CA certificates from " << quoted(path);
        return utility::conversions::to_string_t(pem);
    };
}

std::shared_ptr<boost::asio::ssl::context>
make_server_tls_context(const std::vector<certificate>& certificates, const utility::string_t& dh_param)
{
    if (certificates.empty())
    {
        throw std::runtime_error(
            "the node is to serve HTTPS (\"server_secure\") but no server certificate is configured "
            "(\"server_certificates\")");
    }
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    require_tls12(*context);
    SSL_CTX* ctx = context->native_handle();
    // TLS 1.2 with ephemeral key exchange only, so that a stolen key never opens recorded traffic,
    // authenticated encryption before the CBC suites, and our order rather than the client's, so that
    // a client offering a weak suite first still gets a strong one. The TLS 1.3 suites are all of
    // that kind already and stay as the library has them.
    ERR_clear_error();
    // The call fails when nothing in the string matches a suite the library has. The order of the
    // list counts only because of the server preference option set below; otherwise the client's
    // order would decide.
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:ECDHE+AES:DHE+AES:"
                                     "!AESCCM:!aNULL:!eNULL:!PSK:!SRP:!DSS") != 1)
    {
        throw std::runtime_error("cannot set the TLS 1.2 cipher suites: " + openssl_reason());
    }
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);

    std::vector<std::string> algorithms;
    for (std::size_t i = 0; i < certificates.size(); ++i)
    {
        const auto algorithm = utility::conversions::to_utf8string(certificates[i].key_algorithm);
        const auto name = describe_entry(i, algorithm);
        const auto key = read_private_key(utility::conversions::to_utf8string(certificates[i].private_key));
        if (!key)
        {
            throw std::runtime_error(name + ": the private key is unusable: " + openssl_reason());
        }
        // Taken from the key itself and not from the key_algorithm label, which is used here for
        // messages only.
        const auto key_algorithm = algorithm_of(key.get());
        for (std::size_t j = 0; j < algorithms.size(); ++j)
        {
            if (algorithms[j] == key_algorithm)
            {
                // OpenSSL holds one certificate per key type; a second would silently replace the first.
                throw std::runtime_error(name + " has a key for " + key_algorithm + " like " +
                                         describe_entry(j, algorithms[j]) +
                                         "; only one certificate per key algorithm can be served");
            }
        }
        algorithms.push_back(key_algorithm);
        auto chain =
            read_certificates(utility::conversions::to_utf8string(certificates[i].certificate_chain));
        if (chain.empty())
        {
            throw std::runtime_error(name +
                                     ": the certificate chain holds no certificate: " + openssl_reason());
        }
        ERR_clear_error();
        // Setting the certificate also makes it the context's current one, which the key check and
        // the chain calls below act on. The context takes its own references, so key and chain can
        // be freed at the end of the turn.
        if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        {
            throw std::runtime_error(
                name + ": the certificate cannot be used with its private key: " + openssl_reason());
        }
        // The chain belongs to the certificate just set.
        SSL_CTX_clear_chain_certs(ctx);
        // Starts at 1 because chain[0] is the server's own certificate; chain[1] is called
        // certificate 2 in the message. The add1 call takes its own reference, so the x509_ptr
        // still has to free ours.
        for (std::size_t c = 1; c < chain.size(); ++c)
        {
            if (SSL_CTX_add1_chain_cert(ctx, chain[c].get()) != 1)
            {
                throw std::runtime_error(name + ": certificate " + std::to_string(c + 1) +
                                         " of the chain cannot be used: " + openssl_reason());
            }
        }
    }

    if (dh_param.empty())
    {
        SSL_CTX_set_dh_auto(ctx, 1);
    }
    else
    {
        auto parameters = read_parameters(utility::conversions::to_utf8string(dh_param));
        // On failure the ownership stays here and the pkey_ptr frees the parameters. After
        // success, leaving out the release below would free them twice.
        if (!parameters || SSL_CTX_set0_tmp_dh_pkey(ctx, parameters.get()) != 1)
        {
            throw std::runtime_error("the DH parameters are unusable: " + openssl_reason());
        }
        // The context owns the parameters now.
        parameters.release();
    }
    return context;
}

std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const utility::string_t& ca_certificates)
{
    const auto pem = utility::conversions::to_utf8string(ca_certificates);
    const auto authorities = read_certificates(pem);
    // With no authority, verification would fail in each handshake; the lack is reported here
    // instead, with the name of the setting. The system's own certificate store is not loaded in
    // its place.
    if (authorities.empty())
    {
        throw std::runtime_error(
            "no certificate authority to verify TLS peers against (\"ca_certificate_file\")");
    }
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    require_tls12(*context);
    // The store stays the property of the context and must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    for (const auto& authority : authorities)
    {
        ERR_clear_error();
        if (X509_STORE_add_cert(store, authority.get()) != 1)
        {
            const auto reason = ERR_GET_REASON(ERR_peek_last_error());
            // A certificate given twice in the file is passed over, as the store already has it;
            // its queued error is cleared so that it explains no later failure.
            if (reason != X509_R_CERT_ALREADY_IN_HASH_TABLE)
            {
                throw std::runtime_error("a certificate authority cannot be used: " + openssl_reason());
            }
            ERR_clear_error();
        }
    }
    // Without this, a client completes the handshake whatever certificate the server shows, and
    // the authorities added above would have no effect.
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    return context;
}

} // namespace nmos
