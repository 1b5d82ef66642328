// number_text_fuzz.cpp - the number texts of count values against an exact decimal rendering.
//
// Notes: every 4 bytes of an input are one count value (the bytes of a float
// in the machine's order); NaN and infinities are passed over. The model
// takes the float's exact binary value apart with integer arithmetic: m x 2^e
// is m x 2^e for e >= 0 and m x 5^-e x 10^e below, both as decimal digit
// strings. It rounds that exact value to 16 significant digits (to nearest,
// a tie to the even digit, as a correctly rounded conversion does), drops
// trailing zeros, rounds to 7 digits (half up on the 8th, a carry running
// through nines), drops trailing zeros again and writes fixed or exponent
// form. No floating-point operation is used, so that the model cannot share
// a rounding of the program's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/console.h"
#include "runtime/text.h"

namespace {

#define NOT_COVERED __attribute__((no_sanitize("coverage")))

// A non-negative whole number as decimal digits, least significant first.
struct decimal {
  std::string digits = "0";  // each byte a digit 0..9

  NOT_COVERED void multiply(unsigned factor) {
    unsigned carry = 0;
    for (char& d : digits) {
      const unsigned product = static_cast<unsigned>(d) * factor + carry;
      d = static_cast<char>(product % 10);
      carry = product / 10;
    }
    while (carry > 0) {
      digits.push_back(static_cast<char>(carry % 10));
      carry /= 10;
    }
  }
};

NOT_COVERED decimal decimal_of(std::uint32_t value) {
  decimal result;
  result.digits.clear();
  do {
    result.digits.push_back(static_cast<char>(value % 10));
    value /= 10;
  } while (value > 0);
  return result;
}

// Significant digits (as '0'..'9', most significant first, no leading zero)
// and the power of ten of the first one.
struct significand {
  std::string digits;
  int exponent = 0;
};

NOT_COVERED void drop_trailing_zeros(significand& s) {
  while (s.digits.size() > 1 && s.digits.back() == '0')
    s.digits.pop_back();
}

// Adds one unit in the last kept digit; nines carry, all nines become 1 with
// the exponent one higher.
NOT_COVERED void add_one_in_last_place(significand& s) {
  std::size_t at = s.digits.size();
  while (at > 0 && s.digits[at - 1] == '9')
    s.digits[--at] = '0';
  if (at > 0) {
    ++s.digits[at - 1];
  } else {
    s.digits.insert(s.digits.begin(), '1');
    s.digits.pop_back();
    ++s.exponent;
  }
}

// Rounds to `keep` digits, to nearest with a tie to even.
NOT_COVERED void round_to_nearest_even(significand& s, std::size_t keep) {
  if (s.digits.size() <= keep) return;
  const std::string_view rest = std::string_view(s.digits).substr(keep);
  int versus_half;  // the dropped digits against one half of the last kept place
  if (rest[0] != '5') {
    versus_half = rest[0] < '5' ? -1 : 1;
  } else {
    versus_half = rest.find_first_not_of('0', 1) == std::string_view::npos ? 0 : 1;
  }
  const bool last_odd = (s.digits[keep - 1] - '0') % 2 == 1;
  s.digits.resize(keep);
  if (versus_half > 0 || (versus_half == 0 && last_odd)) add_one_in_last_place(s);
}

// Rounds to `keep` digits, half up on the first dropped digit.
NOT_COVERED void round_half_up(significand& s, std::size_t keep) {
  if (s.digits.size() <= keep) return;
  const bool up = s.digits[keep] >= '5';
  s.digits.resize(keep);
  if (up) add_one_in_last_place(s);
}

// The exact decimal value of a finite, non-zero float's magnitude.
NOT_COVERED significand exact_magnitude(std::uint32_t bits) {
  const std::uint32_t fraction = bits & 0x7FFFFFu;
  const std::uint32_t biased = (bits >> 23) & 0xFFu;
  const std::uint32_t m = biased == 0 ? fraction : (fraction | 0x800000u);
  const int e = biased == 0 ? -149 : static_cast<int>(biased) - 150;
  decimal whole = decimal_of(m);
  int power_of_ten = 0;  // |v| = whole x 10^power_of_ten
  if (e >= 0) {
    for (int i = 0; i < e; ++i)
      whole.multiply(2);
  } else {
    for (int i = 0; i < -e; ++i)
      whole.multiply(5);
    power_of_ten = e;
  }
  while (whole.digits.size() > 1 && whole.digits.back() == 0)
    whole.digits.pop_back();
  significand s;
  for (auto it = whole.digits.rbegin(); it != whole.digits.rend(); ++it)
    s.digits.push_back(static_cast<char>('0' + *it));
  s.exponent = static_cast<int>(s.digits.size()) - 1 + power_of_ten;
  return s;
}

NOT_COVERED std::string model_number_text(std::uint32_t bits) {
  std::string result = (bits >> 31) != 0 && (bits & 0x7FFFFFFFu) != 0 ? "-" : " ";
  if ((bits & 0x7FFFFFFFu) == 0) return result + "0";
  significand s = exact_magnitude(bits);
  round_to_nearest_even(s, 16);
  drop_trailing_zeros(s);
  round_half_up(s, 7);
  drop_trailing_zeros(s);
  // |v| = d1..dn x 10^k
  const int n = static_cast<int>(s.digits.size());
  const int k = s.exponent - (n - 1);
  if (k > 7 || k < -7 || n + k > 7) {
    result += s.digits[0];
    if (n > 1) result += "." + s.digits.substr(1);
    const int e = n - 1 + k;
    result += e < 0 ? "E-" : "E+";
    const std::string magnitude = std::to_string(e < 0 ? -e : e);
    if (magnitude.size() < 2) result += '0';
    return result + magnitude;
  }
  if (n + k <= 0)
    return result + "." + std::string(static_cast<std::size_t>(-(n + k)), '0') + s.digits;
  if (k >= 0) return result + s.digits + std::string(static_cast<std::size_t>(k), '0');
  return result + s.digits.substr(0, static_cast<std::size_t>(n + k)) + "." +
         s.digits.substr(static_cast<std::size_t>(n + k));
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float float_of(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void check(std::uint32_t bits) {
  const float value = float_of(bits);
  const std::string expected = model_number_text(bits);
  const std::string got = runtime::number_text(value);
  const runtime::text as_text = runtime::number_to_text(value);
  if (got != expected || as_text.bytes() != got) {
    std::fprintf(stderr,
                 "count %.9g (bits %08X): expected [%s], number_text [%s], number_to_text [%s]\n",
                 static_cast<double>(value), static_cast<unsigned>(bits), expected.c_str(),
                 got.c_str(), std::string(as_text.bytes()).c_str());
    std::abort();
  }
}

// The worked examples, checked against the model and the program once.
void check_examples() {
  const struct {
    float value;
    const char* text;
  } examples[] = {
      {0.0f, " 0"},
      {-0.0f, " 0"},
      {10000000.0f, " 1E+07"},
      {12345678.0f, " 1.234568E+07"},
      {16777216.0f, " 1.677722E+07"},
      {0.5f, " .5"},
      {0.0000001f, " .0000001"},
      {0.00000001f, " 1E-08"},
      {0.012345678f, " 1.234568E-02"},
      {0.0123f, " .0123"},
      {-3.0f, "-3"},
      {9999999.0f, " 9999999"},
      {1234567.0f, " 1234567"},
      {0.1f, " .1"},
  };
  for (const auto& example : examples) {
    const std::string model = model_number_text(bits_of(example.value));
    if (model != example.text) {
      std::fprintf(stderr, "model: %.9g gives [%s], not [%s]\n", static_cast<double>(example.value),
                   model.c_str(), example.text);
      std::abort();
    }
    check(bits_of(example.value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check_examples();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  for (std::size_t at = 0; at + 4 <= input_size; at += 4) {
    std::uint32_t bits;
    std::memcpy(&bits, input + at, sizeof bits);
    if (((bits >> 23) & 0xFFu) == 0xFFu) continue;  // NaN and infinities
    check(bits);
  }
  return 0;
}
