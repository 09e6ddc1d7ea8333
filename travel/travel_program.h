// The entry of quortravel: the elevated service process first, then the application object,
// whose failures are shown once in a "Quorvane Error" box (exit code 1).
#pragma once

#include <functional>

namespace quor::travel {

class TravelApplication;

// Runs the program with its command line. `beforeRun`, when given, sees the application object
// after it was made and before it runs (the tests play the person at the screen through it).
int runTravelProgram(int argc, char** argv, const std::function<void(TravelApplication&)>& beforeRun = {});

}  // namespace quor::travel
