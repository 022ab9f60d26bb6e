// The compiled part of the Python module skewreg: numpy arrays packed into
// the library's design, the fit with the interpreter released (on a thread
// of its own that Ctrl-C cancels), the fitted result's numbers as numpy
// arrays and its whole state for pickling, and the library's failures as
// Python exceptions.
//
// The package around it (python/skewreg/__init__.py) offers the public
// interface; this module's names start with an underscore or are the
// exception classes the package re-exports.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "skewreg/check.hpp"
#include "skewreg/formula.hpp"
#include "skewreg/partial.hpp"
#include "skewreg/skewreg.hpp"
#include "skewreg/table.hpp"

namespace py = pybind11;

namespace {

// The numbers a fit is made of, in Python's float64 arrays.
using Array = py::array_t<double, py::array::f_style>;

// A library failure on its way to Python: its status and message.
struct Failure : std::runtime_error {
  // Kept beside the text because std::runtime_error carries only a string. The exception
  // translator passes it to raise(), which picks the Python class from it and sets the instance's
  // `status` attribute.
  skewreg::Status status;
  Failure(skewreg::Status s, const std::string& message) : std::runtime_error(message), status(s) {}
};

// Throws instead of returning a Problem because the callers here sit under pybind11, whose
// translator turns a Failure into a Python exception. The [[noreturn]] mark lets functions with a
// result, such as missing_policy and separator_of, end in a call of this or of invalid() without a
// return statement after it.
[[noreturn]] void fail(skewreg::Status status, const std::string& message) {
  throw Failure(status, message);
}
// For arguments and arrays the module refuses itself. They surface as InvalidData, which is also a
// ValueError, just like the library's own invalid_data.
[[noreturn]] void invalid(const std::string& message) {
  fail(skewreg::Status::invalid_data, message);
}

// The exception classes, created once when the module is loaded and owned
// by the module (these handles hold no reference of their own, so nothing
// is released after the interpreter has ended).
struct Exceptions {
  // Borrowed pointers, null until the module's initialisation has filled them. They stay valid
  // because the module's attributes of the same classes hold the references, so a class must be
  // stored there before its handle is kept here.
  py::handle error, invalid_data, input_error, fit_error, no_storage;
};
// A function-local static, so the handles exist from the first call on: module initialisation
// writes them through this reference and exception_of reads them later.
Exceptions& exceptions() {
  static Exceptions e;
  return e;
}

// Creates a class named "skewreg.NAME", the path under which the package offers it, and stores it
// in the module. `bases` is one class or a tuple of classes, which is how InvalidData becomes both
// an Error and a ValueError.
py::handle new_exception(py::module_& m, const char* name, py::handle bases, const char* doc) {
  const std::string qualified = std::string("skewreg.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  // A null result means Python has already set an error. error_already_set takes that error over,
  // so the import fails with Python's own reason.
  if (cls == nullptr) throw py::error_already_set();
  // PyErr_NewExceptionWithDoc returns a new reference. reinterpret_steal takes charge of it, the
  // attribute adds the module's own, and the temporary then gives up the first, which leaves the
  // module as owner and makes the returned pointer a borrowed one.
  m.attr(name) = py::reinterpret_steal<py::object>(cls);
  return cls;
}

// The exception class of a library status.
py::handle exception_of(skewreg::Status s) {
  Exceptions& e = exceptions();
  // The switch lists the statuses without a default, so a compiler that warns about unhandled
  // enumerators points here when a status is added. One that matches no case ends as FitError.
  switch (s) {
    // These three say that the data make no model to fit, so they share the class that is also a
    // ValueError. The exact status can still be read from the instance's `status`.
    case skewreg::Status::invalid_data:
    case skewreg::Status::exact_fit:
    case skewreg::Status::start_not_finite:
      return e.invalid_data;
    case skewreg::Status::input_error:
      return e.input_error;
    case skewreg::Status::no_storage:
      return e.no_storage;
    // These end as FitError. `ok` is listed to complete the switch: the failures thrown here come
    // after a status or a Problem was found not to be ok.
    case skewreg::Status::bad_start:
    case skewreg::Status::likelihood_stop:
    case skewreg::Status::output_error:
    case skewreg::Status::cancelled:
    case skewreg::Status::ok:
      break;
  }
  return e.fit_error;
}

// Builds the instance by hand instead of using PyErr_SetString, because the `status` attribute has
// to be on the object before it is raised. A Failure with Status::input_error becomes an
// InputError whose `status` is "input_error". The interpreter must be held, as it is when pybind11
// runs its translators.
void raise(const Failure& f) {
  const py::handle cls = exception_of(f.status);
  py::object instance = cls(py::str(f.what()));
  instance.attr("status") = py::str(std::string(skewreg::status_name(f.status)));
  PyErr_SetObject(cls.ptr(), instance.ptr());
}

// ---- Arrays in, arrays out ----------------------------------------------

double at(const char* base, py::ssize_t offset) {
  double v;
  // A strided array may place a double at an address not aligned for one, for instance in a field
  // of a packed record. Copying the bytes works at any address, where dereferencing a cast pointer
  // would be undefined behaviour.
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

// `a` as float64 (converted only when it is not).
py::array as_float64(const py::handle& a, const char* what) {
  // ensure() gives an empty array and clears Python's error when the conversion fails, so the test
  // below can report it under the argument's own name.
  py::array arr = py::array::ensure(a);
  if (!arr) invalid(std::string(what) + " is not an array of numbers");
  // numpy's one-letter kind of the element type. It is looked at before any conversion, because
  // the forced cast further down would otherwise turn text such as "1.5" into numbers or drop an
  // imaginary part.
  const char kind = arr.dtype().kind();
  if (kind == 'c') {
    invalid(std::string(what) + " holds complex numbers (" + std::string(py::str(arr.dtype())) +
            "); the model takes real numbers");
  }
  // Booleans, integers and reals only: objects, text, dates and records
  // are refused rather than cast.
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    invalid(std::string(what) + " must hold numbers, not " + std::string(py::str(arr.dtype())));
  }
  // Compares the dtype object itself with the native float64 one. A float64 array in the other
  // byte order has a different dtype object and is converted too, which at() needs because it
  // reads native doubles.
  if (!arr.dtype().is(py::dtype::of<double>())) {
    // No memory order is asked for, so the result may have any strides. Callers have to read it
    // through strides(), as pack_arrays does.
    arr = py::array_t<double, py::array::forcecast>::ensure(arr);
    if (!arr) invalid(std::string(what) + " cannot be read as float64 numbers");
  }
  return arr;
}

// The number of covariates of X (None: 0) for n records, checked.
std::size_t covariate_count(const py::object& x, py::ssize_t n, std::optional<py::array>& xa) {
  // `xa` stays empty here, and pack_arrays takes that as the sign that there are no covariate
  // columns to copy.
  if (x.is_none()) return 0;
  xa = as_float64(x, "X");
  if (xa->ndim() != 2) {
    invalid("X must be a 2-D array (records × covariates), not " + std::to_string(xa->ndim()) +
            "-D; for one covariate use X.reshape(-1, 1)");
  }
  // The copy loops in pack_arrays run over n rows without looking at X's own shape again, so a
  // differing row count has to be refused here.
  if (xa->shape(0) != n) {
    invalid("X has " + std::to_string(xa->shape(0)) + " rows but y has " + std::to_string(n) +
            " values: one row per record");
  }
  return static_cast<std::size_t>(xa->shape(1));
}

void check_finite(double v, const std::string& where) {
  if (!std::isfinite(v)) {
    // to_chars writes at most 24 characters for a double in its shortest form, so 32 are enough.
    // The values that reach the message print as "nan", "-nan", "inf" or "-inf".
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    invalid(where + " is not a finite number (" + std::string(buf, r.ptr) + ")");
  }
}

// The packed design [1 | X | y], n × (k+2) in column order, in one new
// array, read through the strides of X and y (any memory order).
Array pack_arrays(const py::object& x, const py::object& y, bool with_y, py::ssize_t n_given) {
  // Without y the result is [1 | X], n × (k+1), the form predict_records uses. The arrays are held
  // in optionals declared at the top so that converted copies live until their values have been
  // read.
  std::optional<py::array> ya;
  // The caller's count is what remains when there is neither y nor X: a model of the constant
  // alone has no array to take the number of records from. In the other cases it is replaced
  // below.
  py::ssize_t n = n_given;
  if (with_y) {
    ya = as_float64(y, "y");
    if (ya->ndim() != 1) {
      invalid("y must be a 1-D array of the responses, not " + std::to_string(ya->ndim()) + "-D");
    }
    n = ya->shape(0);
  }
  std::optional<py::array> xa;
  // Without responses X itself sets the number of records. Its dimension is checked before
  // shape(0) is read, and the row check in covariate_count then compares X with itself and passes.
  if (!with_y && !x.is_none()) {
    py::array tmp = as_float64(x, "X");
    if (tmp.ndim() != 2) {
      invalid("X must be a 2-D array (records × covariates), not " + std::to_string(tmp.ndim()) +
              "-D; for one covariate use X.reshape(-1, 1)");
    }
    n = tmp.shape(0);
  }
  const std::size_t k = covariate_count(x, n, xa);
  const auto rows = static_cast<std::size_t>(n);
  const std::size_t width = k + (with_y ? 2 : 1);
  // Array carries the f_style flag, so a shape alone gives column-major storage. With n = 3, k = 2
  // and y the 12 doubles are the ones at 0-2, X's columns at 3 and 6 and y at 9.
  Array out({n, static_cast<py::ssize_t>(width)});
  double* const o = out.mutable_data();
  std::fill(o, o + rows, 1.0);
  if (xa) {
    const char* base = static_cast<const char*>(xa->data());
    // Strides are in bytes and may be negative for a reversed view, which is why the offsets
    // handed to at() are signed. For a C-ordered float64 X with 2 columns s0 is 16 and s1 is 8;
    // for a Fortran-ordered one of 100 rows they are 8 and 800.
    const py::ssize_t s0 = xa->strides(0), s1 = xa->strides(1);
    for (std::size_t j = 0; j < k; ++j) {
      double* col = o + (j + 1) * rows;
      for (std::size_t i = 0; i < rows; ++i) {
        const double v =
            at(base, static_cast<py::ssize_t>(i) * s0 + static_cast<py::ssize_t>(j) * s1);
        // The test stands here as well as in check_finite so that the "X[i, j]" text is built for
        // an offending value alone and not for all n·k of them.
        if (!std::isfinite(v)) {
          check_finite(v, "X[" + std::to_string(i) + ", " + std::to_string(j) + "]");
        }
        col[i] = v;
      }
    }
  }
  if (with_y) {
    const char* base = static_cast<const char*>(ya->data());
    const py::ssize_t s0 = ya->strides(0);
    // The response goes last, behind the constant and the k covariates. The library calls that
    // take a packed design expect it there.
    double* col = o + (k + 1) * rows;
    for (std::size_t i = 0; i < rows; ++i) {
      const double v = at(base, static_cast<py::ssize_t>(i) * s0);
      if (!std::isfinite(v)) check_finite(v, "y[" + std::to_string(i) + "]");
      col[i] = v;
    }
  }
  return out;
}

// Copies into an array that numpy owns, so writing to it in Python leaves the fitted result as it
// was.
Array vector_array(const std::vector<double>& v) {
  Array a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// The column count follows from the length: 9 values in 3 rows give 3 × 3. Zero rows are treated
// apart to avoid dividing by zero, and an empty vector for p rows gives a p × 0 array.
Array matrix_array(const std::vector<double>& v, std::size_t rows) {
  const std::size_t cols = rows == 0 ? 0 : v.size() / rows;
  Array a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  std::copy(v.begin(), v.end(), a.mutable_data());  // symmetric: either order
  return a;
}

// Entries past the end of `v` read as false, so a vector left empty still gives `size` flags. The
// copy goes element by element because std::vector<bool> keeps packed bits, not an array of bool.
py::array_t<bool> bool_array(const std::vector<bool>& v, std::size_t size) {
  py::array_t<bool> a(static_cast<py::ssize_t>(size));
  bool* p = a.mutable_data();
  for (std::size_t i = 0; i < size; ++i) p[i] = i < v.size() && v[i];
  return a;
}

// ---- Work that Ctrl-C stops ------------------------------------------------

// How often the waiting thread looks for a signal: a tenth of the half
// second within which Ctrl-C is answered.
constexpr std::chrono::milliseconds SIGNAL_POLL{50};

// Runs work(cancel) on a thread of its own while the calling thread, the
// interpreter released, waits for it and every SIGNAL_POLL lets Python run
// its signal handlers: one that raises (Ctrl-C's KeyboardInterrupt) raises
// the library's cancellation flag, and once the work has stopped (at its
// next block of records) its exception is raised here. The work touches no
// Python object. When no thread can be started the work runs here, not
// interruptible.
template <class F>
auto interruptible(F&& work) -> decltype(work(static_cast<const std::atomic<bool>*>(nullptr))) {
  using R = decltype(work(static_cast<const std::atomic<bool>*>(nullptr)));
  // The flag, result and exception slots live on this stack frame and the worker refers to them,
  // so the function must not leave before the worker has been joined. The optional lets R be a
  // type without a default constructor.
  std::atomic<bool> cancel{false};
  std::optional<R> result;
  std::exception_ptr failure;
  // Declared outside the released block so that it is thrown and destroyed with the interpreter
  // held again, as a Python exception object requires.
  std::optional<py::error_already_set> signal;
  {
    // The first object of the block, hence the last destroyed: the interpreter is taken back after
    // the join. Joining with it held could deadlock, since the work may itself wait for the
    // interpreter in a progress or host callback.
    py::gil_scoped_release unlocked;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    const auto body = [&] {
      // An exception that leaves a thread's function ends the process, so whatever the work throws
      // is parked in `failure` and thrown again on the calling thread.
      try {
        result.emplace(work(&cancel));
      } catch (...) {
        failure = std::current_exception();
      }
      // `done` changes under the mutex so that the waiting side cannot test it, miss the change
      // and then sleep through the notification.
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
      finished.notify_one();
    };
    std::thread worker;
    try {
      worker = std::thread(body);
    } catch (const std::system_error&) {
      // The work then runs to its end on this thread. It must happen before the lock below is
      // taken, since body() locks the same mutex; afterwards `done` is already true and the wait
      // loop ends at its first test.
      body();
    }
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value, so the loop body runs when 50 ms have passed with
    // the work still going, and not on a spurious wake-up.
    while (!finished.wait_for(lock, SIGNAL_POLL, [&] { return done; })) {
      // One signal is enough: the flag is up and the work is on its way out. Asking again could
      // bring a second exception to replace the first.
      if (signal) continue;
      // Let go before the interpreter is requested, which may take a while when other Python
      // threads hold it. The worker needs this mutex to report that it has finished.
      lock.unlock();
      {
        py::gil_scoped_acquire locked;
        // Python runs signal handlers on its main thread only; called from another thread this
        // returns 0 at once, so a fit started there is not stopped by Ctrl-C. A nonzero result
        // means that a handler raised.
        if (PyErr_CheckSignals() != 0) {
          // The default constructor takes Python's current error over and clears it. The exception
          // is stored before the cancellation flag goes up.
          signal.emplace();
          cancel.store(true);
        }
      }
      lock.lock();
    }
    lock.unlock();
    // There is nothing to join when the thread could not be started. Otherwise the join guarantees
    // that the worker no longer touches the locals above.
    if (worker.joinable()) worker.join();
  }
  // The signal comes before the work's own outcome. A cancelled work may still return a result or
  // throw, but the caller should see the KeyboardInterrupt that stopped it.
  if (signal) throw *signal;
  if (failure) std::rethrow_exception(failure);
  // Filled at this point, because body() stores either a result or an exception and the exception
  // has just been ruled out.
  return std::move(*result);
}

// ---- The fitted result ---------------------------------------------------

// One fit: the library's analysis (the reported point, the check, the
// summary and the settings) and the design it was made of.
struct Fit {
  // Its settings hold a view of the case weights, not the values. Whoever assigns the whole
  // analysis or copies it from another Fit has to fill `weights` and then call own_weights(), or
  // the view keeps pointing at the other object's storage.
  skewreg::Analysis analysis;
  Array design;  // n × (k+2): 1, covariates, response (n × (k+1) without the constant)
  // The case weights the analysis's settings view (empty: none).
  std::vector<double> weights;
  // Makes the settings view this fit's own weights.
  void own_weights() { analysis.settings.fit.weights = weights; }
};

// The shortest decimal text that reads back as the same double: 0.1 gives "0.1" and 2.0 gives "2",
// without a point. Exported to Python as _number_name.
std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The covariance an analysis follows, from the Python names: "observed",
// "robust" (HC0), "robust-hc1" and "cluster" with one integer label per
// record in `groups`.
void set_covariance(skewreg::AnalysisOptions& settings, const std::string& cov_type,
                    const py::object& groups, py::ssize_t records) {
  if (cov_type == "observed") {
    settings.covariance = skewreg::CovarianceType::observed;
  } else if (cov_type == "robust" || cov_type == "HC0") {
    settings.covariance = skewreg::CovarianceType::robust;
  } else if (cov_type == "robust-hc1" || cov_type == "HC1") {
    settings.covariance = skewreg::CovarianceType::robust_hc1;
  } else if (cov_type == "cluster") {
    settings.covariance = skewreg::CovarianceType::cluster;
  } else {
    invalid("cov_type must be \"observed\", \"robust\", \"robust-hc1\" or \"cluster\", not \"" +
            cov_type + "\"");
  }
  // The labels are checked in a second step, after the name is known to be a valid one. Clusters
  // without groups and groups without clusters are both refused, so that labels given by mistake
  // do not go unnoticed.
  if (settings.covariance == skewreg::CovarianceType::cluster) {
    if (groups.is_none()) invalid("cov_type=\"cluster\" needs groups, one label per record");
    const auto g = py::array_t<std::int64_t, py::array::forcecast>::ensure(groups);
    // One label per record is needed because label i belongs to record i. A failed conversion
    // leaves an empty array, which is tested first, before ndim() is asked.
    if (!g || g.ndim() != 1 || g.shape(0) != records) {
      invalid("groups must hold one integer label for each of the " + std::to_string(records) +
              " records");
    }
    // Copied into the settings because these travel with the analysis and are pickled with it,
    // long after the caller's array may have gone.
    settings.clusters.assign(g.data(), g.data() + g.shape(0));
  } else if (!groups.is_none()) {
    invalid("groups go with cov_type=\"cluster\" only");
  }
}

// Fits `design` (n × (k+2), column order, owned by the caller and not seen
// by anyone else during the call) with the interpreter released.
std::unique_ptr<Fit> run_fit(Array design, std::vector<std::string> covariate_names,
                             std::string response_name, std::int32_t max_evaluations,
                             std::int32_t max_iterations, double level,
                             std::int64_t records_dropped, std::string missing, bool check,
                             std::int32_t threads, const std::string& cov_type = "observed",
                             const py::object& groups = py::none(),
                             const py::object& progress = py::none(), std::string formula = {},
                             std::vector<std::string> terms = {}, std::string offset = {},
                             bool intercept = true, const py::object& weights = py::none(),
                             std::string weights_name = {}, std::int64_t records_zero_weight = 0,
                             const std::string& method = "ml") {
  // The settings are filled and checked first, with the interpreter held, so a wrong argument
  // fails before any thread is started. The analysis then runs through interruptible() on a view
  // of `design`, and the finished Fit takes the array over at the end.
  skewreg::AnalysisOptions settings;
  settings.fit.intercept = intercept;
  if (method == "ml") {
    settings.fit.method = skewreg::Method::ml;
  } else if (method == "mple") {
    settings.fit.method = skewreg::Method::mple;
  } else {
    invalid("method must be \"ml\" or \"mple\", not \"" + method + "\"");
  }
  // Made this early because the settings view its `weights` vector. Being on the heap, it keeps
  // its address when the pointer is returned, and with it the view stays valid.
  auto f = std::make_unique<Fit>();
  if (!weights.is_none()) {
    const auto w = py::array_t<double, py::array::forcecast>::ensure(weights);
    if (!w || w.ndim() != 1) invalid("weights must be one number for each record");
    f->weights.assign(w.data(), w.data() + w.shape(0));
    settings.weights = std::move(weights_name);
    settings.records_zero_weight = records_zero_weight;
  }
  // Set whether weights were given or not: an empty view means none.
  settings.fit.weights = f->weights;
  // shape(0) may be read only when there is such a dimension, so a design that is not 2-D passes 0
  // here. Its shape gets its own check further down.
  set_covariance(settings, cov_type, groups, design.ndim() == 2 ? design.shape(0) : 0);
  settings.fit.max_evaluations = max_evaluations;
  settings.fit.max_iterations = max_iterations;
  settings.fit.threads = threads;
  settings.level = level;
  settings.check = check ? skewreg::CheckMode::full : skewreg::CheckMode::none;
  settings.records_dropped = records_dropped;
  settings.missing = std::move(missing);
  settings.formula = std::move(formula);
  settings.terms = std::move(terms);
  settings.offset = std::move(offset);
  if (const skewreg::Problem p = skewreg::validate(settings)) fail(p.status, p.message);
  // The columns that are not covariates. A design of 4 columns thus has k = 2 with the constant
  // and k = 3 without it.
  const py::ssize_t width = intercept ? 2 : 1;  // the constant and the response
  if (design.ndim() != 2 || design.shape(1) < width)
    invalid(intercept ? "the design must have n rows and k + 2 columns"
                      : "the design must have n rows and k + 1 columns");
  const py::ssize_t n = design.shape(0);
  const auto k = static_cast<std::int32_t>(design.shape(1) - width);
  // No names at all is accepted for any k; a list that is given has to name the covariates
  // exactly.
  if (!covariate_names.empty() && covariate_names.size() != static_cast<std::size_t>(k)) {
    invalid("names holds " + std::to_string(covariate_names.size()) + " names for " +
            std::to_string(k) + " covariates");
  }
  settings.names.covariates = std::move(covariate_names);
  settings.names.response = std::move(response_name);
  if (const skewreg::Problem p = skewreg::validate_weights(settings.fit.weights, n))
    fail(p.status, p.message);
  // A view of the array's own storage. The Array type makes the argument column-major on its way
  // in, so data() runs through the packed columns in order, and `design` stays in this frame until
  // the work is over.
  const std::span<const double> xy(design.data(), static_cast<std::size_t>(design.size()));
  // progress(stage, fraction) runs with the interpreter held, on the
  // fit's thread; the first exception it raises is raised again when the
  // fit is over.
  std::optional<py::error_already_set> raised;
  if (!progress.is_none()) {
    // The sink captures locals of this function by reference. That holds because interruptible()
    // does not return before the work has ended, and the copy of the sink in the result is dropped
    // inside the work.
    settings.fit.progress = [&progress, &raised](std::string_view stage, double fraction) {
      // The waiting thread has released the interpreter, and the fit's thread has to take it
      // before touching any Python object. It is given back when the callback returns.
      py::gil_scoped_acquire locked;
      // After the first exception later reports are swallowed. The fit itself goes on to its end,
      // since nothing here raises the cancellation flag.
      if (raised) return;
      try {
        progress(py::str(stage.data(), stage.size()), fraction);
      } catch (py::error_already_set& e) {
        raised.emplace(std::move(e));
      }
    };
  }
  f->analysis = interruptible([&](const std::atomic<bool>* cancel) {
    // Works on a copy so that the pointer to the flag, which lives in interruptible()'s frame,
    // never enters `settings`.
    skewreg::AnalysisOptions asked = settings;
    asked.fit.cancel = cancel;
    skewreg::Analysis a = skewreg::analyze(xy, static_cast<skewreg::Count>(n), k, asked);
    a.settings.fit.cancel = nullptr;    // the flag ends with this call
    a.settings.fit.progress = nullptr;  // and so does the sink
    return a;
  });
  // Comes before the status test: an exception from the caller's own progress function is reported
  // even when the fit has failed as well.
  if (raised) throw std::move(*raised);
  if (f->analysis.status != skewreg::Status::ok) fail(f->analysis.status, f->analysis.message);
  // The assignment of the analysis replaced the settings together with their view, so the view is
  // pointed at this Fit's vector once more.
  f->own_weights();
  // Moved last, since the analysis read the array through `xy` until now. The Fit keeps it for the
  // residuals, the plot and the profile intervals.
  f->design = std::move(design);
  return f;
}

// The analysis with the source the reports name.
skewreg::Analysis named(const Fit& f, const std::string& source) {
  // A copy, so that the name given for one report does not stay in the fit. Its settings still
  // view the weights of `f`, and the copy must not outlive `f`.
  skewreg::Analysis a = f.analysis;
  a.settings.source = source;
  return a;
}

// ---- A fit's state, for pickling ----------------------------------------
//
// Every number of the analysis by name, in Python's own types (lists,
// floats, ints, strings), and back: a result unpickled is the analysis it
// was, with the design it was made of, and nothing is fitted again.

// The layout's number; another one is refused.
constexpr int STATE_VERSION = 3;

// SKEWREG_PUT picks one of these overloads by the type of the member. A field of a new type needs
// an overload here and a matching from_py below.
py::object to_py(double v) { return py::float_(v); }
// Without this overload a bool would be promoted to the 32-bit integer one and reach Python as 0
// or 1 instead of False or True.
py::object to_py(bool v) { return py::bool_(v); }
py::object to_py(std::int32_t v) { return py::int_(v); }
py::object to_py(std::int64_t v) { return py::int_(v); }
py::object to_py(const std::string& v) { return py::str(v); }
template <class T>
py::object to_py(const std::vector<T>& v) {
  return py::cast(v);
}
py::object to_py(const std::vector<std::pair<double, double>>& v) { return py::cast(v); }
// Enumerations are stored by number, so the order of the enumerators is part of the layout:
// Status::ok is 0, input_error 6 and cancelled 9. Inserting one in the middle would change the
// meaning of states already written.
py::object to_py(skewreg::Status v) { return py::int_(static_cast<int>(v)); }
py::object to_py(skewreg::Verdict v) { return py::int_(static_cast<int>(v)); }
py::object to_py(skewreg::CheckMode v) { return py::int_(static_cast<int>(v)); }
py::object to_py(skewreg::CovarianceType v) { return py::int_(static_cast<int>(v)); }
py::object to_py(skewreg::IntervalMethod v) { return py::int_(static_cast<int>(v)); }
py::object to_py(skewreg::Method v) { return py::int_(static_cast<int>(v)); }
// The order of the tuple is a contract with from_py for the same type, which reads the three
// values back by position. The same holds for Test below.
py::object to_py(const skewreg::Inversion& v) { return py::make_tuple(v.nullty, v.ifault, v.det); }
py::object to_py(const skewreg::Test& v) { return py::make_tuple(v.statistic, v.df, v.p_value); }

// The general case. A value of the wrong Python type makes cast throw pybind11's cast_error, so it
// does not end up as a default in the result.
template <class T>
void from_py(py::handle h, T& v) {
  v = h.cast<T>();
}
// Accepts the numbers 0 to `last`, the value of the type's last enumerator; for Status that is 9,
// and 10 is refused. Casting an unknown number would give a value that the switches over the type
// do not expect. An enumerator added at the end needs the matching from_py below to name it as the
// last.
template <class E>
void enum_from_py(py::handle h, E& v, int last) {
  const int i = h.cast<int>();
  if (i < 0 || i > last)
    invalid("not the state of a skewreg result: an unknown code " + std::to_string(i));
  v = static_cast<E>(i);
}
void from_py(py::handle h, skewreg::Status& v) {
  enum_from_py(h, v, static_cast<int>(skewreg::Status::cancelled));
}
void from_py(py::handle h, skewreg::Verdict& v) {
  enum_from_py(h, v, static_cast<int>(skewreg::Verdict::unchecked));
}
void from_py(py::handle h, skewreg::CheckMode& v) {
  enum_from_py(h, v, static_cast<int>(skewreg::CheckMode::full));
}
void from_py(py::handle h, skewreg::CovarianceType& v) {
  enum_from_py(h, v, static_cast<int>(skewreg::CovarianceType::cluster));
}
void from_py(py::handle h, skewreg::IntervalMethod& v) {
  enum_from_py(h, v, static_cast<int>(skewreg::IntervalMethod::profile));
}
void from_py(py::handle h, skewreg::Method& v) {
  enum_from_py(h, v, static_cast<int>(skewreg::Method::mple));
}
void from_py(py::handle h, skewreg::Inversion& v) {
  const auto t = h.cast<std::tuple<std::int32_t, std::int32_t, double>>();
  v = skewreg::Inversion{std::get<0>(t), std::get<1>(t), std::get<2>(t)};
}
void from_py(py::handle h, skewreg::Test& v) {
  const auto t = h.cast<std::tuple<double, std::int32_t, double>>();
  v = skewreg::Test{std::get<0>(t), std::get<1>(t), std::get<2>(t)};
}

// Field lists laid out by hand (clang-format has no fixed point on them).
// clang-format off
#define SKEWREG_RESULT_FIELDS(X)                                                              \
  X(status) X(message) X(records) X(covariates) X(parameters) X(start) X(start_inversion)     \
  X(start_residual_sum_of_squares) X(code) X(iterations) X(function_evaluations)              \
  X(gradient_evaluations) X(log_likelihood) X(gradient_sum_of_squares) X(estimates)           \
  X(gradient) X(information) X(inversion) X(covariance) X(standard_errors) X(direct)          \
  X(aliased) X(rescaled) X(method) X(penalty) X(normal_fit)
// A name in these lists serves as the dictionary key and as the member's name, for writing and for
// reading alike. Adding one makes states written before it unreadable, because SKEWREG_GET insists
// on the key; a later addition that should stay optional goes beside the list with a contains()
// test, as the intercept does.
#define SKEWREG_SUMMARY_FIELDS(X)                                                             \
  X(status) X(message) X(level) X(names) X(estimates) X(standard_errors) X(z) X(p_values)     \
  X(lower) X(upper) X(direct) X(direct_standard_errors) X(records) X(estimated_parameters)    \
  X(degrees_of_freedom) X(log_likelihood) X(supremum_log_likelihood) X(aic) X(bic)            \
  X(normal_log_likelihood) X(lr_test) X(wald_gamma1) X(covariance) X(covariance_type)      \
  X(clusters) X(interval_method) X(method) X(penalty) X(penalized_log_likelihood)
#define SKEWREG_CHECK_FIELDS(X)                                                               \
  X(status) X(message) X(reason) X(verdict) X(supremum_log_likelihood) X(supremum_gamma1)    \
  X(refitted) X(profile_gamma1) X(profile_log_likelihood) X(level) X(interval_lower)         \
  X(interval_upper) X(interval_pieces) X(at_limit) X(method)
// clang-format on

py::handle field(const py::dict& d, const char* name) {
  // For keys that must be there, which gives a message naming the absent one. Optional keys are
  // tested with contains() by their readers instead.
  if (!d.contains(name))
    invalid(std::string("not the state of a skewreg result: no \"") + name + "\"");
  // A borrowed handle: it is valid while the dictionary still holds the value, so callers use or
  // convert it while `d` is alive.
  return d[name];
}

// Both macros rely on the names `d` for the dictionary and `v` for the struct in the scope where a
// list is expanded. X(aic), for example, becomes d["aic"] = to_py(v.aic). This is why some blocks
// below give those names to other objects first.
#define SKEWREG_PUT(f) d[#f] = to_py(v.f);
#define SKEWREG_GET(f) from_py(field(d, #f), v.f);

// A model's intercept and its location shift, kept beside the lists (states
// written before models without an intercept were fitted hold neither).
py::dict result_state(const skewreg::Result& v) {
  // Used for the main fit and again for the point chosen by the check, so both have the same
  // layout and result_of_state reads either.
  py::dict d;
  SKEWREG_RESULT_FIELDS(SKEWREG_PUT)
  d["intercept"] = v.intercept;
  d["location_shift"] = v.location_shift;
  d["weighted"] = v.weighted;
  d["weight_sum"] = v.weight_sum;
  d["positive_records"] = v.positive_records;
  return d;
}
skewreg::Result result_of_state(const py::dict& d) {
  skewreg::Result v;
  SKEWREG_RESULT_FIELDS(SKEWREG_GET)
  if (d.contains("intercept")) from_py(d["intercept"], v.intercept);
  if (d.contains("location_shift")) from_py(d["location_shift"], v.location_shift);
  // States written before case weights were kept: none.
  v.weight_sum = static_cast<double>(v.records);
  // These defaults must come after the field list, because they use the number of records read
  // there. A state of 21 records without the weight keys ends with a weight sum of 21 and 21
  // positive records, as if each record counted once.
  v.positive_records = v.records;
  if (d.contains("weighted")) from_py(d["weighted"], v.weighted);
  if (d.contains("weight_sum")) from_py(d["weight_sum"], v.weight_sum);
  if (d.contains("positive_records")) from_py(d["positive_records"], v.positive_records);
  return v;
}

// The case weights' values of a state (empty: none).
std::vector<double> weights_of_state(const py::dict& d) {
  // Read apart from the analysis, whose settings can only view the values. The Fit being restored
  // takes the returned vector as its own and then points the settings at it.
  std::vector<double> w;
  const py::dict settings = field(d, "settings").cast<py::dict>();
  if (settings.contains("weight_values")) from_py(settings["weight_values"], w);
  return w;
}

// Builds nested dictionaries: the settings, the fit, the check or None, and the summary.
// analysis_of_state reads the same keys, so a change of a key here needs the same change there.
py::dict analysis_state(const skewreg::Analysis& a) {
  py::dict d;
  d["version"] = STATE_VERSION;
  d["status"] = to_py(a.status);
  d["message"] = a.message;
  const skewreg::AnalysisOptions& o = a.settings;
  py::dict settings;
  settings["max_evaluations"] = o.fit.max_evaluations;
  settings["max_iterations"] = o.fit.max_iterations;
  settings["threads"] = o.fit.threads;
  settings["check"] = to_py(o.check);
  settings["level"] = o.level;
  settings["covariate_names"] = o.names.covariates;
  settings["response_name"] = o.names.response;
  settings["source"] = o.source;
  settings["records_dropped"] = o.records_dropped;
  settings["missing"] = o.missing;
  settings["formula"] = o.formula;
  settings["terms"] = o.terms;
  settings["offset"] = o.offset;
  settings["weights"] = o.weights;
  // The settings hold a view into the Fit's vector, so the values themselves are written out.
  // weights_of_state reads them back.
  settings["weight_values"] = std::vector<double>(o.fit.weights.begin(), o.fit.weights.end());
  settings["records_zero_weight"] = o.records_zero_weight;
  settings["covariance"] = to_py(o.covariance);
  settings["clusters"] = o.clusters;
  settings["intervals"] = to_py(o.intervals);
  settings["intercept"] = o.fit.intercept;
  settings["method"] = to_py(o.fit.method);
  d["settings"] = settings;
  d["fit"] = result_state(a.fit);
  if (a.check) {
    const skewreg::SkewnessCheck& v = *a.check;
    py::dict c;
    {
      // The shadowing is deliberate: SKEWREG_PUT writes to whatever is called `d`, and inside this
      // block that is the check's dictionary and not the outer one.
      py::dict& d = c;
      SKEWREG_CHECK_FIELDS(SKEWREG_PUT)
    }
    c["reported"] = result_state(v.reported);
    d["check"] = c;
  } else {
    // An explicit None, because the reader requires the key and takes None to mean that no check
    // was made.
    d["check"] = py::none();
  }
  {
    const skewreg::Summary& v = a.summary;
    py::dict s;
    py::dict& d2 = s;
    {
      // Within this block `d` is the summary's dictionary, for the field list and for the three
      // values written after it.
      py::dict& d = d2;
      SKEWREG_SUMMARY_FIELDS(SKEWREG_PUT)
      d["intercept"] = v.intercept;
      d["location_shift"] = v.location_shift;
      d["location_shift_standard_error"] = v.location_shift_standard_error;
    }
    d["summary"] = s;
  }
  return d;
}

// The inverse of analysis_state. Keys read through field() are required, and those under a
// contains() test keep the member's default when they are absent. The view of the weights is left
// empty, so the caller has to restore the values and call own_weights().
skewreg::Analysis analysis_of_state(const py::dict& d) {
  // Tested before anything else is read, so that another layout is refused as such and not through
  // the first key that happens to differ.
  if (!d.contains("version") || d["version"].cast<int>() != STATE_VERSION) {
    invalid("not the state of a skewreg result of this version (layout " +
            std::to_string(STATE_VERSION) + ")");
  }
  skewreg::Analysis a;
  from_py(field(d, "status"), a.status);
  from_py(field(d, "message"), a.message);
  const py::dict settings = field(d, "settings").cast<py::dict>();
  skewreg::AnalysisOptions& o = a.settings;
  from_py(field(settings, "max_evaluations"), o.fit.max_evaluations);
  from_py(field(settings, "max_iterations"), o.fit.max_iterations);
  from_py(field(settings, "threads"), o.fit.threads);
  from_py(field(settings, "check"), o.check);
  from_py(field(settings, "level"), o.level);
  from_py(field(settings, "covariate_names"), o.names.covariates);
  from_py(field(settings, "response_name"), o.names.response);
  from_py(field(settings, "source"), o.source);
  from_py(field(settings, "records_dropped"), o.records_dropped);
  from_py(field(settings, "missing"), o.missing);
  // States written before the formula was kept hold none.
  if (settings.contains("formula")) from_py(settings["formula"], o.formula);
  if (settings.contains("terms")) from_py(settings["terms"], o.terms);
  if (settings.contains("offset")) from_py(settings["offset"], o.offset);
  // (The weights' values go to the fit that owns them: weights_of_state.)
  if (settings.contains("weights")) from_py(settings["weights"], o.weights);
  if (settings.contains("records_zero_weight"))
    from_py(settings["records_zero_weight"], o.records_zero_weight);
  from_py(field(settings, "covariance"), o.covariance);
  from_py(field(settings, "clusters"), o.clusters);
  from_py(field(settings, "intervals"), o.intervals);
  if (settings.contains("intercept")) from_py(settings["intercept"], o.fit.intercept);
  from_py(field(settings, "method"), o.fit.method);
  a.fit = result_of_state(field(d, "fit").cast<py::dict>());
  const py::handle check = field(d, "check");
  // With None stored, `a.check` stays empty, which the rest of the module takes as no check made.
  if (!check.is_none()) {
    const py::dict c = check.cast<py::dict>();
    skewreg::SkewnessCheck v;
    {
      // As when writing, SKEWREG_GET needs the check's dictionary under the name `d`; without this
      // alias the list would look its fields up in the outer dictionary.
      const py::dict& d = c;
      SKEWREG_CHECK_FIELDS(SKEWREG_GET)
    }
    v.reported = result_of_state(field(c, "reported").cast<py::dict>());
    a.check = std::move(v);
  }
  {
    const py::dict s = field(d, "summary").cast<py::dict>();
    skewreg::Summary& v = a.summary;
    const py::dict& d = s;
    SKEWREG_SUMMARY_FIELDS(SKEWREG_GET)
    if (d.contains("intercept")) from_py(d["intercept"], v.intercept);
    if (d.contains("location_shift")) from_py(d["location_shift"], v.location_shift);
    if (d.contains("location_shift_standard_error"))
      from_py(d["location_shift_standard_error"], v.location_shift_standard_error);
  }
  return a;
}

#undef SKEWREG_PUT
#undef SKEWREG_GET

py::dict test_dict(const skewreg::Test& t) {
  py::dict d;
  d["statistic"] = t.statistic;
  d["df"] = t.df;
  d["p_value"] = t.p_value;
  return d;
}

// Declared ahead because fit_fields calls it and it is defined further down, after the fields of
// the fit itself.
py::dict check_fields(const Fit& f);

// Everything a Python result shows, by name.
py::dict fit_fields(const Fit& f) {
  const skewreg::Analysis& a = f.analysis;
  // The estimates, gradient and convergence below come from the reported point, while the standard
  // errors, tests and intervals come from the summary, which may follow another covariance.
  const skewreg::Result& r = a.reported();
  const skewreg::Summary& s = a.summary;
  // The size of every square matrix and per-parameter array below. The loop over the intervals
  // relies on the summary holding p lower and p upper limits.
  const auto p = static_cast<std::size_t>(r.parameters);
  py::dict d;
  d["parameter_names"] = skewreg::parameter_names(a.settings.names, r.covariates, r.intercept);
  d["intercept"] = r.intercept;
  // The shift belongs to models without a constant. With one, NaN says that it does not apply,
  // where a zero could be taken for an estimate.
  d["location_shift"] = r.intercept ? std::numeric_limits<double>::quiet_NaN() : r.location_shift;
  d["location_shift_standard_error"] = s.location_shift_standard_error;
  d["covariate_names"] = a.settings.names.covariates;
  d["response_name"] = skewreg::response_name(a.settings.names);
  d["estimates"] = vector_array(r.estimates);
  d["standard_errors"] = vector_array(s.standard_errors);
  // Takes the covariance the summary followed, such as a robust one, when it is a full p × p
  // matrix (16 values for p = 4), and the point's own otherwise.
  d["covariance"] = matrix_array(s.covariance.size() == p * p ? s.covariance : r.covariance, p);
  d["covariance_type"] = std::string(skewreg::covariance_type_name(s.covariance_type));
  d["interval_method"] = std::string(skewreg::interval_method_name(s.interval_method));
  d["information_type"] = std::string(skewreg::information_type_name(r.information_type));
  d["information"] = matrix_array(r.information, p);
  d["gradient"] = vector_array(r.gradient);
  d["start"] = vector_array(r.start);
  d["z"] = vector_array(s.z);
  d["p_values"] = vector_array(s.p_values);
  Array ci({static_cast<py::ssize_t>(p), py::ssize_t{2}});
  for (std::size_t i = 0; i < p; ++i) {
    ci.mutable_at(static_cast<py::ssize_t>(i), 0) = s.lower[i];
    ci.mutable_at(static_cast<py::ssize_t>(i), 1) = s.upper[i];
  }
  d["confidence_intervals"] = ci;
  d["level"] = s.level;
  d["direct"] = vector_array(s.direct);
  d["direct_standard_errors"] = vector_array(s.direct_standard_errors);
  d["log_likelihood"] = r.log_likelihood;
  d["method"] = std::string(skewreg::method_name(r.method));
  d["penalty"] = r.penalty;
  d["penalized_log_likelihood"] = r.penalized_log_likelihood();
  d["normal_fit"] = r.normal_fit;
  d["normal_log_likelihood"] = s.normal_log_likelihood;
  d["gradient_sum_of_squares"] = r.gradient_sum_of_squares;
  d["aic"] = s.aic;
  d["bic"] = s.bic;
  d["degrees_of_freedom"] = s.degrees_of_freedom;
  d["estimated_parameters"] = s.estimated_parameters;
  d["lr_test"] = test_dict(s.lr_test);
  d["wald_test_gamma1"] = test_dict(s.wald_gamma1);
  d["converged"] = skewreg::converged(r.outcome());
  d["reported_converged"] = a.reported_converged();
  d["convergence"] = std::string(skewreg::convergence_text(r.outcome()));
  d["code"] = r.code;
  d["code_meaning"] = std::string(skewreg::code_meaning(r.code));
  d["iterations"] = r.iterations;
  d["function_evaluations"] = r.function_evaluations;
  d["gradient_evaluations"] = r.gradient_evaluations;
  d["aliased"] = bool_array(r.aliased, p);
  // With case weights: the records of positive weight, the weights' name
  // and sum, and the records of weight 0 (dropped before the fit or given
  // to it).
  d["records"] = r.weighted ? r.positive_records : r.records;
  d["covariates"] = r.covariates;
  d["records_dropped"] = a.settings.records_dropped;
  // Says whether case weights were given at all. `r.weighted` above is the result's own flag and
  // decides how the records are counted.
  const bool weighted = !a.settings.fit.weights.empty();
  d["weights"] =
      weighted ? py::object(py::str(skewreg::weights_name(a.settings))) : py::object(py::none());
  d["weight_sum"] = r.weighted ? r.weight_sum : static_cast<double>(r.records);
  // Adds the weight-0 records the reader left out to those that reached the fit. With 2 left out
  // before, and 10 records fitted of which 9 have positive weight, the count is 2 + (10 - 9) = 3.
  d["records_zero_weight"] =
      weighted ? a.settings.records_zero_weight + (r.records - r.positive_records) : 0;
  d["max_evaluations"] = a.settings.fit.max_evaluations;
  d["max_iterations"] = a.settings.fit.max_iterations;
  // The check's dictionary holds a further _Fit for its point. That one carries no check, so
  // asking it for its fields does not nest any deeper.
  d["check"] = a.check ? py::object(check_fields(f)) : py::object(py::none());
  return d;
}

// The check's numbers by name; "reported" is the point it chose, as a fit
// of its own with the same summary, settings and data (and no check).
py::dict check_fields(const Fit& f) {
  // The caller must have made sure that there is a check, as fit_fields does, since an empty one
  // may not be dereferenced.
  const skewreg::SkewnessCheck& c = *f.analysis.check;
  py::dict d;
  d["status"] = std::string(skewreg::status_name(c.status));
  d["message"] = c.message;
  d["reason"] = c.reason;
  d["verdict"] = std::string(skewreg::verdict_name(c.verdict));
  d["method"] = std::string(skewreg::method_name(c.method));
  // A check that did not end well gives just the five keys above. Code that reads the dictionary
  // has to look at "status" before asking for the interval, the profile or the reported point.
  if (c.status != skewreg::Status::ok) return d;
  d["supremum_log_likelihood"] = c.supremum_log_likelihood;
  d["supremum_gamma1"] = c.supremum_gamma1;
  d["refitted"] = c.refitted;
  d["profile_gamma1"] = vector_array(c.profile_gamma1);
  d["profile_log_likelihood"] = vector_array(c.profile_log_likelihood);
  d["level"] = c.level;
  d["interval"] = py::make_tuple(c.interval_lower, c.interval_upper);
  py::list pieces;
  for (const auto& [lo, hi] : c.interval_pieces) pieces.append(py::make_tuple(lo, hi));
  d["interval_pieces"] = pieces;
  d["at_limit"] = c.at_limit;
  auto reported = std::make_unique<Fit>();
  reported->analysis.settings = f.analysis.settings;
  reported->analysis.settings.check = skewreg::CheckMode::none;
  reported->analysis.fit = c.reported;
  reported->analysis.summary = f.analysis.summary;
  // Copying the array object adds a reference to the same data, so both fits share one design in
  // memory.
  reported->design = f.design;
  reported->weights = f.weights;
  // The settings copied from `f` still view the weights of `f`. Pointing them at this Fit's own
  // copy is needed because Python may keep the reported fit after the original has been freed.
  reported->own_weights();
  // Hands ownership to Python: the _Fit object made here holds the pointer from now on.
  d["reported"] = py::cast(std::move(reported));
  return d;
}

py::dict residual_dict(const skewreg::Residuals& r) {
  // A failed computation becomes an exception before any array is made, so the four arrays
  // returned all belong to a successful call.
  if (r.status != skewreg::Status::ok) fail(r.status, r.message);
  py::dict d;
  d["fitted"] = vector_array(r.fitted);
  d["residuals"] = vector_array(r.residuals);
  d["standardized"] = vector_array(r.standardized);
  d["quantile"] = vector_array(r.quantile);
  return d;
}

// The residuals on the fitted design (x and y None) or on new data.
py::dict fit_residuals(const Fit& f, const py::object& x, const py::object& y) {
  const skewreg::Analysis& a = f.analysis;
  // The design kept by the fit is already packed the way the fitted result expects, with or
  // without the constant, and needs neither copying nor checking.
  if (x.is_none() && y.is_none()) {
    const std::span<const double> xy(f.design.data(), static_cast<std::size_t>(f.design.size()));
    return residual_dict(interruptible([&](const std::atomic<bool>* cancel) {
      return skewreg::residuals(a.reported(), xy, a.settings.fit.threads, cancel);
    }));
  }
  // The other way round is allowed: y without X packs a design of no covariates, which suits a fit
  // that has none and is refused by the column test below for other fits.
  if (y.is_none()) invalid("residuals need the responses y with the covariates X");
  const Array xy = pack_arrays(x, y, true, 0);
  // The packed array always has the constant and the response beside the covariates here, whatever
  // the model, hence the 2.
  if (xy.shape(1) - 2 != a.reported().covariates) {
    invalid("X has " + std::to_string(xy.shape(1) - 2) + " columns; the fit has " +
            std::to_string(a.reported().covariates) + " covariates");
  }
  if (xy.shape(0) < 1) invalid("residuals need at least 1 record");
  // New data: residuals of the reported point on records of their own
  // (without the constant column when the model has none).
  skewreg::Result on_new = a.reported();
  // Changed on a copy: the estimates stay those of the fit, but the number of records must match
  // the new data, since it sets where each column of the packed values begins.
  on_new.records = xy.shape(0);
  // pack_arrays writes the constant column in any case. A model without one starts a column later:
  // with 5 new records the first 5 doubles are passed over.
  const std::size_t skip = on_new.intercept ? 0 : static_cast<std::size_t>(xy.shape(0));
  const std::span<const double> values(xy.data() + skip,
                                       static_cast<std::size_t>(xy.size()) - skip);
  return residual_dict(interruptible([&](const std::atomic<bool>* cancel) {
    return skewreg::residuals(on_new, values, a.settings.fit.threads, cancel);
  }));
}

// The prediction of new records `x` (the fit's covariates, column by
// column) at `probabilities` (none: the means alone).
skewreg::Prediction predict_records(const Fit& f, const py::object& x, py::ssize_t records,
                                    const std::vector<double>& probabilities) {
  const skewreg::Analysis& a = f.analysis;
  // Packs [1 | X] without a response. `records` matters when X is None, as for a fit of the
  // constant alone, and otherwise X sets the number of rows.
  const Array packed = pack_arrays(x, py::none(), false, records);
  const py::ssize_t n = packed.shape(0);
  if (packed.shape(1) - 1 != a.reported().covariates) {
    invalid("X has " + std::to_string(packed.shape(1) - 1) + " columns; the fit has " +
            std::to_string(a.reported().covariates) + " covariates");
  }
  // The covariates start after the column of ones, so the view begins `rows` doubles in. With 4
  // records and 2 covariates the packed array has 12 values and the view covers the last 8.
  const auto rows = static_cast<std::size_t>(n);
  const std::span<const double> covariates(
      packed.data() + rows, rows * static_cast<std::size_t>(a.reported().covariates));
  skewreg::Prediction pr =
      probabilities.empty()
          ? skewreg::predict(a, covariates, static_cast<skewreg::Count>(n))
          : skewreg::predict(a, covariates, static_cast<skewreg::Count>(n), probabilities);
  if (pr.status != skewreg::Status::ok) fail(pr.status, pr.message);
  return pr;
}

Array fit_predict(const Fit& f, const py::object& x, py::ssize_t records) {
  // An empty list of probabilities asks for the means alone.
  return vector_array(predict_records(f, x, records, {}).mean);
}

// The means and, per probability, the predictive quantiles of new records.
py::dict fit_predict_quantiles(const Fit& f, const py::object& x, py::ssize_t records,
                               const std::vector<double>& probabilities) {
  const skewreg::Prediction pr = predict_records(f, x, records, probabilities);
  py::dict d;
  d["mean"] = vector_array(pr.mean);
  // A list with one array for each entry of pr.quantiles, kept in the order in which the
  // prediction holds them.
  py::list qs;
  for (const std::vector<double>& q : pr.quantiles) qs.append(vector_array(q));
  d["quantiles"] = qs;
  return d;
}

std::string fit_plot(const Fit& f, const std::string& source) {
  const std::span<const double> xy(f.design.data(), static_cast<std::size_t>(f.design.size()));
  skewreg::Analysis a = named(f, source);
  std::string svg;
  const skewreg::Problem problem = interruptible([&](const std::atomic<bool>* cancel) {
    // Set on the local copy made by named(). The flag lives as long as the call to
    // interruptible(), so its address must not reach the fit's own settings.
    a.settings.fit.cancel = cancel;
    return skewreg::plot_svg(a, xy, svg);
  });
  if (problem) fail(problem.status, problem.message);
  return svg;
}

// The Wald intervals of the reported point at `level`, as the summary forms
// them: (parameters x 2).
Array fit_intervals(const Fit& f, double level) {
  // Checked before the summary is formed, so a level that is not allowed raises an exception
  // naming it through the library's own message.
  if (const skewreg::Problem p = skewreg::validate_level(level)) fail(p.status, p.message);
  const skewreg::Analysis& a = f.analysis;
  // The covariance the analysis follows (robust, say), not the reported
  // point's own.
  skewreg::Result point = a.reported();
  // With cov_type "robust", for example, the summary holds the robust covariance and the point its
  // own. Replacing both the matrix and the standard errors on the copy keeps these intervals in
  // line with the summary's.
  point.covariance = a.summary.covariance;
  point.standard_errors = a.summary.standard_errors;
  const skewreg::Summary s = skewreg::summarize(point, a.settings.names, level, a.made_check());
  if (s.status != skewreg::Status::ok) fail(s.status, s.message);
  const auto p = static_cast<py::ssize_t>(s.lower.size());
  Array ci({p, py::ssize_t{2}});
  for (py::ssize_t i = 0; i < p; ++i) {
    ci.mutable_at(i, 0) = s.lower[static_cast<std::size_t>(i)];
    ci.mutable_at(i, 1) = s.upper[static_cast<std::size_t>(i)];
  }
  return ci;
}

// ---- Tables --------------------------------------------------------------

skewreg::MissingPolicy missing_policy(const std::string& m) {
  if (m == "error") return skewreg::MissingPolicy::error;
  if (m == "drop") return skewreg::MissingPolicy::drop;
  invalid("missing must be \"error\" or \"drop\", not \"" + m + "\"");
}

char separator_of(const std::string& s) {
  // The names accepted are the ones read_table gives back for the separator it used, so a result
  // can be passed in again: "tab" for a tab, "blanks" for runs of blanks, and the character itself
  // for a comma or a semicolon.
  if (s.empty() || s == "auto") return skewreg::SEPARATOR_DETECT;
  if (s == "," || s == ";") return s[0];
  if (s == "tab" || s == "\t") return '\t';
  if (s == "blanks" || s == " ") return skewreg::SEPARATOR_BLANKS;
  invalid("sep must be \",\", \";\", \"tab\", \"blanks\" or \"auto\", not \"" + s + "\"");
}

skewreg::Header header_of(const py::object& h) {
  // None leaves the choice to the reader; True and False force a header line or none.
  if (h.is_none()) return skewreg::Header::detect;
  return h.cast<bool>() ? skewreg::Header::present : skewreg::Header::absent;
}

// The design a table gives, as the batch command reads it.
struct Table {
  // Not a copy of what was read: the array refers to the storage of the Design it came from, which
  // lives as long as the array does.
  Array design;
  std::vector<std::string> covariate_names;
  std::string response_name;
  std::int64_t records_dropped = 0;
  // Positions among the records read, counted from 0, so they can be used directly as indices into
  // `lines`.
  std::vector<std::int64_t> dropped;
  // Counted from 1, as an editor shows them. Its length is the number of records used plus those
  // dropped.
  std::vector<std::int64_t> lines;  // of every record read
  bool header = false;
  std::string separator;
  std::string formula;             // as given, when one was
  std::vector<std::string> terms;  // its expanded terms
  std::string offset_name;         // empty: no offset
  std::vector<double> offset;      // of every record used
  bool has_intercept = true;       // the design's column 0 is the constant
  std::string weights_name;        // empty: no case weights
  std::vector<double> weights;     // of every record used
  std::int64_t records_zero_weight = 0;
};

Table read_table(const std::string& path, const std::optional<std::string>& text,
                 const std::string& source, const std::string& formula, const std::string& response,
                 const std::vector<std::string>& predictors, std::int32_t covariates,
                 std::int64_t records, const py::object& header, const std::string& sep,
                 const std::string& missing, const std::vector<std::string>& factors,
                 const std::vector<std::pair<std::string, std::string>>& references,
                 const std::string& weights = {}) {
  skewreg::TableOptions o;
  o.weights = weights;
  o.formula = formula;
  o.response = response;
  o.predictors = predictors;
  o.covariates = covariates;
  o.records = records;
  o.header = header_of(header);
  o.separator = separator_of(sep);
  o.missing = missing_policy(missing);
  o.factors = factors;
  o.references = references;
  skewreg::Design d;
  skewreg::Problem p;
  {
    // The interpreter is released while the table is read and parsed. The options were turned into
    // C++ values before this point, so no Python object is touched in the block.
    py::gil_scoped_release unlocked;
    // A text that is given wins over the path, and `source` is then the name used in messages.
    // Without a text the path itself names the file.
    p = text ? skewreg::read_design_text(*text, source, o, d) : skewreg::read_design(path, o, d);
  }
  if (p) fail(p.status, p.message);
  Table t;
  const auto n = static_cast<py::ssize_t>(d.records);
  const auto width = static_cast<py::ssize_t>(d.covariates) + (d.has_intercept ? 2 : 1);
  // The names, counts and vectors are copied now, because `d` is moved from further down and no
  // longer holds them afterwards.
  t.has_intercept = d.has_intercept;
  t.covariate_names = d.covariate_names;
  t.response_name = d.response_name;
  t.records_dropped = d.records_dropped;
  t.dropped = d.dropped;
  t.formula = d.formula;
  t.terms = d.terms;
  t.offset_name = d.offset_name;
  t.offset = d.offset;
  t.weights_name = d.weights_name;
  t.weights = d.weights;
  t.records_zero_weight = d.records_zero_weight;
  // Lines are kept for dropped records too: 10 used and 2 dropped give 12 entries, and the
  // positions in `dropped` then point at the right ones.
  const std::int64_t read = d.records + d.records_dropped;
  t.lines.reserve(static_cast<std::size_t>(read));
  for (std::int64_t i = 0; i < read; ++i) t.lines.push_back(d.line_of(i));
  // The array takes over the design's storage: the values are not copied.
  auto owner = std::make_unique<skewreg::Design>(std::move(d));
  // Taken from the moved Design. The values are a heap block owned through a pointer, so their
  // address stays the same for as long as that Design lives.
  double* const values = owner->xy().data();
  // The capsule's destructor deletes the Design once numpy drops the last reference to the array's
  // base. It is created while `owner` still holds the object, so a failure to make the capsule
  // does not lose it.
  py::capsule keeper(owner.get(), [](void* p) {
    std::unique_ptr<skewreg::Design>(static_cast<skewreg::Design*>(p));
  });
  // From here on the capsule alone owns the Design. The reference serves to read its remaining
  // fields, and `keeper` keeps it valid.
  skewreg::Design& kept = *owner.release();
  // Given a base object, numpy uses the storage in place instead of copying it. The f_style flag
  // supplies column-major strides, matching the packed design.
  t.design = Array({n, width}, values, keeper);
  t.header = kept.header;
  // Turns the separator back into the words separator_of accepts, since a bare tab or blank would
  // be hard to see in a printed result.
  switch (kept.separator) {
    case '\t':
      t.separator = "tab";
      break;
    case skewreg::SEPARATOR_BLANKS:
      t.separator = "blanks";
      break;
    default:
      t.separator = std::string(1, kept.separator);
      break;
  }
  return t;
}

// Runs `body`, turning storage that cannot be obtained into the library's
// failure.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  // std::length_error is treated like bad_alloc because a container asked for more than its
  // maximum size throws it. Both reach Python as NoStorage, which is also a MemoryError. Other
  // exceptions, a Failure among them, pass through to the translators unchanged.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    fail(skewreg::Status::no_storage, "cannot obtain storage for the data and the fit");
  } catch (const std::length_error&) {
    fail(skewreg::Status::no_storage, "cannot obtain storage for the data and the fit");
  }
}

// ---- Records held in parts elsewhere ------------------------------------

// The sums of one part (a packed design, n × (k+2) in column order) for
// the named pass, at `point` where the pass takes one.
py::array_t<double> part_sums(const std::string& kind, const Array& design,
                              const std::vector<double>& point, bool at_zero, std::int32_t threads,
                              const std::vector<double>& before, bool per_block, bool constant) {
  const py::ssize_t width = constant ? 2 : 1;
  // At least two columns either way: the constant and the response, or one covariate and the
  // response.
  if (design.ndim() != 2 || design.shape(1) < width + (constant ? 0 : 1))
    invalid(constant ? "the design must have n rows and k + 2 columns"
                     : "the design must have n rows and k + 1 columns (k at least 1)");
  const auto n = static_cast<skewreg::Count>(design.shape(0));
  const auto k = static_cast<std::int32_t>(design.shape(1) - width);
  const std::span<const double> xy(design.data(), static_cast<std::size_t>(design.size()));
  // Starts from the sums of the parts before this one, so that moments and residual powers can be
  // carried from part to part. An empty `before` starts afresh.
  std::vector<double> sums(before);
  skewreg::Problem p;
  {
    // The pass works on C++ values and on the array's raw storage, so other Python threads can run
    // meanwhile, for instance on other parts.
    py::gil_scoped_release unlocked;
    if (kind == "moments") {
      p = skewreg::moment_sums(xy, n, k, sums, constant);
    } else if (kind == "residual_powers") {
      p = skewreg::residual_power_sums(xy, n, k, point, sums, constant);
    } else if (kind == "column_spreads") {
      p = skewreg::column_spread_sums(xy, n, k, point, sums, constant);
    } else if (kind == "deviance") {
      p = skewreg::deviance_sums(xy, n, k, point, sums, threads, per_block, constant);
    } else if (kind == "derivatives") {
      p = skewreg::derivative_sums(xy, n, k, point, at_zero, sums, threads, per_block, constant);
    } else if (kind == "score_outer") {
      p = skewreg::score_outer_sums(xy, n, k, point, sums, threads, constant);
    } else {
      // Reported the same way as a failure of a pass, so that one test after the block serves
      // both.
      p = skewreg::Problem(skewreg::Status::invalid_data, "no pass named " + kind);
    }
  }
  if (p) fail(p.status, p.message);
  // Without a base object numpy copies the values, so the local vector may go.
  return py::array_t<double>(static_cast<py::ssize_t>(sums.size()), sums.data());
}

// A host in Python: an object whose methods moments(), residual_powers(beta),
// deviance(cp), derivatives(cp, at_zero) and score_outer(cp) return the
// totals over every part as sequences of floats. Called on the analysis's
// thread with the interpreter taken for each call; the first exception a
// method raises ends the analysis and is raised again when it returns.
class PythonHost final : public skewreg::PartialEvaluator {
 public:
  PythonHost(const py::object& host, const std::atomic<bool>* cancel,
             std::optional<py::error_already_set>& raised)
      : host_(host), cancel_(cancel), raised_(raised) {}

