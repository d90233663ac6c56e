#include "base/fmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

// The behaviour follows Go's fmt (print.go, format.go) and strconv (quote.go, ftoa.go): the
// comments name the Go function each part mirrors, so the two can be compared line by line.

namespace nyx {

namespace {

using fmt_detail::Arg;
using fmt_detail::ArgKind;

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// ---------------------------------------------------------------------------------------------
// UTF-8 (Go's unicode/utf8)

struct Decoded {
  char32_t r;
  int width;
};

// utf8.DecodeRuneInString: an invalid or short sequence decodes as (RuneError, 1).
Decoded DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (k >= left) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(b0 & 0x1F) << 6 | at(1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>(b0 & 0x0F) << 12 | at(1) << 6 | at(2), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>(b0 & 0x07) << 18 | at(1) << 12 | at(2) << 6 | at(3), 4};
    }
  }
  return {kRuneError, 1};
}

// utf8.RuneCountInString: each invalid byte counts as one rune.
int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : static_cast<size_t>(DecodeRune(s, i).width);
    ++n;
  }
  return n;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// utf8.AppendRune: an invalid rune is written as RuneError.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ---------------------------------------------------------------------------------------------
// Printable runes: Go's unicode.IsPrint (categories L, M, N, P, S and U+0020), as inclusive
// ranges. Generated from Unicode 14.0 (Python's unicodedata) with:
//   printable(c) = c == 0x20 or (not surrogate and category(chr(c))[0] in 'LMNPS')
// and merged into maximal ranges. Go's own tables are Unicode 15.0: the runes assigned in 15.0
// are printable there and escaped here.
struct RuneRange {
  char32_t lo, hi;
};
constexpr RuneRange kPrintRanges[] = {
    {0x20, 0x7E}, {0xA1, 0xAC}, {0xAE, 0x377}, {0x37A, 0x37F}, {0x384, 0x38A}, {0x38C, 0x38C},
    {0x38E, 0x3A1}, {0x3A3, 0x52F}, {0x531, 0x556}, {0x559, 0x58A}, {0x58D, 0x58F}, {0x591, 0x5C7},
    {0x5D0, 0x5EA}, {0x5EF, 0x5F4}, {0x606, 0x61B}, {0x61D, 0x6DC}, {0x6DE, 0x70D}, {0x710, 0x74A},
    {0x74D, 0x7B1}, {0x7C0, 0x7FA}, {0x7FD, 0x82D}, {0x830, 0x83E}, {0x840, 0x85B}, {0x85E, 0x85E},
    {0x860, 0x86A}, {0x870, 0x88E}, {0x898, 0x8E1}, {0x8E3, 0x983}, {0x985, 0x98C}, {0x98F, 0x990},
    {0x993, 0x9A8}, {0x9AA, 0x9B0}, {0x9B2, 0x9B2}, {0x9B6, 0x9B9}, {0x9BC, 0x9C4}, {0x9C7, 0x9C8},
    {0x9CB, 0x9CE}, {0x9D7, 0x9D7}, {0x9DC, 0x9DD}, {0x9DF, 0x9E3}, {0x9E6, 0x9FE}, {0xA01, 0xA03},
    {0xA05, 0xA0A}, {0xA0F, 0xA10}, {0xA13, 0xA28}, {0xA2A, 0xA30}, {0xA32, 0xA33}, {0xA35, 0xA36},
    {0xA38, 0xA39}, {0xA3C, 0xA3C}, {0xA3E, 0xA42}, {0xA47, 0xA48}, {0xA4B, 0xA4D}, {0xA51, 0xA51},
    {0xA59, 0xA5C}, {0xA5E, 0xA5E}, {0xA66, 0xA76}, {0xA81, 0xA83}, {0xA85, 0xA8D}, {0xA8F, 0xA91},
    {0xA93, 0xAA8}, {0xAAA, 0xAB0}, {0xAB2, 0xAB3}, {0xAB5, 0xAB9}, {0xABC, 0xAC5}, {0xAC7, 0xAC9},
    {0xACB, 0xACD}, {0xAD0, 0xAD0}, {0xAE0, 0xAE3}, {0xAE6, 0xAF1}, {0xAF9, 0xAFF}, {0xB01, 0xB03},
    {0xB05, 0xB0C}, {0xB0F, 0xB10}, {0xB13, 0xB28}, {0xB2A, 0xB30}, {0xB32, 0xB33}, {0xB35, 0xB39},
    {0xB3C, 0xB44}, {0xB47, 0xB48}, {0xB4B, 0xB4D}, {0xB55, 0xB57}, {0xB5C, 0xB5D}, {0xB5F, 0xB63},
    {0xB66, 0xB77}, {0xB82, 0xB83}, {0xB85, 0xB8A}, {0xB8E, 0xB90}, {0xB92, 0xB95}, {0xB99, 0xB9A},
    {0xB9C, 0xB9C}, {0xB9E, 0xB9F}, {0xBA3, 0xBA4}, {0xBA8, 0xBAA}, {0xBAE, 0xBB9}, {0xBBE, 0xBC2},
    {0xBC6, 0xBC8}, {0xBCA, 0xBCD}, {0xBD0, 0xBD0}, {0xBD7, 0xBD7}, {0xBE6, 0xBFA}, {0xC00, 0xC0C},
    {0xC0E, 0xC10}, {0xC12, 0xC28}, {0xC2A, 0xC39}, {0xC3C, 0xC44}, {0xC46, 0xC48}, {0xC4A, 0xC4D},
    {0xC55, 0xC56}, {0xC58, 0xC5A}, {0xC5D, 0xC5D}, {0xC60, 0xC63}, {0xC66, 0xC6F}, {0xC77, 0xC8C},
    {0xC8E, 0xC90}, {0xC92, 0xCA8}, {0xCAA, 0xCB3}, {0xCB5, 0xCB9}, {0xCBC, 0xCC4}, {0xCC6, 0xCC8},
    {0xCCA, 0xCCD}, {0xCD5, 0xCD6}, {0xCDD, 0xCDE}, {0xCE0, 0xCE3}, {0xCE6, 0xCEF}, {0xCF1, 0xCF2},
    {0xD00, 0xD0C}, {0xD0E, 0xD10}, {0xD12, 0xD44}, {0xD46, 0xD48}, {0xD4A, 0xD4F}, {0xD54, 0xD63},
    {0xD66, 0xD7F}, {0xD81, 0xD83}, {0xD85, 0xD96}, {0xD9A, 0xDB1}, {0xDB3, 0xDBB}, {0xDBD, 0xDBD},
    {0xDC0, 0xDC6}, {0xDCA, 0xDCA}, {0xDCF, 0xDD4}, {0xDD6, 0xDD6}, {0xDD8, 0xDDF}, {0xDE6, 0xDEF},
    {0xDF2, 0xDF4}, {0xE01, 0xE3A}, {0xE3F, 0xE5B}, {0xE81, 0xE82}, {0xE84, 0xE84}, {0xE86, 0xE8A},
    {0xE8C, 0xEA3}, {0xEA5, 0xEA5}, {0xEA7, 0xEBD}, {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xEC8, 0xECD},
    {0xED0, 0xED9}, {0xEDC, 0xEDF}, {0xF00, 0xF47}, {0xF49, 0xF6C}, {0xF71, 0xF97}, {0xF99, 0xFBC},
    {0xFBE, 0xFCC}, {0xFCE, 0xFDA}, {0x1000, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD},
    {0x10D0, 0x1248}, {0x124A, 0x124D}, {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D},
    {0x1260, 0x1288}, {0x128A, 0x128D}, {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE},
    {0x12C0, 0x12C0}, {0x12C2, 0x12C5}, {0x12C8, 0x12D6}, {0x12D8, 0x1310}, {0x1312, 0x1315},
    {0x1318, 0x135A}, {0x135D, 0x137C}, {0x1380, 0x1399}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD},
    {0x1400, 0x167F}, {0x1681, 0x169C}, {0x16A0, 0x16F8}, {0x1700, 0x1715}, {0x171F, 0x1736},
    {0x1740, 0x1753}, {0x1760, 0x176C}, {0x176E, 0x1770}, {0x1772, 0x1773}, {0x1780, 0x17DD},
    {0x17E0, 0x17E9}, {0x17F0, 0x17F9}, {0x1800, 0x180D}, {0x180F, 0x1819}, {0x1820, 0x1878},
    {0x1880, 0x18AA}, {0x18B0, 0x18F5}, {0x1900, 0x191E}, {0x1920, 0x192B}, {0x1930, 0x193B},
    {0x1940, 0x1940}, {0x1944, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB}, {0x19B0, 0x19C9},
    {0x19D0, 0x19DA}, {0x19DE, 0x1A1B}, {0x1A1E, 0x1A5E}, {0x1A60, 0x1A7C}, {0x1A7F, 0x1A89},
    {0x1A90, 0x1A99}, {0x1AA0, 0x1AAD}, {0x1AB0, 0x1ACE}, {0x1B00, 0x1B4C}, {0x1B50, 0x1B7E},
    {0x1B80, 0x1BF3}, {0x1BFC, 0x1C37}, {0x1C3B, 0x1C49}, {0x1C4D, 0x1C88}, {0x1C90, 0x1CBA},
    {0x1CBD, 0x1CC7}, {0x1CD0, 0x1CFA}, {0x1D00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D},
    {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FC4}, {0x1FC6, 0x1FD3}, {0x1FD6, 0x1FDB},
    {0x1FDD, 0x1FEF}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFE}, {0x2010, 0x2027}, {0x2030, 0x205E},
    {0x2070, 0x2071}, {0x2074, 0x208E}, {0x2090, 0x209C}, {0x20A0, 0x20C0}, {0x20D0, 0x20F0},
    {0x2100, 0x218B}, {0x2190, 0x2426}, {0x2440, 0x244A}, {0x2460, 0x2B73}, {0x2B76, 0x2B95},
    {0x2B97, 0x2CF3}, {0x2CF9, 0x2D25}, {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67},
    {0x2D6F, 0x2D70}, {0x2D7F, 0x2D96}, {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6},
    {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6}, {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6}, {0x2DD8, 0x2DDE},
    {0x2DE0, 0x2E5D}, {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB},
    {0x3001, 0x303F}, {0x3041, 0x3096}, {0x3099, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E},
    {0x3190, 0x31E3}, {0x31F0, 0x321E}, {0x3220, 0xA48C}, {0xA490, 0xA4C6}, {0xA4D0, 0xA62B},
    {0xA640, 0xA6F7}, {0xA700, 0xA7CA}, {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9},
    {0xA7F2, 0xA82C}, {0xA830, 0xA839}, {0xA840, 0xA877}, {0xA880, 0xA8C5}, {0xA8CE, 0xA8D9},
    {0xA8E0, 0xA953}, {0xA95F, 0xA97C}, {0xA980, 0xA9CD}, {0xA9CF, 0xA9D9}, {0xA9DE, 0xA9FE},
    {0xAA00, 0xAA36}, {0xAA40, 0xAA4D}, {0xAA50, 0xAA59}, {0xAA5C, 0xAAC2}, {0xAADB, 0xAAF6},
    {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26}, {0xAB28, 0xAB2E},
    {0xAB30, 0xAB6B}, {0xAB70, 0xABED}, {0xABF0, 0xABF9}, {0xAC00, 0xD7A3}, {0xD7B0, 0xD7C6},
    {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9}, {0xFB00, 0xFB06}, {0xFB13, 0xFB17},
    {0xFB1D, 0xFB36}, {0xFB38, 0xFB3C}, {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44},
    {0xFB46, 0xFBC2}, {0xFBD3, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDCF, 0xFDCF}, {0xFDF0, 0xFE19},
    {0xFE20, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC},
    {0xFF01, 0xFFBE}, {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF}, {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC},
    {0xFFE0, 0xFFE6}, {0xFFE8, 0xFFEE}, {0xFFFC, 0xFFFD}, {0x10000, 0x1000B}, {0x1000D, 0x10026},
    {0x10028, 0x1003A}, {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D},
    {0x10080, 0x100FA}, {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E},
    {0x10190, 0x1019C}, {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C},
    {0x102A0, 0x102D0}, {0x102E0, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A},
    {0x10350, 0x1037A}, {0x10380, 0x1039D}, {0x1039F, 0x103C3}, {0x103C8, 0x103D5},
    {0x10400, 0x1049D}, {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB},
    {0x10500, 0x10527}, {0x10530, 0x10563}, {0x1056F, 0x1057A}, {0x1057C, 0x1058A},
    {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1},
    {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755},
    {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838},
    {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10857, 0x1089E}, {0x108A7, 0x108AF},
    {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x108FB, 0x1091B}, {0x1091F, 0x10939},
    {0x1093F, 0x1093F}, {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03},
    {0x10A05, 0x10A06}, {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35},
    {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48}, {0x10A50, 0x10A58}, {0x10A60, 0x10A9F},
    {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35}, {0x10B39, 0x10B55},
    {0x10B58, 0x10B72}, {0x10B78, 0x10B91}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF},
    {0x10C00, 0x10C48}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27},
    {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD},
    {0x10EB0, 0x10EB1}, {0x10F00, 0x10F27}, {0x10F30, 0x10F59}, {0x10F70, 0x10F89},
    {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6}, {0x11000, 0x1104D}, {0x11052, 0x11075},
    {0x1107F, 0x110BC}, {0x110BE, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9},
    {0x11100, 0x11134}, {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF},
    {0x111E1, 0x111F4}, {0x11200, 0x11211}, {0x11213, 0x1123E}, {0x11280, 0x11286},
    {0x11288, 0x11288}, {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A9},
    {0x112B0, 0x112EA}, {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C},
    {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333},
    {0x11335, 0x11339}, {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D},
    {0x11350, 0x11350}, {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11366, 0x1136C},
    {0x11370, 0x11374}, {0x11400, 0x1145B}, {0x1145D, 0x11461}, {0x11480, 0x114C7},
    {0x114D0, 0x114D9}, {0x11580, 0x115B5}, {0x115B8, 0x115DD}, {0x11600, 0x11644},
    {0x11650, 0x11659}, {0x11660, 0x1166C}, {0x11680, 0x116B9}, {0x116C0, 0x116C9},
    {0x11700, 0x1171A}, {0x1171D, 0x1172B}, {0x11730, 0x11746}, {0x11800, 0x1183B},
    {0x118A0, 0x118F2}, {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913},
    {0x11915, 0x11916}, {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x11946},
    {0x11950, 0x11959}, {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119E4},
    {0x11A00, 0x11A47}, {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F},
    {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09},
    {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47},
    {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8},
    {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E},
    {0x12470, 0x12474}, {0x12480, 0x12543}, {0x12F90, 0x12FF2}, {0x13000, 0x1342E},
    {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69},
    {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5},
    {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77},
    {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87},
    {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7},
    {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB},
    {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152}, {0x1B164, 0x1B167},
    {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88},
    {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46},
    {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5}, {0x1D100, 0x1D126}, {0x1D129, 0x1D172},
    {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245}, {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356},
    {0x1D360, 0x1D378}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F},
    {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9},
    {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A},
    {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E},
    {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5},
    {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF},
    {0x1DF00, 0x1DF1E}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021},
    {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D},
    {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F}, {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9},
    {0x1E2FF, 0x1E2FF}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE},
    {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B},
    {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D},
    {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24},
    {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39},
    {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49},
    {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54},
    {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D},
    {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A},
    {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E},
    {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9},
    {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093},
    {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5},
    {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7}, {0x1F6DD, 0x1F6EC},
    {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F773}, {0x1F780, 0x1F7D8}, {0x1F7E0, 0x1F7EB},
    {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B}, {0x1F810, 0x1F847}, {0x1F850, 0x1F859},
    {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53},
    {0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86},
    {0x1FA90, 0x1FAAC}, {0x1FAB0, 0x1FABA}, {0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9},
    {0x1FAE0, 0x1FAE7}, {0x1FAF0, 0x1FAF6}, {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA},
    {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
    {0xE0100, 0xE01EF},
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                                    [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Quoting (Go's strconv/quote.go)

void AppendHexByte(std::string& out, unsigned b) {
  out.push_back(kLowerHex[(b >> 4) & 0xF]);
  out.push_back(kLowerHex[b & 0xF]);
}

// strconv.appendEscapedRune
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHexByte(out, r);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out.append("\\u");
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out.append("\\U");
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

// strconv.appendQuotedWith
void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    Decoded d{b, 1};
    if (b >= 0x80) d = DecodeRune(s, i);
    if (d.width == 1 && d.r == kRuneError) {
      out.append("\\x");
      AppendHexByte(out, b);
      ++i;
      continue;
    }
    AppendEscapedRune(out, d.r, quote, ascii_only);
    i += static_cast<size_t>(d.width);
  }
  out.push_back(quote);
}

// strconv.appendQuotedRuneWith
void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out.push_back('\'');
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
}

