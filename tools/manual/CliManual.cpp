/*
 * Builds a roff manual page and a bash completion script from a program's CLI11 command tree, and
 * serves either on request before normal parsing. The page fills marker lines of a template with
 * the synopsis, the top-level options and a section per command, recursing through every
 * subcommand. The completion script holds bash associative tables keyed by command path, filled by
 * recursing the same tree, plus a fixed function that walks the typed words through them. Both use
 * the same option filter, so options hidden from --help stay hidden.
 */
#include "CliManual.h"

#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

namespace kvt::manual {

namespace {

constexpr std::string_view ManualRequest = "--generate-manual-page";
constexpr std::string_view CompletionRequest = "--generate-bash-completion";

std::vector<const CLI::App*> Subcommands(const CLI::App& App) {
  // The filtered form lists every subcommand; the plain one only those parsed.
  return App.get_subcommands([](const CLI::App*) { return true; });
}

// Both --help and --help-all count, so either can be left out of the per-command lists.
bool IsHelp(const CLI::Option* Option, const CLI::App& App) {
  return Option == App.get_help_ptr() || Option == App.get_help_all_ptr();
}

// Options as `--help` shows them (an empty group hides an option there, and here).
std::vector<const CLI::Option*> Options(const CLI::App& App, bool Positional, bool WithHelp) {
  // A positional is listed only when it has no option names, and a named option only when it is
  // not positional.
  return App.get_options([&](const CLI::Option* o) {
    return !o->get_group().empty() && o->get_positional() == Positional && !o->nonpositional() == Positional &&
           (WithHelp || !IsHelp(o, App));
  });
}

// Text for a roff line: backslashes and hyphens escaped (a hyphen in an option must stay
// a plain '-' when the page is copied from), no control character at the start of a line.
std::string Roff(std::string_view Text) {
  // For example, "-v" becomes \-v and ".x" at a line start becomes \&.x.
  std::string out;
  bool lineStart = true;
  for (char c : Text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    // Only a newline starts a new line, so the leading-dot guard applies again after each one.
    lineStart = c == '\n';
  }
  return out;
}

// Font switches wrap text already escaped by Roff and return to the regular font.
std::string Bold(std::string_view Text) { return "\\fB" + Roff(Text) + "\\fR"; }
std::string Italic(std::string_view Text) { return "\\fI" + Roff(Text) + "\\fR"; }

// Joins names from the command up to, but not including, the root. The command count under db
// gives "db count", and the root itself gives an empty path.
std::string CommandPath(const CLI::App& App) {
  std::string path;
  for (const CLI::App* at = &App; at && at->get_parent(); at = at->get_parent())
    path = at->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// "-v, --verbose TEXT": the names in bold, the value as --help labels it in italics.
std::string OptionHeading(const CLI::App& App, const CLI::Option& Option) {
  std::string heading;
  for (const std::string& name : Option.get_snames()) heading += (heading.empty() ? "" : ", ") + Bold("-" + name);
  for (const std::string& name : Option.get_lnames()) heading += (heading.empty() ? "" : ", ") + Bold("--" + name);
  // The value label comes from CLI11's Formatter when that is the app's formatter. Its leading
  // space is dropped before it is set in italics, and an empty label adds nothing.
  const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(App.get_formatter());
  if (formatter) {
    std::string value = formatter->make_option_opts(&Option);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (!value.empty()) heading += " " + Italic(value);
  }
  return heading;
}

void WriteOptionList(std::ostream& Out, const CLI::App& App, bool WithHelp) {
  // Positionals come first, marked (required) where needed, then the named options. The help
  // options are included only with WithHelp, which only the top level passes.
  for (const CLI::Option* positional : Options(App, true, false))
    Out << ".TP\n" << Italic(positional->get_name(true, false)) << "\n" << Roff(positional->get_description())
        << (positional->get_required() ? " (required)" : "") << "\n";
  for (const CLI::Option* option : Options(App, false, WithHelp))
    Out << ".TP\n" << OptionHeading(App, *option) << "\n" << Roff(option->get_description()) << "\n";
}

// "db count ID [OPTIONS]"
std::string CommandUsage(const CLI::App& App) {
  std::string usage = Bold(CommandPath(App));
  // [OPTIONS] appears only when the command has named options besides help. A required positional
  // is shown bare and an optional one in brackets, and COMMAND follows when there are subcommands.
  if (!Options(App, false, false).empty()) usage += " [" + Italic("OPTIONS") + "]";
  for (const CLI::Option* positional : Options(App, true, false)) {
    const std::string name = Italic(positional->get_name(true, false));
    usage += positional->get_required() ? " " + name : " [" + name + "]";
  }
  if (!Subcommands(App).empty()) usage += " " + Italic("COMMAND");
  return usage;
}

void WriteCommands(std::ostream& Out, const CLI::App& App) {
  for (const CLI::App* sub : Subcommands(App)) {
    // Each command gets a subsection headed by its usage, and one with subcommands also gets a
    // sentence naming them. The recursion after its options places each subcommand's section
    // straight after its parent's.
    Out << ".SS \"" << CommandUsage(*sub) << "\"\n" << Roff(sub->get_description()) << "\n";
    if (!Subcommands(*sub).empty()) {
      Out << ".PP\nCommands:";
      for (const CLI::App* leaf : Subcommands(*sub)) Out << " " << Bold(leaf->get_name());
      Out << ".\n";
    }
    WriteOptionList(Out, *sub, false);
    WriteCommands(Out, *sub);
  }
}

// ---- bash completion -------------------------------------------------------------------

std::string Quoted(std::string_view Text) {
  // Single-quotes for bash: an embedded quote closes the string, adds an escaped quote and reopens
  // it, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : Text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Join(const std::vector<std::string>& Words) {
  std::string out;
  for (const std::string& word : Words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The values an option takes when --help lists them ("INT:{4700,4710,4720}").
std::vector<std::string> Choices(const CLI::Option& Option) {
  // Takes the text between the first '{' and the first '}' of the type name and splits it at
  // commas, dropping empty pieces. For example, "TEXT:{a,,b}" gives a and b, and a name without
  // such a pair gives an empty list.
  const std::string type = Option.get_type_name();
  const auto open = type.find('{'), close = type.find('}');
  std::vector<std::string> choices;
  if (open == std::string::npos || close == std::string::npos || close < open) return choices;
  std::stringstream list(type.substr(open + 1, close - open - 1));
  for (std::string choice; std::getline(list, choice, ',');)
    if (!choice.empty()) choices.push_back(choice);
  return choices;
}

// The tables are keyed by the command path from the program's name on ("kvt-tool db
// count"), as bash takes no empty key.
void WriteCompletionTables(std::ostream& Out, const CLI::App& App, std::string_view Program) {
  // The root's key is the program name alone; a subcommand's key is the program name, a space and
  // its command path.
  const std::string path = std::string(Program) + (App.get_parent() ? " " + CommandPath(App) : "");
  std::vector<std::string> subs, options;
  for (const CLI::App* sub : Subcommands(App)) subs.push_back(sub->get_name());
  for (const CLI::Option* option : Options(App, false, true)) {
    std::vector<std::string> names;
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : names) {
      options.push_back(name);
      if (option->get_expected_max() > 0) {  // takes a value (a flag takes none)
        const std::vector<std::string> choices = Choices(*option);
        Out << "    values[" << Quoted(path + " " + name) << "]=" << Quoted(choices.empty() ? "<file>" : Join(choices))
            << "\n";
      }
    }
  }
  // The commands and options rows for this path follow its values rows, and the recursion then
  // writes each subcommand's tables.
  Out << "    commands[" << Quoted(path) << "]=" << Quoted(Join(subs)) << "\n";
  Out << "    options[" << Quoted(path) << "]=" << Quoted(Join(options)) << "\n";
  for (const CLI::App* sub : Subcommands(App)) WriteCompletionTables(Out, *sub, Program);
}

// Replaces every character that is not a letter or digit with '_' after a leading '_', so
// "kvt-tool" gives "_kvt_tool".
std::string FunctionName(std::string_view Program) {
  std::string name = "_";
  for (char c : Program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace

// A command tree without subcommands gets no COMMAND placeholder.
std::string SynopsisSection(const CLI::App& App, std::string_view Program) {
  std::ostringstream out;
  out << ".SH SYNOPSIS\n" << Bold(Program) << " [" << Italic("OPTIONS") << "]";
  if (!Subcommands(App).empty()) out << " " << Italic("COMMAND") << " [" << Italic("ARGUMENTS") << "]";
  out << "\n";
  return out.str();
}

std::string OptionsSection(const CLI::App& App) {
  std::ostringstream out;
  out << ".SH OPTIONS\n";
  // The top level lists its help options too, unlike the per-command lists.
  WriteOptionList(out, App, true);
  return out.str();
}

std::string CommandsSection(const CLI::App& App, std::string_view Program) {
  // With no subcommands the whole section is empty, so its marker line produces nothing.
  if (Subcommands(App).empty()) return {};
  std::ostringstream out;
  out << ".SH COMMANDS\nEach command takes " << Bold("--help") << ", which lists its arguments as below. "
      << Roff("The commands of " + std::string(Program) + ":") << "\n";
  WriteCommands(out, App);
  return out.str();
}

// Copies the template line by line, replacing each of the three marker comment lines with its
// generated section. A marker must match the whole line, and every copied line gets a newline.
std::string ManualPage(const CLI::App& App, std::string_view Program, std::string_view Template) {
  std::ostringstream out;
  std::istringstream lines{std::string(Template)};
  for (std::string line; std::getline(lines, line);) {
    if (line == ".\\\" generated: synopsis") out << SynopsisSection(App, Program);
    else if (line == ".\\\" generated: options") out << OptionsSection(App);
    else if (line == ".\\\" generated: commands") out << CommandsSection(App, Program);
    else out << line << "\n";
  }
  return out.str();
}

std::string BashCompletion(const CLI::App& App, std::string_view Program) {
  const std::string function = FunctionName(Program);
  std::ostringstream out;
  out << "# bash completion for " << Program << ", made from its command tree by " << Program << " "
      << CompletionRequest << "\n"
      << function << "()\n{\n"
      << "    local cur prev words cword\n"
      << "    _init_completion || return\n"
      << "    local -A commands options values\n";
  // The tables are written inside the function after the local -A declaration, so each completion
  // call fills its own copies.
  WriteCompletionTables(out, App, Program);
  // Walk the words before the cursor: a command name descends, an option that takes a
  // value skips that value, anything else is an argument.
  out << "    local path=" << Program << R"( i word
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -* ]]; then
            [[ $word != *=* && -n ${values["$path $word"]+set} ]] && ((i++))
        elif [[ " ${commands["$path"]} " == *" $word "* ]]; then
            path="$path $word"
        fi
    done
    if [[ -n ${values["$path $prev"]+set} ]]; then
        if [[ ${values["$path $prev"]} == "<file>" ]]; then
            _filedir
        else
            COMPREPLY=($(compgen -W "${values["$path $prev"]}" -- "$cur"))
        fi
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${options["$path"]}" -- "$cur"))
    elif [[ -z ${commands["$path"]} ]]; then
        _filedir
    else
        COMPREPLY=($(compgen -W "${commands["$path"]}" -- "$cur"))
    fi
}
complete -F )" << function << " " << Program << "\n";
  return out.str();
}

// Answers only exactly `PROGRAM --generate-bash-completion` and `PROGRAM --generate-manual-page
// TEMPLATE`; anything else returns nullopt and parsing goes on. The template is read whole, and
// one that cannot be opened gives 1 with a message on stderr.
std::optional<int> ServeGeneratorRequest(const CLI::App& App, std::string_view Program, int argc, char** argv) {
  if (argc == 2 && argv[1] == CompletionRequest) {
    std::cout << BashCompletion(App, Program);
    return 0;
  }
  if (argc == 3 && argv[1] == ManualRequest) {
    std::ifstream file(argv[2]);
    if (!file) {
      std::cerr << Program << ": cannot read the page template " << argv[2] << '\n';
      return 1;
    }
    const std::string page{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::cout << ManualPage(App, Program, page);
    return 0;
  }
  return std::nullopt;
}

}  // namespace kvt::manual
