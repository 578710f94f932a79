#include "cli/startup.h"

int main(int argc, char** argv) { return korvale_main(argc, argv); }
