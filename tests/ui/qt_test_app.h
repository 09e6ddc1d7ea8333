#pragma once

#include <QApplication>

// One QApplication for a test program, made before the tests run: offscreen unless a display was
// chosen, with a private runtime directory.
QApplication& testApplication();
