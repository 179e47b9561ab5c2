// The options that only print something and end. They are answered before the
// program touches the display, the session bus, its data folder or a running
// copy, so they work anywhere and change nothing.
#pragma once

#include <span>
#include <string>

#include "shell/context/context.h"

namespace zi::shell {

enum class InfoOption { None, Help, Version };

// The first of --help and --version among the arguments after the program's
// name, up to a "--" that ends the options. Every other argument is left to
// the application.
InfoOption info_option(std::span<char* const> args);

// What --help prints: how to call the program, what it does, its options and
// the environment it reads.
std::string help_text(const AppContext& ctx);

// What --version prints: the product name and its version, on one line.
std::string version_text(const AppContext& ctx);

}  // namespace zi::shell
