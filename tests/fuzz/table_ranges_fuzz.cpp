// The table reader's parallel path, on a file that changes between its
// passes: the bytes after the first three are a file read in ranges on the
// threads the first byte chooses; as its records' pass begins, the file is
// cut, grown, or has bytes turned into line ends or other bytes, where and
// how the second and third bytes choose, with its time of change kept or
// moved; reads may come back short.
//
// Besides crashes and sanitizer findings: an unchanged file must give what
// one thread gives (the same message or the same design, bit for bit); a
// changed one may end with any message, but a design it gives holds no more
// records than the longer of the two files has lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "skewreg/table.hpp"
#include "table_internal.hpp"
#include "table_support.hpp"

namespace {

using skewreg::table::FileAt;
using skewreg::table::FileVersion;

// A file in memory that becomes `after` when the records' pass begins.
class ChangingFile final : public FileAt {
 public:
  ChangingFile(std::string before, std::string after, bool moved, std::size_t most_per_read)
      : now_(std::move(before)), after_(std::move(after)), moved_(moved), most_(most_per_read) {}
  std::ptrdiff_t read_at(char* to, std::size_t size, std::size_t at) override {
    if (at >= now_.size()) return 0;
    const std::size_t n = std::min({size, now_.size() - at, most_});
    std::memcpy(to, now_.data() + at, n);
    return static_cast<std::ptrdiff_t>(n);
  }
  bool version(FileVersion& v) override {
    v = {now_.size(), generation_, 0};
    return true;
  }
  void records_pass() override {
    now_ = after_;
    if (moved_) ++generation_;
  }
  // The bytes from `at` on, read in order (the reader's first bytes).
  std::ptrdiff_t read_on(char* to, std::size_t size) {
    const std::ptrdiff_t n = read_at(to, size, next_);
    if (n > 0) next_ += static_cast<std::size_t>(n);
    return n;
  }

 private:
  std::string now_;
  std::string after_;
  bool moved_;
  std::size_t most_;
  std::int64_t generation_ = 0;
  std::size_t next_ = 0;
};

class InOrder final : public skewreg::table::ByteSource {
 public:
  explicit InOrder(ChangingFile& f) : f_(f) {}
  std::ptrdiff_t read(char* to, std::size_t size, std::string&) override {
    return f_.read_on(to, size);
  }

 private:
  ChangingFile& f_;
};

std::size_t lines_of(std::string_view t) {
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t how = data[1];
  const std::uint8_t where = data[2];
  const std::string before(reinterpret_cast<const char*>(data + 3), size - 3);

  skewreg::TableOptions o;
  o.threads = 2 + mode % 8;
  o.missing = (mode & 0x08) != 0 ? skewreg::MissingPolicy::drop : skewreg::MissingPolicy::error;
  if ((mode & 0x10) != 0) o.covariates = 0;
  const bool moved = (mode & 0x20) != 0;
  const std::size_t most_per_read = (mode & 0x40) != 0 ? 1 + where % 7 : SIZE_MAX;

  // The file as the records' pass finds it.
  std::string after = before;
  const std::size_t at = before.empty() ? 0 : (where * before.size()) / 256;
  switch (how % 6) {
    case 0:  // unchanged
      break;
    case 1:  // cut
      after.resize(at);
      break;
    case 2:  // grown
      after += before.substr(at);
      break;
    case 3:  // a byte turned into a line end
      if (at < after.size()) after[at] = '\n';
      break;
    case 4:  // line ends turned into digits, from `at` on
      std::replace(after.begin() + static_cast<std::ptrdiff_t>(at), after.end(), '\n', '7');
      break;
    default:  // digits turned into line ends, from `at` on
      std::replace(after.begin() + static_cast<std::ptrdiff_t>(at), after.end(), '7', '\n');
      break;
  }
  // A time of change moved is a change, even to the same bytes.
  const bool changed = after != before || moved;

  ChangingFile file(before, after, moved, most_per_read);
  InOrder first(file);
  skewreg::table::FileRanges ranges;
  ranges.file = &file;
  ranges.bytes = before.size();
  ranges.min_lines = 1;
  ranges.version = {before.size(), 0, 0};
  // The reader's buffer no larger than either file needs (as for text in
  // memory), which keeps each run short.
  skewreg::table::LineCount sized;
  sized.fixed_bytes = std::max(before.size(), after.size());
  skewreg::Design many;
  const skewreg::Problem p_many = skewreg::table::read_design_from(
      first, "fuzz", o, many, skewreg::table::READ_BLOCK, sized, &ranges);
  if (p_many && p_many.message.find('\n') != std::string::npos) std::abort();

  if (!changed) {
    skewreg::TableOptions one_thread = o;
    one_thread.threads = 1;
    fuzz::TextSource src(before);
    skewreg::Design one;
    const skewreg::Problem p_one = skewreg::table::read_design_from(
        src, "fuzz", one_thread, one, skewreg::table::READ_BLOCK, sized);
    if (p_one.status != p_many.status || p_one.message != p_many.message) std::abort();
    if (!p_one && !fuzz::same_design(one, many)) std::abort();
    return 0;
  }
  if (!p_many && static_cast<std::size_t>(many.records + many.records_dropped) >
                     std::max(lines_of(before), lines_of(after))) {
    std::abort();
  }
  return 0;
}
