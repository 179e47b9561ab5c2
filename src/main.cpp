// Zevizar Ivovadid: uploads photos from memory cards and folders to Zezevid events.
#include "shell/app/shell.h"

int main(int argc, char** argv) { return zi::shell::run(argc, argv); }
