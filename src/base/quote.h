#pragma once
// Quoting with Go's strconv rules: double-quoted strings and single-quoted characters with Go's
// escapes, printable Unicode kept as it is, invalid UTF-8 bytes written as \xNN.

#include <string>
#include <string_view>

namespace nyx {

// strconv.Quote: "a\tb" for a<TAB>b; "caf\xe9" for a string holding the lone byte 0xE9.
std::string Quote(std::string_view s);
// strconv.QuoteRune: a single-quoted character literal ('x', '\n', '☺'). An invalid rune is
// quoted as U+FFFD.
std::string QuoteRune(char32_t r);
// Appends Quote(s) to out; with ascii_only every rune outside printable ASCII is escaped too
// (\u00e9, \U0001f600), as strconv.QuoteToASCII does.
void AppendQuote(std::string& out, std::string_view s, bool ascii_only = false);
// Appends QuoteRune(r) to out; ascii_only as for AppendQuote.
void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only = false);
// strconv.CanBackquote: s can be written between backquotes unchanged (valid UTF-8, no control
// character but tab, no backquote, no byte-order mark).
bool CanBackquote(std::string_view s);
// strconv.IsPrint / unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space.
bool IsPrint(char32_t r);

}  // namespace nyx
