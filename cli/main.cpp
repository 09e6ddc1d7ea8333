#include "cli/quorctl.h"

int main(int argc, char** argv) { return quor::cli::run(argc, argv); }
