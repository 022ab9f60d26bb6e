// The design of a parsed formula from named columns: each factor's values
// (numbers, or the levels of a categorical factor), the records left out,
// patsy's ordering of the terms and its choice of contrasts (treatment
// contrasts, full-rank indicators where a lower-order margin is absent),
// the columns as products, their names, and the packed matrix.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <numeric>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formula_internal.hpp"

namespace skewreg {

namespace {

using formula_detail::Expr;
using formula_detail::shown;

constexpr std::string_view RESPONSE_ROLE = "the response";
// The most columns a design may have (far past what a fit can take; a
// bound on the storage a formula of many levels' interactions would ask).
constexpr std::size_t MAX_DESIGN_COLUMNS = std::size_t{1} << 18;

Problem failed(const std::string& what) { return {Status::input_error, what}; }

// A factor as the design codes it.
struct Coded {
  const ModelFactor* factor = nullptr;
  bool categorical = false;
  // numeric: per record handed over, formed (`values`) or the column's own
  // (a plain column, not copied).
  std::vector<double> values;
  std::span<const double> view;
  // categorical: a level index per record handed over (-1 missing), the
  // levels' names in order, and the reference.
  std::vector<std::int32_t> level;
  std::vector<std::string> level_names;
  std::size_t reference = 0;
  // poly(): the orthogonal polynomials of degree 1, 2, ..., per record
  // handed over (those left out hold 0).
  std::vector<std::vector<double>> poly;
};

// The columns handed over, by name.
using ByName = std::unordered_map<std::string, const ModelColumn*>;

std::span<const double> numbers_of(const void* context, const std::string& name) {
  return static_cast<const ByName*>(context)->at(name)->numbers;
}

// Whether `text` is a decimal number (optional sign, digits with an
// optional point, an optional exponent), and its value.
bool level_value(const std::string& text, double& value) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t.back())) || t.back() == '.'))
    return false;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// The orthogonal polynomials of degree 1 to k of x over the records kept,
// as R's poly gives them: for the centred values, the monic polynomials
// orthogonal in the sum over the records (the three-term recurrence p(j+1)
// = (x - a_j) p_j - (n_j / n_(j-1)) p_(j-1), a_j = sum x p_j^2 / n_j, n_j =
// sum p_j^2), each scaled to unit length. Each is the part of x^j
// orthogonal to the lower powers, as R's QR construction gives it.
// Accuracy: on 200 lognormal values, within 4e-15 (absolute; columns of
// unit length) of a 60-digit Gram-Schmidt at degree 6 and 2e-12 at degree
// 10, where a Householder QR of the powers in double is off by 3e-13 and
// 2e-9; on evenly spread values, 2e-14 and 3e-13 of QR at 6 and 10.
template <class Row>
std::vector<std::vector<double>> orthogonal_polynomials(std::span<const double> x, std::size_t rows,
                                                        Row row, int k, std::size_t n) {
  double mean = 0.0;
  for (std::size_t i = 0; i < rows; ++i) mean += x[row(i)];
  mean /= static_cast<double>(rows);
  std::vector<double> xc(rows);
  for (std::size_t i = 0; i < rows; ++i) xc[i] = x[row(i)] - mean;
  std::vector<double> before(rows, 0.0);
  std::vector<double> p(rows, 1.0);
  double norm_before = 1.0;
  double norm = static_cast<double>(rows);
  std::vector<std::vector<double>> out;
  for (int j = 0; j < k; ++j) {
    double a = 0.0;
    for (std::size_t i = 0; i < rows; ++i) a += xc[i] * p[i] * p[i];
    a /= norm;
    const double b = j == 0 ? 0.0 : norm / norm_before;
    std::vector<double> next(rows);
    double next_norm = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
      next[i] = (xc[i] - a) * p[i] - b * before[i];
      next_norm += next[i] * next[i];
    }
    before = std::move(p);
    p = std::move(next);
    norm_before = norm;
    norm = next_norm;
    std::vector<double> column(n, 0.0);
    const double scale = 1.0 / std::sqrt(norm);
    for (std::size_t i = 0; i < rows; ++i) column[row(i)] = p[i] * scale;
    out.push_back(std::move(column));
  }
  return out;
}

