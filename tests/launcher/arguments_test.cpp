#include "launcher/arguments.h"

#include "core/command_line.h"
#include "win/wide.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Arguments, ReadTheProcessCommandLine) {
    const std::u16string commandLine = win::FromWide(::GetCommandLineW());
    EXPECT_EQ(launcher::ArgumentCount(), core::ArgumentCount(commandLine));
    EXPECT_EQ(launcher::Argument(1), core::Argument(commandLine, 1));
}

} // namespace