// strconv.CanBackquote
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    Decoded d{b, 1};
    if (b >= 0x80) d = DecodeRune(s, i);
    i += static_cast<size_t>(d.width);
    if (d.width > 1) {
      if (d.r == 0xFEFF) return false;
      continue;
    }
    if (d.r == kRuneError) return false;
    if ((d.r < ' ' && d.r != '\t') || d.r == '`' || d.r == 0x7F) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Floating point (Go's strconv/ftoa.go). The digits come from std::to_chars: shortest
// round-trip digits without a precision, correctly rounded ones with a precision, as strconv
// computes them.

struct Decimal {
  const char* d;  // digits, no leading zeros, trailing zeros trimmed
  int nd;         // number of digits; 0 for zero
  int dp;         // decimal point position
};

// Parses std::to_chars' scientific output [b, e) ("1.2345e+06", "5e-01") in place.
Decimal ParseScientific(char* b, char* e) {
  char* epos = std::find(b, e, 'e');
  int exp = 0;
  const char* ebeg = epos + 1;
  if (ebeg < e && *ebeg == '+') ++ebeg;
  std::from_chars(ebeg, e, exp);
  char* digits = b;
  int nd = static_cast<int>(epos - b);
  if (nd > 1 && b[1] == '.') {
    b[1] = b[0];
    digits = b + 1;
    nd -= 1;
  }
  while (nd > 0 && digits[nd - 1] == '0') --nd;
  if (nd == 0) return {digits, 0, 0};
  return {digits, nd, exp + 1};
}

// strconv.fmtE: -d.ddddde±dd
void FmtE(std::string& dst, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) dst.push_back('-');
  dst.push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      dst.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) dst.push_back('0');
  }
  dst.push_back(fmt);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  char sign = '+';
  if (exp < 0) {
    sign = '-';
    exp = -exp;
  }
  dst.push_back(sign);
  if (exp < 10) {
    dst.push_back('0');
    dst.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.push_back(static_cast<char>('0' + exp / 100));
    dst.push_back(static_cast<char>('0' + exp / 10 % 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  }
}

// strconv.fmtF: -ddddddd.ddddd
void FmtF(std::string& dst, bool neg, const Decimal& d, int prec) {
  if (neg) dst.push_back('-');
  if (d.dp > 0) {
    const int m = std::min(d.nd, d.dp);
    dst.append(d.d, static_cast<size_t>(m));
    dst.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      dst.push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

struct FloatBits {
  uint64_t mant;
  int exp;
  int mantbits;
  bool neg;
};

FloatBits Decompose(double v, int size) {
  uint64_t bits;
  int mantbits, expbits, bias;
  if (size == 32) {
    bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    bits = std::bit_cast<uint64_t>(v);
    mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  FloatBits fb;
  fb.neg = (bits >> (expbits + mantbits)) != 0;
  fb.exp = static_cast<int>(bits >> mantbits) & ((1 << expbits) - 1);
  fb.mant = bits & ((uint64_t{1} << mantbits) - 1);
  fb.mantbits = mantbits;
  if (fb.exp == 0) {
    fb.exp++;  // denormal
  } else {
    fb.mant |= uint64_t{1} << mantbits;
  }
  fb.exp += bias;
  return fb;
}

// strconv.fmtB: -ddddp±ddd
void FmtB(std::string& dst, const FloatBits& fb) {
  if (fb.neg) dst.push_back('-');
  dst.append(std::to_string(fb.mant));
  dst.push_back('p');
  const int exp = fb.exp - fb.mantbits;
  if (exp >= 0) dst.push_back('+');
  dst.append(std::to_string(exp));
}

// strconv.fmtX: -0x1.yyyyp±dd
void FmtX(std::string& dst, int prec, char fmt, FloatBits fb) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  if (mant == 0) exp = 0;
  mant <<= 60 - fb.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (fb.neg) dst.push_back('-');
  dst.push_back('0');
  dst.push_back(fmt);
  dst.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    dst.push_back('.');
    while (mant != 0) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; ++i) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  dst.push_back(fmt == 'X' ? 'P' : 'p');
  char sign = '+';
  if (exp < 0) {
    sign = '-';
    exp = -exp;
  }
  dst.push_back(sign);
  if (exp < 100) {
    dst.push_back(static_cast<char>('0' + exp / 10));
    dst.push_back(static_cast<char>('0' + exp % 10));
  } else {
    dst.append(std::to_string(exp));
  }
}

// strconv.AppendFloat(dst, v, fmt, prec, size) for fmt in b e E f g G x X.
void AppendFloat(std::string& dst, double v, char fmt, int prec, int size) {
  if (std::isnan(v)) {
    dst.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    dst.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (fmt == 'b') {
    FmtB(dst, Decompose(v, size));
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(dst, prec, fmt, Decompose(v, size));
    return;
  }
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  char small[64];
  std::unique_ptr<char[]> big;
  // std::to_chars with a precision into `small`, or into a heap buffer of `need` bytes when the
  // text does not fit (large numbers or precisions).
  auto convert = [&](std::chars_format cf, int p, size_t need) -> std::pair<char*, char*> {
    auto r = std::to_chars(small, small + sizeof small, a, cf, p);
    if (r.ec == std::errc()) return {small, r.ptr};
    big = std::make_unique<char[]>(need);
    r = std::to_chars(big.get(), big.get() + need, a, cf, p);
    return {big.get(), r.ptr};
  };

  if (fmt == 'f' && prec >= 0) {  // fixed decimals: exact digits, correctly rounded
    const auto [b, e] = convert(std::chars_format::fixed, prec, 330 + static_cast<size_t>(prec));
    if (neg) dst.push_back('-');
    dst.append(b, e);
    return;
  }

  const bool shortest = prec < 0;
  Decimal d;
  if (shortest) {
    char* b = small;
    const auto r = size == 32 ? std::to_chars(b, b + sizeof small, static_cast<float>(a),
                                              std::chars_format::scientific)
                              : std::to_chars(b, b + sizeof small, a, std::chars_format::scientific);
    d = ParseScientific(b, r.ptr);
    switch (fmt) {
      case 'e': case 'E': prec = std::max(d.nd - 1, 0); break;
      case 'f': prec = std::max(d.nd - d.dp, 0); break;
      default: prec = d.nd; break;  // g G
    }
  } else {
    int digits = prec;
    if (fmt == 'e' || fmt == 'E') {
      digits++;
    } else {  // g G
      if (prec == 0) prec = 1;
      digits = prec;
    }
    const auto [b, e] =
        convert(std::chars_format::scientific, digits - 1, 32 + static_cast<size_t>(digits));
    d = ParseScientific(b, e);
  }

  switch (fmt) {
    case 'e': case 'E':
      FmtE(dst, neg, d, prec, fmt);
      return;
    case 'f':
      FmtF(dst, neg, d, prec);
      return;
    default: break;
  }
  // %g: %e for small or large exponents, %f otherwise.
  int eprec = prec;
  if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
  // For the shortest form the decision uses precision 6 (strconv's rule), so %v of 1e6 is
  // "1e+06" and of 123456 is "123456".
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > d.nd) prec = d.nd;
    FmtE(dst, neg, d, prec - 1, fmt == 'G' ? 'E' : 'e');
    return;
  }
  if (prec > d.dp) prec = d.nd;
  FmtF(dst, neg, d, std::max(prec - d.dp, 0));
}

// ---------------------------------------------------------------------------------------------
// The printer: Go's fmt (format.go) and pp (print.go) for one argument.

bool IsNilArg(const Arg& a) {
  return (a.kind == ArgKind::Pointer && a.p == nullptr) ||
         (a.kind == ArgKind::Error && a.err->IsNil());
}

std::string ArgTypeName(const Arg& a) {
  if (a.type_name != nullptr) return a.type_name();
  switch (a.kind) {
    case ArgKind::Int: return fmt_detail::IntTypeName(true, a.bits);
    case ArgKind::Uint: return fmt_detail::IntTypeName(false, a.bits);
    case ArgKind::Float: return a.bits == 32 ? "float32" : "float64";
    case ArgKind::Bool: return "bool";
    case ArgKind::Char: return "uint8";
    case ArgKind::String: return "string";
    case ArgKind::Pointer: return "unsafe.Pointer";
    case ArgKind::Error: return "error";
    case ArgKind::Custom: break;
  }
  return "?";
}

struct Printer {
  std::string& buf;
  FmtSpec f;

  bool WidPresent() const { return f.width >= 0; }
  bool PrecPresent() const { return f.prec >= 0; }

  // fmt.writePadding
  void WritePadding(int n) {
    if (n <= 0) return;
    buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }

  // fmt.pad: width counts runes.
  void Pad(std::string_view s) {
    if (!WidPresent() || f.width == 0) {
      buf.append(s);
      return;
    }
    const int width = f.width - RuneCount(s);
    if (!f.minus) {
      WritePadding(width);
      buf.append(s);
    } else {
      buf.append(s);
      WritePadding(width);
    }
  }

  // fmt.padString. The 0 flag is ignored for strings (Go 1.23 and later).
  void PadString(std::string_view s) {
    const bool zero = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = zero;
  }

  // fmt.fmtBoolean
  void FmtBoolean(bool v) { PadString(v ? "true" : "false"); }

  // fmt.fmtUnicode: U+0078 or, with #, U+0078 'x'.
  void FmtUnicode(uint64_t u) {
    std::string s;
    int prec = 4;
    if (PrecPresent() && f.prec > 4) prec = f.prec;
    char hex[16];
    int n = 0;
    uint64_t x = u;
    do {
      hex[n++] = kUpperHex[x & 0xF];
      x >>= 4;
    } while (x != 0);
    s.append("U+");
    if (prec > n) s.append(static_cast<size_t>(prec - n), '0');
    while (n > 0) s.push_back(hex[--n]);
    if (f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
      s.append(" '");
      AppendRune(s, static_cast<char32_t>(u));
      s.push_back('\'');
    }
    const bool zero = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = zero;
  }

  // fmt.fmtInteger
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    if (negative) u = -u;
    char small[68];
    std::unique_ptr<char[]> big;
    char* b = small;
    int len = static_cast<int>(sizeof small);
    if (WidPresent() || PrecPresent()) {
      const int width = 3 + std::max(f.width, 0) + std::max(f.prec, 0);
      if (width > len) {
        big = std::make_unique<char[]>(static_cast<size_t>(width));
        b = big.get();
        len = width;
      }
    }
    int prec = 0;
    if (PrecPresent()) {
      prec = f.prec;
      if (prec == 0 && u == 0) {  // precision 0 and value 0 print nothing but padding
        const bool zero = f.zero;
        f.zero = false;
        WritePadding(f.width);
        f.zero = zero;
        return;
      }
    } else if (f.zero && WidPresent()) {
      prec = f.width;
      if (negative || f.plus || f.space) prec--;  // room for the sign
    }
    int i = len;
    switch (base) {
      case 10:
        while (u >= 10) {
          b[--i] = static_cast<char>('0' + u % 10);
          u /= 10;
        }
        break;
      case 16:
        while (u >= 16) {
          b[--i] = digits[u & 0xF];
          u >>= 4;
        }
        break;
      case 8:
        while (u >= 8) {
          b[--i] = static_cast<char>('0' + (u & 7));
          u >>= 3;
        }
        break;
      case 2:
        while (u >= 2) {
          b[--i] = static_cast<char>('0' + (u & 1));
          u >>= 1;
        }
        break;
    }
    b[--i] = digits[u];
    while (i > 0 && prec > len - i) b[--i] = '0';
    if (f.sharp) {
      switch (base) {
        case 2:
          b[--i] = 'b';
          b[--i] = '0';
          break;
        case 8:
          if (b[i] != '0') b[--i] = '0';
          break;
        case 16:
          b[--i] = digits[16];
          b[--i] = '0';
          break;
      }
    }
    if (verb == 'O') {
      b[--i] = 'o';
      b[--i] = '0';
    }
    if (negative) {
      b[--i] = '-';
    } else if (f.plus) {
      b[--i] = '+';
    } else if (f.space) {
      b[--i] = ' ';
    }
    const bool zero = f.zero;
    f.zero = false;
    Pad(std::string_view(b + i, static_cast<size_t>(len - i)));
    f.zero = zero;
  }

  // pp.fmt0x64
  void Fmt0x64(uint64_t v, bool leading0x) {
    const bool sharp = f.sharp;
    f.sharp = leading0x;
    FmtInteger(v, 16, false, 'v', kLowerHex);
    f.sharp = sharp;
  }

  // fmt.fmtC
  void FmtC(uint64_t c) {
    std::string s;
    AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
    Pad(s);
  }

  // fmt.fmtQc
  void FmtQc(uint64_t c) {
    std::string s;
    AppendQuotedRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f.plus);
    Pad(s);
  }

  // pp.fmtInteger; false for a verb integers do not take.
  bool FmtIntegerVerb(uint64_t v, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f.sharp_v && !is_signed) {
          Fmt0x64(v, true);
        } else {
          FmtInteger(v, 10, is_signed, verb, kLowerHex);
        }
        return true;
      case 'd': FmtInteger(v, 10, is_signed, verb, kLowerHex); return true;
      case 'b': FmtInteger(v, 2, is_signed, verb, kLowerHex); return true;
      case 'o': case 'O': FmtInteger(v, 8, is_signed, verb, kLowerHex); return true;
      case 'x': FmtInteger(v, 16, is_signed, verb, kLowerHex); return true;
      case 'X': FmtInteger(v, 16, is_signed, verb, kUpperHex); return true;
      case 'c': FmtC(v); return true;
      case 'q': FmtQc(v); return true;
      case 'U': FmtUnicode(v); return true;
      default: return false;
    }
  }

  // fmt.fmtFloat
  void FmtFloat(double v, int size, char verb, int prec) {
    if (PrecPresent()) prec = f.prec;
    std::string num;
    num.push_back('+');  // room for the sign
    AppendFloat(num, v, verb, prec, size);
    if (num[1] == '-' || num[1] == '+') {
      num.erase(0, 1);
    } else {
      num[0] = '+';
    }
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {  // infinities and NaN are not padded with zeros
      const bool zero = f.zero;
      f.zero = false;
      std::string_view s = num;
      if (num[1] == 'N' && !f.space && !f.plus) s.remove_prefix(1);
      Pad(s);
      f.zero = zero;
      return;
    }
    if (f.sharp && verb != 'b') {  // keep the decimal point and trailing zeros
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool has_point = false;
      bool saw_nonzero = false;
      for (size_t i = 1; i < num.size(); ++i) {
        const char c = num[i];
        if (c == '.') {
          has_point = true;
          continue;
        }
        if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail.assign(num, i);
          num.resize(i);
          break;
        }
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) digits--;
      }
      if (!has_point) {
        if (num.size() == 2 && num[1] == '0') digits--;  // a leading 0 counts once
        num.push_back('.');
      }
      if (digits > 0) num.append(static_cast<size_t>(digits), '0');
      num.append(tail);
    }
    if (f.plus || num[0] != '+') {
      if (f.zero && WidPresent() && f.width > static_cast<int>(num.size())) {
        buf.push_back(num[0]);  // the sign goes before the leading zeros
        WritePadding(f.width - static_cast<int>(num.size()));
        buf.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  // pp.fmtFloat; false for a verb floats do not take.
  bool FmtFloatVerb(double v, int size, char32_t verb) {
    switch (verb) {
      case 'v': FmtFloat(v, size, 'g', -1); return true;
      case 'b': case 'g': case 'G': case 'x': case 'X':
        FmtFloat(v, size, static_cast<char>(verb), -1);
        return true;
      case 'f': case 'e': case 'E': FmtFloat(v, size, static_cast<char>(verb), 6); return true;
      case 'F': FmtFloat(v, size, 'f', 6); return true;
      default: return false;
    }
  }

  // fmt.truncateString: at most prec runes.
  std::string_view Truncate(std::string_view s) const {
    if (!PrecPresent()) return s;
    int n = f.prec;
    for (size_t i = 0; i < s.size();) {
      if (n-- == 0) return s.substr(0, i);
      const auto b = static_cast<unsigned char>(s[i]);
      i += b < 0x80 ? 1 : static_cast<size_t>(DecodeRune(s, i).width);
    }
    return s;
  }

  // fmt.fmtS
  void FmtS(std::string_view s) { PadString(Truncate(s)); }

  // fmt.fmtQ
  void FmtQ(std::string_view s) {
    s = Truncate(s);
    std::string q;
    if (f.sharp && CanBackquote(s)) {
      q.reserve(s.size() + 2);
      q.push_back('`');
      q.append(s);
      q.push_back('`');
    } else {
      q.reserve(s.size() + 2);
      AppendQuoted(q, s, '"', f.plus);
    }
    PadString(q);
  }

  // fmt.fmtSbx: hex of the bytes, "% x" spaced, "%#x" with 0x.
  void FmtSbx(std::string_view s, const char* digits) {
    size_t length = s.size();
    if (PrecPresent() && static_cast<size_t>(f.prec) < length) length = static_cast<size_t>(f.prec);
    const bool zero = f.zero;
    f.zero = false;  // ignored for strings and bytes
    size_t width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (WidPresent()) WritePadding(f.width);
      f.zero = zero;
      return;
    }
    const int pad = WidPresent() ? f.width - static_cast<int>(width) : 0;
    if (pad > 0 && !f.minus) WritePadding(pad);
    if (f.sharp) {
      buf.push_back('0');
      buf.push_back(digits[16]);
    }
    for (size_t i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf.push_back(' ');
        if (f.sharp) {
          buf.push_back('0');
          buf.push_back(digits[16]);
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      buf.push_back(digits[c >> 4]);
      buf.push_back(digits[c & 0xF]);
    }
    if (pad > 0 && f.minus) WritePadding(pad);
    f.zero = zero;
  }

  // pp.fmtString; false for a verb strings do not take.
  bool FmtStringVerb(std::string_view s, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          FmtS(s);
        }
        return true;
      case 's': FmtS(s); return true;
      case 'x': FmtSbx(s, kLowerHex); return true;
      case 'X': FmtSbx(s, kUpperHex); return true;
      case 'q': FmtQ(s); return true;
      default: return false;
    }
  }

  // pp.fmtBytes
  void FmtBytes(const uint8_t* data, size_t n, char32_t verb) {
    const std::string_view s(reinterpret_cast<const char*>(data), n);
    switch (verb) {
      case 'v': case 'd':
        buf.push_back('[');
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) buf.push_back(' ');
          FmtInteger(data[i], 10, false, verb, kLowerHex);
        }
        buf.push_back(']');
        return;
      case 's': FmtS(s); return;
      case 'x': FmtSbx(s, kLowerHex); return;
      case 'X': FmtSbx(s, kUpperHex); return;
      case 'q': FmtQ(s); return;
      default: {
        buf.push_back('[');
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) buf.push_back(' ');
          Arg a{};
          a.kind = ArgKind::Uint;
          a.u = data[i];
          a.bits = 8;
          PrintArg(a, verb);
        }
        buf.push_back(']');
      }
    }
  }

  // pp.badVerb: "%!d(string=hello)", "%!d(<nil>)".
  void BadVerb(const Arg& a, char32_t verb) {
    buf.append("%!");
    AppendRune(buf, verb);
    buf.push_back('(');
    if (IsNilArg(a)) {
      buf.append("<nil>");
    } else {
      buf.append(ArgTypeName(a));
      buf.push_back('=');
      PrintArg(a, 'v');
    }
    buf.push_back(')');
  }

  // pp.printArg
  void PrintArg(const Arg& a, char32_t verb) {
    const char saved_verb = f.verb;
    f.verb = verb < 0x80 ? static_cast<char>(verb) : '?';
    PrintArgVerb(a, verb);
    f.verb = saved_verb;
  }

  void PrintArgVerb(const Arg& a, char32_t verb) {
    if (verb == 'T') {
      FmtS(IsNilArg(a) ? std::string("<nil>") : ArgTypeName(a));
      return;
    }
    if (verb == 'p') {
      if (a.kind == ArgKind::Pointer || a.pointer) {
        Fmt0x64(reinterpret_cast<uintptr_t>(a.p), !f.sharp);
      } else {
        BadVerb(a, verb);
      }
      return;
    }
    bool ok = true;
    switch (a.kind) {
      case ArgKind::Bool:
        if (verb == 't' || verb == 'v') {
          FmtBoolean(a.b);
        } else {
          ok = false;
        }
        break;
      case ArgKind::Int:
        ok = FmtIntegerVerb(static_cast<uint64_t>(a.i), true, verb);
        break;
      case ArgKind::Uint:
        ok = FmtIntegerVerb(a.u, false, verb);
        break;
      case ArgKind::Char: {
        const char c = static_cast<char>(a.i);
        if (verb == 'v' || verb == 's') {
          FmtS(std::string_view(&c, 1));
        } else if (verb == 'c') {
          Pad(std::string_view(&c, 1));
        } else {
          ok = FmtIntegerVerb(static_cast<uint64_t>(a.i), false, verb);
        }
        break;
      }
      case ArgKind::Float:
        ok = FmtFloatVerb(a.f, a.bits, verb);
        break;
      case ArgKind::String:
        ok = FmtStringVerb(a.s, verb);
        break;
      case ArgKind::Pointer:
        if (a.p == nullptr) {
          if (verb == 'v' || verb == 's') {
            PadString("<nil>");
          } else {
            ok = false;
          }
        } else if (verb == 'v') {
          Fmt0x64(reinterpret_cast<uintptr_t>(a.p), !f.sharp);
        } else if (verb == 'b' || verb == 'o' || verb == 'd' || verb == 'x' || verb == 'X') {
          ok = FmtIntegerVerb(reinterpret_cast<uintptr_t>(a.p), false, verb);
        } else {
          ok = false;
        }
        break;
      case ArgKind::Error:
        if (a.err->IsNil()) {
          if (verb == 'v' || verb == 's') {
            PadString("<nil>");
          } else {
            ok = false;
          }
        } else if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
          FmtStringVerb(a.err->Text(), verb);
        } else {
          ok = false;
        }
        break;
      case ArgKind::Custom:
        if (verb >= 0x80) {
          ok = false;
        } else {
          a.custom(buf, f, a.p);
        }
        break;
    }
    if (!ok) BadVerb(a, verb);
  }
};

