// libFuzzer target for the configuration reader: any input must end in a Configuration or in one
// of the documented failures (the reader's two runtime errors, or the JSON library's type and
// iterator errors). Anything else aborts, so the fuzzer records the input.
//
// Built and run by `make fuzz` (and briefly by `make test`) from fuzz/CMakeLists.txt, on the seeds
// in fuzz/corpus/config_reader/ with the dictionary fuzz/config_reader.dict.
#include "service/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    try
    {
        quorvane::halvistra::read_configuration(input);
    }
    catch (const nlohmann::json::type_error&)
    {
    }
    catch (const nlohmann::json::invalid_iterator&)
    {
    }
    catch (const std::runtime_error& e)
    {
        const std::string message = e.what();
        if (message.rfind("Failed to parse configuration file: ", 0) != 0 &&
            message.rfind("Configuration validation failed: ", 0) != 0)
        {
            std::fprintf(stderr, "undocumented runtime_error: %s\n", e.what());
            std::abort();
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "undocumented exception: %s\n", e.what());
        std::abort();
    }
    return 0;
}
