#pragma once

#include "service/Labels.h"

#include <string>
#include <vector>

namespace quorvane::halvistra
{

// How the node forms the href of its APIs. The numbers are the NMOS kit's "href_mode" values.
enum class HrefMode : int
{
    automatic = 0, // "auto"
    name = 1,
    addresses = 2,
    both = 3,
};

// Key type of a server certificate.
enum class KeyAlgorithm : int
{
    ECDSA = 0,
    RSA = 1,
};

struct ServerCertificate
{
    KeyAlgorithm key_algorithm = KeyAlgorithm::ECDSA;
    std::string private_key_file;
    std::string certificate_chain_file;
};

// Node identity (both modes) and the settings of the in-process node. Texts are UTF-8; an empty
// text means "not configured".
struct NmosSettings
{
    std::string node_label;
    std::string node_description;
    std::string uuid_seed;
    std::string domain = "local.";
    int node_api_port = 3212;
    int connection_api_port = 3215;
    int manifest_port = 3212;
    HrefMode href_mode = HrefMode::automatic;
    // The reader defaults it to the value of server_secure.
    bool client_secure = false;
    bool server_secure = false;
    std::string hostname;
    std::string host_ip;
    std::string registry_address;
    int registration_port = 3210;
    std::string ca_certificate_file;
    std::vector<ServerCertificate> server_certificates;
};

// The settings of the NMOS node that runs on a board in on-board mode.
struct OnBoardNodeSettings
{
    std::string serial_number; // empty: serves the boards that no entry names
    std::string node_label;
    std::string node_description;
    std::string hostname;
    std::string host_ip;
    std::string registry_address;
    int registration_port = 3210;
    std::string domain = "local.";
    int node_api_port = 3212;
    int connection_api_port = 3215;
    int manifest_port = 3212;
    HrefMode href_mode = HrefMode::automatic;
    bool server_secure = false;
    std::string ca_certificate_file;
    std::vector<ServerCertificate> server_certificates;
};

struct ServiceSettings
{
    // Seconds. 5.0 without a "service" member; the reader gives 0.5 when the member is there
    // without "model_polling_interval_ms".
    double model_polling_interval = 5.0;
    std::string verbosity = "debug";
    int max_log_files = 5;
    bool on_board = false;
    std::vector<OnBoardNodeSettings> nmos_on_board;
};

// The whole configuration file, read once at start and never changed afterwards.
struct Configuration
{
    NmosSettings nmos;
    ServiceSettings service;
    std::vector<LabelsEntry> labels;

    // Runs the checks in a fixed order and throws std::invalid_argument with the first failure.
    void validate() const;
};

// Texts accepted: "", "auto", "default", "name", "addresses", "address", "both", after trimming
// blanks, tabs and line ends and lower-casing. Throws std::invalid_argument
// "Unknown href_mode: <text as given>. Supported values are auto, name, addresses, both."
HrefMode parse_href_mode(const std::string& text);

// "auto", "name", "addresses", "both"; throws std::invalid_argument "Unknown href mode".
std::string href_mode_to_string(HrefMode mode);

// The NMOS kit's "href_mode" setting (0 to 3); throws std::invalid_argument "Unknown href mode".
int to_nmos_href_mode(HrefMode mode);

// Texts accepted: "ecdsa", "rsa" after trimming and lower-casing. Throws std::invalid_argument
// "Unkown key algorithm: <normalised text>. Supported algorithms are ECDSA and RSA."
KeyAlgorithm parse_key_algorithm(const std::string& text);

// "ECDSA", "RSA"; throws std::invalid_argument "Unknown key algorithm".
std::string key_algorithm_to_string(KeyAlgorithm algorithm);

// Throws std::invalid_argument "<name> must be between 1 and 65535, got: <value>".
void check_port_range(int value, const std::string& name);

// On-board NMOS nodes hold at most 63 bytes per text. Throws std::invalid_argument
// "<context>: '<text>' is longer than 63 characters (on-board NMOS limit)".
void check_on_board_text_length(const std::string& text, const std::string& context);

} // namespace quorvane::halvistra
