// Shared by the fuzz targets: the input bytes as a stream with a descriptor,
// so the line reader takes them exactly as it takes the console or a data
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace fuzz {

// A read-only stream over a copy of `data`, backed by an in-memory file
// with a descriptor; null when the system refuses one. Close with fclose.
std::FILE* stream_over(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
