/*
 * Sorts page calls by prefix: plugin keys by their grant, all other keys by the caller.
 */
#include "shell/app/routing.h"

namespace zi::shell {

Route route_call(const AppContext& context, const platform::CallContext& caller,
                 std::string_view command) {
  // rfind at position 0 tests only for the prefix.
  if (command.rfind("plugin:", 0) == 0)
    return command_allowed(context, command, caller.window_label, caller.local_page)
               ? Route::Facility
               : Route::Refused;
  if (!caller.local_page || caller.window_label != "main") return Route::Refused;
  return Route::Program;
}

}  // namespace zi::shell