  skewreg::Problem moments(std::vector<double>& sums) override {
    return call(sums, [&] { return host_.attr("moments")(); });
  }
  skewreg::Problem residual_powers(std::span<const double> beta,
                                   std::vector<double>& sums) override {
    return call(sums, [&] { return host_.attr("residual_powers")(list_of(beta)); });
  }
  skewreg::Problem deviance(std::span<const double> cp, std::vector<double>& sums) override {
    return call(sums, [&] { return host_.attr("deviance")(list_of(cp)); });
  }
  skewreg::Problem derivatives(std::span<const double> cp, bool at_zero,
                               std::vector<double>& sums) override {
    return call(sums, [&] { return host_.attr("derivatives")(list_of(cp), at_zero); });
  }
  skewreg::Problem score_outer(std::span<const double> cp, std::vector<double>& sums) override {
    return call(sums, [&] { return host_.attr("score_outer")(list_of(cp)); });
  }
  // The host also needs this method when the covariance is by clusters, because the labels stay
  // with the host and are not part of the settings.
  skewreg::Problem cluster_scores(std::span<const double> cp, std::vector<double>& sums) override {
    return call(sums, [&] { return host_.attr("cluster_scores")(list_of(cp)); });
  }
  skewreg::Problem column_spreads(std::span<const double> means,
                                  std::vector<double>& sums) override {
    return call(sums, [&] { return host_.attr("column_spreads")(list_of(means)); });
  }
  skewreg::Problem transform(std::span<const double> means,
                             std::span<const int> exponents) override {
    // call() wants somewhere to put sums, but this method gives none. The function handed over
    // returns an empty list for the conversion and ignores what the host returned.
    std::vector<double> none;
    return call(none, [&] {
      py::list e;
      for (const int x : exponents) e.append(x);
      host_.attr("transform")(list_of(means), e);
      return py::list();
    });
  }
  skewreg::Problem keep_columns(std::span<const std::size_t> columns) override {
    // As in transform(), a place for the empty result. The host changes the parts it holds, and
    // nothing comes back but success or failure.
    std::vector<double> none;
    return call(none, [&] {
      py::list c;
      for (const std::size_t x : columns) c.append(x);
      host_.attr("keep_columns")(c);
      return py::list();
    });
  }

