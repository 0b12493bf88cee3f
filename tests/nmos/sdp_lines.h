#pragma once

// The lines of an SDP text for comparing against an expected list: a last line that lacks its CRLF
// is marked, so that a missing line end shows up in the comparison.

#include <string>
#include <vector>

namespace sdp_test
{

inline std::vector<std::string> split(const std::string& sdp)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < sdp.size())
    {
        const auto end = sdp.find("\r\n", pos);
        if (end == std::string::npos)
        {
            lines.push_back(sdp.substr(pos) + " <no CRLF>");
            break;
        }
        lines.push_back(sdp.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

} // namespace sdp_test
