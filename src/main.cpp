// Zevizar Ivovadid: uploads photos from memory cards and folders to Zezevid events.
#include <cstdio>
#include <unistd.h>

#include "shell/app/shell.h"

int main(int argc, char** argv) {
  const int status = zi::shell::run(argc, argv);
  // Nothing is saved at exit: the catalogue is always current, and the
  // background work is cut off without waiting for a pass to end.
  std::fflush(nullptr);
  ::_exit(status);
}
