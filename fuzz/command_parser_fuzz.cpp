// command_parser_fuzz.cpp - the command processor's parser against a model of its grammar.
//
// Notes: the input is the command text. The model reads the grammar as
// stated above parse_command_line: pieces split at blanks outside quotes,
// quotes removed; a piece is a redirection when it begins with an unquoted
// sign that the next byte does not repeat as a sign; its name is the rest of
// the piece or, for a lone sign, the next piece when that does not begin with
// a sign; an empty name makes no redirection; the last one of each kind is
// taken, and every other piece is a word. The redirections are found from
// the end of the text backwards, unlike the parser's forward pass, so no
// sign but the last of its kind outside quotes can redirect. Besides the
// model, the parser's result alone must hold every byte that is neither a
// quote nor a blank outside quotes exactly once, in a word or a name, a
// taken redirection dropping its sign and nothing else ("|" and "&" stay).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace {

#define NOT_COVERED __attribute__((no_sanitize("coverage")))

struct model_piece {
  std::string raw;   // as written, quotes included
  std::string text;  // quotes removed
};

NOT_COVERED bool blank(char c) {
  return c == ' ' || c == '\t';
}
NOT_COVERED bool sign(char c) {
  return c == '<' || c == '>';
}

NOT_COVERED std::vector<model_piece> model_pieces(std::string_view command) {
  std::vector<model_piece> pieces;
  bool in_quotes = false;
  bool in_piece = false;
  for (const char c : command) {
    if (!in_quotes && blank(c)) {
      in_piece = false;
      continue;
    }
    if (!in_piece) {
      pieces.emplace_back();
      in_piece = true;
    }
    pieces.back().raw += c;
    if (c == '"')
      in_quotes = !in_quotes;
    else
      pieces.back().text += c;
  }
  return pieces;
}

// A redirection as the model finds it: its sign piece, the name piece of a
// lone sign, and the name.
struct model_redirection {
  std::size_t sign_piece;
  std::optional<std::size_t> name_piece;
  std::string name;
};

// Returns the redirection that piece `i` makes, if any.
NOT_COVERED std::optional<model_redirection> redirection_at(const std::vector<model_piece>& pieces,
                                                            std::size_t i) {
  const std::string& raw = pieces[i].raw;
  if (!sign(raw[0])) return std::nullopt;                   // a quote first makes the sign quoted
  if (raw.size() > 1 && sign(raw[1])) return std::nullopt;  // ">>x", "<>x", "<<"
  model_redirection found{i, std::nullopt, {}};
  if (raw.size() > 1) {
    found.name = pieces[i].text.substr(1);
  } else if (i + 1 < pieces.size() && !sign(pieces[i + 1].raw[0])) {
    found.name_piece = i + 1;
    found.name = pieces[i + 1].text;
  }
  if (found.name.empty()) return std::nullopt;
  return found;
}

struct model_result {
  std::vector<std::string> words;
  std::optional<std::string> input;
  std::optional<std::string> output;
};

NOT_COVERED model_result model_parse(std::string_view command) {
  const std::vector<model_piece> pieces = model_pieces(command);
  // The last redirection of each kind: the first found going backwards. A
  // name piece never makes a redirection itself (it begins with no sign, or
  // with two), so no piece is taken twice.
  std::optional<model_redirection> input, output;
  for (std::size_t i = pieces.size(); i-- > 0;) {
    const auto found = redirection_at(pieces, i);
    if (!found) continue;
    auto& slot = pieces[i].raw[0] == '<' ? input : output;
    if (!slot) slot = found;
  }
  const auto taken = [&](std::size_t i) {
    for (const auto* r : {&input, &output})
      if (*r && ((*r)->sign_piece == i || (*r)->name_piece == i)) return true;
    return false;
  };
  model_result result;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (!taken(i)) result.words.push_back(pieces[i].text);
  if (input) result.input = input->name;
  if (output) result.output = output->name;
  return result;
}

[[noreturn]] void report(std::string_view command, const char* what,
                         const shell::parsed_command& parsed, const model_result* model) {
  const auto show = [](std::string_view bytes) {
    std::string shown = "[";
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 32 && b < 127) {
        shown += c;
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", b);
        shown += hex;
      }
    }
    return shown + "]";
  };
  std::fprintf(stderr, "command %s: %s\n", show(command).c_str(), what);
  const auto print = [&](const char* name, const std::vector<std::string>& words,
                         const std::optional<std::string>& input,
                         const std::optional<std::string>& output) {
    std::fprintf(stderr, "%s: words", name);
    for (const auto& w : words)
      std::fprintf(stderr, " %s", show(w).c_str());
    std::fprintf(stderr, "; input %s; output %s\n", input ? show(*input).c_str() : "(none)",
                 output ? show(*output).c_str() : "(none)");
  };
  print("parser", parsed.words, parsed.input, parsed.output);
  if (model) print("model ", model->words, model->input, model->output);
  std::abort();
}

// Counts each byte value of the command that is neither a quote nor a
// blank outside quotes: the bytes that the words and names share out.
std::vector<std::size_t> kept_bytes(std::string_view command) {
  std::vector<std::size_t> counts(256);
  bool quoted = false;
  for (const char c : command) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && blank(c)) continue;
    ++counts[static_cast<unsigned char>(c)];
  }
  return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t input_size) {
  if (input_size > 4096) return 0;
  const std::string_view command(reinterpret_cast<const char*>(input), input_size);
  const shell::parsed_command parsed = shell::parse_command_line(command);

  // Every kept byte reaches exactly one word or name; a taken redirection
  // drops its sign and nothing else, so "|", "&" and every other sign stay.
  std::vector<std::size_t> held(256);
  const auto hold = [&held](std::string_view bytes) {
    for (const char c : bytes)
      ++held[static_cast<unsigned char>(c)];
  };
  for (const auto& w : parsed.words)
    hold(w);
  if (parsed.input) hold("<" + *parsed.input);
  if (parsed.output) hold(">" + *parsed.output);
  if ((parsed.input && parsed.input->empty()) || (parsed.output && parsed.output->empty()))
    report(command, "an empty redirection name", parsed, nullptr);
  if (held != kept_bytes(command))
    report(command, "the words and names do not hold the kept bytes once each", parsed, nullptr);

  const model_result model = model_parse(command);
  if (parsed.words != model.words || parsed.input != model.input || parsed.output != model.output)
    report(command, "the parser and the model differ", parsed, &model);
  return 0;
}
