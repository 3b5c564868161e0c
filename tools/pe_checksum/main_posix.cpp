/*
 * Hands the arguments after the program name to tools::RunPeChecksum and returns its exit code.
 */
#include "tools/pe_checksum/pe_checksum_tool.h"

#include <iostream>

int main(int argc, char** argv) {
    return tools::RunPeChecksum({argv + 1, argv + argc}, std::cout, std::cerr);
}
