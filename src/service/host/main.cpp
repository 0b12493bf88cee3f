// Process entry. Until the service host lands, the executable answers "--version" only.
#include <cstring>
#include <iostream>

#include "halvistra_version.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--version") == 0)
        {
            std::cout << HALVISTRA_VERSION_TEXT << std::endl;
            return 0;
        }
    }
    return 0;
}
