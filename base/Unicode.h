// Unicode: conversion between UTF-8 (messages, paths, the console) and
// UTF-16 (the text the catalogs and queries hold), and the pieces of it
// that decoders of text arriving in pieces need.
// Thread safety: all functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace idx {

// Reads one UTF-8 sequence from p[0..n): returns its length and sets `c`,
// or returns 0 when it is malformed (an overlong form, an encoded surrogate,
// a value past U+10FFFF, a stray continuation byte, a truncated sequence).
size_t ReadUtf8(const unsigned char* p, size_t n, uint32_t& c);
// The length of the start of a UTF-8 sequence that `text` ends with and that
// more bytes could complete (0 to 3), so that text arriving in pieces is
// never cut inside a character.
size_t Utf8IncompleteTail(std::string_view text);
// Appends code point `c` (at most U+10FFFF) in UTF-16.
void AppendUtf16(uint32_t c, std::u16string& out);

// Appends each byte of `latin1` as the code unit of the same value (ASCII
// text, or text stored a byte per character below U+0100).
void AppendLatin1(std::string_view latin1, std::u16string& out);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16; malformed sequences become U+FFFD. For literals and
// messages; file contents go through CodePage.
std::u16string FromUtf8(std::string_view text);

}  // namespace idx
