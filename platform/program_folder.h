#pragma once

#include <string>
#include <string_view>

namespace qv {

// The folder part of a path: everything up to and including its last "/".
// A path without "/" gives an empty text.
std::string FolderOf(std::string_view path);

// The folder of the running program's own executable (from /proc/self/exe),
// ending in "/". Empty when the link cannot be read.
std::string ProgramFolder();

// The process's current working directory, without a trailing "/" (except
// for "/" itself). Empty when it cannot be read.
std::string CurrentDirectory();

}  // namespace qv