// A subterm: each categorical factor of a term coded reduced (false) or
// full rank (true), sorted by factor.
using Subterm = std::vector<std::pair<std::size_t, bool>>;

bool contains(const Subterm& big, const Subterm& small) {
  return std::all_of(small.begin(), small.end(), [&](const auto& e) {
    return std::find(big.begin(), big.end(), e) != big.end();
  });
}

// The subterms of a term's categorical factors not yet used in its group,
// simplified as patsy does: a subterm one factor larger absorbs a smaller
// one, coding the extra factor full rank.
std::vector<Subterm> pick_contrasts(const std::vector<std::size_t>& categorical,
                                    std::set<Subterm>& used) {
  const std::size_t m = categorical.size();
  std::vector<std::vector<std::size_t>> subsets;  // positions in `categorical`
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << m); ++mask) {
    std::vector<std::size_t> s;
    for (std::size_t i = 0; i < m; ++i) {
      if ((mask >> i) & 1U) s.push_back(i);
    }
    subsets.push_back(std::move(s));
  }
  std::sort(subsets.begin(), subsets.end(), [](const auto& a, const auto& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  std::vector<Subterm> subterms;
  for (const auto& s : subsets) {
    Subterm st;
    for (const std::size_t i : s) st.emplace_back(categorical[i], false);
    std::sort(st.begin(), st.end());
    if (used.insert(st).second) subterms.push_back(std::move(st));
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t s = 0; s < subterms.size() && !changed; ++s) {
      for (std::size_t l = s + 1; l < subterms.size() && !changed; ++l) {
        const Subterm& small = subterms[s];
        const Subterm& large = subterms[l];
        if (large.size() != small.size() + 1 || !contains(large, small)) continue;
        Subterm merged = small;
        for (const auto& e : large) {
          if (std::find(small.begin(), small.end(), e) == small.end())
            merged.emplace_back(e.first, true);
        }
        std::sort(merged.begin(), merged.end());
        subterms[l] = std::move(merged);
        subterms.erase(subterms.begin() + static_cast<std::ptrdiff_t>(s));
        changed = true;
      }
    }
  }
  return subterms;
}

// A design column: for each factor of a term, a numeric factor or a level
// of a categorical one (-1: numeric).
struct ColumnPlan {
  std::vector<std::pair<std::size_t, std::int32_t>> parts;  // (coded factor, level or -1)
  std::string name;
};

// Calls f(i, r) for each design row i and the record r it holds: every
// record (`kept` empty), or those kept.
template <class F>
void each_row(std::size_t rows, const std::vector<std::size_t>& kept, F&& f) {
  if (kept.empty()) {
    for (std::size_t i = 0; i < rows; ++i) f(i, i);
  } else {
    for (std::size_t i = 0; i < rows; ++i) f(i, kept[i]);
  }
}

Problem build(const ModelFormula& f, std::span<const ModelColumn> columns, const ModelOptions& o,
              ModelDesign& design);

}  // namespace

Problem build_model_design(const ModelFormula& f, std::span<const ModelColumn> columns,
                           const ModelOptions& o, ModelDesign& design) {
  try {
    return build(f, columns, o, design);
  } catch (const std::bad_alloc&) {
    return {Status::no_storage, "cannot obtain storage for the design"};
  } catch (const std::length_error&) {
    return {Status::no_storage, "cannot obtain storage for the design"};
  }
}

