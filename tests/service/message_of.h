#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quorvane::halvistra::test_support
{

// The text of the exception of the given type that call throws; a test failure when it throws
// none of that type.
template <typename Exception, typename Call>
std::string message_of(Call&& call)
{
    try
    {
        call();
    }
    catch (const Exception& e)
    {
        return e.what();
    }
    ADD_FAILURE() << "no exception of the expected type";
    return {};
}

} // namespace quorvane::halvistra::test_support