 private:
  // Creates Python objects, so the interpreter must be held. The methods above call it inside the
  // function they pass to call(), which runs after the interpreter has been taken; building the
  // list before call() would break that.
  static py::list list_of(std::span<const double> v) {
    py::list l;
    for (const double x : v) l.append(x);
    return l;
  }

  // The single way to the host. It looks at the cancellation flag, takes the interpreter, runs
  // `method` and turns the outcome into a Problem, since the library's analysis expects a returned
  // status and not a Python exception.
  template <class F>
  skewreg::Problem call(std::vector<double>& sums, const F& method) {
    // Looked at before the interpreter is taken, so a cancelled analysis stops without waiting for
    // it and without starting another pass in the host.
    if (cancel_ != nullptr && cancel_->load()) {
      return {skewreg::Status::cancelled, "cancelled by the caller"};
    }
    py::gil_scoped_acquire locked;
    // Once a method has raised, the host is not called again, and the first exception is the one
    // that is kept.
    if (raised_) return {skewreg::Status::output_error, "the host failed"};
    try {
      // The totals replace whatever `sums` held before. A sequence with an entry that is not a
      // number makes the cast throw, which the second handler reports as invalid data.
      sums = py::cast<std::vector<double>>(method());
    } catch (py::error_already_set& e) {
      // Moved while `locked` still holds the interpreter. The status returned serves to end the
      // analysis; run_partitioned throws the stored exception before it looks at that status.
      raised_.emplace(std::move(e));
      return {skewreg::Status::output_error, "the host failed"};
    } catch (const py::cast_error&) {
      return {skewreg::Status::invalid_data, "the host returned sums that are not numbers"};
    }
    return {};
  }

