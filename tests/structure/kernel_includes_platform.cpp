// Compiled only by the test beside it, which expects the compiler to refuse it: the mount manager
// (kernel/mount/) does not link the platform library, so its headers are out of its reach.
#include "quor/platform/registry.h"
