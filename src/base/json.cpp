#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/base64.h"
#include "base/fmt.h"

namespace nyx {

Error RawJSON::MarshalJSON(JsonWriter& w) const {
  if (json_.empty()) {
    w.Null();
    return {};
  }
  return w.Raw(json_);
}

namespace json_detail {
namespace {

// Go's folding for matching keys to fields: ASCII and Latin-1 letters to upper case, and the
// non-ASCII letters whose simple folding is an ASCII one (U+017F, U+212A, U+0130, U+0131) to that
// letter. Other bytes stay as they are.
// Writes the folded form of `in` to out (room for in.size() bytes: folding never lengthens a
// key) and returns its length.
size_t FoldInto(char* out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out[o++] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 < n) {
      const unsigned char d = p[i + 1];
      if (c == 0xC5 && d == 0xBF) {  // U+017F LATIN SMALL LETTER LONG S
        out[o++] = 'S';
        i += 2;
        continue;
      }
      if (c == 0xC4 && (d == 0xB0 || d == 0xB1)) {  // U+0130, U+0131: dotted and dotless I
        out[o++] = 'I';
        i += 2;
        continue;
      }
      if (c == 0xC3 && d >= 0xA0 && d <= 0xBE && d != 0xB7) {  // à..þ except ÷
        out[o++] = static_cast<char>(c);
        out[o++] = static_cast<char>(d - 0x20);
        i += 2;
        continue;
      }
      if (i + 2 < n && c == 0xE2 && d == 0x84 && p[i + 2] == 0xAA) {  // U+212A KELVIN SIGN
        out[o++] = 'K';
        i += 3;
        continue;
      }
    }
    out[o++] = static_cast<char>(c);
    ++i;
  }
  return o;
}

std::string Folded(std::string_view in) {
  std::string out(in.size(), '\0');
  out.resize(FoldInto(out.data(), in));
  return out;
}

uint64_t Hash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h ^ (h >> 29);
}

void Insert(std::vector<uint16_t>& table, std::string_view key, size_t index) {
  const size_t mask = table.size() - 1;
  for (size_t h = Hash(key) & mask;; h = (h + 1) & mask) {
    if (table[h] == 0) {
      table[h] = static_cast<uint16_t>(index + 1);
      return;
    }
  }
}

// Decimal magnitude of a JSON number's text: the count of digits before the point once leading
// zeros are dropped, plus the exponent (0.05 -> -1, 12.5 -> 2, 1e3 -> 4). Zero gives a large
// negative value.
int64_t DecimalMagnitude(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  int64_t mag = 0;
  bool seen = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') seen = true;
    if (seen) ++mag;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (seen) continue;
      if (s[i] != '0') {
        seen = true;
      } else {
        --mag;
      }
    }
  }
  if (!seen) return INT64_MIN / 2;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int64_t e = 0;
    for (; i < s.size(); ++i) {
      if (e < 1'000'000'000) e = e * 10 + (s[i] - '0');
    }
    mag += neg ? -e : e;
  }
  return mag;
}

// Plain decimals ("-12.375", "0.0451") with a mantissa below 2^53 and at most 22 digits after
// the point: the mantissa and the power of ten are exact doubles, so one division rounds
// correctly. False for any other text (then the full parser decides).
bool ParseSimpleDouble(std::string_view s, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = s.data();
  const char* const e = p + s.size();
  const bool neg = p != e && *p == '-';
  if (neg) ++p;
  uint64_t m = 0;
  const char* const int_start = p;
  for (; p != e && *p >= '0' && *p <= '9'; ++p) {
    m = m * 10 + static_cast<uint64_t>(*p - '0');
    if (m >= (uint64_t{1} << 53) / 10) return false;
  }
  if (p == int_start) return false;
  size_t frac = 0;
  if (p != e && *p == '.') {
    ++p;
    const char* const frac_start = p;
    for (; p != e && *p >= '0' && *p <= '9'; ++p) {
      m = m * 10 + static_cast<uint64_t>(*p - '0');
      if (m >= (uint64_t{1} << 53) / 10) return false;
    }
    frac = static_cast<size_t>(p - frac_start);
    if (frac == 0 || frac > 22) return false;
  }
  if (p != e) return false;
  const double v = static_cast<double>(m) / kPow10[frac];
  out = neg ? -v : v;
  return true;
}

