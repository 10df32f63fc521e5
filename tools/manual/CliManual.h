#pragma once
// Manual pages and bash completion made from a program's own command tree, so that what
// `--help` says, what `man` says and what Tab offers cannot drift apart. The build runs
// each program with one of the generator requests below and installs what it prints.
//
//   PROGRAM --generate-manual-page TEMPLATE   the page: TEMPLATE (roff, the prose) with its
//                                             marker lines replaced by the generated sections
//   PROGRAM --generate-bash-completion        the bash completion script
//
// Template markers (roff comments, each alone on a line; not of the @NAME@ form, which the
// build's configure_file, filling in version and date, would take for a variable):
//   .\" generated: synopsis    the SYNOPSIS section
//   .\" generated: options     the OPTIONS section (the program's own options)
//   .\" generated: commands    the COMMANDS section: every subcommand with its arguments and options
// The requests are read before the command line is parsed and appear in no help text.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kvt::manual {

// The generated sections as roff.
std::string SynopsisSection(const CLI::App& App, std::string_view Program);
std::string OptionsSection(const CLI::App& App);
std::string CommandsSection(const CLI::App& App, std::string_view Program);
// Template with its markers replaced.
std::string ManualPage(const CLI::App& App, std::string_view Program, std::string_view Template);
// A bash completion script defining and registering the completion of Program.
std::string BashCompletion(const CLI::App& App, std::string_view Program);

// Serves a generator request (prints to stdout) and returns the exit code; nothing when the
// command line is not one. Call after every command is registered, before parsing.
std::optional<int> ServeGeneratorRequest(const CLI::App& App, std::string_view Program, int argc, char** argv);

}  // namespace kvt::manual
