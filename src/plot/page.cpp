// The diagnostic page: lays out the four panels of a fit on one SVG page
// and draws each of them from the caller's data.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "normal.hpp"
#include "plot.hpp"

namespace plot {

namespace {

// ---- Page geometry (px) ----------------------------------------------------
constexpr double PAGE_WIDTH = 1000.0;
constexpr double PAGE_HEIGHT = 800.0;
constexpr double HEADER_HEIGHT = 34.0;
constexpr double PANEL_WIDTH = PAGE_WIDTH / 2.0;
constexpr double PANEL_HEIGHT = (PAGE_HEIGHT - HEADER_HEIGHT) / 2.0;
constexpr double MARGIN_LEFT = 64.0;
constexpr double MARGIN_RIGHT = 18.0;
constexpr double MARGIN_TOP = 30.0;
constexpr double MARGIN_BOTTOM = 50.0;
// Fraction of a data range added on each side of a panel's axes.
constexpr double RANGE_PADDING = 0.04;
constexpr double SINGLE_VALUE_HALF_WIDTH = 0.1;
// Characters a panel title and the page header hold (at their font sizes,
// about the width available), and the fewest kept of a name when a title
// must cut it.
constexpr std::size_t TITLE_CHARACTERS = 56;
constexpr std::size_t HEADER_CHARACTERS = 130;
constexpr std::size_t NAME_MIN_CHARACTERS = 8;
// Room above the histogram's highest bar or curve for the legend.
constexpr double HISTOGRAM_HEADROOM = 1.28;
// The same above the highest residual, as a fraction of the residuals' range.
constexpr double RESIDUAL_HEADROOM = 0.16;
constexpr int X_TICKS = 6;
constexpr int Y_TICKS = 5;

// ---- Colours and strokes -----------------------------------------------------
// Okabe and Ito's palette for colour-blind readers (blue, vermillion,
// orange), told apart in grey print by line style and marker fill.
constexpr std::string_view BLUE = "#0072B2";
constexpr std::string_view VERMILLION = "#D55E00";
constexpr std::string_view ORANGE = "#E69F00";
constexpr std::string_view BAR_FILL = "#d9d9d9";
constexpr std::string_view BAR_STROKE = "#8c8c8c";
// Bars narrower than this (px) are drawn without outlines.
constexpr double BAR_OUTLINE_MIN = 4.0;
constexpr std::string_view GRID = "#ebebeb";
constexpr std::string_view NOTE_GREY = "#555555";
constexpr std::string_view DASH = "7 4";
constexpr std::string_view DOT = "2 3";
constexpr double POINT_RADIUS = 2.0;

// ---- Statistics ------------------------------------------------------------
// The standard normal 0.975 quantile, for the pointwise 95% band.
constexpr double Z_975 = 1.959963984540054;
// Points on a density curve or band across a panel.
constexpr std::size_t CURVE_POINTS = 400;
// The running median runs over a systematic sample of at most this many
// records (every s-th finite record in the given order), with a window of
// SMOOTH_WINDOW of the sample's points (at least SMOOTH_MIN_WINDOW, odd),
// evaluated at at most SMOOTH_POSITIONS window centres.
constexpr std::size_t SMOOTH_SAMPLE = 20000;
constexpr double SMOOTH_WINDOW = 0.15;
constexpr std::size_t SMOOTH_MIN_WINDOW = 5;
constexpr std::size_t SMOOTH_POSITIONS = 200;
// The profile panel shows log-likelihoods down to PROFILE_DEPTH times the
// interval's drop (supremum − level) below the supremum; lower points are
// clipped so the interval stays readable.
constexpr double PROFILE_DEPTH = 25.0;

// ---- SVG text ---------------------------------------------------------------

// A number of the legends and the header: `value` to `digits` significant
// digits, written as a tick label ("2.05", "0.742", "-617.56", "1.5e6").
std::string number(double value, int digits) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::general, digits);
  if (ec != std::errc{}) return "nan";
  double rounded = value;
  std::from_chars(buffer.data(), end, rounded);
  return tick_label(rounded);
}

struct Frame {
  double left = 0.0, top = 0.0, width = 1.0, height = 1.0;  // plot area, px
  double x0 = 0.0, x1 = 1.0, y0 = 0.0, y1 = 1.0;            // data range
  double px(double x) const { return left + (x - x0) / (x1 - x0) * width; }
  double py(double y) const { return top + height - (y - y0) / (y1 - y0) * height; }
  double right() const { return left + width; }
  double bottom() const { return top + height; }
};

struct Range {
  double lo, hi;
};

// [lo, hi] widened by RANGE_PADDING on each side; a single value v gets
// v ± SINGLE_VALUE_HALF_WIDTH·|v| (± 1 for 0).
Range padded(double lo, double hi) {
  if (!(hi > lo)) {
    const double half = lo == 0.0 ? 1.0 : std::abs(lo) * SINGLE_VALUE_HALF_WIDTH;
    return {lo - half, hi + half};
  }
  const double pad = (hi - lo) * RANGE_PADDING;
  return {lo - pad, hi + pad};
}

class Page {
 public:
  std::string out;

  void attr(std::string_view name, double value) {
    out += ' ';
    out += name;
    out += "=\"";
    out += coordinate(value);
    out += '"';
  }
  void text(double x, double y, std::string_view escaped, std::string_view extra = {}) {
    out += "<text";
    attr("x", x);
    attr("y", y);
    if (!extra.empty()) {
      out += ' ';
      out += extra;
    }
    out += '>';
    out += escaped;
    out += "</text>\n";
  }
  void line(double x1, double y1, double x2, double y2, std::string_view style) {
    out += "<line";
    attr("x1", x1);
    attr("y1", y1);
    attr("x2", x2);
    attr("y2", y2);
    out += ' ';
    out += style;
    out += "/>\n";
  }
  // A polyline through the points, mapped by the frame.
  void polyline(const Frame& f, std::span<const std::pair<double, double>> points,
                std::string_view style) {
    if (points.size() < 2) return;
    out += "<polyline fill=\"none\" ";
    out += style;
    out += " points=\"";
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i > 0) out += ' ';
      out += coordinate(f.px(points[i].first));
      out += ',';
      out += coordinate(f.py(points[i].second));
    }
    out += "\"/>\n";
  }
  void circles(const Frame& f, std::span<const std::pair<double, double>> points,
               std::string_view style, double radius = POINT_RADIUS) {
    out += "<g ";
    out += style;
    out += ">\n";
    for (const auto& [x, y] : points) {
      out += "<circle";
      attr("cx", f.px(x));
      attr("cy", f.py(y));
      attr("r", radius);
      out += "/>\n";
    }
    out += "</g>\n";
  }
};

enum class Shape { circle, diamond, triangle };

// A marker of the given shape centred at (x, y) px; `size` is the radius of
// a circle and the half-width of the other shapes.
void marker(Page& page, Shape shape, double x, double y, double size, std::string_view style) {
  if (shape == Shape::circle) {
    page.out += "<circle";
    page.attr("cx", x);
    page.attr("cy", y);
    page.attr("r", size);
  } else {
    page.out += "<polygon points=\"";
    if (shape == Shape::diamond) {
      page.out += coordinate(x) + ',' + coordinate(y - size) + ' ' + coordinate(x + size) + ',' +
                  coordinate(y) + ' ' + coordinate(x) + ',' + coordinate(y + size) + ' ' +
                  coordinate(x - size) + ',' + coordinate(y);
    } else {
      page.out += coordinate(x) + ',' + coordinate(y - size) + ' ' + coordinate(x - size) + ',' +
                  coordinate(y + 0.7 * size) + ' ' + coordinate(x + size) + ',' +
                  coordinate(y + 0.7 * size);
    }
    page.out += '"';
  }
  page.out += ' ';
  page.out += style;
  page.out += "/>\n";
}

// One entry of a legend: a line sample (style of a <line>), a marker, or both.
struct LegendEntry {
  std::string label;  // UTF-8, escaped when drawn
  std::string line_style;
  std::string marker_style;  // style of the marker; empty for none
  Shape shape = Shape::circle;
};

constexpr double LEGEND_ROW = 15.0;
constexpr double LEGEND_SAMPLE = 24.0;
constexpr double LEGEND_CHAR = 6.2;  // approximate width of a character at 11 px
constexpr double NOTE_CHAR = 7.2;    // the same, bold at 12 px

// A box on the page (px).
struct Box {
  double x = 0.0, y = 0.0, width = 0.0, height = 0.0;
  bool holds(double px, double py) const {
    return px >= x && px <= x + width && py >= y && py <= y + height;
  }
};

// What a box placed on a panel must not cover: the drawn points of its
// curves (each segment sampled every OBSTACLE_STEP px) and its markers, in
// page px.
constexpr double OBSTACLE_STEP = 3.0;
// Room kept between a placed box and what it must not cover, and between
// a box and the plot area's frame.
constexpr double BOX_CLEARANCE = 3.0;
constexpr double BOX_INSET = 6.0;

