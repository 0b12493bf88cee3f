// libFuzzer target over the kit's SDP readers, built and run by `make fuzz` (and briefly by
// `make test`) on the seeds in fuzz/corpus/sdp/ with the dictionary fuzz/sdp.dict.
//
// Beyond "no crash, no sanitizer report", it checks what the readers promise: malformed text fails
// only with sdp::sdp_parse_error; whatever the parser accepts, the writer renders and the parser
// reads back to the same document; the parameter, raw-video and transport-file readers fail only
// with nmos::sdp_processing_error on a parsed document. Any other exception escapes and is
// reported by libFuzzer as a crash.

#include "nmos/rtp_transport_file.h"
#include "nmos/sdp.h"
#include "nmos/sdp_parameters.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

utility::string_t k(const char* text)
{
    return utility::conversions::to_string_t(std::string(text));
}

nmos::resource connection_receiver(std::size_t legs)
{
    web::json::value constraints = web::json::value::array();
    for (std::size_t i = 0; i < legs; ++i)
    {
        constraints[i] = web::json::value::object();
    }
    web::json::value data = web::json::value::object();
    data[k("constraints")] = constraints;
    return nmos::resource(nmos::is05_versions::v1_1, nmos::types::receiver, data, k("receiver"));
}

[[noreturn]] void broken(const char* what, const std::string& text)
{
    std::fprintf(stderr, "%s\n--- text ---\n%s\n", what, text.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    web::json::value description;
    try
    {
        description = sdp::parse_session_description(text);
    }
    catch (const sdp::sdp_parse_error&)
    {
    }

    if (!description.is_null())
    {
        const auto rendered = sdp::make_session_description(description);
        if (sdp::parse_session_description(rendered) != description)
        {
            broken("the rendered text does not read back to the same document", text);
        }
        if (sdp::make_session_description(sdp::parse_session_description(rendered)) != rendered)
        {
            broken("rendering is not stable", text);
        }

        try
        {
            const auto params = nmos::get_sdp_parameters(description);
            try
            {
                nmos::get_video_raw_parameters(params);
            }
            catch (const nmos::sdp_processing_error&)
            {
            }
        }
        catch (const nmos::sdp_processing_error&)
        {
        }

        for (std::size_t legs = 0; legs <= 2; ++legs)
        {
            try
            {
                const auto transport_params = nmos::get_rtp_receiver_transport_params(description, legs);
                if (legs != 0 && transport_params.size() != legs)
                {
                    broken("transport_params do not have the receiver's legs", text);
                }
            }
            catch (const nmos::sdp_processing_error&)
            {
            }
        }
    }

    static slog::nil_gate gate;
    static const nmos::resource receiver(nmos::is04_versions::v1_3, nmos::types::receiver,
                                         web::json::value::object(), k("receiver"));
    static const auto dual = connection_receiver(2);
    try
    {
        nmos::parse_rtp_transport_file(receiver, dual, k("application/sdp"),
                                       utility::conversions::to_string_t(text), gate);
    }
    catch (const sdp::sdp_parse_error&)
    {
    }
    catch (const nmos::sdp_processing_error&)
    {
    }
    return 0;
}
