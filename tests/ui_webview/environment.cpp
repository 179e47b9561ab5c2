// One private X server and home for the whole test program.
#include "platform/gui.h"

namespace {
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new zi::testing::GuiEnvironment);
}  // namespace