template <class F>
bool ParseFloating(std::string_view s, F& out) {
  if constexpr (std::is_same_v<F, double>) {
    if (ParseSimpleDouble(s, out)) return true;
  }
  F v{};
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ptr != s.data() + s.size()) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero (Go does the same); too large is an error.
    if (DecimalMagnitude(s) > 0) return false;
    out = s[0] == '-' ? -F{0} : F{0};
    return true;
  }
  if (res.ec != std::errc()) return false;
  out = v;
  return true;
}

}  // namespace

RecordInfo::RecordInfo(std::string_view name, std::initializer_list<FieldInfo> fields)
    : name_(name), fields_(fields) {
  const size_t n = fields_.size();
  if (n >= 0xFFFF) Fatal("json: too many fields in a record");
  size_t cap = 4;
  while (cap < 2 * n) cap *= 2;
  exact_table_.assign(cap, 0);
  folded_table_.assign(cap, 0);
  folded_.reserve(n);
  quoted_.reserve(n);
  patterns_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = fields_[i].key;
    if (Probe(exact_table_, nullptr, key) != nullptr) {
      Fatal("json: record " + std::string(name) + " has the key \"" + std::string(key) + "\" twice");
    }
    Insert(exact_table_, key, i);
    max_key_len_ = std::max(max_key_len_, key.size());
    folded_.push_back(Folded(key));
    std::string quoted;
    AppendJsonString(quoted, key);
    quoted_.push_back(std::move(quoted));
    KeyPattern pat;
    const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80 &&
             c != '"' && c != '\\';
    });
    if (plain && key.size() + 3 <= kPatternBytes) {
      char bytes[kPatternBytes] = {};
      char mask[kPatternBytes] = {};
      const size_t len = key.size() + 3;
      bytes[0] = '"';
      std::memcpy(bytes + 1, key.data(), key.size());
      bytes[len - 2] = '"';
      bytes[len - 1] = ':';
      std::memset(mask, 0xFF, len);
      pat.len = static_cast<uint32_t>(len);
      pat.words = static_cast<uint32_t>((len + 7) / 8);
      std::memcpy(pat.word, bytes, sizeof pat.word);
      std::memcpy(pat.mask, mask, sizeof pat.mask);
    } else {
      pat.mask[0] = ~uint64_t{0};
    }
    patterns_.push_back(pat);
    // The first field wins a folded key that several fields share.
    if (Probe(folded_table_, &folded_, folded_.back()) == nullptr) {
      Insert(folded_table_, folded_.back(), i);
    }
  }
}

const FieldInfo* RecordInfo::Probe(const std::vector<uint16_t>& table,
                                   const std::vector<std::string>* keys,
                                   std::string_view key) const {
  const size_t mask = table.size() - 1;
  for (size_t h = Hash(key) & mask;; h = (h + 1) & mask) {
    const uint16_t slot = table[h];
    if (slot == 0) return nullptr;
    const size_t i = slot - 1u;
    if ((keys != nullptr ? std::string_view((*keys)[i]) : fields_[i].key) == key) {
      return &fields_[i];
    }
  }
}

const FieldInfo* RecordInfo::Find(std::string_view key, size_t hint) const {
  // Keys mostly come in field order with the omitted fields left out: look a few fields ahead
  // (comparing lengths first) before hashing. Keys are unique, so an equal one is the exact match.
  const size_t n = fields_.size();
  for (size_t i = hint, stop = std::min(n, hint + 6); i < stop; ++i) {
    const std::string_view k = fields_[i].key;
    if (k.size() == key.size() && (k.empty() || (k[0] == key[0] && k == key))) return &fields_[i];
  }
  if (key.size() <= max_key_len_) {
    if (const FieldInfo* f = Probe(exact_table_, nullptr, key)) return f;
  }
  // Folding turns at most 3 bytes into 1, so longer keys cannot match.
  if (key.size() > 3 * max_key_len_) return nullptr;
  char buf[256];
  std::string heap;
  char* out = buf;
  if (key.size() > sizeof buf) {
    heap.resize(key.size());
    out = heap.data();
  }
  return Probe(folded_table_, &folded_, std::string_view(out, FoldInto(out, key)));
}

