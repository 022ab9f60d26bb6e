// What the dialogue and the batch command share in reading a data file:
// opening it with its refusals said plainly, the quoting of names and values
// in messages, and the size of a regular file to size storage from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "console.hpp"
#include "skewreg/status.hpp"

namespace datafile {

// Most bytes of a file name a message shows (then "...").
inline constexpr std::size_t kShownNameBytes = console::kShownNameBytes;

// The name `s` in double quotes, for messages: cut to its first
// kShownNameBytes bytes and "..." when longer (with CutAt::character, on a
// UTF-8 character boundary), control bytes shown as \xhh
// (console::shown_cut). The file opened is still the whole name.
std::string quoted(std::string_view s, console::CutAt at = console::CutAt::byte);

// Opens the data file `name` for reading into `stream`. On failure `stream`
// is null and the problem (Status::input_error) says what failed and names
// the file: an empty name, a name holding a NUL byte, a directory, the
// system's refusal.
skewreg::Problem open(const std::string& name, std::FILE*& stream);

// The size in bytes of `stream` when it is a regular file, else -1.
std::int64_t regular_size(std::FILE* stream);

}  // namespace datafile
