// The page's poll in the real web view: hiding the application's window makes
// the page hidden, so it stops asking for status until it is shown again.
#include "ui_page.h"

namespace zi {
namespace {

using namespace std::chrono_literals;

using PagePolling = testing::PageTest;

TEST_F(PagePolling, AHiddenWindowIsNotPolledAndIsRefreshedWhenShown) {
  open();
  ASSERT_TRUE(backend_.wait_status_calls(1));
  EXPECT_EQ(js("document.visibilityState"), "visible");

  gtk_widget_hide(GTK_WIDGET(window_->window()));
  ASSERT_TRUE(wait("document.visibilityState === 'hidden'"));
  // A poll already out may still arrive; after that, over more than two beats, none.
  testing::pump_until([] { return false; }, 1200ms);
  const std::size_t hidden_calls = backend_.count("status");
  testing::pump_until([] { return false; }, 2500ms);
  EXPECT_EQ(backend_.count("status"), hidden_calls);

  gtk_window_present(window_->window());
  ASSERT_TRUE(wait("document.visibilityState === 'visible'"));
  EXPECT_TRUE(backend_.wait_status_calls(1));
}

}  // namespace
}  // namespace zi
