/*
 * Drives the NMOS node that runs on a board: model calls become JSON requests with a command code
 * and go out through the board's stream interface. Resource calls pass through send(), which
 * remembers the creations and the newest update of each kind per resource. From that memory a node
 * or resource that the board has lost is made again, either after a refused command or when
 * notify() asks a node that has been quiet. create_node() has to come first: it enables the
 * server, uploading certificates beforehand for HTTPS, and recovery needs its accepted request.
 */
#include "onboard/OnBoardModelInterface.h"

#include "onboard/on_board_commands.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quorvane::halvistra
{

namespace
{

using on_board_json::id_text;
using on_board_json::rational;

// Takes its own copy of the entry, so the object does not depend on the configuration living on
// after construction. The href mode is turned into its text here, which is the form that the
// enable request sends.
OnBoardModelInterface::NodeSettings copy_settings(const OnBoardNodeSettings& entry)
{
    OnBoardModelInterface::NodeSettings settings;
    settings.domain = entry.domain;
    settings.node_api_port = entry.node_api_port;
    settings.connection_api_port = entry.connection_api_port;
    settings.manifest_port = entry.manifest_port;
    settings.href_mode = href_mode_to_string(entry.href_mode);
    settings.hostname = entry.hostname;
    settings.host_ip = entry.host_ip;
    settings.registry_address = entry.registry_address;
    settings.registration_port = entry.registration_port;
    settings.node_label = entry.node_label;
    settings.node_description = entry.node_description;
    settings.server_secure = entry.server_secure;
    settings.ca_certificate_file = entry.ca_certificate_file;
    settings.server_certificates = entry.server_certificates;
    return settings;
}

// Puts the separator between texts only: {"a", "b"} with "," gives "a,b", one text comes back
// unchanged and an empty list gives an empty text.
std::string join(const std::vector<std::string>& texts, const char* separator)
{
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        if (i > 0)
        {
            joined += separator;
        }
        joined += texts[i];
    }
    return joined;
}

// Apart from the device, add and remove commands share one range of codes, told apart by parity:
// even codes add, odd ones remove. A new code inside that range has to keep to this, or send()
// will record it as the wrong kind.
bool is_creation(std::uint32_t command)
{
    return command == on_board_command::create_device ||
           (command >= on_board_command::add_video_source && command <= on_board_command::add_anc_receiver &&
            command % 2 == 0);
}

// The odd counterpart of is_creation(), with the device removal tested on its own because it lies
// outside the range test.
bool is_removal(std::uint32_t command)
{
    return command == on_board_command::remove_device ||
           (command >= on_board_command::remove_video_source &&
            command <= on_board_command::remove_anc_receiver && command % 2 == 1);
}

// The id of the node or resource that a node or resource command is about.
std::string resource_id_of(std::uint32_t command, const nlohmann::json& request)
{
    // Creations and removals carry the resource under "id"; the update commands below name it by
    // its kind instead. An update command with another key needs a branch here, otherwise send()
    // cannot link it to its creation.
    const char* key = "id";
    if (command >= on_board_command::update_video_source_clock_name &&
        command <= on_board_command::update_anc_source_clock_name)
    {
        key = "source_id";
    }
    else if (command == on_board_command::update_sender_subscription ||
             command == on_board_command::update_sender_state)
    {
        key = "sender_id";
    }
    else if (command == on_board_command::update_receiver_subscription ||
             command == on_board_command::update_receiver_state)
    {
        key = "receiver_id";
    }
    // A member that is absent or no text gives an empty id instead of an exception.
    const auto member = request.find(key);
    return member != request.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Starting from an explicit array makes an empty list go out as [], where a default-made JSON
// value would be null.
nlohmann::json text_array(const std::vector<std::string>& texts)
{
    nlohmann::json array = nlohmann::json::array();
    for (const auto& text : texts)
    {
        array.push_back(text);
    }
    return array;
}

} // namespace

// Takes ownership of both board interfaces and picks the settings entry for this board. Nothing is
// sent to the board's node here; that starts with create_node(). Throws if an interface is
// missing, if no entry fits or if the serial number cannot be read.
OnBoardModelInterface::OnBoardModelInterface(std::unique_ptr<IBoardInterface> board_,
                                             std::unique_ptr<IBoardHiddenInterface> hidden_board_,
                                             const Configuration& configuration,
                                             std::shared_ptr<spdlog::logger> logger_)
    : board(std::move(board_)), hidden_board(std::move(hidden_board_)), logger(std::move(logger_))
{
    if (!board || !hidden_board)
    {
        throw std::invalid_argument("OnBoardModelInterface needs a board and its stream interface");
    }
    const std::string serial = board->serial_number();

    // These point into the configuration and are used only until the chosen entry has been copied
    // below.
    const OnBoardNodeSettings* chosen = nullptr;
    const OnBoardNodeSettings* fallback = nullptr;
    for (const auto& entry : configuration.service.nmos_on_board)
    {
        // An entry without a serial number is the default for boards that no other entry names.
        // The first such entry counts and later ones are ignored.
        if (entry.serial_number.empty())
        {
            if (fallback == nullptr)
            {
                fallback = &entry;
            }
        }
        else if (serial.find(entry.serial_number) != std::string::npos)
        {
            // The configured text may be any part of the board's serial number, so "123" matches a
            // board "AB1234". The first match in list order wins, so where two entries could
            // match, the narrower one has to stand first.
            chosen = &entry;
            break;
        }
    }

    // A matching entry wins over the default wherever the two stand in the list.
    if (chosen != nullptr)
    {
        node_settings = copy_settings(*chosen);
        log(spdlog::level::debug, "[OnBoardModelInterface] Using on-board config for board serial: {}",
            serial);
    }
    else if (fallback != nullptr)
    {
        node_settings = copy_settings(*fallback);
        log(spdlog::level::debug,
            "[OnBoardModelInterface] Using default on-board config for board serial: {}", serial);
    }
    else
    {
        log(spdlog::level::err,
            "[OnBoardModelInterface] No matching nmos_on_board config for board serial: {}", serial);
        throw std::runtime_error("No nmos_on_board entry found; host_ip is required for on-board mode");
    }
    verbosity = configuration.service.verbosity;
    try
    {
        // Read once and kept as text, so later log messages can name the board without asking it.
        // If the model name or index cannot be read, the serial number already at hand is used and
        // construction goes on.
        board_text = board->model_name() + " (index " + std::to_string(board->board_index()) + ")";
    }
    catch (const std::exception&)
    {
        board_text = "with serial " + serial;
    }
}

OnBoardModelInterface::~OnBoardModelInterface() = default;

// Sends one command with no bookkeeping besides the time the node was last heard. The recovery
// code uses this instead of send(), which would record the request again and could start another
// recovery from within one.
NmosCallOutcome OnBoardModelInterface::send_as_is(std::uint32_t command, const nlohmann::json& request)
{
    NmosCallOutcome outcome = send_on_board_request(*hidden_board, command, request, logger);
    // A command the node took shows that it holds what the command needed; being sent its node
    // asks it whether it lost everything. Refusals otherwise tell nothing: a creation the node
    // keeps refusing must not hold off the question.
    if (outcome.accepted() || command == on_board_command::create_node)
    {
        // The time is taken after the call returned. As create_node counts even when refused,
        // ask_quiet_node() puts its question at most once per interval.
        node_last_heard = clock();
    }
    return outcome;
}

// The common path of the resource commands: hold back what concerns a resource still waiting to be
// made, send, and after a refusal check whether the node lost something and try once more. The
// final outcome is then recorded. For example, if add_sender is refused and nothing proves lost,
// it is kept as not on the node, the caller gets `failed`, and notify() sends it again.
int OnBoardModelInterface::send(std::uint32_t command, const nlohmann::json& request)
{
    const std::string id = resource_id_of(command, request);
    // Creations skip this check: a new request under a waiting id is sent at once, and recording
    // it replaces the waiting one.
    if (!is_creation(command) && command != on_board_command::create_node)
    {
        // A resource that the node does not hold yet waits with its newest updates until it is
        // made; removing it only forgets it.
        const auto waiting = creations.find(id);
        if (waiting != creations.end() && !waiting->second.on_node)
        {
            if (is_removal(command))
            {
                // The node never took this resource, so there is nothing to remove there and the
                // removal counts as done.
                forget(id);
                return model_status::done;
            }
            // Only the newest request of each command is kept; it goes out through
            // send_updates_of() once the creation is accepted. The caller still gets `failed`,
            // since the node does not have the update yet.
            updates[{id, command}] = request;
            return model_status::failed;
        }
    }
    NmosCallOutcome outcome = send_as_is(command, request);
    // Only a positive status is taken as a refusal worth looking into; other failures are passed
    // on. The second attempt is final, so one call cannot go round in recovery again and again.
    if (outcome.status > 0 && make_again_if_lost(command, request, outcome))
    {
        outcome = send_as_is(command, request);
    }
    // Recording comes after any recovery. An update is thus sent after the older one that
    // make_again() restored, and then takes its place in the records.
    note_sent(command, id, request, outcome);
    return outcome.accepted() ? model_status::done : model_status::failed;
}

// Keeps the records in step with what was sent: the node request, the creations by id and the
// newest updates by id and command. Updates are recorded only for ids with a creation on record,
// so an update for an unknown resource leaves no trace.
void OnBoardModelInterface::note_sent(std::uint32_t command, const std::string& id,
                                      const nlohmann::json& request, const NmosCallOutcome& outcome)
{
    if (command == on_board_command::create_node)
    {
        if (outcome.accepted())
        {
            // Only an accepted request is kept. Until there is one, make_again_if_lost() and
            // ask_quiet_node() do nothing.
            node_request = request;
        }
    }
    else if (is_creation(command))
    {
        // A creation that failed without a positive status leaves the records as they were, so
        // notify() does not send it again.
        if (outcome.accepted() || outcome.status > 0)
        {
            // A resource made under an id that was used before starts without its old updates.
            forget(id);
            // After forget() this is a fresh entry, so the refusal history of an earlier resource
            // with the same id does not carry over.
            Creation& creation = creations[id];
            creation.command = command;
            creation.request = request;
            // The running number keeps resources of the same kind in the order in which they were
            // first made when they are made again.
            creation.order = next_order++;
            // This mark decides the later handling: held resources are made again after a loss,
            // while the others wait for send_refused_again() and have their updates held back.
            creation.on_node = outcome.accepted();
            if (!outcome.accepted())
            {
                note_refused_creation(id, creation, outcome);
            }
        }
    }
    else if (is_removal(command))
    {
        // As the routing does: a refused device removal is tried again, any other is forgotten.
        if (outcome.accepted() || command != on_board_command::remove_device)
        {
            forget(id);
        }
    }
    else if (creations.count(id) != 0)
    {
        // The newest state is what a node that lost it gets again, accepted or not.
        updates[{id, command}] = request;
    }
}

void OnBoardModelInterface::note_refused_creation(const std::string& id, Creation& creation,
                                                  const NmosCallOutcome& outcome)
{
    // Sent again once a pass: said when it starts and at most once a minute after.
    const auto due = creation.refused.seen(clock());
    // Nothing is returned while a repeated message would come too soon; the refusal is then only
    // counted and appears in `left_out` of a later message.
    if (!due)
    {
        return;
    }
    if (due->starting)
    {
        log(spdlog::level::warn,
            "[OnBoardModelInterface] Board {} refused {} of {} (status {}: {}); it is sent again in the next "
            "passes",
            board_text, on_board_command::name(creation.command), id, outcome.status, outcome.error);
    }
    else
    {
        log(spdlog::level::warn,
            "[OnBoardModelInterface] Board {} still refuses {} of {} (status {}: {}; {} refusals not "
            "reported)",
            board_text, on_board_command::name(creation.command), id, outcome.status, outcome.error,
            due->left_out);
    }
}

// Drops the creation and its stored updates together. The id must not be a reference to the key
// inside `creations`, because the first line destroys that key and the second still reads the id.
void OnBoardModelInterface::forget(const std::string& id)
{
    creations.erase(id);
    // Updates are sorted by id and then by command, so the range from command 0 to the largest
    // 32-bit value takes in exactly the updates of this id.
    updates.erase(updates.lower_bound({id, 0}), updates.upper_bound({id, UINT32_MAX}));
}

// Gives the creations in an order in which parents come before children. The pointers lead into
// `creations`, so no entry may be erased while the result is in use; changing a creation's fields
// is fine.
std::vector<std::pair<const std::string*, OnBoardModelInterface::Creation*>>
OnBoardModelInterface::creations_in_order()
{
    std::vector<std::pair<const std::string*, Creation*>> ordered;
    ordered.reserve(creations.size());
    for (auto& [id, creation] : creations)
    {
        ordered.emplace_back(&id, &creation);
    }
    // The add commands are numbered devices first, then sources, flows, senders and receivers.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b)
              {
                  // The command decides first and the running number second: a source with number
                  // 7 comes before a flow with number 3, and two video sources keep the order in
                  // which they were made.
                  return std::make_pair(a.second->command, a.second->order) <
                         std::make_pair(b.second->command, b.second->order);
              });
    return ordered;
}

