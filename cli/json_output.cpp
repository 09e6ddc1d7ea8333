// Storages as JSON for scripts.
#include "cli/json_output.h"

#include <cstdio>

namespace quor::cli {

namespace {

// For values a storage may lack: a bare null, without quotes, lets a script tell "no drive" or "no
// folder" from a text.
std::string jsonOrNull(const std::string& text) { return text.empty() ? "null" : jsonString(text); }

// The object ends with its brace and no line end, because listJson joins several and openedJson
// reopens the last brace.
std::string storageJson(const StorageReport& s) {
  return "{\"disk\":" + std::to_string(s.disk) + ",\"name\":" + jsonString(s.name) + ",\"path\":" + jsonString(s.path) +
         ",\"size\":" + std::to_string(s.size) + ",\"readonly\":" + (s.readOnly ? "true" : "false") +
         ",\"drive\":" + jsonOrNull(driveText(s.letter)) + ",\"folder\":" + jsonOrNull(s.folder) + "}";
}

}  // namespace

// Quotes and escapes text, whose bytes should already be UTF-8, since they are not checked.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  // Taken as unsigned, bytes from 0x80 up stay above 0x20 and pass through unchanged; as negative
  // chars they would be escaped one by one.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string openedJson(const StorageReport& storage, bool alreadyOpen) {
  std::string object = storageJson(storage);
  // Takes off the closing brace so that one more member fits in.
  object.pop_back();
  return object + ",\"already_open\":" + (alreadyOpen ? "true" : "false") + "}\n";
}

std::string listJson(const std::vector<StorageReport>& storages) {
  std::string text = "[";
  // The comma goes before each entry but the first; no storages give [].
  for (std::size_t i = 0; i < storages.size(); ++i) text += (i ? "," : "") + storageJson(storages[i]);
  return text + "]\n";
}

// A creation time that is not known stays an empty string, while disk becomes null when absent, so
// that disk 0 remains a number.
std::string infoJson(const StorageInfo& info) {
  return "{\"path\":" + jsonString(info.path) + ",\"kind\":\"" + (info.inImage ? "iso" : "volume") +
         "\",\"offset\":" + std::to_string(info.offset) + ",\"name\":" + jsonString(info.name) +
         ",\"creator\":" + jsonString(info.creator) + ",\"created\":" + jsonString(info.created) +
         ",\"disk\":" + (info.disk ? std::to_string(*info.disk) : std::string("null")) + "}\n";
}

}  // namespace quor::cli