class Obstacles {
 public:
  void point(double x, double y) { points_.emplace_back(x, y); }
  // A curve through data points, mapped by the frame; the parts outside
  // the plot area are not drawn and do not count.
  void curve(const Frame& f, std::span<const std::pair<double, double>> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      const double x = f.px(data[i].first), y = f.py(data[i].second);
      if (i > 0) {
        const double x0 = f.px(data[i - 1].first), y0 = f.py(data[i - 1].second);
        const double length = std::hypot(x - x0, y - y0);
        const double steps = std::min(std::ceil(length / OBSTACLE_STEP), 4000.0);
        for (double k = 1.0; k < steps; k += 1.0)
          add(f, x0 + (x - x0) * k / steps, y0 + (y - y0) * k / steps);
      }
      add(f, x, y);
    }
  }
  void markers(const Frame& f, std::span<const std::pair<double, double>> data) {
    for (const auto& [x, y] : data) add(f, f.px(x), f.py(y));
  }
  // A box already placed: its outline and inside count.
  void box(const Box& b) {
    for (double x = b.x; x <= b.x + b.width; x += OBSTACLE_STEP)
      for (double y = b.y; y <= b.y + b.height; y += OBSTACLE_STEP) points_.emplace_back(x, y);
  }
  // How many obstacles a box (with its clearance) covers.
  std::size_t covered(const Box& b) const {
    const Box wide{b.x - BOX_CLEARANCE, b.y - BOX_CLEARANCE, b.width + 2 * BOX_CLEARANCE,
                   b.height + 2 * BOX_CLEARANCE};
    std::size_t n = 0;
    for (const auto& [x, y] : points_) n += wide.holds(x, y) ? 1 : 0;
    return n;
  }

 private:
  void add(const Frame& f, double x, double y) {
    if (std::isfinite(x) && std::isfinite(y) && x >= f.left && x <= f.right() && y >= f.top &&
        y <= f.bottom())
      points_.emplace_back(x, y);
  }
  std::vector<std::pair<double, double>> points_;
};

// The place for a box of the given size inside the plot area that covers
// the fewest obstacles: the corners first (the preferred side's top corner
// before the others), then the middles of the edges, then a grid of inner
// positions; the first of the least covering wins.
Box place(const Frame& f, double width, double height, const Obstacles& obstacles,
          bool prefer_right) {
  width = std::min(width, f.width - 2.0 * BOX_INSET);
  height = std::min(height, f.height - 2.0 * BOX_INSET);
  const double left = f.left + BOX_INSET, right = f.right() - BOX_INSET - width;
  const double top = f.top + BOX_INSET, bottom = f.bottom() - BOX_INSET - height;
  const double near = prefer_right ? right : left, far = prefer_right ? left : right;
  std::vector<Box> candidates = {{near, top, width, height},
                                 {far, top, width, height},
                                 {near, bottom, width, height},
                                 {far, bottom, width, height},
                                 {(left + right) / 2.0, top, width, height},
                                 {(left + right) / 2.0, bottom, width, height},
                                 {near, (top + bottom) / 2.0, width, height},
                                 {far, (top + bottom) / 2.0, width, height}};
  constexpr int GRID = 8;
  for (int i = 0; i <= GRID; ++i)
    for (int j = 0; j <= GRID; ++j)
      candidates.push_back(
          {left + (right - left) * i / GRID, top + (bottom - top) * j / GRID, width, height});
  Box best = candidates.front();
  std::size_t least = std::numeric_limits<std::size_t>::max();
  for (const Box& b : candidates) {
    const std::size_t n = obstacles.covered(b);
    if (n < least) {
      least = n;
      best = b;
    }
    if (least == 0) break;
  }
  return best;
}

Box legend_size(const std::vector<LegendEntry>& entries) {
  std::size_t longest = 0;
  for (const LegendEntry& e : entries) longest = std::max(longest, text_length(e.label));
  return {0.0, 0.0, LEGEND_SAMPLE + 14.0 + static_cast<double>(longest) * LEGEND_CHAR,
          static_cast<double>(entries.size()) * LEGEND_ROW + 6.0};
}

// The legend where it covers the fewest of the panel's curves and markers;
// returns its box.
Box legend(Page& page, const Frame& f, const std::vector<LegendEntry>& entries,
           const Obstacles& obstacles, bool right) {
  const Box size = legend_size(entries);
  const Box b = place(f, size.width, size.height, obstacles, right);
  const double x = b.x, y = b.y;
  page.out += "<g class=\"legend\" font-size=\"11\">\n<rect";
  page.attr("x", x);
  page.attr("y", y);
  page.attr("width", size.width);
  page.attr("height", size.height);
  page.out += " fill=\"white\" fill-opacity=\"0.85\" stroke=\"#bbbbbb\" stroke-width=\"0.6\"/>\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const double row = y + 3.0 + (static_cast<double>(i) + 0.5) * LEGEND_ROW;
    const LegendEntry& e = entries[i];
    if (!e.line_style.empty()) page.line(x + 5.0, row, x + 5.0 + LEGEND_SAMPLE, row, e.line_style);
    if (!e.marker_style.empty())
      marker(page, e.shape, x + 5.0 + LEGEND_SAMPLE / 2.0, row,
             e.shape == Shape::circle ? POINT_RADIUS + 0.8 : 5.0, e.marker_style);
    page.text(x + LEGEND_SAMPLE + 10.0, row + 4.0, xml_text(e.label));
  }
  page.out += "</g>\n";
  return {x, y, size.width, size.height};
}

// A panel's frame in the page's grid (column, row), its group and title,
// and its clip path.
Frame open_panel(Page& page, int column, int row, std::string_view id, const std::string& title) {
  const double left = PANEL_WIDTH * column;
  const double top = HEADER_HEIGHT + PANEL_HEIGHT * row;
  Frame f;
  f.left = left + MARGIN_LEFT;
  f.top = top + MARGIN_TOP;
  f.width = PANEL_WIDTH - MARGIN_LEFT - MARGIN_RIGHT;
  f.height = PANEL_HEIGHT - MARGIN_TOP - MARGIN_BOTTOM;
  page.out += "<g class=\"panel\" id=\"";
  page.out += id;
  page.out += "\">\n";
  page.text(f.left + f.width / 2.0, top + 20.0, title,
            "class=\"title\" text-anchor=\"middle\" font-size=\"13\" font-weight=\"bold\"");
  page.out += "<clipPath id=\"clip-";
  page.out += id;
  page.out += "\"><rect";
  page.attr("x", f.left);
  page.attr("y", f.top);
  page.attr("width", f.width);
  page.attr("height", f.height);
  page.out += "/></clipPath>\n";
  return f;
}

void close_panel(Page& page) { page.out += "</g>\n"; }

void begin_clip(Page& page, std::string_view id) {
  page.out += "<g clip-path=\"url(#clip-";
  page.out += id;
  page.out += ")\">\n";
}
void end_clip(Page& page) { page.out += "</g>\n"; }

// Grid, frame, ticks, tick labels and axis titles (escaped).
void axes(Page& page, const Frame& f, std::string_view x_title, std::string_view y_title) {
  const std::vector<double> xt = nice_ticks(f.x0, f.x1, X_TICKS);
  const std::vector<double> yt = nice_ticks(f.y0, f.y1, Y_TICKS);
  std::string grid_style = "stroke=\"";
  grid_style += GRID;
  grid_style += "\" stroke-width=\"1\"";
  for (const double x : xt) page.line(f.px(x), f.top, f.px(x), f.bottom(), grid_style);
  for (const double y : yt) page.line(f.left, f.py(y), f.right(), f.py(y), grid_style);
  page.out += "<rect";
  page.attr("x", f.left);
  page.attr("y", f.top);
  page.attr("width", f.width);
  page.attr("height", f.height);
  page.out += " fill=\"none\" stroke=\"#333333\" stroke-width=\"1\"/>\n";
  page.out += "<g font-size=\"11\" fill=\"#333333\">\n";
  const std::vector<std::string> xl = tick_labels(xt), yl = tick_labels(yt);
  for (std::size_t i = 0; i < xt.size(); ++i) {
    page.line(f.px(xt[i]), f.bottom(), f.px(xt[i]), f.bottom() + 5.0, "stroke=\"#333333\"");
    page.text(f.px(xt[i]), f.bottom() + 17.0, xml_text(xl[i]), "text-anchor=\"middle\"");
  }
  for (std::size_t i = 0; i < yt.size(); ++i) {
    page.line(f.left - 5.0, f.py(yt[i]), f.left, f.py(yt[i]), "stroke=\"#333333\"");
    page.text(f.left - 8.0, f.py(yt[i]) + 4.0, xml_text(yl[i]), "text-anchor=\"end\"");
  }
  page.out += "</g>\n";
  page.text(f.left + f.width / 2.0, f.bottom() + 33.0, x_title,
            "text-anchor=\"middle\" font-size=\"12\"");
  const double yx = f.left - MARGIN_LEFT + 15.0;
  const double yy = f.top + f.height / 2.0;
  std::string rotate = "text-anchor=\"middle\" font-size=\"12\" transform=\"rotate(-90 ";
  rotate += coordinate(yx);
  rotate += ' ';
  rotate += coordinate(yy);
  rotate += ")\"";
  page.text(yx, yy, y_title, rotate);
}

