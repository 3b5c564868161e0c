// Wide arguments, so that any file name reaches the tool intact.
#include "tools/report_tables/report_tables_tool.h"

#include <iostream>

int wmain(int argc, wchar_t** argv) {
    return tools::RunReportTables({argv + 1, argv + argc}, std::cout, std::cerr);
}
