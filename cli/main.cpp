#include <cstring>

#include "app/driver_management.h"
#include "cli/quorctl.h"
#include "cli/service_command.h"

int main(int argc, char** argv) {
  // The elevated copy that does the service work is quorctl itself, started with -callservice.
  if (auto code = quor::app::runCallService(argc, argv)) return *code;
  if (argc >= 2 && std::strcmp(argv[1], "service") == 0) return quor::cli::runServiceCommand(argc, argv);
  return quor::cli::run(argc, argv);
}
