#include "internal.hpp"
namespace console {
ReadOutcome read_list(LineReader&, std::span<const InputItem>) { return {}; }
}