// strconv-like number parsing of fmt (parsenum): digits at s[start:end].
struct Num {
  int num = 0;
  bool isnum = false;
  size_t newi = 0;
};

Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num n;
  if (start >= end) {
    n.newi = end;
    return n;
  }
  for (n.newi = start; n.newi < end && s[n.newi] >= '0' && s[n.newi] <= '9'; ++n.newi) {
    if (n.num > 1000000) return Num{0, false, end};  // tooLarge: a crazy long number
    n.num = n.num * 10 + (s[n.newi] - '0');
    n.isnum = true;
  }
  return n;
}

// fmt.intFromArg: the argument of a `*` width or precision.
bool IntFromArg(const Arg* a, size_t n, size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= n) return false;
  const Arg& arg = a[arg_num++];
  bool is_int = false;
  if (arg.kind == ArgKind::Int) {
    num = static_cast<int>(arg.i);
    is_int = static_cast<int64_t>(num) == arg.i;
  } else if (arg.kind == ArgKind::Uint || arg.kind == ArgKind::Char) {
    const uint64_t u = arg.kind == ArgKind::Uint ? arg.u : static_cast<uint64_t>(arg.i);
    is_int = u <= static_cast<uint64_t>(INT32_MAX);
    if (is_int) num = static_cast<int>(u);
  }
  if (num > 1000000 || num < -1000000) {
    num = 0;
    is_int = false;
  }
  return is_int;
}

}  // namespace

