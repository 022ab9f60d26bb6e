// Storage of the run and the data input: the records of the data file become
// the packed data array xy (design matrix column by column, then response).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "console.hpp"
#include "datafile.hpp"
#include "dialogue_internal.hpp"

namespace dialogue {

using datafile::quoted;

void DataFile::open(const std::string& name) {
  name_ = name;
  if (const skewreg::Problem p = datafile::open(name, stream_)) console::error_report(p.message);
  reader_ = std::make_unique<console::LineReader>(stream_, name);
}

void DataFile::close() {
  reader_.reset();
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
}

void DataFile::fail(std::string_view message) {
  close();
  console::error_report(message);
}

// The sizes follow from the answers; the arrays sized by the number of
// parameters are created here with their initial contents. Those sized by the
// number of records wait until the file has shown the records, and so do
// those that grow with the square of the number of parameters (xᵀx and the
// packed triangle, created with the starting values), so a mistyped count
// cannot claim storage the data never needed. The packed triangle's length
// is handed to the inversion as a 32-bit order, which bounds the number of
// covariates a run can hold.
void create_storage(RunData& d) {
  const std::int64_t npar = static_cast<std::int64_t>(d.p0) + 3;
  const std::int64_t ntri = npar * (npar + 1) / 2;
  if (ntri > std::numeric_limits<std::int32_t>::max()) {
    console::error_report("Cannot obtain storage for a model with " + std::to_string(d.p0) +
                          " covariates");
  }
  d.p = d.p0 + 1;
  d.npar = d.p + 2;
  d.inputs = {d.n, d.p, d.trace};
  try {
    const auto np = static_cast<std::size_t>(d.npar);
    d.param.assign(np, 0.0);
    d.step.assign(np, 0.0);
    d.se.assign(np, 0.0);
    d.vect1.assign(np, 0.0);
    d.b.assign(np, 0);
    d.iv.assign(static_cast<std::size_t>(LIV), 0);
    d.v.assign(static_cast<std::size_t>(LV), 0.0);
  } catch (const std::bad_alloc&) {
    console::error_report("Cannot obtain storage for a model with " + std::to_string(d.p0) +
                          " covariates");
  } catch (const std::length_error&) {
    console::error_report("Cannot obtain storage for a model with " + std::to_string(d.p0) +
                          " covariates");
  }
  for (std::int32_t k = 1; k <= d.npar; ++k) {
    d.step[k - 1] = 1.0;
    d.param[k - 1] = 0.0;
    d.b[k - 1] = k;
  }
}

namespace {

// The bytes some editors put at the start of a UTF-8 text file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Record storage of the growing layout comes in chunks of about this many
// values (1 MiB), so it grows with what the file has shown and is never
// copied while it grows.
constexpr std::size_t CHUNK_VALUES = std::size_t{1} << 17;

// True when a file of `size` bytes (-1: not a regular file) can hold
// `values` values: each takes at least one character, and one separator
// stands between two of them.
bool file_can_hold(std::int64_t size, std::uint64_t values) {
  return size >= 0 && values <= (static_cast<std::uint64_t>(size) + 1) / 2;
}

// Ends the run with the report of a failed read of record `i` of `n`, which
// names the record and the file.
[[noreturn]] void fail_record(DataFile& file, std::int32_t i, std::int32_t n,
                              const console::ReadOutcome& r) {
  const auto where = [&] {
    return "record " + std::to_string(i) + " of data file " + quoted(file.name());
  };
  switch (r.status) {
    case console::ReadStatus::ok:
      break;
    case console::ReadStatus::end_of_input:
      file.fail("Data file " + quoted(file.name()) + " ends before record " + std::to_string(i) +
                " is complete (" + std::to_string(n) + " records expected)");
    case console::ReadStatus::out_of_range:
      file.fail("Number out of range in " + where() + ": " + r.detail);
    case console::ReadStatus::io_error:
      file.fail("Cannot read " + where() + ": " + r.detail);
    case console::ReadStatus::no_storage:
      file.fail("Cannot obtain storage to read " + where());
    default:
      file.fail("Invalid value in " + where() + ": " + r.detail);
  }
  file.fail("Record " + std::to_string(i) + " of data file " + quoted(file.name()) +
            " leaves a value unset (null value or slash)");
}

// Record `i` of `n`: one list-directed read into `items`; a failure ends the
// run.
inline void read_record(DataFile& file, std::int32_t i, std::int32_t n,
                        std::span<const console::InputItem> items) {
  const console::ReadOutcome r = console::read_list(file.reader(), items);
  if (r.status != console::ReadStatus::ok || !r.all_assigned) fail_record(file, i, n, r);
}

}  // namespace

std::int64_t DataFile::regular_size() const { return datafile::regular_size(stream_); }

// Each record is one list-directed read of the p0 covariates and the
// response; it starts on a new line and may run over several. xy holds the
// only copy of the data: when the file is large enough to hold the n records,
// xy is created at once and each value is read straight into its place
// (column k+1 of the design matrix, or the response, of record i). Otherwise
// the records go into storage that grows chunk by chunk as the file shows
// them, and are laid out in xy once all have been read; a count far beyond
// what the file holds thus ends with the report that the file ends too early,
// not with a request for storage the data never needed.
void read_data(RunData& d, DataFile& file) {
  if (console::peek(file.reader(), kByteOrderMark.size()) == kByteOrderMark) {
    file.fail("Data file " + quoted(file.name()) +
              " starts with a UTF-8 byte-order mark (bytes EF BB BF), which is not part of a "
              "value; save it without the mark");
  }
  const std::size_t per = static_cast<std::size_t>(d.p0) + 1;
  const auto n = static_cast<std::size_t>(d.n);
  const auto p = static_cast<std::size_t>(d.p);
  std::int32_t done = 0;  // records read completely
  try {
    std::vector<console::InputItem> items(per);

    if (file_can_hold(file.regular_size(), static_cast<std::uint64_t>(n) * per)) {
      // Sized from the file's length, but not written ahead: the pages of
      // storage are touched only as the records fill them.
      d.xy.resize(n * (p + 1));
      double* const xy = d.xy.data();
      for (std::int32_t i = 1; i <= d.n; ++i) {
        const auto row = static_cast<std::size_t>(i) - 1;
        xy[row] = 1.0;
        for (std::size_t k = 0; k < per; ++k) items[k] = xy + (k + 1) * n + row;
        read_record(file, i, d.n, items);
        done = i;
      }
      file.close();
    } else {
      const std::size_t chunk_records = std::max<std::size_t>(1, CHUNK_VALUES / per);
      std::vector<Values> chunks;
      for (std::int32_t i = 1; i <= d.n; ++i) {
        const auto row = static_cast<std::size_t>(i) - 1;
        const std::size_t slot = row % chunk_records;
        if (slot == 0) chunks.emplace_back(std::min(chunk_records, n - row) * per);
        double* const record = chunks.back().data() + slot * per;
        for (std::size_t k = 0; k < per; ++k) items[k] = record + k;
        read_record(file, i, d.n, items);
        done = i;
      }
      file.close();

      // Chunk by chunk into the columns of xy, each chunk released once laid out.
      d.xy.resize(n * (p + 1));
      double* const xy = d.xy.data();
      std::size_t row = 0;
      for (Values& chunk : chunks) {
        for (std::size_t r = 0; r * per < chunk.size(); ++r, ++row) {
          xy[row] = 1.0;
          for (std::size_t k = 0; k < per; ++k) xy[(k + 1) * n + row] = chunk[r * per + k];
        }
        Values().swap(chunk);
      }
    }
  } catch (const std::bad_alloc&) {
    file.fail("Cannot obtain storage for the data of file " + quoted(file.name()) + " (" +
              std::to_string(done) + " records read)");
  } catch (const std::length_error&) {
    file.fail("Cannot obtain storage for the data of file " + quoted(file.name()) + " (" +
              std::to_string(done) + " records read)");
  }
}

}  // namespace dialogue
