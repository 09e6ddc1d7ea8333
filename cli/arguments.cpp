// What quorctl accepts on its command line.
#include "cli/arguments.h"

#include <cctype>
#include <cstdlib>

#include "app/text_keypad.h"
#include "cli/size_argument.h"

namespace quor::cli {

// run prints this on standard output for --help, and on standard error with the usage status when
// no command is given. The adjacent literals join into one string, so each line carries its own
// \n, and the doubled backslash in the R: example prints as one. Several figures repeat values
// that the code sets elsewhere and must change with them: 2 MiB is kMinimumSize, 10 s is
// kBusyWaitSeconds, 4 GiB for an ISO image is the cap in largestSize, and 3600 and 31 stand in the
// messages further down.
const char kUsage[] =
    "usage: quorctl COMMAND [OPTIONS]\n"
    "\n"
    "  create --name NAME --size SIZE [--kind file|device|iso] [--traveler FILE] [--force] [--pin-stdin]\n"
    "         [--json] PATH\n"
    "      create a storage at PATH and leave it open as a drive: a volume file, a whole device\n"
    "      (--kind device), or an ISO image carrying the volume and the traveler program (--kind iso;\n"
    "      FILE, else quortravel beside quorctl); SIZE in bytes or with K, M, G or T (also KB, KiB,\n"
    "      any case, decimals allowed: 64M, 1.5G; K is 1024 bytes), from 2 MiB to the space\n"
    "      available at PATH (an ISO image at most 4 GiB; the traveler program takes part of its\n"
    "      SIZE, about its own size, and quorctl says how much and the smallest SIZE); a PATH such\n"
    "      as 'R:\\quorvane.vol' puts the volume file on the removable drive R:. A file already at\n"
    "      PATH is overwritten only with --force; the container of an open storage, a file that\n"
    "      cannot be read and written, and a folder are refused. The new file is readable by its\n"
    "      owner only; a create that does not complete removes the file it made\n"
    "  open [--readonly] [--letter X] [--pin-stdin] [--json] PATH\n"
    "      open the storage at PATH with its PIN, as drive X: when that is free (else as the first\n"
    "      free letter, and says so)\n"
    "  list [--json | --bytes]  the open storages; on a terminal a table with sizes for people,\n"
    "                           otherwise (and with --bytes) tab-separated lines with sizes in bytes:\n"
    "                           disk, drive, ro/rw, size, name, path\n"
    "  info [--json] PATH       name, creator and creation time of a storage\n"
    "  remove [--force] [--wait SECONDS] N|X:|--all\n"
    "                           remove open storage N, the storage at drive X:, or all of yours:\n"
    "                           its files are written back and its drive taken down. A drive that\n"
    "                           programs still use (an open file, a shell inside it) is waited for\n"
    "                           (10 s unless --wait), then left alone unless --force\n"
    "  burn-drives [--add TARGET[;SETTING...] | --clear]\n"
    "      the pseudo drives the burn wizard offers beside real burners, kept in your settings: an\n"
    "      image file (or a block device) that libburn writes as a disc. Without options, lists\n"
    "      them. SETTINGs describe the disc: profiles=0x9,0x11,0x1b (what the drive writes),\n"
    "      medium=9 (the disc's type, 2 = CD-R, 9 = DVD-R; none = an empty tray), sectors=N\n"
    "      (capacity in 2048-byte sectors), blank=0|1 (a file is blank while it is empty)\n"
    "  service install|start|stop|uninstall|status\n"
    "                           the driver service (see quorctl service --help)\n"
    "  --version                quorctl's version and that of the running driver\n"
    "  --help                   this text\n"
    "\n"
    "quorctl reaches the driver at <runtime>/quorvane.sock: <runtime> is $QUORVANE_ROOT/run when\n"
    "QUORVANE_ROOT is set (a host started with --root DIR serves DIR/run), else /run/quorvane, where\n"
    "the driver service runs. A drive's files are in the folder <runtime>/drives/<letter>, so\n"
    "$QUORVANE_ROOT/run/drives/<letter>, or /run/quorvane/drives/<letter> with the service. create\n"
    "and open print \"disk N\", \"drive X:\" and \"folder F\" lines (one JSON object with --json).\n"
    "A drive is a FAT file system: files up to 4 GiB - 1 byte each (a larger copy fails with\n"
    "\"File too large\" when it reaches that size), no symbolic links, no Unix permissions, and\n"
    "names that differ only in case are the same file.\n"
    "\n"
    "--pin-stdin reads the PIN as plain digits from standard input (one line); without it the\n"
    "PIN is entered on a keypad shown on the terminal, whose keys carry an animal and an object\n"
    "in a new arrangement for every entry.\n"
    "\n"
    "Exit status: 0 success, 1 failure (also a location refused before anything was written),\n"
    "2 usage error, 3 PIN refused or entry abandoned, 4 not a storage, 5 creation cancelled (Ctrl-C\n"
    "or SIGTERM while the storage was written; the file it made is removed).\n";

// Only the form of the text is judged here. The range is left to commandCreate, which compares the
// result with kMinimumSize and later with the space that largestSize finds for the path.
std::uint64_t sizeArgument(const std::string& text) {
  const std::optional<std::uint64_t> size = parseSize(text);
  // This tests whether parseSize gave a value, not whether the value is nonzero. The message
  // quotes the text as typed, since a command line may hold several values.
  if (!size) throw UsageError{"bad size " + text + ": give " + kSizeForms};
  return *size;
}

// The result is never 0, so commandOpen can use 0 for "no letter asked for". "r:" loses its colon,
// passes as one letter and comes back as 'R'.
char16_t driveLetterArgument(const std::string& text) {
  std::string l = text;
  // The colon goes only from a text of exactly two characters, so "R:\" or "RS:" keeps its length
  // and is refused by the next check.
  if (l.size() == 2 && l[1] == ':') l.pop_back();
  // The size is tested first, so l[0] is read only when there is one character. The cast is needed
  // because isalpha is undefined for a negative char, which a byte above 0x7F can be.
  if (l.size() != 1 || !std::isalpha(static_cast<unsigned char>(l[0]))) throw UsageError{"bad drive letter"};
  // commandOpen compares this letter with the one the storage got, so the upper case matters: a
  // lower-case result would make it report drive r: as in use.
  return static_cast<char16_t>(std::toupper(static_cast<unsigned char>(l[0])));
}

// option is the name to show in the message, so that the person sees which option was wrong.
unsigned secondsArgument(const std::string& text, const std::string& option) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // strtoul reports no error by itself, so three tests are needed. An empty text gives 0 with end
  // already at the terminator and would pass as 0 seconds; "10s" stops at the 's'; a number too
  // large comes back as ULONG_MAX and fails the limit, as does "-5", which wraps to just below it.
  // The limit also makes the narrowing to unsigned lossless.
  if (text.empty() || *end != '\0' || value > 3600) throw UsageError{option + " takes 0 to 3600 seconds"};
  return static_cast<unsigned>(value);
}

// Gives one number from 0 to 9 for each digit, in the order typed and with leading zeros kept:
// "0042" becomes 0, 0, 4, 2. CliOpenUi hands the result to the keypad's submit. Just one line is
// taken from the stream.
std::vector<std::uint32_t> readPinLine(std::istream& in) {
  std::string line;
  // getline fails here only when nothing could be read; a last line without a line end still
  // counts, and a blank line goes on to the length check.
  if (!std::getline(in, line)) throw UsageError{"no PIN on standard input"};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // The length is taken after trailing spaces and carriage returns are gone, so a line ending in
  // CR LF is not counted one too long. The 31 in the text is written out and has to follow
  // kMaxPinDigits.
  if (line.empty() || line.size() > app::kMaxPinDigits) throw UsageError{"the PIN must have 1 to 31 digits"};
  std::vector<std::uint32_t> digits;
  for (char c : line) {
    // Spaces inside or before the digits end up here, as only those at the end were dropped. The
    // message leaves out the line itself, so a mistyped PIN is not echoed.
    if (c < '0' || c > '9') throw UsageError{"the PIN must be digits only"};
    digits.push_back(static_cast<std::uint32_t>(c - '0'));
  }
  return digits;
}

}  // namespace quor::cli
