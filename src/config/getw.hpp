// getw.hpp - the word tokenizer shared by the configuration, the handshake and the inbound
//
// getwordx2(text, n, options, delimiters, skip_set) gives word n (from 1) of text, or
// nothing when the text has fewer words. Options:
//   WORD_EXPAND_ENV  %NAME% is the environment variable NAME (upper-cased), %% is '%'
//   WORD_COMMENTS    an unquoted, unescaped '#' ends the text
//   WORD_NO_ESCAPES  a backslash is an ordinary character
// A word that begins with '"' is quoted: it may hold delimiters and '#', and ends at a
// '"' followed by a delimiter or the end of the text. An escaped NUL ends a word's text.
// getwords splits the whole text in one pass (for long texts from the network, where
// asking for word 1, 2, 3 ... would rescan the text once per word).
#pragma once

#include <optional>
#include <string>
#include <vector>

constexpr int WORD_EXPAND_ENV = 1;
constexpr int WORD_COMMENTS = 2;
constexpr int WORD_NO_ESCAPES = 4;

// Blanks as used by the configuration keywords (delimiters and skip set alike).
inline constexpr const char* CFG_BLANKS = " \t\n\r";

std::optional<std::string> getwordx2(const char* text, int n, int options,
                                     const char* delimiters, const char* skip_set);

// getwords - every word of text, as getwordx2 gives them for n = 1, 2, ...
std::vector<std::string> getwords(const char* text, int options, const char* delimiters,
                                  const char* skip_set);

// getword - word n the way the configuration reads it (variables, comments, blanks).
std::optional<std::string> getword(const char* text, int n);
