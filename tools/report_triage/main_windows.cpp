// Wide arguments, so that any file name reaches the tool intact.
#include "tools/report_triage/report_triage_tool.h"

#include <iostream>

int wmain(int argc, wchar_t** argv) {
    return tools::RunReportTriage({argv + 1, argv + argc}, std::cout, std::cerr);
}
