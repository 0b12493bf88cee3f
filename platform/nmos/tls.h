#pragma once

#include <memory>
#include <vector>

#include "nmos/server_certificates.h"
#include "nmos/settings.h"

namespace boost
{
namespace asio
{
namespace ssl
{
class context;
} // namespace ssl
} // namespace asio
} // namespace boost

namespace slog
{
class base_gate;
} // namespace slog

namespace nmos
{

// The loaders of the node's TLS material. Each keeps a copy of the settings it is made from and
// reads the files they name each time it is called; a file that cannot be read or does not hold
// what it should makes it throw std::runtime_error naming the file (never its contents). They log
// the files they load, never what is in them.

// Reads every "server_certificates" entry ({"key_algorithm": "ECDSA"|"RSA", "private_key_file",
// "certificate_chain_file"}), in order. Each key file must hold one PEM private key of the entry's
// algorithm (unencrypted) and each chain file the PEM certificate of that key first, then its chain.
load_server_certificates_callback make_load_server_certificates_handler(const settings& settings,
                                                                        slog::base_gate& gate);

// Reads "dh_param_file" (PEM Diffie-Hellman parameters); an empty setting gives an empty text (the
// listeners then use built-in parameters of a size that matches their certificates).
load_dh_param_callback make_load_dh_param_handler(const settings& settings, slog::base_gate& gate);

// Reads "ca_certificate_file" (one or more PEM certificates); an empty setting gives an empty text.
load_ca_certificates_callback make_load_ca_certificates_handler(const settings& settings,
                                                                slog::base_gate& gate);

// The TLS context of the node's listeners: TLS 1.2 and later (TLS 1.2 with ECDHE and DHE suites only,
// AEAD first, in the server's order), one certificate per key algorithm, with the chains and DH
// parameters given. Throws std::runtime_error when there is no certificate,
// when two share a key algorithm, or when a certificate, key or parameter text is unusable (the
// text names the certificate by its place and algorithm).
std::shared_ptr<boost::asio::ssl::context>
make_server_tls_context(const std::vector<certificate>& certificates, const utility::string_t& dh_param);

// The TLS context of the node's clients: TLS 1.2 and later, peers verified against these
// certificate authorities (PEM). Throws std::runtime_error when the text holds no certificate.
std::shared_ptr<boost::asio::ssl::context> make_client_tls_context(const utility::string_t& ca_certificates);

} // namespace nmos