  py::object host_;
  const std::atomic<bool>* cancel_;
  // Refers to the caller's variable, because the exception has to outlive this object: it is
  // thrown again after the analysis has returned and the host wrapper is gone.
  std::optional<py::error_already_set>& raised_;
};

std::unique_ptr<Fit> run_partitioned(const py::object& host, std::int64_t records,
                                     std::vector<std::string> covariate_names,
                                     std::string response_name, std::int32_t max_evaluations,
                                     std::int32_t max_iterations, double level,
                                     std::int64_t records_dropped, std::string missing, bool check,
                                     const std::string& cov_type, std::string formula,
                                     std::vector<std::string> terms, std::string offset,
                                     bool intercept) {
  skewreg::AnalysisOptions settings;
  settings.fit.intercept = intercept;
  // Set directly, since set_covariance would insist on labels that are not here. The other names
  // go through it with no groups, where the record count of 0 is not used.
  if (cov_type == "cluster") {
    settings.covariance = skewreg::CovarianceType::cluster;  // the host holds the labels
  } else {
    set_covariance(settings, cov_type, py::none(), 0);
  }
  settings.fit.max_evaluations = max_evaluations;
  settings.fit.max_iterations = max_iterations;
  settings.level = level;
  settings.check = check ? skewreg::CheckMode::full : skewreg::CheckMode::none;
  settings.records_dropped = records_dropped;
  settings.missing = std::move(missing);
  settings.formula = std::move(formula);
  settings.terms = std::move(terms);
  settings.offset = std::move(offset);
  // Read before the names are moved into the settings, after which the vector's size would no
  // longer be k.
  const auto k = static_cast<std::int32_t>(covariate_names.size());
  settings.names.covariates = std::move(covariate_names);
  settings.names.response = std::move(response_name);
  auto f = std::make_unique<Fit>();
  std::optional<py::error_already_set> raised;
  f->analysis = interruptible([&](const std::atomic<bool>* cancel) {
    PythonHost h(host, cancel, raised);
    skewreg::Analysis a = skewreg::analyze_partitioned(h, records, k, settings);
    return a;
  });
  // The host's own exception goes first; the status that ended the analysis says no more than that
  // the host failed.
  if (raised) throw std::move(*raised);
  if (f->analysis.status != skewreg::Status::ok) fail(f->analysis.status, f->analysis.message);
  // An array of no rows but the right width. It keeps the `design` attribute 2-D, which restoring
  // a pickled result requires.
  f->design = Array(std::vector<py::ssize_t>{0, static_cast<py::ssize_t>(k) + (intercept ? 2 : 1)});
  return f;
}

}  // namespace

