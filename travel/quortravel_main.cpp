// quortravel, the travel-mode program.
#include "travel/travel_program.h"

int main(int argc, char** argv) { return quor::travel::runTravelProgram(argc, argv); }
