#include "driver/driver_entry.h"
#include "host/host_main.h"

int main(int argc, char** argv) { return quor::host::runHost(argc, argv, quor::driver::driverEntry); }
