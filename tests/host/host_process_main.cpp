// A driver host with the test driver, for tests of the host program's start and stop.
#include "host/host_main.h"
#include "host_test_driver.h"

int main(int argc, char** argv) { return quor::host::runHost(argc, argv, quor::host::test::driverEntry); }