// A small note under the panel's x-axis title (escaped text).
void footnote(Page& page, const Frame& f, const std::string& escaped) {
  std::string style = "text-anchor=\"end\" font-size=\"10\" fill=\"";
  style += NOTE_GREY;
  style += "\" class=\"note\"";
  page.text(f.right(), f.bottom() + 46.0, escaped, style);
}

void skipped_note(Page& page, const Frame& f, std::size_t skipped, std::string_view what) {
  if (skipped == 0) return;
  std::string note = std::to_string(skipped);
  note += skipped == 1 ? " record with " : " records with ";
  note += what;
  note += " skipped";
  footnote(page, f, xml_text(note));
}

void empty_note(Page& page, const Frame& f, std::string_view escaped) {
  page.text(f.left + f.width / 2.0, f.top + f.height / 2.0, escaped,
            "text-anchor=\"middle\" font-size=\"12\" fill=\"#555555\"");
}

std::string style(std::string_view stroke, double width, std::string_view dash = {}) {
  std::string s = "stroke=\"";
  s += stroke;
  s += "\" stroke-width=\"";
  s += coordinate(width);
  s += '"';
  if (!dash.empty()) {
    s += " stroke-dasharray=\"";
    s += dash;
    s += '"';
  }
  return s;
}

bool finite(double x) { return std::isfinite(x); }

// Φ(x) from the model room's erfc-based form (a few ulps relative in both
// tails) and φ(x).
double normal_cdf(double x) { return normal::cdf(x); }
double normal_density(double x) { return normal::dnorm_at(x); }

// The skew-normal density (2/ω)φ(z)Φ(λz), z = (e − ξ)/ω, with the
// half-normal limits for λ = ±∞ (Φ(λz) = 1 on the side of λ's sign, 0 on
// the other, ½ at z = 0).
double skew_normal_density(double e, double xi, double omega, double lambda) {
  const double z = (e - xi) / omega;
  double cdf = 0.5;
  if (std::isinf(lambda)) {
    if (z != 0.0) cdf = (z > 0.0) == (lambda > 0.0) ? 1.0 : 0.0;
  } else {
    cdf = normal_cdf(lambda * z);
  }
  return 2.0 / omega * normal_density(z) * cdf;
}

using Points = std::vector<std::pair<double, double>>;

// ---- Data shared by the panels ---------------------------------------------

struct Context {
  const FitPicture& picture;
  std::vector<double> buffer;  // the one working copy of n values
  // With case weights: those of `buffer`'s values (then sorted whole), and
  // for the Q-Q panel the plotting probabilities of its values and of the
  // records on the half-normal bound, and the sum of all weights drawn.
  std::vector<double> weights;
  std::vector<double> positions, edge_positions;
  double weight_sum = 0.0;
  bool weighted() const { return !picture.weights.empty(); }
};

// ---- Histogram ---------------------------------------------------------------

void histogram_panel(Page& page, Context& c, std::size_t skipped, const std::string& title) {
  const FitPicture& p = c.picture;
  Frame f = open_panel(page, 0, 0, "histogram", title);
  const std::span<const double> sorted(c.buffer);
  const Bins bins = c.weighted() ? histogram_bins(sorted, c.weights) : histogram_bins(sorted);
  std::vector<double> counts(bins.count, 0.0);
  const bool weighted = c.weighted();
  double total = 0.0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const double k = std::floor((sorted[i] - bins.start) / bins.width);
    const auto index =
        static_cast<std::size_t>(std::clamp(k, 0.0, static_cast<double>(bins.count - 1)));
    const double w = weighted ? c.weights[i] : 1.0;
    counts[index] += w;
    total += w;
  }
  const double n = weighted ? total : static_cast<double>(sorted.size());
  double top = 0.0;
  for (double& count : counts) {
    count = sorted.empty() ? 0.0 : count / (n * bins.width);
    top = std::max(top, count);
  }
  const double end = bins.start + bins.width * static_cast<double>(bins.count);
  const Range xr = padded(bins.start, end);
  const bool has_sn = finite(p.omega) && p.omega > 0.0 && finite(p.xi) && !std::isnan(p.lambda);
  const bool has_ls = finite(p.ls_sigma) && p.ls_sigma > 0.0;
  Points sn, ls;
  for (std::size_t i = 0; i <= CURVE_POINTS; ++i) {
    const double x = xr.lo + (xr.hi - xr.lo) * static_cast<double>(i) / CURVE_POINTS;
    if (has_sn) {
      if (std::isinf(p.lambda) && !sn.empty() && sn.back().first < p.xi && x > p.xi) {
        // The half-normal density jumps at ξ: draw the jump as a vertical.
        const double peak = 2.0 / p.omega * normal_density(0.0);
        sn.emplace_back(p.xi, p.lambda > 0.0 ? 0.0 : peak);
        sn.emplace_back(p.xi, p.lambda > 0.0 ? peak : 0.0);
      }
      sn.emplace_back(x, skew_normal_density(x, p.xi, p.omega, p.lambda));
    }
    if (has_ls) ls.emplace_back(x, normal_density(x / p.ls_sigma) / p.ls_sigma);
  }
  for (const auto& pt : sn) top = std::max(top, pt.second);
  for (const auto& pt : ls) top = std::max(top, pt.second);
  if (!(top > 0.0)) top = 1.0;
  f.x0 = xr.lo;
  f.x1 = xr.hi;
  f.y0 = 0.0;
  f.y1 = top * HISTOGRAM_HEADROOM;
  axes(page, f, "residual", weighted ? "density (weighted)" : "density");
  begin_clip(page, "histogram");
  if (!sorted.empty()) {
    page.out += "<path fill=\"";
    page.out += BAR_FILL;
    page.out += "\" stroke=\"";
    page.out += BAR_STROKE;
    page.out += "\" stroke-width=\"";
    page.out += f.width / static_cast<double>(bins.count) >= BAR_OUTLINE_MIN ? "0.6" : "0";
    page.out += "\" d=\"";
    for (std::size_t k = 0; k < bins.count; ++k) {
      if (counts[k] <= 0.0) continue;
      const double a = bins.start + bins.width * static_cast<double>(k);
      page.out += 'M';
      page.out += coordinate(f.px(a));
      page.out += ' ';
      page.out += coordinate(f.py(0.0));
      page.out += 'V';
      page.out += coordinate(f.py(counts[k]));
      page.out += 'H';
      page.out += coordinate(f.px(a + bins.width));
      page.out += 'V';
      page.out += coordinate(f.py(0.0));
      page.out += 'Z';
    }
    page.out += "\"/>\n";
  }
  page.polyline(f, ls, style(VERMILLION, 2.0, DASH));
  page.polyline(f, sn, style(BLUE, 2.2));
  end_clip(page);
  if (sorted.empty()) empty_note(page, f, "no finite residuals");
  std::vector<LegendEntry> entries;
  if (has_sn) {
    std::string label = "skew-normal fit";
    if (finite(p.sigma) && finite(p.gamma1))
      label += " (\xCF\x83 = " + number(p.sigma, 3) +
               ", \xCE\xB3\xE2\x82\x81 = " + number(p.gamma1, 3) + ")";
    entries.push_back({label, style(BLUE, 2.2), {}});
  }
  if (has_ls)
    entries.push_back(
        {"normal, least squares (sd \xE2\x88\x9A(RSS/n) = " + number(p.ls_sigma, 3) + ")",
         style(VERMILLION, 2.0, DASH),
         {}});
  Obstacles covered;
  covered.curve(f, sn);
  covered.curve(f, ls);
  for (std::size_t k = 0; k < bins.count; ++k) {
    if (counts[k] <= 0.0) continue;
    const double a = bins.start + bins.width * static_cast<double>(k);
    const std::pair<double, double> bar_top[] = {{a, counts[k]}, {a + bins.width, counts[k]}};
    covered.curve(f, bar_top);
  }
  if (!entries.empty()) legend(page, f, entries, covered, !(p.gamma1 < 0.0));
  skipped_note(page, f, skipped, "non-finite fitted value or residual");
  close_panel(page);
}

// ---- Residuals against fitted values ----------------------------------------

