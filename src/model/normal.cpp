// The standard normal density and distribution function.

#include "normal.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace normal {
namespace {

// The normal integral of algorithm AS 66. CON switches between the central
// rational approximation (|z| <= 1.28) and the tail continued fraction; beyond
// LTONE the complement of the far tail is taken as exactly 1, beyond UTZERO the
// far tail itself as exactly 0. With these constants the central formula is
// within about 1.3e-8 of Phi, the tail formula within about 1e-9 relative.
constexpr double CON = 1.28;
constexpr double LTONE = 7.0;
constexpr double UTZERO = 18.66;
// Central formula.
constexpr double P = 0.398942280444;
constexpr double Q = 0.39990348504;
constexpr double A1 = 5.75885480458;
constexpr double A2 = 2.62433121679;
constexpr double A3 = 5.92885724438;
constexpr double B1 = -29.8213557807;
constexpr double B2 = 48.6959930692;
// Tail formula.
constexpr double R = 0.398942280385;
constexpr double C1 = -3.8052E-8;
constexpr double C2 = 3.98064794E-4;
constexpr double C3 = -0.151679116635;
constexpr double C4 = 4.8385912808;
constexpr double C5 = 0.742380924027;
constexpr double C6 = 3.99019417011;
constexpr double D1 = 1.00000615302;
constexpr double D2 = 1.98615381364;
constexpr double D3 = 5.29330324926;
constexpr double D4 = -15.1508972451;
constexpr double D5 = 30.789933034;

constexpr double ZERO = 0.0;
constexpr double HALF = 0.5;
constexpr double ONE = 1.0;

// The tail area of AS 66: P(Z > x) when `upper`, else P(Z <= x). The tail
// formula needs exp(-y) with y = z*z/2, z = |x|; `exp_minus_y(y)` supplies it,
// so a caller that already holds exp(-(x*x/2)) (the same bits: the product is
// sign-symmetric) need not evaluate it again.
template <class ExpMinusY>
inline double tail_area(double x, bool upper, ExpMinusY exp_minus_y) {
  bool up = upper;
  double z = x;
  if (z < ZERO) {
    up = !up;
    z = -z;
  }
  double result;
  if (z <= LTONE || (up && z <= UTZERO)) {
    const double y = HALF * z * z;
    if (z <= CON) {
      result = HALF - z * (P - Q * y / (y + A1 + B1 / (y + A2 + B2 / (y + A3))));
    } else {
      result =
          R * exp_minus_y(y) /
          (z + C1 + D1 / (z + C2 + D2 / (z + C3 + D3 / (z + C4 + D4 / (z + C5 + D5 / (z + C6))))));
    }
  } else {
    result = ZERO;
  }
  if (!up) result = ONE - result;
  return result;
}

// exp(-(x*x/2)), the exponential of the density.
inline double density_exponential(double x) { return std::exp(-(x * HALF * x)); }

}  // namespace

double alnorm(double x, bool upper) {
  return tail_area(x, upper, [](double y) { return std::exp(-y); });
}

double dnorm_at(double x) { return density_exponential(x) / ROOT2PI; }

double pnorm_at(double x) { return alnorm(x, false); }

double pnorm_at(double x, double& density) {
  const double e = density_exponential(x);
  density = e / ROOT2PI;
  return tail_area(x, false, [e](double) { return e; });
}

std::vector<double> dnorm(std::span<const double> x) {
  std::vector<double> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) result[i] = dnorm_at(x[i]);
  return result;
}

std::vector<double> pnorm(std::span<const double> x) {
  std::vector<double> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) result[i] = alnorm(x[i], false);
  return result;
}

}  // namespace normal

