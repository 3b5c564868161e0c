// Wide arguments, so that any file name reaches the tool intact.
#include "tools/pe_checksum/pe_checksum_tool.h"

#include <iostream>

int wmain(int argc, wchar_t** argv) {
    return tools::RunPeChecksum({argv + 1, argv + argc}, std::cout, std::cerr);
}
