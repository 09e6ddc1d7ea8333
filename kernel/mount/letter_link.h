// The object name of a drive letter's link, "\DosDevices\X:", both ways.
#pragma once

#include <string>
#include <string_view>

namespace quor::mount {

std::string letterLink(char letter);
// "\DosDevices\X:" (or "\??\X:", any case) → 'X'; 0 for anything else.
char letterOfLink(std::string_view link);

}  // namespace quor::mount