void DecodeRecord(JsonReader& r, const RecordInfo& info, void* record) {
  r.BeginObject();
  JsonReader::Seq seq;
  const FieldInfo* const fields = info.fields().data();
  const size_t n = info.fields().size();
  const RecordInfo::KeyPattern* const pats = info.patterns();
  // A key matched in place skips the string limit check: fine while the limit is longer.
  const bool match_in_place = r.limits().max_string_bytes >= RecordInfo::kPatternBytes;
  size_t hint = 0;
  r.PushField(info.name(), {});
  while (r.NextMemberStart(seq)) {
    const FieldInfo* f = nullptr;
    if (match_in_place && r.remaining() >= RecordInfo::kPatternBytes) {
      // Keys mostly come in field order with the omitted fields left out: look a few fields
      // ahead for the exact bytes `"key":` (an exact key is the field's whatever follows).
      const char* p = r.cursor();
      uint64_t in[RecordInfo::kPatternBytes / 8];
      std::memcpy(in, p, sizeof in);
      for (size_t i = hint, stop = std::min(n, hint + 6); i < stop; ++i) {
        const RecordInfo::KeyPattern& k = pats[i];
        if (((in[0] ^ k.word[0]) & k.mask[0]) != 0) continue;
        bool same = true;
        for (uint32_t w = 1; w < k.words; ++w) same &= ((in[w] ^ k.word[w]) & k.mask[w]) == 0;
        if (same) {
          f = &fields[i];
          r.Advance(k.len);
          break;
        }
      }
    }
    if (f == nullptr) {
      std::string_view key;
      if (!r.NextMemberKey(key)) break;
      f = info.Find(key, hint);
      if (f == nullptr) {
        r.SkipValue();
        continue;
      }
    }
    hint = static_cast<size_t>(f - fields) + 1;
    r.SetFieldKey(f->key);
    f->decode(r, record);
  }
  r.PopField();
}

void EncodeRecord(JsonWriter& w, const RecordInfo& info, const void* record) {
  w.BeginObject();
  const std::vector<FieldInfo>& fields = info.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    if (f.omitted != nullptr && f.omitted(record)) continue;
    w.QuotedKey(info.quoted_key(i));
    f.encode(w, record);
  }
  w.EndObject();
}

bool RecordIsZero(const RecordInfo& info, const void* record) {
  for (const FieldInfo& f : info.fields()) {
    if (!f.is_zero(record)) return false;
  }
  return true;
}

bool RecordFieldsEqual(const RecordInfo& info, const void* a, const void* b) {
  for (const FieldInfo& f : info.fields()) {
    if (f.equal == nullptr) {
      Fatal("json: field " + std::string(info.name()) + "." + std::string(f.key) +
            " cannot be compared");
    }
    if (!f.equal(a, b)) return false;
  }
  return true;
}

std::string TypeNameOf(const std::type_info& ti) { return fmt_detail::TypeNameFromTypeid(ti); }

bool ParseInt(std::string_view s, int64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty();
}

bool ParseUint(std::string_view s, uint64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty();
}

bool ParseDouble(std::string_view s, double& out) { return ParseFloating(s, out); }
bool ParseFloat(std::string_view s, float& out) { return ParseFloating(s, out); }

Error DecodeBase64(std::string_view s, std::vector<uint8_t>& out) {
  // Go's []byte form: standard alphabet, padded.
  auto bytes = base64::StdEncoding.DecodeString(s);
  if (!bytes.ok()) return bytes.error();
  out = std::move(*bytes);
  return {};
}

void AppendBase64(std::string& out, const std::vector<uint8_t>& data) {
  base64::StdEncoding.AppendEncode(out, data);
}

Error InputTooLarge(size_t size, size_t limit) {
  return Error::Of(kErrJsonLimit, "json: input of " + std::to_string(size) +
                                      " bytes is over the limit of " + std::to_string(limit));
}

Error HookError(const char* hook, std::string type_name, Error cause) {
  std::string text = "json: error calling ";
  text += hook;
  text += " for type ";
  text += type_name;
  text += ": ";
  text += cause.Text();
  return Error::Wrap(std::move(text), {std::move(cause)});
}

}  // namespace json_detail
}  // namespace nyx