// The thinned points: for each kept rank of the sorted residuals, one record
// holding that residual (the first ones met in order when values repeat).
Points thinned_pairs(const FitPicture& p, std::span<const double> sorted) {
  const std::vector<std::size_t> ranks = thinned_ranks(sorted.size());
  std::vector<std::pair<double, std::size_t>> wanted;  // value, how many records
  for (const std::size_t r : ranks) {
    if (!wanted.empty() && wanted.back().first == sorted[r]) ++wanted.back().second;
    else wanted.emplace_back(sorted[r], 1);
  }
  // The wanted values by their bits in an open-addressed table of at least
  // twice as many places (zeros of either sign as +0, as they compare
  // equal): one or two probes a record.
  std::size_t places = 16;
  while (places < 2 * wanted.size()) places *= 2;
  constexpr std::size_t EMPTY = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> table(places, EMPTY);
  const auto place_of = [&](double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32) & (places - 1);
  };
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    std::size_t at = place_of(wanted[w].first);
    while (table[at] != EMPTY) at = (at + 1) & (places - 1);
    table[at] = w;
  }
  Points kept;
  kept.reserve(ranks.size());
  for (std::size_t i = 0; i < p.residuals.size(); ++i) {
    const double e = p.residuals[i];
    if (!finite(e) || !finite(p.fitted[i])) continue;
    std::size_t at = place_of(e);
    while (table[at] != EMPTY && wanted[table[at]].first != e) at = (at + 1) & (places - 1);
    if (table[at] == EMPTY) continue;
    auto& w = wanted[table[at]];
    if (w.second == 0) continue;
    --w.second;
    kept.emplace_back(p.fitted[i], e);
  }
  return kept;
}

// The running median of the residuals over windows of records sorted by
// fitted value, on a systematic sample of the finite records.
Points running_median(const FitPicture& p, std::size_t finite_count) {
  const std::size_t stride =
      std::max<std::size_t>(1, (finite_count + SMOOTH_SAMPLE - 1) / SMOOTH_SAMPLE);
  Points sample;
  sample.reserve(std::min(finite_count, SMOOTH_SAMPLE));
  std::size_t seen = 0;
  for (std::size_t i = 0; i < p.residuals.size(); ++i) {
    if (!finite(p.residuals[i]) || !finite(p.fitted[i])) continue;
    if (seen++ % stride == 0) sample.emplace_back(p.fitted[i], p.residuals[i]);
  }
  const std::size_t m = sample.size();
  Points line;
  if (m < SMOOTH_MIN_WINDOW) return line;
  std::sort(sample.begin(), sample.end());
  std::size_t window =
      std::max(SMOOTH_MIN_WINDOW,
               static_cast<std::size_t>(std::lround(SMOOTH_WINDOW * static_cast<double>(m))));
  if (window % 2 == 0) ++window;
  if (window > m) window = m % 2 == 1 ? m : m - 1;
  const std::size_t half = window / 2;
  const std::size_t centres = m - 2 * half;  // positions half .. m − half − 1
  const std::size_t positions = std::min(centres, SMOOTH_POSITIONS);
  std::vector<double> values(window);
  for (std::size_t k = 0; k < positions; ++k) {
    const std::size_t centre = half + (positions == 1 ? 0 : k * (centres - 1) / (positions - 1));
    for (std::size_t j = 0; j < window; ++j) values[j] = sample[centre - half + j].second;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half),
                     values.end());
    line.emplace_back(sample[centre].first, values[half]);
  }
  return line;
}

// The density shading of the residual panel: cells of the plot area, each
// shaded by the logarithm of the number of records in it, in
// SHADING_LEVELS steps of opacity (one path each).
constexpr std::size_t SHADING_COLUMNS = 84;
constexpr std::size_t SHADING_ROWS = 60;
constexpr std::size_t SHADING_LEVELS = 8;
constexpr double SHADING_LEAST = 0.08;
constexpr double SHADING_MOST = 0.7;

double shading_opacity(std::size_t level) {
  return SHADING_LEAST + (SHADING_MOST - SHADING_LEAST) * static_cast<double>(level) /
                             static_cast<double>(SHADING_LEVELS - 1);
}

std::string shading_sample() {
  std::string s = "stroke=\"";
  s += BLUE;
  s += "\" stroke-width=\"9\" stroke-opacity=\"0.4\"";
  return s;
}

void density_shading(Page& page, const Frame& f, const FitPicture& p) {
  std::vector<std::size_t> cells(SHADING_COLUMNS * SHADING_ROWS, 0);
  std::size_t most = 0;
  for (std::size_t i = 0; i < p.residuals.size(); ++i) {
    const double x = p.fitted[i], y = p.residuals[i];
    if (!finite(x) || !finite(y)) continue;
    const double u = (x - f.x0) / (f.x1 - f.x0), v = (y - f.y0) / (f.y1 - f.y0);
    if (!(u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0)) continue;
    const auto c = std::min(static_cast<std::size_t>(u * SHADING_COLUMNS), SHADING_COLUMNS - 1);
    const auto r = std::min(static_cast<std::size_t>(v * SHADING_ROWS), SHADING_ROWS - 1);
    most = std::max(most, ++cells[r * SHADING_COLUMNS + c]);
  }
  if (most == 0) return;
  const double cw = f.width / SHADING_COLUMNS, ch = f.height / SHADING_ROWS;
  const double top = std::log1p(static_cast<double>(most));
  std::vector<std::string> paths(SHADING_LEVELS);
  for (std::size_t r = 0; r < SHADING_ROWS; ++r) {
    for (std::size_t c = 0; c < SHADING_COLUMNS; ++c) {
      const std::size_t n = cells[r * SHADING_COLUMNS + c];
      if (n == 0) continue;
      const double share = top > 0.0 ? std::log1p(static_cast<double>(n)) / top : 1.0;
      // share >= 0: a half added and truncated is the rounding meant.
      // NOLINTNEXTLINE(bugprone-incorrect-roundings)
      const auto level = std::min(static_cast<std::size_t>(share * (SHADING_LEVELS - 1) + 0.5),
                                  SHADING_LEVELS - 1);
      std::string& d = paths[level];
      d += 'M';
      d += coordinate(f.left + cw * static_cast<double>(c));
      d += ' ';
      d += coordinate(f.bottom() - ch * static_cast<double>(r + 1));
      d += 'h';
      d += coordinate(cw);
      d += 'v';
      d += coordinate(ch);
      d += 'h';
      d += coordinate(-cw);
      d += 'Z';
    }
  }
  page.out += "<g class=\"density\">\n";
  for (std::size_t level = 0; level < SHADING_LEVELS; ++level) {
    if (paths[level].empty()) continue;
    page.out += "<path fill=\"";
    page.out += BLUE;
    page.out += "\" fill-opacity=\"" + number(shading_opacity(level), 2) + "\" d=\"";
    page.out += paths[level];
    page.out += "\"/>\n";
  }
  page.out += "</g>\n";
}

void residual_panel(Page& page, Context& c, std::size_t skipped, const std::string& title) {
  const FitPicture& p = c.picture;
  Frame f = open_panel(page, 1, 1, "residuals", title);
  const std::span<const double> sorted(c.buffer);
  double fmin = INFINITY, fmax = -INFINITY;
  for (std::size_t i = 0; i < p.fitted.size(); ++i) {
    if (!finite(p.residuals[i]) || !finite(p.fitted[i])) continue;
    fmin = std::min(fmin, p.fitted[i]);
    fmax = std::max(fmax, p.fitted[i]);
  }
  if (sorted.empty()) fmin = fmax = 0.0;
  const Range xr = padded(fmin, fmax);
  const Range yr = sorted.empty()
                       ? padded(0.0, 0.0)
                       : padded(std::min(sorted.front(), 0.0), std::max(sorted.back(), 0.0));
  f.x0 = xr.lo;
  f.x1 = xr.hi;
  f.y0 = yr.lo;
  f.y1 = yr.hi + (yr.hi - yr.lo) * RESIDUAL_HEADROOM;
  axes(page, f, "fitted value", "residual");
  begin_clip(page, "residuals");
  page.line(f.left, f.py(0.0), f.right(), f.py(0.0), style("#666666", 1.0, DASH));
  const Points points = thinned_pairs(p, sorted);
  // When the points are thinned, every record enters one layer: the
  // density of all of them as shading, with the extremes (every record
  // there) drawn on it as points, so the tails do not stand apart from a
  // sampled middle as clusters of their own.
  const bool thinned = sorted.size() > points.size();
  Points drawn;
  for (const auto& pt : points) {
    if (!thinned || pt.second <= sorted[THIN_TAIL - 1] ||
        pt.second >= sorted[sorted.size() - THIN_TAIL])
      drawn.push_back(pt);
  }
  std::string open = "fill=\"none\" ";
  open += style(BLUE, 0.8);
  if (thinned) density_shading(page, f, p);
  page.circles(f, drawn, open);
  const Points smooth = running_median(p, sorted.size());
  page.polyline(f, smooth, style(VERMILLION, 2.4));
  end_clip(page);
  if (sorted.empty()) {
    empty_note(page, f, "no finite residuals");
  } else {
    std::vector<LegendEntry> entries;
    if (thinned) {
      entries.push_back(
          {"density of all " + std::to_string(sorted.size()) + " records", shading_sample(), {}});
      entries.push_back(
          {"the " + std::to_string(THIN_TAIL) + " smallest and largest residuals", {}, open});
    } else {
      entries.push_back({"records", {}, open});
    }
    if (!smooth.empty()) entries.push_back({"running median", style(VERMILLION, 2.4), {}});
    Obstacles covered;
    covered.markers(f, drawn);
    covered.curve(f, smooth);
    legend(page, f, entries, covered, true);
  }
  if (thinned) {
    std::string note = "shading: all " + std::to_string(sorted.size()) +
                       " records, log count per cell; points: " + std::to_string(THIN_TAIL) +
                       " smallest and largest";
    if (skipped > 0) note += "; " + std::to_string(skipped) + " non-finite skipped";
    footnote(page, f, xml_text(note));
  } else {
    skipped_note(page, f, skipped, "non-finite fitted value or residual");
  }
  close_panel(page);
}

