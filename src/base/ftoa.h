#pragma once
// Floating-point numbers as text with Go's strconv rules (ftoa.go).

#include <string>

namespace nyx {

// strconv.AppendFloat(dst, v, fmt, prec, bitSize): v in the format fmt, one of
//   'b' -ddddp±ddd (binary exponent)       'e' 'E' -d.dddde±dd
//   'f' -ddd.dddd                          'g' 'G' 'e' for large or small exponents, else 'f'
//   'x' 'X' -0x1.hhhhp±dd (hexadecimal)
// appended to dst. prec is the number of digits after the point ('e' 'f' 'x'), or of
// significant digits ('g'); -1 asks for the fewest digits that read back as the same value at
// bit_size (32: as a float, 64: as a double). NaN is "NaN", infinities "+Inf" and "-Inf".
void AppendFloat(std::string& dst, double v, char fmt, int prec, int bit_size);

}  // namespace nyx