// Collects the recorded creations that a command depends on, parents before children and each
// once. For an add_sender naming a device and a flow, the result is the device, then the flow's
// source, then the flow. For an update_sender_state the sender itself follows at the end.
std::vector<OnBoardModelInterface::Creation*> OnBoardModelInterface::needed_by(std::uint32_t command,
                                                                               const nlohmann::json& request)
{
    std::vector<Creation*> needed;
    std::function<void(const std::string&)> need;
    // A creation needs the resources its request names as its parents, made before it.
    const auto need_parents = [&](const nlohmann::json& creation_request)
    {
        // These keys are the links between resources, so the creation requests built further down
        // must keep them. The node is not among them, because make_again_if_lost() has already
        // tried it by the time this list is used.
        for (const char* parent : {"device_id", "source_id", "flow_id"})
        {
            const auto member = creation_request.find(parent);
            if (member != creation_request.end() && member->is_string())
            {
                need(member->get<std::string>());
            }
        }
    };
    need = [&](const std::string& id)
    {
        // An id without a recorded creation adds nothing, and one already in the list is not added
        // twice, as happens with a device that both a flow and its source name.
        const auto found = creations.find(id);
        if (found == creations.end() ||
            std::find(needed.begin(), needed.end(), &found->second) != needed.end())
        {
            return;
        }
        // The parents go in first, so that the list can be tried from front to back.
        need_parents(found->second.request);
        needed.push_back(&found->second);
    };
    // A creation is about a resource that is not there yet, so only its parents count. Updates and
    // removals need the resource itself as well.
    if (is_creation(command))
    {
        need_parents(request);
    }
    else
    {
        need(resource_id_of(command, request));
    }
    return needed;
}

