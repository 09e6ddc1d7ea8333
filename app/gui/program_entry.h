// What both desktop programs' entries share: the failure box of an application object that cannot
// start or run, and an orderly end of the message loop when the session ends the process.
#pragma once

#include <initializer_list>

class QObject;

namespace quor::client {
class QuorError;
}

namespace quor::app {

// A "Quorvane Error" box with the error's text, above every other window.
void showProgramError(const client::QuorError& error);

// The given signals end the message loop as Exit does (exit code 0), so that the program still
// winds down in order; the signal handler only writes to a pipe that the loop watches.
void exitLoopOnSignals(QObject* parent, std::initializer_list<int> signalNumbers);

}  // namespace quor::app
