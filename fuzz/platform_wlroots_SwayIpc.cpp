// Bytes from sway's IPC socket, as a compositor (or anything listening
// there) may send them: split into replies in chunks of varying size, and
// each reply read as outputs, command results, a version and a tree. Nothing
// read is longer than its limit, the parsers keep their values in range, and
// a tree's workspaces are only ever named by a container's number.
#include <cstddef>
#include <cstdint>

#include "platform/wlroots/SwayClient.h"
#include "platform/wlroots/SwayIpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirava::wlroots;
  IpcReader reader;
  std::size_t at = 0, chunk = 1;
  while (at < size) {
    const std::size_t n = std::min(chunk, size - at);
    reader.feed(reinterpret_cast<const char*>(data + at), n);
    at += n;
    chunk = chunk * 3 + 1;
    while (auto reply = reader.next()) {
      if (reply->payload.size() > kMaxIpcPayload) __builtin_trap();
      if (auto outputs = parseOutputs(reply->payload)) {
        if (outputs->size() > kMaxOutputs) __builtin_trap();
        for (const auto& o : *outputs)
          if (o.name.empty() || o.width < 0 || o.height < 0 || !(o.scale > 0)) __builtin_trap();
      }
      parseCommandResults(reply->payload);
      if (auto tree = parseWorkspaces(reply->payload)) {
        for (const auto& output : *tree)
          for (const auto& command : evacuationCommands(*tree, output.output, "HEADLESS-1"))
            if (command.rfind("[con_id=", 0) != 0 && command != "focus output HEADLESS-1") __builtin_trap();
      }
      if (auto version = parseVersion(reply->payload))
        if (version->major < 0 || version->minor < 0) __builtin_trap();
    }
  }
  // The bytes as a reply's payload themselves.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parseOutputs(text);
  parseCommandResults(text);
  parseVersion(text);
  parseWorkspaces(text);
  return 0;
}
