/*
 * Turns the launcher's argument list into Options, or into an OptionsExit carrying the text for
 * standard error and an exit status. parseOptions walks the arguments in order and stops at the
 * first non-option or at "--". It takes each value after "=" or from the next argument. parseBool
 * and parsePort check the values, and fail throws with status 2 and the usage text appended. A
 * later repeat of an option overwrites the earlier one.
 */
#include "launcher/options.h"

#include <charconv>

namespace bm::launcher {

namespace {

std::optional<bool> parseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == yes) return true;
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == no) return false;
  return std::nullopt;
}

std::optional<int> parsePort(const std::string& text) {
  int value = 0;
  // A single leading '+' is skipped here; "-5" reaches from_chars and is then refused by the range
  // check.
  const char* begin = text.data() + (!text.empty() && text[0] == '+');
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // begin == end catches both "" and a lone "+"; the whole text must be digits, so "80x" is
  // refused.
  if (ec != std::errc() || end != text.data() + text.size() || begin == end) return std::nullopt;
  if (value < 0 || value > 65535) return std::nullopt;
  return value;
}

[[noreturn]] void fail(const std::string& problem) { throw OptionsExit{problem + "\n" + usageText(), 2}; }

}  // namespace

std::string usageText() {
  return "Utilisation de BrindlemarkMail :\n"
         "  -data texte\n"
         "    \tdossier de données (défaut : dossier de l'utilisateur)\n"
         "  -no-browser\n"
         "    \tne pas ouvrir le navigateur\n"
         "  -port entier\n"
         "    \tport local de l'interface (127.0.0.1) (défaut : 8765)\n";
}

Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with '-' ends parsing, leaving it and everything
    // after it unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string body = arg.substr(dashes);
    // Three dashes ("---port") or a name starting with '=' ("-=x") is malformed.
    if (body.empty() || body[0] == '-' || body[0] == '=') fail("option mal formée : " + arg);
    auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = body.substr(eq + 1);

    if (name == "h" || name == "help") throw OptionsExit{usageText(), 0};
    if (name == "no-browser") {
      // A bare -no-browser means true; -no-browser=false turns it back off.
      auto flag = value ? parseBool(*value) : std::optional<bool>(true);
      if (!flag) fail("valeur invalide « " + *value + " » pour l'option -no-browser");
      options.noBrowser = *flag;
      continue;
    }
    if (name != "port" && name != "data") fail("option inconnue : -" + name);
    if (!value) {
      if (i + 1 >= args.size()) fail("l'option -" + name + " attend une valeur");
      // The next argument is taken even when it starts with a dash, so "-data -port" sets data to
      // "-port".
      value = args[++i];
    }
    if (name == "data") {
      options.data = *value;
    } else {
      auto port = parsePort(*value);
      if (!port) fail("valeur invalide « " + *value + " » pour l'option -port");
      options.port = *port;
      options.portGiven = true;
    }
  }
  return options;
}

}  // namespace bm::launcher
