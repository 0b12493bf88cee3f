// Control requests: the JSON form of the control interface, shared by the socket and tests.
#include "tessaline/sim_internal.h"

#include <functional>

namespace tessaline::sim
{

using namespace detail;

namespace
{

using Handler = std::function<nlohmann::json(const nlohmann::json&)>;

// Fetches a required field. The returned reference points into the request, so it must not outlive
// it. A field that is present but null passes here and is left to the caller's parser to refuse.
const nlohmann::json& member(const nlohmann::json& request, const char* name)
{
    if (!request.contains(name))
    {
        throw ControlError(std::string("\"") + name + "\" is required");
    }
    return request.at(name);
}

// Both failures surface as ControlError naming the field: a missing field from member(), a wrong
// type or range from parse_u32(). The value may also be text, so 16, "16" and "0x10" give the same
// number.
uint32_t number(const nlohmann::json& request, const char* name)
{
    return parse_u32(member(request, name), name);
}

// A missing field and an explicit null both mean "not given". A value that is present but
// malformed still throws, so a typing mistake is never mistaken for an omitted field.
std::optional<uint32_t> optional_number(const nlohmann::json& request, const char* name)
{
    if (!request.contains(name) || request.at(name).is_null())
    {
        return std::nullopt;
    }
    return parse_u32(request.at(name), name);
}

// Without a fallback the field is required. Unlike optional_number(), an explicit null does not
// count as absent here: it matches neither accepted type and reaches the final throw.
bool flag(const nlohmann::json& request, const char* name, std::optional<bool> fallback = std::nullopt)
{
    if (!request.contains(name))
    {
        if (fallback)
        {
            return *fallback;
        }
        throw ControlError(std::string("\"") + name + "\" is required");
    }
    const auto& v = request.at(name);
    if (v.is_boolean())
    {
        return v.get<bool>();
    }
    // Numbers follow the C rule, so 0 is false and 2 is true. A parsed negative number is stored
    // as signed and is refused, as is the text "true".
    if (v.is_number_unsigned())
    {
        return v.get<uint64_t>() != 0;
    }
    throw ControlError(std::string("\"") + name + "\": expected true or false, got " + v.dump());
}

// Takes JSON strings only and converts nothing: the number 5 is refused, not turned into "5". An
// empty string passes, so callers that give it a meaning must test for it.
std::string text(const nlohmann::json& request, const char* name)
{
    const auto& v = member(request, name);
    if (!v.is_string())
    {
        throw ControlError(std::string("\"") + name + "\": expected a text, got " + v.dump());
    }
    return v.get<std::string>();
}

// Builds the stream address from either of two forms. When "index" is present it wins, and
// "direction", "channel" and "essence" are not looked at even if they are there too.
StreamRef stream_ref(const nlohmann::json& request)
{
    if (request.contains("index"))
    {
        // A missing or null "base" selects the ST 2110 base. The index itself has no such default:
        // a null "index" still enters this branch and is then refused by number().
        const auto base = optional_number(request, "base");
        return StreamRef::at(number(request, "index"), base ? *base : TLX_STREAM_BASE_ST2110);
    }
    // The three fields are tested together so that the error can explain both ways of naming a
    // stream, rather than complain about whichever field happened to be missing first.
    if (!request.contains("direction") || !request.contains("channel") || !request.contains("essence"))
    {
        throw ControlError(
            "a stream is named by \"index\" (and \"base\") or by \"direction\", \"channel\" and "
            "\"essence\"");
    }
    return StreamRef::of(parse_direction(request.at("direction"), "direction"), number(request, "channel"),
                         parse_essence(request.at("essence"), "essence"));
}

// Reads the outcome that a property or capability is to have, in the handlers that set one.
// "status" takes precedence, so a "value" sent beside it is ignored; with neither, the error names
// "value".
Reading reading(const nlohmann::json& request)
{
    if (request.contains("status"))
    {
        // The status is wrapped again in an object of its own so that reading_from_json() sees
        // that field alone, without "board", "property" and the rest of the request.
        return reading_from_json(nlohmann::json{{"status", request.at("status")}}, "status");
    }
    return reading_from_json(member(request, "value"), "value");
}

nlohmann::json stream_json(const StreamInfo& s)
{
    nlohmann::json props = nlohmann::json::object();
    for (const auto& [id, v] : s.properties)
    {
        // An id without a name in the stream table gets its hex form as key, for example
        // "0x00000010" for an unnamed id 16. parse_id() accepts that text, so a key from this
        // reply can be sent back as "property".
        const char* name = name_of(Family::stream_property, id);
        props[name ? name : hex32(id)] = v;
    }
    // "state" is an array whose order is fixed: used, second_word, processing_mode, fourth_word,
    // fifth_word. Clients read it by position, while the set_stream_state request takes the same
    // words as named fields.
    return {{"index", s.index},
            {"base", s.base},
            {"direction", s.direction == Direction::rx ? "rx" : "tx"},
            {"channel", s.channel},
            {"essence", essence_name(s.essence)},
            {"state",
             {s.state.used, s.state.second_word, s.state.processing_mode, s.state.fourth_word,
              s.state.fifth_word}},
            {"running", s.running},
            {"apply_count", s.apply_count},
            {"start_count", s.start_count},
            {"stop_count", s.stop_count},
            {"properties", props}};
}

nlohmann::json record_json(const CallRecord& r)
{
    nlohmann::json args = nlohmann::json::object();
    // Arguments become keys of one object, so their recorded order is not kept in the reply and a
    // repeated name would keep only its last value.
    for (const auto& [n, v] : r.args)
    {
        args[n] = v;
    }
    // "board" is always present and is null for a call without one, while "text" below is added
    // only when it is not empty. Clients must therefore test for "text" before reading it.
    nlohmann::json j{{"sequence", r.sequence},
                     {"function", r.function},
                     {"board", r.board ? nlohmann::json(*r.board) : nlohmann::json(nullptr)},
                     {"args", args},
                     {"status", r.status}};
    if (!r.text.empty())
    {
        j["text"] = r.text;
    }
    return j;
}

// Names are looked up among the stream properties only, but a numeric id passes without a check
// against that table. This lets a request use an id that has no name here.
uint32_t stream_property_id(const nlohmann::json& request)
{
    return parse_id(member(request, "property"), {Family::stream_property}, "property");
}

// Maps operation names to handlers. The table is built on the first call, which the language makes
// safe across threads, and is const afterwards, so lookups need no lock. A handler reports failure
// by throwing and must return a JSON object on success, because handle_request() adds "ok" to the
// result by key.
const std::map<std::string, Handler>& handlers()
{
    // Never destroyed: the control socket's thread may still answer a request while the process
    // runs its static destructors at exit.
    static const auto* const table = new std::map<std::string, Handler>{
        {"ping", [](const nlohmann::json&) { return nlohmann::json::object(); }},
        {"describe", [](const nlohmann::json&) { return describe(); }},
        {"load_rig",
         [](const nlohmann::json& r)
         {
             // The rig is parsed completely before load_rig() is called, so if parsing throws, the
             // load never starts. The board count in the reply is read after the load.
             load_rig(Rig::from_json(member(r, "rig")));
             return nlohmann::json{{"boards", board_count()}};
         }},
        {"load_default_rig",
         [](const nlohmann::json&)
         {
             load_rig(Rig::default_rig());
             return nlohmann::json{{"boards", board_count()}};
         }},
        {"streams",
         [](const nlohmann::json& r)
         {
             nlohmann::json list = nlohmann::json::array();
             for (const auto& s : streams(number(r, "board")))
             {
                 list.push_back(stream_json(s));
             }
             return nlohmann::json{{"streams", list}};
         }},
        {"get_stream",
         [](const nlohmann::json& r) { return stream_json(stream(number(r, "board"), stream_ref(r))); }},
        {"set_stream_property",
         [](const nlohmann::json& r)
         {
             // All arguments are parsed before the call is made, so a bad field means nothing is
             // set. C++ does not fix the order of argument evaluation, so with several bad fields
             // the one named in the error may vary between compilers.
             set_stream_property(number(r, "board"), stream_ref(r), stream_property_id(r),
                                 parse_property_value(member(r, "value"), "value"));
             return nlohmann::json::object();
         }},
        {"get_stream_property",
         [](const nlohmann::json& r)
         {
             return nlohmann::json{
                 {"value", stream_property(number(r, "board"), stream_ref(r), stream_property_id(r))}};
         }},
        {"set_stream_state",
         [](const nlohmann::json& r)
         {
             const auto board = number(r, "board");
             const auto ref = stream_ref(r);
             // Starts from the stream's present words and overlays the ones in the request.
             // Sending only {"used": 1} besides the address therefore leaves the other four words
             // as they were.
             auto words = stream(board, ref).state;
             // Absent or null keeps the present word, but 0 is a value like any other and is
             // written.
             words.used = optional_number(r, "used").value_or(words.used);
             words.second_word = optional_number(r, "second_word").value_or(words.second_word);
             words.processing_mode = optional_number(r, "processing_mode").value_or(words.processing_mode);
             words.fourth_word = optional_number(r, "fourth_word").value_or(words.fourth_word);
             words.fifth_word = optional_number(r, "fifth_word").value_or(words.fifth_word);
             // The words are written in one call after every field has been parsed, so a bad
             // "fifth_word" does not leave the earlier words changed.
             set_stream_state(board, ref, words);
             return nlohmann::json::object();
         }},
        {"start_stream",
         [](const nlohmann::json& r)
         {
             set_stream_running(number(r, "board"), stream_ref(r), true);
             return nlohmann::json::object();
         }},
        {"stop_stream",
         [](const nlohmann::json& r)
         {
             set_stream_running(number(r, "board"), stream_ref(r), false);
             return nlohmann::json::object();
         }},
        {"set_ptp_lock",
         [](const nlohmann::json& r)
         {
             const auto board = number(r, "board");
             // No fallback is given, so a request must say whether it locks or unlocks. An omitted
             // "locked" is an error, not an unlock.
             const bool locked = flag(r, "locked");
             // With a port, the overload for a single port is used and an optional "state" goes
             // along with it. Without a port, or with a null one, the board overload is used and
             // "state" is not read.
             if (const auto port = optional_number(r, "port"))
             {
                 set_ptp_lock(board, *port, locked, optional_number(r, "state"));
             }
             else
             {
                 set_ptp_lock(board, locked);
             }
             return nlohmann::json::object();
         }},
        {"get_ptp_configuration",
         [](const nlohmann::json& r)
         {
             const auto block = ptp_configuration(number(r, "board"));
             std::string hex;
             for (uint8_t b : block)
             {
                 static const char* digits = "0123456789abcdef";
                 // The high half of each byte comes first, so 0x7F is written as "7f". The text
                 // has two digits per byte, in the order the bytes have in the block.
                 hex += digits[b >> 4];
                 hex += digits[b & 15];
             }
             // The block is a run of raw bytes laid out like TLX_PTP_CONFIGURATION. Taking the
             // positions from offsetof keeps these reads in step with the structure if its layout
             // changes.
             return nlohmann::json{{"domain_number", block[offsetof(TLX_PTP_CONFIGURATION, domain_number)]},
                                   {"announce_receipt_timeout",
                                    block[offsetof(TLX_PTP_CONFIGURATION, announce_receipt_timeout)]},
                                   {"bytes", hex}};
         }},
        {"set_ptp_configuration",
         [](const nlohmann::json& r)
         {
             const auto board = number(r, "board");
             // The present block is the starting point, so bytes other than the two named fields
             // are carried over unchanged.
             auto block = ptp_configuration(board);
             if (const auto d = optional_number(r, "domain_number"))
             {
                 // The range is tested before the cast because the cast would silently wrap: 256
                 // would be stored as 0. The largest value accepted is 255.
                 if (*d > 255)
                 {
                     throw ControlError("domain_number: must fit in one byte");
                 }
                 block[offsetof(TLX_PTP_CONFIGURATION, domain_number)] = static_cast<uint8_t>(*d);
             }
             if (const auto t = optional_number(r, "announce_receipt_timeout"))
             {
                 if (*t > 255)
                 {
                     throw ControlError("announce_receipt_timeout: must fit in one byte");
                 }
                 block[offsetof(TLX_PTP_CONFIGURATION, announce_receipt_timeout)] = static_cast<uint8_t>(*t);
             }
             // Reached only when both optional fields have passed their checks, so a bad timeout
             // does not leave a new domain number behind. With neither field given, the block just
             // read is written back.
             set_ptp_configuration(board, block);
             return nlohmann::json::object();
         }},
        {"set_board_property",
         [](const nlohmann::json& r)
         {
             // The property name is searched in the three board families in the order listed and
             // the first match wins. The family itself is not passed on, only the id.
             set_board_property(number(r, "board"),
                                parse_id(member(r, "property"),
                                         {Family::core_board_property, Family::sdi_board_property,
                                          Family::ip_board_property},
                                         "property"),
                                reading(r));
             return nlohmann::json::object();
         }},
        {"set_capability",
         [](const nlohmann::json& r)
         {
             // Capability names have tables of their own, so a board property name is refused here
             // with "unknown id name", and a capability name is refused by set_board_property.
             // Numeric ids are not held to that split.
             set_capability(number(r, "board"),
                            parse_id(member(r, "capability"),
                                     {Family::core_capability, Family::sdi_capability, Family::ip_capability,
                                      Family::keyer_capability, Family::gateway_capability},
                                     "capability"),
                            reading(r));
             return nlohmann::json::object();
         }},
        {"set_channel_property",
         [](const nlohmann::json& r)
         {
             // The channel is addressed by direction and number, both required. The "index" form
             // that stream_ref() accepts for streams does not exist here.
             set_channel_property(number(r, "board"), parse_direction(member(r, "direction"), "direction"),
                                  number(r, "channel"),
                                  parse_id(member(r, "property"), {Family::channel_property}, "property"),
                                  reading(r));
             return nlohmann::json::object();
         }},
        {"set_interface_property",
         [](const nlohmann::json& r)
         {
             set_interface_property(
                 number(r, "board"), number(r, "interface"),
                 parse_id(member(r, "property"), {Family::ip_interface_property}, "property"), reading(r));
             return nlohmann::json::object();
         }},
        {"board_status",
         [](const nlohmann::json& r)
         {
             // The status is fetched once and the whole reply is filled from that one result, so
             // its fields are not gathered by separate calls.
             const auto st = board_status(number(r, "board"));
             return nlohmann::json{{"open_handles", st.open_handles},
                                   {"locked", st.locked},
                                   {"lock_waiters", st.lock_waiters},
                                   {"auto_start", st.auto_start},
                                   {"prevent_auto_detection", st.prevent_auto_detection},
                                   {"nmos_node", st.nmos_node},
                                   {"nmos_server_enabled", st.nmos_server_enabled},
                                   {"pending_events", st.pending_events}};
         }},
        {"multicast_groups",
         [](const nlohmann::json& r)
         {
             nlohmann::json groups = nlohmann::json::array();
             for (uint32_t g : multicast_groups(number(r, "board"), number(r, "interface")))
             {
                 groups.push_back(ipv4_text(g));
             }
             return nlohmann::json{{"groups", groups}};
         }},
        {"inject_failure",
         [](const nlohmann::json& r)
         {
             // The rule is filled in completely before inject_failure() sees it, so a request that
             // fails to parse installs nothing.
             FailureRule rule;
             rule.function = text(r, "function");
             rule.board = optional_number(r, "board");
             // "nth" and "count" both become 1 when absent or null, whereas "board" above stays
             // empty and is passed on that way.
             rule.nth = optional_number(r, "nth").value_or(1);
             rule.count = optional_number(r, "count").value_or(1);
             rule.always = flag(r, "always", false);
             // Without "status" the rule uses the general TLX_ERR_FAILED. A given status goes
             // through the same parser as in reading(), so it may be written in the same forms.
             rule.status =
                 r.contains("status")
                     ? reading_from_json(nlohmann::json{{"status", r.at("status")}}, "status").status
                     : TLX_ERR_FAILED;
             // The rule keeps its own default unless the key is present. A null is not treated as
             // absent here, because text() accepts only strings.
             if (r.contains("last_error"))
             {
                 rule.last_error = text(r, "last_error");
             }
             inject_failure(rule);
             return nlohmann::json::object();
         }},
        {"clear_failures",
         [](const nlohmann::json&)
         {
             clear_failures();
             return nlohmann::json::object();
         }},
        {"hold_call",
         [](const nlohmann::json& r)
         {
             HoldRule rule;
             rule.function = text(r, "function");
             rule.board = optional_number(r, "board");
             // The duration is required and counted in whole milliseconds. Its 32-bit range
             // reaches 4294967295 ms, a little under 50 days.
             rule.duration = std::chrono::milliseconds(number(r, "duration_ms"));
             hold_call(rule);
             return nlohmann::json::object();
         }},
        {"release_held_calls",
         [](const nlohmann::json&)
         {
             release_held_calls();
             return nlohmann::json::object();
         }},
        {"held_calls",
         [](const nlohmann::json&)
         {
             nlohmann::json list = nlohmann::json::array();
             for (const HeldCall& call : held_calls())
             {
                 // A default-constructed JSON value is null, so a held call without a board is
                 // reported with "board": null, the same as in record_json().
                 list.push_back({{"function", call.function},
                                 {"board", call.board ? nlohmann::json(*call.board) : nlohmann::json()}});
             }
             return nlohmann::json{{"calls", list}};
         }},
        {"record_calls",
         [](const nlohmann::json& r)
         {
             // A bare request turns recording on; turning it off needs an explicit "on": false.
             // The log limit is touched only when "limit" is given, whichever way "on" is set.
             record_calls(flag(r, "on", true));
             if (const auto limit = optional_number(r, "limit"))
             {
                 set_call_log_limit(*limit);
             }
             return nlohmann::json::object();
         }},
        {"call_log",
         [](const nlohmann::json& r)
         {
             // The empty string stands for "no function filter", so sending "function": "" has the
             // same effect as leaving it out. A null is refused by text().
             const std::string function = r.contains("function") ? text(r, "function") : std::string();
             const auto board = optional_number(r, "board");
             nlohmann::json list = nlohmann::json::array();
             // The function filter is applied by the call_log() overload and the board filter in
             // the loop, so the two can be combined.
             for (const auto& rec : function.empty() ? call_log() : call_log(function))
             {
                 // Comparing optionals means a record without a board never equals a given board.
                 // Such records appear only when the request has no board filter.
                 if (!board || rec.board == board)
                 {
                     list.push_back(record_json(rec));
                 }
             }
             // The clear comes after the list is built, otherwise the reply would be empty. It
             // takes no filter, so it is not limited to the records that were returned.
             if (flag(r, "clear", false))
             {
                 clear_call_log();
             }
             return nlohmann::json{{"calls", list}};
         }},
        {"clear_call_log",
         [](const nlohmann::json&)
         {
             clear_call_log();
             return nlohmann::json::object();
         }},
        {"nmos_commands",
         [](const nlohmann::json& r)
         {
             const auto board = number(r, "board");
             nlohmann::json list = nlohmann::json::array();
             // The commands are copied into the reply before the optional clear below. That clear
             // is given the board, so it concerns this board and not the others.
             for (const auto& c : nmos_commands(board))
             {
                 list.push_back({{"command", c.command}, {"request", c.request}});
             }
             if (flag(r, "clear", false))
             {
                 clear_nmos_commands(board);
             }
             return nlohmann::json{{"commands", list}};
         }},
        {"clear_nmos_commands",
         [](const nlohmann::json& r)
         {
             clear_nmos_commands(number(r, "board"));
             return nlohmann::json::object();
         }},
        {"refuse_nmos_command",
         [](const nlohmann::json& r)
         {
             // The default differs from inject_failure: a refused command reports
             // TLX_ERR_NMOS_COMMAND_REFUSED unless the request names another status.
             const auto status =
                 r.contains("status")
                     ? reading_from_json(nlohmann::json{{"status", r.at("status")}}, "status").status
                     : TLX_ERR_NMOS_COMMAND_REFUSED;
             // "command" is read as a plain number, in decimal or as 0x text. There is no lookup
             // of command names as there is for property names.
             refuse_nmos_command(number(r, "board"), number(r, "command"), status);
             return nlohmann::json::object();
         }},
        {"accept_nmos_command",
         [](const nlohmann::json& r)
         {
             accept_nmos_command(number(r, "board"), number(r, "command"));
             return nlohmann::json::object();
         }},
        {"nmos_resources",
         [](const nlohmann::json& r)
         {
             auto held = nmos_resources(number(r, "board"));
             if (flag(r, "versions", false))
             {
                 // The versions are merged into the same reply object under their own key, and
                 // only on request, so the default reply carries the resources alone.
                 held["versions"] = nmos_versions(number(r, "board"));
             }
             return held;
         }},
        {"empty_nmos_node",
         [](const nlohmann::json& r)
         {
             empty_nmos_node(number(r, "board"));
             return nlohmann::json::object();
         }},
        {"push_event",
         [](const nlohmann::json& r)
         {
             const auto board = number(r, "board");
             // The event is parsed before push_event() is entered, so a parse that throws queues
             // nothing. The count in the reply comes from a separate call made after the push.
             push_event(board, event_from_json(member(r, "event")));
             return nlohmann::json{{"pending_events", pending_events(board)}};
         }},
        {"pending_events",
         [](const nlohmann::json& r) {
             return nlohmann::json{{"pending_events", pending_events(number(r, "board"))}};
         }},
    };
    return *table;
}

// The one shape of a failed reply: "ok" is false and "error" holds the text. Handlers do not call
// it; they throw, and handle_request() turns the message into this form.
nlohmann::json error_reply(const std::string& message)
{
    return nlohmann::json{{"ok", false}, {"error", message}};
}

} // namespace

// Answers one parsed request. Exceptions derived from std::exception, whether thrown by the field
// helpers or by the JSON library, become error replies here, so callers see such failures as data
// and not as exceptions.
nlohmann::json handle_request(const nlohmann::json& request)
{
    try
    {
        if (!request.is_object())
        {
            return error_reply("a request is one JSON object, got " + request.dump());
        }
        // The type is tested along with the presence because get<std::string>() on a number would
        // throw the JSON library's message, which says less about what a request needs.
        if (!request.contains("op") || !request.at("op").is_string())
        {
            return error_reply("a request needs \"op\", the name of an operation");
        }
        const auto op = request.at("op").get<std::string>();
        const auto& table = handlers();
        auto it = table.find(op);
        if (it == table.end())
        {
            std::string known;
            for (const auto& [name, handler] : table)
            {
                // The map iterates in name order, so the list is alphabetical. The separator is
                // empty for the first name only, giving "accept_nmos_command, board_status, ..."
                // without a leading comma.
                known += (known.empty() ? "" : ", ") + name;
            }
            return error_reply("unknown op \"" + op + "\" (known: " + known + ")");
        }
        auto reply = it->second(request);
        // Set after the handler has returned, so it means the operation finished without throwing.
        // It would also replace an "ok" key that the handler had put there.
        reply["ok"] = true;
        return reply;
    }
    catch (const std::exception& e)
    {
        return error_reply(e.what());
    }
}

std::string handle_request_line(const std::string& line)
{
    // The last argument turns parse exceptions off: malformed text gives a discarded value
    // instead, which is tested next. This matters because handle_request()'s try block does not
    // cover this call.
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded())
    {
        return error_reply("the request is not valid JSON")
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // An indent of -1 keeps the reply on one line, and line breaks inside strings are escaped, so
    // the socket can use a newline as the end of a reply. The replace handler turns invalid UTF-8
    // into U+FFFD; the default handler would throw, outside the try block above.
    return handle_request(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace tessaline::sim
