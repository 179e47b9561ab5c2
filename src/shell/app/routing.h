// Which way a call from the page goes: refused, to a shell facility, or to the
// program's own commands.
#pragma once

#include <string_view>

#include "platform/webview/bridge.h"
#include "shell/context/context.h"

namespace zi::shell {

enum class Route { Refused, Facility, Program };

// "plugin:" keys need a grant for the calling window and our own page; the
// program's commands need no grant but are answered only for our page in the
// window `main` (an unknown name is then the dispatcher's to decline).
Route route_call(const AppContext& context, const platform::CallContext& caller,
                 std::string_view command);

}  // namespace zi::shell