namespace fmt_detail {

std::string IntTypeName(bool is_signed, int bits) {
  return (is_signed ? "int" : "uint") + std::to_string(bits);
}

std::string TypeNameFromTypeid(const std::type_info& ti) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status), std::free);
  const std::string_view name = status == 0 && demangled ? demangled.get() : ti.name();
  std::string out;
  out.reserve(name.size());
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':';
  };
  for (size_t i = 0; i < name.size();) {
    const bool boundary = i == 0 || !ident(name[i - 1]);
    if (boundary && name.compare(i, 5, "nyx::") == 0) {
      i += 5;
      continue;
    }
    if (name.compare(i, 9, "__cxx11::") == 0) {
      i += 9;
      continue;
    }
    if (name.compare(i, 23, "(anonymous namespace)::") == 0) {
      i += 23;
      continue;
    }
    if (name.compare(i, 2, "::") == 0) {
      out.push_back('.');
      i += 2;
      continue;
    }
    out.push_back(name[i++]);
  }
  return out;
}

void FormatString(std::string& out, const FmtSpec& spec, std::string_view s) {
  Printer p{out, spec};
  Arg a{};
  a.kind = ArgKind::String;
  a.s = s;
  p.PrintArg(a, spec.verb == 'w' ? 'v' : spec.verb);
}

