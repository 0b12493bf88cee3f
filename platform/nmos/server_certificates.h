#pragma once

#include <functional>
#include <vector>

#include <cpprest/details/basic_types.h>

namespace nmos
{

// One server certificate as the TLS listeners take it: the key algorithm ("ECDSA" or "RSA"), the
// private key and the certificate chain, both PEM texts.
struct certificate
{
    utility::string_t key_algorithm;
    utility::string_t private_key;
    utility::string_t certificate_chain;
};

// The loaders that the node's TLS set-up calls when it opens; each reads files named by the node
// settings. A loader that cannot read its file throws, which fails the open.
typedef std::function<std::vector<certificate>()> load_server_certificates_callback;
// Diffie-Hellman parameters, a PEM text (empty: none).
typedef std::function<utility::string_t()> load_dh_param_callback;
// Certificate authorities that a TLS client trusts, a PEM text.
typedef std::function<utility::string_t()> load_ca_certificates_callback;

} // namespace nmos