PYBIND11_MODULE(_skewreg, m) {
  m.doc() = "The compiled part of skewreg; use the package skewreg.";

  // Filled before anything that can fail is offered to Python. Error has to come first because the
  // other classes name it among their bases.
  Exceptions& e = exceptions();
  e.error = new_exception(m, "Error", PyExc_Exception,
                          "A failure of skewreg; .status names the library's status.");
  // A second, built-in base lets callers catch the failure without knowing this module: `except
  // ValueError` works here, and RuntimeError and MemoryError do for the classes below.
  e.invalid_data =
      new_exception(m, "InvalidData", py::make_tuple(e.error, py::handle(PyExc_ValueError)),
                    "Data or arguments that do not make a model.");
  e.input_error =
      new_exception(m, "InputError", py::make_tuple(e.error, py::handle(PyExc_ValueError)),
                    "A data table that cannot be read as asked.");
  e.fit_error =
      new_exception(m, "FitError", py::make_tuple(e.error, py::handle(PyExc_RuntimeError)),
                    "The fit stopped: the likelihood's own checks refused an argument.");
  e.no_storage =
      new_exception(m, "NoStorage", py::make_tuple(e.error, py::handle(PyExc_MemoryError)),
                    "Storage for the data or the fit could not be obtained.");
  // pybind11 calls this with a C++ exception that left a bound function. Catching Failure alone
  // lets the others escape from the rethrow, and pybind11 then tries its remaining translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Failure& f) {
      raise(f);
    }
  });

  py::class_<Fit>(m, "_Fit")
      .def("fields", [](const Fit& f) { return fit_fields(f); })
      .def("to_json",
           [](const Fit& f) { return guarded([&] { return skewreg::to_json(f.analysis); }); })
      .def(
          "summary",
          [](const Fit& f, const std::string& source) {
            return guarded([&] { return skewreg::summary_text(named(f, source)); });
          },
          py::arg("source"))
      .def("weights",
           [](const Fit& f) {
             // A new array of its own, empty when the fit had no case weights.
             py::array_t<double> out(static_cast<py::ssize_t>(f.weights.size()));
             std::copy(f.weights.begin(), f.weights.end(), out.mutable_data());
             return out;
           })
      .def(
          "residuals",
          [](const Fit& f, const py::object& x, const py::object& y) {
            return guarded([&] { return fit_residuals(f, x, y); });
          },
          py::arg("X") = py::none(), py::arg("y") = py::none())
      .def(
          "predict",
          [](const Fit& f, const py::object& x, py::ssize_t records) {
            return guarded([&] { return fit_predict(f, x, records); });
          },
          py::arg("X"), py::arg("records"))
      .def(
          "predict_quantiles",
          [](const Fit& f, const py::object& x, py::ssize_t records,
             const std::vector<double>& probabilities) {
            return guarded([&] { return fit_predict_quantiles(f, x, records, probabilities); });
          },
          py::arg("X"), py::arg("records"), py::arg("quantiles"))
      .def(
          "plot_svg",
          [](const Fit& f, const std::string& source) {
            return guarded([&] { return fit_plot(f, source); });
          },
          py::arg("source"))
      .def(
          "profile_intervals",
          [](const Fit& f, double level) {
            return guarded([&] {
              const std::span<const double> xy(f.design.data(),
                                               static_cast<std::size_t>(f.design.size()));
              // Filled by the library while the interpreter is released, then copied into a numpy
              // array after it has been taken back and the outcome has been tested.
              std::vector<double> lower, upper;
              skewreg::Problem p;
              {
                py::gil_scoped_release unlocked;
                p = skewreg::profile_intervals(f.analysis, xy, level, lower, upper);
              }
              if (p) fail(p.status, p.message);
              const auto n = static_cast<py::ssize_t>(lower.size());
              Array ci({n, py::ssize_t{2}});
              for (py::ssize_t i = 0; i < n; ++i) {
                ci.mutable_at(i, 0) = lower[static_cast<std::size_t>(i)];
                ci.mutable_at(i, 1) = upper[static_cast<std::size_t>(i)];
              }
              return ci;
            });
          },
          py::arg("level"))
      .def(
          "intervals",
          [](const Fit& f, double level) {
            return guarded([&] { return fit_intervals(f, level); });
          },
          py::arg("level"))
      .def_property_readonly("design", [](const Fit& f) { return f.design; })
      .def(py::pickle(
          [](const Fit& f) { return py::make_tuple(analysis_state(f.analysis), f.design); },
          [](const py::tuple& t) {
            if (t.size() != 2) invalid("not the state of a skewreg result");
            auto f = std::make_unique<Fit>();
            // The order matters: the analysis comes first, then the weights, and own_weights()
            // last, because assigning the analysis replaces the view that own_weights() sets.
            f->analysis = analysis_of_state(t[0].cast<py::dict>());
            f->weights = weights_of_state(t[0].cast<py::dict>());
            f->own_weights();
            // Column order is asked for again, since the methods of the fit read the array as
            // packed columns. A failed conversion gives an empty array, which the next test
            // refuses.
            f->design = Array::ensure(t[1]);
            if (!f->design || f->design.ndim() != 2)
              invalid("not the state of a skewreg result: no design");
            return f;
          }));

  m.def(
      "_pack",
      [](const py::object& x, const py::object& y) {
        return guarded([&] { return pack_arrays(x, y, true, 0); });
      },
      py::arg("X"), py::arg("y"),
      "The packed design [1 | X | y] (n × (k+2), column order) of X and y, one copy.");

  m.def(
      "_fit_design",
      [](Array design, std::vector<std::string> names, std::string response,
         std::int32_t max_evaluations, std::int32_t max_iterations, double level,
         std::int64_t records_dropped, std::string missing, bool check, std::int32_t threads,
         const std::string& cov_type, const py::object& groups, const py::object& progress,
         std::string formula, std::vector<std::string> terms, std::string offset, bool intercept,
         const py::object& weights, std::string weights_name, std::int64_t records_zero_weight,
         const std::string& method) {
        return guarded([&] {
          return run_fit(std::move(design), std::move(names), std::move(response), max_evaluations,
                         max_iterations, level, records_dropped, std::move(missing), check, threads,
                         cov_type, groups, progress, std::move(formula), std::move(terms),
                         std::move(offset), intercept, weights, std::move(weights_name),
                         records_zero_weight, method);
        });
      },
      py::arg("design"), py::arg("names"), py::arg("response"), py::arg("max_evaluations"),
      py::arg("max_iterations"), py::arg("level"), py::arg("records_dropped") = 0,
      py::arg("missing") = "error", py::arg("check") = true, py::arg("threads") = 1,
      py::arg("cov_type") = "observed", py::arg("groups") = py::none(),
      py::arg("progress") = py::none(), py::arg("formula") = "",
      py::arg("terms") = std::vector<std::string>{}, py::arg("offset") = "",
      py::arg("intercept") = true, py::arg("weights") = py::none(), py::arg("weights_name") = "",
      py::arg("records_zero_weight") = 0, py::arg("method") = "ml",
      "Fits a packed design (n × (k+2) float64, column order, not used by anyone else while the "
      "fit runs; it is kept by the result; n × (k+1) without the constant column when intercept "
      "is false).");

  m.def(
      "_read_table",
      [](const std::string& path, const std::optional<std::string>& text, const std::string& source,
         const std::string& formula, const std::string& response,
         const std::vector<std::string>& predictors, std::int32_t covariates, std::int64_t records,
         const py::object& header, const std::string& sep, const std::string& missing,
         const std::vector<std::string>& factors,
         const std::vector<std::pair<std::string, std::string>>& references,
         const std::string& weights) {
        return guarded([&] {
          Table t = read_table(path, text, source, formula, response, predictors, covariates,
                               records, header, sep, missing, factors, references, weights);
          py::dict d;
          d["design"] = t.design;
          d["covariate_names"] = t.covariate_names;
          d["response_name"] = t.response_name;
          d["records_dropped"] = t.records_dropped;
          d["dropped"] = py::array_t<std::int64_t>(static_cast<py::ssize_t>(t.dropped.size()),
                                                   t.dropped.data());
          d["lines"] =
              py::array_t<std::int64_t>(static_cast<py::ssize_t>(t.lines.size()), t.lines.data());
          d["header"] = t.header;
          d["separator"] = t.separator;
          d["formula"] = t.formula;
          d["terms"] = t.terms;
          d["offset_name"] = t.offset_name;
          d["has_intercept"] = t.has_intercept;
          // None when the table has no offset, which an array of no values would leave the caller
          // to work out.
          d["offset"] = t.offset.empty()
                            ? py::object(py::none())
                            : py::object(py::array_t<double>(
                                  static_cast<py::ssize_t>(t.offset.size()), t.offset.data()));
          d["weights_name"] = t.weights_name;
          d["weights"] = t.weights.empty()
                             ? py::object(py::none())
                             : py::object(py::array_t<double>(
                                   static_cast<py::ssize_t>(t.weights.size()), t.weights.data()));
          d["records_zero_weight"] = t.records_zero_weight;
          return d;
        });
      },
      py::arg("path"), py::arg("text"), py::arg("source"), py::arg("formula"), py::arg("response"),
      py::arg("predictors"), py::arg("covariates"), py::arg("records"), py::arg("header"),
      py::arg("sep"), py::arg("missing"), py::arg("factors"), py::arg("references"),
      py::arg("weights") = "");

  m.def(
      "_parse_formula",
      [](const std::string& text) {
        skewreg::ModelFormula f;
        if (const skewreg::Problem p = skewreg::parse_model_formula(text, f))
          fail(p.status, p.message);
        py::list terms;
        // Runs one step past the last term so that a `.` written at the end is still placed. With
        // one term `a` and `.` at position 1, step 0 appends "a", step 1 appends None and then
        // leaves the loop.
        for (std::size_t t = 0; t <= f.terms.size(); ++t) {
          if (f.every_other && t == f.every_other_position) terms.append(py::none());
          if (t == f.terms.size()) break;
          // Joins the names of a term's factors with colons, so an interaction of g and z reads
          // "g:z" and a term of one factor is just its name.
          std::string name;
          for (const std::size_t x : f.terms[t].factors)
            name += (name.empty() ? "" : ":") + f.factors[x].name;
          terms.append(name);
        }
        return py::make_tuple(f.response.name, terms);
      },
      py::arg("text"),
      "(response, terms) of a formula: the terms as written, without the intercept and the "
      "offsets; a term None stands for `.` (every other column).");

  m.def("_part_sums", &part_sums, py::arg("kind"), py::arg("design"),
        py::arg("point") = std::vector<double>{}, py::arg("at_zero") = false,
        py::arg("threads") = 1, py::arg("before") = std::vector<double>{},
        py::arg("per_block") = false, py::arg("constant") = true,
        "The sums of one part of the records (a packed design) for a pass of the fit, the "
        "moments and residual powers continuing `before` (the sums of the parts before it): "
        "\"moments\", \"residual_powers\" (at beta), \"column_spreads\" (about the means), "
        "\"deviance\", \"derivatives\", \"score_outer\" (at a point).");
  m.def(
      "_transform_part",
      [](const Array& design, const std::vector<double>& means, const std::vector<int>& exponents,
         bool constant) {
        const py::ssize_t width = constant ? 2 : 1;
        if (design.ndim() != 2 || design.shape(1) < 2)
          invalid("the design must have n rows and k + 2 columns (k + 1 without the constant)");
        const auto n = static_cast<skewreg::Count>(design.shape(0));
        const auto k = static_cast<std::int32_t>(design.shape(1) - width);
        // A new array, because transform_part changes the values in place and the caller's part
        // has to stay as it is. Both arrays are column-major, so the values can be copied straight
        // through.
        py::array_t<double, py::array::f_style> out({design.shape(0), design.shape(1)});
        std::copy_n(design.data(), design.size(), out.mutable_data());
        const std::span<double> xy(out.mutable_data(), static_cast<std::size_t>(out.size()));
        if (skewreg::Problem p = skewreg::transform_part(xy, n, k, means, exponents, constant)) {
          fail(p.status, p.message);
        }
        return out;
      },
      py::arg("design"), py::arg("means"), py::arg("exponents"), py::arg("constant") = true,
      "A part's design with its columns centred and rescaled as the fit asks: (v - mean)·2^-e "
      "column by column.");
  m.def(
      "_cluster_score_sums",
      [](const Array& design, const std::vector<double>& point,
         const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& clusters,
         bool constant) {
        const py::ssize_t width = constant ? 2 : 1;
        if (design.ndim() != 2 || design.shape(1) < 2)
          invalid("the design must have n rows and k + 2 columns (k + 1 without the constant)");
        const auto n = static_cast<skewreg::Count>(design.shape(0));
        const auto k = static_cast<std::int32_t>(design.shape(1) - width);
        // Filled by the pass: the labels it met and their sums. How many clusters there are is
        // known only afterwards, so the output array is made after the call.
        std::vector<std::int64_t> labels;
        std::vector<double> sums;
        skewreg::Problem p;
        {
          py::gil_scoped_release unlocked;
          p = skewreg::cluster_score_sums(
              std::span<const double>(design.data(), static_cast<std::size_t>(design.size())), n, k,
              point,
              std::span<const std::int64_t>(clusters.data(),
                                            static_cast<std::size_t>(clusters.size())),
              labels, sums, constant);
        }
        if (p) fail(p.status, p.message);
        const auto groups = static_cast<py::ssize_t>(labels.size());
        // One row per label, row by row, unlike the column-major designs. With the constant and k
        // = 2 a row has 2 + 2 + 1 = 5 sums, and without it 4.
        py::array_t<double> out({groups, static_cast<py::ssize_t>(k) + width + 1});
        std::copy(sums.begin(), sums.end(), out.mutable_data());
        return py::make_tuple(py::array_t<std::int64_t>(groups, labels.data()), out);
      },
      py::arg("design"), py::arg("point"), py::arg("clusters"), py::arg("constant") = true,
      "The clusters' score sums of one part: (labels in the order first seen, G × np sums).");
  m.def(
      "_fold_sums",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& slots,
         std::size_t width) {
        // The `slots` argument is converted to C order, so a 2-D array with a row per block is
        // read block after block, `width` values at a time.
        std::vector<double> total;
        skewreg::fold_sums(
            std::span<const double>(slots.data(), static_cast<std::size_t>(slots.size())), width,
            total);
        return py::array_t<double>(static_cast<py::ssize_t>(total.size()), total.data());
      },
      py::arg("slots"), py::arg("width"),
      "Blocks' sums (`width` values each, in block order) added in block order.");
  m.attr("PART_BLOCK_RECORDS") = skewreg::PART_BLOCK_RECORDS;
  m.def(
      "_analyze_partitioned",
      [](const py::object& host, std::int64_t records, std::vector<std::string> names,
         std::string response, std::int32_t max_evaluations, std::int32_t max_iterations,
         double level, std::int64_t records_dropped, std::string missing, bool check,
         const std::string& cov_type, std::string formula, std::vector<std::string> terms,
         std::string offset, bool intercept) {
        return guarded([&] {
          return run_partitioned(host, records, std::move(names), std::move(response),
                                 max_evaluations, max_iterations, level, records_dropped,
                                 std::move(missing), check, cov_type, std::move(formula),
                                 std::move(terms), std::move(offset), intercept);
        });
      },
      py::arg("host"), py::arg("records"), py::arg("names"), py::arg("response"),
      py::arg("max_evaluations") = 200, py::arg("max_iterations") = 150, py::arg("level") = 0.95,
      py::arg("records_dropped") = 0, py::arg("missing") = "error", py::arg("check") = true,
      py::arg("cov_type") = "observed", py::arg("formula") = "",
      py::arg("terms") = std::vector<std::string>{}, py::arg("offset") = "",
      py::arg("intercept") = true,
      "The analysis of records held in parts by `host` (its methods give the totals of every "
      "pass); the result holds no design.");

  m.def("_number_name", &shortest, py::arg("value"),
        "A number's shortest text that reads back exactly, as factor levels of numbers are named.");
  m.attr("MAX_FACTOR_LEVELS") = skewreg::MAX_FACTOR_LEVELS;
  m.attr("CONSTANT_NAME") = std::string(skewreg::CONSTANT_NAME);

  // The columns a formula names (in the order first named), whether it
  // holds `.`, and the response's column.
  m.def(
      "_formula_columns",
      [](const std::string& formula) {
        skewreg::ModelFormula f;
        if (const skewreg::Problem p = skewreg::parse_model_formula(formula, f))
          fail(p.status, p.message);
        // A response that names no column of its own leaves this empty. The first column the
        // formula mentions then stands in for it, if there is one.
        std::string response = f.response.column;
        if (response.empty() && !f.columns.empty()) response = f.columns.front();
        return py::make_tuple(f.columns, f.every_other, response, f.intercept_removed_by);
      },
      py::arg("formula"));

  // The formula engine on columns handed over from Python: name -> a
  // float64 array (NaN missing; a contiguous one is read in place), or a
  // pair (int32 level codes, -1 missing; the levels' texts). An empty
  // formula stands for `response ~ covariates` as a list of columns gives
  // it.
  m.def(
      "_formula_design",
      [](const std::string& formula, const py::dict& columns, const std::string& response,
         const std::vector<std::string>& covariates, const std::vector<std::string>& factors,
         const std::vector<std::pair<std::string, std::string>>& references,
         const std::string& offset, bool drop, bool patsy_order, const py::object& record_label,
         bool intercept, const std::vector<std::string>& integers) {
        skewreg::ModelFormula f;
        if (formula.empty()) {
          f = skewreg::formula_of_columns(response, covariates);
          // The `intercept` argument counts in this branch alone. A formula that is given decides
          // about its own constant.
          f.has_intercept = intercept;
        } else {
          if (const skewreg::Problem p = skewreg::parse_model_formula(formula, f))
            fail(p.status, p.message);
        }
        // These vectors keep the converted arrays and level texts alive, because the entries of
        // `handed` view array storage and do not own it. They must last until build_model_design
        // has returned.
        std::vector<py::array_t<double, py::array::c_style | py::array::forcecast>> numbers;
        std::vector<py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>> codes;
        std::vector<std::vector<std::string>> levels;
        std::vector<skewreg::ModelColumn> handed;
        // The total number of columns is an upper limit for each vector. Reserving it up front
        // means that no vector reallocates while references to its elements are in use in the
        // loop.
        const auto count = static_cast<std::size_t>(py::len(columns));
        numbers.reserve(count);
        codes.reserve(count);
        levels.reserve(count);
        handed.reserve(count);
        for (const auto& [key, value] : columns) {
          skewreg::ModelColumn c;
          c.name = py::cast<std::string>(key);
          // A tuple marks a column of text as codes and levels; anything else is taken as numbers.
          if (py::isinstance<py::tuple>(value)) {
            const auto pair = py::reinterpret_borrow<py::tuple>(value);
            if (pair.size() != 2)
              invalid("column " + c.name + ": a pair of codes and levels, please");
            // The codes must be contiguous int32 for the view below. An array already in that form
            // is used in place, and another is converted into one that `codes` owns.
            auto& code = codes.emplace_back(py::reinterpret_borrow<py::object>(pair[0]));
            if (code.ndim() != 1) invalid("column " + c.name + " is not one-dimensional");
            std::vector<std::string>& level =
                levels.emplace_back(py::cast<std::vector<std::string>>(pair[1]));
            c.text = true;
            c.codes =
                std::span<const std::int32_t>(code.data(), static_cast<std::size_t>(code.size()));
            c.levels = level;
          } else {
            // Integers (an integer array, or a column listed among
            // `integers`) name their levels as a frame's int64 column does.
            c.integers = std::find(integers.begin(), integers.end(), c.name) != integers.end() ||
                         (py::isinstance<py::array>(value) &&
                          std::string_view("iu").find(
                              py::reinterpret_borrow<py::array>(value).dtype().kind()) !=
                              std::string_view::npos);
            // Converted to contiguous float64 when it is not that already. The integer kind was
            // noted just before, because it cannot be told from the converted array.
            auto& a = numbers.emplace_back(py::reinterpret_borrow<py::object>(value));
            if (a.ndim() != 1) invalid("column " + c.name + " is not one-dimensional");
            c.numbers = std::span<const double>(a.data(), static_cast<std::size_t>(a.size()));
          }
          handed.push_back(std::move(c));
        }
        skewreg::ModelOptions o;
        o.factors = factors;
        o.references = references;
        o.offset = offset;
        o.drop = drop;
        o.patsy_order = patsy_order;
        if (!record_label.is_none()) {
          // Calls back into Python. That is possible as it stands because the interpreter is held
          // all through this function; releasing it around build_model_design would require taking
          // it here.
          o.record_label = [&record_label](std::int64_t i) {
            return py::cast<std::string>(record_label(i));
          };
        }
        skewreg::ModelDesign d;
        if (const skewreg::Problem p = skewreg::build_model_design(f, handed, o, d))
          fail(p.status, p.message);
        const auto n = static_cast<py::ssize_t>(d.records);
        const py::ssize_t width =
            static_cast<py::ssize_t>(d.covariates) + (d.has_intercept ? 2 : 1);
        // The array takes over the design's storage, packed column by column.
        double* const values = d.values.get();
        // Takes charge of the values and frees them as the array of doubles they are, once numpy
        // lets go of the design.
        py::capsule keeper(d.values.release(),
                           [](void* p) { std::unique_ptr<double[]>(static_cast<double*>(p)); });
        const auto step = static_cast<py::ssize_t>(sizeof(double));
        // The strides spell out column order: 8 bytes from row to row and, for n = 3, 24 from
        // column to column. The maximum keeps the column step from becoming zero when no record is
        // left.
        Array design({n, width}, {step, step * std::max<py::ssize_t>(n, 1)}, values, keeper);
        // The columns coded as factors: text columns and numeric ones made
        // categorical by the formula or by `factors`.
        std::vector<std::string> categorical;
        for (const skewreg::ModelFactor& x : f.factors) {
          // A factor without a column of its own has nothing to look up in `factors` or to list.
          if (x.column.empty()) continue;
          const bool listed = std::find(factors.begin(), factors.end(), x.column) != factors.end();
          // The second search keeps a column that occurs in several factors of the formula from
          // being listed twice. The order is that of first appearance.
          if ((x.categorical || listed) &&
              std::find(categorical.begin(), categorical.end(), x.column) == categorical.end()) {
            categorical.push_back(x.column);
          }
        }
        py::dict out;
        out["design"] = design;
        out["covariate_names"] = d.covariate_names;
        out["response_name"] = d.response_name;
        out["terms"] = d.terms;
        out["formula"] = f.text;
        out["columns"] = f.columns;
        out["every_other"] = f.every_other;
        out["categorical"] = categorical;
        out["has_intercept"] = d.has_intercept;
        out["fitted_records_only"] = d.fitted_records_only;
        out["offset"] = d.offset.empty() ? py::object(py::none())
                                         : py::object(py::array_t<double>(n, d.offset.data()));
        out["offset_name"] = d.offset_name;
        // Copied, like the offset above, because the design `d` ends with this function. The
        // packed values alone are handed over without a copy.
        out["dropped"] =
            py::array_t<std::int64_t>(static_cast<py::ssize_t>(d.dropped.size()), d.dropped.data());
        return out;
      },
      py::arg("formula"), py::arg("columns"), py::arg("response") = "",
      py::arg("covariates") = std::vector<std::string>{},
      py::arg("factors") = std::vector<std::string>{},
      py::arg("references") = std::vector<std::pair<std::string, std::string>>{},
      py::arg("offset") = "", py::arg("drop") = false, py::arg("patsy_order") = true,
      py::arg("record_label") = py::none(), py::arg("intercept") = true,
      py::arg("integers") = std::vector<std::string>{},
      "The design of a formula from named columns (without a formula, of `response` on "
      "`covariates`, with the constant unless `intercept` is false): a dict of the packed design (the constant, the "
      "covariates, the response less the offset; n rows, column order), the names, the terms, the "
      "columns the formula names, those coded as factors, the offset and the records left out. "
      "Levels of integer arrays and of the columns named in `integers` are named as integers "
      "(2), those of other numbers as Python's floats (2.0).");
}
