// quorctl: create, open, list, describe and remove storages from a terminal or a script.
#pragma once

namespace quor::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;  // wrong PIN, or the PIN entry was abandoned
inline constexpr int kExitNotVidavez = 4;
inline constexpr int kExitCancelled = 5;  // a creation stopped by SIGINT or SIGTERM

int run(int argc, char** argv);

}  // namespace quor::cli