// ---- Normal Q–Q plot ------------------------------------------------------------

// `bound` records on the bound of the half-normal limit (quantile residual
// -inf for side +1, +inf for side -1) take the lowest (highest) ranks of the
// bound + m order statistics; they are drawn as triangles on the lower
// (upper) edge and counted in the note.
void qq_panel(Page& page, Context& c, std::size_t skipped, std::size_t bound, int side,
              const std::string& title) {
  Frame f = open_panel(page, 1, 0, "qq", title);
  const std::span<const double> sorted(c.buffer);
  const std::size_t m = sorted.size();
  const std::size_t below = side > 0 ? bound : 0;
  // With case weights the band's n is their sum (integer weights: the
  // records repeated).
  const double dm = c.weighted() ? c.weight_sum : static_cast<double>(m + bound);
  const auto position = [&](std::size_t rank) {
    return normal::qnorm((static_cast<double>(rank) + 0.5) / dm);
  };
  Points points;
  for (const std::size_t r : thinned_ranks(m))
    points.emplace_back(c.weighted() ? normal::qnorm(c.positions[r]) : position(below + r),
                        sorted[r]);
  std::vector<double> edge;  // the theoretical quantiles of the records on the bound
  for (const std::size_t r : thinned_ranks(bound))
    edge.push_back(c.weighted() ? normal::qnorm(c.edge_positions[r])
                                : position(side > 0 ? r : m + r));
  double qlo = m == 0 ? -2.0 : points.front().first;
  double qhi = m == 0 ? 2.0 : points.back().first;
  if (!edge.empty()) {
    qlo = m == 0 ? edge.front() : std::min(qlo, edge.front());
    qhi = m == 0 ? edge.back() : std::max(qhi, edge.back());
  }
  const Range xr = padded(qlo, qhi);
  double ylo = qlo, yhi = qhi;
  if (m > 0) {
    ylo = std::min(ylo, sorted.front());
    yhi = std::max(yhi, sorted.back());
  }
  const Range yr = padded(ylo, yhi);
  f.x0 = xr.lo;
  f.x1 = xr.hi;
  f.y0 = yr.lo;
  f.y1 = yr.hi;
  axes(page, f, "standard normal quantile", "quantile residual");
  Obstacles qq_covered;
  begin_clip(page, "qq");
  // Pointwise 95% band for the order statistic at p = Φ(q): the identity
  // line ± 1.96·sqrt(p(1−p)/n)/φ(q), the asymptotic standard deviation of
  // the sample p-quantile of n standard normal values (David and Nagaraja,
  // Order Statistics, 3rd ed., 2003, sect. 10.2). It is an approximation:
  // too narrow in the outermost few order statistics of small samples.
  if (m > 0) {
    Points upper, lower;
    for (std::size_t i = 0; i <= CURVE_POINTS; ++i) {
      const double q = qlo + (qhi - qlo) * static_cast<double>(i) / CURVE_POINTS;
      const double prob = normal_cdf(q);
      const double half = Z_975 * std::sqrt(prob * (1.0 - prob) / dm) / normal_density(q);
      if (!finite(half)) continue;
      upper.emplace_back(q, q + half);
      lower.emplace_back(q, q - half);
    }
    if (!upper.empty()) {
      page.out += "<polygon fill=\"";
      page.out += ORANGE;
      page.out += "\" fill-opacity=\"0.22\" stroke=\"none\" points=\"";
      for (const auto& pt : upper) {
        page.out += coordinate(f.px(pt.first)) + ',' + coordinate(f.py(pt.second)) + ' ';
      }
      for (auto it = lower.rbegin(); it != lower.rend(); ++it) {
        page.out += coordinate(f.px(it->first)) + ',' + coordinate(f.py(it->second)) + ' ';
      }
      page.out += "\"/>\n";
      page.polyline(f, upper, style(ORANGE, 1.2, DASH));
      page.polyline(f, lower, style(ORANGE, 1.2, DASH));
      qq_covered.curve(f, upper);
      qq_covered.curve(f, lower);
    }
  }
  {
    const std::pair<double, double> identity[] = {{xr.lo, xr.lo}, {xr.hi, xr.hi}};
    qq_covered.curve(f, identity);
  }
  qq_covered.markers(f, points);
  for (const double q : edge) qq_covered.point(f.px(q), side > 0 ? f.bottom() - 5.0 : f.top + 6.0);
  page.line(f.px(xr.lo), f.py(xr.lo), f.px(xr.hi), f.py(xr.hi), style("#222222", 1.2));
  std::string filled = "fill=\"";
  filled += BLUE;
  filled += "\" stroke=\"none\"";
  page.circles(f, points, filled);
  const std::string bound_style =
      "fill=\"none\" stroke=\"" + std::string(VERMILLION) + "\" stroke-width=\"1.2\"";
  for (const double q : edge) {
    marker(page, Shape::triangle, f.px(q), side > 0 ? f.bottom() - 5.0 : f.top + 6.0, 4.0,
           bound_style);
  }
  end_clip(page);
  if (m == 0 && bound == 0) {
    empty_note(page, f, "no finite quantile residuals");
  } else {
    std::vector<LegendEntry> entries;
    std::string label = m > points.size() ? std::to_string(points.size()) + " of " +
                                                std::to_string(m) + " quantile residuals"
                                          : "quantile residuals";
    if (c.weighted()) label += ", weighted positions";
    if (m > 0) entries.push_back({label, {}, filled});
    if (bound > 0) {
      entries.push_back({std::string(side > 0 ? "on the bound (\xE2\x88\x92\xE2\x88\x9E)"
                                              : "on the bound (+\xE2\x88\x9E)"),
                         {},
                         bound_style,
                         Shape::triangle});
    }
    entries.push_back({"identity", style("#222222", 1.2), {}});
    entries.push_back({"pointwise 95% band", style(ORANGE, 1.2, DASH), {}});
    legend(page, f, entries, qq_covered, false);
  }
  if (bound > 0) {
    std::string note = std::to_string(bound);
    note += bound == 1 ? " record" : " records";
    note += " on the half-normal bound, quantile residual ";
    note += side > 0 ? "\xE2\x88\x92\xE2\x88\x9E (lower edge)" : "+\xE2\x88\x9E (upper edge)";
    if (skipped > 0) note += "; " + std::to_string(skipped) + " non-finite skipped";
    footnote(page, f, xml_text(note));
  } else {
    skipped_note(page, f, skipped, "non-finite quantile residual");
  }
  close_panel(page);
}

// ---- Profile log-likelihood ---------------------------------------------------