namespace {

Problem build(const ModelFormula& f, std::span<const ModelColumn> columns, const ModelOptions& o,
              ModelDesign& design) {
  const auto record = [&](std::int64_t i) {
    return o.record_label ? o.record_label(i) : "record " + std::to_string(i + 1);
  };
  const auto label = [](const ModelColumn& c) {
    return c.label.empty() ? "column " + shown(c.name) : c.label;
  };
  // The columns by name.
  ByName by_name;
  std::size_t n = 0;
  for (const ModelColumn& c : columns) {
    const std::size_t len = c.text ? c.codes.size() : c.numbers.size();
    if (by_name.empty()) n = len;
    if (len != n) {
      return failed("the columns handed to the design differ in length (" + shown(c.name) +
                    " has " + std::to_string(len) + " records, " + shown(columns[0].name) + " " +
                    std::to_string(n) + ")");
    }
    if (!by_name.emplace(c.name, &c).second) {
      return failed("two columns handed to the design are named " + shown(c.name));
    }
  }
  const auto find = [&](const std::string& name) -> const ModelColumn* {
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  };
  const std::set<std::string> named(f.columns.begin(), f.columns.end());
  for (const std::string& c : f.columns) {
    if (find(c) == nullptr) return failed("formula: no column " + shown(c) + " among those given");
  }
  if (!o.offset.empty() && find(o.offset) == nullptr) {
    return failed("offset: no column " + shown(o.offset) + " among those given");
  }

  // The terms, with `.` expanded: the columns not named otherwise.
  std::vector<ModelFactor> factors = f.factors;
  std::vector<ModelTerm> terms = f.terms;
  if (f.every_other) {
    std::vector<ModelTerm> dot;
    for (const ModelColumn& c : columns) {
      if (named.count(c.name) != 0 || c.name == o.offset) continue;
      ModelFactor x;
      x.name = x.column = c.name;
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::column;
      e->column = c.name;
      x.expr = e;
      factors.push_back(std::move(x));
      dot.push_back({{factors.size() - 1}});
    }
    terms.insert(terms.begin() + static_cast<std::ptrdiff_t>(f.every_other_position), dot.begin(),
                 dot.end());
  }

  // Missing values: in any column used.
  std::vector<char> out(n, 0);  // 1: left out
  std::int64_t first_bad = -1;
  std::string first_why;
  // Record `row` left out; `why` says why, asked for only when it is the
  // first record at fault of a design that fails.
  const auto bad = [&](std::size_t row, const auto& why) {
    if (!o.drop && (first_bad < 0 || static_cast<std::int64_t>(row) < first_bad)) {
      first_bad = static_cast<std::int64_t>(row);
      first_why = why();
    }
    out[row] = 1;
  };
  std::vector<std::string> used = f.columns;
  {
    std::set<std::string> in(used.begin(), used.end());
    for (const ModelFactor& x : factors) {
      if (!x.column.empty() && in.insert(x.column).second) used.push_back(x.column);
    }
    if (!o.offset.empty() && in.insert(o.offset).second) used.push_back(o.offset);
  }
  for (const std::string& name : used) {
    const ModelColumn& c = *find(name);
    for (std::size_t r = 0; r < n; ++r) {
      if (c.text && c.codes[r] >= static_cast<std::int64_t>(c.levels.size())) {
        return failed(label(c) + ": a level code past its " + std::to_string(c.levels.size()) +
                      " levels");
      }
      const bool missing = c.text ? c.codes[r] < 0 : std::isnan(c.numbers[r]);
      if (missing && !out[r]) {
        bad(r, [&] {
          return record(static_cast<std::int64_t>(r)) + ", " + label(c) +
                 ": a missing value; records with a missing value can be dropped (--missing drop)";
        });
      }
    }
  }

  // A factor's text columns cannot enter a numeric expression.
  const auto numeric_columns = [&](const ModelFactor& x, std::string_view role) -> Problem {
    std::vector<std::string> cols;
    formula_detail::columns_of(*x.expr, cols);
    for (const std::string& name : cols) {
      if (find(name)->text) {
        return failed("formula: " + std::string(role) + " " + shown(x.name) +
                      " needs numbers, but " + label(*find(name)) + " holds text");
      }
    }
    return {};
  };
  // The values of a numeric expression, its failures marked.
  const auto numbers = [&](const ModelFactor& x, std::string_view role,
                           std::vector<double>& v) -> Problem {
    if (Problem p = numeric_columns(x, role)) return p;
    formula_detail::evaluate(*x.expr, n, numbers_of, &by_name, v);
    for (std::size_t r = 0; r < n; ++r) {
      if (out[r] || std::isfinite(v[r])) continue;
      bad(r, [&] {
        formula_detail::Fault fault;
        formula_detail::evaluate_at(*x.expr, r, numbers_of, &by_name, fault);
        std::vector<std::string> cols;
        formula_detail::columns_of(*x.expr, cols);
        std::string where = record(static_cast<std::int64_t>(r));
        for (const std::string& c : cols) {
          where +=
              ", " + label(*find(c)) + " = " + formula_detail::number_text(find(c)->numbers[r]);
        }
        return where + ": " + std::string(role) + " " + shown(x.name) +
               " cannot take this value: " +
               (fault.found ? fault.reason : std::string("a value that is not finite")) +
               " (records with such a value can be dropped: --missing drop)";
      });
    }
    return {};
  };

  // The values of a numeric factor: a plain column of finite numbers as it
  // is (missing values were marked above), else formed into `storage`.
  const auto view_of = [&](const ModelFactor& x, std::string_view role,
                           std::vector<double>& storage, std::span<const double>& view) -> Problem {
    const ModelColumn* col = x.column.empty() ? nullptr : find(x.column);
    if (col != nullptr && !col->text && x.expr != nullptr && x.expr->kind == Expr::Kind::column) {
      bool finite = true;
      for (std::size_t r = 0; r < n && finite; ++r)
        finite = out[r] || std::isfinite(col->numbers[r]);
      if (finite) {
        view = col->numbers;
        return {};
      }
    }
    if (Problem p = numbers(x, role, storage)) return p;
    view = storage;
    return {};
  };

  // Each factor coded.
  std::vector<Coded> coded(factors.size());
  for (std::size_t i = 0; i < factors.size(); ++i) {
    const ModelFactor& x = factors[i];
    Coded& c = coded[i];
    c.factor = &x;
    const ModelColumn* col = x.column.empty() ? nullptr : find(x.column);
    const bool plain = col != nullptr && x.expr != nullptr && x.expr->kind == Expr::Kind::column;
    const bool listed = std::find(o.factors.begin(), o.factors.end(), x.column) != o.factors.end();
    c.categorical = x.categorical || (plain && (col->text || listed));
    if (c.categorical) continue;
    if (Problem p = view_of(x, "the term", c.values, c.view)) return p;
  }
  std::vector<double> response_values;
  std::span<const double> response;
  if (Problem p = view_of(f.response, RESPONSE_ROLE, response_values, response)) return p;
  std::vector<ModelFactor> offsets = f.offsets;
  if (!o.offset.empty()) {
    ModelFactor x;
    x.name = x.column = o.offset;
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::column;
    e->column = o.offset;
    x.expr = e;
    offsets.push_back(std::move(x));
  }
  std::vector<double> offset;
  std::string offset_name;
  for (const ModelFactor& x : offsets) {
    std::vector<double> v;
    if (Problem p = numbers(x, "the offset", v)) return p;
    if (offset.empty()) {
      offset = std::move(v);
      offset_name = x.name;
    } else {
      for (std::size_t r = 0; r < n; ++r) offset[r] += v[r];
      offset_name += " + " + x.name;
    }
  }
  if (first_bad >= 0) return failed(first_why);
  // The records kept: all of them (`kept` empty), or those listed.
  const std::size_t left_out = static_cast<std::size_t>(std::count(out.begin(), out.end(), 1));
  std::vector<std::size_t> kept;
  if (left_out > 0) {
    kept.reserve(n - left_out);
    for (std::size_t r = 0; r < n; ++r) {
      if (!out[r]) kept.push_back(r);
    }
  }
  const auto row = [&](std::size_t i) { return left_out == 0 ? i : kept[i]; };
  const std::size_t rows = n - left_out;
  if (rows == 0) {
    return failed(n == 0 ? std::string("no records to fit")
                         : "every one of the " + std::to_string(n) + " records is left out");
  }

  // poly(): its columns over the records kept.
  bool fitted_records_only = false;
  for (Coded& c : coded) {
    const int k = c.factor->poly_degree;
    if (c.categorical || k == 0) continue;
    std::set<double> distinct;
    for (std::size_t i = 0; i < rows && distinct.size() <= static_cast<std::size_t>(k); ++i)
      distinct.insert(c.view[row(i)]);
    if (distinct.size() <= static_cast<std::size_t>(k)) {
      return failed("formula: the term " + shown(c.factor->name) + " needs more than " +
                    std::to_string(k) + " distinct values in the records used; they hold " +
                    std::to_string(distinct.size()));
    }
    c.poly = orthogonal_polynomials(c.view, rows, row, k, n);
    fitted_records_only = true;
  }

  // The levels of categorical factors: those of the records kept.
  for (std::size_t i = 0; i < factors.size(); ++i) {
    Coded& c = coded[i];
    if (!c.categorical) continue;
    const ModelFactor& x = *c.factor;
    const ModelColumn& col = *find(x.column);
    c.level.assign(n, -1);
    std::vector<double> values;  // numeric levels
    if (col.text) {
      std::vector<char> seen(col.levels.size(), 0);
      for (std::size_t i = 0; i < rows; ++i) seen[static_cast<std::size_t>(col.codes[row(i)])] = 1;
      std::vector<std::int32_t> ids;
      for (std::size_t id = 0; id < seen.size(); ++id) {
        if (seen[id]) ids.push_back(static_cast<std::int32_t>(id));
      }
      if (ids.size() > MAX_FACTOR_LEVELS) {
        return failed(label(col) + ": a factor with more than " +
                      std::to_string(MAX_FACTOR_LEVELS) + " levels");
      }
      std::sort(ids.begin(), ids.end(), [&](std::int32_t a, std::int32_t b) {
        return col.levels[static_cast<std::size_t>(a)] < col.levels[static_cast<std::size_t>(b)];
      });
      std::vector<std::int32_t> index_of(col.levels.size(), -1);
      for (std::size_t k = 0; k < ids.size(); ++k) {
        index_of[static_cast<std::size_t>(ids[k])] = static_cast<std::int32_t>(k);
        c.level_names.push_back(col.levels[static_cast<std::size_t>(ids[k])]);
      }
      for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t r = row(i);
        c.level[r] = index_of[static_cast<std::size_t>(col.codes[r])];
      }
    } else {
      std::set<double> distinct;
      for (std::size_t i = 0; i < rows; ++i) {
        if (distinct.insert(col.numbers[row(i)]).second && distinct.size() > MAX_FACTOR_LEVELS) {
          return failed(label(col) + ": a factor with more than " +
                        std::to_string(MAX_FACTOR_LEVELS) + " levels");
        }
      }
      values.assign(distinct.begin(), distinct.end());
      for (const double v : values)
        c.level_names.push_back(formula_detail::level_text(v, col.integers));
      for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t r = row(i);
        c.level[r] = static_cast<std::int32_t>(
            std::lower_bound(values.begin(), values.end(), col.numbers[r]) - values.begin());
      }
    }
    // The reference: the formula's, else the caller's for the column.
    bool has_reference = x.has_reference;
    std::string reference = x.reference;
    if (!has_reference) {
      for (const auto& [name, level] : o.references) {
        if (name == x.column) {
          has_reference = true;
          reference = level;
        }
      }
    }
    if (has_reference) {
      std::size_t at = c.level_names.size();
      // A number written either way (`2`, `2.0`, `1e-05`) names the level
      // of that value; text levels are matched as written, else by the
      // value when exactly one level is a number of it.
      double want = 0.0;
      const bool number = level_value(reference, want);
      if (col.text) {
        at = static_cast<std::size_t>(
            std::find(c.level_names.begin(), c.level_names.end(), reference) -
            c.level_names.begin());
        if (at == c.level_names.size() && number) {
          std::size_t matches = 0;
          for (std::size_t k = 0; k < c.level_names.size(); ++k) {
            double v = 0.0;
            if (level_value(c.level_names[k], v) && v == want) {
              ++matches;
              at = k;
            }
          }
          if (matches != 1) at = c.level_names.size();
        }
      } else if (number) {
        at = static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), want) -
                                      values.begin());
        if (at < values.size() && values[at] != want) at = values.size();
      }
      if (at == c.level_names.size()) {
        std::string list;
        for (std::size_t k = 0; k < c.level_names.size() && list.size() < 200; ++k) {
          list += (k == 0 ? "" : ", ") + shown(c.level_names[k]);
        }
        return failed(label(col) + ": no level " + shown(reference) +
                      " to take as the reference; the levels are " + list);
      }
      c.reference = at;
    }
    if (c.level_names.size() < 2) {
      return failed(label(col) + " is coded as a factor but has a single level " +
                    shown(c.level_names.empty() ? std::string() : c.level_names[0]) +
                    " in the records used: a factor needs two levels or more");
    }
  }
  if (o.strict) {
    for (const std::string& name : o.factors) {
      const bool found = std::any_of(coded.begin(), coded.end(), [&](const Coded& c) {
        return c.categorical && c.factor->column == name;
      });
      if (!found) {
        const ModelColumn* col = find(name);
        return failed((col != nullptr ? label(*col) : "column " + shown(name)) +
                      " is not a term of the model by itself: a column coded as a factor enters "
                      "as its name alone (or write C(name))");
      }
    }
    for (const auto& reference : o.references) {
      const std::string& name = reference.first;
      const bool found = std::any_of(coded.begin(), coded.end(), [&](const Coded& c) {
        return c.categorical && c.factor->column == name;
      });
      if (!found) {
        const ModelColumn* col = find(name);
        if (col != nullptr && !col->text) {
          return failed(label(*col) +
                        " is numeric: a reference level needs it coded as a factor "
                        "(list it among the factors, or write C(" +
                        name + "))");
        }
        return failed(
            (col != nullptr ? label(*col) : "column " + shown(name)) +
            " is not a factor of the model: a reference level needs it coded as a factor");
      }
    }
  }

  // patsy's order: groups by the numeric factors a term holds (the group
  // of none first, then in order of first appearance), by degree within.
  std::vector<std::vector<std::size_t>> all_terms;
  if (f.has_intercept) all_terms.emplace_back();
  for (const ModelTerm& t : terms) all_terms.push_back(t.factors);
  // The contrasts of a term depend on the terms before it in its group
  // alone: the subterms used so far, per group.
  std::map<std::vector<std::size_t>, std::size_t> groups;  // numeric factors, sorted -> group
  std::vector<std::vector<std::size_t>> group_terms;
  std::vector<std::size_t> group_of(all_terms.size());
  for (std::size_t t = 0; t < all_terms.size(); ++t) {
    std::vector<std::size_t> num;
    for (const std::size_t x : all_terms[t]) {
      if (!coded[x].categorical) num.push_back(x);
    }
    std::sort(num.begin(), num.end());
    const auto [it, fresh] = groups.emplace(std::move(num), group_terms.size());
    if (fresh) group_terms.emplace_back();
    group_terms[it->second].push_back(t);
    group_of[t] = it->second;
  }
  std::vector<std::set<Subterm>> used_by_group(group_terms.size());
  const auto none = groups.find(std::vector<std::size_t>{});
  if (none != groups.end() && none->second != 0) {
    const auto at = static_cast<std::ptrdiff_t>(none->second);
    std::rotate(group_terms.begin(), group_terms.begin() + at, group_terms.begin() + at + 1);
  }
  if (!o.patsy_order) {
    // The terms as written, coded against every term before them.
    group_terms.assign(1, std::vector<std::size_t>(all_terms.size()));
    std::iota(group_terms[0].begin(), group_terms[0].end(), std::size_t{0});
  }

  std::vector<ColumnPlan> plans;
  std::vector<std::string> term_names;
  for (std::vector<std::size_t>& members : group_terms) {
    if (o.patsy_order) {
      std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
        return all_terms[a].size() < all_terms[b].size();
      });
    }
    for (const std::size_t t : members) {
      std::set<Subterm>& used_subterms = used_by_group[group_of[t]];
      const std::vector<std::size_t>& term = all_terms[t];
      std::string term_name;
      for (const std::size_t x : term)
        term_name += (term_name.empty() ? "" : ":") + factors[x].name;
      term_names.push_back(term.empty() ? std::string(CONSTANT_TERM) : term_name);
      std::vector<std::size_t> categorical;
      for (const std::size_t x : term) {
        if (coded[x].categorical) categorical.push_back(x);
      }
      for (const Subterm& st : pick_contrasts(categorical, used_subterms)) {
        // Per factor of the term, in its order: the choices of column.
        std::vector<std::vector<std::int32_t>> choices;
        std::vector<std::size_t> members_of;
        for (const std::size_t x : term) {
          if (!coded[x].categorical) {
            // A numeric factor: its column, or poly()'s columns 0, 1, ...
            std::vector<std::int32_t> columns_of{-1};
            if (!coded[x].poly.empty()) {
              columns_of.resize(coded[x].poly.size());
              std::iota(columns_of.begin(), columns_of.end(), 0);
            }
            choices.push_back(std::move(columns_of));
            members_of.push_back(x);
            continue;
          }
          const auto e =
              std::find_if(st.begin(), st.end(), [&](const auto& p) { return p.first == x; });
          if (e == st.end()) continue;
          std::vector<std::int32_t> levels;
          for (std::size_t k = 0; k < coded[x].level_names.size(); ++k) {
            if (e->second || k != coded[x].reference)
              levels.push_back(static_cast<std::int32_t>(k));
          }
          choices.push_back(levels);
          members_of.push_back(x);
        }
        if (choices.empty()) {
          if (term.empty()) continue;  // the intercept: the constant column
        }
        std::size_t count = 1;
        for (const auto& c : choices) count = std::min(count * c.size(), MAX_DESIGN_COLUMNS + 1);
        if (plans.size() + count > MAX_DESIGN_COLUMNS) {
          return failed("formula: the design would have more than " +
                        std::to_string(MAX_DESIGN_COLUMNS) + " columns (the term " +
                        shown(term_names.back()) + ")");
        }
        // The left-most factor varies fastest.
        std::vector<std::size_t> at(choices.size(), 0);
        for (bool more = !choices.empty(); more;) {
          ColumnPlan plan;
          for (std::size_t j = 0; j < choices.size(); ++j) {
            const std::size_t x = members_of[j];
            const std::int32_t level = choices[j][at[j]];
            plan.parts.emplace_back(x, level);
            std::string piece = factors[x].name;
            if (level >= 0 && !coded[x].categorical) {
              piece += std::to_string(level + 1);  // poly(x, 2)1, as R names it
            } else if (level >= 0) {
              const bool full =
                  std::find(st.begin(), st.end(), std::make_pair(x, true)) != st.end();
              piece += (full ? "[" : "[T.") +
                       coded[x].level_names[static_cast<std::size_t>(level)] + "]";
            }
            plan.name += (plan.name.empty() ? "" : ":") + piece;
          }
          plans.push_back(std::move(plan));
          more = false;
          for (std::size_t j = 0; j < choices.size(); ++j) {
            if (++at[j] < choices[j].size()) {
              more = true;
              break;
            }
            at[j] = 0;
          }
        }
      }
    }
  }
  {
    std::vector<std::string> sorted;
    sorted.reserve(plans.size());
    for (const ColumnPlan& p : plans) sorted.push_back(p.name);
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
      return failed("two covariates of the design are named " + shown(*twice) +
                    "; rename a column");
    }
  }

  // The packed design.
  const std::size_t k = plans.size();
  const std::size_t width = k + (f.has_intercept ? 2 : 1);
  if (rows > SIZE_MAX / sizeof(double) / width || k > static_cast<std::size_t>(INT32_MAX - 2)) {
    return {Status::no_storage, "the design is too large to hold"};
  }
  ModelDesign d;
  d.values = std::make_unique_for_overwrite<double[]>(rows * width);
  d.size = rows * width;
  double* v = d.values.get();
  if (f.has_intercept) {
    std::fill(v, v + rows, 1.0);
    v += rows;
  }
  for (const ColumnPlan& p : plans) {
    double* const to = v;
    if (p.parts.size() == 1 && p.parts[0].second < 0) {
      // A numeric factor alone: its values.
      const double* const x = coded[p.parts[0].first].view.data();
      each_row(rows, kept, [&](std::size_t i, std::size_t r) { to[i] = x[r]; });
    } else if (p.parts.size() == 1 && !coded[p.parts[0].first].categorical) {
      // A column of poly() alone.
      const double* const x =
          coded[p.parts[0].first].poly[static_cast<std::size_t>(p.parts[0].second)].data();
      each_row(rows, kept, [&](std::size_t i, std::size_t r) { to[i] = x[r]; });
    } else if (p.parts.size() == 1) {
      // A level alone: its indicator.
      const std::int32_t* const level = coded[p.parts[0].first].level.data();
      const std::int32_t want = p.parts[0].second;
      each_row(rows, kept,
               [&](std::size_t i, std::size_t r) { to[i] = level[r] == want ? 1.0 : 0.0; });
    } else {
      each_row(rows, kept, [&](std::size_t i, std::size_t r) {
        double value = 1.0;
        for (const auto& [x, level] : p.parts) {
          value *= level < 0               ? coded[x].view[r]
                   : !coded[x].categorical ? coded[x].poly[static_cast<std::size_t>(level)][r]
                                           : (coded[x].level[r] == level ? 1.0 : 0.0);
        }
        to[i] = value;
      });
    }
    v += rows;
    d.covariate_names.push_back(p.name);
  }
  {
    double* const to = v;
    const double* const y = response.data();
    if (offset.empty()) {
      each_row(rows, kept, [&](std::size_t i, std::size_t r) { to[i] = y[r]; });
    } else {
      const double* const t = offset.data();
      each_row(rows, kept, [&](std::size_t i, std::size_t r) { to[i] = y[r] - t[r]; });
    }
  }
  if (!offset.empty()) {
    d.offset.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) d.offset[i] = offset[row(i)];
    d.offset_name = offset_name;
  }
  d.records = static_cast<std::int64_t>(rows);
  d.covariates = static_cast<std::int32_t>(k);
  d.has_intercept = f.has_intercept;
  d.response_name = f.response.name;
  d.terms = std::move(term_names);
  d.fitted_records_only = fitted_records_only;
  for (std::size_t r = 0; r < n; ++r) {
    if (out[r]) d.dropped.push_back(static_cast<std::int64_t>(r));
  }
  design = std::move(d);
  return {};
}

}  // namespace

}  // namespace skewreg
