// The dialogue's stages and the data of one run, shared by the dialogue's
// source files and its tests. Not part of the room's interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console.hpp"
#include "fit_internal.hpp"
#include "huge_pages.hpp"

namespace dialogue {

// Sizes of the minimizer's control arrays IV and V. The dialogue's V holds
// the storage of at most four parameters (the constant and one covariate);
// larger models end at once with the minimizer's code 16.
inline constexpr std::int32_t LIV = 60;
inline constexpr std::int32_t LV = 150;

// An allocator that leaves the doubles it makes room for unwritten: storage
// sized ahead of the data (from a file's length) is touched only as values
// fill it, so it costs no memory until then. Large storage is advised for
// huge pages, which are faulted in only where values are written.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  T* allocate(std::size_t count) {
    T* const data = std::allocator<T>::allocate(count);
    huge_pages::advise(data, count * sizeof(T));
    return data;
  }
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT: as std::allocator
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Doubles in a vector whose resize() leaves new elements unwritten; it takes
// the values of a std::vector<double> too.
class Values : public std::vector<double, UninitializedAllocator<double>> {
 public:
  using Base = std::vector<double, UninitializedAllocator<double>>;
  using Base::Base;
  Values() = default;
  Values(const std::vector<double>& v) : Base(v.begin(), v.end()) {}  // NOLINT: a plain copy
  Values& operator=(const std::vector<double>& v) {
    assign(v.begin(), v.end());
    return *this;
  }
};

// Everything a run owns, created once and kept until the program ends.
// Arrays are stored 0-based; the accessors and comments use 1-based indices.
struct RunData {
  // Answers and the sizes derived from them.
  std::int32_t n = 0;                    // records (observations)
  std::int32_t p0 = 0;                   // covariates, the constant term not counted
  std::int32_t p = 0;                    // columns of the design matrix, p0 + 1
  std::int32_t npar = 0;                 // length of the parameter vector, p + 2
  std::int32_t trace = 0;                // the trace answer as typed
  std::string datafile;                  // the data file name as read
  std::array<std::int32_t, 3> inputs{};  // (n, p, trace answer) for the callbacks

  // The design matrix column by column (column 1 all 1.0), then the response:
  // n·(p+1) values. The design matrix x (n × p) and the response y (n) are
  // its two parts, read through x() and y(), so the data are held once.
  // Its storage is sized before the records are read and written only as
  // they arrive.
  Values xy;

  std::vector<double> param;    // beta(1:p), sigma, gamma1
  std::vector<double> step;     // scale vector, 1.0 throughout
  std::vector<double> se;       // standard errors
  std::vector<double> vect1;    // gradient at the solution
  std::vector<double> vect2;    // packed lower triangle for the inversions
  std::vector<std::int32_t> b;  // index list 1..npar for subinv
  std::int32_t nf = 0;
  std::int32_t nullty = 0;
  std::int32_t ifault = 0;
  double det = 0.0;
  double dev = 0.0;
  double ufparm = 0.0;
  std::vector<std::int32_t> iv;  // LIV integers
  std::vector<double> v;         // LV reals

  // x(i, j), 1 <= i <= n, 1 <= j <= p.
  double x(std::size_t i, std::size_t j) const {
    return xy[(j - 1) * static_cast<std::size_t>(n) + (i - 1)];
  }
  // y(i), 1 <= i <= n.
  double y(std::size_t i) const {
    return xy[static_cast<std::size_t>(p) * static_cast<std::size_t>(n) + (i - 1)];
  }
};

// The data file, open from the dialogue to the end of data input.
class DataFile {
 public:
  DataFile() = default;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile() { close(); }

  // Opens `name` for reading; on failure reports it (the program ends).
  void open(const std::string& name);
  console::LineReader& reader() { return *reader_; }
  const std::string& name() const { return name_; }
  // The size in bytes of the open file when it is a regular file, else -1.
  std::int64_t regular_size() const;
  void close();
  // Closes the file and ends the program with an error report.
  [[noreturn]] void fail(std::string_view message);

 private:
  std::FILE* stream_ = nullptr;
  std::unique_ptr<console::LineReader> reader_;
  std::string name_;
};

// The home-page address shown in the banner: SKEWREG_HOME_PAGE from the
// environment when set, else the address the program was built with.
std::string home_page();

// Stage 1: the three banner lines and two empty lines.
void write_banner();

// Writes `message` as a prompt that leaves the cursor after it, then reads
// one integer answer into `value` (a null answer keeps its content).
void prompt_int(std::string_view message, std::int32_t& value);

// Stage 2: the data file name (the file is opened at once), the number of
// records, the number of covariates and the trace choice.
void run_dialogue(RunData& d, DataFile& file);

// Stage 3: the sizes derived from the answers and the arrays whose size does
// not depend on the number of records.
void create_storage(RunData& d);

// Stage 4: reads the n records, closes the file and builds xy and the
// residual storage.
void read_data(RunData& d, DataFile& file);

// Stage 5: least-squares starting values in param.
void start_values(RunData& d);

// Stage 6: one minimization and the report on the console, trace records
// written through the console; a stop of the likelihood's checks writes its
// message and ends the run with status 3.
void fit_and_report(const fit::FitStorage& s);

}  // namespace dialogue