// The accurate normal functions: erfc-based distribution function, AS 241
// quantile, p-values, and the likelihood's kernels log(2 Phi) and phi/Phi on
// rational approximations of their own. None of them touches the AS 66 code
// above.
namespace normal {
namespace {

// 1/sqrt(2) split into the nearest double and the remainder, so that
// -x/sqrt(2) is known to about 1e-32 relative.
constexpr double INV_SQRT2_HI = 0.7071067811865476;
constexpr double INV_SQRT2_LO = -4.833646656726457e-17;
// 2/sqrt(pi), the derivative factor of erfc.
constexpr double TWO_OVER_SQRT_PI = 1.1283791670955126;
// log sqrt(2 pi).
constexpr double LOG_SQRT_2PI = 0.9189385332046727;
// Above this argument the ratio (2/sqrt(pi)) exp(-t^2) / erfc(t) is taken
// from its asymptotic form 2t + 1/t (relative error below 1e-3 there, which is
// ample: the ratio only multiplies a correction of order 1e-16 t).
constexpr double ERFC_RATIO_ASYMPTOTIC = 5.0;
// Below this argument log Phi takes the Mills-ratio asymptotic series
// (Phi(-37) is about 5.7e-300, still a normal number).
constexpr double LOG_CDF_SERIES = -37.0;
// Terms of that series, 1 - 1/x^2 + 3/x^4 - ...: at |x| >= 37 the ninth is
// below 1e-22 relative.
constexpr int LOG_CDF_SERIES_TERMS = 9;

// erfc(t + delta) for |delta| of the order of the rounding of t, to first
// order in delta: erfc(t) (1 - delta R(t)) with R(t) = (2/sqrt(pi))
// exp(-t^2) / erfc(t).
double erfc_shifted(double t, double delta) {
  const double e = std::erfc(t);
  if (e == 0.0 || delta == 0.0) return e;
  double ratio;
  if (t > ERFC_RATIO_ASYMPTOTIC) {
    ratio = 2.0 * t + 1.0 / t;
  } else {
    ratio = TWO_OVER_SQRT_PI * std::exp(-(t * t)) / e;
  }
  return e * (1.0 - delta * ratio);
}

// The coefficients of AS 241 (PPND16), Wichura 1988. Central region
// |p - 1/2| <= 0.425: a/b in r = 0.180625 - q^2.
constexpr double SPLIT1 = 0.425;
constexpr double SPLIT2 = 5.0;
constexpr double CONST1 = 0.180625;
constexpr double CONST2 = 1.6;
constexpr double A[8] = {3.3871328727963666080e0,  1.3314166789178437745e+2,
                         1.9715909503065514427e+3, 1.3731693765509461125e+4,
                         4.5921953931549871457e+4, 6.7265770927008700853e+4,
                         3.3430575583588128105e+4, 2.5090809287301226727e+3};
constexpr double B[8] = {1.0,
                         4.2313330701600911252e+1,
                         6.8718700749205790830e+2,
                         5.3941960214247511077e+3,
                         2.1213794301586595867e+4,
                         3.9307895800092710610e+4,
                         2.8729085735721942674e+4,
                         5.2264952788528545610e+3};
// Intermediate tail, r = sqrt(-log(min(p, 1 - p))) <= 5: c/d in r - 1.6.
constexpr double C[8] = {1.42343711074968357734e0,  4.63033784615654529590e0,
                         5.76949722146069140550e0,  3.64784832476320460504e0,
                         1.27045825245236838258e0,  2.41780725177450611770e-1,
                         2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double D[8] = {1.0,
                         2.05319162663775882187e0,
                         1.67638483018380384940e0,
                         6.89767334985100004550e-1,
                         1.48103976427480074590e-1,
                         1.51986665636164571966e-2,
                         5.47593808499534494600e-4,
                         1.05075007164441684324e-9};
// Far tail, r > 5: e/f in r - 5.
constexpr double E[8] = {6.65790464350110377720e0,  5.46378491116411436990e0,
                         1.78482653991729133580e0,  2.96560571828504891230e-1,
                         2.65321895265761230930e-2, 1.24266094738807843860e-3,
                         2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double F[8] = {1.0,
                         5.99832206555887937690e-1,
                         1.36929880922735805310e-1,
                         1.48753612908506148525e-2,
                         7.86869131145613259100e-4,
                         1.84631831751005468180e-5,
                         1.42151175831644588870e-7,
                         2.04426310338993978564e-15};
// Beyond r = sqrt(676) = 26 (p below about 1e-294) the far-tail formula is
// refined by Newton steps on log Phi.
constexpr double NEWTON_BEYOND_R = 26.0;
constexpr int NEWTON_STEPS = 30;
constexpr double NEWTON_TOLERANCE = 4e-16;

// Degree-7 polynomial with coefficients c[0..7], Horner order.
double poly7(const double (&c)[8], double r) {
  return ((((((c[7] * r + c[6]) * r + c[5]) * r + c[4]) * r + c[3]) * r + c[2]) * r + c[1]) * r +
         c[0];
}

// AS 241 central formula, q = p - 1/2, |q| <= 0.425.
double central(double q) {
  const double r = CONST1 - q * q;
  return q * poly7(A, r) / poly7(B, r);
}

// AS 241 tail formula: the positive quantile magnitude for r = sqrt(-log s),
// s = min(p, 1 - p) < 0.075.
double tail(double r) {
  if (r <= SPLIT2) {
    const double t = r - CONST2;
    return poly7(C, t) / poly7(D, t);
  }
  const double t = r - SPLIT2;
  return poly7(E, t) / poly7(F, t);
}

}  // namespace

double cdf(double x) {
  if (std::isnan(x)) return x;
  const double minus_x = -x;
  const double t = minus_x * INV_SQRT2_HI;
  // The exact -x/sqrt(2) - t: the product's rounding error plus the low part.
  const double delta = std::fma(minus_x, INV_SQRT2_HI, -t) + minus_x * INV_SQRT2_LO;
  return 0.5 * erfc_shifted(t, delta);
}

double upper(double x) { return cdf(-x); }

double log_cdf(double x) {
  if (std::isnan(x)) return x;
  if (x > 0.0) return std::log1p(-upper(x));
  if (x >= LOG_CDF_SERIES) return std::log(cdf(x));
  if (std::isinf(x)) return -std::numeric_limits<double>::infinity();
  // Phi(x) = phi(x)/(-x) (1 - 1/x^2 + 3/x^4 - 15/x^6 + ...): Abramowitz and
  // Stegun 26.2.12, truncation error below the last term kept.
  const double inv_x2 = 1.0 / (x * x);
  double term = 1.0;
  double sum = 0.0;
  for (int k = 1; k <= LOG_CDF_SERIES_TERMS; ++k) {
    term *= -(2.0 * k - 1.0) * inv_x2;
    sum += term;
  }
  return ((-(0.5 * x) * x) - LOG_SQRT_2PI) - std::log(-x) + std::log1p(sum);
}

namespace {

// Where the kernels change form: the lower quartile, where 2 Phi(x) = 1/2
// (erf = -1/2), below which the scaled complementary error function serves;
// and x = 0.932, where log(2 Phi(x)) = 1/2, from which the complement
// erfc(x/sqrt 2) is formed from the scaled function and the exponential
// (log(2 - erfc) then has no cancellation: 2 - erfc >= 1.6).
constexpr double LOWER_QUARTILE = -0.6744897501960817;
constexpr double LOG_2CDF_HALF = 0.932111840899816;
// log 2 - log sqrt(2 pi), sqrt(2/pi) = 2/sqrt(2 pi), 1/sqrt(pi).
constexpr double LOG_TWO = 0.6931471805599453;
constexpr double LOG_TWO_OVER_SQRT_2PI = LOG_TWO - LOG_SQRT_2PI;
// From here up log(2 Phi(x)) is log 2 to rounding (2 - erfc rounds to 2).
constexpr double LOG_TWO_FROM = 8.3;
constexpr double SQRT_2_OVER_PI = 0.7978845608028654;
constexpr double INV_SQRT_PI = 0.5641895835477563;
// Above this square exp(-x^2/2) is 0 (it underflows beyond 1491).
constexpr double SQUARE_UNDERFLOW = 1500.0;

// The rounding error of a product a*b, exactly: Dekker's product with
// Veltkamp's splitting into halves of 26 bits (so the partial products are
// exact). For |a|, |b| below 1e150; the library fma would do the same in
// one instruction, but the portable build calls it as a function.
constexpr double SPLITTER = 134217729.0;  // 2^27 + 1
constexpr double HALVES_LIMIT = 1e150;
struct Halves {
  double hi;
  double lo;
};
constexpr Halves halves(double a) {
  const double t = SPLITTER * a;
  const double hi = t - (t - a);
  return {hi, a - hi};
}
inline double product_error(double a, Halves ah, double b, Halves bh) {
  return ((ah.hi * bh.hi - a * b) + ah.hi * bh.lo + ah.lo * bh.hi) + ah.lo * bh.lo;
}

// exp(-x^2/2) from the exact square, as the exponential of the leading
// part and a relative correction: x*x = hi + lo exactly, and exp(-hi/2 -
// lo/2) = exp(-hi/2) (1 - lo/2) to about 1e-27, so `value` (1 +
// `correction`) has the accuracy of the library exp (about one ulp) for
// every x. The correction is applied last, as v + v c, so that it is not
// rounded to the spacing of the numbers near 1.
struct HalfSquareExp {
  double value;
  double correction;
};
inline HalfSquareExp exp_minus_half_square(double x) {
  const double hi = x * x;
  if (hi > SQUARE_UNDERFLOW) return {0.0, 0.0};
  const Halves xh = halves(x);
  return {std::exp(-0.5 * hi), -0.5 * product_error(x, xh, x, xh)};
}

// The scaled complementary error function erfcx(u) = exp(u^2) erfc(u) for
// u >= 0.46, in three pieces by |x| = u sqrt 2 (x the kernels' argument).
// Below u = 1.25 and from there to u = 3.005 (|x| = 4.25): erfcx(c + w) =
// f(c) + w R(w), f(c) to twice the double precision and R a rational
// function of degree 6/6 in w = u - c; from there on erfcx(u) = g(s) /
// (u sqrt pi), g(s) = 1 + s K(s), s = 1/u^2 <= 0.1115, K rational of degree
// 6/6 (g is the sum of the Mills-ratio series, 1 - s/2 + 3 s^2/4 - ...,
// which as a function of s is smooth down to s = 0). The rational
// functions were fitted to 50-digit mpmath values on 300 Chebyshev points
// of their intervals by linearized least squares of the relative error,
// reweighted eight times (bench/kernel_fits.py): R within 9e-21 and 9e-19
// relative, K within 5e-17 (so g within 3e-18), all far below the double
// rounding; their coefficients rounded to double. Evaluated in double,
// erfcx is within about 2 ulps; the kernels' errors are measured whole
// (bench/kernel_accuracy.py, stated in normal.hpp).
constexpr double PIECE_A_END = 1.7677669529663687;  // |x| at u = 1.25
constexpr double PIECE_B_END = 4.25;                // |x| at u = 3.005

// A piece f(c + w) = f(c) + w P(w)/Q(w) of degree N/N, f(c) in two parts.
template <std::size_t N>
struct Piece {
  double centre;
  double f0_hi;
  double f0_lo;
  double p[N + 1];
  double q[N + 1];
};

// Horner's form, highest coefficient first.
template <std::size_t M>
inline double horner(const double (&c)[M], double w) {
  double r = c[M - 1];
  for (std::size_t k = M - 1; k-- > 0;) r = r * w + c[k];
  return r;
}

template <std::size_t N>
inline double piece_value(const Piece<N>& piece, double u) {
  const double w = u - piece.centre;
  return piece.f0_hi + (piece.f0_lo + w * (horner(piece.p, w) / horner(piece.q, w)));
}

// The coefficients as bench/kernel_fits.py prints them.
// PIECE_A: R within 8.5e-21 relative
constexpr Piece<6> PIECE_A{
    0.86,
    0.46909172508404057,
    -5.7637049083252796e-18,
    {-0.3215413999509628, -0.3779038215694249, -0.1954879981698424, -0.05393894961418226,
     -0.007890861572101308, -0.00048721482577162136, -5.973221436499269e-09},
    {1.0, 1.7741726035360856, 1.3471894366291945, 0.5613812092654016, 0.13566410764852863,
     0.018068328789571476, 0.00103888657012678}};
// PIECE_B: R within 9.0e-19 relative
constexpr Piece<6> PIECE_B{
    2.13,
    0.24218612443647797,
    -3.3521042082548405e-18,
    {-0.09666627699611645, -0.10066314265806034, -0.04393652060892554, -0.009974967382870598,
     -0.0011747817972379384, -5.734778145382307e-05, -2.7529954921660413e-11},
    {1.0, 1.4167308532872558, 0.852713704542934, 0.279363523906084, 0.052597753355700265,
     0.005402329237799432, 0.0002367950752718325}};
// MILLS: K within 4.3e-17 relative
constexpr double MILLS_P[7] = {-0.5,
                               -15.415144973953607,
                               -164.4209248761085,
                               -737.3941322045625,
                               -1333.7073744855734,
                               -736.5871345643438,
                               -22.79067451437452};
constexpr double MILLS_Q[7] = {1.0,
                               32.33028994790701,
                               373.58728467422935,
                               1927.0556040706235,
                               4522.318400215256,
                               4348.861778906839,
                               1228.6391475099306};

// g(s) = sqrt(pi) u erfcx(u) for s = 1/u^2 <= 0.1115.
inline double mills_factor(double s) { return 1.0 + s * (horner(MILLS_P, s) / horner(MILLS_Q, s)); }

// Below the lower quartile 2 Phi(x) = exp(-x^2/2) erfcx(-x/sqrt 2) and
// phi(x)/Phi(x) = sqrt(2/pi)/erfcx(-x/sqrt 2). Down to x = -4.25 erfcx
// comes from its pieces (`scaled` below); from there on the quotient is
// -x/g(2/x^2) (without the constants' roundings; s = 0 when x^2
// overflows, so -x at -inf), and log(2 Phi(x)) = log 2 - log sqrt(2 pi) -
// x^2/2 - log of it.
inline double scaled_left(double x) {
  return piece_value(x > -PIECE_A_END ? PIECE_A : PIECE_B, -x * INV_SQRT2_HI);
}
inline double ratio_far_left(double x) { return -x / mills_factor(2.0 / (x * x)); }

// x^2/2 exactly as hi + lo (its rounding matters only while it is finite).
inline Halves half_square(double x) {
  const double hi = x * x;
  const Halves xh = halves(x);
  return {0.5 * hi, std::abs(x) < HALVES_LIMIT ? 0.5 * product_error(x, xh, x, xh) : 0.0};
}

// log(2 Phi(x)) from erfcx(-x/sqrt 2) = `scaled`, and in the far left
// from r = phi(x)/Phi(x). Every term has the same sign: no cancellation.
inline double log_2cdf_scaled(double x, double scaled) {
  const Halves h = half_square(x);
  return (std::log(scaled) - h.hi) - h.lo;
}
inline double log_2cdf_far_left(double x, double r) {
  const Halves h = half_square(x);
  return (LOG_TWO_OVER_SQRT_2PI - h.hi) - (h.lo + std::log(r));
}

// erfc(x/sqrt 2) for x >= LOG_2CDF_HALF from erfcx and the exponential.
inline double erfc_right(double x, const HalfSquareExp& e) {
  double scaled;
  if (x < PIECE_A_END) {
    scaled = piece_value(PIECE_A, x * INV_SQRT2_HI);
  } else if (x < PIECE_B_END) {
    scaled = piece_value(PIECE_B, x * INV_SQRT2_HI);
  } else {
    scaled = INV_SQRT_PI * mills_factor(2.0 / (x * x)) / (x * INV_SQRT2_HI);
  }
  return e.value * scaled;
}

// The centre, from the lower quartile to LOG_2CDF_HALF: log(2 Phi(x)) =
// x H(x), H(c + w) = H(c) + w R(w) with R rational of degree 7/7 in w =
// x - c (c the middle of the range, H(c) to twice the double precision);
// phi(x)/Phi(x) in two pieces split at 0.13, each as the pieces of erfcx
// with degree 6/6. Fitted as those (to mpmath's log1p(erf(x/sqrt 2))/x and
// npdf/ncdf): within 1e-19, 7e-22 and 1.4e-20 relative. No erf, no
// exponential.
constexpr double RATIO_SPLIT = 0.13;
// CENTRE_H: R within 1.1e-19 relative
constexpr Piece<7> CENTRE_H{
    0.12881104535186716,
    0.7574958250257392,
    3.9548106986291675e-17,
    {-0.30871161299309313, 0.36188897980878054, -0.21318010521927455, 0.07702496808354546,
     -0.018200396490655933, 0.002779210097768385, -0.0002527473115776581, 1.0509673927014599e-05},
    {1.0, -1.048596252081383, 0.5761864087861832, -0.194909541926897, 0.04348934652964352,
     -0.006267656480100031, 0.0005390303414804039, -2.1029061419804018e-05}};
// RATIO_LOW: R within 7.2e-22 relative
constexpr Piece<6> RATIO_LOW{
    -0.27224487509804085,
    0.9788950839656573,
    5.3113767876246144e-17,
    {-0.6917364155438147, 0.7286572542558756, -0.35912604580675705, 0.10205385480028693,
     -0.017464012586983182, 0.001697784048088034, -7.321061280456557e-05},
    {1.0, -0.9181651455905692, 0.42180940143547524, -0.11342151542773142, 0.01863379034525518,
     -0.001749039506493877, 7.322902739895385e-05}};
// RATIO_HIGH: R within 1.4e-20 relative
constexpr Piece<6> RATIO_HIGH{
    0.531055920449908,
    0.49333425575266826,
    3.893202693048712e-18,
    {-0.5053667651772427, 0.532970530359413, -0.28006005942528833, 0.08647072437332766,
     -0.016351882750895663, 0.001777970955167558, -8.67780491972701e-05},
    {1.0, -0.7838543058781668, 0.3698246037716168, -0.10269135340334512, 0.01823586710508089,
     -0.0018620340784501338, 8.699019311077675e-05}};

inline double log_2cdf_centre(double x) { return x * piece_value(CENTRE_H, x); }

inline double ratio_centre(double x) {
  return piece_value(x < RATIO_SPLIT ? RATIO_LOW : RATIO_HIGH, x);
}

// phi(x)/Phi(x) from LOG_2CDF_HALF up, from 2 Phi(x) = `two_cdf`:
// 2 phi(x)/(2 Phi(x)), the exponential's correction applied last.
inline double ratio_right(const HalfSquareExp& e, double two_cdf) {
  const double r = SQRT_2_OVER_PI * e.value / two_cdf;
  return r + r * e.correction;
}

}  // namespace

double log_2cdf(double x) {
  if (x < LOWER_QUARTILE) {
    return x > -PIECE_B_END ? log_2cdf_scaled(x, scaled_left(x))
                            : log_2cdf_far_left(x, ratio_far_left(x));
  }
  if (x < LOG_2CDF_HALF) return log_2cdf_centre(x);
  // From x = 8.3 erfc(x/sqrt 2) < 1.1e-16 and 2 - erfc rounds to 2.
  if (x >= LOG_TWO_FROM) return LOG_TWO;
  if (x >= LOG_2CDF_HALF) return std::log(2.0 - erfc_right(x, exp_minus_half_square(x)));
  return x;  // NaN
}

double density_over_cdf(double x) {
  if (x < LOWER_QUARTILE)
    return x > -PIECE_B_END ? SQRT_2_OVER_PI / scaled_left(x) : ratio_far_left(x);
  if (x < LOG_2CDF_HALF) return ratio_centre(x);
  if (x >= LOG_2CDF_HALF) {
    const HalfSquareExp e = exp_minus_half_square(x);
    return ratio_right(e, 2.0 - erfc_right(x, e));
  }
  return x;  // NaN
}

double log_2cdf(double x, double& ratio) {
  if (x < LOWER_QUARTILE) {
    if (x > -PIECE_B_END) {
      const double scaled = scaled_left(x);
      ratio = SQRT_2_OVER_PI / scaled;
      return log_2cdf_scaled(x, scaled);
    }
    ratio = ratio_far_left(x);
    return log_2cdf_far_left(x, ratio);
  }
  if (x < LOG_2CDF_HALF) {
    ratio = ratio_centre(x);
    return log_2cdf_centre(x);
  }
  if (x >= LOG_2CDF_HALF) {
    const HalfSquareExp e = exp_minus_half_square(x);
    const double two_cdf = 2.0 - erfc_right(x, e);
    ratio = ratio_right(e, two_cdf);
    return std::log(two_cdf);
  }
  ratio = x;  // NaN
  return x;
}

double qnorm(double p) {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return std::numeric_limits<double>::quiet_NaN();
  if (p == 0.0) return -std::numeric_limits<double>::infinity();
  if (p == 1.0) return std::numeric_limits<double>::infinity();
  const double q = p - 0.5;
  if (std::abs(q) <= SPLIT1) return central(q);
  const double s = q < 0.0 ? p : 1.0 - p;
  const double r = std::sqrt(-std::log(s));
  // Below the design range of the far-tail formula the log-scale form refines it.
  const double value = r > NEWTON_BEYOND_R ? -qnorm_log(std::log(s)) : tail(r);
  return q < 0.0 ? -value : value;
}

double qnorm_upper(double q) { return -qnorm(q); }

double qnorm_log(double log_p) {
  if (std::isnan(log_p) || log_p > 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (log_p == 0.0) return std::numeric_limits<double>::infinity();
  if (std::isinf(log_p)) return -std::numeric_limits<double>::infinity();
  const double p = std::exp(log_p);
  if (p > 0.5) return qnorm_upper(-std::expm1(log_p));
  if (p - 0.5 >= -SPLIT1) return central(p - 0.5);
  const double r = std::sqrt(-log_p);
  double x = -tail(r);
  if (r > NEWTON_BEYOND_R) {
    // Newton's method on g(x) = log Phi(x) - log_p, g' = phi(x)/Phi(x): g is
    // concave and increasing, so the steps approach the root monotonically.
    for (int step = 0; step < NEWTON_STEPS; ++step) {
      const double lc = log_cdf(x);
      const double slope = std::exp((-(0.5 * x) * x - LOG_SQRT_2PI) - lc);
      const double change = (lc - log_p) / slope;
      x -= change;
      if (std::abs(change) <= NEWTON_TOLERANCE * std::abs(x)) break;
    }
  }
  return x;
}

double chi2_1_upper(double x) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 1.0;
  if (std::isinf(x)) return 0.0;
  const double half = 0.5 * x;
  const double t = std::sqrt(half);
  // sqrt(half) - t to first order: (half - t^2) / (2t), the residual exact.
  const double delta = std::fma(-t, t, half) / (2.0 * t);
  return erfc_shifted(t, delta);
}

double two_sided_p(double z) { return 2.0 * cdf(-std::abs(z)); }

}  // namespace normal