// Words of `text` in lines of at most `width` characters (a longer word
// on a line of its own, cut), each line but the last ending in its space.
std::vector<std::string> wrapped(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find(' ', start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view word = text.substr(start, stop - start);
    start = stop + 1;
    if (word.empty()) continue;
    if (!line.empty() && text_length(line) + text_length(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    line += word;
    line += ' ';
  }
  if (!line.empty()) {
    line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

constexpr double NOTE_LINE = 15.0;

// The verdict note, wrapped to the plot area's width, in a box placed
// inside it; returns the box.
Box boundary_note(Page& page, const Frame& f, const std::string& text, const Obstacles& covered,
                  bool right) {
  // The widest wrapping that finds a free place, else the one covering least.
  const double room = f.width - 2.0 * BOX_INSET - 8.0;
  const auto widest = static_cast<std::size_t>(std::max(8.0, std::floor(room / NOTE_CHAR)));
  std::vector<std::string> lines;
  Box b;
  std::size_t least = std::numeric_limits<std::size_t>::max();
  for (const double share : {1.0, 0.8, 0.65, 0.5, 0.4}) {
    const auto per_line =
        std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(widest) * share));
    std::vector<std::string> trial = wrapped(text, per_line);
    std::size_t longest = 0;
    for (const std::string& l : trial) longest = std::max(longest, text_length(l));
    const double width = static_cast<double>(longest) * NOTE_CHAR + 8.0;
    const double height = static_cast<double>(trial.size()) * NOTE_LINE + 7.0;
    if (height > f.height - 2.0 * BOX_INSET) break;
    const Box at = place(f, width, height, covered, right);
    const std::size_t n = covered.covered(at);
    if (n < least) {
      least = n;
      b = at;
      lines = std::move(trial);
    }
    if (least == 0) break;
  }
  if (lines.empty()) {
    lines = wrapped(text, widest);
    b = place(f, room + 8.0, static_cast<double>(lines.size()) * NOTE_LINE + 7.0, covered, right);
  }
  page.out += "<rect";
  page.attr("x", b.x);
  page.attr("y", b.y);
  page.attr("width", b.width);
  page.attr("height", b.height);
  page.out += " fill=\"white\" fill-opacity=\"0.85\" class=\"note-box\"/>\n";
  std::string s = "text-anchor=\"start\" font-size=\"12\" font-weight=\"bold\" fill=\"";
  s += VERMILLION;
  s += "\" class=\"note\"";
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    body += "<tspan x=\"" + coordinate(b.x + 4.0) + "\" y=\"" +
            coordinate(b.y + 3.0 + NOTE_LINE * static_cast<double>(i + 1) - 3.0) + "\">" +
            xml_text(lines[i]) + "</tspan>";
  }
  page.text(b.x + 4.0, b.y + NOTE_LINE, body, s);
  return b;
}

// The inset size (px) of the profile near its maximum.
constexpr double INSET_WIDTH = 150.0;
constexpr double INSET_HEIGHT = 96.0;

// The profile near its maximum on a scale of its own: the points from the
// one before the first at or above the level to the one after the last,
// with the level, so the interval's crossings can be read.
void profile_inset(Page& page, const Frame& f, const Points& near, double level,
                   const Points& marks, const Obstacles& covered, bool right) {
  std::size_t first = near.size(), last = 0;
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (near[i].second >= level) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first == near.size()) return;
  first = first > 0 ? first - 1 : 0;
  last = std::min(last + 1, near.size() - 1);
  const double drop = -level;  // the maximum is 0
  const double glo = near[first].first, ghi = near[last].first;
  if (!(ghi > glo)) return;
  const double vlo = level - drop;
  Points part(near.begin() + static_cast<std::ptrdiff_t>(first),
              near.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  // The full size where it covers nothing, else a smaller one.
  Box b = place(f, INSET_WIDTH, INSET_HEIGHT, covered, !right);
  for (const double share : {0.85, 0.7}) {
    if (covered.covered(b) == 0) break;
    const Box smaller = place(f, INSET_WIDTH * share, INSET_HEIGHT * share, covered, !right);
    if (covered.covered(smaller) < covered.covered(b)) b = smaller;
  }
  Frame g;
  g.left = b.x + 34.0;
  g.top = b.y + 16.0;
  g.width = b.width - 40.0;
  g.height = b.height - 32.0;
  const Range xr = padded(glo, ghi);
  g.x0 = xr.lo;
  g.x1 = xr.hi;
  g.y0 = vlo;
  g.y1 = drop * 0.25;
  page.out += "<g class=\"inset\" font-size=\"9\" fill=\"#333333\">\n<rect";
  page.attr("x", b.x);
  page.attr("y", b.y);
  page.attr("width", b.width);
  page.attr("height", b.height);
  page.out += " fill=\"white\" stroke=\"#bbbbbb\" stroke-width=\"0.6\"/>\n";
  page.text(b.x + 4.0, b.y + 11.0, "near the maximum (own scale)");
  page.out += "<clipPath id=\"clip-profile-inset\"><rect";
  page.attr("x", g.left);
  page.attr("y", g.top);
  page.attr("width", g.width);
  page.attr("height", g.height);
  page.out += "/></clipPath>\n<rect";
  page.attr("x", g.left);
  page.attr("y", g.top);
  page.attr("width", g.width);
  page.attr("height", g.height);
  page.out += " fill=\"none\" stroke=\"#333333\" stroke-width=\"0.6\"/>\n";
  const std::vector<double> xt = nice_ticks(g.x0, g.x1, 2);
  const std::vector<std::string> xl = tick_labels(xt);
  for (std::size_t i = 0; i < xt.size(); ++i) {
    const double x = xt[i];
    page.line(g.px(x), g.bottom(), g.px(x), g.bottom() + 3.0, "stroke=\"#333333\"");
    page.text(g.px(x), g.bottom() + 12.0, xml_text(xl[i]), "text-anchor=\"middle\"");
  }
  for (const double y : {0.0, level}) {
    page.line(g.left - 3.0, g.py(y), g.left, g.py(y), "stroke=\"#333333\"");
    page.text(g.left - 5.0, g.py(y) + 3.0, xml_text(number(y, 3)), "text-anchor=\"end\"");
  }
  page.out += "<g clip-path=\"url(#clip-profile-inset)\">\n";
  page.line(g.left, g.py(level), g.right(), g.py(level), style(VERMILLION, 1.2, DASH));
  page.polyline(g, part, style(BLUE, 1.4));
  std::string open = "fill=\"white\" ";
  open += style(BLUE, 1.0);
  page.circles(g, part, open, 1.6);
  std::string fitted_style = "fill=\"";
  fitted_style += VERMILLION;
  fitted_style += "\" stroke=\"black\" stroke-width=\"0.6\"";
  for (const auto& [x, y] : marks)
    marker(page, Shape::diamond, g.px(x), g.py(y), 4.5, fitted_style);
  page.out += "</g>\n</g>\n";
}

void profile_panel(Page& page, const FitPicture& p, const std::string& title) {
  const Profile& prof = p.profile;
  Frame f = open_panel(page, 0, 1, "profile", title);
  Points curve;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < prof.gamma1.size(); ++i) {
    if (finite(prof.gamma1[i]) && finite(prof.log_likelihood[i]))
      curve.emplace_back(prof.gamma1[i], prof.log_likelihood[i]);
    else ++skipped;
  }
  const double fitted_value = prof.penalized ? prof.fitted_value : p.fitted_log_likelihood;
  const bool has_fit = finite(p.fitted_gamma1) && finite(fitted_value);
  const bool has_level = finite(prof.level_line);
  std::vector<double> ys;
  for (const auto& pt : curve) ys.push_back(pt.second);
  if (finite(prof.lower_limit)) ys.push_back(prof.lower_limit);
  if (finite(prof.upper_limit)) ys.push_back(prof.upper_limit);
  if (has_fit) ys.push_back(fitted_value);
  if (has_level) ys.push_back(prof.level_line);
  double ylo = 0.0, yhi = 0.0;
  if (!ys.empty()) {
    ylo = *std::min_element(ys.begin(), ys.end());
    yhi = *std::max_element(ys.begin(), ys.end());
    if (has_level && yhi > prof.level_line)
      ylo = std::max(ylo, yhi - PROFILE_DEPTH * (yhi - prof.level_line));
  }
  // Drawn relative to the highest value shown, so the labels stay short at
  // any sample size (the maximum is 0, a 95% level about −1.92).
  const double top = yhi;
  for (auto& pt : curve) pt.second -= top;
  const double lower = prof.lower_limit - top, upper = prof.upper_limit - top;
  const double fitted = fitted_value - top, level = prof.level_line - top;
  const Range yr = padded(ylo - top, 0.0);
  const Range xr = padded(-HALF_NORMAL_GAMMA1, HALF_NORMAL_GAMMA1);
  f.x0 = xr.lo;
  f.x1 = xr.hi;
  f.y0 = yr.lo;
  f.y1 = yr.hi;
  axes(page, f, "\xCE\xB3\xE2\x82\x81 (skewness of the errors)",
       xml_text(std::string(prof.penalized ? "penalized log-likelihood" : "log-likelihood") +
                " \xE2\x88\x92 maximum (" + number(top, 7) + ")"));
  begin_clip(page, "profile");
  for (const double g : {-HALF_NORMAL_GAMMA1, HALF_NORMAL_GAMMA1})
    page.line(f.px(g), f.top, f.px(g), f.bottom(), style("#444444", 1.2, DOT));
  if (has_level)
    page.line(f.left, f.py(level), f.right(), f.py(level), style(VERMILLION, 1.5, DASH));
  page.polyline(f, curve, style(BLUE, 1.8));
  std::string open = "fill=\"white\" ";
  open += style(BLUE, 1.2);
  page.circles(f, curve, open);
  std::string fitted_style = "fill=\"";
  fitted_style += VERMILLION;
  fitted_style += "\" stroke=\"black\" stroke-width=\"0.8\"";
  if (has_fit) marker(page, Shape::diamond, f.px(p.fitted_gamma1), f.py(fitted), 6.5, fitted_style);
  // The half-normal limits: filled triangles on the boundary lines.
  const std::string triangle_style = "fill=\"#222222\" stroke=\"none\"";
  const bool has_limits = finite(prof.lower_limit) || finite(prof.upper_limit);
  if (finite(prof.lower_limit))
    marker(page, Shape::triangle, f.px(-HALF_NORMAL_GAMMA1), f.py(lower), 6.0, triangle_style);
  if (finite(prof.upper_limit))
    marker(page, Shape::triangle, f.px(HALF_NORMAL_GAMMA1), f.py(upper), 6.0, triangle_style);
  end_clip(page);
  // The legend and the note go where they cover neither the profile nor
  // its markers nor the interval's level; the inset beside them.
  const bool maximum_right = has_fit ? p.fitted_gamma1 > 0.0 : false;
  Obstacles covered;
  covered.curve(f, curve);
  if (has_fit) covered.point(f.px(p.fitted_gamma1), f.py(fitted));
  if (finite(prof.lower_limit)) covered.point(f.px(-HALF_NORMAL_GAMMA1), f.py(lower));
  if (finite(prof.upper_limit)) covered.point(f.px(HALF_NORMAL_GAMMA1), f.py(upper));
  if (has_level) {
    const std::pair<double, double> level_line[] = {{f.x0, level}, {f.x1, level}};
    covered.curve(f, level_line);
  }
  std::vector<LegendEntry> entries;
  if (!curve.empty()) entries.push_back({"profile", style(BLUE, 1.8), open});
  if (has_fit) entries.push_back({"fit", {}, fitted_style, Shape::diamond});
  if (has_level) {
    std::string label = "interval level";
    if (finite(prof.level) && prof.level > 0.0 && prof.level < 1.0)
      label = tick_label(std::round(prof.level * 1e4) / 1e2) + "% interval level";
    entries.push_back({label, style(VERMILLION, 1.5, DASH), {}});
  }
  entries.push_back(
      {"|\xCE\xB3\xE2\x82\x81| = 0.99527, half-normal limit", style("#444444", 1.2, DOT), {}});
  if (has_limits) entries.push_back({"profile at the limit", {}, triangle_style, Shape::triangle});
  covered.box(legend(page, f, entries, covered, !maximum_right));
  if (curve.empty()) {
    empty_note(page, f,
               xml_text(prof.missing_note.empty() ? std::string("no profile computed")
                                                  : prof.missing_note));
  }
  if (prof.boundary)
    covered.box(boundary_note(page, f, prof.note.empty() ? "verdict: boundary" : prof.note, covered,
                              maximum_right));
  if (has_level && !curve.empty()) {
    Points near = curve;
    if (finite(prof.lower_limit)) near.insert(near.begin(), {-HALF_NORMAL_GAMMA1, lower});
    if (finite(prof.upper_limit)) near.emplace_back(HALF_NORMAL_GAMMA1, upper);
    Points marks;
    if (has_fit) marks.emplace_back(p.fitted_gamma1, fitted);
    profile_inset(page, f, near, level, marks, covered, maximum_right);
  }
  if (skipped > 0) skipped_note(page, f, skipped, "non-finite profile value");
  close_panel(page);
}