// Finds out whether a refusal came from lost state, by sending creations that a healthy node would
// refuse. If an update_sender_state is refused, create_node is tried, then the device, source,
// flow and sender in turn. Should the source be the first one accepted, it had been lost, and the
// creations held before are all sent again. Returns true if the caller should repeat its command.
bool OnBoardModelInterface::make_again_if_lost(std::uint32_t command, const nlohmann::json& request,
                                               const NmosCallOutcome& refusal)
{
    // Without an accepted node request there is nothing to compare with, and a refused create_node
    // needs no trial by the same command.
    if (!node_request || command == on_board_command::create_node)
    {
        return false;
    }
    // A node refuses to be made twice and a resource to be added twice: what it takes now, it had
    // lost.
    std::string lost;
    // The node is tried first, since a lost node takes its resources with it. Acceptance also
    // means that the node exists again, so make_again() has only the resources left to send.
    if (send_as_is(on_board_command::create_node, *node_request).accepted())
    {
        lost = "its node";
    }
    else
    {
        for (Creation* creation : needed_by(command, request))
        {
            // Creations the node never accepted are passed over: if one were accepted now, that
            // would not show a loss. The first acceptance is proof enough and ends the search.
            if (creation->on_node && send_as_is(creation->command, creation->request).accepted())
            {
                lost = std::string("a resource (") + on_board_command::name(creation->command) + ")";
                break;
            }
        }
    }
    if (lost.empty())
    {
        return false;
    }
    log(spdlog::level::warn,
        "[OnBoardModelInterface] Board {} lost {}: {} was refused ({}: {}); making its node and resources "
        "again",
        board_text, lost, on_board_command::name(command), refusal.status, refusal.error);
    // The comparison relies on the very text assigned above for a lost node, so both have to be
    // changed together.
    make_again(lost == "its node");
    return true;
}

// Sends the creations that the node is known to have held, in dependency order, and then their
// newest updates. `node_lost` says how to read a refusal: after a lost node it is a real one,
// otherwise it usually means that the resource is still there.
void OnBoardModelInterface::make_again(bool node_lost)
{
    for (const auto& [id, creation] : creations_in_order())
    {
        // Creations that were refused before are left to send_refused_again(), which also reports
        // on them.
        if (!creation->on_node)
        {
            continue;
        }
        const NmosCallOutcome outcome = send_as_is(creation->command, creation->request);
        // A node that kept itself refuses what it still holds; one that was lost holds nothing.
        if (!outcome.accepted() && node_lost && outcome.status > 0)
        {
            // From here on the resource waits like one refused at its first creation: updates are
            // stored, and the passes try it again.
            creation->on_node = false;
            note_refused_creation(*id, *creation, outcome);
        }
    }
    // Updates go out in a second round, once the resources have all been sent, and only for those
    // still marked as held.
    for (const auto& [id, creation] : creations_in_order())
    {
        if (creation->on_node)
        {
            send_updates_of(*id);
        }
    }
}

