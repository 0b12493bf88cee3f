/*
 * Bundles a list of named documents into one JSON manifest, has the script check them all in a
 * single process run, and turns its exit status and printed text into a gtest result. Callers fill
 * a Case for each document, with is04 or is05 completing the schema path, and pass the list to
 * validate. The manifest travels through a temporary file whose path goes on the command line, so
 * it must be fully written before the script starts and can be removed once the pipe is closed.
 */
#pragma once

// Test helper: validates JSON documents against the official NMOS schemas (HALVISTRA_NMOS_SCHEMAS_DIR)
// by running tests/nmos/schema_check.py with the system's python3 and its jsonschema package.

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#define HALVISTRA_POPEN _popen
#define HALVISTRA_PCLOSE _pclose
#else
#include <sys/wait.h>
#define HALVISTRA_POPEN popen
#define HALVISTRA_PCLOSE pclose
#endif

namespace schema_check
{

struct Case
{
    std::string name;
    // Path under the schemas folder, e.g. "is-04/APIs/schemas/sender.json".
    std::string schema;
    web::json::value document;
};

inline std::string is04(const std::string& file)
{
    return "is-04/APIs/schemas/" + file;
}

inline std::string is05(const std::string& file)
{
    return "is-05/APIs/schemas/" + file;
}

// An empty list still starts the script, with an empty array as its manifest.
inline ::testing::AssertionResult validate(const std::vector<Case>& cases)
{
    web::json::value manifest = web::json::value::array();
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        web::json::value entry = web::json::value::object();
        entry[utility::conversions::to_string_t("name")] =
            web::json::value::string(utility::conversions::to_string_t(cases[i].name));
        entry[utility::conversions::to_string_t("schema")] =
            web::json::value::string(utility::conversions::to_string_t(cases[i].schema));
        entry[utility::conversions::to_string_t("document")] = cases[i].document;
        // Assigning at an index equal to the current size makes the cpprest array grow by one, so
        // i has to rise without gaps.
        manifest[i] = entry;
    }

    // Two random numbers in the name keep test processes that run at the same time from sharing a
    // manifest.
    std::random_device random;
    const auto path =
        std::filesystem::temp_directory_path() /
        ("halvistra-schema-check-" + std::to_string(random()) + std::to_string(random()) + ".json");
    {
        // The inner scope closes the stream, which flushes it; without that the script could read
        // a truncated manifest. Binary mode keeps the bytes as serialized.
        std::ofstream file(path, std::ios::binary);
        file << utility::conversions::to_utf8string(manifest.serialize());
    }

    // The quotes keep paths with spaces as single arguments, and 2>&1 brings error output into the
    // same pipe, so a Python traceback ends up in the failure message.
    const std::string command = std::string("/usr/bin/python3 \"") + HALVISTRA_SOURCE_DIR +
                                "/tests/nmos/schema_check.py\" \"" + HALVISTRA_NMOS_SCHEMAS_DIR + "\" \"" +
                                path.string() + "\" 2>&1";
    std::string output;
    // Stays -1 when the pipe can't be opened, so a check that did not run is reported as a
    // failure.
    int status = -1;
    if (FILE* pipe = HALVISTRA_POPEN(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t read = 0;
        // Reads until end of file before closing, so the whole output is kept even when it is
        // longer than the buffer.
        while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        {
            output.append(buffer, read);
        }
        // On POSIX this is a wait status and not the plain exit code: an exit code of 1 shows up
        // as 256 in the message. Zero means a normal exit with code 0 in either form.
        status = HALVISTRA_PCLOSE(pipe);
    }
    std::error_code ignored;
    // The error_code overload doesn't throw, so a failed removal can't hide the result of the
    // check.
    std::filesystem::remove(path, ignored);

    if (status == 0)
    {
        return ::testing::AssertionSuccess() << output;
    }
    return ::testing::AssertionFailure() << "schema check failed (status " << status << "):\n" << output;
}

} // namespace schema_check