// Ranges of values at most this long, or holding at least one wanted rank
// in SORT_SHARE of their values, are sorted whole.
constexpr std::size_t SORT_UP_TO = 64;
constexpr std::size_t SORT_SHARE = 8;

// Puts the order statistics of v[lo, hi) at the ranks [r0, r1) (increasing,
// each in [lo, hi)) in their places: each wanted rank's median splits the
// range, and the two sides go on, the right one on a thread of its own
// while `spare` threads are left.
void select_range(double* v, std::size_t lo, std::size_t hi, const std::size_t* r0,
                  const std::size_t* r1, std::size_t spare) {
  while (r0 != r1 && hi - lo > 1) {
    const auto count = hi - lo;
    const auto wanted = static_cast<std::size_t>(r1 - r0);
    if (count <= SORT_UP_TO || wanted * SORT_SHARE >= count) {
      std::sort(v + lo, v + hi);
      return;
    }
    const std::size_t* mid = r0 + wanted / 2;
    std::nth_element(v + lo, v + *mid, v + hi);
    if (spare > 0) {
      const std::size_t right = spare / 2;
      try {
        std::thread other(select_range, v, *mid + 1, hi, mid + 1, r1, right);
        select_range(v, lo, *mid, r0, mid, spare - 1 - right);
        other.join();
        return;
      } catch (const std::system_error&) {
        spare = 0;  // the system refuses threads: on in turn
      }
    }
    select_range(v, lo, *mid, r0, mid, 0);
    lo = *mid + 1;
    r0 = mid + 1;
  }
}

// The order statistics of `v` at `ranks` (increasing, each < v.size()) in
// their places.
void select_ranks(std::vector<double>& v, const std::vector<std::size_t>& ranks,
                  std::size_t threads) {
  select_range(v.data(), 0, v.size(), ranks.data(), ranks.data() + ranks.size(),
               threads > 1 ? threads - 1 : 0);
}

// The ranks of m values that the page reads: the thinned ranks and, with
// `quartiles`, those of the histogram's quartiles, increasing.
std::vector<std::size_t> drawn_ranks(std::size_t m, bool quartiles) {
  std::vector<std::size_t> ranks = thinned_ranks(m);
  if (quartiles && m > 0) {
    for (const double share : {0.25, 0.75}) {
      const auto lo = static_cast<std::size_t>(std::floor(share * static_cast<double>(m - 1)));
      ranks.push_back(lo);
      ranks.push_back(std::min(lo + 1, m - 1));
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  }
  return ranks;
}

// Copies the finite values of `values` (and, when `partner` is not empty,
// only where the partner is finite too) into `buffer`, with the order
// statistics at drawn_ranks in their places (the quartiles' too with
// `quartiles`); returns how many were skipped.
std::size_t sorted_finite(std::span<const double> values, std::span<const double> partner,
                          std::vector<double>& buffer, bool quartiles, std::size_t threads) {
  buffer.clear();
  for (std::size_t i = 0; i < values.size(); ++i)
    if (finite(values[i]) && (partner.empty() || finite(partner[i]))) buffer.push_back(values[i]);
  select_ranks(buffer, drawn_ranks(buffer.size(), quartiles), threads);
  return values.size() - buffer.size();
}

// "PREFIX RESPONSE (SOURCE's base name)" as escaped text of at most about `budget`
// characters: the longer name is cut first, neither below
// NAME_MIN_CHARACTERS.
std::string titled(std::string_view prefix, const FitPicture& p, std::size_t budget) {
  const std::string_view response =
      p.response_name.empty() ? std::string_view("y") : p.response_name;
  // A file is named by its base name: its directories take room and say
  // nothing of the fit.
  std::string_view source = p.data_source;
  if (const std::size_t slash = source.find_last_of('/');
      slash != std::string_view::npos && slash + 1 < source.size())
    source.remove_prefix(slash + 1);
  const std::size_t rl = text_length(response);
  const std::size_t sl = source.empty() ? 0 : text_length(source);
  const std::size_t fixed = text_length(prefix) + (sl > 0 ? 3 : 0);
  const std::size_t room = budget > fixed ? budget - fixed : 0;
  std::size_t rk = rl, sk = sl;
  if (rl + sl > room) {
    const std::size_t half = room / 2;
    if (rl <= half) sk = room - rl;
    else if (sl <= half) rk = room - sl;
    else {
      rk = half;
      sk = room - half;
    }
    rk = std::max(rk, std::min(rl, NAME_MIN_CHARACTERS));
    sk = std::max(sk, std::min(sl, NAME_MIN_CHARACTERS));
  }
  std::string out = xml_text(prefix) + xml_text(response, rk);
  if (sl > 0) out += " (" + xml_text(source, sk) + ")";
  return out;
}

// The records of positive weight of a weighted picture `p`, in `kept`'s
// vectors, and the picture of them alone (its spans into `kept`).
struct Kept {
  std::vector<double> fitted, residuals, quantile, weights;
};
FitPicture positive_weights(const FitPicture& p, Kept& kept) {
  for (std::size_t i = 0; i < p.weights.size(); ++i) {
    if (!(p.weights[i] > 0.0)) continue;
    kept.fitted.push_back(p.fitted[i]);
    kept.residuals.push_back(p.residuals[i]);
    if (!p.quantile_residuals.empty()) kept.quantile.push_back(p.quantile_residuals[i]);
    kept.weights.push_back(p.weights[i]);
  }
  FitPicture q = p;
  q.fitted = kept.fitted;
  q.residuals = kept.residuals;
  q.quantile_residuals = kept.quantile;
  q.weights = kept.weights;
  return q;
}

// `values` with their `weights` where `keep` holds, sorted whole by value
// into c.buffer and c.weights.
template <class Keep>
void sorted_weighted(Context& c, std::span<const double> values, std::span<const double> weights,
                     Keep keep) {
  std::vector<std::pair<double, double>> pairs;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (keep(i)) pairs.emplace_back(values[i], weights[i]);
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  c.buffer.clear();
  c.weights.clear();
  for (const auto& [v, w] : pairs) {
    c.buffer.push_back(v);
    c.weights.push_back(w);
  }
}

// Plotting probabilities (cumulative weight − w/2) / `total` of `weights`
// in their order, the cumulative weight starting at `before`.
std::vector<double> weighted_positions(std::span<const double> weights, double before,
                                       double total) {
  std::vector<double> out(weights.size());
  double cumulative = before;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    out[i] = (cumulative + weights[i] / 2.0) / total;
    cumulative += weights[i];
  }
  return out;
}