void FormatBytes(std::string& out, const FmtSpec& spec, const uint8_t* data, size_t n) {
  Printer p{out, spec};
  p.FmtBytes(data, n, spec.verb == 'w' ? 'v' : spec.verb);
}

void FormatArg(std::string& out, const FmtSpec& spec, const Arg& arg) {
  Printer p{out, spec};
  p.PrintArg(arg, spec.verb == 'w' ? 'v' : spec.verb);
}

void FormatBadVerb(std::string& out, const FmtSpec& spec, std::string_view type_name,
                   std::string_view text) {
  Printer p{out, spec};
  out.append("%!");
  out.push_back(spec.verb);
  out.push_back('(');
  out.append(type_name);
  out.push_back('=');
  p.f.verb = 'v';
  p.FmtS(text);
  out.push_back(')');
}

void Pad(std::string& out, const FmtSpec& spec, std::string_view s) {
  Printer p{out, spec};
  p.Pad(s);
}

// pp.doPrintf
void Format(std::string& out, std::string_view format, const Arg* a, size_t n,
            std::vector<Error>* wrapped) {
  Printer p{out, FmtSpec{}};
  const size_t end = format.size();
  out.reserve(out.size() + end + 8 * n);
  size_t arg_num = 0;
  bool after_index = false;  // the previous item was an index like [3]
  bool reordered = false;
  bool good_arg_num = true;
  std::vector<size_t> wrapped_args;

  // pp.argNumber: an explicit index "[n]" at format[i].
  auto arg_number = [&](size_t& i) -> bool {
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    const std::string_view s = format.substr(i);
    int index = 0;
    size_t wid = 1;
    bool ok = false;
    if (s.size() >= 3) {
      for (size_t j = 1; j < s.size(); ++j) {
        if (s[j] == ']') {
          const Num num = ParseNum(s, 1, j);
          wid = j + 1;
          if (num.isnum && num.newi == j) {
            index = num.num - 1;
            ok = true;
          }
          break;
        }
      }
    }
    i += wid;
    if (ok && index >= 0 && static_cast<size_t>(index) < n) {
      arg_num = static_cast<size_t>(index);
      return true;
    }
    good_arg_num = false;
    return ok;
  };

  for (size_t i = 0; i < end;) {
    good_arg_num = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    FmtSpec& f = p.f;
    f = FmtSpec{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;  // only pad with zeros on the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }

    after_index = arg_number(i);

    // width
    if (i < end && format[i] == '*') {
      ++i;
      int num = 0;
      const bool present = IntFromArg(a, n, arg_num, num);
      if (!present) {
        out.append("%!(BADWIDTH)");
        f.width = -1;
      } else {
        if (num < 0) {
          num = -num;
          f.minus = true;
          f.zero = false;
        }
        f.width = num;
      }
      after_index = false;
    } else {
      const Num num = ParseNum(format, i, end);
      i = num.newi;
      f.width = num.isnum ? num.num : -1;
      if (after_index && num.isnum) good_arg_num = false;  // "%[3]2d"
    }

    // precision
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;  // "%[3].2d"
      after_index = arg_number(i);
      if (i < end && format[i] == '*') {
        ++i;
        int num = 0;
        bool present = IntFromArg(a, n, arg_num, num);
        if (num < 0) {
          num = 0;
          present = false;
        }
        if (!present) out.append("%!(BADPREC)");
        f.prec = present ? num : -1;
        after_index = false;
      } else {
        const Num num = ParseNum(format, i, end);
        i = num.newi;
        f.prec = num.isnum ? num.num : 0;
      }
    }

    if (!after_index) after_index = arg_number(i);

    if (i >= end) {
      out.append("%!(NOVERB)");
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      const Decoded d = DecodeRune(format, i);
      verb = d.r;
      size = static_cast<size_t>(d.width);
    }
    i += size;

    if (verb == '%') {  // does not take an argument and ignores width and precision
      out.push_back('%');
      continue;
    }
    if (!good_arg_num) {
      out.append("%!");
      AppendRune(out, verb);
      out.append("(BADINDEX)");
      continue;
    }
    if (arg_num >= n) {
      out.append("%!");
      AppendRune(out, verb);
      out.append("(MISSING)");
      continue;
    }
    if (verb == 'v' || verb == 'w') {
      f.sharp_v = f.sharp;
      f.sharp = false;
      f.plus_v = f.plus;
      f.plus = false;
    }
    const Arg& arg = a[arg_num];
    if (verb == 'w') {
      if (wrapped == nullptr) {
        verb = 'v';  // Sprintf: %w prints like %v
      } else if (arg.kind == ArgKind::Error && !arg.err->IsNil()) {
        wrapped_args.push_back(arg_num);
        verb = 'v';
      } else {
        p.BadVerb(arg, 'w');  // "%!w(<nil>)", "%!w(int=5)"
        ++arg_num;
        continue;
      }
    }
    p.PrintArg(arg, verb);
    ++arg_num;
  }

  // Extra arguments, unless they were accessed out of order.
  if (!reordered && arg_num < n) {
    p.f = FmtSpec{};
    out.append("%!(EXTRA ");
    for (size_t k = arg_num; k < n; ++k) {
      if (k > arg_num) out.append(", ");
      if (IsNilArg(a[k])) {
        out.append("<nil>");
      } else {
        out.append(ArgTypeName(a[k]));
        out.push_back('=');
        p.PrintArg(a[k], 'v');
      }
    }
    out.push_back(')');
  }

  if (wrapped != nullptr && !wrapped_args.empty()) {
    if (reordered) std::sort(wrapped_args.begin(), wrapped_args.end());
    for (size_t k = 0; k < wrapped_args.size(); ++k) {
      if (k > 0 && wrapped_args[k - 1] == wrapped_args[k]) continue;
      wrapped->push_back(*a[wrapped_args[k]].err);
    }
  }
}

}  // namespace fmt_detail

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', false);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuotedRune(out, r, false);
  return out;
}

}  // namespace nyx
