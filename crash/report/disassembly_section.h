// The "disassembling" section: the failing function's code around the failure address.
#pragma once

#include "core/text_writer.h"
#include "win/windows_api.h"

namespace crash {

// Writes the code around `address`: the whole function when the executable's symbols give its
// extent (and `withSymbols` is set), else from the farthest start within a bound before the
// address whose instructions run into it. Allocates nothing but what reading the symbols does.
void WriteDisassemblySection(core::TextWriter& out, DWORD address, bool withSymbols);

} // namespace crash
