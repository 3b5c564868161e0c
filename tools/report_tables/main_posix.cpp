/*
 * Hands the arguments after the program name to RunReportTables and returns its exit code.
 */
#include "tools/report_tables/report_tables_tool.h"

#include <iostream>

int main(int argc, char** argv) {
    return tools::RunReportTables({argv + 1, argv + argc}, std::cout, std::cerr);
}
