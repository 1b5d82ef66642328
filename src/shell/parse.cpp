// parse.cpp - splits a command text into words and its two redirections.
//
// Notes: a sign is a redirection only where it begins a word outside quotes
// ("a>b" is one word, as is ">>x"); only the last of each kind takes effect
// and every other one stays argument text, so that text which came from a
// file pattern or a listed name cannot redirect a command onto a file of its own choosing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace shell {

namespace {

// One blank-separated piece of the command text, quotes removed.
struct token {
  std::string text;
  char sign = 0;                  // '<' or '>' when the piece is a redirection
  bool sign_alone = false;        // the piece is the sign and nothing else
  bool begins_with_sign = false;  // its first character is an unquoted sign
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_sign(char c) {
  return c == '<' || c == '>';
}

std::vector<token> split_tokens(std::string_view command_text) {
  std::vector<token> tokens;
  std::size_t i = 0;
  const std::size_t n = command_text.size();
  while (i < n) {
    while (i < n && is_blank(command_text[i]))
      ++i;
    if (i == n) break;
    token piece;
    const std::size_t start = i;
    bool quoted = false;
    for (; i < n && (quoted || !is_blank(command_text[i])); ++i) {
      const char c = command_text[i];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      piece.text += c;
    }
    const std::string_view raw = command_text.substr(start, i - start);
    piece.begins_with_sign = is_sign(raw[0]);
    // Two signs in a row (">>x", "<>x") make no redirection.
    if (is_sign(raw[0]) && !(raw.size() > 1 && is_sign(raw[1]))) {
      piece.sign = raw[0];
      piece.sign_alone = raw.size() == 1;
    }
    tokens.push_back(std::move(piece));
  }
  return tokens;
}

// A redirection found in the token list: the sign's token, and the name's
// token when the name stands apart from the sign.
struct redirection {
  std::size_t sign_index = 0;
  std::optional<std::size_t> name_index;
  std::string name;
};

}  // namespace

// The accepted command text:
//
//   command_text := blank* [piece (blank+ piece)*] blank*
//   piece        := (char | '"' char* ['"'])+        blank = ' ' | TAB
//   redirection  := sign name | sign blank+ name      sign  = '<' | '>'
//
// A piece's quotes are removed; a blank inside quotes belongs to the piece,
// and an unclosed quote runs to the end of the text. A piece is a
// redirection when its first character is an unquoted sign that is not
// followed by another sign; its name is the rest of the piece, or, when the
// piece is the sign alone, the next piece unless that begins with a sign
// too. A redirection with an empty name is none. Only the last "<"
// redirection and the last ">" redirection are taken; every other piece,
// including the other redirections, "|" and "&", is a word.
parsed_command parse_command_line(std::string_view command_text) {
  const std::vector<token> tokens = split_tokens(command_text);
  std::optional<redirection> last_input;
  std::optional<redirection> last_output;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const token& piece = tokens[i];
    if (piece.sign == 0) continue;
    redirection found{i, std::nullopt, {}};
    if (!piece.sign_alone) {
      found.name = piece.text.substr(1);
    } else if (i + 1 < tokens.size() && !tokens[i + 1].begins_with_sign) {
      found.name_index = i + 1;
      found.name = tokens[i + 1].text;
    }
    if (found.name.empty()) continue;
    (piece.sign == '<' ? last_input : last_output) = found;
    if (found.name_index) ++i;
  }

  parsed_command parsed;
  auto taken_by = [](const std::optional<redirection>& r, std::size_t i) {
    return r && (r->sign_index == i || r->name_index == i);
  };
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (!taken_by(last_input, i) && !taken_by(last_output, i))
      parsed.words.push_back(tokens[i].text);
  if (last_input) parsed.input = last_input->name;
  if (last_output) parsed.output = last_output->name;
  return parsed;
}

// The copy command the run builds for every listed file, around a source
// without a quote: its quotes group the source into one word whatever it
// holds (blanks, signs, "|", "&"), and ">nul" is the one redirection, so the
// grammar above gives the words copy, the source and URLTRAWL.inp.
std::optional<std::string_view> own_copy_source(std::string_view command_text) {
  constexpr std::string_view head = "copy \"";
  constexpr std::string_view tail = "\" URLTRAWL.inp >nul";
  if (command_text.size() < head.size() + tail.size() || !command_text.starts_with(head) ||
      !command_text.ends_with(tail))
    return std::nullopt;
  const std::string_view source =
      command_text.substr(head.size(), command_text.size() - head.size() - tail.size());
  if (source.find('"') != std::string_view::npos) return std::nullopt;
  return source;
}

bool is_null_device(std::string_view name) {
  if (name.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return lower(name[0]) == 'n' && lower(name[1]) == 'u' && lower(name[2]) == 'l';
}

}  // namespace shell
