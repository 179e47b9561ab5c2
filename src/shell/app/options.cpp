/*
 * Finds --help or --version among the arguments and builds the text each one prints.
 */
#include "shell/app/options.h"

#include <string_view>

namespace zi::shell {

InfoOption info_option(std::span<char* const> args) {
  // Starts at 1 to skip the program's name, and a null entry ends the scan as the end of the span
  // does. For example, {prog, --version, --help} gives Version, and {prog, --, --help} gives None.
  for (std::size_t i = 1; i < args.size() && args[i] != nullptr; ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == "--help") return InfoOption::Help;
    if (arg == "--version") return InfoOption::Version;
  }
  return InfoOption::None;
}

std::string help_text(const AppContext& ctx) {
  const std::string& name = ctx.package.package_name;
  return "Usage: " + name + " [--quit | --help | --version]\n" +
         ctx.package.description + ".\n"
         "Without an option it starts the uploader, or shows the window of the copy\n"
         "that is already running.\n"
         "\n"
         "Options:\n"
         "  --quit           ask the running copy to quit\n"
         "  --help           print this help and exit\n"
         "  --version        print the version and exit\n"
         "\n"
         "Environment:\n"
         "  DUVODED_IRI_ZIR  address of the service API, in place of the built-in one\n";
}

// Reads the configuration's product name and version, not the package fields that help_text uses.
std::string version_text(const AppContext& ctx) {
  return ctx.config.product_name + " " + ctx.config.version + "\n";
}

}  // namespace zi::shell