// Sends the stored updates of one resource in a fixed order, skipping the kinds it does not have.
// The results do not change the records, so the updates remain available for another recovery.
void OnBoardModelInterface::send_updates_of(const std::string& id)
{
    // The connection state first, then the subscription that follows it, then the clock.
    for (const std::uint32_t command :
         {on_board_command::update_sender_state, on_board_command::update_receiver_state,
          on_board_command::update_sender_subscription, on_board_command::update_receiver_subscription,
          on_board_command::update_video_source_clock_name, on_board_command::update_audio_source_clock_name,
          on_board_command::update_anc_source_clock_name})
    {
        const auto update = updates.find({id, command});
        if (update != updates.end())
        {
            send_as_is(command, update->second);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Server enablement and certificate upload
// ---------------------------------------------------------------------------------------------

int OnBoardModelInterface::enable_on_board_server()
{
    // Once enabled, later calls return at once. After a failure the flag stays unset, so the next
    // create_node() goes through the whole sequence again, uploads included.
    if (server_enabled)
    {
        return model_status::done;
    }

    std::size_t certificate_count = 0;
    // The certificates are uploaded before the enable request, because that request refers to them
    // by the logical names used here. With plain HTTP both the uploads and the certificate members
    // are left out.
    if (node_settings.server_secure)
    {
        if (node_settings.ca_certificate_file.empty())
        {
            log(spdlog::level::err,
                "[OnBoardModelInterface] server_secure=true but ca_certificate_file is empty");
            return model_status::failed;
        }
        if (upload_certificate(node_settings.ca_certificate_file, "ca_cert") != model_status::done)
        {
            log(spdlog::level::err, "[OnBoardModelInterface] Failed to upload CA certificate");
            return model_status::failed;
        }
        if (node_settings.server_certificates.empty())
        {
            log(spdlog::level::err,
                "[OnBoardModelInterface] server_secure=true but no server_certificates configured");
            return model_status::failed;
        }
        // Configured certificates beyond the maximum are not used. The same count limits the list
        // in the enable request, so it names only what was uploaded.
        certificate_count = std::min(node_settings.server_certificates.size(), max_server_certificates);
        for (std::size_t i = 0; i < certificate_count; ++i)
        {
            const auto& certificate = node_settings.server_certificates[i];
            // The names carry the position in the list: the first certificate becomes
            // "server_key_0" and "server_chain_0". The request below builds the same names, so the
            // two places have to stay alike.
            if (upload_certificate(certificate.private_key_file, "server_key_" + std::to_string(i)) !=
                model_status::done)
            {
                log(spdlog::level::err,
                    "[OnBoardModelInterface] Failed to upload server certificate [{}] key", i);
                return model_status::failed;
            }
            if (upload_certificate(certificate.certificate_chain_file, "server_chain_" + std::to_string(i)) !=
                model_status::done)
            {
                log(spdlog::level::err,
                    "[OnBoardModelInterface] Failed to upload server certificate [{}] chain", i);
                return model_status::failed;
            }
        }
    }

    // The ports, addresses and names come from the settings entry chosen at construction, not from
    // the arguments of create_node().
    nlohmann::json request{
        {"connection_api_port", node_settings.connection_api_port},
        {"domain", node_settings.domain},
        {"host_ip", node_settings.host_ip},
        {"hostname", node_settings.hostname},
        {"href_mode", node_settings.href_mode},
        {"manifest_port", node_settings.manifest_port},
        {"node_api_port", node_settings.node_api_port},
        {"node_description", node_settings.node_description},
        {"node_label", node_settings.node_label},
        {"registration_port", node_settings.registration_port},
        {"registry_address", node_settings.registry_address},
        {"server_secure", node_settings.server_secure},
        {"verbosity", verbosity},
    };
    if (node_settings.server_secure)
    {
        request["ca_certificate_logical_name"] = "ca_cert";
        nlohmann::json certificates = nlohmann::json::array();
        for (std::size_t i = 0; i < certificate_count; ++i)
        {
            certificates.push_back(nlohmann::json{
                {"certificate_chain_logical_name", "server_chain_" + std::to_string(i)},
                {"key_algorithm",
                 on_board_json::key_algorithm_text(node_settings.server_certificates[i].key_algorithm)},
                {"private_key_logical_name", "server_key_" + std::to_string(i)},
            });
        }
        request["server_certificates"] = std::move(certificates);
    }

    // Sent without send(), as the command concerns no single resource and is not part of what gets
    // recorded for recovery.
    if (!send_as_is(on_board_command::enable_server, request).accepted())
    {
        log(spdlog::level::err, "[OnBoardModelInterface] TLQ_NMOS_Enable failed");
        return model_status::failed;
    }
    server_enabled = true;
    if (node_settings.server_secure)
    {
        log(spdlog::level::info,
            "[OnBoardModelInterface] On-board NMOS server enabled with HTTPS (host_ip={}, port={}, certs={})",
            node_settings.host_ip, node_settings.node_api_port, certificate_count);
    }
    else
    {
        log(spdlog::level::info, "[OnBoardModelInterface] On-board NMOS server enabled (host_ip={}, port={})",
            node_settings.host_ip, node_settings.node_api_port);
    }
    return model_status::done;
}

// Reads the whole file into memory and sends it in order, as numbered base64 chunks under one
// logical name. Files that are missing, empty or unreadable are reported before anything is sent.
// If a chunk fails the upload stops, and a later call begins again with chunk 0.
int OnBoardModelInterface::upload_certificate(const std::string& path, const std::string& logical_name)
{
    // A directory opens as a stream on some systems and reports an absurd size; it is no file.
    std::error_code ignored;
    std::ifstream file;
    // With the error code overload a path that cannot be examined throws nothing; it counts as no
    // directory, and the open then decides. Opening at the end lets tellg() give the size.
    if (!std::filesystem::is_directory(path, ignored))
    {
        file.open(path, std::ios::binary | std::ios::ate);
    }
    if (!file.is_open())
    {
        log(spdlog::level::err, "[OnBoardModelInterface] Failed to open certificate file: {}", path);
        return model_status::failed;
    }
    const std::streamoff end = file.tellg();
    // An empty file gets its own message here, and it would also give the loop below no chunk to
    // mark as the last.
    if (end == 0)
    {
        log(spdlog::level::err, "[OnBoardModelInterface] Certificate file is empty: {}", path);
        return model_status::failed;
    }

    std::vector<std::uint8_t> bytes;
    // tellg() gives -1 on failure, which is neither empty nor readable and so ends in the read
    // error below.
    bool read = end > 0;
    if (read)
    {
        try
        {
            // The resize is inside the try block because a very large reported size can make it
            // throw; that is then reported as a read failure.
            bytes.resize(static_cast<std::size_t>(end));
            file.seekg(0, std::ios::beg);
            file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            // Reading exactly the size of the file does not set the end-of-file state, so good()
            // still holds after a full read. A file that shrank in the meantime fails here.
            read = file.good() && file.gcount() == static_cast<std::streamsize>(bytes.size());
        }
        catch (const std::exception&)
        {
            read = false;
        }
    }
    if (!read)
    {
        log(spdlog::level::err, "[OnBoardModelInterface] Failed to read certificate file: {}", path);
        return model_status::failed;
    }
    file.close();

    const std::size_t size = bytes.size();
    // Rounds up: with c bytes per chunk, a file of c bytes gives (2c - 1) / c = 1 chunk and one of
    // c + 1 bytes gives 2c / c = 2. The count is only used for the log.
    const std::size_t chunk_count = (size + certificate_chunk_size - 1) / certificate_chunk_size;
    std::size_t offset = 0;
    for (std::size_t index = 0; offset < size; ++index)
    {
        // The last chunk takes what is left. When the size is an exact multiple of the chunk size,
        // the last full chunk is marked as last and no empty one follows.
        const std::size_t length = std::min(certificate_chunk_size, size - offset);
        const bool is_last = offset + length >= size;
        // Each chunk is encoded on its own, so the texts have to be decoded one by one and the
        // resulting bytes joined by index.
        const nlohmann::json request{
            {"chunk_base64", base64_encode(bytes.data() + offset, length)},
            {"chunk_index", index},
            {"is_last", is_last},
            {"logical_name", logical_name},
        };
        if (!send_as_is(on_board_command::upload_certificate_chunk, request).accepted())
        {
            log(spdlog::level::err,
                "[OnBoardModelInterface] Failed to upload certificate chunk (file={}, chunk={})", path,
                index);
            return model_status::failed;
        }
        if (index == 0)
        {
            log(spdlog::level::debug,
                "[OnBoardModelInterface] Uploading certificate: {} ({} bytes, {} chunks)", logical_name, size,
                chunk_count);
        }
        offset += length;
    }
    log(spdlog::level::debug, "[OnBoardModelInterface] Certificate uploaded successfully: {} ({} bytes)",
        logical_name, size);
    return model_status::done;
}

// ---------------------------------------------------------------------------------------------
// Node and device
// ---------------------------------------------------------------------------------------------

Uuid OnBoardModelInterface::node_id_for_board(const Uuid& base_node_id, int)
{
    // The base id is used unchanged, and the integer argument has no influence on it.
    return base_node_id;
}

// Enables the server if needed and then makes the node. Returns the failure if the server cannot
// be enabled, in which case no node request is sent. The accepted request, clocks and interfaces
// included, is the one used later to ask for the node and to make it again.
int OnBoardModelInterface::create_node(const Uuid& node_id, const std::string& label,
                                       const std::string& description, const std::vector<ClockInfo>& clocks,
                                       const std::vector<InterfaceInfo>& interfaces)
{
    const int enabled = enable_on_board_server();
    if (enabled != model_status::done)
    {
        return enabled;
    }

    std::string serial;
    try
    {
        serial = board->serial_number();
    }
    catch (const std::exception& e)
    {
        // Model operations report by status; the board may have gone away since it was opened.
        log(spdlog::level::err,
            "[OnBoardModelInterface] create_node: could not read the board's serial number: {}", e.what());
        return model_status::failed;
    }

    nlohmann::json clock_list = nlohmann::json::array();
    for (const auto& clock : clocks)
    {
        nlohmann::json entry{{"name", clock.name}, {"is_ptp", clock.is_ptp}};
        // The grandmaster id and the traceable mark are sent for PTP clocks only; other clocks go
        // without these members.
        if (clock.is_ptp)
        {
            entry["ptp_gmid"] = clock.ptp_gmid;
            entry["ptp_traceable"] = clock.ptp_traceable;
        }
        clock_list.push_back(std::move(entry));
    }
    nlohmann::json interface_list = nlohmann::json::array();
    for (const auto& network_interface : interfaces)
    {
        interface_list.push_back(
            nlohmann::json{{"name", network_interface.name}, {"mac_address", network_interface.mac_addr}});
    }

    // A label or description set in the configuration wins over the caller's; the argument is used
    // when the configured text is empty. The serial number becomes the instance id, which ties the
    // node to this board.
    const nlohmann::json request{
        {"asset_tags",
         {
             {"instance_id", serial},
             {"manufacturer", "Quorvane"},
             {"product", board->model_name() + " on-board NMOS"},
         }},
        {"clocks", std::move(clock_list)},
        {"description",
         node_settings.node_description.empty() ? description : node_settings.node_description},
        {"id", id_text(node_id)},
        {"interfaces", std::move(interface_list)},
        {"label", node_settings.node_label.empty() ? label : node_settings.node_label},
    };
    // A refused create_node is neither repeated nor kept by send(), so the caller has to call
    // again.
    return send(on_board_command::create_node, request);
}

// The device's functions go out as one comma-separated text. Sources, flows, senders and receivers
// name this device as a parent, so its creation is sent before theirs when things are made again.
int OnBoardModelInterface::create_device(const Uuid& node_id, const DeviceInfo& device)
{
    const nlohmann::json request{
        {"asset_tags",
         {
             {"function", join(device.functions, ",")},
             {"instance_id", device.instance_id},
             {"manufacturer", device.manufacturer},
             {"product", device.product},
         }},
        {"id", id_text(device.id)},
        {"label", device.label},
        {"node_id", id_text(node_id)},
    };
    return send(on_board_command::create_device, request);
}

// If the node refuses, the device stays on record, so the removal can be repeated and a recovery
// until then still includes the device.
int OnBoardModelInterface::remove_device(const Uuid& device_id)
{
    return send_removal(on_board_command::remove_device, device_id);
}

// The regular upkeep, run once a pass. It reports `done` whatever the two steps achieve, as their
// failures are logged and tried again later.
int OnBoardModelInterface::notify()
{
    // This step comes first because a creation accepted here counts as hearing from the node,
    // which makes the question in the next step unnecessary.
    send_refused_again();
    ask_quiet_node();
    return model_status::done;
}

// Finds a lost node when no command is there to reveal it. Refused updates do not count as hearing
// from the node, so they do not put the question off.
void OnBoardModelInterface::ask_quiet_node()
{
    // Before the first accepted create_node there is no request to ask with, and an accepted
    // command within the interval has already shown that the node is there.
    if (!node_request || clock() - node_last_heard < quiet_node_question_interval)
    {
        return;
    }
    // The node that holds its node refuses to be made twice, and nothing on it changes.
    if (!send_as_is(on_board_command::create_node, *node_request).accepted())
    {
        return;
    }
    log(spdlog::level::warn,
        "[OnBoardModelInterface] Board {} lost its node: it took it again when asked after {} s without a "
        "command; making its node and resources again",
        board_text, quiet_node_question_interval.count());
    // The question itself has made the node again, so only its resources and their updates remain
    // to be sent.
    make_again(true);
}

// Gives each waiting creation another try. One that is accepted gets the updates stored for it
// while it waited; one that is refused stays as it is until the next pass.
void OnBoardModelInterface::send_refused_again()
{
    // Called at every pass: the usual case, nothing refused, costs no allocation.
    if (std::all_of(creations.begin(), creations.end(), [](const auto& held) { return held.second.on_node; }))
    {
        return;
    }
    // Parents come first, so a flow that was refused for want of its source can succeed in the
    // same pass, right after the source was accepted.
    for (const auto& [id, creation] : creations_in_order())
    {
        if (creation->on_node)
        {
            continue;
        }
        const NmosCallOutcome outcome = send_as_is(creation->command, creation->request);
        if (!outcome.accepted())
        {
            note_refused_creation(*id, *creation, outcome);
            continue;
        }
        // Set before the stored updates go out. From now on send() passes commands for this id to
        // the node directly instead of holding them back.
        creation->on_node = true;
        if (creation->refused.ended())
        {
            log(spdlog::level::warn, "[OnBoardModelInterface] Board {} accepted {} of {} now", board_text,
                on_board_command::name(creation->command), *id);
        }
        send_updates_of(*id);
    }
}

// Removals carry just the id, under the key that resource_id_of() reads for them. What happens to
// the records is decided in note_sent().
int OnBoardModelInterface::send_removal(std::uint32_t command, const Uuid& id)
{
    return send(command, nlohmann::json{{"id", id_text(id)}});
}

// ---------------------------------------------------------------------------------------------
// Sources and flows
// ---------------------------------------------------------------------------------------------

int OnBoardModelInterface::send_source(std::uint32_t command, const Uuid& source_id, const Uuid& device_id,
                                       const std::string& clock_name, const std::string& description,
                                       const std::string& label, const Rational& grain_rate)
{
    // Shared by video and ancillary sources, whose requests have the same members. The device id
    // is the link by which recovery finds the source's parent.
    const nlohmann::json request{
        {"clock_name", clock_name},           {"description", description}, {"device_id", id_text(device_id)},
        {"grain_rate", rational(grain_rate)}, {"id", id_text(source_id)},   {"label", label},
    };
    return send(command, request);
}

int OnBoardModelInterface::add_video_source(const Uuid& source_id, const Uuid& device_id,
                                            const std::string& clock_name, const std::string& description,
                                            const std::string& label, const Rational& grain_rate)
{
    return send_source(on_board_command::add_video_source, source_id, device_id, clock_name, description,
                       label, grain_rate);
}

int OnBoardModelInterface::remove_video_source(const Uuid& source_id)
{
    return send_removal(on_board_command::remove_video_source, source_id);
}

// Builds its own request instead of using send_source(), because an audio source also describes
// its channels. The count and the two lists are passed on as given and not compared with each
// other.
int OnBoardModelInterface::add_audio_source(const Uuid& source_id, const Uuid& device_id,
                                            const std::string& clock_name, const std::string& description,
                                            const std::string& label, const Rational& grain_rate,
                                            std::uint32_t channel_count,
                                            const std::vector<std::string>& channel_labels,
                                            const std::vector<std::string>& channel_symbols)
{
    const nlohmann::json request{
        {"channel_count", channel_count},
        {"channel_labels", text_array(channel_labels)},
        {"channel_symbols", text_array(channel_symbols)},
        {"clock_name", clock_name},
        {"description", description},
        {"device_id", id_text(device_id)},
        {"grain_rate", rational(grain_rate)},
        {"id", id_text(source_id)},
        {"label", label},
    };
    return send(on_board_command::add_audio_source, request);
}

int OnBoardModelInterface::remove_audio_source(const Uuid& source_id)
{
    return send_removal(on_board_command::remove_audio_source, source_id);
}

int OnBoardModelInterface::add_anc_source(const Uuid& source_id, const Uuid& device_id,
                                          const std::string& clock_name, const std::string& description,
                                          const std::string& label, const Rational& grain_rate)
{
    return send_source(on_board_command::add_anc_source, source_id, device_id, clock_name, description, label,
                       grain_rate);
}

int OnBoardModelInterface::remove_anc_source(const Uuid& source_id)
{
    return send_removal(on_board_command::remove_anc_source, source_id);
}

// The colour, transfer and interlace values are sent as texts. The request names both the source
// and the device, which lets recovery find and order the flow's parents.
int OnBoardModelInterface::add_video_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                                          const std::string& description, const std::string& label,
                                          const Rational& grain_rate, std::uint32_t frame_width,
                                          std::uint32_t frame_height, InterlaceMode interlace_mode,
                                          Colorspace colorspace,
                                          TransferCharacteristic transfer_characteristic,
                                          std::uint32_t bit_depth)
{
    const nlohmann::json request{
        {"bit_depth", bit_depth},
        {"colorspace", on_board_json::colorspace_text(colorspace)},
        {"description", description},
        {"device_id", id_text(device_id)},
        {"frame_height", frame_height},
        {"frame_width", frame_width},
        {"grain_rate", rational(grain_rate)},
        {"id", id_text(flow_id)},
        {"interlace_mode", on_board_json::interlace_mode_text(interlace_mode)},
        {"label", label},
        {"source_id", id_text(source_id)},
        {"transfer_characteristic", on_board_json::transfer_characteristic_text(transfer_characteristic)},
    };
    return send(on_board_command::add_video_flow, request);
}

int OnBoardModelInterface::remove_video_flow(const Uuid& flow_id)
{
    return send_removal(on_board_command::remove_video_flow, flow_id);
}

// An audio flow is described by its sample rate and bit depth, where the other two kinds of flow
// carry a grain rate.
int OnBoardModelInterface::add_audio_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                                          const std::string& description, const std::string& label,
                                          const Rational& sample_rate, std::uint32_t bit_depth)
{
    const nlohmann::json request{
        {"bit_depth", bit_depth},
        {"description", description},
        {"device_id", id_text(device_id)},
        {"id", id_text(flow_id)},
        {"label", label},
        {"sample_rate", rational(sample_rate)},
        {"source_id", id_text(source_id)},
    };
    return send(on_board_command::add_audio_flow, request);
}

int OnBoardModelInterface::remove_audio_flow(const Uuid& flow_id)
{
    return send_removal(on_board_command::remove_audio_flow, flow_id);
}

// Has no format members beyond the grain rate. As with the other flows, its source and device are
// named as parents.
int OnBoardModelInterface::add_anc_flow(const Uuid& flow_id, const Uuid& source_id, const Uuid& device_id,
                                        const std::string& description, const std::string& label,
                                        const Rational& grain_rate)
{
    const nlohmann::json request{
        {"description", description},
        {"device_id", id_text(device_id)},
        {"grain_rate", rational(grain_rate)},
        {"id", id_text(flow_id)},
        {"label", label},
        {"source_id", id_text(source_id)},
    };
    return send(on_board_command::add_anc_flow, request);
}

int OnBoardModelInterface::remove_anc_flow(const Uuid& flow_id)
{
    return send_removal(on_board_command::remove_anc_flow, flow_id);
}

// ---------------------------------------------------------------------------------------------
// Senders and receivers
// ---------------------------------------------------------------------------------------------

int OnBoardModelInterface::add_sender(const Uuid& sender_id, const Uuid& flow_id, const Uuid& device_id,
                                      const std::string& description, const std::string& label,
                                      Transport transport, const std::vector<std::string>& interface_bindings,
                                      const std::vector<std::string>& source_ips,
                                      const std::vector<SenderLegParams>& legs, bool master_enable)
{
    // The source addresses and the leg parameters are merged into one entry per leg, and the leg
    // count sent is the size of that merged list.
    nlohmann::json transport_params = on_board_json::sender_transport_params(source_ips, legs);
    // Taken before the request is built, since the list is moved into it there and its size could
    // not be relied on afterwards.
    const std::size_t leg_count = transport_params.size();
    const nlohmann::json request{
        {"description", description},
        {"device_id", id_text(device_id)},
        {"flow_id", id_text(flow_id)},
        {"id", id_text(sender_id)},
        {"interface_bindings", text_array(interface_bindings)},
        {"label", label},
        {"leg_count", leg_count},
        {"master_enable", master_enable},
        {"transport", on_board_json::transport_text(transport)},
        {"transport_params", std::move(transport_params)},
    };
    return send(on_board_command::add_sender, request);
}

int OnBoardModelInterface::remove_sender(const Uuid& sender_id)
{
    return send_removal(on_board_command::remove_sender, sender_id);
}

// Builds the members that the three kinds of receiver have in common; the callers add their
// constraints where they have any. It only builds the request and sends nothing. The leg count
// again comes from the merged list and is read before the list is moved.
nlohmann::json OnBoardModelInterface::receiver_request(const Uuid& receiver_id, const Uuid& device_id,
                                                       const std::string& description,
                                                       const std::string& label, Transport transport,
                                                       const std::vector<std::string>& interface_bindings,
                                                       const std::vector<std::string>& interface_ips,
                                                       const std::vector<ReceiverLegParams>& legs,
                                                       bool master_enable) const
{
    nlohmann::json transport_params = on_board_json::receiver_transport_params(interface_ips, legs);
    const std::size_t leg_count = transport_params.size();
    return nlohmann::json{
        {"description", description},
        {"device_id", id_text(device_id)},
        {"id", id_text(receiver_id)},
        {"interface_bindings", text_array(interface_bindings)},
        {"label", label},
        {"leg_count", leg_count},
        {"master_enable", master_enable},
        {"transport", on_board_json::transport_text(transport)},
        {"transport_params", std::move(transport_params)},
    };
}

// Adds the video format to the common receiver request when the receiver is to be limited to it.
int OnBoardModelInterface::add_video_receiver(
    const Uuid& receiver_id, const Uuid& device_id, const std::string& description, const std::string& label,
    Transport transport, const std::vector<std::string>& interface_bindings,
    const std::vector<std::string>& interface_ips, const std::vector<ReceiverLegParams>& legs, bool caps,
    std::uint32_t frame_width, std::uint32_t frame_height, const Rational& grain_rate,
    InterlaceMode interlace_mode, std::uint32_t bit_depth, bool master_enable)
{
    nlohmann::json request = receiver_request(receiver_id, device_id, description, label, transport,
                                              interface_bindings, interface_ips, legs, master_enable);
    // Without `caps` the "constraints" member is missing altogether, and the frame size, grain
    // rate, interlace mode and bit depth passed in are not sent.
    if (caps)
    {
        request["constraints"] = nlohmann::json{
            {"bit_depth", bit_depth},
            {"frame_height", frame_height},
            {"frame_width", frame_width},
            {"grain_rate", rational(grain_rate)},
            {"interlace_mode", on_board_json::interlace_mode_text(interlace_mode)},
        };
    }
    return send(on_board_command::add_video_receiver, request);
}

int OnBoardModelInterface::remove_video_receiver(const Uuid& receiver_id)
{
    return send_removal(on_board_command::remove_video_receiver, receiver_id);
}

// Follows the video receiver, with channel count, sample depth and sample rate as constraints.
// These three go unused when `caps` is false.
int OnBoardModelInterface::add_audio_receiver(
    const Uuid& receiver_id, const Uuid& device_id, const std::string& description, const std::string& label,
    Transport transport, const std::vector<std::string>& interface_bindings,
    const std::vector<std::string>& interface_ips, const std::vector<ReceiverLegParams>& legs, bool caps,
    std::uint32_t channel_count, const Rational& sample_rate, std::uint32_t sample_depth, bool master_enable)
{
    nlohmann::json request = receiver_request(receiver_id, device_id, description, label, transport,
                                              interface_bindings, interface_ips, legs, master_enable);
    if (caps)
    {
        request["constraints"] = nlohmann::json{
            {"channel_count", channel_count},
            {"sample_depth", sample_depth},
            {"sample_rate", rational(sample_rate)},
        };
    }
    return send(on_board_command::add_audio_receiver, request);
}

int OnBoardModelInterface::remove_audio_receiver(const Uuid& receiver_id)
{
    return send_removal(on_board_command::remove_audio_receiver, receiver_id);
}

// Sends the common request as it is, as this kind of receiver takes no format constraints.
int OnBoardModelInterface::add_anc_receiver(const Uuid& receiver_id, const Uuid& device_id,
                                            const std::string& description, const std::string& label,
                                            Transport transport,
                                            const std::vector<std::string>& interface_bindings,
                                            const std::vector<std::string>& interface_ips,
                                            const std::vector<ReceiverLegParams>& legs, bool master_enable)
{
    return send(on_board_command::add_anc_receiver,
                receiver_request(receiver_id, device_id, description, label, transport, interface_bindings,
                                 interface_ips, legs, master_enable));
}

int OnBoardModelInterface::remove_anc_receiver(const Uuid& receiver_id)
{
    return send_removal(on_board_command::remove_anc_receiver, receiver_id);
}

// ---------------------------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------------------------

int OnBoardModelInterface::update_sender_connection_sdp(const Uuid&, const std::string&)
{
    // Nothing is sent for a new transport file. The call still reports `done`, so callers need not
    // treat this model differently.
    return model_status::done;
}

// The id goes under "source_id", the key resource_id_of() looks for with the clock commands. With
// any other key the update would be sent but not remembered for recovery.
int OnBoardModelInterface::send_clock_name(std::uint32_t command, const Uuid& source_id,
                                           const std::string& clock_name)
{
    return send(command, nlohmann::json{{"clock_name", clock_name}, {"source_id", id_text(source_id)}});
}

// The stored creation keeps the clock the source was made with. After a loss the source is first
// made with that clock, and the newest name recorded here is then sent again.
int OnBoardModelInterface::update_video_source_clock_name(const Uuid& source_id,
                                                          const std::string& clock_name)
{
    return send_clock_name(on_board_command::update_video_source_clock_name, source_id, clock_name);
}

int OnBoardModelInterface::update_audio_source_clock_name(const Uuid& source_id,
                                                          const std::string& clock_name)
{
    return send_clock_name(on_board_command::update_audio_source_clock_name, source_id, clock_name);
}

int OnBoardModelInterface::update_anc_source_clock_name(const Uuid& source_id, const std::string& clock_name)
{
    return send_clock_name(on_board_command::update_anc_source_clock_name, source_id, clock_name);
}

// Builds the connection state for senders and receivers alike; `side` tells state_legs() which
// kind of leg to build. `id_key` has to be the key that resource_id_of() expects for the command,
// or the state is lost to recovery.
int OnBoardModelInterface::send_state(std::uint32_t command, on_board_json::StateSide side,
                                      const char* id_key, const Uuid& id, bool master_enable,
                                      const std::vector<std::string>& source_ips,
                                      const std::vector<std::string>& destination_ips,
                                      const std::vector<int>& source_ports,
                                      const std::vector<int>& destination_ports)
{
    // The four lists are merged into one entry per leg. The count is read before the entries are
    // moved into the request.
    nlohmann::json legs =
        on_board_json::state_legs(side, source_ips, destination_ips, source_ports, destination_ports);
    const std::size_t leg_count = legs.size();
    const nlohmann::json request{
        {"leg_count", leg_count},
        {"legs", std::move(legs)},
        {"master_enable", master_enable},
        {id_key, id_text(id)},
    };
    return send(command, request);
}

// Each call carries the whole state, not a change to it, so keeping the newest request is enough
// to restore the sender's connection.
int OnBoardModelInterface::update_sender_state(const Uuid& sender_id, bool master_enable,
                                               const std::vector<std::string>& source_ips,
                                               const std::vector<std::string>& destination_ips,
                                               const std::vector<int>& source_ports,
                                               const std::vector<int>& destination_ports)
{
    return send_state(on_board_command::update_sender_state, on_board_json::StateSide::sender, "sender_id",
                      sender_id, master_enable, source_ips, destination_ips, source_ports, destination_ports);
}

int OnBoardModelInterface::update_receiver_state(const Uuid& receiver_id, bool master_enable,
                                                 const std::vector<std::string>& source_ips,
                                                 const std::vector<std::string>& destination_ips,
                                                 const std::vector<int>& source_ports,
                                                 const std::vector<int>& destination_ports)
{
    return send_state(on_board_command::update_receiver_state, on_board_json::StateSide::receiver,
                      "receiver_id", receiver_id, master_enable, source_ips, destination_ips, source_ports,
                      destination_ports);
}

// Kept under its own command, next to the sender's state, so neither replaces the other. When both
// are sent again, the state goes first.
int OnBoardModelInterface::update_sender_subscription(const Uuid& sender_id, bool active)
{
    return send(on_board_command::update_sender_subscription,
                nlohmann::json{{"active", active}, {"sender_id", id_text(sender_id)}});
}

int OnBoardModelInterface::update_receiver_subscription(const Uuid& receiver_id, bool active)
{
    return send(on_board_command::update_receiver_subscription,
                nlohmann::json{{"active", active}, {"receiver_id", id_text(receiver_id)}});
}

} // namespace quorvane::halvistra
