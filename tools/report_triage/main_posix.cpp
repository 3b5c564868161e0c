#include "tools/report_triage/report_triage_tool.h"

#include <iostream>

int main(int argc, char** argv) {
    return tools::RunReportTriage({argv + 1, argv + argc}, std::cout, std::cerr);
}