void build(const FitPicture& given, std::string& svg) {
  Kept kept;
  const bool weighted = !given.weights.empty();
  const FitPicture drawn = weighted ? positive_weights(given, kept) : FitPicture{};
  const FitPicture& p = weighted ? drawn : given;
  Page page;
  page.out.reserve(std::size_t{64} * 1024);
  page.out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  page.out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"";
  page.attr("width", PAGE_WIDTH);
  page.attr("height", PAGE_HEIGHT);
  page.out += " viewBox=\"0 0 " + coordinate(PAGE_WIDTH) + ' ' + coordinate(PAGE_HEIGHT) +
              "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  page.out += "<title>" + titled("Skew-normal regression diagnostics of ", p, HEADER_CHARACTERS) +
              "</title>\n";
  page.out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  std::string stats =
      " \xE2\x80\x94 skew-normal regression: n = " + std::to_string(p.residuals.size());
  if (finite(p.sigma)) stats += ", \xCF\x83 = " + number(p.sigma, 4);
  if (finite(p.gamma1)) stats += ", \xCE\xB3\xE2\x82\x81 = " + number(p.gamma1, 4);
  if (finite(p.fitted_log_likelihood))
    stats += ", log-likelihood = " + number(p.fitted_log_likelihood, 7);
  if (weighted) stats += ", weighted by case weights";
  const std::size_t stats_length = text_length(stats);
  const std::string header =
      titled("", p, HEADER_CHARACTERS > stats_length ? HEADER_CHARACTERS - stats_length : 0) +
      xml_text(stats);
  page.text(PAGE_WIDTH / 2.0, 22.0, header,
            "class=\"header\" text-anchor=\"middle\" font-size=\"15\"");

  Context c{p, {}, {}, {}, {}, 0.0};
  c.buffer.reserve(p.residuals.size());
  const std::size_t threads = std::max<std::size_t>(p.threads, 1);
  std::size_t skipped_pairs = 0;
  if (weighted) {
    sorted_weighted(c, p.residuals, p.weights,
                    [&p](std::size_t i) { return finite(p.residuals[i]) && finite(p.fitted[i]); });
    skipped_pairs = p.residuals.size() - c.buffer.size();
  } else {
    skipped_pairs = sorted_finite(p.residuals, p.fitted, c.buffer, true, threads);
  }
  histogram_panel(page, c, skipped_pairs, titled("Residuals of ", p, TITLE_CHARACTERS));
  residual_panel(page, c, skipped_pairs, titled("Residuals against fitted, ", p, TITLE_CHARACTERS));
  std::size_t bound = 0;
  std::size_t skipped_q = 0;
  const std::size_t m = c.buffer.size();
  if (p.quantile_of_residual && p.limit_side == 0 &&
      (m == 0 || (finite(p.quantile_of_residual(c.buffer.front())) &&
                  finite(p.quantile_of_residual(c.buffer.back()))))) {
    // The function is nondecreasing and finite at both ends: the finite
    // quantile residuals are those of the finite residuals, in the same
    // order, so the residuals' order statistics give theirs.
    if (!weighted) {
      for (const std::size_t r : thinned_ranks(m))
        c.buffer[r] = p.quantile_of_residual(c.buffer[r]);
      skipped_q = p.residuals.size() - m;
    } else {
      // Every finite residual (its fitted value finite or not), with its
      // weight, in the order of the quantile residuals.
      sorted_weighted(c, p.residuals, p.weights,
                      [&p](std::size_t i) { return finite(p.residuals[i]); });
      for (const std::size_t r : thinned_ranks(c.buffer.size()))
        c.buffer[r] = p.quantile_of_residual(c.buffer[r]);
      c.weight_sum = 0.0;
      for (const double w : c.weights) c.weight_sum += w;
      c.positions = weighted_positions(c.weights, 0.0, c.weight_sum);
      skipped_q = p.residuals.size() - c.buffer.size();
    }
  } else {
    std::vector<double> computed;
    std::span<const double> quantile = p.quantile_residuals;
    if (p.quantile_of_residual) {
      computed.resize(p.residuals.size());
      for (std::size_t i = 0; i < computed.size(); ++i) {
        computed[i] = finite(p.residuals[i]) ? p.quantile_of_residual(p.residuals[i])
                                             : std::numeric_limits<double>::quiet_NaN();
      }
      quantile = computed;
    }
    if (p.limit_side != 0) {
      const double on_bound = p.limit_side > 0 ? -std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::infinity();
      for (const double v : quantile) bound += v == on_bound ? 1 : 0;
    }
    if (weighted) {
      const double on_bound = p.limit_side > 0 ? -std::numeric_limits<double>::infinity()
                                               : std::numeric_limits<double>::infinity();
      std::vector<double> bound_weights;
      for (std::size_t i = 0; i < quantile.size(); ++i)
        if (p.limit_side != 0 && quantile[i] == on_bound) bound_weights.push_back(p.weights[i]);
      sorted_weighted(c, quantile, p.weights,
                      [&quantile](std::size_t i) { return finite(quantile[i]); });
      double inside = 0.0, outside = 0.0;
      for (const double w : c.weights) inside += w;
      for (const double w : bound_weights) outside += w;
      c.weight_sum = inside + outside;
      c.positions = weighted_positions(c.weights, p.limit_side > 0 ? outside : 0.0, c.weight_sum);
      c.edge_positions =
          weighted_positions(bound_weights, p.limit_side > 0 ? 0.0 : inside, c.weight_sum);
      skipped_q = quantile.size() - c.buffer.size() - bound;
    } else {
      skipped_q = sorted_finite(quantile, {}, c.buffer, false, threads) - bound;
    }
  }
  qq_panel(page, c, skipped_q, bound, p.limit_side,
           titled("Normal Q\xE2\x80\x93Q plot, ", p, TITLE_CHARACTERS));
  profile_panel(
      page, p,
      titled(p.profile.penalized ? "Penalized profile log-likelihood of \xCE\xB3\xE2\x82\x81, "
                                 : "Profile log-likelihood of \xCE\xB3\xE2\x82\x81, ",
             p, TITLE_CHARACTERS));
  page.out += "</svg>\n";
  svg = std::move(page.out);
}

}  // namespace

skewreg::Problem diagnostic_svg(const FitPicture& picture, std::string& svg) {
  svg.clear();
  const std::size_t n = picture.residuals.size();
  if (picture.fitted.size() != n ||
      (picture.quantile_residuals.size() != n &&
       !(picture.quantile_of_residual && picture.quantile_residuals.empty())))
    return {skewreg::Status::invalid_data,
            "diagnostic plot: fitted values (" + std::to_string(picture.fitted.size()) +
                "), residuals (" + std::to_string(n) + ") and quantile residuals (" +
                std::to_string(picture.quantile_residuals.size()) + ") differ in number"};
  if (!picture.weights.empty() && picture.weights.size() != n)
    return {skewreg::Status::invalid_data,
            "diagnostic plot: " + std::to_string(picture.weights.size()) + " weights for " +
                std::to_string(n) + " residuals"};
  if (picture.profile.gamma1.size() != picture.profile.log_likelihood.size())
    return {skewreg::Status::invalid_data,
            "diagnostic plot: the profile has " + std::to_string(picture.profile.gamma1.size()) +
                " gamma1 values but " + std::to_string(picture.profile.log_likelihood.size()) +
                " log-likelihoods"};
  try {
    build(picture, svg);
  } catch (const std::bad_alloc&) {
    svg.clear();
    return {skewreg::Status::no_storage, "diagnostic plot: not enough storage"};
  }
  return {};
}

}  // namespace plot
