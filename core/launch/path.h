// Questions about Windows paths, answered once for the whole program. The separators are '\'
// and '/' between folders (the file functions take both) and ':' after a drive letter
// (kPathSeparators). The launcher's own folder rule for its companion, '\' or ':' only, is the
// launcher's (core/launch/companion_command.h).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace core {

inline constexpr std::u16string_view kPathSeparators = u"\\/:";

// The file name of `path` with its extension: what follows its last separator.
std::u16string_view FileNameOf(std::u16string_view path) noexcept;

// The folder of `path`: everything up to and including its last separator; empty when it has
// none.
std::u16string_view FolderOf(std::u16string_view path) noexcept;

// The file functions take paths of MAX_PATH (260) characters or more only in the extended-length
// form. Rewrites the zero-terminated path of `length` characters in `buffer` in place into that
// form ("\\?\X:\..." for a drive path, "\\?\UNC\server\..." for a share) when it is that long
// and the longer form fits; returns the path's length afterwards. Shorter paths (below them the
// prefix would only switch off the system's clean-up of '/' and "." parts), paths of any other
// form and paths already in that form stay as they are. Allocates nothing.
std::size_t ExtendLongPath(std::span<char16_t> buffer, std::size_t length) noexcept;

} // namespace core
